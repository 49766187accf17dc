/*
 * Gives each DSP block its per-channel output vectors and one array of raw channel pointers into
 * them, which Process hands back. _PrepareBuffers reshapes the vectors only when the block shape
 * changes. The pointer array is reallocated only when the channel count changes. _GetPointers
 * re-aims the array on every call.
 */
#include "conditioning/dsp.h"

#include <stdexcept>

namespace dsp
{
// Same shape as last block: nothing is touched, so steady-state blocks never allocate.
void DSP::_PrepareBuffers (size_t numChannels, size_t numFrames)
{
    if (_GetNumChannels() == numChannels && _GetNumFrames() == numFrames)
        return;

    outputs.resize (numChannels);
    if (numChannels != outputPointerCount)
        _ResizePointers (numChannels);
    // Resizing keeps existing samples and zero-fills only added ones.
    for (auto& channel : outputs)
        channel.resize (numFrames, 0.0);
}

// Clearing sets the frame count to 0, so the next _PrepareBuffers sees a new shape and grows into
// the reserved capacity.
void DSP::Prepare (size_t numChannels, size_t maxFrames)
{
    // Same channel count, no frames yet: the first block sizes within the reserved storage.
    outputs.resize (numChannels);
    for (auto& channel : outputs)
    {
        channel.clear();
        channel.reserve (maxFrames);
    }
    if (numChannels != outputPointerCount)
        _ResizePointers (numChannels);
}

double** DSP::_GetPointers()
{
    if (mOutputPointers == nullptr)
        throw std::runtime_error ("Output pointers not allocated!");
    for (auto& channel : outputs)
        if (channel.empty())
            throw std::runtime_error ("Output buffer not allocated!");

    // Re-aimed each call because a resize may have moved a vector's data.
    for (size_t c = 0; c < outputs.size(); ++c)
        mOutputPointers[c] = outputs[c].data();
    return mOutputPointers.get();
}

void DSP::_AllocateOutputPointers (size_t numChannels)
{
    if (mOutputPointers != nullptr)
        throw std::runtime_error ("Tried to re-allocate over non-null mOutputPointers");
    mOutputPointers = std::make_unique<double*[]> (numChannels);
    outputPointerCount = numChannels;
}

void DSP::_DeallocateOutputPointers()
{
    mOutputPointers.reset();
    outputPointerCount = 0;
}

void DSP::_ResizePointers (size_t numChannels)
{
    // Deallocating first is required, since allocation throws over a non-null array.
    _DeallocateOutputPointers();
    _AllocateOutputPointers (numChannels);
}
} // namespace dsp
