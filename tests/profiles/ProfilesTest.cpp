// The twenty shipped profiles, read from assets/profiles/ the way the resource table
// embeds them: the exact file form the exporter promises, the runtime's output against
// the training tool's PyTorch reference excerpts, and that the set is twenty sounds.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nam/dsp.h"
#include "nam/get_dsp.h"
#include "nam/wavenet/a2_fast.h"
#include "nam/wavenet/a2_fast_model.h"

namespace
{
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Every profile is run and measured at this rate, and the shipped files must declare it as
// sample_rate.
constexpr double kRate = 48000.0;
constexpr int kShippedProfileCount = 20;

const fs::path kProfilesDir = HALVORN_PROFILES_DIR;
const fs::path kFixturesDir = HALVORN_PROFILE_FIXTURES_DIR;

// Binary mode keeps the bytes as stored; a file that cannot be opened reads as an empty string.
std::string readText(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<double> readFloat32(const fs::path& path)
{
  const std::string bytes = readText(path);
  // Trailing bytes too few to make a whole sample are dropped.
  std::vector<double> samples(bytes.size() / 4);
  for (size_t i = 0; i < samples.size(); ++i)
  {
    // Little-endian float32 on every machine this runs on; assemble explicitly anyway.
    uint32_t bits = 0;
    // The word is built from the highest byte down: bytes 00 00 80 3F give 0x3F800000, which
    // memcpy turns into 1.0f.
    for (int b = 3; b >= 0; --b)
      bits = (bits << 8) | static_cast<unsigned char>(bytes[4 * i + static_cast<size_t>(b)]);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    samples[i] = value;
  }
  return samples;
}

std::vector<fs::path> shippedProfiles()
{
  std::vector<fs::path> files;
  // Only .nam files directly inside the folder are taken, and the sort makes their order, and so
  // the traces, independent of the file system.
  for (const auto& entry : fs::directory_iterator(kProfilesDir))
    if (entry.path().extension() == ".nam")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

/// True when `text` has no whitespace outside its JSON strings.
bool isCompactJson(const std::string& text)
{
  // Only spaces, tabs, carriage returns and line feeds count as whitespace here.
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i)
  {
    const char c = text[i];
    if (inString)
    {
      // After a backslash the next character is skipped, so an escaped quote does not end the
      // string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    }
    else if (c == '"')
      inString = true;
    else if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
      return false;
  }
  return true;
}

// ordered_json keeps keys in file order, so comparing this list checks their order as well as
// their names.
std::vector<std::string> keysOf(const ordered_json& object)
{
  std::vector<std::string> keys;
  for (const auto& item : object.items())
    keys.push_back(item.key());
  return keys;
}

/// Runs `input` through `model` in blocks whose sizes cycle through `blockSizes`.
std::vector<double> render(nam::DSP& model, const std::vector<double>& input, const std::vector<int>& blockSizes)
{
  std::vector<double> output(input.size());
  std::vector<double> in, out;
  size_t position = 0;
  for (size_t b = 0; position < input.size(); ++b)
  {
    // Sizes repeat in order and the last block is cut to what remains: 100 samples with {1, 37,
    // 512} go as 1, 37 and 62.
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(blockSizes[b % blockSizes.size()]),
                                                    input.size() - position));
    in.assign(input.begin() + static_cast<std::ptrdiff_t>(position),
              input.begin() + static_cast<std::ptrdiff_t>(position) + n);
    out.assign(static_cast<size_t>(n), 0.0);
    double* inPtr = in.data();
    double* outPtr = out.data();
    model.process(&inPtr, &outPtr, n);
    std::copy(out.begin(), out.end(), output.begin() + static_cast<std::ptrdiff_t>(position));
    position += static_cast<size_t>(n);
  }
  return output;
}

double rms(const std::vector<double>& v, size_t from = 0)
{
  double sum = 0.0;
  for (size_t i = from; i < v.size(); ++i)
    sum += v[i] * v[i];
  // When from equals the length, the mean is 0/0 and the result is NaN.
  return std::sqrt(sum / static_cast<double>(v.size() - from));
}

double decibels(double amplitude)
{
  // The tiny offset keeps silence finite: zero amplitude gives -600 dB rather than minus infinity.
  return 20.0 * std::log10(amplitude + 1e-30);
}

/// Total harmonic distortion in percent of a 1 kHz tone: harmonics 2 to 20 against the
/// fundamental, each the energy of a Hann-windowed DFT within 20 Hz of its frequency.
double thdPercentOf1kHz(const std::vector<double>& y)
{
  const size_t n = y.size();
  // A Hann window spanning all n samples lowers leakage from the fundamental into the harmonic
  // bands.
  std::vector<double> windowed(n);
  for (size_t i = 0; i < n; ++i)
    windowed[i] = y[i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)));
  // For the half second measured below, n = 24000, so bins are 2 Hz apart and the 1 kHz band
  // covers bins 490 to 510.
  const double binHz = kRate / static_cast<double>(n);
  auto bandEnergy = [&](double centreHz) {
    double energy = 0.0;
    const int first = static_cast<int>(std::ceil((centreHz - 20.0) / binHz));
    const int last = static_cast<int>(std::floor((centreHz + 20.0) / binHz));
    for (int bin = first; bin <= last; ++bin)
    {
      // Accumulate with a rotating phasor; renormalised so 24000 steps stay on the unit circle.
      const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * bin / static_cast<double>(n));
      std::complex<double> phasor = 1.0, sum = 0.0;
      for (size_t i = 0; i < n; ++i)
      {
        sum += windowed[i] * phasor;
        phasor *= step;
        // Every 1024 steps the phasor is scaled back to length 1, so rounding cannot make its
        // magnitude drift over the long sum.
        if ((i & 1023) == 1023)
          phasor /= std::abs(phasor);
      }
      energy += std::norm(sum);
    }
    return energy;
  };
  double harmonics = 0.0;
  for (int k = 2; k <= 20; ++k)
    harmonics += bandEnergy(1000.0 * k);
  // Energies add, so the ratio of their square roots compares amplitudes: harmonics at a tenth of
  // the fundamental's amplitude give 10 percent.
  return 100.0 * std::sqrt(harmonics) / (std::sqrt(bandEnergy(1000.0)) + 1e-30);
}

