/*
 * Builds the processor with matching stereo buses and the parameter tree, caches each parameter's
 * raw atomic, and registers the model architectures. It then listens to the three choice
 * parameters and sizes the scratch buffers, starting the loader thread last. The destructor
 * reverses this: it drops the listeners, disables loading, and stops the thread before the model
 * arrays are destroyed. Bus layouts are accepted only when input and output match and are mono or
 * stereo.
 */
#include "PluginProcessor.h"
#include "PluginEditor.h"

#include <nam/activations.h>
#include <nam/registry.h>

namespace
{
// Fills the architecture registry once per process, before any model is built.
void registerNamParsers()
{
    // A function-local static is initialised exactly once, even when several instances are
    // constructed at the same time.
    static const bool registered = [] {
        nam::register_builtin_architectures();
        return true;
    }();
    juce::ignoreUnused (registered);
}
} // namespace

VexholmAudioProcessor::VexholmAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      juce::Thread ("Halvorn A2 model loader"),
      parameters (*this, nullptr, "PARAMS", createParameterLayout())
{
    // Meters start at the -60 dB floor, so the editor shows silence before the first block.
    for (auto& p : peakDb)
        p.store (-60.0f);
    for (auto& r : rmsDb)
        r.store (-60.0f);

    // Cached pointers let the audio thread read parameter values without looking them up by ID.
    raw.input = parameters.getRawParameterValue ("input");
    raw.pedalAProfile = parameters.getRawParameterValue ("pedalAProfile");
    raw.pedalAMix = parameters.getRawParameterValue ("pedalAMix");
    raw.pedalABypass = parameters.getRawParameterValue ("pedalABypass");
    raw.pedalBProfile = parameters.getRawParameterValue ("pedalBProfile");
    raw.pedalBMix = parameters.getRawParameterValue ("pedalBMix");
    raw.pedalBBypass = parameters.getRawParameterValue ("pedalBBypass");
    raw.gateThreshold = parameters.getRawParameterValue ("gateThreshold");
    raw.gateActive = parameters.getRawParameterValue ("gateActive");
    raw.tight = parameters.getRawParameterValue ("tight");
    raw.tone = parameters.getRawParameterValue ("tone");
    raw.mid = parameters.getRawParameterValue ("mid");
    raw.shape = parameters.getRawParameterValue ("shape");
    raw.output = parameters.getRawParameterValue ("output");
    raw.cabActive = parameters.getRawParameterValue ("cabActive");
    raw.cabChoice = parameters.getRawParameterValue ("cabChoice");
    raw.cabMix = parameters.getRawParameterValue ("cabMix");

    // Registration comes before the loader starts, so no model is built with an empty registry.
    registerNamParsers();
    nam::activations::Activation::enable_fast_tanh();

    // Changes to these three choices are what queue background loads.
    parameters.addParameterListener ("pedalAProfile", this);
    parameters.addParameterListener ("pedalBProfile", this);
    parameters.addParameterListener ("cabChoice", this);

    // The buffers are allocated here, so the chain has its minimum size before prepareToPlay.
    prepareScratch (minScratchSize);

    // Started last, so run() sees every member already initialised.
    startThread (juce::Thread::Priority::normal);
}

VexholmAudioProcessor::~VexholmAudioProcessor()
{
    // Listeners go first, so no parameter change can queue a load during teardown.
    parameters.removeParameterListener ("pedalAProfile", this);
    parameters.removeParameterListener ("pedalBProfile", this);
    parameters.removeParameterListener ("cabChoice", this);

    disableLoader();

    signalThreadShouldExit();
    notify();
    // notify() wakes a loader that is waiting, so it can see the exit flag; stopThread then waits
    // up to 10 seconds.
    stopThread (10000);
    // The models go with their arrays, after the loader has stopped.
}

bool VexholmAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto& in = layouts.getMainInputChannelSet();
    const auto& out = layouts.getMainOutputChannelSet();

    // Unequal sets are rejected, for example mono in with stereo out.
    if (in != out)
        return false;

    return out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
}

juce::AudioProcessorEditor* VexholmAudioProcessor::createEditor()
{
    // The host takes ownership of the returned editor.
    return new VexholmAudioProcessorEditor (*this);
}

// The JUCE plug-in entry point.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VexholmAudioProcessor();
}
