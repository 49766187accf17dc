#pragma once

// A bundle of complete models of increasing size ("SlimmableContainer"): the owner picks a
// size in [0, 1] and the container forwards processing to the submodel covering it.
// Submodel i covers sizes from the previous max_value (inclusive) up to its own (exclusive);
// the last one also covers everything above.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "nam/dsp.h"

namespace nam
{
namespace container
{

struct Submodel
{
  double max_value = 0.0;
  std::unique_ptr<DSP> model;
};

/// A copy of the "config" object; create() receives the container's sample rate.
class ContainerConfig : public ModelConfig
{
public:
  explicit ContainerConfig(nlohmann::json config);
  /// Loads every submodel with get_dsp; the container file's own weights are not used.
  std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;

private:
  nlohmann::json mConfig;
};

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);

class ContainerModel : public DSP, public SlimmableModel
{
public:
  /// Throws std::runtime_error for an empty list, max_values not strictly increasing, a last
  /// max_value below 1, submodels whose channel counts differ (the container takes them
  /// over), or a submodel rate that differs from the container's (-1 = unknown on either
  /// side matches anything). The last submodel starts active.
  ContainerModel(std::vector<Submodel> submodels, double expectedSampleRate);

  void prewarm() override;
  /// Audio thread: reads the active index without locking.
  void process(double** input, double** output, int num_frames) override;
  int GetPrewarmSamples() override;
  /// Resets the active submodel only; excludes SetSlimmableSize.
  void Reset(double sampleRate, int maxBufferSize) override;
  void SetPrewarmOnReset(bool prewarmOnReset) override;

  /// Any thread but the audio thread: resets the newly selected submodel, then publishes it.
  void SetSlimmableSize(double size) override;
  std::vector<double> GetSlimmableSizeBreakpoints() const override;

  size_t _get_index_for_slimmable_size(double size) const;
  size_t GetActiveIndex() const { return _active_index.load(std::memory_order_acquire); }
  const DSP& GetSubmodel(size_t index) const { return *_submodels[index].model; }

private:
  std::vector<Submodel> _submodels;
  std::atomic<size_t> _active_index{0};
  std::mutex _mutex;
  double _current_sample_rate; // guarded by _mutex
};

} // namespace container
} // namespace nam
