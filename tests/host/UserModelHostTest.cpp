// Users' model files in the pedals, through the VST3 interface: the file goes in through the
// plug-in's saved state (VST3 has no file parameter), as the command line and a restored
// project put it there.
#include "StateElements.h"
#include "VST3TestHost.h"

#include "../../bench/BenchSupport.h"
#include "../nam/AllocationGuard.h"

#include "chain/RBJFilters.h"
#include "files/UserModelState.h"
#include "island/DryPath.h"
#include "island/ResamplingNAM.h"

#include <nam/activations.h>
#include <nam/dsp.h>
#include <nam/get_dsp.h>
#include <nam/registry.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

using halvorn::testhost::builtBundle;
using nlohmann::json;

namespace
{
constexpr int kPedalAMix = 2, kPedalBBypass = 6, kGateActive = 8, kTight = 9;
constexpr int blockSize = 256;

json fixture (const char* relative)
{
    std::ifstream in (std::string (HALVORN_NAM_FIXTURES_DIR) + "/" + relative);
    return json::parse (in);
}

json withRate (json document, double rate)
{
    if (rate > 0.0)
        document["sample_rate"] = rate;
    else
        document.erase ("sample_rate");
    return document;
}

/** The general engine's wide shape (two arrays, 16 and 8 channels, tanh). */
json wideWaveNet()
{
    return halvorn_bench::modelDocument ("WaveNet", halvorn_bench::wideWaveNetConfig(),
                                         halvorn_bench::uniformWeights (halvorn_bench::wideWaveNetWeights, 0.08f, 5));
}

/** A WaveNet whose one array may run at 2 or 4 channels. */
json slimmableWaveNet()
{
    const json array = { { "input_size", 1 },  { "condition_size", 1 }, { "channels", 4 },      { "bottleneck", 4 },
                         { "kernel_size", 2 }, { "dilations", { 1, 2 } }, { "activation", "Tanh" }, { "head_size", 1 },
                         { "head_bias", true },
                         { "slimmable", { { "method", "slice_channels_uniform" }, { "kwargs", { { "allowed_channels", { 2, 4 } } } } } } };
    // Rechannel 4, per layer conv 2·4·4 + bias 4, mix-in 4, 1x1 4·4 + bias 4; head 4 + 1.
    const long weights = 4 + 2 * (32 + 4 + 4 + 16 + 4) + 4 + 1;
    return halvorn_bench::modelDocument ("WaveNet", { { "layers", { array } }, { "head_scale", 1.0 } },
                                         halvorn_bench::uniformWeights ((size_t) weights + 1, 0.4f, 9));
}

json container()
{
    return { { "version", "0.7.0" },
             { "architecture", "SlimmableContainer" },
             { "config",
               { { "submodels",
                   { { { "max_value", 0.5 }, { "model", fixture ("other_models/convnet_plain.nam") } },
                     { { "max_value", 1.0 }, { "model", fixture ("wavenet/two_arrays.nam") } } } } } },
             { "weights", json::array() },
             { "sample_rate", 48000 } };
}

struct ModelCase
{
    const char* name;
    std::function<json()> document;
    double declaredRate; // written into the file; 0: none (the model runs at 48 kHz)
};

const ModelCase modelCases[] = {
    { "WaveNet16x8Tanh", wideWaveNet, 48000.0 },
    { "Lstm", [] { return fixture ("other_models/lstm_one_layer.nam"); }, 44100.0 },
    { "ConvNet", [] { return fixture ("other_models/convnet_plain.nam"); }, 32000.0 },
    { "Linear", [] { return fixture ("other_models/linear_short_bias.nam"); }, 0.0 },
    { "SlimmableWaveNet", slimmableWaveNet, 96000.0 },
    { "Container", container, 48000.0 },
};

/** A model file in a fresh temporary folder, removed with the object. */
struct TemporaryModelFile
{
    juce::TemporaryFile folder;
    juce::File file;

