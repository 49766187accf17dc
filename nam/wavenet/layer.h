#pragma once

// The building blocks of the general WaveNet (nam/wavenet/wavenet.h): a layer array of
// dilated causal convolution layers with residual connections, and the head convolution
// over its summed skip outputs. Signals are float matrices, rows = channels, columns =
// frames, sized once for the largest block.
//
//   input --rechannel--> [layer 0] -> [layer 1] -> ... -> layer output (next array's input)
//                          |  skip       |  skip
//                          v             v
//   head accumulator  =  seed + h0   +   h1 + ...  --array head conv--> head output
//
// Built on a loader thread (sized for kDefaultMaxBufferSize frames until its owner sizes
// it); Process() runs on one audio thread and allocates nothing.

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "nam/activations.h"
#include "nam/block_pieces.h"
#include "nam/conv1d.h"
#include "nam/conv1x1.h"
#include "nam/dsp.h"
#include "nam/wavenet/config.h"
#include "nam/wavenet/film.h"
#include "nam/wavenet/gating_activations.h"

namespace nam
{
namespace wavenet
{
namespace detail
{

class FusedStack;

class Layer
{
public:
  /// Throws std::invalid_argument for the structural checks and when an activation config
  /// yields no activation.
  explicit Layer(const LayerParams& params);

  void SetMaxBufferSize(int maxBufferSize);
  void set_weights_(std::vector<float>::iterator& weights);
  long get_num_weights() const;

  /// x: channels x n, condition: condition_size x n. Audio thread.
  void Process(const Eigen::MatrixXf& x, const Eigen::MatrixXf& condition, int num_frames);

  /// The residual output, the next layer's input (channels x max frames).
  const Eigen::MatrixXf& GetOutputNextLayer() const { return _output_next_layer; }
  /// The skip output of the last Process (head width x max frames).
  const Eigen::MatrixXf& GetOutputHead() const { return _head_is_pre_activation ? _z : _output_head; }
  int get_receptive_field() const { return _conv.get_dilation() * (static_cast<int>(_conv.get_kernel_size()) - 1); }
  long get_in_channels() const { return _conv.get_in_channels(); }

private:
  friend class FusedStack;

  Conv1D _conv;
  Conv1x1 _input_mixin;
  std::optional<Conv1x1> _layer1x1;
  std::optional<Conv1x1> _head1x1;
  std::shared_ptr<activations::Activation> _activation;
  std::shared_ptr<activations::Activation> _secondary_activation; // gated and blended layers
  GatingMode _gating_mode;
  int _bottleneck;
  bool _head_is_pre_activation;
  std::optional<gating_activations::GatingActivation> _gating;
  std::optional<gating_activations::BlendingActivation> _blending;
  std::optional<FiLM> _conv_pre_film;
  std::optional<FiLM> _conv_post_film;
  std::optional<FiLM> _input_mixin_pre_film;
  std::optional<FiLM> _input_mixin_post_film;
  std::optional<FiLM> _activation_pre_film;
  std::optional<FiLM> _activation_post_film;
  std::optional<FiLM> _layer1x1_post_film;
  std::optional<FiLM> _head1x1_post_film;
  Eigen::MatrixXf _z;                 // pre-activation, B*m rows
  Eigen::MatrixXf _output_next_layer; // channels rows
  Eigen::MatrixXf _output_head;       // head 1x1 outputs, or B rows
};

class LayerArray
{
public:
  explicit LayerArray(const LayerArrayParams& params);

  void SetMaxBufferSize(int maxBufferSize);
  void set_weights_(std::vector<float>::iterator& weights);
  long get_num_weights() const;

  /// First array: the head accumulator starts from zero.
  void Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames);
  /// Later arrays: the head accumulator starts from the previous array's head output.
  void Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, const Eigen::MatrixXf& head_inputs,
               int num_frames);

  const Eigen::MatrixXf& GetLayerOutputs() const { return _layer_outputs; }
  const Eigen::MatrixXf& GetHeadOutputs() const { return _head.GetOutput(); }
  int get_receptive_field() const;
  long _get_channels() const { return _layers.empty() ? 0 : _layers.front().get_in_channels(); }

private:
  friend class FusedStack;

  void ProcessInner(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames);

  Conv1x1 _rechannel;
  std::vector<Layer> _layers;
  Eigen::MatrixXf _layer_outputs;
  Eigen::MatrixXf _head_inputs;
  Conv1D _head;
  int _head_width;
};

/// The post-stack head: for each kernel size, activation then convolution.
class Head
{
public:
  /// Throws std::runtime_error for an empty kernel list, a kernel size below 1, or an
  /// activation that yields no object.
  explicit Head(const HeadParams& params);

  void SetMaxBufferSize(int maxBufferSize);
  void set_weights_(std::vector<float>::iterator& weights);
  long get_num_weights() const;
  /// x (in_channels x max frames) is activated in place. The result is GetOutput().
  void process(Eigen::MatrixXf& x, int num_frames);
  const Eigen::MatrixXf& GetOutput() const { return _convs.back().GetOutput(); }
  int receptive_field() const;
  int get_in_channels() const { return _in_channels; }
  int get_out_channels() const { return _out_channels; }

private:
  std::vector<Conv1D> _convs;
  std::vector<std::shared_ptr<activations::Activation>> _activations;
  int _in_channels;
  int _out_channels;
};

} // namespace detail
} // namespace wavenet
} // namespace nam
