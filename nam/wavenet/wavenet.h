#pragma once

// The general WaveNet: a stack of layer arrays (nam/wavenet/layer.h), an optional post-stack
// head and an optional condition model. Built on a loader thread; process() runs on one
// audio thread and allocates nothing: a block longer than the sized maximum is processed in
// pieces of that maximum.

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "nam/block_pieces.h"
#include "nam/dsp.h"
#include "nam/wavenet/config.h"
#include "nam/wavenet/layer.h"

namespace nam
{
namespace wavenet
{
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
