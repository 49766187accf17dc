#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>

// The audio processor a host talks to. It owns the parameter tree, the meter values the
// editor reads and the background loader thread that builds profile models.
//
// Threads: construction, destruction, state and the editor run on the host's message
// thread; prepareToPlay/processBlock/releaseResources on its audio thread; run() on the
// loader thread ("Halvorn A2 model loader").
class VexholmAudioProcessor : public juce::AudioProcessor,
                              public juce::AudioProcessorValueTreeState::Listener,
                              public juce::Thread
{
public:
    /** Catalogue index each pedal's profile choice starts on. */
    static constexpr int defaultPedalAProfile = 0;
    static constexpr int defaultPedalBProfile = 10;
    static constexpr int numProfiles = 20;

    VexholmAudioProcessor();
    ~VexholmAudioProcessor() override;

    /** The fourteen parameters in their published order, every ID with version hint 1. */
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    /** The twenty profile display names in catalogue order (index 0 to 19). */
    static juce::StringArray getProfileNames();

    //==============================================================================
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    const juce::String getName() const override { return "HALVORN"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    // VST3 requires every program of a program list to carry a name; the single program is
    // "Default". Nothing stores or reads this name.
    const juce::String getProgramName (int index) override { return index == 0 ? "Default" : juce::String(); }
    void changeProgramName (int, const juce::String&) override {}

    /** Writes JUCE's binary XML of the "PARAMS" tree and nothing else. */
    void getStateInformation (juce::MemoryBlock& destData) override;
    /** Replaces the parameter tree from a saved blob; unreadable data changes nothing. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** Profile-choice listener; may be called on any thread that sets a parameter. */
    void parameterChanged (const juce::String& parameterID, float newValue) override;

    juce::AudioProcessorValueTreeState& getParameters() noexcept { return parameters; }

    /** Profile index last requested per pedal (-1 before any request). */
    int getRequestedProfileA() const noexcept { return requestedProfileA.load(); }
    int getRequestedProfileB() const noexcept { return requestedProfileB.load(); }

    //==============================================================================
    /** Block peak levels in dB (input L, input R, output L, output R), floor -60. The audio
        thread raises them; the editor exchanges them with -60 when it reads. */
    std::array<std::atomic<float>, 4> peakDb;
    /** Rolling RMS levels in dB, same order, overwritten by the audio thread every block. */
    std::array<std::atomic<float>, 4> rmsDb;

private:
    /** Loader thread body: idles until loading is enabled and a request arrives. */
    void run() override;

    /** Rounds a choice parameter's raw value to its index. */
    static int choiceIndex (float rawValue) noexcept { return static_cast<int> (rawValue + 0.5f); }

    juce::AudioProcessorValueTreeState parameters;

    double currentSampleRate = 44100.0;
    int currentBlockSize = 512;

    std::atomic<bool> loaderEnabled { false };
    double loaderSampleRate = 44100.0;
    int loaderBlockSize = 512;
    std::atomic<uint32_t> loadGeneration { 0 };
    /** Request mask: 1 = Pedal A, 2 = Pedal B. */
    std::atomic<uint32_t> pendingLoads { 0 };
    std::atomic<bool> loaderBusy { false };
    std::atomic<int> requestedProfileA { -1 };
    std::atomic<int> requestedProfileB { -1 };
    std::atomic<int> loadedProfileA { -1 };
    std::atomic<int> loadedProfileB { -1 };
    std::atomic<int> audioCallbacksInFlight { 0 };
    std::atomic<uint64_t> audioBlockCounter { 0 };
    juce::CriticalSection modelSwapLock;
    juce::WaitableEvent loadsIdleEvent { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VexholmAudioProcessor)
};
