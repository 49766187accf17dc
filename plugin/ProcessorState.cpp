#include "PluginProcessor.h"

namespace
{
/** True for text that reads completely as a finite number ("0.25", "-1e9"). */
bool isFiniteNumber (const juce::String& text)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789+-.eE"))
        return false;
    return std::isfinite (trimmed.getDoubleValue());
}

/** Drops the PARAM children whose value is missing, not a number or not finite, so those
    parameters take their defaults like absent ones instead of a NaN or a silent zero. */
void dropUnreadableValues (juce::XmlElement& root)
{
    for (auto* child = root.getFirstChildElement(); child != nullptr;)
    {
        auto* next = child->getNextElement();
        if (child->hasTagName ("PARAM") && ! isFiniteNumber (child->getStringAttribute ("value")))
            root.removeChildElement (child, true);
        child = next;
    }
}
} // namespace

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
    dropUnreadableValues (*xml);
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
