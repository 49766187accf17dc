#include "PluginProcessor.h"

void VexholmAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = parameters.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void VexholmAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr)
        return;

    // The root tag is not checked: a tree saved under another name still restores the
    // parameters it carries, and the rest take their defaults.
    parameters.replaceState (juce::ValueTree::fromXml (*xml));

    requestedProfileA.store (choiceIndex (parameters.getRawParameterValue ("pedalAProfile")->load()));
    requestedProfileB.store (choiceIndex (parameters.getRawParameterValue ("pedalBProfile")->load()));

    if (loaderEnabled.load())
    {
        loadsIdleEvent.reset();
        pendingLoads.fetch_or (3u);
        notify();
    }
}
