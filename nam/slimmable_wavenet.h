#pragma once

// A WaveNet trained so that keeping only the leading channels of each layer array still
// works. The owner picks a size in [0, 1]; a control thread builds the general WaveNet of
// the matching width from a slice of the full weights and stages it; the audio thread takes
// it over at the start of its next block through an atomically exchanged shared pointer.
//
//   control thread:  SetSlimmableSize -> build + Reset -> pending slot (store, release)
//   audio thread:    process -> exchange(pending, empty) -> active model -> process

#include <atomic>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "nam/dsp.h"
#include "nam/wavenet/config.h"

namespace nam
{
namespace slimmable_wavenet
{

/// Copies of the "config" object and the model's sample rate; nothing is validated until
/// create().
class SlimmableWavenetConfig : public ModelConfig
{
public:
  SlimmableWavenetConfig(nlohmann::json config, double sampleRate);
  /// Parses and validates in full, then builds the full-size model. Loader thread.
  std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;

private:
  nlohmann::json mConfig;
  double mSampleRate;
};

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);

class SlimmableWavenet : public DSP, public SlimmableModel
{
public:
  struct StagedSlimModel
  {
    std::shared_ptr<DSP> model;
    std::vector<int> channels; // one per layer array
  };

  /// allowed_channels: one list per layer array (empty: not slimmable). Throws
  /// std::runtime_error for the structural checks; builds the full-size model.
  SlimmableWavenet(std::vector<wavenet::LayerArrayParams> layer_array_params,
                   std::vector<std::vector<int>> allowed_channels, int in_channels, float head_scale,
                   bool with_head, nlohmann::json condition_dsp, std::vector<float> weights,
                   double expected_sample_rate);
  ~SlimmableWavenet() override;

  void prewarm() override;
  /// Audio thread: takes a staged model over (one atomic exchange), then runs the active one.
  void process(double** input, double** output, int num_frames) override;
  /// 0: the inner models prewarm themselves.
  int GetPrewarmSamples() override { return 0; }
  /// Owner thread, never during process().
  void Reset(double sampleRate, int maxBufferSize) override;
  void SetPrewarmOnReset(bool prewarmOnReset) override;

  /// Control thread (not the audio thread, calls must not overlap): builds, sizes and stages
  /// the model for size; slicing failures throw and leave the models unchanged.
  void SetSlimmableSize(double size) override;
  std::vector<double> GetSlimmableSizeBreakpoints() const override;

  /// Channels per layer array that size selects; negative or NaN sizes select the smallest.
  std::vector<int> _get_channels_for_slimmable_size(double size) const;
  /// Audio thread's view; for tests once processing has stopped.
  const std::vector<int>& GetActiveChannels() const { return _active_channels; }

private:
  std::unique_ptr<DSP> _create_wavenet_for_channels(const std::vector<int>& channels) const;
  void _rebuild_model(const std::vector<int>& channels);
  void _stage_rebuild_model(const std::vector<int>& channels);

  void _pending_store_release(std::shared_ptr<StagedSlimModel> staged);
  std::shared_ptr<StagedSlimModel> _pending_load_acquire() const;
  std::shared_ptr<StagedSlimModel> _pending_exchange_take_acq_rel();
  void _pending_clear_release();

  std::vector<wavenet::LayerArrayParams> _layer_array_params;
  std::vector<std::vector<int>> _allowed_channels;
  int _in_channels;
  float _head_scale;
  bool _with_head;
  nlohmann::json _condition_dsp;
  std::vector<float> _weights;

  std::shared_ptr<DSP> _active_model;  // audio thread (owner thread while not processing)
  std::vector<int> _active_channels;   // audio thread
  std::shared_ptr<StagedSlimModel> _pending; // only through the _pending_* operations

  // Control thread's own record: the channels of the model that is active once the
  // pending slot is empty, and what it last left in the slot.
  std::vector<int> _control_active_channels;
  std::vector<int> _control_staged_channels;
  bool _control_has_staged = false;

  std::atomic<int> _reset_max_buffer_size{0};
  std::atomic<double> _reset_sample_rate{0.0};
};

} // namespace slimmable_wavenet
} // namespace nam
