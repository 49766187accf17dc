// `halvorn profiles [--plugin PATH]`: the catalogue in the plug-in's own order (read from
// its profile choice, as a DAW shows it), with gain and loudness from the profile files
// embedded in this build and what each models from the profile README, which the profile
// export tool writes.
#include "CliError.h"
#include "Commands.h"
#include "HostedPlugin.h"

#include "BinaryData.h"
#include "CliResources.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <map>

namespace halvorn::cli
{
namespace
{
// The kind and model columns of one README row; a profile without a row prints "-" for both.
struct Description
{
    std::string kind, models;
};

/** Rows of the README's profile table: | Profile | Kind | What it models | ... */
std::map<juce::String, Description> readmeDescriptions()
{
    std::map<juce::String, Description> rows;
    const juce::String readme (juce::CharPointer_UTF8 (CliResources::README_md), (size_t) CliResources::README_mdSize);
    // Only lines starting with '|' are table rows; the first pipe is cut so that cells[0] is the
    // profile name.
    for (const auto& line : juce::StringArray::fromLines (readme))
    {
        if (! line.startsWith ("|"))
            continue;
        juce::StringArray cells;
        cells.addTokens (line.substring (1), "|", {});
        cells.trim();
        // Skips the header row and the "---" separator row; a later row with the same name
        // replaces an earlier one.
        if (cells.size() >= 3 && cells[0].isNotEmpty() && cells[0] != "Profile" && ! cells[0].startsWith ("-"))
            rows[cells[0]] = { cells[1].toStdString(), cells[2].toStdString() };
    }
    return rows;
}

/** The root document of an embedded profile file, or null when the build has none. */
nlohmann::json embeddedProfile (const juce::String& name)
{
    const auto wanted = name + ".nam";
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        // Resources are matched by their original file name, "<name>.nam".
        if (juce::String (BinaryData::originalFilenames[i]) != wanted)
            continue;
        int size = 0;
        const char* data = BinaryData::getNamedResource (BinaryData::namedResourceList[i], size);
        if (data == nullptr || size <= 0)
            return nullptr;
        // Parsed without exceptions: a malformed file yields a discarded value, which is not an
        // object, so that profile counts as not installed.
        return nlohmann::json::parse (data, data + size, nullptr, false, false);
    }
    return nullptr;
}

std::string metadataNumber (const nlohmann::json& metadata, const char* key, const char* format)
{
    // Gives "-" for a metadata value that is not an object, a missing key or a non-number.
    // Otherwise the number is formatted: gain 1.5 with "%.3f" gives "1.500".
    if (! metadata.is_object() || ! metadata.contains (key) || ! metadata[key].is_number())
        return "-";
    char text[32];
    std::snprintf (text, sizeof (text), format, metadata[key].get<double>());
    return text;
}
} // namespace

int profilesCommand (const Arguments& args)
{
    std::string pluginPath;
    for (size_t i = 0; i < args.size(); ++i)
    {
        // "--plugin" as the last argument has no value and falls through to the
        // unexpected-argument error.
        if (args[i] == "--plugin" && i + 1 < args.size())
            pluginPath = args[++i];
        else if (args[i].rfind ("--plugin=", 0) == 0)
            pluginPath = args[i].substr (9);
        else
            throw usageError ("unexpected argument '" + args[i] + "' for profiles");
    }

    testhost::VST3TestHost host;
    const auto bundle = resolveBundle (pluginPath);
    // The rate and block size only satisfy the loader; no audio is processed.
    auto plugin = loadPlugin (host, bundle, 48000.0, 512);
    auto* choice = findParameter (*plugin, "pedalAProfile");
    if (choice == nullptr)
        throw failure ("plug-in " + bundle.getFullPathName().toStdString() + " has no pedalAProfile parameter");
    // Names and order come from the plug-in's pedalAProfile choice, so the printed row numbers are
    // the choice indices, starting at 0.
    const auto names = valueNames (*choice);
    const auto descriptions = readmeDescriptions();

    int installed = 0;
    std::printf ("%3s  %-12s %-11s %-27s  %s\n", "#", "Profile", "Kind", "Gain    Loudness", "What it models");
    for (int i = 0; i < names.size(); ++i)
    {
        const auto found = descriptions.find (names[i]);
        const Description description = found != descriptions.end() ? found->second : Description { "-", "-" };
        const auto document = embeddedProfile (names[i]);
        std::string levels = "not installed in this build";
        if (document.is_object())
        {
            ++installed;
            const auto metadata = document.value ("metadata", nlohmann::json());
            char text[64];
            std::snprintf (text, sizeof (text), "%-7s %s", metadataNumber (metadata, "gain", "%.3f").c_str(),
                           metadataNumber (metadata, "loudness", "%.1f dB").c_str());
            levels = text;
        }
        std::printf ("%3d  %-12s %-11s %-27s  %s\n", i, names[i].toRawUTF8(), description.kind.c_str(), levels.c_str(),
                     description.models.c_str());
    }
    std::printf ("%d of %d profiles installed in this build%s\n", installed, names.size(),
                 installed < names.size() ? "; a pedal without its profile passes its dry signal" : "");
    // The table is flushed before the plug-in is destroyed.
    std::fflush (stdout);
    plugin.reset();
    return exitOk;
}
} // namespace halvorn::cli