TEST(ShippedProfiles, EveryFileHasTheShippedForm)
{
  const auto files = shippedProfiles();
  EXPECT_EQ(files.size(), static_cast<size_t>(kShippedProfileCount));
  for (const auto& path : files)
  {
    SCOPED_TRACE(path.filename().string());
    const std::string text = readText(path);
    // Whitespace outside strings would mean the file is not in the compact form this test
    // requires.
    EXPECT_TRUE(isCompactJson(text));
    const ordered_json file = ordered_json::parse(text);
    EXPECT_EQ(keysOf(file),
              (std::vector<std::string>{"architecture", "config", "metadata", "sample_rate", "version", "weights"}));
    EXPECT_EQ(file.value("version", ""), "0.7.0");
    EXPECT_EQ(file.value("architecture", ""), "WaveNet");
    EXPECT_TRUE(file["sample_rate"].is_number_integer());
    EXPECT_EQ(file["sample_rate"], 48000);

    // The config is parsed again as plain json for is_a2_shape.
    const json config = json::parse(text)["config"];
    int channels = 0;
    // is_a2_shape tells whether the config has the a2 shape and reports its channel count through
    // the pointer, which must be 3.
    EXPECT_TRUE(nam::wavenet::a2_fast::is_a2_shape(config, &channels));
    EXPECT_EQ(channels, 3);
    EXPECT_TRUE(config["head"].is_null());
    const double headScale = config.value("head_scale", 0.0);
    EXPECT_GE(headScale, 0.0072);
    EXPECT_LE(headScale, 0.0150);

    const auto& weights = file["weights"];
    ASSERT_TRUE(weights.is_array());
    EXPECT_EQ(weights.size(), 1871u);
    EXPECT_TRUE(std::all_of(weights.begin(), weights.end(), [](const auto& w) { return w.is_number(); }));
    // Both values are compared as float, so a head_scale stored at single precision still matches.
    EXPECT_EQ(weights.back().get<float>(), static_cast<float>(headScale));

    const auto& metadata = file["metadata"];
    EXPECT_EQ(keysOf(metadata), (std::vector<std::string>{"date", "gain", "loudness"}));
    EXPECT_EQ(keysOf(metadata["date"]),
              (std::vector<std::string>{"year", "month", "day", "hour", "minute", "second"}));
    for (const auto& part : metadata["date"])
      EXPECT_TRUE(part.is_number_integer());
    const double gain = metadata.value("gain", -1.0);
    const double loudness = metadata.value("loudness", 0.0);
    EXPECT_GE(gain, 0.19);
    EXPECT_LE(gain, 0.91);
    EXPECT_GE(loudness, -20.1);
    EXPECT_LE(loudness, -12.8);
  }
}

