#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace dsp
{
// A multichannel block that owns its output buffers. Process() returns pointers into those
// buffers, valid until the next call. Audio thread only. Prepare() sizes the storage for the
// largest block to come, so blocks of that channel count and up to that many frames never
// allocate; without it (or beyond it) the buffers grow when a larger block arrives.
class DSP
{
public:
    DSP() = default;
    virtual ~DSP() = default;
    DSP (const DSP&) = delete;
    DSP& operator= (const DSP&) = delete;

    /** Processes numFrames frames of numChannels channels; returns one pointer per channel. */
    virtual double** Process (double** inputs, size_t numChannels, size_t numFrames) = 0;

    /** Reserves storage for blocks of numChannels channels and up to maxFrames frames. Not
        for the audio thread; changes no state a block reads. */
    virtual void Prepare (size_t numChannels, size_t maxFrames);

protected:
    /** Sizes `outputs` to numChannels buffers of numFrames samples (new samples are zero). */
    virtual void _PrepareBuffers (size_t numChannels, size_t numFrames);

    /** Points the pointer array at the output buffers. Throws when either is missing. */
    double** _GetPointers();
    void _AllocateOutputPointers (size_t numChannels);
    void _DeallocateOutputPointers();
    void _ResizePointers (size_t numChannels);

    size_t _GetNumChannels() const noexcept { return outputs.size(); }
    size_t _GetNumFrames() const noexcept { return outputs.empty() ? 0 : outputs.front().size(); }

    std::vector<std::vector<double>> outputs;
    std::unique_ptr<double*[]> mOutputPointers;
    size_t outputPointerCount = 0;
};
} // namespace dsp
