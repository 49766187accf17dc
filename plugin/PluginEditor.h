#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class VexholmAudioProcessor;

// The plug-in's editor window, laid out in a 1000 x 800 design space.
class VexholmAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit VexholmAudioProcessorEditor (VexholmAudioProcessor&);
    ~VexholmAudioProcessorEditor() override = default;

    void paint (juce::Graphics&) override;

private:
    VexholmAudioProcessor& audioProcessor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VexholmAudioProcessorEditor)
};
