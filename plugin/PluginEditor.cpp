/*
 * Editor with a fixed 1000 x 800 window, painted solid black.
 */
#include "PluginEditor.h"
#include "PluginProcessor.h"

VexholmAudioProcessorEditor::VexholmAudioProcessorEditor (VexholmAudioProcessor& p)
    : AudioProcessorEditor (&p), audioProcessor (p)
{
    setSize (1000, 800);
}

void VexholmAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
}
