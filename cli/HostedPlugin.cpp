/*
 * Adapts the hosted plug-in to text on the command line: parameters are found by the ID each
 * format publishes, discrete ones list their value names, and "ID=VALUE" text becomes a normalised
 * value. loadPlugin fills a per-process table of LV2 scale-point names. discreteSteps, valueNames
 * and normalisedValueFor consult that table before the parameter's own step count, so a load must
 * come before them. applyAssignments runs the whole path: findParameter, then normalisedValueFor
 * for every assignment, then setValueNotifyingHost.
 */
#include "HostedPlugin.h"

#include "CliError.h"
#include "Commands.h"

#include <cmath>
#include <map>

namespace halvorn::cli
{
const std::vector<std::string>& parameterIds()
{
    // Built once on first call and shared afterwards; applyAssignments quotes the whole list when
    // an ID is unknown.
    static const std::vector<std::string> ids { "input",         "pedalAProfile", "pedalAMix", "pedalABypass",
                                                "pedalBProfile", "pedalBMix",     "pedalBBypass", "gateThreshold",
                                                "gateActive",    "tight",         "tone",      "mid",
                                                "shape",         "output",        "cabActive", "cabChoice",
                                                "cabMix" };
    return ids;
}

namespace
{
/** Value names of the parameters of LV2 instances, from their scale points: an LV2
    parameter is a patch property whose description carries no port properties, so JUCE's
    LV2 hosting sees a range but no steps. Message thread only. */
std::map<const juce::AudioProcessorParameter*, juce::StringArray>& lv2ValueNames()
{
    // Keyed by parameter address, so entries only mean something for the instance loaded last;
    // loadPlugin clears the table before each load.
    static std::map<const juce::AudioProcessorParameter*, juce::StringArray> names;
    return names;
}

/** The published ID of a hosted parameter: VST3 reports the positive 31-bit hash of the
    string ID as its ID, LV2 "des:<plug-in URI>:<ID>". */
bool publishedAs (juce::AudioProcessorParameter& parameter, const std::string& id)
{
    auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (&parameter);
    // A parameter that is not a hosted one carries no published ID and never matches.
    if (hosted == nullptr)
        return false;
    const auto hostedId = hosted->getParameterID();
    // LV2 form: the ID must be the whole tail after a colon, so "pedalAMix" matches
    // "...:pedalAMix" but "pedalA" does not match it.
    if (hostedId.startsWith ("des:"))
        return hostedId.endsWith (":" + juce::String (id));
    // VST3 form: the string ID's hash is cast to unsigned and masked to 31 bits, then compared as
    // decimal text with the reported ID.
    return hostedId == juce::String ((juce::uint32) juce::String (id).hashCode() & 0x7fffffffu);
}

/** Steps of a discrete parameter (2 for a switch), 0 for a continuous one. */
int discreteSteps (juce::AudioProcessorParameter& parameter)
{
    const auto names = lv2ValueNames().find (&parameter);
    // LV2 scale-point names take precedence: their count is the step count, even when the hosted
    // parameter calls itself continuous.
    if (names != lv2ValueNames().end())
        return names->second.size();
    const int states = parameter.getNumSteps();
    // A non-discrete parameter, or one reporting fewer than 2 or more than 1000 steps, counts as
    // continuous.
    return parameter.isDiscrete() && states >= 2 && states <= 1000 ? states : 0;
}
} // namespace

juce::File resolveBundle (const std::string& explicitPath)
{
    juce::File bundle;
    // A relative path is resolved against the current directory.
    if (! explicitPath.empty())
        bundle = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (explicitPath));
    else
    {
        const auto installed = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                   .getChildFile (".vst3/HALVORN.vst3");
        // Without a path, the user's bundle is used when that directory exists, else the one built
        // with this tree; only the final choice is checked for existence.
        bundle = installed.isDirectory() ? installed : testhost::builtBundle();
    }
    if (! bundle.exists())
        throw failure ("cannot load plug-in: " + bundle.getFullPathName().toStdString() + ": no such file or directory");
    return bundle;
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (testhost::VST3TestHost& host, const juce::File& bundle,
                                                       double sampleRate, int blockSize)
{
    try
    {
        lv2ValueNames().clear(); // one plug-in at a time: no stale parameter survives
        auto plugin = host.load (bundle, sampleRate, blockSize);
        if (testhost::isLv2Bundle (bundle))
        {
            // Scale points are listed per parameter ID; IDs this instance does not publish are
            // skipped, and labels are appended in the order the bundle lists them.
            const auto info = testhost::readLv2Bundle (bundle);
            for (const auto& [id, points] : info.scalePoints)
                if (auto* parameter = findParameter (*plugin, id))
                {
                    auto& names = lv2ValueNames()[parameter];
                    for (const auto& point : points)
                        names.add (juce::String::fromUTF8 (point.label.c_str()));
                }
        }
        return plugin;
    }
    catch (const std::exception& e)
    {
        // Any exception from the host or the bundle reader becomes one exitFailure line naming the
        // bundle.
        throw failure ("cannot load plug-in " + bundle.getFullPathName().toStdString() + ": " + e.what());
    }
}

juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const std::string& id)
{
    // Linear scan in the plug-in's parameter order; the first match is returned.
    for (auto* parameter : plugin.getParameters())
        if (publishedAs (*parameter, id))
            return parameter;
    return nullptr;
}

