/*
 * Builds a container model from a config whose "submodels" array holds entries with a max_value
 * and a nested model, each loaded as a complete model. Construction validates the list, adopts the
 * first submodel's channel counts and starts on the last submodel. process forwards each block to
 * the submodel at the active index and announces it through atomic stores. SetSlimmableSize maps a
 * size to an index, then under the mutex waits, with a time limit, for the audio thread to leave
 * that submodel, resets it and publishes it. Reset makes any switch still outstanding at once,
 * since no block is running then.
 */
#include "nam/container.h"

#include <sstream>
#include <stdexcept>
#include <thread>

#include "nam/get_dsp.h"
#include "nam/limits.h"
#include "nam/registry.h"

namespace nam
{
namespace container
{
namespace
{
using nlohmann::json;

// The container's channel counts are its first submodel's; 1 when there is none, which the
// constructor then refuses.
int firstInputs(const std::vector<Submodel>& submodels)
{
  return submodels.empty() ? 1 : submodels.front().model->NumInputChannels();
}

int firstOutputs(const std::vector<Submodel>& submodels)
{
  return submodels.empty() ? 1 : submodels.front().model->NumOutputChannels();
}
} // namespace

ContainerConfig::ContainerConfig(json config)
: mConfig(std::move(config))
{
}

// The sample rate argument is unused here; create() receives the container's rate later.
std::unique_ptr<ModelConfig> create_config(const json& config, double)
{
  return std::make_unique<ContainerConfig>(config);
}

std::unique_ptr<DSP> ContainerConfig::create(std::vector<float>, double sampleRate)
{
  const auto found = mConfig.find("submodels");
  // A missing key, a non-array or an empty array all give the same error.
  if (found == mConfig.end() || !found->is_array() || found->empty())
    throw std::runtime_error("SlimmableContainer: 'submodels' must be a non-empty array");
  // The count is checked before any submodel is loaded.
  limits::check("SlimmableContainer", "submodel count", static_cast<int64_t>(found->size()), limits::kMaxSubmodels);
  std::vector<Submodel> submodels;
  for (const json& entry : *found)
  {
    Submodel submodel;
    // at() throws on a missing key, and get<double>() throws on a value that is not a number, so
    // one bad entry aborts the whole load.
    submodel.max_value = entry.at("max_value").get<double>();
    submodel.model = get_dsp(entry.at("model"));
    submodels.push_back(std::move(submodel));
  }
  return std::make_unique<ContainerModel>(std::move(submodels), sampleRate);
}

// The base is built before the emptiness check below, which is why the helpers return 1 for an
// empty list.
ContainerModel::ContainerModel(std::vector<Submodel> submodels, double expectedSampleRate)
: DSP(firstInputs(submodels), firstOutputs(submodels), expectedSampleRate)
, _submodels(std::move(submodels))
, _current_sample_rate(expectedSampleRate)
{
  if (_submodels.empty())
    throw std::runtime_error("ContainerModel: no submodels provided");
  // The negated comparison also rejects a NaN max_value, because every comparison with NaN is
  // false.
  for (size_t i = 1; i < _submodels.size(); ++i)
    if (!(_submodels[i].max_value > _submodels[i - 1].max_value))
      throw std::runtime_error("ContainerModel: submodels must be sorted by ascending max_value");
  // A size of exactly 1.0 then maps to the last submodel, for example through the fall-through in
  // _get_index_for_slimmable_size.
  if (_submodels.back().max_value < 1.0)
    throw std::runtime_error("ContainerModel: last submodel max_value must be >= 1.0");
  // The host's buffers are handed to whichever submodel is active.
  for (const Submodel& submodel : _submodels)
    if (submodel.model->NumInputChannels() != mInputChannels || submodel.model->NumOutputChannels() != mOutputChannels)
      throw std::runtime_error("ContainerModel: submodels must all have the same input and output channel counts");
  // -1 on the container side skips the rate check entirely.
  if (expectedSampleRate != -1.0)
  {
    for (const Submodel& submodel : _submodels)
    {
      const double rate = submodel.model->GetExpectedSampleRate();
      if (rate != -1.0 && rate != expectedSampleRate)
      {
        std::ostringstream message;
        message << "ContainerModel: submodel sample rate mismatch (expected " << expectedSampleRate << ", got "
                << rate << ")";
        throw std::runtime_error(message.str());
      }
    }
  }
  // Requested and active start equal, so no switch is outstanding after construction.
  _active_index.store(_submodels.size() - 1, std::memory_order_release);
  _requested_index = _submodels.size() - 1;
}

void ContainerModel::prewarm()
{
  // Only the active submodel is prewarmed; the others are reset when a later switch selects them.
  _submodels[GetActiveIndex()].model->prewarm();
}

void ContainerModel::process(double** input, double** output, int num_frames)
{
  // Sequentially consistent on purpose: the control side's wait relies on one total order
  // of these announcements and its own publication of the index (see container.h).
  _audio_submodel.store(kAudioChoosing, std::memory_order_seq_cst);
  // The index is read between the two announcements, so a control check that sees neither
  // kAudioChoosing nor the target can rely on the order given in container.h.
  const size_t index = _active_index.load(std::memory_order_seq_cst);
  _audio_submodel.store(index, std::memory_order_seq_cst);
  _submodels[index].model->process(input, output, num_frames);
  _audio_submodel.store(kAudioIdle, std::memory_order_seq_cst);
}

int ContainerModel::GetPrewarmSamples()
{
  return _submodels[GetActiveIndex()].model->GetPrewarmSamples();
}

void ContainerModel::Reset(double sampleRate, int maxBufferSize)
{
  // Taking the mutex keeps SetSlimmableSize from switching while the rate and buffer size change.
  std::lock_guard<std::mutex> lock(_mutex);
  _current_sample_rate = sampleRate;
  mExternalSampleRate = sampleRate;
  mHasExternalSampleRate = true;
  // Stores the buffer size that _switch_to passes to later submodel resets.
  DSP::SetMaxBufferSize(maxBufferSize);
  // process() is not running: an outstanding switch can be made without waiting.
  _active_index.store(_requested_index, std::memory_order_seq_cst);
  // Only the submodel now active is reset; every other submodel is reset by _switch_to with the
  // stored rate and size when it is selected.
  _submodels[_requested_index].model->Reset(sampleRate, maxBufferSize);
}

void ContainerModel::SetPrewarmOnReset(bool prewarmOnReset)
{
  DSP::SetPrewarmOnReset(prewarmOnReset);
  // Every submodel gets the setting, so any later reset of any of them, at a switch or in Reset,
  // follows it.
  for (Submodel& submodel : _submodels)
    submodel.model->SetPrewarmOnReset(prewarmOnReset);
}

size_t ContainerModel::_get_index_for_slimmable_size(double size) const
{
  for (size_t i = 0; i < _submodels.size(); ++i)
    if (size < _submodels[i].max_value)
      return i;
  return _submodels.size() - 1;
}

void ContainerModel::SetSlimmableSize(double size)
{
  // Computed before locking because it only reads max_values, which construction fixed.
  const size_t index = _get_index_for_slimmable_size(size);
  std::lock_guard<std::mutex> lock(_mutex);
  _requested_index = index; // the newest request replaces an outstanding one
  // A request back to the active submodel also cancels an outstanding switch, because
  // _requested_index now equals the active index.
  if (index == GetActiveIndex())
    return;
  _switch_to(index);
}

bool ContainerModel::_wait_until_audio_is_not_in(size_t index) const
{
  const auto deadline = std::chrono::steady_clock::now() + kAudioWaitLimit;
  for (;;)
  {
    const size_t audio = _audio_submodel.load(std::memory_order_seq_cst);
    // kAudioIdle never equals a submodel index. kAudioChoosing counts as busy because the audio
    // thread may be about to read an index.
    if (audio != index && audio != kAudioChoosing)
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    // With 100 µs sleeps and the 200 ms limit, the loop checks about 2000 times before giving up.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void ContainerModel::_switch_to(size_t index)
{
  if (!_wait_until_audio_is_not_in(index))
    return; // outstanding: the next SetSlimmableSize or Reset makes it
  // Prepared completely before publication: a block already running on the old submodel
  // finishes undisturbed, the next one uses the new submodel.
  _submodels[index].model->Reset(_current_sample_rate, mMaxBufferSize);
  _active_index.store(index, std::memory_order_seq_cst);
}

std::vector<double> ContainerModel::GetSlimmableSizeBreakpoints() const
{
  std::vector<double> breakpoints;
  // The last submodel is excluded because it also covers sizes above its max_value. For max_values
  // {0.5, 1.0} the result is {0.5}. Writing i + 1 < size avoids unsigned underflow.
  for (size_t i = 0; i + 1 < _submodels.size(); ++i)
    breakpoints.push_back(_submodels[i].max_value);
  return breakpoints;
}

} // namespace container
} // namespace nam

namespace
{
// The static object registers the parser under the architecture name "SlimmableContainer" during
// static initialisation.
nam::ConfigParserHelper _register_SlimmableContainer("SlimmableContainer", nam::container::create_config);
}
NAM_DEFINE_ARCHITECTURE_ANCHOR(container)
