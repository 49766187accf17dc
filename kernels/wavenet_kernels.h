#pragma once

// Kernels of the general WaveNet's fused path (nam/wavenet/fused_stack.h), one table per
// instruction-set level (kernels/isa.h).
//
// Signals are channel-planar: each channel ("row") is a contiguous run of frames, so one
// vector holds consecutive frames of one channel and every weight is a broadcast scalar.
// A product reads its inputs through row pointers, which lets a dilated convolution read
// its K taps as K·C rows at K different delays of the same history without gathering them:
//
//   z[o][t] = bias[o] + Σ_r W[r][o] · in[r][t]        in[k·C + i] = x_i delayed by d·(K-1-k)
//
// Weights are packed input-major: row r of W holds input r's weight for every output, so
// the weights of one input are contiguous whatever the output count.
//
// Rows may be read up to kRowPaddingFrames frames past the last frame of a call (whole
// vectors); outputs are written for frames [0, frames) only. Audio thread: no allocation,
// no state.

#include "kernels/isa.h"

namespace kernels
{

/// Frames every readable row must extend past the frames a kernel is asked for: the widest
/// vector less one frame, rounded up.
constexpr int kRowPaddingFrames = 16;

/// Frames of one tile of the layer kernel; its scratch holds this many frames per row.
constexpr int kLayerTileFrames = 128;

/// Element-wise activations the fused kernels apply themselves, with the same arithmetic as
/// the activation kernels (kernels/activation_kernels.h) of the same level.
enum class FusedActivation : int
{
  tanh,
  fast_tanh,
  sigmoid,
  silu,
  relu,
  leaky_relu,
  hardtanh,
  leaky_hardtanh,
  softsign,
  hardswish
};

struct FusedActivationSpec
{
  FusedActivation kind = FusedActivation::tanh;
  /// leaky_relu: the negative slope. leaky_hardtanh: identity in [minVal, maxVal], slopes
  /// minSlope below and maxSlope above.
  float slope = 0.0f;
  float minVal = -1.0f;
  float maxVal = 1.0f;
  float minSlope = 0.0f;
  float maxSlope = 0.0f;
};

/// out[o][t] = bias[o] + add[o][t] + Σ_r weights[r · outCount + o] · in[r][t]
/// for o < outCount, t < frames. bias and add may be null (zero). add may equal out
/// (accumulation in place); out must not overlap any input row otherwise.
struct ProductArgs
{
  const float* const* in = nullptr;
  int inCount = 0;
  const float* weights = nullptr;
  const float* bias = nullptr;
  const float* const* add = nullptr;
  float* const* out = nullptr;
  int outCount = 0;
  long frames = 0;
};

/// Gating modes of a layer (the values of nam::wavenet::GatingMode).
enum class FusedGating : int
{
  none = 0,
  gated = 1,
  blended = 2
};

/// One WaveNet layer over a block, in tiles of kLayerTileFrames frames:
///
///   z      = convBias + Σ_r convWeights[r] · in[r]          (mixed rows: B, or 2B gated/blended)
///   a      = primary(z[0..B))                               none
///            primary(z[0..B)) · secondary(z[B..2B))          gated
///            α · primary(z[0..B)) + (1 − α) · z[0..B),  α = secondary(z[B..2B))   blended
///   out    = residual + layer1x1Bias + layer1x1Weights · a   (residual alone without a layer 1x1)
///   head   = headSeed + head1x1Bias + head1x1Weights · a     (headSeed + a without a head 1x1;
///                                                             no headSeed: zero)
///
/// in: the convolution's taps (channels rows each, oldest tap first), then the condition
/// rows (the mix-in), all positioned at the block's first frame. residual and headSeed may
/// equal out and head. scratch: (mixed + bottleneck) · kLayerTileFrames floats.
struct LayerArgs
{
  long frames = 0;
  const float* const* in = nullptr;
  int inCount = 0;
  const float* convWeights = nullptr; // inCount × mixed
  const float* convBias = nullptr;    // mixed
  int mixed = 0;
  int bottleneck = 0;
  FusedGating gating = FusedGating::none;
  FusedActivationSpec primary;
  FusedActivationSpec secondary;
  const float* const* residual = nullptr;
  float* const* out = nullptr;
  int channels = 0;
  const float* layer1x1Weights = nullptr; // bottleneck × channels, or null: no layer 1x1
  const float* layer1x1Bias = nullptr;    // channels
  const float* const* headSeed = nullptr;
  float* const* head = nullptr;
  int headRows = 0;
  const float* head1x1Weights = nullptr; // bottleneck × headRows, or null: no head 1x1
  const float* head1x1Bias = nullptr;    // headRows
  float* scratch = nullptr;
};

struct WaveNetKernels
{
  void (*product)(const ProductArgs& args);
  void (*layer)(const LayerArgs& args);
};

/// The table of the process's active level.
const WaveNetKernels& wavenet_kernels();
/// The table of a given level, for tests and benchmarks comparing levels. The caller makes
/// sure the CPU runs that level.
const WaveNetKernels& wavenet_kernels(Isa isa);

} // namespace kernels
