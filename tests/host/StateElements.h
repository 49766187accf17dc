#pragma once

#include <VST3TestHost.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

// Elements of the plug-in's saved state beside its parameters (a pedal's model file, the
// cabinet's IR file), read and added through the VST3 component state as a host or the
// command line does.
namespace halvorn_test
{
/** Adds `element` to the plug-in's state and restores it. */
inline void addToState (juce::AudioPluginInstance& plugin, std::unique_ptr<juce::XmlElement> element)
{
    const auto blob = halvorn::testhost::getComponentState (plugin);
    auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    if (xml == nullptr)
        return;
    xml->addChildElement (element.release());
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary (*xml, state);
    halvorn::testhost::setComponentState (plugin, state);
}

/** How many elements named `tag` the plug-in's state carries. */
inline int elementsInState (juce::AudioPluginInstance& plugin, const juce::Identifier& tag)
{
    const auto blob = halvorn::testhost::getComponentState (plugin);
    auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    int count = 0;
    if (xml != nullptr)
        for (auto* element : xml->getChildWithTagNameIterator (tag.toString()))
            count += element != nullptr ? 1 : 0;
    return count;
}
} // namespace halvorn_test
