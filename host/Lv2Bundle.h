#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <string>
#include <vector>

// What a host needs to know about an LV2 bundle before JUCE's LV2 hosting instantiates it:
// the plug-in's URI (JUCE looks plug-ins up by URI, not by folder), its shared object, and
// the labelled values each parameter publishes. Read with lilv from this bundle alone, so an
// installed bundle of the same plug-in elsewhere cannot answer instead.
namespace halvorn::testhost
{
struct Lv2ScalePoint
{
    std::string label;
    float value = 0.0f; // in the parameter's range, as the plug-in reads it
};

struct Lv2BundleInfo
{
    std::string pluginUri;
    juce::File binary;
    /** Scale points of each parameter, keyed by the part of its URI after "<pluginUri>:",
        sorted by value. Parameters without scale points are absent. */
    std::map<std::string, std::vector<Lv2ScalePoint>> scalePoints;
};

/** True when `bundle` names an LV2 bundle folder (by its .lv2 extension). */
bool isLv2Bundle (const juce::File& bundle);

/** Reads the bundle's one plug-in. Throws std::runtime_error when the folder holds no
    readable LV2 plug-in, or more than one. */
Lv2BundleInfo readLv2Bundle (const juce::File& bundle);
} // namespace halvorn::testhost
