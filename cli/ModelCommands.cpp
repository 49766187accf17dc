// `halvorn inspect MODEL.nam` and `halvorn bench MODEL.nam`: any model file through the
// runtime's own loader, so what they report is what the plug-in would build.
#include "CliError.h"
#include "Commands.h"

#include "files/UserModelFile.h"

#include <nam/container.h>
#include <nam/dsp.h>
#include <nam/get_dsp.h>
#include <kernels/isa.h>
#include <nam/slimmable_wavenet.h>
#include <nam/version.h>
#include <nam/wavenet/a2_fast_model.h>
#include <nam/wavenet/wavenet.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <random>

namespace halvorn::cli
{
namespace
{
// A built model together with the record that the runtime's loader fills while building it;
// inspect and architectureText read the version, architecture, config and weights from the record.
struct LoadedModel
{
    std::unique_ptr<nam::DSP> model;
    nam::dspData record;
};

// Read, parse, build: a failure at any stage becomes one exitFailure line naming the file.
LoadedModel loadModelFile (const std::string& path)
{
    // Read as the plug-in reads a user's file: regular files only, bounded, never blocking
    // on a pipe or a device.
    juce::MemoryBlock bytes;
    const auto read = quenmar_sound::readRegularFile (juce::String (path), quenmar_sound::userModels::maxFileBytes, bytes);
    // A missing file gets its own message; any other refusal appends the reader's reason after
    // "it".
    if (read.outcome == quenmar_sound::FileRead::Outcome::missing)
        throw failure ("cannot read model " + path + ": no such file");
    if (! read.ok())
        throw failure ("cannot read model " + path + ": it " + read.reason.toStdString());

    LoadedModel loaded;
    try
    {
        const auto* text = static_cast<const char*> (bytes.getData());
        // Parses exactly the bytes read, so no terminating zero is needed; a JSON syntax error
        // lands in the catch below.
        const auto document = nlohmann::json::parse (text, text + bytes.getSize());
        // The runtime's partial-support warning, if any, reaches stderr on its own.
        loaded.model = nam::get_dsp (document, loaded.record);
    }
    catch (const std::exception& e)
    {
        throw failure ("cannot load model " + path + ": " + e.what());
    }
    // A null model without an exception still counts as a failure.
    if (loaded.model == nullptr)
        throw failure ("cannot load model " + path + ": the runtime built no model");
    return loaded;
}

std::string supportText (const std::string& version)
{
    try
    {
        // A version string the runtime cannot parse throws here; it is reported as unreadable
        // instead of failing the command.
        switch (nam::is_version_supported (version))
        {
            case nam::VersionSupportLevel::Full: return "fully supported";
            case nam::VersionSupportLevel::Partial: return "partially supported (newer than this runtime knows)";
            case nam::VersionSupportLevel::Unsupported: return "unsupported";
        }
    }
    catch (const std::exception& e)
    {
        return std::string ("unreadable version: ") + e.what();
    }
    // Reached only when the support level matches none of the three cases.
    return "unknown";
}

/** Which model the runtime actually built, from the object itself. */
std::string architectureText (nam::DSP& model, const nam::dspData& record)
{
    using namespace nam;
    // The first match wins, so the two A2 fast-path forms and the slimmable form are tried before
    // the general WaveNet check.
    if (dynamic_cast<wavenet::a2_fast::A2FastModel<3>*> (&model) != nullptr)
        return record.architecture + " (A2 fast path, 3 channels)";
    if (dynamic_cast<wavenet::a2_fast::A2FastModel<8>*> (&model) != nullptr)
        return record.architecture + " (A2 fast path, 8 channels)";
    if (auto* slim = dynamic_cast<slimmable_wavenet::SlimmableWavenet*> (&model))
        return record.architecture + " (slimmable, " + std::to_string (slim->GetSlimmableSizeBreakpoints().size())
               + " size breakpoints)";
    if (dynamic_cast<wavenet::WaveNet*> (&model) != nullptr)
        return record.architecture + " (general engine)";
    if (dynamic_cast<container::ContainerModel*> (&model) != nullptr)
    {
        // The count comes from the config's "submodels" array; a config without one reports 0.
        const auto& submodels = record.config.value ("submodels", nlohmann::json::array());
        return record.architecture + " (container of " + std::to_string (submodels.size()) + " models)";
    }
    // Any other model type shows only the architecture name from the record.
    return record.architecture;
}

// Two decimals and the unit, e.g. 48000 with "Hz" gives "48000.00 Hz".
std::string optionalNumber (bool present, double value, const char* unit)
{
    if (! present)
        return "not given";
    char text[64];
    std::snprintf (text, sizeof (text), "%.2f %s", value, unit);
    return text;
}

std::string singlePathArgument (const Arguments& args, const char* command, std::vector<std::string>& rest)
{
    std::string path;
    // The first argument that does not look like an option becomes the path; a lone "-" counts as
    // a path. Every later argument, options and extra paths alike, goes to `rest` for the caller
    // to judge.
    for (const auto& a : args)
    {
        if (path.empty() && ! (a.size() > 1 && a[0] == '-'))
            path = a;
        else
            rest.push_back (a);
    }
    if (path.empty())
        throw usageError (std::string (command) + " needs a model file: halvorn " + command + " MODEL.nam");
    return path;
}
} // namespace

void checkPedalModelFile (const std::string& path)
{
    // Loaded exactly as inspect and bench load it, so the same read, parse and build failures
    // apply.
    const auto loaded = loadModelFile (path);
    if (loaded.model->NumInputChannels() != 1 || loaded.model->NumOutputChannels() != 1)
        throw failure ("cannot load model " + path + ": a pedal plays mono-in, mono-out models; this one has "
                       + std::to_string (loaded.model->NumInputChannels()) + " input and "
                       + std::to_string (loaded.model->NumOutputChannels()) + " output channels");
    // A model without a rate plays at the host's; one with a rate below the pedals' lowest
    // is refused by the plug-in, so here first, with the reason.
    const double rate = loaded.model->GetExpectedSampleRate();
    // A rate of 0 or less means the file gives none, and such a file passes.
    if (rate > 0.0 && rate < quenmar_sound::userModels::minModelRateHz)
    {
        char text[160];
        std::snprintf (text, sizeof (text), "its sample rate of %g Hz is below the minimum of %g Hz", rate,
                       quenmar_sound::userModels::minModelRateHz);
        throw failure ("cannot load model " + path + ": " + text);
    }
}

int inspectCommand (const Arguments& args)
{
    std::vector<std::string> rest;
    const auto path = singlePathArgument (args, "inspect", rest);
    // inspect takes no options, so anything besides the path is an error.
    if (! rest.empty())
        throw usageError ("unexpected argument '" + rest.front() + "' for inspect");

    auto loaded = loadModelFile (path);
    auto& model = *loaded.model;
    const auto& record = loaded.record;

    // All lines go out in one statement after loading succeeds, so a failed load prints no partial
    // report.
    std::cout << "file:            " << path << "\n"
              << "version:         " << record.version << " (" << supportText (record.version) << ")\n"
              << "architecture:    " << architectureText (model, record) << "\n"
              << "channels:        " << model.NumInputChannels() << " in, " << model.NumOutputChannels() << " out\n"
              << "weights:         " << record.weights.size() << "\n"
              << "pre-warm:        " << model.GetPrewarmSamples() << " samples\n"
              << "sample rate:     "
              << (model.GetExpectedSampleRate() > 0.0 ? optionalNumber (true, model.GetExpectedSampleRate(), "Hz")
                                                      : std::string ("not given"))
              << "\n"
              << "loudness:        " << optionalNumber (model.HasLoudness(), model.HasLoudness() ? model.GetLoudness() : 0.0, "dB") << "\n"
              << "input level:     " << optionalNumber (model.HasInputLevel(), model.GetInputLevel(), "dBu") << "\n"
              << "output level:    " << optionalNumber (model.HasOutputLevel(), model.GetOutputLevel(), "dBu") << "\n"
              << "kernels:         " << kernels::isa_name (kernels::active_isa()) << std::endl;
    return exitOk;
}

int benchCommand (const Arguments& args)
{
    std::vector<std::string> rest;
    const auto path = singlePathArgument (args, "bench", rest);
    // Defaults: 10 s of audio in blocks of 512 frames.
    double seconds = 10.0;
    int blockSize = 512;
    for (size_t i = 0; i < rest.size(); ++i)
    {
        const auto& a = rest[i];
        // Accepts both "--seconds=5" and "--seconds 5"; the second form consumes the next argument
        // by advancing i.
        auto valueOf = [&] (const std::string& name) -> std::string {
            if (a.rfind (name + "=", 0) == 0)
                return a.substr (name.size() + 1);
            if (i + 1 >= rest.size())
                throw usageError (name + " needs a value");
            return rest[++i];
        };
        if (a == "--seconds" || a.rfind ("--seconds=", 0) == 0)
        {
            const auto text = valueOf ("--seconds");
            // Refuses anything unparsable, zero, negative or above an hour.
            if (! parseNumber (text, seconds) || seconds <= 0.0 || seconds > 3600.0)
                throw usageError ("--seconds must be a number above 0 and at most 3600, got '" + text + "'");
        }
        else if (a == "--block" || a.rfind ("--block=", 0) == 0)
            blockSize = parseIntOption (valueOf ("--block"), "--block", 1, 65536);
        else
            throw usageError ("unexpected argument '" + a + "' for bench");
    }

    // The benchmark always runs at 48 kHz, whatever rate the model declares.
    constexpr double rate = 48000.0;
    auto loaded = loadModelFile (path);
    auto& model = *loaded.model;
    try
    {
        // Reset gets the rate and the largest block size, and prewarm runs before the timed loop,
        // so neither is counted in the time.
        model.Reset (rate, blockSize);
        model.prewarm();
    }
    catch (const std::exception& e)
    {
        throw failure ("cannot prepare model " + path + ": " + e.what());
    }

    // A guitar-like test signal: a decaying pluck train plus quiet seeded noise, about -12 dBFS.
    const auto frames = (size_t) std::llround (seconds * rate);
    const int inputs = model.NumInputChannels(), outputs = model.NumOutputChannels();
    // Buffers are sized to the model's own channel counts; every input channel gets the same
    // signal.
    std::vector<std::vector<double>> in ((size_t) inputs, std::vector<double> ((size_t) blockSize));
    std::vector<std::vector<double>> out ((size_t) outputs, std::vector<double> ((size_t) blockSize));
    std::vector<double*> inPointers, outPointers;
    for (auto& c : in)
        inPointers.push_back (c.data());
    for (auto& c : out)
        outPointers.push_back (c.data());
    // Fixed seed 1: every run feeds identical input, so timings of different models or builds can
    // be compared.
    std::mt19937 rng (1);
    std::normal_distribution<double> noise (0.0, 0.003);

    double busySeconds = 0.0, checksum = 0.0;
    for (size_t position = 0; position < frames; position += (size_t) blockSize)
    {
        const int n = (int) std::min<size_t> ((size_t) blockSize, frames - position);
        for (int i = 0; i < n; ++i)
        {
            const double t = (double) (position + (size_t) i) / rate;
            // The decay envelope restarts every 0.5 s over a 110 Hz sine, two plucks a second.
            const double sinceNote = std::fmod (t, 0.5);
            const double x = 0.25 * std::exp (-6.0 * sinceNote) * std::sin (2.0 * M_PI * 110.0 * t) + noise (rng);
            for (auto& c : in)
                c[(size_t) i] = x;
        }
        // Only the process call is timed; generating the input stays outside the measurement.
        const auto start = std::chrono::steady_clock::now();
        model.process (inPointers.data(), outPointers.data(), n);
        busySeconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        // A NaN or infinity in any block's last output sample makes the sum non-finite and fails
        // the check below; other samples are not checked.
        checksum += out[0][(size_t) n - 1];
    }
    if (! std::isfinite (checksum))
        throw failure ("model " + path + " produced non-finite output");

    // The path goes out as it is (any length); only the numbers are formatted.
    char line[256];
    // Real-time factor is busy time over audio time: 0.5 s of busy time for 10 s of audio gives
    // 0.05, which is 20.0x faster. Zero busy time prints 0 for the speed-up instead of dividing by
    // zero.
    std::snprintf (line, sizeof (line),
                   ": %.1f s of audio at 48 kHz in blocks of %d took %.3f s: real-time factor %.5f (%.1fx faster than real time), %s kernels",
                   seconds, blockSize, busySeconds, busySeconds / seconds, busySeconds > 0.0 ? seconds / busySeconds : 0.0,
                   kernels::isa_name (kernels::active_isa()));
    std::cout << path << line << std::endl;
    return exitOk;
}
} // namespace halvorn::cli