    explicit TemporaryModelFile (const std::string& bytes, const juce::String& name = "capture.nam")
    {
        folder.getFile().createDirectory();
        file = folder.getFile().getChildFile (name);
        file.replaceWithData (bytes.data(), bytes.size());
    }
    ~TemporaryModelFile() { folder.getFile().deleteRecursively(); }
};

void setParameter (juce::AudioPluginInstance& plugin, int index, float normalised)
{
    plugin.getParameters()[index]->setValueNotifyingHost (normalised);
}

/** Pedal A fully wet, Pedal B bypassed, gate off, tight at its floor; tone, mid and output
    stay at their neutral defaults. */
void isolatePedalA (juce::AudioPluginInstance& plugin)
{
    setParameter (plugin, kPedalAMix, 1.0f);
    setParameter (plugin, kPedalBBypass, 1.0f);
    setParameter (plugin, kGateActive, 0.0f);
    setParameter (plugin, kTight, 0.0f);
}

/** Names a file for a pedal in the plug-in's state, as the command line does. */
void loadThroughState (juce::AudioPluginInstance& plugin, int pedal, const juce::File& file)
{
    halvorn_test::addToState (plugin, quenmar_sound::userModelState::pathElement (pedal, file.getFullPathName()));
}

/** How many USERMODEL elements the plug-in's state carries. */
int userModelElements (juce::AudioPluginInstance& plugin)
{
    return halvorn_test::elementsInState (plugin, quenmar_sound::userModelState::elementTag);
}

std::vector<float> testInput (double rate, int frames)
{
    std::vector<float> x ((size_t) frames);
    const auto noise = halvorn_bench::noise (frames);
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / rate;
        x[(size_t) i] = (float) (0.3 * std::sin (2.0 * M_PI * 196.0 * t) + 0.1 * std::sin (2.0 * M_PI * 1500.0 * t)
                                 + 0.1 * noise[(size_t) i]);
    }
    return x;
}

/** The left output of the plug-in for x in both channels, from a fresh preparation (which
    builds the pedals' models synchronously). */
std::vector<float> render (juce::AudioPluginInstance& plugin, double rate, const std::vector<float>& x)
{
    plugin.releaseResources();
    plugin.prepareToPlay (rate, blockSize);
    std::vector<float> y (x.size());
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    for (size_t start = 0; start + blockSize <= x.size(); start += blockSize)
    {
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, x.data() + start, blockSize);
        plugin.processBlock (buffer, midi);
        std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize, y.begin() + (long) start);
    }
    return y;
}

/** What the plug-in must give with Pedal A isolated: the runtime's own model, run at its
    rate through the island, between the chain's fixed filters (tight floor before it; Pedal
    B's whole-sample delay, the neutral tone section and the DC blocker after it). */
std::vector<float> reference (const json& document, double modelRate, double rate, const std::vector<float>& x,
                              int pedalBDelay)
{
    nam::DspLoadOptions options;
    options.prewarm_on_reset = false;
    auto model = nam::get_dsp (document, options);
    if (auto* slimmable = dynamic_cast<nam::SlimmableModel*> (model.get()))
        slimmable->SetSlimmableSize (0.0);
    model->SetPrewarmOnReset (false);
    ResamplingNAM pedal (std::move (model), rate, modelRate);
    pedal.Reset (rate, blockSize);
    pedal.prewarm();

    quenmar_sound::RBJHighPass tight;
    tight.setParams (rate, 0.0, 0.7071);
    quenmar_sound::RBJBiquad dc;
    dc.setCoefficients (quenmar_sound::rbj::highPass (rate, 20.0f));

    std::vector<double> wet;
    std::vector<double> chain ((size_t) blockSize), out ((size_t) blockSize);
    for (size_t start = 0; start + blockSize <= x.size(); start += blockSize)
    {
        for (int i = 0; i < blockSize; ++i)
            chain[(size_t) i] = (double) x[start + (size_t) i];
        tight.process (chain.data(), blockSize);
        pedal.getIsland().process (*pedal.getInnerModel(), chain.data(), out.data(), blockSize);
        wet.insert (wet.end(), out.begin(), out.end());
    }
    std::vector<float> y (wet.size());
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = dc.process (i >= (size_t) pedalBDelay ? (float) wet[i - (size_t) pedalBDelay] : 0.0f);
    return y;
}

float peakOf (const std::vector<float>& y)
{
    float peak = 0.0f;
    for (float v : y)
        peak = std::max (peak, std::abs (v));
    return peak;
}

float maxDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    float worst = 0.0f;
    for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
        worst = std::max (worst, std::abs (a[i] - b[i]));
    return worst;
}

