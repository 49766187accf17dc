// `halvorn render IN.wav OUT.wav [--set ID=VALUE ...] [--model A=PATH] [--ir PATH] [--plugin PATH]
// [--block N]`: re-amps
// a WAV file through the VST3 or LV2 bundle as a DAW would, with the plug-in's latency removed so
// the output lines up with the input sample for sample.
#include "AtomicOutputFile.h"
#include "CliError.h"
#include "Commands.h"
#include "HostedPlugin.h"

#include "files/ImpulseResponseFile.h"
#include "files/UserModelState.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace halvorn::cli
{
namespace
{
// Everything parsed from the command line; index 0 of models is pedal A and index 1 is pedal B.
struct RenderOptions
{
    std::string input, output, plugin;
    std::vector<std::string> assignments;
    std::array<std::string, 2> models; // user model file per pedal (A, B); empty: none
    std::string impulseResponse;       // user IR file for the cabinet stage; empty: none
    int blockSize = 512;
};

RenderOptions parseRenderArguments (const Arguments& args)
{
    RenderOptions options;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        // Takes an option's value from "--name=value" or else from the next argument, which it
        // consumes.
        auto valueOf = [&] (const std::string& name) -> std::string {
            if (arg.rfind (name + "=", 0) == 0)
                return arg.substr (name.size() + 1);
            if (i + 1 >= args.size())
                throw usageError (name + " needs a value");
            return args[++i];
        };
        if (arg == "--set" || arg.rfind ("--set=", 0) == 0)
            options.assignments.push_back (valueOf ("--set"));
        else if (arg == "--plugin" || arg.rfind ("--plugin=", 0) == 0)
            options.plugin = valueOf ("--plugin");
        else if (arg == "--model" || arg.rfind ("--model=", 0) == 0)
        {
            const auto value = valueOf ("--model");
            // "A=amp.nam" stores "amp.nam" for pedal A; naming a pedal twice keeps the last path.
            if (value.size() < 3 || (value[0] != 'A' && value[0] != 'B') || value[1] != '=')
                throw usageError ("--model takes A=PATH or B=PATH, not '" + value + "'");
            options.models[value[0] == 'A' ? 0 : 1] = value.substr (2);
        }
        else if (arg == "--ir" || arg.rfind ("--ir=", 0) == 0)
            options.impulseResponse = valueOf ("--ir");
        else if (arg == "--block" || arg.rfind ("--block=", 0) == 0)
            options.blockSize = parseIntOption (valueOf ("--block"), "--block", 1, 65536);
        else if (arg.size() > 1 && arg[0] == '-')
            throw usageError ("unknown option '" + arg + "' for render");
        else
            positional.push_back (arg);
    }
    // Exactly two file names are needed, input then output, in any position among the options.
    if (positional.size() != 2)
        throw usageError ("render needs an input and an output file: halvorn render IN.wav OUT.wav [--set ID=VALUE ...]");
    options.input = positional[0];
    options.output = positional[1];
    return options;
}

juce::File fileFromArgument (const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
}

bool sameFile (const juce::File& a, const juce::File& b)
{
    // Compares device and inode, so hard links and differently spelled paths to one file match.
    // When either path cannot be stat'ed, as for an output that does not exist yet, the files
    // count as different.
    struct stat sa {}, sb {};
    if (::stat (a.getFullPathName().toRawUTF8(), &sa) != 0 || ::stat (b.getFullPathName().toRawUTF8(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::unique_ptr<juce::AudioFormatReader> openInput (const juce::File& file)
{
    const auto where = file.getFullPathName().toStdString();
    if (! file.exists())
        throw failure ("cannot read input " + where + ": no such file");
    if (file.isDirectory())
        throw failure ("cannot read input " + where + ": is a directory");
    auto stream = std::make_unique<juce::FileInputStream> (file);
    if (stream->failedToOpen())
        throw failure ("cannot read input " + where + ": " + stream->getStatus().getErrorMessage().toStdString());

    juce::WavAudioFormat wav;
    // Once passed to the reader, the stream belongs to it, including when the reader cannot open
    // the data.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true));
    if (reader == nullptr)
        throw failure ("input " + where + " is not a WAV file this program can read (PCM or float WAV expected)");
    if (reader->numChannels < 1 || reader->numChannels > 2)
        throw failure ("input " + where + " has " + std::to_string (reader->numChannels)
                       + " channels; only mono and stereo are supported");
    // Written as a negated range, so a NaN rate is refused too.
    if (! (reader->sampleRate >= 8000.0 && reader->sampleRate <= 384000.0))
        throw failure ("input " + where + " has an unsupported sample rate of " + std::to_string (reader->sampleRate) + " Hz");
    return reader;
}

/** Running peak and mean square over every channel of a signal. */
struct LevelMeter
{
    double peak = 0.0, sumSquares = 0.0;
    juce::int64 count = 0;

    // Every channel sample is counted, so the RMS is over all channels together, not per channel.
    void add (const juce::AudioBuffer<float>& buffer, int channels, int start, int n)
    {
        for (int c = 0; c < channels; ++c)
        {
            const float* x = buffer.getReadPointer (c, start);
            for (int i = 0; i < n; ++i)
            {
                peak = std::max (peak, (double) std::abs (x[i]));
                sumSquares += (double) x[i] * x[i];
            }
        }
        count += (juce::int64) channels * n;
    }

    static std::string dbfs (double linear)
    {
        if (linear <= 0.0)
            return "-inf dBFS";
        char text[32];
        // A level of 0.5 gives -6.02 dBFS; zero prints -inf instead of taking log10 of 0.
        std::snprintf (text, sizeof (text), "%.2f dBFS", 20.0 * std::log10 (linear));
        return text;
    }
    std::string describe() const
    {
        return "peak " + dbfs (peak) + ", RMS " + dbfs (count > 0 ? std::sqrt (sumSquares / (double) count) : 0.0);
    }
};

/** Progress on standard error: a redrawn bar on a terminal, a line per tenth otherwise. */
class Progress
{
public:
    // Decided once: only a terminal on standard error gets the redrawn bar.
    Progress() : terminal (::isatty (STDERR_FILENO) != 0) {}

    void update (double fraction)
    {
        // Clamped, so fractions outside 0..1 still draw a valid bar.
        const int percent = juce::jlimit (0, 100, (int) (fraction * 100.0));
        if (terminal)
        {
            if (percent == lastPercent)
                return;
            // The bar is 30 characters wide: 50 percent fills 15.
            const int filled = percent * 30 / 100;
            std::cerr << "\rrendering [" << std::string ((size_t) filled, '#') << std::string ((size_t) (30 - filled), '.')
                      << "] " << percent << "%" << std::flush;
        }
        else
        {
            // Off a terminal, a line prints only when the tenth changes; the initial lastPercent
            // of -1 makes the first call print 0%.
            if (lastPercent >= 0 && percent / 10 == lastPercent / 10)
                return;
            std::cerr << "rendering: " << (percent / 10) * 10 << "%" << std::endl;
        }
        lastPercent = percent;
    }

    void finish()
    {
        // Ends the bar's line; non-terminal output already ends each of its lines.
        if (terminal)
            std::cerr << std::endl;
    }

private:
    bool terminal;
    int lastPercent = -1;
};

/** Puts user model files into the pedals through the plug-in's saved state, the one way a
    VST3 host can hand a plug-in a file: read the state, add an element per file, restore. */
void applyModels (juce::AudioPluginInstance& plugin, const std::array<std::string, 2>& models)
{
    // With no model requested, the state is left untouched.
    if (models[0].empty() && models[1].empty())
        return;
    const auto blob = testhost::getComponentState (plugin);
    // The state must decode as JUCE's binary XML; anything else is refused.
    auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    if (xml == nullptr)
        throw failure ("cannot load model files: the plug-in's state is unreadable");
    // One element per requested pedal, with its path made absolute against the current directory.
    for (int pedal = 0; pedal < 2; ++pedal)
        if (! models[(size_t) pedal].empty())
            xml->addChildElement (quenmar_sound::userModelState::pathElement (
                                      pedal, fileFromArgument (models[(size_t) pedal]).getFullPathName())
                                      .release());
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary (*xml, state);
    // The edited state is set back whole; checkModelsPlay later reads the state again to see what
    // the plug-in kept.
    testhost::setComponentState (plugin, state);
}

/** Reads and checks an IR file as the plug-in will: a refused file fails here with its reason. */
void checkImpulseResponseFile (const juce::File& file)
{
    juce::MemoryBlock bytes;
    juce::String error;
    quenmar_sound::ImpulseResponse response;
    const auto path = file.getFullPathName().toStdString();
    // Read first, then decode; each stage fails with its own reason, so a bad IR stops the render
    // before any plug-in is loaded.
    const auto read = quenmar_sound::readImpulseResponseFile (file.getFullPathName(), bytes);
    if (read.outcome == quenmar_sound::FileRead::Outcome::missing)
        throw failure ("cannot read IR " + path + ": no such file");
    if (! read.ok())
        throw failure ("cannot load IR " + path + ": " + read.reason.toStdString());
    if (! quenmar_sound::decodeImpulseResponse (bytes.getData(), bytes.getSize(), response, error))
        throw failure ("cannot load IR " + path + ": " + error.toStdString());
}

/** Puts a user IR file into the cabinet stage through the plug-in's saved state. */
void applyImpulseResponse (juce::AudioPluginInstance& plugin, const std::string& path)
{
    if (path.empty())
        return;
    const auto blob = testhost::getComponentState (plugin);
    auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    if (xml == nullptr)
        throw failure ("cannot load the IR file: the plug-in's state is unreadable");
    xml->addChildElement (quenmar_sound::userModelState::cabinetPathElement (fileFromArgument (path).getFullPathName()).release());
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary (*xml, state);
    testhost::setComponentState (plugin, state);
}

/** Fails unless the cabinet plays the requested IR file (the state names it). */
void checkImpulseResponsePlays (juce::AudioPluginInstance& plugin, const std::string& path)
{
    if (path.empty())
        return;
    const auto blob = testhost::getComponentState (plugin);
    auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    // Passes when a cabinet element is present in the state the plug-in now reports.
    if (xml == nullptr || xml->getChildByName (quenmar_sound::userModelState::cabinetTag) == nullptr)
        throw failure ("cannot load IR " + path + " into the cabinet");
}

/** Fails unless every requested pedal plays its file (its state names it with its bytes). */
void checkModelsPlay (juce::AudioPluginInstance& plugin, const std::array<std::string, 2>& models)
{
    // With no models requested, the state is read but nothing is checked.
    const auto blob = testhost::getComponentState (plugin);
    auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    for (int pedal = 0; pedal < 2; ++pedal)
    {
        if (models[(size_t) pedal].empty())
            continue;
        bool playing = false;
        if (xml != nullptr)
            for (auto* element : xml->getChildWithTagNameIterator (quenmar_sound::userModelState::elementTag.toString()))
                playing = playing || quenmar_sound::userModelState::pedalOf (*element) == pedal;
        if (! playing)
            throw failure ("cannot load model " + models[(size_t) pedal] + " into pedal " + (pedal == 0 ? "A" : "B"));
    }
}

juce::AudioProcessor::BusesLayout layoutFor (int channels)
{
    juce::AudioProcessor::BusesLayout layout;
    // Mono for 1 channel and stereo for 2, the same set on one input bus and one output bus.
    const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    return layout;
}
} // namespace

int renderCommand (const Arguments& args)
{
    const auto options = parseRenderArguments (args);
    const auto inputFile = fileFromArgument (options.input);
    const auto outputFile = fileFromArgument (options.output);

    // Every input is checked before the output file is claimed or the plug-in loaded: the WAV, the
    // model files, the IR file, then input/output identity.
    auto reader = openInput (inputFile);
    for (const auto& model : options.models)
        if (! model.empty())
            checkPedalModelFile (fileFromArgument (model).getFullPathName().toStdString());
    if (! options.impulseResponse.empty())
        checkImpulseResponseFile (fileFromArgument (options.impulseResponse));
    // Resolved link targets catch a symbolic link to the input; sameFile catches a hard link or
    // another spelling of the same path.
    if (inputFile.getLinkedTarget() == outputFile.getLinkedTarget() || sameFile (inputFile, outputFile))
        throw failure ("refusing to write the output over the input " + inputFile.getFullPathName().toStdString());

    const double sampleRate = reader->sampleRate;
    const int fileChannels = (int) reader->numChannels;
    const juce::int64 totalFrames = reader->lengthInSamples;
    const int blockSize = options.blockSize;

    // Claimed before the slow part, so an unwritable destination fails at once.
    AtomicOutputFile output (outputFile);

    testhost::VST3TestHost host;
    const auto bundle = resolveBundle (options.plugin);
    // Model files travel in the VST3 component's state, the one way this program hands files over.
    if (testhost::isLv2Bundle (bundle) && (! options.models[0].empty() || ! options.models[1].empty()))
        throw usageError ("--model needs a VST3 bundle; " + bundle.getFullPathName().toStdString() + " is an LV2 bundle");
    // An IR also travels in the component state, so an LV2 bundle cannot take one either.
    if (testhost::isLv2Bundle (bundle) && ! options.impulseResponse.empty())
        throw usageError ("--ir needs a VST3 bundle; " + bundle.getFullPathName().toStdString() + " is an LV2 bundle");
    auto plugin = loadPlugin (host, bundle, sampleRate, blockSize);

    // Mono files run the plug-in mono-in/mono-out; should the layout be refused, the mono
    // signal runs on both stereo channels and the left one is kept.
    int processChannels = fileChannels;
    // If the file's own layout is refused, stereo is tried; a stereo file fails after the second
    // refusal.
    if (! plugin->setBusesLayout (layoutFor (fileChannels)))
    {
        processChannels = 2;
        if (! plugin->setBusesLayout (layoutFor (2)))
            throw failure ("cannot load plug-in " + bundle.getFullPathName().toStdString() + ": no usable channel layout");
    }

    // Parameters first, then a fresh preparation: prepareToPlay loads the chosen profiles
    // synchronously and clears every filter, so the render starts from a settled state.
    plugin->prepareToPlay (sampleRate, blockSize);
    testhost::pumpMessages (20);
    // An IR file turns the cabinet on unless the command line sets cabActive itself.
    auto assignments = options.assignments;
    // An explicit cabActive, on or off, is left as given; "cabActive=on" is only added when an IR
    // is given and no cabActive is set.
    const bool cabinetSet = std::any_of (assignments.begin(), assignments.end(),
                                         [] (const std::string& a) { return a.rfind ("cabActive=", 0) == 0; });
    if (! options.impulseResponse.empty() && ! cabinetSet)
        assignments.push_back ("cabActive=on");
    // Order: parameters, then model files, then the IR; each state edit reads the state as it
    // stands after the earlier steps.
    applyAssignments (*plugin, assignments);
    applyModels (*plugin, options.models);
    applyImpulseResponse (*plugin, options.impulseResponse);
    {
        // One silent block runs with the new settings before the plug-in is released and prepared
        // again.
        juce::AudioBuffer<float> silence (processChannels, blockSize);
        silence.clear();
        juce::MidiBuffer midi;
        plugin->processBlock (silence, midi);
    }
    plugin->releaseResources();
    plugin->prepareToPlay (sampleRate, blockSize);
    testhost::pumpMessages (50);
    // Checked after the second preparation, against the state the plug-in reports at that point.
    checkModelsPlay (*plugin, options.models);
    checkImpulseResponsePlays (*plugin, options.impulseResponse);
    // A negative latency report is treated as zero.
    const int latency = std::max (0, plugin->getLatencySamples());

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    {
        // Until the release below, the unique_ptr still owns the stream and deletes it when a
        // throw leaves this block.
        auto stream = std::make_unique<juce::FileOutputStream> (output.temporaryFile());
        if (stream->failedToOpen())
            throw failure ("cannot write output " + outputFile.getFullPathName().toStdString() + ": "
                           + stream->getStatus().getErrorMessage().toStdString());
        // The writer uses the file's sample rate and channel count at 24 bits, whatever channel
        // count the plug-in ran with.
        writer.reset (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) fileChannels, 24, {}, 0));
        if (writer == nullptr)
            throw failure ("cannot write output " + outputFile.getFullPathName().toStdString() + ": no 24-bit WAV writer for this format");
        stream.release(); // now owned by the writer
    }

    LevelMeter inputLevel, outputLevel;
    Progress progress;
    progress.update (0.0);
    juce::AudioBuffer<float> buffer (processChannels, blockSize);
    juce::MidiBuffer midi;
    // With 1000 input frames and a latency of 64, 1064 frames are processed.
    const juce::int64 framesToProcess = totalFrames + latency; // the tail carries the last input out
    const double startMs = juce::Time::getMillisecondCounterHiRes();

    for (juce::int64 position = 0; position < framesToProcess; position += blockSize)
    {
        const int n = (int) std::min<juce::int64> (blockSize, framesToProcess - position);
        // The last block may be shorter; because setSize avoids reallocating, the same memory is
        // reused.
        buffer.setSize (processChannels, n, false, false, true);
        buffer.clear();
        // Frames past the input's end stay cleared, so the tail blocks feed silence while the
        // latency drains.
        const int fromFile = (int) juce::jlimit<juce::int64> (0, n, totalFrames - position);
        if (fromFile > 0)
        {
            // The left channel is always read; the right one only for stereo files.
            if (! reader->read (&buffer, 0, fromFile, position, true, fileChannels > 1))
                throw failure ("cannot read input " + inputFile.getFullPathName().toStdString() + ": read error");
            // A mono file on a stereo layout gets its left channel copied to the right.
            if (processChannels > fileChannels)
                buffer.copyFrom (1, 0, buffer, 0, 0, fromFile);
            // The input level is measured on the file's channels only, before processing.
            inputLevel.add (buffer, fileChannels, 0, fromFile);
        }

        plugin->processBlock (buffer, midi);

        // Output frame k belongs to input frame k - latency.
        const juce::int64 keepFrom = std::max<juce::int64> (position, latency);
        // Trace with latency 64, 1000 input frames and blocks of 512. Block 0 keeps 64..511 (448
        // frames), block 1 keeps 512..1023 (512), and block 2 covers 1024..1063 and keeps all 40.
        // That makes 1000 frames in all, one per input frame.
        const juce::int64 keepTo = std::min<juce::int64> (position + n, totalFrames + latency);
        if (keepTo > keepFrom)
        {
            const int offset = (int) (keepFrom - position), count = (int) (keepTo - keepFrom);
            // The view refers to the processed samples in place and covers only the first
            // fileChannels channels, so a mono file keeps the left output.
            juce::AudioBuffer<float> kept (buffer.getArrayOfWritePointers(), fileChannels, offset, count);
            outputLevel.add (kept, fileChannels, 0, count);
            if (! writer->writeFromAudioSampleBuffer (kept, 0, count))
                throw failure ("cannot write output " + outputFile.getFullPathName().toStdString() + ": write error");
        }
        // The max(1, ...) keeps an empty input from dividing by zero.
        progress.update ((double) (position + n) / (double) std::max<juce::int64> (1, framesToProcess));
    }
    progress.update (1.0);
    progress.finish();
    // Elapsed time covers reading, processing and writing, unlike bench, which times processing
    // alone.
    const double elapsedSeconds = (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;

    plugin->releaseResources();
    if (! writer->flush())
        throw failure ("cannot write output " + outputFile.getFullPathName().toStdString() + ": write error");
    // Destroying the writer finishes and closes the temporary WAV before commit renames it over
    // the destination. A throw anywhere earlier leaves the destination untouched, and
    // AtomicOutputFile's destructor removes the temporary file.
    writer.reset();
    output.commit();

    const double durationSeconds = (double) totalFrames / sampleRate;
    char speed[128];
    // An empty input, or an elapsed time of zero, prints "nothing to render" instead of dividing
    // by zero.
    if (durationSeconds > 0.0 && elapsedSeconds > 0.0)
        std::snprintf (speed, sizeof (speed), "real-time factor %.4f (%.1fx faster than real time)",
                       elapsedSeconds / durationSeconds, durationSeconds / elapsedSeconds);
    else
        std::snprintf (speed, sizeof (speed), "nothing to render");
    char length[128];
    // %g drops trailing zeros, so a rate of 48000 prints as 48000.
    std::snprintf (length, sizeof (length), "%.3f s at %g Hz, %s", durationSeconds, sampleRate,
                   fileChannels == 1 ? "mono" : "stereo");

    std::cout << "wrote " << outputFile.getFullPathName() << " (24-bit WAV)\n"
              << "  plug-in:  " << bundle.getFullPathName() << "\n"
              << "  duration: " << length << "\n"
              << "  latency:  " << latency << " samples compensated\n"
              << "  input:    " << inputLevel.describe() << "\n"
              << "  output:   " << outputLevel.describe() << (outputLevel.peak > 1.0 ? " (clipped in the file)" : "") << "\n"
              << "  speed:    " << speed << std::endl;
    return exitOk;
}
} // namespace halvorn::cli