juce::StringArray valueNames (juce::AudioProcessorParameter& parameter)
{
    const auto published = lv2ValueNames().find (&parameter);
    if (published != lv2ValueNames().end())
        return published->second;
    // A hosted VST3 parameter lists no names itself; its text at each step is the name.
    juce::StringArray names;
    const int states = discreteSteps (parameter);
    if (states == 0)
        return names;
    for (int i = 0; i < states; ++i)
        names.add (parameter.getText ((float) i / (float) (states - 1), 1024));
    return names;
}

namespace
{
std::string joined (const juce::StringArray& items)
{
    return items.joinIntoString (", ").toStdString();
}

std::string formatNumber (double value)
{
    auto text = juce::String (value, 4);
    // Four decimals, then trailing zeros and a bare point are dropped: 100.0000 becomes 100 and
    // 2.5000 becomes 2.5. The '.' test stops the loop before it eats the zeros of a whole number.
    while (text.containsChar ('.') && (text.endsWithChar ('0') || text.endsWithChar ('.')))
        text = text.dropLastCharacters (1);
    return text.toStdString();
}
} // namespace

float normalisedValueFor (juce::AudioProcessorParameter& parameter, const std::string& id, const std::string& text)
{
    const auto value = juce::String (text).trim();
    const int states = discreteSteps (parameter);

    // A two-step parameter is treated as a switch; spaces were trimmed and case is ignored.
    if (states == 2)
    {
        for (auto on : { "on", "true", "1" })
            if (value.equalsIgnoreCase (on))
                return 1.0f;
        for (auto off : { "off", "false", "0" })
            if (value.equalsIgnoreCase (off))
                return 0.0f;
        throw usageError ("invalid value '" + text + "' for " + id + "; valid values: on, off");
    }

    if (states > 2)
    {
        const auto names = valueNames (parameter);
        for (int i = 0; i < names.size(); ++i)
            if (names[i].equalsIgnoreCase (value))
                return names.size() > 1 ? (float) i / (float) (names.size() - 1) : 0.0f;
        throw usageError ("unknown value '" + text + "' for " + id + "; valid values: " + joined (names));
    }

    // Continuous: the plug-in's own text conversion knows the range and its skew.
    double number = 0.0, low = 0.0, high = 0.0;
    // The range ends are read back from the plug-in's own text at 0 and 1. If either is not a
    // plain number, no range check is made and the error names no range.
    const bool rangeKnown = parseNumber (parameter.getText (0.0f, 64).toStdString(), low)
                            && parseNumber (parameter.getText (1.0f, 64).toStdString(), high);
    if (! parseNumber (text, number))
        throw usageError ("invalid value '" + text + "' for " + id + "; expected a number"
                          + (rangeKnown ? " from " + formatNumber (low) + " to " + formatNumber (high) : std::string()));
    if (rangeKnown)
    {
        // The tolerance grows with the span: 1e-6 for spans up to 1, 1e-5 for a span of 10. Using
        // min and max also admits a range whose end at 1 lies below its end at 0.
        const double tolerance = 1.0e-6 * std::max (1.0, std::abs (high - low));
        if (number < std::min (low, high) - tolerance || number > std::max (low, high) + tolerance)
            throw usageError ("value " + text + " for " + id + " is out of range; valid: " + formatNumber (low)
                              + " to " + formatNumber (high));
    }
    // The number goes back through the plug-in's text parser at six decimals, and the result is
    // clamped to [0, 1].
    return juce::jlimit (0.0f, 1.0f, parameter.getValueForText (juce::String (number, 6)));
}

void applyAssignments (juce::AudioPluginInstance& plugin, const std::vector<std::string>& assignments)
{
    // Collected first, so one bad assignment leaves every parameter untouched.
    std::vector<std::pair<juce::AudioProcessorParameter*, float>> pending;
    for (const auto& assignment : assignments)
    {
        const auto equals = assignment.find ('=');
        // An '=' is required and the ID must be non-empty; an empty value is left to
        // normalisedValueFor.
        if (equals == std::string::npos || equals == 0)
            throw usageError ("--set expects ID=VALUE, got '" + assignment + "'");
        // Split at the first '=', so a value may itself contain '=': "x=a=b" gives ID "x" and
        // value "a=b".
        const auto id = assignment.substr (0, equals);
        const auto text = assignment.substr (equals + 1);

        auto* parameter = findParameter (plugin, id);
        if (parameter == nullptr)
        {
            juce::StringArray valid;
            for (const auto& known : parameterIds())
                valid.add (known);
            throw usageError ("unknown parameter '" + id + "'; valid IDs: " + joined (valid));
        }
        pending.emplace_back (parameter, normalisedValueFor (*parameter, id, text));
    }
    // Applied in command-line order, so a repeated ID ends with its last value.
    for (auto& [parameter, value] : pending)
        parameter->setValueNotifyingHost (value);
}
} // namespace halvorn::cli
