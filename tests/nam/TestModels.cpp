/*
 * Defines small models and a registered "TestGain" architecture for the runtime's tests.
 * WindowSumModel uses nam::Buffer's history. Each process call first appends input through
 * _update_buffers_, then sums a window ending at the current offset, then advances. The registrar
 * builds a TestGainConfig from a document's "config". Its create turns the single weight into a
 * TestGainModel and loads any nested "submodel" document through nam::get_dsp.
 */
#include "TestModels.h"

#include <stdexcept>

#include "nam/get_dsp.h"
#include "nam/registry.h"

namespace halvorn_test
{

void WindowSumModel::process(double** input, double** output, int num_frames)
{
  _update_buffers_(input, num_frames);
  const std::vector<float>& history = mInputBuffers[0];
  for (int j = 0; j < num_frames; ++j)
  {
    // This is frame j's index in the history. With receptive field 3 and offset 10, frame 0 sums
    // history[8], [9] and [10].
    const long end = static_cast<long>(mInputBufferOffset) + j;
    double sum = 0.0;
    for (long i = end - mReceptiveField + 1; i <= end; ++i)
      sum += history[static_cast<size_t>(i)];
    // Results pass through the float mOutputBuffers before being copied out as doubles, so they
    // are rounded to float.
    mOutputBuffers[0][static_cast<size_t>(j)] = static_cast<float>(sum);
  }
  for (int j = 0; j < num_frames; ++j)
    output[0][j] = mOutputBuffers[0][static_cast<size_t>(j)];
  _advance_input_buffer_(num_frames);
}

bool WindowSumModel::historyIsSilent() const
{
  // An empty history also counts as silent.
  for (float x : mInputBuffers[0])
    if (x != 0.0f)
      return false;
  return true;
}

TestGainModel::TestGainModel(int inputs, int outputs, double sampleRate, float gain, int prewarmSamples,
                             std::unique_ptr<nam::DSP> submodel)
: nam::DSP(inputs, outputs, sampleRate)
, mGain(gain)
, mPrewarmSamples(prewarmSamples)
, mSubmodel(std::move(submodel))
{
}

void TestGainModel::process(double** input, double** output, int num_frames)
{
  // The base class fills the output first, and the gain is then applied to every output channel.
  nam::DSP::process(input, output, num_frames);
  for (int c = 0; c < NumOutputChannels(); ++c)
    for (int i = 0; i < num_frames; ++i)
      output[c][i] *= mGain;
}

void TestGainModel::SetPrewarmOnReset(bool prewarmOnReset)
{
  nam::DSP::SetPrewarmOnReset(prewarmOnReset);
  // The setting is forwarded so the nested model follows it too; without a submodel only this
  // model's flag changes.
  if (mSubmodel)
    mSubmodel->SetPrewarmOnReset(prewarmOnReset);
}

namespace
{
class TestGainConfig : public nam::ModelConfig
{
public:
  // Each missing key falls back to one input, one output, no prewarm and a null submodel.
  explicit TestGainConfig(const nlohmann::json& config)
  : mInputs(config.value("inputs", 1))
  , mOutputs(config.value("outputs", 1))
  , mPrewarmSamples(config.value("prewarm_samples", 0))
  , mSubmodel(config.value("submodel", nlohmann::json()))
  {
  }

  std::unique_ptr<nam::DSP> create(std::vector<float> weights, double sampleRate) override
  {
    if (weights.size() != 1)
      throw std::runtime_error("TestGain expects 1 weight, got " + std::to_string(weights.size()));
    // Sub-models load through the document entry point, as composite architectures do.
    std::unique_ptr<nam::DSP> submodel = mSubmodel.is_null() ? nullptr : nam::get_dsp(mSubmodel);
    return std::make_unique<TestGainModel>(mInputs, mOutputs, sampleRate, weights[0], mPrewarmSamples,
                                           std::move(submodel));
  }

private:
  int mInputs;
  int mOutputs;
  int mPrewarmSamples;
  nlohmann::json mSubmodel;
};

std::unique_ptr<nam::ModelConfig> createTestGainConfig(const nlohmann::json& config, double)
{
  return std::make_unique<TestGainConfig>(config);
}

// Registers "TestGain" during static initialization, before any test loads a document.
nam::ConfigParserHelper registerTestGain("TestGain", createTestGainConfig);
} // namespace

nlohmann::json gainDocument(float gain)
{
  // The empty config object makes every TestGainConfig default apply, and the one weight becomes
  // the gain.
  return {{"version", "0.7.0"},
          {"architecture", "TestGain"},
          {"config", nlohmann::json::object()},
          {"weights", {gain}},
          {"sample_rate", 48000}};
}

} // namespace halvorn_test
