#pragma once

// WaveNet configurations and weights shared by the WaveNet family's tests.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvorn_test
{

/// The shipped profile shape with `channels` = "bottleneck" = channels (3 or 8 take the
/// fast path), written out in full as the profile files write it.
nlohmann::json a2Config(int channels = 3);

/// Weight count of the A2 shape: 1871 for 3 channels, 12146 for 8.
long a2WeightCount(int channels);

/// Deterministic weights uniform in [-scale, scale] (fixed seed per call).
std::vector<float> randomWeights(size_t count, uint32_t seed, float scale = 0.3f);

/// A deterministic test signal: a few sines plus seeded noise, amplitude about 0.5.
std::vector<double> testSignal(size_t frames, uint32_t seed = 7);

/// A complete model document ("version", "architecture", "config", "weights", rate 48000).
nlohmann::json modelDocument(const char* architecture, const nlohmann::json& config,
                             const std::vector<float>& weights, double sampleRate = 48000.0);

} // namespace halvorn_test
