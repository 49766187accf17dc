#pragma once

// The ConvNet model: a stack of causal dilated convolutions of kernel size 2, each followed
// by optional (folded) batch normalisation and an activation, then a per-frame linear head
// from the last block's channels to the output channels.
//
//   x -> [conv(d0) -> BN? -> act] -> [conv(d1) -> BN? -> act] -> ... -> head(W x + b) -> y
//
// Receptive field of the stack: 1 + sum(dilations) samples.

#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "nam/activations.h"
#include "nam/block_pieces.h"
#include "nam/conv1d.h"
#include "nam/dsp.h"

namespace nam
{
namespace convnet
{

/// Inference-time batch normalisation folded into x * scale + shift per channel.
class BatchNorm
{
public:
  BatchNorm() = default;
  /// Consumes `dim` running means, `dim` running variances, `dim` weights (gamma), `dim`
  /// biases (beta) and one epsilon: scale = gamma / sqrt(var + eps), shift = beta -
  /// scale * mean, in float.
  BatchNorm(int dim, std::vector<float>::iterator& weights);
  /// Applies to columns [i_start, i_end) of x in place. Allocates nothing.
  void process_(Eigen::MatrixXf& x, long i_start, long i_end) const;

  const Eigen::VectorXf& get_scale() const { return _scale; }
  const Eigen::VectorXf& get_shift() const { return _shift; }

private:
  Eigen::VectorXf _scale;
  Eigen::VectorXf _shift;
};

class ConvNetBlock
{
public:
  /// Kernel size 2; the convolution carries a bias only without batch normalisation.
  /// Throws std::runtime_error for an activation configuration that yields no activation.
  void set_weights_(int in_channels, int out_channels, int dilation, bool batchnorm,
                    const activations::ActivationConfig& activation_config, int groups,
                    std::vector<float>::iterator& weights);
  /// Sizes for blocks of up to maxBufferSize frames and clears the convolution's history.
  void SetMaxBufferSize(int maxBufferSize);
  /// Convolves the first num_frames columns of input; the result is in
  /// GetOutput().leftCols(num_frames). Audio thread, allocates nothing.
  void Process(const Eigen::MatrixXf& input, int num_frames);
  long get_out_channels() const { return conv.get_out_channels(); }
  const Eigen::MatrixXf& GetOutput() const { return _output; }

  /// Weights a block of this shape consumes.
  static long num_weights(int in_channels, int out_channels, int dilation, bool batchnorm, int groups);

  Conv1D conv;

private:
  BatchNorm _batchnorm;
  bool _do_batchnorm = false;
  std::shared_ptr<activations::Activation> _activation;
  Eigen::MatrixXf _output;
};

/// Per-frame linear head: output column = weight * input column + bias.
class _Head
{
public:
  _Head() = default;
  /// Consumes out x in weights row by row, then out biases.
  _Head(int in_channels, int out_channels, std::vector<float>::iterator& weights);
  /// Writes output columns 0 .. i_end - i_start - 1 from input columns [i_start, i_end).
  void process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, long i_start, long i_end) const;

private:
  Eigen::MatrixXf _weight;
  Eigen::VectorXf _bias;
};

class ConvNet : public Buffer
{
public:
  /// Throws std::runtime_error for an empty dilation list, a weight list too short for the
  /// blocks and head, or leftover weights; the convolutions and the base throw for channel
  /// counts they refuse.
  ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
          const activations::ActivationConfig& activation_config, std::vector<float>& weights,
          double expected_sample_rate, int groups = 1);

  /// Audio thread; allocates nothing. A block longer than the sized maximum is processed in
  /// pieces of that maximum.
  void process(double** input, double** output, int num_frames) override;
  /// 1 + the sum of the dilations.
  int GetPrewarmSamples() override { return _prewarm_samples; }
  /// Sizes every work area for blocks of up to maxBufferSize frames (kDefaultMaxBufferSize
  /// when not positive) and clears all convolution histories. Allocates.
  void SetMaxBufferSize(int maxBufferSize) override;

  const std::vector<ConvNetBlock>& get_blocks() const { return _blocks; }

  /// Weights a model of this shape consumes.
  static long num_weights(int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                          bool batchnorm, int groups);

protected:
  void _update_buffers_(double** input, int num_frames) override;
  void _rewind_buffers_() override;

private:
  void _size_work_areas_(int frames);
  void _resize_block_values_();
  /// One piece of at most _sized_frames frames.
  void _process_piece_(double** input, double** output, int num_frames);

  int _sized_frames = 0;
  BlockPieces _pieces;

  std::vector<ConvNetBlock> _blocks;
  std::vector<Eigen::MatrixXf> _block_vals; // one matrix: last block's channels x history length
  Eigen::MatrixXf _head_output;             // out channels x max buffer size
  _Head _head;
  int _prewarm_samples = 0;
  Eigen::MatrixXf _input_matrix; // in channels x max buffer size, the block as float
};

struct ConvNetConfig : public ModelConfig
{
  int channels = 0;
  std::vector<int> dilations;
  bool batchnorm = false;
  activations::ActivationConfig activation;
  int groups = 1;
  int in_channels = 1;
  int out_channels = 1;

  std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;
};

/// Reads "channels", "dilations", "batchnorm", "activation" (required) and "groups",
/// "in_channels", "out_channels" (default 1). JSON errors pass through.
ConvNetConfig parse_config_json(const nlohmann::json& config);
/// The registry's factory for "ConvNet".
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);

} // namespace convnet
} // namespace nam
