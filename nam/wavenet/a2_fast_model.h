#pragma once

// The hand-specialised model of the A2 WaveNet shape (see a2_fast.h), internal to the
// runtime: create_a2_fast_config() is the way to build one.
//
// Signals are frame-interleaved (frame t's C channels adjacent: s[t * C + c]). Each layer
// keeps its input history in a power-of-two ring with a mirrored tail:
//
//   ring: [ frame 0 | frame 1 | ... | frame cap-1 | copy of frames 0 .. n-1 ]
//
// so that every tap window of n frames, starting at (start - d * (K - 1 - k)) & mask, is one
// contiguous run. Weights are stored transposed, in the order the inner loops read them:
//   convolution  W[k][i][o]  (tap-major, then input channel, then the C outputs)
//   layer 1x1    W1[i][o]    (input-major)
//   head         Wh[k][c]
// The newest tap is fused with the mix-in, the leaky ReLU, the head sum and the in-place
// residual 1x1.

#include <array>
#include <memory>
#include <vector>

#include "nam/block_pieces.h"
#include "nam/dsp.h"

namespace nam
{
namespace wavenet
{
namespace a2_fast
{

inline constexpr int kNumLayers = 23;
inline constexpr int kHeadTaps = 16;
inline constexpr std::array<int, kNumLayers> kKernelSizes = {6, 6, 6, 6,  6,  6,  6,  6, 6, 6, 6,  6,
                                                             6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
inline constexpr std::array<int, kNumLayers> kDilations = {1, 3, 7, 17, 41, 101, 239, 1,  3,  7,  17, 41,
                                                           101, 239, 1, 13, 1,  3,   7,  17, 41, 101, 239};

/// Holds the channel count the shape test found.
class A2FastConfig : public ModelConfig
{
public:
  explicit A2FastConfig(int channels) : mChannels(channels) {}
  /// Throws "A2FastConfig: unsupported channel count C" for C other than 3 or 8, and the
  /// model's weight-stream errors.
  std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;
  int channels() const { return mChannels; }

private:
  int mChannels;
};

template <int C>
class A2FastModel : public DSP
{
public:
  /// Consumes exactly the general engine's weight count for this shape (1871 for C = 3,
  /// 12146 for C = 8); throws std::runtime_error otherwise. Loader thread.
  A2FastModel(const std::vector<float>& weights, double expectedSampleRate);

  /// Audio thread; allocates nothing. A block longer than the sized maximum is processed in
  /// pieces of that maximum.
  void process(double** input, double** output, int num_frames) override;
  int GetPrewarmSamples() override { return mPrewarmSamples; }
  /// Sizes the work buffers and rings for blocks of up to maxBufferSize frames
  /// (kDefaultMaxBufferSize when not positive) and clears all history. Allocates.
  void SetMaxBufferSize(int maxBufferSize) override;

  float get_head_scale() const { return _head_scale; }

  struct Layer
  {
    int kernel_size = 0;
    int dilation = 0;
    int span = 0;
    std::vector<float> conv_weights; // K * C * C, [k][i][o]
    std::array<float, C> conv_bias{};
    std::array<float, C> mixin{};
    std::array<float, C * C> w1x1{}; // [i][o]
    std::array<float, C> b1x1{};
    // Three channels only: every weight repeated four times (one 4-frame vector each), in
    // the same orders as above: conv [k][i][o], 1x1 [i][o], mix-in, biases.
    std::vector<float> conv_vectors; // K * 9 * 4
    std::array<float, 9 * 4> w1x1_vectors{};
    std::array<float, 3 * 4> mixin_vectors{};
    std::array<float, 3 * 4> conv_bias_vectors{};
    std::array<float, 3 * 4> b1x1_vectors{};
    std::vector<float> ring; // (capacity + max frames) * C
    int capacity = 0;
    int mask = 0;
    int write = 0;
  };

private:
  void sizeWorkAreas(int frames);
  /// One piece of at most _sized_frames frames.
  void processPiece(double** input, double** output, int n);
  template <int K>
  void processLayer(Layer& layer, int n);
  void processHead(int n);

  int _sized_frames = 0; // N: frames every work buffer holds
  BlockPieces _pieces{1, 1};

  std::array<Layer, kNumLayers> _layers;
  std::array<float, C> _rechannel{};
  std::array<float, kHeadTaps * C> _head_weights{}; // [k][c]
  float _head_bias = 0.0f;
  std::vector<float> _head_ring;
  int _head_capacity = 0;
  int _head_mask = 0;
  int _head_write = 0;
  float _head_scale = 1.0f;
  std::vector<float> _signal;   // C x N, frame-interleaved
  std::vector<float> _head_acc; // C x N; for C = 3 channel-planar (channel c at c * N)
  std::vector<float> _conv_acc; // C x N
  std::vector<float> _input;    // N
  std::vector<float> _output;   // N
  int mPrewarmSamples = 0;
};

extern template class A2FastModel<3>;
extern template class A2FastModel<8>;

} // namespace a2_fast
} // namespace wavenet
} // namespace nam