class UserModelThroughVst3 : public testing::TestWithParam<ModelCase>
{
protected:
    // The runtime as the plug-in configures it: its fast tanh approximation on.
    static void SetUpTestSuite()
    {
        nam::register_builtin_architectures();
        nam::activations::Activation::enable_fast_tanh();
    }
};
} // namespace

TEST_P (UserModelThroughVst3, PlaysLikeTheRuntimeAtTheFilesRateWithThatRatesLatency)
{
    const auto& c = GetParam();
    const auto document = withRate (c.document(), c.declaredRate);
    const double modelRate = c.declaredRate > 0.0 ? c.declaredRate : 48000.0;
    TemporaryModelFile file (document.dump());

    for (const double rate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        halvorn::testhost::VST3TestHost host;
        auto plugin = host.load (builtBundle(), rate, blockSize);
        plugin->prepareToPlay (rate, blockSize);
        isolatePedalA (*plugin);
        loadThroughState (*plugin, 0, file.file);

        const auto x = testInput (rate, 24 * blockSize);
        const auto y = render (*plugin, rate, x);
        halvorn::testhost::pumpMessages (50);

        // Each pedal reports the nearest whole sample of its own island's delay; Pedal B
        // plays its 48 kHz built-in profile.
        const int latencyA = quenmar_sound::IslandLinearResponse::measure (rate, modelRate).latencySamples();
        const int latencyB = quenmar_sound::IslandLinearResponse::measure (rate, 48000.0).latencySamples();
        EXPECT_EQ (plugin->getLatencySamples(), latencyA + latencyB);
        if (modelRate == rate)
        {
            EXPECT_EQ (latencyA, 0);
        }

        // The same arithmetic in the same order on the same blocks, in another build of
        // the same code: only float rounding may differ, so 1e-5 of the output's peak
        // (about a hundred float steps at full scale) bounds it; a sample of delay, a
        // wrong rate or a missing filter costs orders of magnitude more.
        const auto expected = reference (document, modelRate, rate, x, latencyB);
        const float peak = peakOf (expected);
        ASSERT_GT (peak, 1.0e-3f);
        RecordProperty ("maxDifferenceOverPeak" + std::to_string ((int) rate), juce::String (maxDifference (y, expected) / peak).toStdString());
        EXPECT_LE (maxDifference (y, expected), 1.0e-5f * peak) << c.name;
        plugin->releaseResources();
    }
}

