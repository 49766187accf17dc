#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <string>
#include <vector>

// Running the built `halvorn` program as a user would, and the WAV files it reads and writes.
namespace halvorn_cli_test
{
struct RunResult
{
    int exitCode = -1;
    std::string out, err;
    bool timedOut = false; ///< killed after the time limit
    double seconds = 0.0;  ///< wall time to exit
};

/** Runs `halvorn ARGS...` to completion, or kills it after timeLimitSeconds; standard
    output and error are captured apart. Its address space is capped (8 GB), so a program
    that grows without bound fails instead of taking the machine's memory. */
RunResult runHalvorn (const std::vector<std::string>& args, double timeLimitSeconds = 900.0);

/** The plug-in bundle of this build tree. */
juce::File builtBundle();

/** The LV2 bundle this build produced (HALVORN.lv2 in the build tree). */
juce::File builtLv2Bundle();

/** A fresh empty folder under the system temp folder, removed when the object dies. */
struct ScratchFolder
{
    ScratchFolder();
    ~ScratchFolder();
    juce::File file (const juce::String& name) const { return folder.getChildFile (name); }
    juce::File folder;
};

/** Writes `channels` (all of equal length) as a WAV file; bits 16, 24 or 32 (float). */
void writeWav (const juce::File& file, double sampleRate, const std::vector<std::vector<float>>& channels, int bits);

struct Wav
{
    double sampleRate = 0.0;
    int bits = 0;
    std::vector<std::vector<float>> channels;
};
Wav readWav (const juce::File& file);

/** A guitar-range test signal with content from 200 Hz to 6 kHz, about -10 dBFS peak. */
std::vector<float> testSignal (size_t frames, double sampleRate, unsigned seed);
} // namespace halvorn_cli_test
