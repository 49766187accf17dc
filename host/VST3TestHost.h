#pragma once

#include "Lv2Bundle.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A minimal plug-in host built on JUCE's own VST3 and LV2 hosting: it loads a built .vst3
// bundle the way a DAW does (scan the bundle, instantiate the component and its controller
// through the module's factory), or a .lv2 bundle through lilv by the plug-in's URI, so
// tests and the command line drive the plug-in through the real plug-in interface.
//
// Message thread only: create it after a juce::ScopedJuceInitialiser_GUI.
namespace halvorn::testhost
{
/** The bundle this build produced (HALVORN.vst3 in the build tree). */
juce::File builtBundle();

/** The LV2 bundle this build produced (HALVORN.lv2 in the build tree). */
juce::File builtLv2Bundle();

/** Runs the message loop for `milliseconds`, so that what a plug-in posts to the host's
    message thread (latency changes, parameter updates) arrives, as in a DAW. */
void pumpMessages (int milliseconds);

/** One class entry read straight from the module's IPluginFactory. */
struct FactoryClass
{
    std::array<std::uint8_t, 16> classId {};
    std::string category;   // e.g. "Audio Module Class"
    std::string name;
};

/** Loads the bundle's shared object with dlopen, runs ModuleEntry, reads every class of
    its factory and unloads it again. Throws std::runtime_error when the module or its
    factory cannot be reached. */
std::vector<FactoryClass> readFactoryClasses (const juce::File& bundle);

/** The plug-in's own state inside a hosted VST3 instance's state (what its component
    writes; JUCE's hosting wraps it with the controller's state). Message thread. */
juce::MemoryBlock getComponentState (juce::AudioPluginInstance& plugin);

/** Restores the plug-in's own state through the VST3 interface, as a host restoring a
    project does (component, then controller). Message thread. */
void setComponentState (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state);

class VST3TestHost
{
public:
    VST3TestHost();

    /** Scans the bundle (.vst3 or .lv2); returns the descriptions of every plug-in it contains. */
    std::vector<juce::PluginDescription> describe (const juce::File& bundle);

    /** Instantiates the bundle's first plug-in, prepared for the given rate and block
        size. Throws std::runtime_error with the host's message on failure, and when an LV2
        bundle is shadowed: lilv keeps the first bundle it finds of a plug-in URI, and JUCE's
        LV2 hosting reads ~/.lv2 and /usr/lib/lv2 before any other folder. */
    std::unique_ptr<juce::AudioPluginInstance> load (const juce::File& bundle, double sampleRate, int blockSize);

private:
    juce::AudioPluginFormat& lv2Format();
    std::vector<juce::PluginDescription> describeLv2 (const juce::File& bundle, const Lv2BundleInfo& info);

    juce::AudioPluginFormatManager formatManager;
    juce::AudioPluginFormat* lv2 = nullptr; // owned by formatManager; made on first use (it scans every LV2 folder)
};
} // namespace halvorn::testhost