INSTANTIATE_TEST_SUITE_P (Architectures, UserModelThroughVst3, testing::ValuesIn (modelCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (UserModelState, ProjectRestoredInASecondInstanceSoundsTheSameAfterTheFileIsDeleted)
{
    nam::register_builtin_architectures();
    constexpr double rate = 44100.0;
    auto file = std::make_unique<TemporaryModelFile> (withRate (wideWaveNet(), 48000.0).dump(), "my amp é+&#.nam");

    halvorn::testhost::VST3TestHost host;
    auto first = host.load (builtBundle(), rate, blockSize);
    first->prepareToPlay (rate, blockSize);
    isolatePedalA (*first);
    loadThroughState (*first, 0, file->file);
    const auto x = testInput (rate, 16 * blockSize);
    const auto original = render (*first, rate, x);

    juce::MemoryBlock project;
    first->getStateInformation (project);
    file.reset();

    auto second = host.load (builtBundle(), rate, blockSize);
    second->prepareToPlay (rate, blockSize);
    second->setStateInformation (project.getData(), (int) project.getSize());
    EXPECT_EQ (maxDifference (render (*second, rate, x), original), 0.0f);
    EXPECT_GT (peakOf (original), 1.0e-3f);
    EXPECT_EQ (userModelElements (*second), 1);

    // Saved again, the state still names the file and carries its bytes.
    const auto a = halvorn::testhost::getComponentState (*first);
    const auto b = halvorn::testhost::getComponentState (*second);
    EXPECT_EQ (a, b);
}

TEST (UserModelFiles, HostileFilesLeaveThePedalPlayingWithoutAllocatingOnTheAudioThread)
{
    constexpr double rate = 48000.0;
    const auto good = fixture ("other_models/convnet_plain.nam").dump();
    auto tooLarge = [] {
        // A few megabytes of valid JSON whose weights do not fit the model: read and
        // parsed in full before the runtime refuses it.
        auto document = fixture ("other_models/linear_short_bias.nam");
        document["weights"] = halvorn_bench::uniformWeights (400000, 0.5f, 3);
        return document.dump();
    };
    auto hostileShape = [] {
        auto document = fixture ("other_models/convnet_plain.nam");
        document["config"]["dilations"] = { 1, 100000000 };
        return document.dump();
    };
    struct Hostile
    {
        const char* name;
        std::string bytes;
    };
    const Hostile files[] = {
        { "Broken", "{\"version\": \"0.7.0\", \"architecture\": " },
        { "Truncated", good.substr (0, good.size() / 2) },
        { "Binary", std::string ("\x00\xff\xfe{[\x01", 6) },
        { "Whitespace", " " },
        { "Stereo", fixture ("other_models/lstm_two_layers_two_outputs.nam").dump() },
        { "LowRate", withRate (fixture ("other_models/convnet_plain.nam"), 10.0).dump() },
        { "HostileShape", hostileShape() },
        { "Large", tooLarge() },
    };

    halvorn::testhost::VST3TestHost host;
    auto plugin = host.load (builtBundle(), rate, blockSize);
    setParameter (*plugin, kPedalAMix, 1.0f);
    plugin->prepareToPlay (rate, blockSize);
    const auto x = testInput (rate, blockSize);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    // Blocks for `ms` of wall time, or until the pedal has settled (its state names no
    // user file) when untilRefused; the counts of what the audio thread did.
    struct Counts
    {
        size_t blocks = 0, allocations = 0, frees = 0, locks = 0;
        double energy = 0.0;
        bool refused = false;
    };
    auto play = [&] (double ms, bool untilRefused) {
        Counts counts;
        const double end = juce::Time::getMillisecondCounterHiRes() + ms;
        while (juce::Time::getMillisecondCounterHiRes() < end)
        {
            for (int block = 0; block < 20; ++block)
            {
                for (int ch = 0; ch < 2; ++ch)
                    buffer.copyFrom (ch, 0, x.data(), blockSize);
                halvorn_test::ScopedNoAllocation guard;
                plugin->processBlock (buffer, midi);
                counts.allocations += guard.allocations();
                counts.frees += guard.frees();
                counts.locks += guard.locks();
                counts.blocks += 1;
                counts.energy += buffer.getRMSLevel (0, 0, blockSize);
            }
            if (untilRefused && userModelElements (*plugin) == 0)
            {
                counts.refused = true;
                break;
            }
        }
        return counts;
    };

    // What JUCE's VST3 hosting itself costs per block, with no load under way: the
    // plug-in's share must stay nothing while files load and fail.
    play (100.0, false);
    const auto idle = play (300.0, false);
    ASSERT_GT (idle.blocks, 0u);
    const auto perBlock = [&idle] (size_t count) { return (double) count / (double) idle.blocks; };
    const auto latency = plugin->getLatencySamples();
    auto expectNothingAdded = [&] (const Counts& during) {
        EXPECT_TRUE (during.refused) << "the file was refused in time";
        EXPECT_GT (during.energy, 0.0) << "the pedal kept playing";
        EXPECT_EQ (plugin->getLatencySamples(), latency);
        if (halvorn_test::ScopedNoAllocation::available())
        {
            EXPECT_EQ ((double) during.allocations, perBlock (idle.allocations) * (double) during.blocks);
            EXPECT_EQ ((double) during.frees, perBlock (idle.frees) * (double) during.blocks);
            EXPECT_EQ ((double) during.locks, perBlock (idle.locks) * (double) during.blocks);
        }
    };
    for (const auto& hostile : files)
    {
        SCOPED_TRACE (hostile.name);
        TemporaryModelFile file (hostile.bytes);
        loadThroughState (*plugin, 0, file.file);
        expectNothingAdded (play (20000.0, true));
    }

    // A file far beyond the size limit is refused before it is read (a sparse file).
    TemporaryModelFile enormous ("{");
    std::filesystem::resize_file (enormous.file.getFullPathName().toStdString(), std::uintmax_t { 1 } << 31);
    loadThroughState (*plugin, 0, enormous.file);
    expectNothingAdded (play (20000.0, true));
    plugin->releaseResources();
}
