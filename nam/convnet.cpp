/*
 * Implements a ConvNet model: a chain of blocks, each a kernel-2 dilated convolution followed by
 * either a bias or a folded batch normalisation and then an activation, and finally a linear head.
 * The constructor checks sizes before the Buffer base allocates its histories, counts the needed
 * weights, and reads them in order: each block's convolution weights, then its bias or batch-norm
 * values, then the head's weights and bias. It rejects leftovers. process splits a host block into
 * pieces no longer than the sized work areas. Each piece copies the input history into a float
 * matrix, runs the blocks, stores the last block's output at the history offset, applies the head,
 * writes the output and advances the history.
 */
#include "nam/convnet.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "nam/buffer_sizing.h"
#include "nam/json_numbers.h"
#include "nam/limits.h"
#include "nam/registry.h"

namespace nam
{
namespace convnet
{
namespace
{
constexpr int kKernelSize = 2;
}

// ---------------------------------------------------------------------------------------
// BatchNorm

BatchNorm::BatchNorm(int dim, std::vector<float>::iterator& weights)
{
  // Reads dim means, dim variances, dim gammas, dim betas and then one epsilon: 4 * dim + 1
  // values, as counted in ConvNetBlock::num_weights.
  Eigen::VectorXf mean(dim), variance(dim), gamma(dim), beta(dim);
  for (Eigen::VectorXf* values : {&mean, &variance, &gamma, &beta})
    for (int c = 0; c < dim; ++c)
      (*values)(c) = *(weights++);
  const float epsilon = *(weights++);
  _scale.resize(dim);
  _shift.resize(dim);
  for (int c = 0; c < dim; ++c)
  {
    // Folds normalisation into y = scale * x + shift. For example gamma 2, variance 3, epsilon 1,
    // mean 1 and beta 0.5 give scale 1 and shift -0.5.
    _scale(c) = gamma(c) / std::sqrt(variance(c) + epsilon);
    _shift(c) = beta(c) - _scale(c) * mean(c);
  }
}

void BatchNorm::process_(Eigen::MatrixXf& x, long i_start, long i_end) const
{
  auto columns = x.middleCols(i_start, i_end - i_start);
  // Each row (channel) is scaled by its own factor.
  columns.array().colwise() *= _scale.array();
  columns.colwise() += _shift;
}

// ---------------------------------------------------------------------------------------
// ConvNetBlock

long ConvNetBlock::num_weights(int in_channels, int out_channels, int dilation, bool batchnorm, int groups)
{
  Conv1D conv;
  // A throwaway convolution counts the weights, and set_size_ also throws here on unusable shapes.
  // The convolution has a bias only without batch normalisation, whose shift takes its place.
  conv.set_size_(in_channels, out_channels, kKernelSize, !batchnorm, dilation, groups);
  return conv.get_num_weights() + (batchnorm ? 4L * out_channels + 1 : 0L);
}

void ConvNetBlock::set_weights_(int in_channels, int out_channels, int dilation, bool batchnorm,
                                const activations::ActivationConfig& activation_config, int groups,
                                std::vector<float>::iterator& weights)
{
  conv.set_size_and_weights_(in_channels, out_channels, kKernelSize, dilation, !batchnorm, groups, weights);
  _do_batchnorm = batchnorm;
  if (batchnorm)
    _batchnorm = BatchNorm(out_channels, weights);
  // The activation is taken from the config here and applied to this block's output in Process.
  _activation = activations::Activation::get_activation(activation_config);
  if (!_activation)
    throw std::runtime_error("ConvNet: the activation configuration yields no activation");
}

void ConvNetBlock::SetMaxBufferSize(int maxBufferSize)
{
  conv.SetMaxBufferSize(maxBufferSize);
  _output.setZero(conv.get_out_channels(), maxBufferSize);
}

void ConvNetBlock::Process(const Eigen::MatrixXf& input, int num_frames)
{
  conv.Process(input, num_frames);
  // Batch normalisation and activation then work on the block's own copy, leaving the
  // convolution's output untouched.
  _output.leftCols(num_frames) = conv.GetOutput().leftCols(num_frames);
  if (_do_batchnorm)
    _batchnorm.process_(_output, 0, num_frames);
  _activation->apply(_output.leftCols(num_frames));
}

// ---------------------------------------------------------------------------------------
// _Head

_Head::_Head(int in_channels, int out_channels, std::vector<float>::iterator& weights)
: _weight(out_channels, in_channels)
, _bias(out_channels)
{
  // The head weights are read row by row (one row per output channel), then one bias per output
  // channel.
  for (int r = 0; r < out_channels; ++r)
    for (int k = 0; k < in_channels; ++k)
      _weight(r, k) = *(weights++);
  for (int r = 0; r < out_channels; ++r)
    _bias(r) = *(weights++);
}

void _Head::process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, long i_start, long i_end) const
{
  const long n = i_end - i_start;
  // Results go to the first n columns of output while the input is read from column i_start
  // onward.
  auto result = output.leftCols(n);
  result.noalias() = _weight * input.middleCols(i_start, n);
  result.colwise() += _bias;
}

// ---------------------------------------------------------------------------------------
// ConvNet

long ConvNet::num_weights(int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                          bool batchnorm, int groups)
{
  long count = 0;
  for (size_t i = 0; i < dilations.size(); ++i)
    count += ConvNetBlock::num_weights(i == 0 ? in_channels : channels, channels, dilations[i], batchnorm, groups);
  // For in 1, out 1, 4 channels, dilations {1, 2}, no batch normalisation and 1 group: 12 + 36 for
  // the blocks and 5 for the head make 53.
  return count + static_cast<long>(out_channels) * (channels + 1);
}

namespace
{
// Refuses absurd sizes before the base allocates the input histories (32 times the largest
// dilation per input channel) and before any block is built; returns the largest dilation,
// the history's receptive field.
int checked_largest_dilation(int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                             bool batchnorm)
{
  if (dilations.empty())
    throw std::runtime_error("ConvNet: dilations must not be empty");
  using limits::check;
  const char* model = "ConvNet";
  check(model, "input channel count", in_channels, limits::kMaxIoChannels);
  check(model, "output channel count", out_channels, limits::kMaxIoChannels);
  check(model, "channel count", channels, limits::kMaxChannels);
  check(model, "layer count", static_cast<int64_t>(dilations.size()), limits::kMaxLayers);
  // Negative sizes count as zero here; the convolutions refuse them.
  auto size = [](int64_t value) { return value > 0 ? value : int64_t{0}; };
  // Each kernel-2 block looks dilation frames back, so dilations {1, 2, 4} give a receptive field
  // of 8.
  int64_t receptiveField = 1;
  for (int dilation : dilations)
  {
    check(model, "dilation", dilation, limits::kMaxDilation);
    receptiveField += size(dilation);
  }
  check(model, "receptive field", receptiveField, limits::kMaxReceptiveField);
  // Every block's convolution as a full matrix per tap (an upper bound for a depthwise one,
  // which stores a vector), its bias or batch normalisation, and the head.
  int64_t storage = size(out_channels) * (size(channels) + 1);
  for (size_t i = 0; i < dilations.size(); ++i)
  {
    const int64_t in = i == 0 ? size(in_channels) : size(channels);
    storage += kKernelSize * in * size(channels) + (batchnorm ? 4 * size(channels) + 1 : size(channels));
  }
  check(model, "weight storage", storage, limits::kMaxWeightStorage);
  // A dilation below 1 is refused with the convolution's message once the blocks are
  // counted; until then the history is sized for none.
  return std::max(*std::max_element(dilations.begin(), dilations.end()), 0);
}
} // namespace

ConvNet::ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                 bool batchnorm, const activations::ActivationConfig& activation_config,
                 std::vector<float>& weights, double expected_sample_rate, int groups)
