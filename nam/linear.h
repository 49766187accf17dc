#pragma once

// The linear model: one finite impulse response of length "receptive_field" plus an
// optional constant bias, applied to every processed channel. Short responses run as a
// direct dot product; long ones as a uniformly partitioned FFT convolution whose first B
// taps (the head) are still computed directly, so the FFT path adds no latency:
//
//   y[t] = bias + sum_{m<H} tap[m] x[t-m]                (head, per sample)
//               + sum_{p<P} (partition p of taps [H+pB, H+(p+1)B)) * x   (tail, per block of B)
//
// The tail of each completed input block is multiplied in the frequency domain with every
// partition spectrum and overlap-added into an output ring that later samples read.

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <unsupported/Eigen/FFT>
#include <nlohmann/json.hpp>

#include "nam/block_pieces.h"
#include "nam/dsp.h"

namespace nam
{

enum class LinearImplementation
{
  Auto = 0,
  Direct = 1,
  FFT = 2
};

/// Everything the partitioned FFT path keeps; built when the FFT path becomes active and
/// never resized while processing.
struct LinearFFTState
{
  using Complex = std::complex<float>;

  struct ChannelState
  {
    std::vector<float> input_block;                    // N floats; B..N-1 stay 0
    std::vector<std::vector<Complex>> spectrum_history; // P rings of N bins
    std::vector<float> output_ring;                    // 4B floats, indexed by counter & (4B-1)
    int fill_count = 0;
    int history_index = 0;
  };

  /// Sizes everything for rf taps and `channelCount` channels and computes the partition
  /// spectra of response[H .. rf-1]. Allocates; never on the audio thread.
  LinearFFTState(const std::vector<float>& response, int channelCount);

  /// Block size B (frames) for a response of rf taps: 256, 512 or 1024.
  static int block_size_for(int receptiveField);

  Eigen::FFT<float> transform; // default flags: full spectrum, inverse scaled by 1/N
  int block_size = 0;          // B, a power of two
  int fft_size = 0;            // N = 2B
  int head_length = 0;         // H = min(B, rf)
  int partition_count = 0;     // P
  int output_ring_size = 0;    // 4B, a power of two
  int64_t sample_counter = 0;
  std::vector<std::vector<Complex>> partition_spectra;
  std::vector<ChannelState> channels;
  std::vector<Complex> scratch_spectrum;
  std::vector<float> scratch_signal;
};

class Linear : public Buffer
{
public:
  /// weights: rf taps in file order (tap 0 multiplies the current sample), then the bias
  /// when `bias` is set. Throws std::runtime_error when the count is not rf (+1 with bias).
  Linear(int inputChannels, int outputChannels, int receptiveField, bool bias, const std::vector<float>& weights,
         double expectedSampleRate, LinearImplementation implementation = LinearImplementation::Auto);

  /// Channel c < min(inputs, outputs) is filtered from input c; the other outputs are zero.
  /// Audio thread; allocates nothing. A block longer than the sized maximum is processed in
  /// pieces of that maximum.
  void process(double** input, double** output, int num_frames) override;
  /// Sizes the input history for blocks of up to maxBufferSize frames (kDefaultMaxBufferSize
  /// when not positive) and re-chooses the implementation; the FFT state is rebuilt from
  /// silence. Allocates.
  void SetMaxBufferSize(int maxBufferSize) override;

  LinearImplementation GetRequestedImplementation() const { return _requested_implementation; }
  LinearImplementation GetActiveImplementation() const { return _active_implementation; }
  /// Null unless the FFT path is active.
  const LinearFFTState* GetFFTState() const { return _fft_state.get(); }

private:
  void _size_history_(int frames);
  /// One piece of at most _sized_frames frames.
  void _process_piece_(double** input, double** output, int num_frames);
  void _choose_implementation_();
  void _build_fft_state_();
  void _process_direct_(double** output, int num_frames);
  void _process_fft_(double** output, int num_frames);
  void _block_step_(LinearFFTState::ChannelState& channel, int64_t sampleIndex);
  int _processed_channels() const;

  std::vector<float> _reversed_response;
  std::vector<float> _reversed_head;
  float _bias = 0.0f;
  std::vector<float> _response;
  LinearImplementation _requested_implementation;
  LinearImplementation _active_implementation = LinearImplementation::Direct;
  std::unique_ptr<LinearFFTState> _fft_state;
  int _sized_frames = 0;
  BlockPieces _pieces;
};

namespace linear
{

struct LinearConfig : public ModelConfig
{
  int receptive_field = 0;
  bool bias = false;
  int in_channels = 1;
  int out_channels = 1;
  LinearImplementation implementation = LinearImplementation::Auto;

  std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;
};

/// Reads "receptive_field", "bias" (required), "in_channels", "out_channels" (default 1)
/// and "implementation" (default "auto"). JSON errors pass through.
LinearConfig parse_config_json(const nlohmann::json& config);
/// The registry's factory for "Linear".
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);
/// Case-insensitive: "auto"; "direct", "legacy", "old"; "fft", "partitioned_fft",
/// "partitioned-fft". Throws std::runtime_error for anything else.
LinearImplementation parse_implementation(const std::string& name);
std::string implementation_to_string(LinearImplementation implementation);

} // namespace linear
} // namespace nam
