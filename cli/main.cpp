// `halvorn`: HALVORN from a terminal. Re-amps WAV files through the VST3 plug-in, lists the
// profiles, and inspects or benchmarks any model file.
#include "CliError.h"
#include "Commands.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdlib>
#include <iostream>

namespace halvorn::cli
{
// Trims the text and accepts only digits, so a sign is always rejected. The nine-digit cap keeps
// getIntValue within int range before the bounds are checked. Example: " 12 " with bounds 1 to 64
// returns 12. "-3" fails even when minValue is negative, and the error quotes the untrimmed text.
int parseIntOption (const std::string& text, const std::string& what, int minValue, int maxValue)
{
    const auto t = juce::String (text).trim();
    if (t.isEmpty() || ! t.containsOnly ("0123456789") || t.length() > 9
        || t.getIntValue() < minValue || t.getIntValue() > maxValue)
        throw usageError (what + " must be a whole number from " + std::to_string (minValue) + " to "
                          + std::to_string (maxValue) + ", got '" + text + "'");
    return t.getIntValue();
}

// Reports failure by returning false instead of throwing. The character filter lets through
// strings like "1-2", but strtod then stops at the '-' and the end check rejects them. "1e999"
// overflows to infinity and is also rejected by the isfinite test.
bool parseNumber (const std::string& text, double& value)
{
    const auto t = juce::String (text).trim();
    if (t.isEmpty() || ! t.containsOnly ("0123456789.-+eE"))
        return false;
    char* end = nullptr;
    const auto raw = t.toStdString();
    value = std::strtod (raw.c_str(), &end);
    return end != nullptr && *end == '\0' && std::isfinite (value);
}
} // namespace halvorn::cli

namespace
{
const char* usage =
    "usage: halvorn COMMAND ...\n"
    "  render IN.wav OUT.wav [--set ID=VALUE ...] [--model A=PATH] [--model B=PATH] [--ir PATH] [--plugin PATH] [--block N]\n"
    "                      re-amp a mono or stereo WAV through the HALVORN VST3 plug-in\n"
    "  profiles [--plugin PATH]\n"
    "                      the profiles in catalogue order with gain, loudness and what they model\n"
    "  inspect MODEL.nam   what a model file holds, as the model runtime reads it\n"
    "  bench MODEL.nam [--seconds S] [--block N]\n"
    "                      the model's real-time factor at 48 kHz\n";
} // namespace

int main (int argc, char** argv)
{
    using namespace halvorn::cli;
    // Skips argv[0], the program name.
    const Arguments all (argv + 1, argv + argc);
    // With no arguments, usage goes to stderr with exitUsage; an explicit help request prints it
    // to stdout with exitOk.
    if (all.empty() || all[0] == "--help" || all[0] == "-h" || all[0] == "help")
    {
        (all.empty() ? std::cerr : std::cout) << usage;
        return all.empty() ? exitUsage : exitOk;
    }

    const auto command = all[0];
    const Arguments args (all.begin() + 1, all.end());
    try
    {
        // inspect and bench are dispatched before the JUCE initialiser exists, so only render,
        // profiles and the unknown-command error run with it in place.
        if (command == "inspect")
            return inspectCommand (args);
        if (command == "bench")
            return benchCommand (args);

        // Hosting needs JUCE's message thread: this one.
        juce::ScopedJuceInitialiser_GUI juce;
        if (command == "render")
            return renderCommand (args);
        if (command == "profiles")
            return profilesCommand (args);
        throw usageError ("unknown command '" + command + "'; commands: render, profiles, inspect, bench");
    }
    catch (const CliError& e)
    {
        // A CliError carries its own exit code; any other exception falls through to exitFailure.
        std::cerr << "halvorn: " << e.what() << std::endl;
        return e.code;
    }
    catch (const std::exception& e)
    {
        std::cerr << "halvorn: " << e.what() << std::endl;
        return exitFailure;
    }
}