: Buffer(in_channels, out_channels, checked_largest_dilation(in_channels, out_channels, channels, dilations, batchnorm),
         expected_sample_rate)
, _pieces(in_channels, out_channels)
{
  // Counting first also lets the convolutions refuse unusable channel/group counts before
  // any weight is read.
  const long needed = num_weights(in_channels, out_channels, channels, dilations, batchnorm, groups);
  // A short list is refused before any weight is read; a list that is too long is caught once all
  // weights are read.
  if (static_cast<long>(weights.size()) < needed)
    throw std::runtime_error("ConvNet: weight list too short (needs " + std::to_string(needed) + ", got "
                             + std::to_string(weights.size()) + ")");

  auto it = weights.begin();
  _blocks.resize(dilations.size());
  for (size_t i = 0; i < dilations.size(); ++i)
    _blocks[i].set_weights_(i == 0 ? in_channels : channels, channels, dilations[i], batchnorm, activation_config,
                            groups, it);
  // A single matrix is kept, with one column per position in the input history, so the head can
  // read columns at the history offset.
  _block_vals.resize(1);
  _block_vals[0].setZero(channels, static_cast<long>(mInputBuffers[0].size()));
  _head = _Head(channels, out_channels, it);
  if (it != weights.end())
    throw std::runtime_error("Didn't touch all the weights when initializing ConvNet");
  // The prewarm length equals the receptive field, 1 plus the sum of the dilations.
  _prewarm_samples = 1 + std::accumulate(dilations.begin(), dilations.end(), 0);
  _size_work_areas_(kDefaultMaxBufferSize);
}

