#pragma once

// A bundle of complete models of increasing size ("SlimmableContainer"): the owner picks a
// size in [0, 1] and the container forwards processing to the submodel covering it.
// Submodel i covers sizes from the previous max_value (inclusive) up to its own (exclusive);
// the last one also covers everything above.
//
// Switching resets the newly selected submodel on the control thread, and a reset
// reallocates the submodel's buffers. A switch back to a submodel whose block the audio
// thread may still be running (A -> B -> A within one block) must therefore wait until
// the audio thread has left it. The audio thread announces, with sequentially consistent
// stores and no waiting, which submodel it is about to run and which it is inside:
//
//   audio:    _audio_submodel = kChoosing; i = _active_index; _audio_submodel = i;
//             run submodel i; _audio_submodel = kIdle
//   control:  (mutex) wait while _audio_submodel is kChoosing or the target, at most
//             kAudioWaitLimit; reset the target; _active_index = target
//
// In the single total order of these operations, a control check that sees neither the
// target nor kChoosing comes either after the audio thread left the target or before it
// read _active_index, and then it reads the previous index (or the target only once the
// target is published, after its reset). If the audio thread stays inside the target for
// longer than the limit (a stalled host), the switch is left for later: the request is kept
// and the next SetSlimmableSize or Reset makes it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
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

  /// Longest a switch waits for the audio thread to leave the submodel it would reset; a
  /// block normally takes well under a millisecond to a few milliseconds.
  static constexpr std::chrono::milliseconds kAudioWaitLimit{200};

  void prewarm() override;
  /// Audio thread: reads the active index and announces the submodel it runs, with atomic
  /// stores only (no lock, no wait).
  void process(double** input, double** output, int num_frames) override;
  int GetPrewarmSamples() override;
  /// Not during process(). Makes a switch that is still outstanding, then resets the active
  /// submodel only; excludes SetSlimmableSize.
  void Reset(double sampleRate, int maxBufferSize) override;
  void SetPrewarmOnReset(bool prewarmOnReset) override;

  /// Any thread but the audio thread: resets the newly selected submodel once the audio
  /// thread is not inside it, then publishes it (see the file comment).
  void SetSlimmableSize(double size) override;
  std::vector<double> GetSlimmableSizeBreakpoints() const override;

  size_t _get_index_for_slimmable_size(double size) const;
  size_t GetActiveIndex() const { return _active_index.load(std::memory_order_acquire); }
  const DSP& GetSubmodel(size_t index) const { return *_submodels[index].model; }

private:
  static constexpr size_t kAudioIdle = std::numeric_limits<size_t>::max();
  static constexpr size_t kAudioChoosing = kAudioIdle - 1;

  /// With _mutex held: waits (bounded) until the audio thread cannot be running submodel
  /// index; false when it still may be.
  bool _wait_until_audio_is_not_in(size_t index) const;
  /// With _mutex held: resets submodel index and publishes it, unless the audio thread
  /// stays inside it (then the request stays outstanding).
  void _switch_to(size_t index);

  std::vector<Submodel> _submodels;
  std::atomic<size_t> _active_index{0};
  std::atomic<size_t> _audio_submodel{kAudioIdle}; // written by the audio thread only
  std::mutex _mutex;                                // control side only, never on the audio path
  double _current_sample_rate;                      // guarded by _mutex
  size_t _requested_index;                          // guarded by _mutex; differs from the
                                                    // active index while a switch is outstanding
};

} // namespace container
} // namespace nam