TEST(ShippedProfiles, FastPathMatchesTheReferenceExcerpts)
{
  const json manifest = json::parse(readText(kFixturesDir / "manifest.json"));
  const std::vector<double> input = readFloat32(kFixturesDir / manifest.at("input").get<std::string>());
  // The input excerpt must hold exactly the frame count that the manifest declares.
  ASSERT_EQ(input.size(), manifest.at("frames").get<size_t>());

  const auto files = shippedProfiles();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files)
  {
    const std::string name = path.stem().string();
    SCOPED_TRACE(name);
    ASSERT_TRUE(manifest["profiles"].contains(name)) << "no reference excerpt";
    const json& entry = manifest["profiles"][name];
    const std::vector<double> expected = readFloat32(kFixturesDir / entry.at("output").get<std::string>());
    ASSERT_EQ(expected.size(), input.size());
    // The tolerance scales with each profile's own output level, at 1e-4 of its RMS, so a quiet
    // profile is held to a smaller absolute error.
    const double tolerance = 1e-4 * entry.at("output_rms").get<double>();

    // Whole excerpt in one block, then in odd pieces, each from freshly zeroed histories.
    const std::vector<std::vector<int>> splits = {{8192}, {1, 37, 512, 1000, 255}};
    for (const auto& split : splits)
    {
      nam::DspLoadOptions options;
      // Prewarming is off so that Reset leaves the zeroed histories this comparison needs.
      options.prewarm_on_reset = false;
      auto model = nam::get_dsp(path, options);
      // The cast fails unless get_dsp chose the three-channel fast model, so the test measures
      // that path.
      ASSERT_NE(dynamic_cast<nam::wavenet::a2_fast::A2FastModel<3>*>(model.get()), nullptr);
      // The largest block of the split is passed as the maximum block size that Reset prepares
      // for.
      model->Reset(kRate, *std::max_element(split.begin(), split.end()));
      const std::vector<double> actual = render(*model, input, split);
      double worst = 0.0;
      for (size_t i = 0; i < actual.size(); ++i)
        worst = std::max(worst, std::fabs(actual[i] - expected[i]));
      EXPECT_LE(worst, tolerance) << "split of " << split.size() << " sizes";
      std::printf("%-12s %-7s largest difference %.2e of the output RMS\n", name.c_str(),
                  split.size() == 1 ? "whole" : "pieces", worst / entry.at("output_rms").get<double>());
    }
  }
}

TEST(ShippedProfiles, AreTwentyDistinctSounds)
{
  const std::vector<double> clip = readFloat32(kFixturesDir / "validation_input.f32");
  // One second at 48 kHz with amplitude 10^(-12/20), about 0.251, which is a peak of -12 dBFS.
  std::vector<double> sine(static_cast<size_t>(kRate));
  for (size_t i = 0; i < sine.size(); ++i)
    sine[i] = std::pow(10.0, -12.0 / 20.0) * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / kRate);

  struct Measure
  {
    // One row per profile: the settled sine's level in dB, its THD in percent, and the clip's
    // overall level in dB.
    std::string name;
    double sineDb, thdPercent, clipDb;
  };
  std::vector<Measure> measures;
  for (const auto& path : shippedProfiles())
  {
    auto model = nam::get_dsp(path); // prewarmed on reset, as the plug-in runs it
    // Resetting before each render makes the sine and the clip start from the same state, rather
    // than the clip following the sine.
    model->Reset(kRate, 4096);
    const auto sineOut = render(*model, sine, {4096});
    model->Reset(kRate, 4096);
    const auto clipOut = render(*model, clip, {4096});
    const bool finite = std::all_of(sineOut.begin(), sineOut.end(), [](double x) { return std::isfinite(x); })
                        && std::all_of(clipOut.begin(), clipOut.end(), [](double x) { return std::isfinite(x); });
    EXPECT_TRUE(finite) << path.stem();
    // The last half second, after the tone has settled.
    const std::vector<double> settled(sineOut.begin() + static_cast<std::ptrdiff_t>(sineOut.size() / 2), sineOut.end());
    measures.push_back({path.stem().string(), decibels(rms(settled)), thdPercentOf1kHz(settled), decibels(rms(clipOut))});
  }

  std::printf("%-12s %10s %8s %10s\n", "profile", "sine dB", "THD %", "clip dB");
  for (const auto& m : measures)
  {
    std::printf("%-12s %10.2f %8.2f %10.2f\n", m.name.c_str(), m.sineDb, m.thdPercent, m.clipDb);
    EXPECT_GT(m.sineDb, -60.0) << m.name << " is silent on the sine";
    EXPECT_GT(m.clipDb, -60.0) << m.name << " is silent on the clip";
  }
  // Two profiles count as alike only if their sine levels are within 0.5 dB and their THD values
  // are within one percentage point; either difference alone keeps them apart.
  for (size_t a = 0; a < measures.size(); ++a)
    for (size_t b = a + 1; b < measures.size(); ++b)
      EXPECT_FALSE(std::fabs(measures[a].sineDb - measures[b].sineDb) < 0.5
                   && std::fabs(measures[a].thdPercent - measures[b].thdPercent) < 1.0)
          << measures[a].name << " and " << measures[b].name << " sound alike on the 1 kHz sine";
}

} // namespace
