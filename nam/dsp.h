#pragma once

// The model base class and its companions: every neural model is a nam::DSP that turns
// blocks of multichannel double audio into blocks of multichannel output, can be told the
// host rate and largest block, and can prewarm its history with silence.

#include <cstdint>
#include <memory>
#include <vector>

namespace nam
{

/// Frames a model's work areas hold until its owner sizes them (Reset or SetMaxBufferSize
/// with a positive size). Blocks of any length are processed before that too, in pieces of
/// this many frames.
inline constexpr int kDefaultMaxBufferSize = 64;

class DSP
{
public:
  /// Throws std::runtime_error when either channel count is below 1. Captures the calling
  /// thread's prewarm-on-reset default (see ScopedPrewarmOnResetDefault).
  DSP(int inputChannels, int outputChannels, double expectedSampleRate);
  virtual ~DSP() = default;

  DSP(const DSP&) = delete;
  DSP& operator=(const DSP&) = delete;

  /// Runs GetPrewarmSamples() samples of silence (rounded up to whole blocks) through
  /// process(). Allocates its silent buffers on every call: never on the audio thread.
  virtual void prewarm();

  /// input: one pointer per input channel, output: one per output channel, each to at least
  /// num_frames doubles. Input and output may be the same buffers. Any num_frames is
  /// allowed: a block longer than the sized maximum is processed in pieces, keeping the
  /// history and allocating nothing. The base passes channels through and zero-fills
  /// output channels that have no input. Audio thread.
  virtual void process(double** input, double** output, int num_frames);

  /// Samples of silence that bring the history to rest; 0 for a memoryless model.
  virtual int GetPrewarmSamples() { return 0; }

  /// Records the host rate (Hz), sizes for blocks of up to maxBufferSize frames and
  /// prewarms when the prewarm-on-reset flag is set. Not on the audio thread.
  virtual void Reset(double sampleRate, int maxBufferSize);
  virtual void SetPrewarmOnReset(bool prewarmOnReset);
  /// Architectures override this to size their work areas and call the base.
  virtual void SetMaxBufferSize(int maxBufferSize);

  /// A Reset that always prewarms; the prewarm-on-reset flag is restored afterwards, also
  /// when Reset throws.
  void ResetAndPrewarm(double sampleRate, int maxBufferSize);
  bool GetPrewarmOnReset() const { return mPrewarmOnReset; }

  /// Loudness of the model's output as stored in the model file; throws when unknown.
  double GetLoudness() const;
  void SetLoudness(double loudness);
  bool HasLoudness() const { return mHasLoudness; }

  /// Calibrated levels in dBu, held at single precision.
  bool HasInputLevel() const { return mHasInputLevel; }
  bool HasOutputLevel() const { return mHasOutputLevel; }
  double GetInputLevel() const { return mInputLevel; }
  double GetOutputLevel() const { return mOutputLevel; }
  void SetInputLevel(double inputLevelDbu);
  void SetOutputLevel(double outputLevelDbu);

  /// Training rate in Hz, or -1.0 when the model file gives none.
  double GetExpectedSampleRate() const { return mExpectedSampleRate; }
  bool HasExternalSampleRate() const { return mHasExternalSampleRate; }
  double GetExternalSampleRate() const { return mExternalSampleRate; }
  int GetMaxBufferSize() const { return mMaxBufferSize; }
  int NumInputChannels() const { return mInputChannels; }
  int NumOutputChannels() const { return mOutputChannels; }

protected:
  bool mHasLoudness = false;
  double mLoudness = 0.0;
  double mExpectedSampleRate;
  bool mHasExternalSampleRate = false;
  double mExternalSampleRate = -1.0;
  int32_t mMaxBufferSize = 0; // 0 = not yet set
  bool mPrewarmOnReset;
  int32_t mInputChannels;
  int32_t mOutputChannels;
  bool mHasInputLevel = false;
  float mInputLevel = 0.0f;
  bool mHasOutputLevel = false;
  float mOutputLevel = 0.0f;
};

/// A model whose output sample depends on a window of past input samples. Keeps one float
/// history per input channel; frame j of the current block lies at index
/// (mInputBufferOffset + j) and its window is the mReceptiveField samples ending there.
///
/// A subclass's process(): _update_buffers_(input, n); compute the outputs from the
/// histories; write them to output; _advance_input_buffer_(n). The subclass sizes the
/// histories for its largest block (presize_buffer_histories) and splits longer blocks
/// (BlockPieces), so that _update_buffers_ never has to grow them on the audio thread.
///
///   history: [ ... rewound window | block 0 | block 1 | ... ]        size >= 32 * block + rf
///                                   ^ offset advances by each block; rewinds to rf when full
class Buffer : public DSP
{
public:
  Buffer(int inputChannels, int outputChannels, int receptiveField, double expectedSampleRate);

  int GetReceptiveField() const { return mReceptiveField; }

protected:
  void _set_receptive_field(int receptiveField);
  /// Zeroes the histories (inputBufferSize floats each) and puts the offset at the window's end.
  void _set_receptive_field(int receptiveField, int inputBufferSize);
  /// Rewinds when the block would run past the end, then stores the block as float. A block
  /// longer than the histories were sized for (a subclass that does not split) grows them
  /// first, keeping the window; that allocates, which the runtime's models never let happen.
  virtual void _update_buffers_(double** input, int num_frames);
  /// Moves the last receptive-field samples to the front and resets the offset.
  virtual void _rewind_buffers_();
  void _advance_input_buffer_(int num_frames);
  void _reset_input_buffer();

  int32_t mReceptiveField = 0;
  int64_t mInputBufferOffset = 0;
  std::vector<std::vector<float>> mInputBuffers;
  std::vector<std::vector<float>> mOutputBuffers; // zeroed scratch, num_frames long per block
};

/// A parsed architecture description able to build its model from the flat weight list.
class ModelConfig
{
public:
  virtual ~ModelConfig() = default;
  /// Consumes the weights in the architecture's order; the model's expected sample rate is
  /// sampleRate (Hz, or -1.0). Throws on a wrong weight count.
  virtual std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) = 0;
};

/// Second base class of models whose size can be switched at run time; found from a DSP
/// pointer by dynamic_cast.
class SlimmableModel
{
public:
  virtual ~SlimmableModel() = default;
  /// size in [0, 1]: 0 selects the smallest form, 1 the full model.
  virtual void SetSlimmableSize(double size) = 0;
  /// The sizes at which the model's form changes.
  virtual std::vector<double> GetSlimmableSizeBreakpoints() const = 0;
};

/// Makes `value` the calling thread's prewarm-on-reset default for models constructed while
/// it lives, and restores the previous default when destroyed. Thread-local: other threads'
/// defaults are untouched. Every thread starts with true.
class ScopedPrewarmOnResetDefault
{
public:
  explicit ScopedPrewarmOnResetDefault(bool value);
  ~ScopedPrewarmOnResetDefault();
  ScopedPrewarmOnResetDefault(const ScopedPrewarmOnResetDefault&) = delete;
  ScopedPrewarmOnResetDefault& operator=(const ScopedPrewarmOnResetDefault&) = delete;

private:
  bool mPrevious;
};

} // namespace nam
