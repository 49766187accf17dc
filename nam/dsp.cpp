/*
 * Gives every model its default behaviour and the sliding input history used by windowed models. A
 * DSP captures the calling thread's prewarm-on-reset default when constructed. Reset records the
 * host rate, calls the virtual SetMaxBufferSize so subclasses size their work areas, then prewarms
 * when the flag is set. Buffer keeps one float history per input channel. Each block goes through
 * _update_buffers_, then the subclass computes its output, then _advance_input_buffer_ moves the
 * offset on, and a rewind brings the last receptive-field samples back to the front once the
 * history fills.
 */
#include "nam/dsp.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nam
{
namespace
{
// Whether models constructed on this thread prewarm on Reset. Changed only through
// ScopedPrewarmOnResetDefault, so a load with its own option never leaks into other loads.
thread_local bool gPrewarmOnResetDefault = true;

// Block size prewarm uses when no maximum buffer size has been set yet.
constexpr int kDefaultPrewarmBlockSize = 4096;
} // namespace

// The previous default is restored by the destructor, so nested scopes unwind in reverse order.
ScopedPrewarmOnResetDefault::ScopedPrewarmOnResetDefault(bool value)
: mPrevious(gPrewarmOnResetDefault)
{
  gPrewarmOnResetDefault = value;
}

ScopedPrewarmOnResetDefault::~ScopedPrewarmOnResetDefault()
{
  gPrewarmOnResetDefault = mPrevious;
}

DSP::DSP(int inputChannels, int outputChannels, double expectedSampleRate)
: mExpectedSampleRate(expectedSampleRate)
, mPrewarmOnReset(gPrewarmOnResetDefault)
, mInputChannels(inputChannels)
, mOutputChannels(outputChannels)
{
  if (inputChannels <= 0 || outputChannels <= 0)
    throw std::runtime_error("Channel counts must be positive");
}

void DSP::prewarm()
{
  // Goes through the virtual SetMaxBufferSize, so a subclass sizes its work areas before the
  // silent blocks are processed.
  if (mMaxBufferSize == 0)
    SetMaxBufferSize(kDefaultPrewarmBlockSize);
  const int prewarmSamples = GetPrewarmSamples();
  if (prewarmSamples <= 0)
    return;

  // A negative stored size still yields one-frame blocks, so the loop below always advances.
  const int blockSize = std::max(mMaxBufferSize, 1);
  std::vector<std::vector<double>> inputs(static_cast<size_t>(mInputChannels),
                                          std::vector<double>(static_cast<size_t>(blockSize), 0.0));
  std::vector<std::vector<double>> outputs(static_cast<size_t>(mOutputChannels),
                                           std::vector<double>(static_cast<size_t>(blockSize), 0.0));
  std::vector<double*> inputPointers;
  std::vector<double*> outputPointers;
  for (auto& channel : inputs)
    inputPointers.push_back(channel.data());
  for (auto& channel : outputs)
    outputPointers.push_back(channel.data());

  // The model sees ceil(n / b) whole blocks of silence; the outputs are discarded.
  for (long processed = 0; processed < prewarmSamples; processed += blockSize)
    process(inputPointers.data(), outputPointers.data(), blockSize);
}

void DSP::process(double** input, double** output, int num_frames)
{
  if (num_frames <= 0)
    return;
  // Example: 1 input and 2 outputs copies channel 0 and zero-fills channel 1; with 2 inputs and 1
  // output, input channel 1 is ignored.
  const int passed = std::min(mInputChannels, mOutputChannels);
  const size_t bytes = sizeof(double) * static_cast<size_t>(num_frames);
  // memmove is skipped when the pointers are equal, and it tolerates overlap when they are not.
  for (int c = 0; c < passed; ++c)
    if (output[c] != input[c])
      std::memmove(output[c], input[c], bytes);
  for (int c = mInputChannels; c < mOutputChannels; ++c)
    std::fill(output[c], output[c] + num_frames, 0.0);
}

void DSP::Reset(double sampleRate, int maxBufferSize)
{
  mExternalSampleRate = sampleRate;
  mHasExternalSampleRate = true;
  // Sizing must precede prewarm, since prewarm processes blocks of mMaxBufferSize frames.
  SetMaxBufferSize(maxBufferSize);
  if (mPrewarmOnReset)
    prewarm();
}

void DSP::SetPrewarmOnReset(bool prewarmOnReset)
{
  mPrewarmOnReset = prewarmOnReset;
}

void DSP::SetMaxBufferSize(int maxBufferSize)
{
  mMaxBufferSize = maxBufferSize;
}

void DSP::ResetAndPrewarm(double sampleRate, int maxBufferSize)
{
  const bool previous = mPrewarmOnReset;
  SetPrewarmOnReset(true);
  // Catch-all so the caller's flag survives a throw from sizing or prewarming.
  try
  {
    Reset(sampleRate, maxBufferSize);
  }
  catch (...)
  {
    SetPrewarmOnReset(previous);
    throw;
  }
  SetPrewarmOnReset(previous);
}

double DSP::GetLoudness() const
{
  if (!mHasLoudness)
    throw std::runtime_error("Asked for loudness of a model that doesn't know how loud it is!");
  return mLoudness;
}

void DSP::SetLoudness(double loudness)
{
  mLoudness = loudness;
  mHasLoudness = true;
}

void DSP::SetInputLevel(double inputLevelDbu)
{
  mHasInputLevel = true;
  mInputLevel = static_cast<float>(inputLevelDbu);
}

void DSP::SetOutputLevel(double outputLevelDbu)
{
  mHasOutputLevel = true;
  mOutputLevel = static_cast<float>(outputLevelDbu);
}

Buffer::Buffer(int inputChannels, int outputChannels, int receptiveField, double expectedSampleRate)
: DSP(inputChannels, outputChannels, expectedSampleRate)
{
  _set_receptive_field(receptiveField);
}

void Buffer::_set_receptive_field(int receptiveField)
{
  // Example: receptive field 100 gives histories of 3200 floats each.
  _set_receptive_field(receptiveField, 32 * receptiveField);
}

void Buffer::_set_receptive_field(int receptiveField, int inputBufferSize)
{
  mReceptiveField = receptiveField;
  mInputBuffers.resize(static_cast<size_t>(mInputChannels));
  for (auto& history : mInputBuffers)
    history.assign(static_cast<size_t>(inputBufferSize), 0.0f);
  mOutputBuffers.resize(static_cast<size_t>(mOutputChannels));
  // The offset starts at the receptive field, so the first block's window is the zeroed samples
  // below it.
  _reset_input_buffer();
}

void Buffer::_update_buffers_(double** input, int num_frames)
{
  // Room for 32 blocks after the window, so a rewind happens at most every 32 blocks.
  const long minimumSize = 32L * num_frames + mReceptiveField;
  // Example: 512 frames and receptive field 100 need 16484 floats; doubling from 2 grows the
  // history to 32768.
  if (static_cast<long>(mInputBuffers[0].size()) < minimumSize)
  {
    // Only for subclasses that do not size and split (see the class comment): the window
    // moves to the front of the larger history, so the output carries on seamlessly.
    long newSize = 2;
    while (newSize < minimumSize)
      newSize *= 2;
    for (auto& history : mInputBuffers)
    {
      std::vector<float> grown(static_cast<size_t>(newSize), 0.0f);
      // Copies the receptive-field samples ending at the current offset, which become the new
      // front window.
      std::copy(history.begin() + (mInputBufferOffset - mReceptiveField), history.begin() + mInputBufferOffset,
                grown.begin());
      history.swap(grown);
    }
    _reset_input_buffer();
  }

  // Example: history 3200, offset 3100, 200 frames: 3300 > 3200, so the window moves to the front
  // and writing starts at index 100.
  if (mInputBufferOffset + num_frames > static_cast<int64_t>(mInputBuffers[0].size()))
    _rewind_buffers_();

  for (size_t c = 0; c < mInputBuffers.size(); ++c)
  {
    float* destination = mInputBuffers[c].data() + mInputBufferOffset;
    for (int i = 0; i < num_frames; ++i)
      destination[i] = static_cast<float>(input[c][i]);
  }

  // assign reallocates only when num_frames exceeds the capacity left by an earlier block.
  for (auto& scratch : mOutputBuffers)
    scratch.assign(static_cast<size_t>(std::max(num_frames, 0)), 0.0f);
}

void Buffer::_rewind_buffers_()
{
  // The source lies at or above the destination, so a forward copy is overlap-safe.
  for (auto& history : mInputBuffers)
  {
    const int64_t source = mInputBufferOffset - mReceptiveField;
    // Example: offset 3100, receptive field 100 copies indices 3000..3099 to 0..99.
    for (int64_t i = 0; i < mReceptiveField; ++i)
      history[static_cast<size_t>(i)] = history[static_cast<size_t>(source + i)];
  }
  _reset_input_buffer();
}

void Buffer::_advance_input_buffer_(int num_frames)
{
  // The caller does this after producing the block's outputs; skipping it makes the next block
  // overwrite this one.
  mInputBufferOffset += num_frames;
}

void Buffer::_reset_input_buffer()
{
  mInputBufferOffset = mReceptiveField;
}

} // namespace nam
