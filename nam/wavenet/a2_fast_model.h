#pragma once

// The hand-specialised model of the A2 WaveNet shape (see a2_fast.h), internal to the
// runtime: create_a2_fast_config() is the way to build one.
//
// Signals are channel-planar. Each layer's input history is a PlanarRing (one power-of-two
// ring per channel with a mirrored tail, see a2_planar_ring.h), so every tap window of a
// block is one contiguous run per channel. A layer reads its ring and writes its output
// (its input plus the residual 1x1) straight into the next layer's ring at that ring's
// write index, with the tail copy; the layers' activations add up into the head's ring:
//
//   input x --re-channel--> ring 0 --layer 0--> ring 1 --layer 1--> ... ring 22 --layer 22 (no residual)
//                                      |                  |                        |
//                                      +------------------+-- leaky ReLU outputs --+--> head ring --head--> y
//
// The head sum is kept in three partial sums (layer l into part l % 3: the head ring and two
// work runs), which the head kernel adds up: the head's weights cancel much of that sum, so
// its rounding matters (see kHeadSumParts).
//
// A block is four kinds of kernel pass (kernels/a2_kernels.h, one level chosen per
// process for the CPU): the input (conversion and re-channel), one per layer (the dilated
// convolution, the mix-in, the leaky ReLU, the head sum and the residual 1x1, fused, frames
// in the vector lanes), and the head (the head sum's parts, the 16-tap head, the scale and
// the conversion to double).
//
// Weights are stored transposed, in the order the kernels read them:
//   convolution  W[k][i][o]  (tap-major, then input channel, then the C outputs)
//   layer 1x1    W1[i][o]    (input-major)
//   head         Wh[k][c]

#include <array>
#include <memory>
#include <vector>

#include "nam/block_pieces.h"
#include "nam/dsp.h"
#include "kernels/a2_kernels.h"
#include "nam/wavenet/a2_planar_ring.h"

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
  /// 12146 for C = 8); throws std::runtime_error otherwise. Loader thread. The kernels are
  /// the process's level unless given (tests compare levels; the CPU must run the one given).
  A2FastModel(const std::vector<float>& weights, double expectedSampleRate,
              const kernels::A2Kernels& kernels = kernels::a2_kernels());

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
    PlanarRing ring; // this layer's input; span frames of history
  };

private:
  void sizeWorkAreas(int frames);
  /// One piece of at most _sized_frames frames.
  void processPiece(double** input, double** output, int n);

  const kernels::A2Kernels& _kernels;
  int _sized_frames = 0; // N: frames every work buffer holds
  BlockPieces _pieces{1, 1};

  std::array<Layer, kNumLayers> _layers;
  std::array<float, C> _rechannel{};
  std::array<float, kHeadTaps * C> _head_weights{}; // [k][c]
  float _head_bias = 0.0f;
  PlanarRing _head_ring; // the sum of the layers' activations; 15 frames of history
  float _head_scale = 1.0f;
  // Work runs of N + kA2MaxOverhang floats (the kernels work in whole vectors).
  long workRun() const { return _sized_frames + kernels::kA2MaxOverhang; }
  std::vector<float> _input;  // the model input as float
  std::vector<float> _output; // the head's output, scaled, before widening to double
  std::vector<float> _head_parts;    // C runs per partial head sum but the first
  int mPrewarmSamples = 0;
};

extern template class A2FastModel<3>;
extern template class A2FastModel<8>;

} // namespace a2_fast
} // namespace wavenet
} // namespace nam
