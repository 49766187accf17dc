/*
 * Implements a Linear model: one FIR response plus an optional bias, applied to each of the first
 * min(in, out) channels, with any further output channels zeroed. The constructor checks sizes,
 * splits the weights into response and bias, presizes the input histories and picks direct or
 * partitioned-FFT convolution; SetMaxBufferSize repeats the sizing and the choice. process hands
 * its frames to _pieces together with the sized frame count, and each piece appends the input to
 * the history, convolves, then advances the history. The FFT path adds a direct head of up to one
 * block to a tail of frequency-domain partitions delivered through a per-channel output ring.
 */
#include "nam/linear.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <Eigen/Dense>

#include "nam/buffer_sizing.h"
#include "nam/json_numbers.h"
#include "nam/limits.h"
#include "nam/registry.h"

namespace nam
{
namespace
{
// Float dot product of n contiguous taps with n contiguous history samples.
inline float dot(const float* taps, const float* samples, int n)
{
  return Eigen::Map<const Eigen::VectorXf>(taps, n).dot(Eigen::Map<const Eigen::VectorXf>(samples, n));
}

// Responses up to this length stay on the direct path under the automatic choice.
constexpr int kAutoDirectMaxTaps = 256;

// Refuses absurd sizes before the base allocates the input histories (32 receptive fields
// per input channel); returns the receptive field.
int checked_receptive_field(int inputChannels, int outputChannels, int receptiveField)
{
  // Runs inside the Buffer base initializer, so these refusals come before the base allocates any
  // history.
  limits::check("Linear", "input channel count", inputChannels, limits::kMaxIoChannels);
  limits::check("Linear", "output channel count", outputChannels, limits::kMaxIoChannels);
  limits::check_at_least("Linear", "receptive field", receptiveField, 0);
  limits::check("Linear", "receptive field", receptiveField, limits::kMaxReceptiveField);
  return receptiveField;
}
} // namespace

// ---------------------------------------------------------------------------------------
// LinearFFTState

int LinearFFTState::block_size_for(int receptiveField)
{
  // For example, a receptive field of 6347 gets 512-sample blocks; exactly 2048 still gets 256.
  if (receptiveField <= 2048)
    return 256;
  if (receptiveField <= 8192)
    return 512;
  return 1024;
}

LinearFFTState::LinearFFTState(const std::vector<float>& response, int channelCount)
{
  const int rf = static_cast<int>(response.size());
  block_size = block_size_for(rf);
  fft_size = 2 * block_size;
  head_length = std::min(block_size, rf);
  // For example, with rf 1000: B is 256, the head is 256 and (1000 − 256 + 255) / 256 gives 3
  // partitions, covering the 744 remaining taps. With rf ≤ B the whole response is head and there
  // are no partitions.
  partition_count = block_size < rf ? (rf - head_length + block_size - 1) / block_size : 0;
  // Four blocks, a power of two because B is one, so indices wrap with a mask. A block step writes
  // at most 2B − 1 samples ahead.
  output_ring_size = 4 * block_size;

  //  partition p:  [ tap H+pB ... tap H+pB+B-1 | B zeros ]  -> N bins
  std::vector<float> padded(static_cast<size_t>(fft_size));
  partition_spectra.assign(static_cast<size_t>(partition_count), std::vector<Complex>(static_cast<size_t>(fft_size)));
  for (int p = 0; p < partition_count; ++p)
  {
    std::fill(padded.begin(), padded.end(), 0.0f);
    const int first = head_length + p * block_size;
    const int count = std::min(block_size, rf - first);
    std::copy(response.begin() + first, response.begin() + first + count, padded.begin());
    transform.fwd(partition_spectra[static_cast<size_t>(p)].data(), padded.data(), fft_size);
  }

  // The clamp gives a negative count no channels rather than a huge size_t.
  channels.resize(static_cast<size_t>(std::max(channelCount, 0)));
  for (ChannelState& channel : channels)
  {
    channel.input_block.assign(static_cast<size_t>(fft_size), 0.0f);
    channel.spectrum_history.assign(static_cast<size_t>(partition_count),
                                    std::vector<Complex>(static_cast<size_t>(fft_size)));
    channel.output_ring.assign(static_cast<size_t>(output_ring_size), 0.0f);
  }
  scratch_spectrum.assign(static_cast<size_t>(fft_size), Complex(0.0f, 0.0f));
  scratch_signal.assign(static_cast<size_t>(fft_size), 0.0f);

  if (partition_count > 0)
  {
    // Builds the size-N plans, twiddles and work buffers now, so the first block step on
    // the audio thread allocates nothing.
    std::fill(scratch_signal.begin(), scratch_signal.end(), 0.0f);
    transform.fwd(scratch_spectrum.data(), scratch_signal.data(), fft_size);
    transform.inv(scratch_signal.data(), scratch_spectrum.data(), fft_size);
    std::fill(scratch_spectrum.begin(), scratch_spectrum.end(), Complex(0.0f, 0.0f));
    std::fill(scratch_signal.begin(), scratch_signal.end(), 0.0f);
  }
}

// ---------------------------------------------------------------------------------------
// Linear

Linear::Linear(int inputChannels, int outputChannels, int receptiveField, bool bias, const std::vector<float>& weights,
               double expectedSampleRate, LinearImplementation implementation)
: Buffer(inputChannels, outputChannels, checked_receptive_field(inputChannels, outputChannels, receptiveField),
         expectedSampleRate)
, _requested_implementation(implementation)
, _pieces(inputChannels, outputChannels)
{
  // The response needs exactly receptiveField taps, plus one trailing bias weight; for example,
  // receptive_field 4 with bias needs 5 floats.
  const long expected = static_cast<long>(receptiveField) + (bias ? 1 : 0);
  if (static_cast<long>(weights.size()) != expected)
    throw std::runtime_error("Params vector does not match expected size based on architecture parameters");

  _response.assign(weights.begin(), weights.begin() + receptiveField);
  // Reversed so that response[k], the weight of the sample k steps back, meets the history
  // window's oldest-to-newest order in dot().
  _reversed_response.assign(_response.rbegin(), _response.rend());
  _bias = bias ? weights[static_cast<size_t>(receptiveField)] : 0.0f;
  // Sized for a default block so process works before any SetMaxBufferSize call.
  _size_history_(kDefaultMaxBufferSize);
  _choose_implementation_();
}

int Linear::_processed_channels() const
{
  return std::min(mInputChannels, mOutputChannels);
}

void Linear::SetMaxBufferSize(int maxBufferSize)
{
  Buffer::SetMaxBufferSize(maxBufferSize);
  // A non-positive size falls back to the default.
  _size_history_(maxBufferSize > 0 ? maxBufferSize : kDefaultMaxBufferSize);
  // This rebuilds the FFT state, which drops any pending tail output in the rings and any partly
  // filled input block.
  _choose_implementation_();
}

void Linear::_size_history_(int maxBufferSize)
{
  _sized_frames = maxBufferSize;
  if (presize_buffer_histories(mInputBuffers, mOutputBuffers, mReceptiveField, maxBufferSize))
    _reset_input_buffer();
}

void Linear::_choose_implementation_()
{
  // Under Auto, for example, 256 taps stays direct and 257 taps uses the FFT.
  const bool useFFT = _requested_implementation == LinearImplementation::FFT
                      || (_requested_implementation == LinearImplementation::Auto
                          && static_cast<int>(_response.size()) > kAutoDirectMaxTaps);
  if (useFFT)
  {
    _active_implementation = LinearImplementation::FFT;
    _build_fft_state_();
  }
  else
  {
    _active_implementation = LinearImplementation::Direct;
    _fft_state.reset();
    _reversed_head.clear();
  }
}

void Linear::_build_fft_state_()
{
  _fft_state = std::make_unique<LinearFFTState>(_response, _processed_channels());
  const int head = _fft_state->head_length;
  // The first head_length taps in reverse order, aligned with the history as in the direct path.
  _reversed_head.assign(_response.rend() - head, _response.rend());
}

void Linear::process(double** input, double** output, int num_frames)
{
  if (num_frames <= 0)
    return;
  // _sized_frames is the frame count the histories were last presized for.
  _pieces.run(input, output, num_frames, _sized_frames,
              [this](double** pieceInput, double** pieceOutput, int frames) {
                _process_piece_(pieceInput, pieceOutput, frames);
              });
}

void Linear::_process_piece_(double** input, double** output, int num_frames)
{
  // The input is appended first so that the current frames are in the history for the convolution.
  // Advancing comes last, so the next piece sees these frames as past samples.
  _update_buffers_(input, num_frames);
  if (_active_implementation == LinearImplementation::FFT)
    _process_fft_(output, num_frames);
  else
    _process_direct_(output, num_frames);
  for (int c = _processed_channels(); c < mOutputChannels; ++c)
    std::fill(output[c], output[c] + num_frames, 0.0);
  _advance_input_buffer_(num_frames);
}

void Linear::_process_direct_(double** output, int num_frames)
{
  const int rf = mReceptiveField;
  const float* taps = _reversed_response.data();
  for (int c = 0; c < _processed_channels(); ++c)
  {
    // Frame i's window is history[offset + i - rf + 1 .. offset + i].
    const float* window = mInputBuffers[static_cast<size_t>(c)].data() + mInputBufferOffset - rf + 1;
    double* out = output[c];
    for (int i = 0; i < num_frames; ++i)
      out[i] = static_cast<double>(_bias + dot(taps, window + i, rf));
  }
}

void Linear::_process_fft_(double** output, int num_frames)
{
  LinearFFTState& state = *_fft_state;
  const int headLength = state.head_length;
  const int blockSize = state.block_size;
  const bool hasTail = state.partition_count > 0;
  // Valid as a mask only because output_ring_size is a power of two.
  const int64_t ringMask = state.output_ring_size - 1;
  const float* headTaps = _reversed_head.data();

  for (int c = 0; c < _processed_channels(); ++c)
  {
    LinearFFTState::ChannelState& channel = state.channels[static_cast<size_t>(c)];
    const float* current = mInputBuffers[static_cast<size_t>(c)].data() + mInputBufferOffset;
    float* ring = channel.output_ring.data();
    double* out = output[c];
    for (int i = 0; i < num_frames; ++i)
    {
      const int64_t sampleIndex = state.sample_counter + i;
      // The slot for this sample holds every tail contribution the earlier block steps scattered
      // into it. It is read and then cleared, so it starts from zero when the ring wraps 4B
      // samples later.
      float& slot = ring[sampleIndex & ringMask];
      const float tail = slot;
      slot = 0.0f;
      // Direct convolution of the newest head_length samples with the head taps.
      const float head = dot(headTaps, current + i - headLength + 1, headLength);
      out[i] = static_cast<double>(tail + (_bias + head));
      if (hasTail)
      {
        // The sample is queued after its own output is formed. The tail starts at tap H, so it
        // only affects later samples.
        channel.input_block[static_cast<size_t>(channel.fill_count++)] = current[i];
        if (channel.fill_count == blockSize)
          _block_step_(channel, sampleIndex);
      }
    }
  }
  // All channels use the same sample indices, so the shared counter advances once, after every
  // channel.
  state.sample_counter += num_frames;
}

void Linear::_block_step_(LinearFFTState::ChannelState& channel, int64_t sampleIndex)
{
  // The input block holds samples sampleIndex - B + 1 .. sampleIndex.
  LinearFFTState& state = *_fft_state;
  const int blockSize = state.block_size;
  const int fftSize = state.fft_size;
  const int partitions = state.partition_count;

  // The newest block's spectrum overwrites the slot of the oldest one, so the history keeps the
  // last partition_count block spectra. Slots not yet written are zero and contribute nothing.
  state.transform.fwd(channel.spectrum_history[static_cast<size_t>(channel.history_index)].data(),
                      channel.input_block.data(), fftSize);

  // Complex multiply-accumulate written out on interleaved floats: std::complex's operator*
  // carries NaN/infinity recovery that keeps the loop from vectorising.
  float* accumulator = reinterpret_cast<float*>(state.scratch_spectrum.data());
  std::fill(accumulator, accumulator + 2 * fftSize, 0.0f);
  // Slots are walked backwards from the newest, so partition p pairs with the block p steps older.
  // The shifts in time and in taps cancel, and the product lands at the same output offsets.
  int historySlot = channel.history_index;
  for (int p = 0; p < partitions; ++p)
  {
    const float* filter = reinterpret_cast<const float*>(state.partition_spectra[static_cast<size_t>(p)].data());
    const float* signal =
        reinterpret_cast<const float*>(channel.spectrum_history[static_cast<size_t>(historySlot)].data());
    // Interleaved real and imaginary pairs over all fftSize bins.
    for (int k = 0; k < 2 * fftSize; k += 2)
    {
      const float fr = filter[k], fi = filter[k + 1];
      const float sr = signal[k], si = signal[k + 1];
      accumulator[k] += fr * sr - fi * si;
      accumulator[k + 1] += fr * si + fi * sr;
    }
    historySlot = historySlot == 0 ? partitions - 1 : historySlot - 1;
  }

  state.transform.inv(state.scratch_signal.data(), state.scratch_spectrum.data(), fftSize);

  // Sample N-1 of the linear convolution of two B-long blocks is zero and is not added.
  const int64_t ringMask = state.output_ring_size - 1;
  // With a tail, H equals B, so first is sampleIndex + 1; for example, B 256 and sampleIndex 511
  // give 512. The writes reach sampleIndex + 2B − 1, all still unread and inside the 4B ring.
  const int64_t first = sampleIndex + state.head_length - blockSize + 1;
  float* ring = channel.output_ring.data();
  const float* contribution = state.scratch_signal.data();
  for (int j = 0; j < fftSize - 1; ++j)
    ring[(first + j) & ringMask] += contribution[j];

  // Only the first B floats are ever written, so the upper half stays at the zero padding set at
  // construction.
  std::fill(channel.input_block.begin(), channel.input_block.begin() + blockSize, 0.0f);
  channel.fill_count = 0;
  // The next block goes into the following slot, which now holds the oldest spectrum.
  channel.history_index = channel.history_index + 1 == partitions ? 0 : channel.history_index + 1;
}

// ---------------------------------------------------------------------------------------
// Configuration

namespace linear
{

std::unique_ptr<DSP> LinearConfig::create(std::vector<float> weights, double sampleRate)
{
  return std::make_unique<Linear>(in_channels, out_channels, receptive_field, bias, weights, sampleRate,
                                  implementation);
}

LinearConfig parse_config_json(const nlohmann::json& config)
{
  LinearConfig parsed;
  // receptive_field and bias are required; the channel counts default to 1 and the implementation
  // defaults to "auto".
  parsed.receptive_field = json_to_int(config.at("receptive_field"));
  parsed.bias = config.at("bias").get<bool>();
  parsed.in_channels = json_int_value(config, "in_channels", 1);
  parsed.out_channels = json_int_value(config, "out_channels", 1);
  parsed.implementation = parse_implementation(config.value("implementation", std::string("auto")));
  return parsed;
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double)
{
  return std::make_unique<LinearConfig>(parse_config_json(config));
}

LinearImplementation parse_implementation(const std::string& name)
{
  std::string lower = name;
  // Names are matched case-insensitively; the error message quotes the name as given.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (lower == "auto")
    return LinearImplementation::Auto;
  if (lower == "direct" || lower == "legacy" || lower == "old")
    return LinearImplementation::Direct;
  if (lower == "fft" || lower == "partitioned_fft" || lower == "partitioned-fft")
    return LinearImplementation::FFT;
  throw std::runtime_error("Unsupported Linear implementation: " + name);
}

std::string implementation_to_string(LinearImplementation implementation)
{
  switch (implementation)
  {
  case LinearImplementation::Auto:
    return "auto";
  case LinearImplementation::Direct:
    return "direct";
  case LinearImplementation::FFT:
    return "fft";
  }
  // Reached only for a value that is none of the enum's named members.
  throw std::runtime_error("Unsupported Linear implementation enum");
}

} // namespace linear
} // namespace nam

namespace
{
// Registers the parser under the architecture name "Linear" during static initialization.
nam::ConfigParserHelper _register_Linear("Linear", nam::linear::create_config);
}
NAM_DEFINE_ARCHITECTURE_ANCHOR(linear)
