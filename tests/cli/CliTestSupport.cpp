/*
 * Runs the command-line program as a child process with captured output, a time limit and an
 * address-space cap. It also supplies test fixtures: the built bundle paths, a scratch folder
 * removed on destruction, WAV writing and reading, and a seeded multi-tone signal.
 */
#include "CliTestSupport.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvorn_cli_test
{
namespace
{
std::string slurp (const juce::File& f)
{
    return f.loadFileAsString().toStdString();
}
} // namespace

RunResult runHalvorn (const std::vector<std::string>& args, double timeLimitSeconds)
{
    // Output goes to files that are read once the child has ended, so no pipe can fill up and
    // stall the child.
    ScratchFolder capture;
    const auto outPath = capture.file ("out.txt").getFullPathName().toStdString();
    const auto errPath = capture.file ("err.txt").getFullPathName().toStdString();

    std::vector<std::string> argv { HALVORN_CLI };
    argv.insert (argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // raw points into argv's strings, so argv must outlive execv; the trailing null ends the array
    // as execv requires.
    for (auto& a : argv)
        raw.push_back (a.data());
    raw.push_back (nullptr);

    const pid_t pid = fork();
    if (pid == 0)
    {
        const int out = ::open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2 (out, STDOUT_FILENO);
        ::dup2 (err, STDERR_FILENO);
        // 8 << 30 bytes is 8 GiB, set as both the soft and hard limit, so runaway allocation fails
        // inside the child.
        const rlimit addressSpace { rlim_t { 8 } << 30, rlim_t { 8 } << 30 };
        ::setrlimit (RLIMIT_AS, &addressSpace);
        ::execv (raw[0], raw.data());
        ::_exit (127);
    }
    RunResult result;
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count(); };
    // Polls every 5 ms; once the limit passes, the child is killed with SIGKILL and reaped, and
    // timedOut is set.
    while (::waitpid (pid, &status, WNOHANG) == 0)
    {
        if (elapsed() > timeLimitSeconds)
        {
            result.timedOut = true;
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    result.seconds = elapsed();
    // Reports the exit status as a shell does: a killed child gives 128 + signal, so 137 for
    // SIGKILL; 127 also comes from a failed execv.
    result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    result.out = slurp (capture.file ("out.txt"));
    result.err = slurp (capture.file ("err.txt"));
    return result;
}

juce::File builtBundle()
{
    // HALVORN_VST3_MODULE is .../HALVORN.vst3/Contents/<arch>-linux/HALVORN.so.
    return juce::File (HALVORN_VST3_MODULE).getParentDirectory().getParentDirectory().getParentDirectory();
}

juce::File builtLv2Bundle()
{
    return juce::File (HALVORN_LV2_BUNDLE);
}

// getNonexistentChildFile picks a name not yet used under the temp folder, so each scratch folder
// starts fresh.
ScratchFolder::ScratchFolder()
    : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("halvorn-cli-test", ""))
{
    folder.createDirectory();
}

ScratchFolder::~ScratchFolder()
{
    folder.deleteRecursively();
}

void writeWav (const juce::File& file, double sampleRate, const std::vector<std::vector<float>>& channels, int bits)
{
    // Deleted first because a FileOutputStream appends to an existing file.
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned) channels.size(), bits, {}, 0));
    if (writer == nullptr)
        throw std::runtime_error ("no WAV writer");
    // The writer takes the stream only once it is created, so ownership is released after the null
    // check. channels must be non-empty, and each channel as long as the first.
    stream.release();
    std::vector<const float*> pointers;
    for (auto& c : channels)
        pointers.push_back (c.data());
    writer->writeFromFloatArrays (pointers.data(), (int) pointers.size(), (int) channels.front().size());
}

Wav readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The reader owns the stream, which is deleted if opening fails.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    if (reader == nullptr)
        throw std::runtime_error ("not a WAV file: " + file.getFullPathName().toStdString());
    Wav result;
    result.sampleRate = reader->sampleRate;
    result.bits = (int) reader->bitsPerSample;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        result.channels.emplace_back (buffer.getReadPointer (c), buffer.getReadPointer (c) + buffer.getNumSamples());
    return result;
}

std::vector<float> testSignal (size_t frames, double sampleRate, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> phase (0.0, 2.0 * M_PI);
    const double freqs[] = { 2100.0, 3300.0, 4700.0, 5900.0 };
    double phases[4];
    for (auto& p : phases)
        p = phase (rng);
    std::vector<float> x (frames);
    for (size_t i = 0; i < frames; ++i)
    {
        double v = 0.0;
        for (int k = 0; k < 4; ++k)
            v += 0.07 * std::sin (2.0 * M_PI * freqs[k] * (double) i / sampleRate + phases[k]);
        x[i] = (float) v;
    }
    return x;
}
} // namespace halvorn_cli_test
