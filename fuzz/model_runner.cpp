/*
 * Runs a loaded model the way a host would. exercise_model first decides whether a non-finite
 * sample counts as a fault, then resets the model, processes three blocks, prewarms when the
 * budget allows, and processes again; for a slimmable model it repeats at two sizes. load hands
 * the document to get_dsp with prewarm-on-reset off. wavenet_weight_count parses a WaveNet config
 * and builds its layer arrays and head to add up their weight counts.
 */
#include "model_runner.h"
#include "nam/wavenet/config.h"
#include "nam/wavenet/wavenet.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nam/get_dsp.h"
#include "nam/linear.h"
#include "nam/lstm.h"

namespace halvorn_fuzz
{
namespace
{
constexpr int kBlockSize = 64;
// Samples times weights a prewarm may cost before it is skipped as too slow for fuzzing.
constexpr double kPrewarmBudget = 3.0e6;

// An LSTM's hidden state stays within [-1, 1] and a Linear model is a finite sum, so with
// finite weights below this size their output cannot overflow a float: a non-finite sample
// is a fault, not arithmetic.
constexpr double kBoundedWeight = 1.0e15;

// Returns false for any model that is not an LSTM or Linear, and for a document without a
// "weights" array; the WaveNet fuzzer passes an empty object, so it always gets false. A NaN entry
// fails the `<` test and also gives false.
bool outputMustBeFinite(nam::DSP& model, const nlohmann::json& document)
{
  if (dynamic_cast<nam::lstm::LSTM*>(&model) == nullptr && dynamic_cast<nam::Linear*>(&model) == nullptr)
    return false;
  const auto weights = document.find("weights");
  if (weights == document.end() || !weights->is_array())
    return false;
  for (const nlohmann::json& w : *weights)
    if (!w.is_number() || !(std::fabs(w.get<double>()) < kBoundedWeight))
      return false;
  return true;
}

void processBlocks(nam::DSP& model, bool mustBeFinite)
{
  const size_t inputs = static_cast<size_t>(model.NumInputChannels());
  const size_t outputs = static_cast<size_t>(model.NumOutputChannels());
  std::vector<std::vector<double>> in(inputs, std::vector<double>(kBlockSize));
  std::vector<std::vector<double>> out(outputs, std::vector<double>(kBlockSize));
  std::vector<double*> inPointers;
  std::vector<double*> outPointers;
  for (auto& channel : in)
    inPointers.push_back(channel.data());
  for (auto& channel : out)
    outPointers.push_back(channel.data());

  // t runs on across all three blocks, so the sine continues without a jump where one block ends
  // and the next begins.
  long t = 0;
  for (int frames : {kBlockSize, 17, kBlockSize})
  {
    // Only the first `frames` samples are rewritten; in the 17-frame block the rest of each
    // 64-sample buffer keeps the previous block's values.
    for (size_t c = 0; c < inputs; ++c)
      for (int i = 0; i < frames; ++i)
        in[c][static_cast<size_t>(i)] = 0.5 * std::sin(0.05 * static_cast<double>(t + i) + static_cast<double>(c));
    t += frames;
    model.process(inPointers.data(), outPointers.data(), frames);
    for (size_t c = 0; c < outputs; ++c)
      for (int i = 0; i < frames; ++i)
        if (mustBeFinite && !std::isfinite(out[c][static_cast<size_t>(i)]))
        {
          std::fprintf(stderr, "non-finite output %g at channel %zu, frame %d\n", out[c][static_cast<size_t>(i)], c, i);
          std::abort();
        }
  }
}
} // namespace

std::unique_ptr<nam::DSP> load(const nlohmann::json& document)
{
  return nam::get_dsp(document, nam::DspLoadOptions{false});
}

void exercise_model(nam::DSP& model, const nlohmann::json& document, size_t weightCount)
{
  const bool mustBeFinite = outputMustBeFinite(model, document);
  model.Reset(48000.0, kBlockSize);
  processBlocks(model, mustBeFinite);
  // Example: 1000 prewarm samples and 2999 weights cost 1000 * 3000 = 3e6, exactly the budget, so
  // prewarm runs; one more weight skips it. The +1 keeps the cost nonzero when weightCount is 0.
  const double prewarmCost = static_cast<double>(model.GetPrewarmSamples()) * static_cast<double>(weightCount + 1);
  if (prewarmCost <= kPrewarmBudget)
    model.prewarm();
  processBlocks(model, mustBeFinite);
  if (auto* slimmable = dynamic_cast<nam::SlimmableModel*>(&model))
  {
    // Runs after the default-size pass; the model is left at size 0.5.
    for (double size : {0.0, 0.5})
    {
      slimmable->SetSlimmableSize(size);
      processBlocks(model, mustBeFinite);
    }
  }
}

size_t wavenet_weight_count(const nlohmann::json& config, double sampleRate)
{
  const nam::wavenet::WaveNetConfig parsed = nam::wavenet::parse_config_json(config, sampleRate);
  // Starts at 1 for head_scale. Each LayerArray and Head is constructed only to ask its count.
  long count = 1;
  for (const auto& params : parsed.layer_array_params)
    count += nam::wavenet::detail::LayerArray(params).get_num_weights();
  if (parsed.with_head && parsed.head_params)
    count += nam::wavenet::detail::Head(*parsed.head_params).get_num_weights();
  return static_cast<size_t>(count);
}

} // namespace halvorn_fuzz
