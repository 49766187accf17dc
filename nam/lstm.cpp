/*
 * Builds LSTM models from one flat weight list and runs them. Each LSTMCell reads its gate matrix,
 * biases and initial hidden and cell states from a shared iterator and repacks them into padded,
 * input-major storage for the kernels. LSTM builds the cells layer by layer with that same
 * iterator, then reads the head matrix and head bias, so the read order must match num_weights
 * exactly. Each process call hands the kernels fresh pointer snapshots of every cell plus the
 * packed head and runs the whole block in one call; a model without layers copies inputs to
 * outputs instead.
 */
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

// ---------------------------------------------------------------------------------------
// LSTMCell

long LSTMCell::num_weights(int input_size, int hidden_size)
{
  const long h = hidden_size;
  // Gate matrix, 4H biases, then H initial hidden and H initial cell values; for I=1, H=2 this is
  // 24 + 8 + 4 = 36.
  return 4 * h * (input_size + h) + 4 * h + 2 * h;
}

LSTMCell::LSTMCell(int input_size, int hidden_size, std::vector<float>::iterator& weights)
: _kernels(kernels::lstm_kernels())
, _input_size(input_size)
, _hidden_size(hidden_size)
, _padded_hidden(kernels::lstm_padded_hidden(hidden_size, _kernels.hiddenAlign))
{
  // The file stores 4H rows of I+H weights row by row; they are read in that order and only then
  // repacked.
  const size_t rows = 4 * static_cast<size_t>(hidden_size);
  std::vector<float> rowMajor(rows * static_cast<size_t>(input_size + hidden_size));
  for (float& w : rowMajor)
    w = *(weights++);
  std::vector<float> bias(rows);
  for (float& b : bias)
    b = *(weights++);
  // Storage uses the padded width Hp, so each gate block covers whole vectors; pack_lstm_cell
  // fills it from the row-major copy.
  _weights.resize(static_cast<size_t>(input_size + hidden_size) * 4 * static_cast<size_t>(_padded_hidden));
  _bias.resize(4 * static_cast<size_t>(_padded_hidden));
  kernels::pack_lstm_cell(input_size, hidden_size, _padded_hidden, rowMajor.data(), bias.data(), _weights.data(),
                          _bias.data());
  _hidden.setZero(_padded_hidden);
  _cell.setZero(_padded_hidden);
  // Initial states are read after the gate weights and biases, and only the first H entries are
  // written; setZero keeps the padding at zero.
  for (int k = 0; k < hidden_size; ++k)
    _hidden(k) = *(weights++);
  for (int k = 0; k < hidden_size; ++k)
    _cell(k) = *(weights++);
  _gates.assign(4 * static_cast<size_t>(_padded_hidden), 0.0f);
}

// The returned struct holds raw pointers into this cell's vectors, so it is only valid while this
// cell object stays where it is.
kernels::LstmCellData LSTMCell::data()
{
  kernels::LstmCellData cell;
  cell.inputSize = _input_size;
  cell.hiddenSize = _hidden_size;
  cell.paddedHidden = _padded_hidden;
  cell.weights = _weights.data();
  cell.bias = _bias.data();
  cell.hidden = _hidden.data();
  cell.cell = _cell.data();
  cell.gates = _gates.data();
  return cell;
}

