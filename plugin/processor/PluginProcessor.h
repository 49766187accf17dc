#pragma once

#include "processor/CabinetRequests.h"
#include "processor/ModelLoader.h"
#include "processor/ParameterLayout.h"
#include "processor/PedalModelSlots.h"
#include "processor/SignalChain.h"
#include "processor/SourceDisplay.h"
#include "processor/UserFileRequests.h"
#include "sources/ProfileCatalogue.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>

// The audio processor a host talks to. It owns the parameter tree, the signal chain, the
// two model pedals' slots (one model per channel each), what the pedals and the cabinet are
// asked to play, the meter values the editor reads and the background loader that builds
// models.
//
// Threads: construction, destruction, state and the editor run on the host's message
// thread; prepareToPlay/processBlock/releaseResources on its audio thread; the loader on its
// own thread ("Halvorn A2 model loader"). The audio thread never locks, allocates a model
// or waits: models reach it through atomic pointers and are retired only after a grace
// period (no block in flight, or one block finished since the swap).
class VexholmAudioProcessor : public juce::AudioProcessor,
                              public juce::AudioProcessorValueTreeState::Listener
{
public:
    /** Catalogue index each pedal's profile choice starts on. */
    static constexpr int defaultPedalAProfile = quenmar_sound::profileCatalogue::defaultPedalAProfile;
    static constexpr int defaultPedalBProfile = quenmar_sound::profileCatalogue::defaultPedalBProfile;
    static constexpr int numProfiles = quenmar_sound::profileCatalogue::numProfiles;
    /** Scratch buffers hold at least this many samples; larger host blocks are chunked. */
    static constexpr int minScratchSize = quenmar_sound::SignalChain::minScratchSize;

    using PedalModels = quenmar_sound::PedalModelSlots::PedalModels;
    using PedalDisplay = quenmar_sound::SourceDisplay;
    using CabinetDisplay = quenmar_sound::SourceDisplay;

    VexholmAudioProcessor();
    ~VexholmAudioProcessor() override;

    /** The parameters in their published order (see ParameterLayout.h). */
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
    {
        return quenmar_sound::createParameterLayout();
    }

    /** The twenty profile display names in catalogue order (index 0 to 19). */
    static juce::StringArray getProfileNames() { return quenmar_sound::profileCatalogue::names(); }

    //==============================================================================
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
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

    /** Writes JUCE's binary XML of the "PARAMS" tree, with one USERMODEL element per pedal
        that plays a user file and a CABINETIR element for a user IR file (UserModelState.h),
        and nothing else. */
    void getStateInformation (juce::MemoryBlock& destData) override;
    /** Replaces the parameter tree and the pedals' and the cabinet's user files from a saved
        blob; unreadable data changes nothing. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** Profile- and cabinet-choice listener; may be called on any thread that sets a
        parameter, the host's audio thread included: atomics only. */
    void parameterChanged (const juce::String& parameterID, float newValue) override;

    juce::AudioProcessorValueTreeState& getParameters() noexcept { return parameters; }

    //==============================================================================
    // Profile loading. None of these run on the audio thread.

    /** One ready-to-run model per channel for catalogue entry `index`; null models on any
        failure (missing resource, bad JSON, unsupported model, any exception). Never throws. */
    PedalModels loadProfileForChannels (int index, double sampleRate, int maxBlockSize) const
    {
        return loader.buildProfile (index, sampleRate, maxBlockSize);
    }

    /** Synchronous load and install for one pedal (prepareToPlay's path). */
    void loadPedalAProfile (int index, double sampleRate, int maxBlockSize) { loader.loadProfileNow (0, index, sampleRate, maxBlockSize); }
    void loadPedalBProfile (int index, double sampleRate, int maxBlockSize) { loader.loadProfileNow (1, index, sampleRate, maxBlockSize); }

    /** Queues background loads and wakes the loader: mask 1 = Pedal A, 2 = Pedal B, 4 = the
        cabinet. Only while loading is enabled. Takes the loader's mutex: never on the audio
        thread. */
    void requestProfileLoad (int mask) { loader.request ((uint32_t) mask); }

    /** Waits until every requested model and response is installed; false after timeoutMs. */
    bool waitForPendingModelLoads (int timeoutMs) { return loader.waitUntilIdle (timeoutMs); }

    bool arePedalAModelsLoaded() const noexcept { return slots.areLoaded (0); }
    bool arePedalBModelsLoaded() const noexcept { return slots.areLoaded (1); }

    /** Profile index last requested / installed per pedal (-1 before any). */
    int getRequestedProfileA() const noexcept { return loader.requestedProfile (0); }
    int getRequestedProfileB() const noexcept { return loader.requestedProfile (1); }
    int getLoadedProfileA() const noexcept { return loader.loadedProfile (0); }
    int getLoadedProfileB() const noexcept { return loader.loadedProfile (1); }

    //==============================================================================
    // User model files. Message thread unless noted.

    /** Plays the model file at `path` (full path) in a pedal (0 = A, 1 = B) once the loader
        has built it; until then, and for good if the file fails, the pedal plays what it
        had and getPedalDisplay() carries the reason. */
    void loadUserModelFile (int pedal, const juce::String& path);

    /** Sets a pedal's user file aside: it plays its built-in profile again. */
    void useBuiltInProfile (int pedal);

    /** What the editor shows for a pedal. */
    PedalDisplay getPedalDisplay (int pedal) const { return userFiles.display (pedal); }

    /** Model pairs installed into a pedal (0 = A, 1 = B) so far, failed loads (null pairs)
        included. */
    int getModelInstallCount (int pedal) const noexcept { return slots.installCount (pedal); }
    /** The model the audio thread runs for a pedal (0 = A, 1 = B) and channel; test hook. */
    ResamplingNAM* getActiveModel (int pedal, int channel) const noexcept { return slots.active (pedal, channel); }

    //==============================================================================
    // The cabinet stage's impulse response. Message thread unless noted.

    /** Plays the WAV or AIFF file at `path` (full path) in the cabinet stage once the loader
        has read and checked it; a file that fails leaves the stage as it was, and
        getCabinetDisplay() carries the reason. */
    void loadCabinetFile (const juce::String& path);

    /** Sets the user's IR file aside: the stage plays its built-in choice again. */
    void useBuiltInCabinet();

    /** What the editor shows for the cabinet stage. */
    CabinetDisplay getCabinetDisplay() const { return cabinetRequests.display(); }

    //==============================================================================
    /** Block peak levels in dB (input L, input R, output L, output R), floor -60. The audio
        thread raises them; the editor exchanges them with -60 when it reads. */
    std::array<std::atomic<float>, 4> peakDb;
    /** Rolling RMS levels in dB, same order, overwritten by the audio thread every block. */
    std::array<std::atomic<float>, 4> rmsDb;

private:
    friend struct ProcessorTestAccess; // tests install hand-made models and profile bytes

    /** Longest setStateInformation takes, reading included, while it waits for the
        restored loads (ms). */
    static constexpr double restoreBudgetMs = 30.0;

    /** Reports the pedals' total latency to the host; after every install. */
    void updateLatency();
    /** Starts a new user-file request for a pedal and wakes the loader. */
    void requestUserFile (int pedal, quenmar_sound::UserModelFile file);
    /** Starts a new cabinet request (a user file, or none for the built-in choice). */
    void requestCabinet (std::optional<quenmar_sound::UserModelFile> file);

    juce::AudioProcessorValueTreeState parameters;
    quenmar_sound::ParameterAtomics raw { parameters };

    quenmar_sound::PedalModelSlots slots;
    quenmar_sound::SignalChain chain { peakDb, rmsDb };
    quenmar_sound::UserFileRequests userFiles;
    quenmar_sound::CabinetRequests cabinetRequests;
    // Declared last: destroyed first, so the loader has stopped before the models go.
    quenmar_sound::ModelLoader loader;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VexholmAudioProcessor)
};
