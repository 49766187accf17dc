#pragma once

// Small models for the runtime's tests.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nam/dsp.h"

namespace halvorn_test
{

/// Counts process() calls and frames; GetPrewarmSamples() returns what it is given.
class CountingModel : public nam::DSP
{
public:
  CountingModel(int inputs, int outputs, int prewarmSamples)
  : nam::DSP(inputs, outputs, 48000.0)
  , mPrewarmSamples(prewarmSamples)
  {
  }
  void process(double** input, double** output, int num_frames) override
  {
    ++calls;
    callFrames.push_back(num_frames);
    if (throwOnProcess)
      throw std::runtime_error("process failed");
    nam::DSP::process(input, output, num_frames);
  }
  int GetPrewarmSamples() override { return mPrewarmSamples; }
  void SetMaxBufferSize(int maxBufferSize) override
  {
    maxBufferSizeCalls.push_back(maxBufferSize);
    nam::DSP::SetMaxBufferSize(maxBufferSize);
  }

  int calls = 0;
  std::vector<int> callFrames;
  std::vector<int> maxBufferSizeCalls;
  bool throwOnProcess = false;

private:
  int mPrewarmSamples;
};

/// A nam::Buffer whose output is the sum of the last `receptiveField` input samples of
/// channel 0: exercises the history window across growth and rewinds.
class WindowSumModel : public nam::Buffer
{
public:
  explicit WindowSumModel(int receptiveField)
  : nam::Buffer(1, 1, receptiveField, 48000.0)
  {
  }
  void process(double** input, double** output, int num_frames) override;

  size_t historySize() const { return mInputBuffers[0].size(); }
  bool historyIsSilent() const;
  long offset() const { return static_cast<long>(mInputBufferOffset); }
};

/// The "TestGain" architecture, registered by a static registrar in TestModels.cpp.
/// "config": {"inputs": n, "outputs": n, "prewarm_samples": n, "submodel": <model document>},
/// every key optional. Weights: exactly one, the gain.
class TestGainModel : public nam::DSP
{
public:
  TestGainModel(int inputs, int outputs, double sampleRate, float gain, int prewarmSamples,
                std::unique_ptr<nam::DSP> submodel);
  void process(double** input, double** output, int num_frames) override;
  int GetPrewarmSamples() override { return mPrewarmSamples; }
  void SetPrewarmOnReset(bool prewarmOnReset) override;

  float gain() const { return mGain; }
  const nam::DSP* submodel() const { return mSubmodel.get(); }

private:
  float mGain;
  int mPrewarmSamples;
  std::unique_ptr<nam::DSP> mSubmodel;
};

/// A valid in-memory "TestGain" model document.
nlohmann::json gainDocument(float gain = 0.5f);

} // namespace halvorn_test