void LSTMCell::process_(const Eigen::Ref<const Eigen::VectorXf>& x)
{
  _kernels.step(data(), x.data(), activations::Activation::using_fast_tanh.load(std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------------------
// LSTM

long LSTM::num_weights(int num_layers, int input_size, int hidden_size, int out_channels)
{
  // Layer 0 sees input_size inputs and later layers see hidden_size; for 2 layers, I=1, H=2 and
  // one output this is 36 + 44 + 3 = 83.
  long count = 0;
  for (int layer = 0; layer < num_layers; ++layer)
    count += LSTMCell::num_weights(layer == 0 ? input_size : hidden_size, hidden_size);
  return count + static_cast<long>(out_channels) * (hidden_size + 1);
}

LSTM::LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
           std::vector<float>& weights, double expected_sample_rate)
: DSP(in_channels, out_channels, expected_sample_rate)
{
  // The kernels read each input channel directly as the cell input vector, so the two counts must
  // agree.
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
  // Only a shortfall throws; extra weights after the head are never read.
  if (static_cast<long>(weights.size()) < needed)
    throw std::runtime_error("LSTM: weight list too short (needs " + std::to_string(needed) + ", got "
                             + std::to_string(weights.size()) + ")");

  // The iterator is passed by reference, so each layer starts reading where the previous one
  // stopped; reserve keeps earlier cells from being moved while later ones are added.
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

  // With no layers no packed head is built, and process takes the pass-through branch instead.
  if (!_layers.empty())
  {
    // The head against the last layer's padded h: zero weights for the padding.
    const long padded = _layers.back().data().paddedHidden;
    // For H=3 and Hp=4, entries 0 to 2 of each row are copied and entry 3 stays 0, so padded units
    // add nothing to the output.
    _head_packed.assign(static_cast<size_t>(out_channels * padded), 0.0f);
    for (int r = 0; r < out_channels; ++r)
      for (int k = 0; k < hidden_size; ++k)
        _head_packed[static_cast<size_t>(r * padded + k)] = _head_weight(r, k);
  }
  // Sized once here, so process only overwrites entries and never allocates.
  _cells.resize(_layers.size());
  _input_scratch.assign(static_cast<size_t>(in_channels), 0.0f);
}

int LSTM::GetPrewarmSamples()
{
  // Compared as a double first: a rate that is unknown (-1), negative or absurd must not
  // reach the conversion to int.
  const double halfSecond = std::floor(mExpectedSampleRate * 0.5);
  // The negated comparison also catches NaN; 48000 gives 24000, while a rate of 1 floors to 0 and
  // returns 1.
  if (!(halfSecond >= 1.0))
    return 1;
  return static_cast<int>(std::min(halfSecond, static_cast<double>(std::numeric_limits<int>::max())));
}

void LSTM::_process_sample()
{
  // With 2 inputs and 1 output only input 0 passes; outputs beyond the input count stay zero.
  const long passed = std::min(_input.size(), _output.size());
  _output.setZero();
  _output.head(passed) = _input.head(passed);
}

void LSTM::process(double** input, double** output, int num_frames)
{
  if (_layers.empty())
  {
    for (int i = 0; i < num_frames; ++i)
    {
      for (int j = 0; j < mInputChannels; ++j)
        _input(j) = static_cast<float>(input[j][i]);
      _process_sample();
      for (int j = 0; j < mOutputChannels; ++j)
        output[j][i] = static_cast<double>(_output(j));
    }
    return;
  }
  // Pointers are taken fresh on every call rather than cached, so they always refer to this
  // object's current cell storage.
  for (size_t layer = 0; layer < _layers.size(); ++layer)
    _cells[layer] = _layers[layer].data();
  kernels::LstmBlockArgs args;
  args.cells = _cells.data();
  args.cellCount = static_cast<int>(_cells.size());
  args.headWeights = _head_packed.data();
  args.headBias = _head_bias.data();
  args.outputs = mOutputChannels;
  args.input = input;
  args.inputs = mInputChannels;
  args.output = output;
  args.x = _input_scratch.data();
  args.frames = num_frames;
  // Read once per block: the switch is set at start-up, not while audio runs.
  args.fastTanh = activations::Activation::using_fast_tanh.load(std::memory_order_relaxed);
  kernels::lstm_kernels().process(args);
}

// ---------------------------------------------------------------------------------------
// Configuration

std::unique_ptr<DSP> LSTMConfig::create(std::vector<float> weights, double sampleRate)
{
  return std::make_unique<LSTM>(in_channels, out_channels, num_layers, input_size, hidden_size, weights,
                                sampleRate);
}

// at() throws for a missing required key; the channel counts fall back to 1.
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

// The sample rate is unused here; create receives it later.
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double)
{
  return std::make_unique<LSTMConfig>(parse_config_json(config));
}

} // namespace lstm
} // namespace nam

namespace
{
// Registration runs during static initialisation, and the anchor below lets
// register_builtin_architectures keep this unit linked.
nam::ConfigParserHelper _register_LSTM("LSTM", nam::lstm::create_config);
}
NAM_DEFINE_ARCHITECTURE_ANCHOR(lstm)
