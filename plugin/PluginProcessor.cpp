#include "PluginProcessor.h"
#include "PluginEditor.h"

VexholmAudioProcessor::VexholmAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      juce::Thread ("Halvorn A2 model loader"),
      parameters (*this, nullptr, "PARAMS", createParameterLayout())
{
    for (auto& p : peakDb)
        p.store (-60.0f);
    for (auto& r : rmsDb)
        r.store (-60.0f);

    parameters.addParameterListener ("pedalAProfile", this);
    parameters.addParameterListener ("pedalBProfile", this);

    startThread (juce::Thread::Priority::normal);
}

VexholmAudioProcessor::~VexholmAudioProcessor()
{
    parameters.removeParameterListener ("pedalAProfile", this);
    parameters.removeParameterListener ("pedalBProfile", this);

    loaderEnabled.store (false);
    loadGeneration.fetch_add (1);
    pendingLoads.store (0);

    signalThreadShouldExit();
    notify();
    stopThread (10000);
}

//==============================================================================
bool VexholmAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto& in = layouts.getMainInputChannelSet();
    const auto& out = layouts.getMainOutputChannelSet();

    if (in != out)
        return false;

    return out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
}

void VexholmAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    loaderEnabled.store (false);
    loadGeneration.fetch_add (1);
    pendingLoads.store (0);

    currentSampleRate = loaderSampleRate = sampleRate;
    currentBlockSize = loaderBlockSize = juce::jmax (1, samplesPerBlock);
}

void VexholmAudioProcessor::releaseResources()
{
    loaderEnabled.store (false);
    loadGeneration.fetch_add (1);
    pendingLoads.store (0);
    notify();
}

void VexholmAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int numIn = getTotalNumInputChannels();
    const int numOut = getTotalNumOutputChannels();

    // Outputs without a matching input carry no signal.
    for (int ch = numIn; ch < numOut; ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());

    // The signal chain is not built yet: inputs pass through unchanged.
    audioBlockCounter.fetch_add (1);
}

//==============================================================================
juce::AudioProcessorEditor* VexholmAudioProcessor::createEditor()
{
    return new VexholmAudioProcessorEditor (*this);
}

// The JUCE plug-in entry point.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VexholmAudioProcessor();
}
