#pragma once

// The fused path of the general WaveNet: all layer arrays computed by the per-layer kernels
// of kernels/wavenet_kernels.h on channel-planar signals (one contiguous run of frames
// per channel), instead of per-tap matrix products on frame-major Eigen matrices.
//
// One kernel call per layer computes, tile by tile, the dilated convolution with the mix-in
// folded in (one stacked product over the K taps and the condition rows), the activation or
// gating, the head contribution and the residual output, which it writes straight into the
// next layer's input history. Each layer keeps the history of its own input:
//
//   row of a layer input:  [ lookback L | room for blocks ........ | L ][ padding ]
//                            0          ^ write position            2L + max frames
//
// A block that would run past the room first moves the L most recent frames to the front
// (at most once per block), so every tap reads one contiguous run.
//
// Covers every configuration without FiLM, with element-wise activations of the fused
// kernels (not PReLU or a lookup table) and no depthwise convolution; supports() says which.
// The engine keeps its general path for the rest. Weights are packed from the built layer
// arrays, so both paths compute the same model.

#include <vector>

#include "kernels/wavenet_kernels.h"
#include "nam/wavenet/layer.h"

namespace nam
{
namespace wavenet
{
namespace detail
{

class FusedStack
{
public:
  /// Whether the fused path computes these layer arrays.
  static bool supports(const std::vector<LayerArray>& arrays);

  /// Takes the shapes of arrays (which supports() accepted); inputRows and conditionRows
  /// are the widths of the model input and of the condition. Loader thread.
  FusedStack(const std::vector<LayerArray>& arrays, int inputRows, int conditionRows);

  /// Packs the weights the arrays hold, before the first process and whenever the arrays'
  /// weights change. Loader thread.
  void load_weights(const std::vector<LayerArray>& arrays);
  /// Sizes every signal for blocks of up to maxFrames frames and clears the histories.
  /// Allocates.
  void SetMaxBufferSize(int maxFrames);

  /// The first array's input (row ch, frames [0, n)), filled by the caller before process.
  float* input_row(int ch) { return _input.row(ch); }
  /// The condition every layer mixes in, filled by the caller before process.
  float* condition_row(int ch) { return _condition.row(ch); }
  /// All arrays over n frames (n up to the sized maximum). Audio thread, no allocation.
  void process(int n);
  /// The last array's head output (row ch, frames [0, n) of the last process).
  const float* head_output_row(int ch) const { return _arrays.back().headOutput.row(ch); }

private:
  /// A planar signal of rows × frames with lookback frames of history before the current
  /// block; lookback 0 makes it a plain block buffer.
  class History
  {
  public:
    void configure(int rows, long lookback);
    /// Allocates rows of 2·lookback + maxFrames frames plus padding, all silence.
    void allocate(int maxFrames);
    /// Makes room for n frames at the write position (moving the history to the front).
    void prepare(int n);
    void advance(int n) { _position += n; }
    float* row(int r) { return _data.data() + r * _stride + _position; }
    const float* row(int r) const { return _data.data() + r * _stride + _position; }
    int rows() const { return _rows; }

  private:
    std::vector<float> _data;
    int _rows = 0;
    long _lookback = 0;
    long _capacity = 0; // frames of a row before the padding
    long _stride = 0;
    long _position = 0;
  };

  struct Layer
  {
    int kernelSize = 1;
    int dilation = 1;
    int channels = 0;
    int bottleneck = 0;
    int mixed = 0;
    int conditionRows = 0;
    int headRows = 0;
    bool hasLayer1x1 = false;
    bool hasHead1x1 = false;
    kernels::FusedGating gating = kernels::FusedGating::none;
    kernels::FusedActivationSpec primary;
    kernels::FusedActivationSpec secondary;
    History input;
    std::vector<float> convWeights; // (taps · channels + condition rows) × mixed
    std::vector<float> convBias;
    std::vector<float> layer1x1Weights; // bottleneck × channels
    std::vector<float> layer1x1Bias;
    std::vector<float> head1x1Weights; // bottleneck × head rows
    std::vector<float> head1x1Bias;
    std::vector<float> scratch;
    std::vector<const float*> inRows;
    std::vector<float*> outRows;
  };

  struct Array
  {
    int inputRows = 0;
    int channels = 0;
    int headWidth = 0;
    int headSize = 0;
    int headKernelSize = 1;
    int headDilation = 1;
    std::vector<float> rechannelWeights; // input rows × channels
    std::vector<Layer> layers;
    History output;     // the last layer's residual output
    History headInput;  // the head accumulator, with the head convolution's history
    History headOutput; // the array head convolution's output
    std::vector<float> headWeights; // (head taps · head width) × head size
    std::vector<float> headBias;    // head size, or empty
    std::vector<const float*> rechannelIn;
    std::vector<float*> rechannelOut;
    std::vector<const float*> headSeed;
    std::vector<float*> headRows;
    std::vector<const float*> headIn;
    std::vector<float*> headOut;
  };

  void processArray(size_t index, int n);

  const kernels::WaveNetKernels& _kernels;
  History _input;
  History _condition;
  std::vector<Array> _arrays;
  std::vector<const float*> _conditionRows;
};

} // namespace detail
} // namespace wavenet
} // namespace nam
