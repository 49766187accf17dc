#include "nam/lstm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "nam/activations.h"
#include "nam/json_numbers.h"
#include "nam/limits.h"
#include "nam/registry.h"

namespace nam
{
namespace lstm
{
namespace
{
inline float fast_sigmoid(float x)
{
  return 0.5f * (activations::ActivationFastTanh::fast_tanh(0.5f * x) + 1.0f);
}

inline float exact_sigmoid(float x)
{
  return 1.0f / (1.0f + std::exp(-x));
}
} // namespace

// ---------------------------------------------------------------------------------------
// LSTMCell

long LSTMCell::num_weights(int input_size, int hidden_size)
{
  const long h = hidden_size;
  return 4 * h * (input_size + h) + 4 * h + 2 * h;
}

LSTMCell::LSTMCell(int input_size, int hidden_size, std::vector<float>::iterator& weights)
: _w(4 * hidden_size, input_size + hidden_size)
, _b(4 * hidden_size)
, _xh(input_size + hidden_size)
, _ifgo(4 * hidden_size)
, _c(hidden_size)
{
  for (long r = 0; r < _w.rows(); ++r)
    for (long k = 0; k < _w.cols(); ++k)
      _w(r, k) = *(weights++);
  for (long r = 0; r < _b.size(); ++r)
    _b(r) = *(weights++);
  _xh.head(input_size).setZero();
  for (int k = 0; k < hidden_size; ++k)
    _xh(input_size + k) = *(weights++);
  for (int k = 0; k < hidden_size; ++k)
    _c(k) = *(weights++);
  _ifgo.setZero();
}

void LSTMCell::process_(const Eigen::Ref<const Eigen::VectorXf>& x)
{
  const long hiddenSize = _c.size();
  const long inputSize = _xh.size() - hiddenSize;
  _xh.head(inputSize) = x.head(inputSize);
  _ifgo.noalias() = _b;
  _ifgo.noalias() += _w * _xh;

  const float* z = _ifgo.data();
  float* c = _c.data();
  float* h = _xh.data() + inputSize;
  if (activations::Activation::using_fast_tanh.load(std::memory_order_relaxed))
  {
    for (long k = 0; k < hiddenSize; ++k)
    {
      const float i = fast_sigmoid(z[k]);
      const float f = fast_sigmoid(z[hiddenSize + k]);
      const float g = activations::ActivationFastTanh::fast_tanh(z[2 * hiddenSize + k]);
      const float o = fast_sigmoid(z[3 * hiddenSize + k]);
      c[k] = f * c[k] + i * g;
      h[k] = o * activations::ActivationFastTanh::fast_tanh(c[k]);
    }
  }
  else
  {
    for (long k = 0; k < hiddenSize; ++k)
    {
      const float i = exact_sigmoid(z[k]);
      const float f = exact_sigmoid(z[hiddenSize + k]);
      const float g = std::tanh(z[2 * hiddenSize + k]);
      const float o = exact_sigmoid(z[3 * hiddenSize + k]);
      c[k] = f * c[k] + i * g;
      h[k] = o * std::tanh(c[k]);
    }
  }
}

// ---------------------------------------------------------------------------------------
// LSTM

long LSTM::num_weights(int num_layers, int input_size, int hidden_size, int out_channels)
{
  long count = 0;
  for (int layer = 0; layer < num_layers; ++layer)
    count += LSTMCell::num_weights(layer == 0 ? input_size : hidden_size, hidden_size);
  return count + static_cast<long>(out_channels) * (hidden_size + 1);
}

LSTM::LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
           std::vector<float>& weights, double expected_sample_rate)
: DSP(in_channels, out_channels, expected_sample_rate)
{
  if (in_channels != input_size)
    throw std::runtime_error("LSTM: in_channels (" + std::to_string(in_channels) + ") must equal input_size ("
                             + std::to_string(input_size) + ")");
  // Before anything is counted or allocated: num_weights loops over the layers and its
  // products must stay inside 64 bits.
  using limits::check;
  check("LSTM", "input channel count", in_channels, limits::kMaxIoChannels);
  check("LSTM", "output channel count", out_channels, limits::kMaxIoChannels);
  limits::check_at_least("LSTM", "layer count", num_layers, 0);
  check("LSTM", "layer count", num_layers, limits::kMaxLstmLayers);
  limits::check_at_least("LSTM", "hidden size", hidden_size, 0);
  check("LSTM", "hidden size", hidden_size, limits::kMaxLstmHiddenSize);
  const long needed = num_weights(num_layers, input_size, hidden_size, out_channels);
  check("LSTM", "weight storage", needed, limits::kMaxWeightStorage);
  if (static_cast<long>(weights.size()) < needed)
    throw std::runtime_error("LSTM: weight list too short (needs " + std::to_string(needed) + ", got "
                             + std::to_string(weights.size()) + ")");

  auto it = weights.begin();
  _layers.reserve(static_cast<size_t>(num_layers));
  for (int layer = 0; layer < num_layers; ++layer)
    _layers.emplace_back(layer == 0 ? input_size : hidden_size, hidden_size, it);
  _head_weight.resize(out_channels, hidden_size);
  for (int r = 0; r < out_channels; ++r)
    for (int k = 0; k < hidden_size; ++k)
      _head_weight(r, k) = *(it++);
  _head_bias.resize(out_channels);
  for (int r = 0; r < out_channels; ++r)
    _head_bias(r) = *(it++);
  _input = Eigen::VectorXf::Zero(input_size);
  _output = Eigen::VectorXf::Zero(out_channels);
}

int LSTM::GetPrewarmSamples()
{
  // Compared as a double first: a rate that is unknown (-1), negative or absurd must not
  // reach the conversion to int.
  const double halfSecond = std::floor(mExpectedSampleRate * 0.5);
  if (!(halfSecond >= 1.0))
    return 1;
  return static_cast<int>(std::min(halfSecond, static_cast<double>(std::numeric_limits<int>::max())));
}

void LSTM::_process_sample()
{
  if (_layers.empty())
  {
    const long passed = std::min(_input.size(), _output.size());
    _output.setZero();
    _output.head(passed) = _input.head(passed);
    return;
  }
  _layers.front().process_(_input);
  for (size_t layer = 1; layer < _layers.size(); ++layer)
    _layers[layer].process_(_layers[layer - 1].get_hidden_state());
  const auto hidden = _layers.back().get_hidden_state();
  if (_output.size() == 1)
    _output(0) = _head_weight.row(0).dot(hidden) + _head_bias(0);
  else
  {
    _output.noalias() = _head_bias;
    _output.noalias() += _head_weight * hidden;
  }
}

void LSTM::process(double** input, double** output, int num_frames)
{
  for (int i = 0; i < num_frames; ++i)
  {
    for (int j = 0; j < mInputChannels; ++j)
      _input(j) = static_cast<float>(input[j][i]);
    _process_sample();
    for (int j = 0; j < mOutputChannels; ++j)
      output[j][i] = static_cast<double>(_output(j));
  }
}

// ---------------------------------------------------------------------------------------
// Configuration

std::unique_ptr<DSP> LSTMConfig::create(std::vector<float> weights, double sampleRate)
{
  return std::make_unique<LSTM>(in_channels, out_channels, num_layers, input_size, hidden_size, weights,
                                sampleRate);
}

LSTMConfig parse_config_json(const nlohmann::json& config)
{
  LSTMConfig parsed;
  parsed.num_layers = json_to_int(config.at("num_layers"));
  parsed.input_size = json_to_int(config.at("input_size"));
  parsed.hidden_size = json_to_int(config.at("hidden_size"));
  parsed.in_channels = json_int_value(config, "in_channels", 1);
  parsed.out_channels = json_int_value(config, "out_channels", 1);
  return parsed;
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double)
{
  return std::make_unique<LSTMConfig>(parse_config_json(config));
}

} // namespace lstm
} // namespace nam

namespace
{
nam::ConfigParserHelper _register_LSTM("LSTM", nam::lstm::create_config);
}
NAM_DEFINE_ARCHITECTURE_ANCHOR(lstm)
