/*
 * Wraps a WaveNet whose layer arrays can be narrowed to fewer leading channels. The config step
 * reads one allowed-width list per layer array, and the constructor validates the lists and builds
 * the full-width model directly. SetSlimmableSize maps a size to one width per array and builds a
 * narrower WaveNet from the leading blocks of the full weight list. It resets that model to the
 * last Reset settings and stages it in an atomic slot. process() swaps the staged model in and
 * pushes the old one onto an atomic retired list, which the control side frees on its next
 * SetSlimmableSize, Reset or destruction.
 */
#include "nam/slimmable_wavenet.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "nam/get_dsp.h"
#include "nam/json_numbers.h"
#include "nam/registry.h"
#include "nam/wavenet/wavenet.h"

namespace nam
{
namespace slimmable_wavenet
{
namespace
{
using nlohmann::json;
using wavenet::GatingMode;
using wavenet::LayerArrayParams;

// Runs in the DSP base initializer, before the constructor's checks. With no layer arrays it
// throws the message the constructor would give for the same input. Otherwise the last array's
// head size is the model's output channel count.
int outputChannels(const std::vector<LayerArrayParams>& arrays, const std::vector<std::vector<int>>& allowed)
{
  if (arrays.empty())
  {
    if (!allowed.empty())
      throw std::runtime_error("SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
    throw std::runtime_error("SlimmableWavenet: at least one layer array must have allowed_channels");
  }
  return arrays.back().head_size;
}

// Walks the full weight list in the engine's order and keeps the leading block of each
// component: the first keepOut rows x keepIn columns of every tap, then the first keepOut
// biases. The full model was built from this list, so a correct walk never passes its end;
// the check guards against layouts the walk does not model (grouped FiLM convolutions).
class SliceWalker
{
public:
  // Holds a reference, so the full list must outlive the walker; here it is _weights.
  explicit SliceWalker(const std::vector<float>& full) : mFull(full) {}

  // Reads output rows outermost, then input columns, then taps. For example, fullOut 4, fullIn 3,
  // taps 2, keepOut 2 and keepIn 1 read 24 values and keep 4 (rows 0 and 1, column 0, both taps).
  // A bias then reads 4 more and keeps the first 2.
  void block(int fullOut, int fullIn, int taps, bool bias, int keepOut, int keepIn)
  {
    for (int o = 0; o < fullOut; ++o)
      for (int i = 0; i < fullIn; ++i)
        for (int k = 0; k < taps; ++k)
        {
          const float value = next();
          if (o < keepOut && i < keepIn)
            mKept.push_back(value);
        }
    if (bias)
      for (int o = 0; o < fullOut; ++o)
      {
        const float value = next();
        if (o < keepOut)
          mKept.push_back(value);
      }
  }
  float next()
  {
    if (mPosition >= mFull.size())
      throw std::runtime_error("SlimmableWavenet: weight list does not match the sliced layout");
    return mFull[mPosition++];
  }
  // Moves the kept values out, so call it once, after the last block.
  std::vector<float> take() { return std::move(mKept); }

private:
  const std::vector<float>& mFull;
  size_t mPosition = 0;
  std::vector<float> mKept;
};

// Rejects layouts that block() cannot cut as one dense rows-by-columns block per component. It is
// only called when a narrower model is built, so the full width never depends on it.
void checkSliceable(const LayerArrayParams& p)
{
  if (p.head_kernel_size != 1)
    throw std::runtime_error("SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 "
                             "is not implemented)");
  if (p.groups_input != 1)
    throw std::runtime_error("SlimmableWavenet: groups_input > 1 not supported");
  if (p.groups_input_mixin != 1)
    throw std::runtime_error("SlimmableWavenet: groups_input_mixin > 1 not supported");
  if (p.layer1x1.active && p.layer1x1.groups != 1)
    throw std::runtime_error("SlimmableWavenet: layer1x1 groups > 1 not supported");
  if (p.head1x1.active && p.head1x1.groups != 1)
    throw std::runtime_error("SlimmableWavenet: head1x1 groups > 1 not supported");
}

// Scales the bottleneck with the kept channels, rounding down but never below 1. For example,
// channels 16, bottleneck 8 and target 6 give 6 * 8 / 16 = 3, and target 1 gives 0, raised to 1.
// Without a layer1x1 the sliced bottleneck is the target itself.
int slicedBottleneck(const LayerArrayParams& p, int target)
{
  if (!p.layer1x1.active)
    return target;
  return std::max(1, target * p.bottleneck / p.channels);
}
} // namespace

// The stored rate is only used for parsing; the model gets the rate passed to create().
SlimmableWavenetConfig::SlimmableWavenetConfig(json config, double sampleRate)
: mConfig(std::move(config))
, mSampleRate(sampleRate)
{
}

std::unique_ptr<ModelConfig> create_config(const json& config, double sampleRate)
{
  return std::make_unique<SlimmableWavenetConfig>(config, sampleRate);
}

std::unique_ptr<DSP> SlimmableWavenetConfig::create(std::vector<float> weights, double sampleRate)
{
  // Accepts either a whole file object with a "model" key or the bare model config.
  const json& config = mConfig.is_object() && mConfig.contains("model") ? mConfig["model"] : mConfig;
  wavenet::WaveNetConfig parsed = wavenet::parse_config_json(config, mSampleRate);
  std::vector<std::vector<int>> allowed;
  const json& layers = config.at("layers");
  // One list per "layers" entry in order, so index i matches parsed.layer_array_params[i]. An
  // entry without a "slimmable" object gets an empty list, meaning not slimmable.
  for (size_t i = 0; i < layers.size(); ++i)
  {
    const json& layer = layers[i];
    std::vector<int> list;
    if (layer.contains("slimmable") && layer["slimmable"].is_object())
    {
      const json& slimmable = layer["slimmable"];
      const std::string method = slimmable.value("method", std::string());
      // A missing method reads as an empty string and is rejected as well.
      if (method != "slice_channels_uniform")
        throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
      if (slimmable.contains("kwargs") && slimmable["kwargs"].contains("allowed_channels"))
      {
        for (const json& entry : slimmable["kwargs"]["allowed_channels"])
          list.push_back(json_to_int(entry));
      }
      else
      {
        // Without an explicit list, every width from 1 to full is allowed; 4 channels give 1, 2,
        // 3, 4.
        for (int c = 1; c <= parsed.layer_array_params[i].channels; ++c)
          list.push_back(c);
      }
    }
    allowed.push_back(std::move(list));
  }
  // Kept as JSON so each model build can create its own condition model from it.
  json conditionDsp;
  if (config.contains("condition_dsp") && !config["condition_dsp"].is_null())
    conditionDsp = config["condition_dsp"];
  return std::make_unique<SlimmableWavenet>(std::move(parsed.layer_array_params), std::move(allowed),
                                            parsed.in_channels, parsed.head_scale, parsed.with_head,
                                            std::move(conditionDsp), std::move(weights), sampleRate);
}

// The base is built first, so outputChannels must throw for inputs it cannot size.
SlimmableWavenet::SlimmableWavenet(std::vector<LayerArrayParams> layer_array_params,
                                   std::vector<std::vector<int>> allowed_channels, int in_channels,
                                   float head_scale, bool with_head, json condition_dsp, std::vector<float> weights,
                                   double expected_sample_rate)
: DSP(in_channels, outputChannels(layer_array_params, allowed_channels), expected_sample_rate)
, _layer_array_params(std::move(layer_array_params))
, _allowed_channels(std::move(allowed_channels))
, _in_channels(in_channels)
, _head_scale(head_scale)
, _with_head(with_head)
, _condition_dsp(std::move(condition_dsp))
, _weights(std::move(weights))
{
  if (_allowed_channels.size() != _layer_array_params.size())
    throw std::runtime_error("SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
  // If no array is slimmable, every size would select the full widths.
  if (std::all_of(_allowed_channels.begin(), _allowed_channels.end(), [](const auto& l) { return l.empty(); }))
    throw std::runtime_error("SlimmableWavenet: at least one layer array must have allowed_channels");
  for (size_t a = 0; a < _allowed_channels.size(); ++a)
  {
    const std::vector<int>& list = _allowed_channels[a];
    if (list.empty())
      continue;
    // With the list ascending up to the full count, every entry is then a usable width:
    // slicing multiplies and divides by it.
    if (list.front() < 1)
      throw std::runtime_error("SlimmableWavenet: allowed_channels entries must be at least 1");
    // Strictly ascending, so duplicate entries are rejected too.
    for (size_t i = 1; i < list.size(); ++i)
      if (list[i] <= list[i - 1])
        throw std::runtime_error("SlimmableWavenet: allowed_channels must be sorted ascending");
    // Makes size >= 1 select exactly the full widths, which need no slicing.
    if (list.back() != _layer_array_params[a].channels)
      throw std::runtime_error(
        "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
  }
  // Every WaveNet built here is given false for the head, so a file asking for one is rejected.
  if (_with_head)
    throw std::runtime_error("SlimmableWavenet: post-stack head is not supported");
  std::vector<int> full;
  for (const LayerArrayParams& p : _layer_array_params)
    full.push_back(p.channels);
  // The first _active, built with both mailboxes empty.
  _rebuild_model(full);
}

SlimmableWavenet::~SlimmableWavenet()
{
  // Processing has stopped; whatever the mailboxes hold is this object's to free.
  _pending_clear_release();
  _free_retired();
}

// Each slimmable array picks floor(n * size), clamped to the last entry. With 4 entries, sizes
// below 0.25 give index 0, from 0.25 give 1, from 0.5 give 2 and from 0.75 give 3. Arrays with
// different list lengths switch at different sizes, and arrays that are not slimmable stay at full
// width.
std::vector<int> SlimmableWavenet::_get_channels_for_slimmable_size(double size) const
{
  std::vector<int> channels;
  for (size_t a = 0; a < _allowed_channels.size(); ++a)
  {
    const std::vector<int>& list = _allowed_channels[a];
    if (list.empty())
    {
      channels.push_back(_layer_array_params[a].channels);
      continue;
    }
    const size_t n = list.size();
    size_t index = 0;
    if (size >= 1.0)
      index = n - 1;
    else if (size > 0.0) // also false for NaN: NaN and negative sizes select the first entry
      index = std::min(n - 1, static_cast<size_t>(std::floor(static_cast<double>(n) * size)));
    channels.push_back(list[index]);
  }
  return channels;
}

// The sizes at which some array's index changes: i / n for each list of n >= 2 entries, merged,
// sorted and deduplicated. For example, lists of 2 and 4 entries give 0.25, 0.5 and 0.75.
std::vector<double> SlimmableWavenet::GetSlimmableSizeBreakpoints() const
{
  std::vector<double> breakpoints;
  for (const std::vector<int>& list : _allowed_channels)
  {
    const size_t n = list.size();
    if (n < 2)
      continue;
    for (size_t i = 1; i < n; ++i)
      breakpoints.push_back(static_cast<double>(i) / static_cast<double>(n));
  }
  std::sort(breakpoints.begin(), breakpoints.end());
  breakpoints.erase(std::unique(breakpoints.begin(), breakpoints.end()), breakpoints.end());
  return breakpoints;
}

// Uses the last Reset rate if there was one, otherwise the expected rate. A new condition model is
// created for each build, because the WaveNet is given ownership of it.
std::unique_ptr<DSP> SlimmableWavenet::_create_wavenet_for_channels(const std::vector<int>& channels) const
{
  std::unique_ptr<DSP> conditionModel;
  if (!_condition_dsp.is_null())
    conditionModel = get_dsp(_condition_dsp);
  const double resetRate = _reset_sample_rate.load(std::memory_order_acquire);
  const double sampleRate = resetRate > 0.0 ? resetRate : mExpectedSampleRate;

  // At full width the weights are used unsliced, so layouts that checkSliceable rejects still load
  // at full size.
  bool full = true;
  for (size_t a = 0; a < channels.size(); ++a)
    full = full && channels[a] == _layer_array_params[a].channels;
  std::unique_ptr<DSP> model;
  if (full)
  {
    model = std::make_unique<wavenet::WaveNet>(_in_channels, _layer_array_params, _head_scale, false, std::nullopt,
                                               _weights, std::move(conditionModel), sampleRate);
  }
  else
  {
    for (const LayerArrayParams& p : _layer_array_params)
      checkSliceable(p);
    // Each array's own channels and bottleneck shrink. Its input size becomes the previous array's
    // kept width and its head size the next array's kept width. The first array's input and the
    // last array's head size (the model's output) stay unchanged.
    std::vector<LayerArrayParams> sliced = _layer_array_params;
    SliceWalker walker(_weights);
    for (size_t a = 0; a < _layer_array_params.size(); ++a)
    {
      const LayerArrayParams& p = _layer_array_params[a];
      LayerArrayParams& q = sliced[a];
      const int O = channels[a];
      const int P = slicedBottleneck(p, O);
      q.channels = O;
      q.bottleneck = P;
      if (a > 0)
        q.input_size = channels[a - 1];
      if (a + 1 < channels.size())
        q.head_size = channels[a + 1];
      const int cs = p.condition_size;
      const int C = p.channels;
      const int B = p.bottleneck;
      const int headOut = p.head1x1.out_channels;
      // The input rechannel has no bias: O rows and as many columns as the previous array kept.
      walker.block(C, p.input_size, 1, false, O, q.input_size);
      for (size_t l = 0; l < p.num_layers(); ++l)
      {
        // Any gating mode other than NONE doubles the conv's rows, so 2P of 2B rows are kept.
        const int m = p.gating_modes[l] == GatingMode::NONE ? 1 : 2;
        const int K = p.kernel_sizes[l];
        walker.block(m * B, C, K, true, m * P, O);
        // The input mixin reads the condition, whose width is not sliced, so all cs columns stay.
        walker.block(m * B, cs, 1, false, m * P, cs);
        if (p.layer1x1.active)
          walker.block(C, B, 1, true, O, P);
        if (p.head1x1.active)
          walker.block(headOut, B, 1, true, headOut, P);
        // A FiLM has s times its target width as rows (s is 2 with shift) and reads cs condition
        // columns; only the rows are cut.
        auto film = [&](const wavenet::_FiLMParams& f, int fullT, int keptT) {
          const int s = f.shift ? 2 : 1;
          walker.block(s * fullT, cs, 1, true, s * keptT, cs);
        };
        if (p.conv_pre_film.active)
          film(p.conv_pre_film, C, O);
        if (p.conv_post_film.active)
          film(p.conv_post_film, m * B, m * P);
        if (p.input_mixin_pre_film.active)
          film(p.input_mixin_pre_film, cs, cs);
        if (p.input_mixin_post_film.active)
          film(p.input_mixin_post_film, m * B, m * P);
        if (p.activation_pre_film.active)
          film(p.activation_pre_film, m * B, m * P);
        if (p.activation_post_film.active)
          film(p.activation_post_film, B, P);
        // These two FiLMs have weights only when their 1x1 exists.
        if (p.layer1x1_post_film.active && p.layer1x1.active)
          film(p.layer1x1_post_film, C, O);
        if (p.head1x1_post_film.active && p.head1x1.active)
          film(p.head1x1_post_film, headOut, headOut);
      }
      const int fullWidth = p.head_width();
      // The head rechannel reads the head1x1 output when present (its width is not sliced);
      // otherwise it reads the bottleneck, kept at P columns.
      const int keptWidth = p.head1x1.active ? headOut : P;
      walker.block(p.head_size, fullWidth, 1, p.head_bias, q.head_size, keptWidth);
    }
    std::vector<float> weights = walker.take();
    weights.push_back(_weights.back()); // the head scale
    model = std::make_unique<wavenet::WaveNet>(_in_channels, sliced, _head_scale, false, std::nullopt,
                                               std::move(weights), std::move(conditionModel), sampleRate);
  }
  // The inner model takes the prewarm setting current at build time.
  model->SetPrewarmOnReset(GetPrewarmOnReset());
  return model;
}

// Replaces the active model synchronously, so it must not run while process() can. It drops any
// staged model, builds the new one, and resets it only if a Reset has stored a buffer size.
void SlimmableWavenet::_rebuild_model(const std::vector<int>& channels)
{
  if (_active && channels == _active->channels)
    return;
  _pending_clear_release();
  // Nothing is staged any more, so the control record describes the new active model.
  _control_has_staged = false;
  auto rebuilt = std::make_unique<StagedSlimModel>();
  rebuilt->model = _create_wavenet_for_channels(channels);
  rebuilt->channels = channels;
  const int maxBufferSize = _reset_max_buffer_size.load(std::memory_order_acquire);
  if (maxBufferSize > 0)
    rebuilt->model->Reset(_reset_sample_rate.load(std::memory_order_acquire), maxBufferSize);
  _active = std::move(rebuilt);
  _control_active_channels = channels;
}

void SlimmableWavenet::_stage_rebuild_model(const std::vector<int>& channels)
{
  // Owning the slot's content while deciding makes the decision safe against the audio
  // thread's take: with the slot empty the active model cannot change underneath.
  std::unique_ptr<StagedSlimModel> previous(_pending_exchange_take_acq_rel());
  if (!previous && _control_has_staged)
    _control_active_channels = _control_staged_channels; // the audio thread took it
  _control_has_staged = false;
  // Frees the model that the swap just detected retired, on this thread.
  _free_retired();
  if (channels == _control_active_channels)
    return; // back to the active size: any staged model is dropped (freed here)
  auto restore = [&](std::unique_ptr<StagedSlimModel> staged) {
    _control_staged_channels = staged->channels;
    _control_has_staged = true;
    _pending_store_release(std::move(staged));
  };
  // Same widths as the already staged model: put it back instead of building again.
  if (previous && previous->channels == channels)
  {
    restore(std::move(previous));
    return;
  }
  auto staged = std::make_unique<StagedSlimModel>();
  try
  {
    staged->model = _create_wavenet_for_channels(channels);
    staged->channels = channels;
    const int maxBufferSize = _reset_max_buffer_size.load(std::memory_order_acquire);
    if (maxBufferSize > 0)
      staged->model->Reset(_reset_sample_rate.load(std::memory_order_acquire), maxBufferSize);
  }
  catch (...)
  {
    // A failed build puts the earlier staged model back before rethrowing, leaving the slot as it
    // was.
    if (previous)
      restore(std::move(previous));
    throw;
  }
  restore(std::move(staged));
}

void SlimmableWavenet::SetSlimmableSize(double size)
{
  // Several sizes in one breakpoint interval map to the same widths, so only the first of them
  // builds anything.
  _stage_rebuild_model(_get_channels_for_slimmable_size(size));
}

void SlimmableWavenet::process(double** input, double** output, int num_frames)
{
  // The exchange empties the slot, which is how the control side later learns of the take.
  if (StagedSlimModel* staged = _pending_exchange_take_acq_rel())
  {
    // The old model goes to the control side, which frees it on its next call.
    StagedSlimModel* previous = _active.release();
    _active.reset(staged);
    _retire(previous);
  }
  _active->model->process(input, output, num_frames);
}

// Frees retired models, since process() is not running. It then stores the rate and size so later
// builds reset to them, and resets both the active and any staged model, so a later swap starts
// with a sized model.
void SlimmableWavenet::Reset(double sampleRate, int maxBufferSize)
{
  _free_retired();
  mExternalSampleRate = sampleRate;
  mHasExternalSampleRate = true;
  DSP::SetMaxBufferSize(maxBufferSize);
  _reset_sample_rate.store(sampleRate, std::memory_order_release);
  _reset_max_buffer_size.store(maxBufferSize, std::memory_order_release);
  _active->model->Reset(sampleRate, maxBufferSize);
  if (StagedSlimModel* staged = _pending_load_acquire())
    staged->model->Reset(sampleRate, maxBufferSize);
}

void SlimmableWavenet::prewarm()
{
  _active->model->prewarm();
  // The staged model is still owned by the slot; this only uses it.
  if (StagedSlimModel* staged = _pending_load_acquire())
    staged->model->prewarm();
}

// Applies to the base, the active model and the staged model. Models built later read it through
// GetPrewarmOnReset.
void SlimmableWavenet::SetPrewarmOnReset(bool prewarmOnReset)
{
  DSP::SetPrewarmOnReset(prewarmOnReset);
  if (_active)
    _active->model->SetPrewarmOnReset(prewarmOnReset);
  if (StagedSlimModel* staged = _pending_load_acquire())
    staged->model->SetPrewarmOnReset(prewarmOnReset);
}

void SlimmableWavenet::_pending_store_release(std::unique_ptr<StagedSlimModel> staged)
{
  // Overwrites without freeing; every caller has emptied the slot first.
  _pending.store(staged.release(), std::memory_order_release);
}

SlimmableWavenet::StagedSlimModel* SlimmableWavenet::_pending_load_acquire() const
{
  return _pending.load(std::memory_order_acquire);
}

SlimmableWavenet::StagedSlimModel* SlimmableWavenet::_pending_exchange_take_acq_rel()
{
  return _pending.exchange(nullptr, std::memory_order_acq_rel);
}

void SlimmableWavenet::_pending_clear_release()
{
  // The unique_ptr frees the taken model at scope end; an empty slot yields null and frees
  // nothing.
  std::unique_ptr<StagedSlimModel> dropped(_pending.exchange(nullptr, std::memory_order_acq_rel));
}

void SlimmableWavenet::_retire(StagedSlimModel* model)
{
  // Links the model to the current top, then swings the top to it. A failed compare-exchange
  // reloads top, so the retry relinks to the new top. The release ordering publishes the link to
  // the acquire exchange in _free_retired.
  StagedSlimModel* top = _retired.load(std::memory_order_relaxed);
  do
    model->next_retired = top;
  while (!_retired.compare_exchange_weak(top, model, std::memory_order_release, std::memory_order_relaxed));
}

void SlimmableWavenet::_free_retired()
{
  // Takes the whole list in one exchange. Each node's link is read before its unique_ptr frees it
  // at the end of the iteration.
  StagedSlimModel* next = _retired.exchange(nullptr, std::memory_order_acquire);
  while (next != nullptr)
  {
    std::unique_ptr<StagedSlimModel> retired(next);
    next = retired->next_retired;
  }
}

} // namespace slimmable_wavenet
} // namespace nam

namespace
{
// A file may name this architecture directly ("SlimmableWavenet"); a "WaveNet" file whose
// layer arrays ask for slicing reaches the same parser through the WaveNet entry point.
nam::ConfigParserHelper _register_SlimmableWavenet("SlimmableWavenet", nam::slimmable_wavenet::create_config);
}
NAM_DEFINE_ARCHITECTURE_ANCHOR(slimmable_wavenet)