void ConvNet::SetMaxBufferSize(int maxBufferSize)
{
  Buffer::SetMaxBufferSize(maxBufferSize);
  // A non-positive size falls back to the default for the work areas.
  _size_work_areas_(maxBufferSize > 0 ? maxBufferSize : kDefaultMaxBufferSize);
}

void ConvNet::_size_work_areas_(int maxBufferSize)
{
  _sized_frames = maxBufferSize;
  // The input buffer is reset only when presize_buffer_histories returns true.
  if (presize_buffer_histories(mInputBuffers, mOutputBuffers, mReceptiveField, maxBufferSize))
    _reset_input_buffer();
  for (ConvNetBlock& block : _blocks)
    block.SetMaxBufferSize(maxBufferSize);
  _input_matrix.setZero(mInputChannels, maxBufferSize);
  _head_output.setZero(mOutputChannels, maxBufferSize);
  _resize_block_values_();
}

void ConvNet::_resize_block_values_()
{
  // Rows follow the last block's output channels and columns follow the input history length.
  const long rows = _blocks.back().get_out_channels();
  const long cols = static_cast<long>(mInputBuffers[0].size());
  // Reallocates only when the shape changed, so an unchanged history costs nothing.
  if (_block_vals[0].rows() != rows || _block_vals[0].cols() != cols)
    _block_vals[0].setZero(rows, cols);
}

void ConvNet::_update_buffers_(double** input, int num_frames)
{
  Buffer::_update_buffers_(input, num_frames);
  // The base update can change the history length, so the block-value matrix is re-checked after
  // every update.
  _resize_block_values_();
}

void ConvNet::_rewind_buffers_()
{
  Buffer::_rewind_buffers_();
}

void ConvNet::process(double** input, double** output, int num_frames)
{
  if (num_frames <= 0)
    return;
  // Pieces never exceed _sized_frames, so each block's and the head's work areas are large enough.
  _pieces.run(input, output, num_frames, _sized_frames,
              [this](double** pieceInput, double** pieceOutput, int frames) {
                _process_piece_(pieceInput, pieceOutput, frames);
              });
}

void ConvNet::_process_piece_(double** input, double** output, int num_frames)
{
  _update_buffers_(input, num_frames);
  // The offset is where this piece's first frame sits in each input history.
  const long offset = mInputBufferOffset;
  for (int c = 0; c < mInputChannels; ++c)
  {
    const float* history = mInputBuffers[static_cast<size_t>(c)].data() + offset;
    for (int i = 0; i < num_frames; ++i)
      _input_matrix(c, i) = history[i];
  }

  // Each block reads the first num_frames columns of the previous block's output directly.
  _blocks[0].Process(_input_matrix, num_frames);
  for (size_t k = 1; k < _blocks.size(); ++k)
    _blocks[k].Process(_blocks[k - 1].GetOutput(), num_frames);

  Eigen::MatrixXf& blockValues = _block_vals[0];
  // Storing at the same offset keeps block columns aligned with the input history positions.
  blockValues.middleCols(offset, num_frames) = _blocks.back().GetOutput().leftCols(num_frames);
  _head.process_(blockValues, _head_output, offset, offset + num_frames);

  for (int c = 0; c < mOutputChannels; ++c)
    for (int i = 0; i < num_frames; ++i)
      output[c][i] = static_cast<double>(_head_output(c, i));
  // The history advances only after the output has been written.
  _advance_input_buffer_(num_frames);
}

// ---------------------------------------------------------------------------------------
// Configuration

std::unique_ptr<DSP> ConvNetConfig::create(std::vector<float> weights, double sampleRate)
{
  return std::make_unique<ConvNet>(in_channels, out_channels, channels, dilations, batchnorm, activation, weights,
                                   sampleRate, groups);
}

ConvNetConfig parse_config_json(const nlohmann::json& config)
{
  ConvNetConfig parsed;
  parsed.channels = json_to_int(config.at("channels"));
  parsed.dilations = json_to_int_list(config.at("dilations"));
  parsed.batchnorm = config.at("batchnorm").get<bool>();
  parsed.activation = activations::ActivationConfig::from_json(config.at("activation"));
  // groups, in_channels and out_channels default to 1 when absent.
  parsed.groups = json_int_value(config, "groups", 1);
  parsed.in_channels = json_int_value(config, "in_channels", 1);
  parsed.out_channels = json_int_value(config, "out_channels", 1);
  return parsed;
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double)
{
  return std::make_unique<ConvNetConfig>(parse_config_json(config));
}

} // namespace convnet
} // namespace nam

namespace
{
// The static object registers the parser under the architecture name "ConvNet" during static
// initialisation.
nam::ConfigParserHelper _register_ConvNet("ConvNet", nam::convnet::create_config);
}
NAM_DEFINE_ARCHITECTURE_ANCHOR(convnet)
