#pragma once

// Upper bounds on the sizes a model file may ask for. A file is untrusted input: without
// these, one number ("kernel_size": 100000000) makes the loader allocate gigabytes or run
// for hours before any weight count is compared. Every bound sits one to two orders of
// magnitude above the largest real models (the shipped A2 profiles: 3 channels, 23 layers,
// kernel sizes up to 15, dilations up to 239, receptive field 6347 samples; large trained
// WaveNets: 16 to 32 channels and receptive fields of a few thousand samples; LSTMs of
// hidden size up to 64), and together they keep the weights and histories of the worst model
// that passes them to a few hundred megabytes (work buffers also grow with the host's block
// size). The loader checks them before it allocates anything that grows with them, and
// refuses with "<architecture>: <what> <value> exceeds the limit of <limit>".

#include <cstdint>

namespace nam
{
namespace limits
{

/// Audio channels a model takes or produces (WaveNet in_channels and outputs, ConvNet,
/// LSTM and Linear in/out). Real models are mono or stereo; 16 leaves room for multichannel
/// rigs. Sample-history models keep 32 receptive fields of history per input channel.
inline constexpr int kMaxIoChannels = 16;

/// Width of any internal signal: WaveNet channels, bottleneck, head sizes, condition size,
/// head 1x1 and post-stack head widths; ConvNet channels. Real models use 16 to 32.
inline constexpr int kMaxChannels = 512;

/// Taps of one convolution (WaveNet layers, array heads, post-stack head). Real: up to 16.
inline constexpr int kMaxKernelSize = 4096;

/// Spacing of the taps of one convolution (WaveNet layers and array heads, ConvNet
/// blocks). Real: up to 512; the shipped profiles stop at 239.
inline constexpr int kMaxDilation = 4096;

/// Samples of input one output sample may depend on: the whole WaveNet (every layer's
/// dilation * (kernel size - 1), array heads and post-stack head), 1 + the sum of the ConvNet
/// dilations, the taps of a Linear model. 131072 samples are 2.7 s at 48 kHz; real models
/// see a few thousand samples (the shipped profiles 6347).
inline constexpr int64_t kMaxReceptiveField = 131072;

/// Layers in one WaveNet layer array or one ConvNet stack. Real: 10 to 30.
inline constexpr int kMaxLayers = 256;

/// Layer arrays of one WaveNet. Real: 1 or 2.
inline constexpr int kMaxLayerArrays = 16;

/// LSTM hidden units per layer. Real: 8 to 64.
inline constexpr int kMaxLstmHiddenSize = 1024;

/// Stacked LSTM layers. Real: 1 to 3.
inline constexpr int kMaxLstmLayers = 16;

/// Floats a model stores for its weights (a grouped convolution counts at its stored,
/// block-diagonal size). Bounds the weight memory to 16 MB and the work per sample to about
/// four million multiply-adds. Real models hold 2 thousand (shipped) to 100 thousand.
inline constexpr int64_t kMaxWeightStorage = int64_t{1} << 22;

/// Models nested inside a model: WaveNet condition models, container submodels and their
/// own nested models. The deepest real arrangement, a container of conditioned WaveNets,
/// nests 2 deep.
inline constexpr int kMaxModelNesting = 8;

/// Submodels of one container. Real containers hold a handful of sizes.
inline constexpr int kMaxSubmodels = 64;

/// The training rate a file may state, in Hz (4 x 192 kHz). LSTMs prewarm half a second at
/// this rate.
inline constexpr double kMaxSampleRateHz = 768000.0;

/// Bytes of a model file read from a path. The largest model the limits above admit, its
/// weights written as JSON text, stays well below it; a path naming a device that never ends
/// stops here.
inline constexpr int64_t kMaxModelFileBytes = int64_t{128} << 20;

/// Throws std::runtime_error "<model>: <what> <value> exceeds the limit of <limit>" when
/// value > limit. value is 64-bit so sums and products are checked before they narrow.
void check(const char* model, const char* what, int64_t value, int64_t limit);

/// Throws std::runtime_error "<model>: <what> <value> is below the minimum of <minimum>"
/// when value < minimum; for sizes that no later check refuses before they are used.
void check_at_least(const char* model, const char* what, int64_t value, int64_t minimum);

} // namespace limits
} // namespace nam
