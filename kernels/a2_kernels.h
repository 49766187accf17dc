#pragma once

// The kernels of the A2 WaveNet fast path (nam/wavenet/a2_fast_model.h), one table per
// instruction-set level (kernels/isa.h). Audio thread: no allocation, no state.
//
// Signals are channel-planar: channel c of a signal is one run of floats at
// base + c * stride, frame after frame. A tap window of a block is one contiguous run inside
// that channel (the caller's rings keep a mirrored tail for that), so the kernels see only
// pointers, strides and frame indices.
//
// Work is done in whole vectors of `lanes` frames: a block of n frames is computed as
// ceil(n / lanes) * lanes frames. Every buffer must be readable and writable that far (at
// most kA2MaxOverhang - 1 frames past n); the frames past n are scratch whose values the
// caller ignores and overwrites with the next block.

#include "kernels/isa.h"

namespace kernels
{

/// The widest vector of any level, in frames.
inline constexpr int kA2MaxOverhang = 16;
/// The most frames a kernel writes in one step (a few vectors at once): the reach of a
/// mirrored copy (A2Mirror) outside the frames it must cover.
inline constexpr int kA2MaxStepFrames = 64;

/// A second copy a kernel writes of part of what it stores, for a ring's mirrored tail: the
/// frames from .. to - 1 (counted like the kernel's frames) are stored again `offset` floats
/// away. Whole steps are copied, so up to kA2MaxStepFrames - 1 frames on either side of the
/// range may be written at the offset too; the caller keeps that much room there.
struct A2Mirror
{
  long offset = 0; // 0: no copy
  int from = 0;
  int to = 0;
};

/// One layer of C channels: a dilated convolution of K taps, the mix-in of the model input,
/// the leaky ReLU (slope 0.01), the head sum and the residual 1x1, for frames 0 .. n-1:
///
///   z(t, o)      = convBias[o] + sum_k sum_i convWeights[k][i][o] * history_i(tapStarts[k] + t)
///                  + mixWeights[o] * mix(t)
///   a(t, o)      = z >= 0 ? z : 0.01 z
///   headSum_o(t) += a(t, o)
///   output_o(t)  = history_o(tapStarts[K-1] + t) + b1x1[o] + sum_i w1x1[i][o] * a(t, i)
///
/// The newest tap (k = K-1) is the layer's input at the block's own frames, which is also
/// what the residual adds to.
struct A2LayerArgs
{
  int frames = 0;     // n >= 1
  int kernelSize = 0; // K: 6 or 15
  const float* history = nullptr;
  long historyStride = 0;
  const long* tapStarts = nullptr; // K indices into each channel's run, oldest tap first
  const float* mix = nullptr;      // the model input, one float per frame
  const float* convWeights = nullptr; // K * C * C, [k][i][o]
  const float* convBias = nullptr;    // C
  const float* mixWeights = nullptr;  // C
  const float* w1x1 = nullptr;        // C * C, [i][o]
  const float* b1x1 = nullptr;        // C
  float* headSum = nullptr; // channel c's frame 0 at headSum + c * headStride
  long headStride = 0;
  // Channel c's frame 0 at output + c * outputStride; never overlaps history's read
  // windows. Null: no residual (the last layer's output is never read).
  float* output = nullptr;
  long outputStride = 0;
  A2Mirror outputMirror;
};

/// The block's start: the model input as float, and the first layer's input (the input
/// times each channel's re-channel weight):
///   mix(t) = input(t),  signal_c(t) = rechannel[c] * mix(t)      for t < n
///   mix(t) = 0,         signal_c(t) = 0                          up to the whole vector
struct A2InputArgs
{
  int frames = 0; // n >= 1
  const double* input = nullptr;
  float* mix = nullptr;
  const float* rechannel = nullptr; // C
  float* signal = nullptr; // channel c's frame 0 at signal + c * signalStride
  long signalStride = 0;
  A2Mirror signalMirror;
};

/// The block's end: the head sum of the layers' activations, kept in `parts` partial sums,
/// is completed into the head's history, then the head, one output from C channels over 16
/// consecutive taps with a bias, is scaled into the model output:
///   history_c(headFrame + t) += sum_p parts[p]_c(t)
///   output(t) = scale * (bias + sum_k sum_c weights[k][c] * history_c(tapStarts[k] + t))
/// The last tap (k = 15) is the block's own frames, tapStarts[15] = headFrame.
struct A2HeadArgs
{
  int frames = 0; // n >= 1
  float* history = nullptr;
  long historyStride = 0;
  long headFrame = 0;
  A2Mirror historyMirror; // for the frames added to, counted from headFrame
  const float* const* parts = nullptr; // partCount runs of C channels, frame 0 first
  int partCount = 0;
  long partStride = 0;
  const long* tapStarts = nullptr; // 16 indices, oldest tap first; tap k of frame t is tapStarts[0] + k + t
  const float* weights = nullptr;  // 16 * C, [k][c]
  float bias = 0.0f;
  float scale = 1.0f;
  float* scratch = nullptr; // n rounded up to whole vectors
  double* output = nullptr; // n
};

struct A2Kernels
{
  /// Frames per vector at this level (4, 8 or 16): blocks are computed in whole vectors.
  int lanes;
  void (*input3)(const A2InputArgs& args);
  void (*input8)(const A2InputArgs& args);
  void (*layer3)(const A2LayerArgs& args);
  void (*layer8)(const A2LayerArgs& args);
  void (*head3)(const A2HeadArgs& args);
  void (*head8)(const A2HeadArgs& args);
};

/// The table of the process's active level.
const A2Kernels& a2_kernels();
/// The table of a given level; for tests and benchmarks comparing levels. The caller makes
/// sure the CPU runs that level.
const A2Kernels& a2_kernels(Isa isa);

} // namespace kernels
