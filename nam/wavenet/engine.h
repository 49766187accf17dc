#pragma once

// The general WaveNet: a stack of layer arrays of dilated causal convolution layers with
// residual connections, a per-array head convolution over the summed skip outputs, an
// optional post-stack head and an optional condition model. Signals are float matrices,
// rows = channels, columns = frames, sized once for the largest block.
//
//   input --rechannel--> [layer 0] -> [layer 1] -> ... -> layer output (next array's input)
//                          |  skip       |  skip
//                          v             v
//   head accumulator  =  seed + h0   +   h1 + ...  --array head conv--> head output
//
// Built on a loader thread (sized for kDefaultMaxBufferSize frames until its owner sizes
// it); process() runs on one audio thread and allocates nothing: a block longer than the
// sized maximum is processed in pieces of that maximum.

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

class WaveNet : public DSP
{
public:
  /// Builds and loads the model; throws std::runtime_error / std::invalid_argument on any
  /// structural or weight-count failure. Loader thread.
  WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale,
          bool with_head, std::optional<HeadParams> head_params, std::vector<float> weights,
          std::unique_ptr<DSP> condition_dsp, double expected_sample_rate);
  ~WaveNet() override;

  void process(double** input, double** output, int num_frames) override;
  int GetPrewarmSamples() override { return mPrewarmSamples; }
  void SetPrewarmOnReset(bool prewarmOnReset) override;
  /// Sizes every buffer for blocks of up to maxBufferSize frames (kDefaultMaxBufferSize
  /// when not positive) and clears the histories. Allocates.
  void SetMaxBufferSize(int maxBufferSize) override;

  /// Consumes the flat weight list; the last value becomes the head scale.
  void set_weights_(std::vector<float>& weights);
  float get_head_scale() const { return _head_scale; }

  /// Whether the layer arrays run on the fused path (nam/wavenet/fused_stack.h), which
  /// every configuration without FiLM, PReLU, lookup-table activations or depthwise
  /// convolutions takes.
  bool uses_fused_path() const { return _fused != nullptr; }
  /// Runs this model on the general path from now on, for comparisons. Loader thread:
  /// allocates and clears the histories.
  void use_general_path();

protected:
  virtual void _process_condition(int num_frames);
  virtual void _set_condition_array(double** input, int num_frames);
  virtual int _get_condition_dim() const { return mInputChannels; }

private:
  void _size_work_areas(int frames);
  /// One piece of at most _sized_frames frames.
  void _process_piece(double** input, double** output, int num_frames);
  /// The layer arrays and the output of a piece on the fused path, from the condition
  /// input and the condition.
  void _process_fused(double** output, int num_frames);

  int _sized_frames = 0; // columns of every work matrix
  BlockPieces _pieces;
  Eigen::MatrixXf _condition_input;
  Eigen::MatrixXf _condition;
  std::unique_ptr<DSP> _condition_dsp;
  std::vector<std::vector<double>> _condition_input_staging;
  std::vector<std::vector<double>> _condition_output_staging;
  std::vector<double*> _condition_input_pointers;
  std::vector<double*> _condition_output_pointers;
  std::vector<detail::LayerArray> _layer_arrays;
  std::unique_ptr<detail::FusedStack> _fused; // null: the general path
  float _head_scale;
  std::optional<detail::Head> _post_head;
  Eigen::MatrixXf _head_input;
  int mPrewarmSamples = 0;
};

} // namespace wavenet
} // namespace nam
