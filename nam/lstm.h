#pragma once

// The LSTM model: a stack of LSTM cells stepped once per sample, then a linear head from
// the last cell's hidden state to the output channels. The trained initial hidden and cell
// states are part of the weights.
//
// One cell step (I inputs, H hidden units), gates packed so one step is one product:
//
//   [ z_i ]   [ W (4H x (I+H)) ]   [ x ]            i = sigma(z_i)   f = sigma(z_f)
//   [ z_f ] = [                ] * [   ] + b        g = tanh(z_g)    o = sigma(z_o)
//   [ z_g ]   [                ]   [ h ]            c <- f c + i g
//   [ z_o ]                                         h <- o tanh(c)
//
// The step itself is a kernel (kernels/lstm_kernels.h): W is stored input-major
// (column j of the picture above contiguous) and each gate's rows are padded to a whole
// number of vectors, so the product and the gate functions work on whole vectors of units.

#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "nam/dsp.h"
#include "kernels/lstm_kernels.h"

namespace nam
{
namespace lstm
{

class LSTMCell
{
public:
  /// Consumes 4H(I+H) weights row by row, 4H biases, H initial hidden and H initial cell
  /// values, advancing the iterator.
  LSTMCell(int input_size, int hidden_size, std::vector<float>::iterator& weights);

  /// One time step on the first I entries of x. Reads the process-wide fast tanh switch:
  /// on, tanh is the fast tanh and sigma(x) = (fast_tanh(x/2) + 1)/2; off, the float tanh
  /// and the exponential sigmoid. Audio thread, allocates nothing.
  void process_(const Eigen::Ref<const Eigen::VectorXf>& x);

  /// The hidden state h (H entries).
  Eigen::VectorXf::ConstSegmentReturnType get_hidden_state() const { return _hidden.head(_hidden_size); }
  /// The cell state c (H entries).
  Eigen::VectorXf::ConstSegmentReturnType get_cell_state() const { return _cell.head(_hidden_size); }
  long get_input_size() const { return _input_size; }

  /// The kernels' view of this cell's weights and state.
  kernels::LstmCellData data();

  /// Weights a cell of this shape consumes.
  static long num_weights(int input_size, int hidden_size);

private:
  const kernels::LstmKernels& _kernels;
  int _input_size;
  int _hidden_size;
  int _padded_hidden;             // H rounded up to the kernels' vector width
  std::vector<float> _weights;    // (I + H) x 4 Hp, input-major, gate rows i, f, g, o
  std::vector<float> _bias;       // 4 Hp
  Eigen::VectorXf _hidden;        // Hp; entries from H on stay 0
  Eigen::VectorXf _cell;          // Hp
  std::vector<float> _gates;      // 4 Hp pre-activations of the last step
};

class LSTM : public DSP
{
public:
  /// Throws std::runtime_error when input_channels differs from input_size, or when the
  /// weight list is shorter than the layers and head need; leftovers are ignored.
  LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
       std::vector<float>& weights, double expected_sample_rate);

  /// Strictly sample by sample: any split of a block gives the same output. Audio thread,
  /// allocates nothing.
  void process(double** input, double** output, int num_frames) override;
  /// Half a second at the training rate; 1 when the rate is unknown.
  int GetPrewarmSamples() override;

  const std::vector<LSTMCell>& get_layers() const { return _layers; }

  /// Weights a model of this shape consumes.
  static long num_weights(int num_layers, int input_size, int hidden_size, int out_channels);

private:
  /// One frame of a model without layers: the input passes to the first outputs.
  void _process_sample();

  Eigen::MatrixXf _head_weight;
  Eigen::VectorXf _head_bias;
  std::vector<LSTMCell> _layers;
  Eigen::VectorXf _input;
  Eigen::VectorXf _output;
  std::vector<float> _head_packed;              // outputs x Hp of the last layer
  std::vector<kernels::LstmCellData> _cells;    // refreshed from _layers by each process
  std::vector<float> _input_scratch;
};

struct LSTMConfig : public ModelConfig
{
  int num_layers = 0;
  int input_size = 0;
  int hidden_size = 0;
  int in_channels = 1;
  int out_channels = 1;

  std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;
};

/// Reads "num_layers", "input_size", "hidden_size" (required) and "in_channels",
/// "out_channels" (default 1). JSON errors pass through.
LSTMConfig parse_config_json(const nlohmann::json& config);
/// The registry's factory for "LSTM".
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);

} // namespace lstm
} // namespace nam
