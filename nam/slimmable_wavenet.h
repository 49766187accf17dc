#pragma once

// A WaveNet trained so that keeping only the leading channels of each layer array still
// works. The owner picks a size in [0, 1]; a control thread builds the general WaveNet of
// the matching width from a slice of the full weights and stages it; the audio thread takes
// it over at the start of its next block. Models change hands as uniquely owned raw
// pointers through atomics, so the audio thread never allocates, frees or locks (the
// shared_ptr atomics of the standard library lock a mutex pool):
//
//   control thread:  SetSlimmableSize -> build + Reset -> pending slot (store, release)
//   audio thread:    process -> exchange(pending, null) -> old active -> retired list (push)
//   control thread:  next SetSlimmableSize / Reset / destructor -> exchange(retired, null),
//                    frees the whole list
//
// The retired list is a stack linked through the models' own records: the audio thread
// pushes with a compare-exchange (lock-free; it can only fail when the control side has just
// taken the list), the control side takes everything at once.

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
    std::unique_ptr<DSP> model;
    std::vector<int> channels;              // one per layer array
    StagedSlimModel* next_retired = nullptr; // link of the retired list
  };

  /// allowed_channels: one list per layer array (empty: not slimmable). Throws
  /// std::runtime_error for the structural checks; builds the full-size model.
  SlimmableWavenet(std::vector<wavenet::LayerArrayParams> layer_array_params,
                   std::vector<std::vector<int>> allowed_channels, int in_channels, float head_scale,
                   bool with_head, nlohmann::json condition_dsp, std::vector<float> weights,
                   double expected_sample_rate);
  ~SlimmableWavenet() override;

  void prewarm() override;
  /// Audio thread: takes a staged model over and retires the previous one to the control
  /// side (two atomic pointer operations), then runs the active model. Never allocates,
  /// frees or locks.
  void process(double** input, double** output, int num_frames) override;
  /// 0: the inner models prewarm themselves.
  int GetPrewarmSamples() override { return 0; }
  /// Owner thread, never during process(). Also frees retired models.
  void Reset(double sampleRate, int maxBufferSize) override;
  void SetPrewarmOnReset(bool prewarmOnReset) override;

  /// Control thread (not the audio thread, calls must not overlap): frees the models earlier
  /// swaps retired, then builds, sizes and stages the model for size; slicing failures throw
  /// and leave the models unchanged.
  void SetSlimmableSize(double size) override;
  std::vector<double> GetSlimmableSizeBreakpoints() const override;

  /// Channels per layer array that size selects; negative or NaN sizes select the smallest.
  std::vector<int> _get_channels_for_slimmable_size(double size) const;
  /// Audio thread's view; for tests once processing has stopped.
  const std::vector<int>& GetActiveChannels() const { return _active->channels; }

private:
  std::unique_ptr<DSP> _create_wavenet_for_channels(const std::vector<int>& channels) const;
  void _rebuild_model(const std::vector<int>& channels);
  void _stage_rebuild_model(const std::vector<int>& channels);

  /// Control side, with the slot empty: publishes staged to the audio thread.
  void _pending_store_release(std::unique_ptr<StagedSlimModel> staged);
  /// Owner side while process() is not running: the staged model, still owned by the slot.
  StagedSlimModel* _pending_load_acquire() const;
  /// Takes the staged model out of the slot (either side; the audio thread then owns it).
  StagedSlimModel* _pending_exchange_take_acq_rel();
  /// Control side: takes the staged model back and frees it.
  void _pending_clear_release();
  /// Audio thread: hands a model it no longer runs to the control side.
  void _retire(StagedSlimModel* model);
  /// Control side: frees every model the audio thread has retired.
  void _free_retired();

  std::vector<wavenet::LayerArrayParams> _layer_array_params;
  std::vector<std::vector<int>> _allowed_channels;
  int _in_channels;
  float _head_scale;
  bool _with_head;
  nlohmann::json _condition_dsp;
  std::vector<float> _weights;

  // The running model and its channels: the audio thread's (the owner's while process()
  // is not running). Never empty after construction.
  std::unique_ptr<StagedSlimModel> _active;
  // Owned by whichever slot holds it; only through the operations above.
  std::atomic<StagedSlimModel*> _pending{nullptr};
  std::atomic<StagedSlimModel*> _retired{nullptr}; // top of the retired list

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
