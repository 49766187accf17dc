#pragma once

#include "CabinetStage.h"
#include "ChainBlocks.h"
#include "DryPath.h"
#include "FixedRateNamIsland.h"
#include "PedalSource.h"
#include "RBJFilters.h"
#include "SecondOrderSection.h"

#include <conditioning/noise_gate.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The audio processor a host talks to. It owns the parameter tree, the conditioning
// blocks, the two model pedals (one model per channel each), the meter values the editor
// reads and the background loader thread that builds profile models.
//
// Threads: construction, destruction, state and the editor run on the host's message
// thread; prepareToPlay/processBlock/releaseResources on its audio thread; run() on the
// loader thread ("Halvorn A2 model loader"). The audio thread never locks, allocates a
// model or waits: models reach it through atomic pointers and are retired only after a
// grace period (no block in flight, or one block finished since the swap).
class VexholmAudioProcessor : public juce::AudioProcessor,
                              public juce::AudioProcessorValueTreeState::Listener,
                              public juce::Thread
{
public:
    /** Catalogue index each pedal's profile choice starts on. */
    static constexpr int defaultPedalAProfile = 0;
    static constexpr int defaultPedalBProfile = 10;
    static constexpr int numProfiles = 20;
    /** Scratch buffers hold at least this many samples; larger host blocks are chunked. */
    static constexpr int minScratchSize = 4096;

    using PedalModels = std::array<std::unique_ptr<ResamplingNAM>, 2>;
    using PedalPointers = std::array<std::atomic<ResamplingNAM*>, 2>;

    VexholmAudioProcessor();
    ~VexholmAudioProcessor() override;

    /** The parameters in their published order, every ID with version hint 1: the signal
        chain's fourteen, then the cabinet stage's three, so that earlier states and
        automation keep their meaning. */
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    /** The twenty profile display names in catalogue order (index 0 to 19). */
    static juce::StringArray getProfileNames();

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
        that plays a user file (UserModelState.h) and nothing else. */
    void getStateInformation (juce::MemoryBlock& destData) override;
    /** Replaces the parameter tree and the pedals' user files from a saved blob; unreadable
        data changes nothing. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** Profile-choice listener; may be called on any thread that sets a parameter. */
    void parameterChanged (const juce::String& parameterID, float newValue) override;

    juce::AudioProcessorValueTreeState& getParameters() noexcept { return parameters; }

    //==============================================================================
    // Profile loading. None of these run on the audio thread.

    /** One ready-to-run host-rate model for catalogue entry `index`, or null on any failure
        (missing resource, bad JSON, unsupported model, any exception). Never throws. */
    std::unique_ptr<ResamplingNAM> loadProfileByIndex (int index, double sampleRate, int maxBlockSize) const;
    PedalModels loadProfileForChannels (int index, double sampleRate, int maxBlockSize) const;

    /** Synchronous load and install for one pedal (prepareToPlay's path). */
    void loadPedalAProfile (int index, double sampleRate, int maxBlockSize);
    void loadPedalBProfile (int index, double sampleRate, int maxBlockSize);

    /** Queues background loads and wakes the loader: mask 1 = Pedal A, 2 = Pedal B. Only
        while loading is enabled. Takes the loader's mutex: never on the audio thread. */
    void requestProfileLoad (int mask);

    /** Waits until every requested profile is installed; false after timeoutMs. */
    bool waitForPendingModelLoads (int timeoutMs);

    bool arePedalAModelsLoaded() const noexcept;
    bool arePedalBModelsLoaded() const noexcept;

    /** Profile index last requested / installed per pedal (-1 before any). */
    int getRequestedProfileA() const noexcept { return requestedProfileA.load(); }
    int getRequestedProfileB() const noexcept { return requestedProfileB.load(); }
    int getLoadedProfileA() const noexcept { return loadedProfileA.load(); }
    int getLoadedProfileB() const noexcept { return loadedProfileB.load(); }

    //==============================================================================
    // User model files (ProcessorUserModels.cpp). Message thread unless noted.

    /** Plays the model file at `path` (full path) in a pedal (0 = A, 1 = B) once the loader
        has built it; until then, and for good if the file fails, the pedal plays what it
        had and getPedalDisplay() carries the reason. */
    void loadUserModelFile (int pedal, const juce::String& path);

    /** Sets a pedal's user file aside: it plays its built-in profile again. */
    void useBuiltInProfile (int pedal);

    /** What the editor shows for a pedal. */
    struct PedalDisplay
    {
        bool userFile = false;  ///< a user file is the pedal's source
        juce::String name;      ///< its file name without extension
        juce::String path;      ///< its full path
        bool missing = false;   ///< only its path is known and the file is gone: the pedal is dry
        juce::String error;     ///< why the last file failed, until the pedal's next action
    };
    PedalDisplay getPedalDisplay (int pedal) const;

    /** Model pairs installed into a pedal (0 = A, 1 = B) so far, failed loads (null pairs)
        included. */
    int getModelInstallCount (int pedal) const noexcept { return modelInstallCount[pedal == 0 ? 0 : 1].load(); }
    /** The model the audio thread runs for a pedal (0 = A, 1 = B) and channel; test hook. */
    ResamplingNAM* getActiveModel (int pedal, int channel) const noexcept;


    //==============================================================================
    // The cabinet stage's impulse response (ProcessorCabinet.cpp). Message thread unless noted.

    /** Plays the WAV or AIFF file at `path` (full path) in the cabinet stage once the loader
        has read and checked it; a file that fails leaves the stage as it was, and
        getCabinetDisplay() carries the reason. */
    void loadCabinetFile (const juce::String& path);

    /** Sets the user's IR file aside: the stage plays its built-in choice again. */
    void useBuiltInCabinet();

    /** What the editor shows for the cabinet stage. */
    struct CabinetDisplay
    {
        bool userFile = false; ///< a user IR file is the stage's source
        juce::String name;     ///< its file name without extension
        juce::String path;     ///< its full path
        bool missing = false;  ///< only its path is known and the file is gone: the stage passes dry
        juce::String error;    ///< why the last file failed, until the stage's next action
    };
    CabinetDisplay getCabinetDisplay() const;

    //==============================================================================
    /** Block peak levels in dB (input L, input R, output L, output R), floor -60. The audio
        thread raises them; the editor exchanges them with -60 when it reads. */
    std::array<std::atomic<float>, 4> peakDb;
    /** Rolling RMS levels in dB, same order, overwritten by the audio thread every block. */
    std::array<std::atomic<float>, 4> rmsDb;

private:
    friend struct ProcessorTestAccess; // tests install hand-made models and profile bytes

    /** Test seam: when set (before any load), supplies a catalogue entry's file bytes in
        place of the embedded resource. Read on the loader thread; never changed after. */
    std::function<std::string (int index)> profileBytesOverride;

    // Loader thread body (ProcessorLoading.cpp).
    void run() override;

    void installProfileModels (PedalModels& models, PedalPointers& activePointers, PedalModels newModels);
    /** Installs when the load is still wanted: the same generation and, for a built-in
        profile (userSerial 0), the same profile and no user file requested, for a user file
        the same request. */
    bool installProfileModelsIfCurrent (int pedal, PedalModels& newModels, unsigned generation, int index,
                                        int userSerial);
    uint64_t swapModelsLocked (PedalModels& models, PedalPointers& activePointers, PedalModels& newModels,
                               PedalModels& retired) noexcept;
    void retireAfterGracePeriod (PedalModels& retired, uint64_t blockAtSwap);
    void updateLatency();
    /** True once what a pedal (0 = A, 1 = B) is asked to play is what it plays. */
    bool isPedalSettled (int pedal) const noexcept;
    /** The loader's (or prepareToPlay's) work for one pedal: builds what it is asked to play
        and installs it; `synchronous` installs unconditionally (loader disabled). */
    void loadPedal (int pedal, unsigned generation, double sampleRate, int blockSize, bool synchronous);
    /** Builds a pedal's user file for request `serial`; false (models null) when the file
        fails, with the reason in `error`; `missing` when only a path is known and the file
        is gone (models null, success). Stores the bytes it read with the request. */
    bool buildUserPedal (int pedal, int serial, double sampleRate, int blockSize, PedalModels& models,
                         bool& missing, juce::String& error);
    /** Records the outcome of user request `serial` after its models were installed (or
        failed), under userSlotLock. */
    void finishUserRequest (int pedal, int serial, bool installed, bool missing, const juce::String& error);
    /** Starts a new user request for a pedal; message thread. */
    void requestUserFile (int pedal, quenmar_sound::UserModelFile file);
    /** Marks pedals (mask 1 = A, 2 = B) for the loader's next look, atomics only: safe on
        the audio thread. */
    void recordProfileRequest (int mask) noexcept;
    /** Reads and checks what the cabinet is asked to play and offers it to the stage;
        loader thread, or prepareToPlay while the loader is disabled. */
    void buildCabinet();
    /** True once the cabinet's latest request has been built (or has failed). */
    bool isCabinetSettled() const noexcept { return cabinetBuilt.load() == cabinetRequest.load(); }
    /** Starts a new cabinet request (a user file, or none for the built-in choice). */
    void requestCabinet (std::optional<quenmar_sound::UserModelFile> file);
    void disableLoader() noexcept;

    // Signal chain (ProcessorChain.cpp).
    void prepareScratch (int n);
    void processChunk (juce::AudioBuffer<float>& buffer, int numIn, int numOut);
    void runPedal (int pedal, int nProc, int n, ResamplingNAM* const* models);
    /** Tone section, output gain and DC blocker for 1 or 2 channels, from the chain into the
        host's buffer; false if a result was not finite. */
    bool toneAndOutput (juce::AudioBuffer<float>& buffer, int channels, int n, float outputGain) noexcept;
    /** Runs the gate over the chain channels; returns its output channels (the gate's own
        buffers, valid until its next call). */
    double** updateGate (double thresholdDb, int numChannels, int numFrames);
    void updateTightFilterIfNeeded();
    void updateEqFilters();
    /** Clears the tight, tone and DC-blocker filter states (no allocation once prepared). */
    void resetChainFilters() noexcept;

    /** Rounds a choice parameter's raw value to its index. */
    static int choiceIndex (float rawValue) noexcept { return static_cast<int> (rawValue + 0.5f); }

    juce::AudioProcessorValueTreeState parameters;

    PedalModels pedalAModels, pedalBModels;
    PedalPointers pedalAActive {}, pedalBActive {};

    // 0/1 chain L/R, 2/3 Pedal A wet L/R, 4/5 Pedal B wet L/R, 6/7 delayed dry L/R.
    std::array<std::vector<double>, 8> scratch;
    double* gateChannelPointers[2] = { nullptr, nullptr };
    // Pedal A L, Pedal A R, Pedal B L, Pedal B R: each carries the wet path's true delay
    // and high-frequency roll-off, so partial mixes do not comb-filter.
    std::array<quenmar_sound::DryPath, 4> dryPaths;
    // The islands' linear response at the current rate; written by prepareToPlay while the
    // loader is disabled, read by updateLatency.
    quenmar_sound::IslandLinearResponse islandResponse;
    std::array<RollingRmsDetector, 2> inputRms, outputRms;

    dsp::noise_gate::Trigger gateTrigger;
    dsp::noise_gate::Gain gateGain;
    std::array<RBJHighPass, 2> tightFilters;
    // Low shelf L, low shelf R, high shelf L, high shelf R, peak L, peak R.
    std::array<RBJBiquad, 6> eqFilters;
    std::array<SecondOrderSection, 2> dcBlockers; // 20 Hz high-pass, JUCE's design

    quenmar_sound::CabinetStage cabinet;

    bool inputWasBounded = false; // audio thread: the last block's input exceeded the chain's bound
    double currentSampleRate = 44100.0;
    int currentBlockSize = 512;
    float lastTight = -1.0f;
    float lastTone = -1000.0f, lastMid = -1000.0f, lastShape = -1.0f;
    double lastEqSampleRate = -1.0;

    std::atomic<bool> loaderEnabled { false };
    double loaderSampleRate = 44100.0;
    int loaderBlockSize = 512;
    std::atomic<uint32_t> loadGeneration { 0 };
    /** Request mask: 1 = Pedal A, 2 = Pedal B, 4 = the cabinet. */
    std::atomic<uint32_t> pendingLoads { 0 };
    std::atomic<bool> loaderBusy { false };
    std::atomic<int> requestedProfileA { -1 };
    std::atomic<int> requestedProfileB { -1 };
    std::atomic<int> loadedProfileA { -1 };
    std::atomic<int> loadedProfileB { -1 };
    std::atomic<int> audioCallbacksInFlight { 0 };
    std::atomic<uint64_t> audioBlockCounter { 0 };
    std::array<std::atomic<int>, 2> modelInstallCount {}; // model pairs installed per pedal
    juce::CriticalSection modelSwapLock;

    // A pedal's user file: the request being loaded (candidate) and the one installed
    // (current). A request is a serial number; 0 means the built-in profile.
    struct UserRequest
    {
        int serial = 0;
        quenmar_sound::UserModelFile file;
        bool missing = false; // current only: the file is gone and the pedal is dry
    };
    struct UserSlot
    {
        UserRequest candidate, current;
        juce::String error;
        int errorAction = -1; // the pedal action the error belongs to
    };
    std::array<UserSlot, 2> userSlots;      // guarded by userSlotLock
    juce::CriticalSection userSlotLock;     // message and loader threads, never the audio thread
    std::array<std::atomic<int>, 2> requestedUserSerial {}; // 0: play the built-in profile
    std::array<std::atomic<int>, 2> loadedUserSerial {};
    std::array<std::atomic<int>, 2> pedalActions {};         // any thread; clears an error
    std::atomic<int> userSerialCounter { 0 };
    juce::WaitableEvent loadsIdleEvent { false }; // auto-reset

    // The cabinet's source: the user file asked for (candidate) and the one playing
    // (current, when the stage plays a user file), under userSlotLock. Requests count up
    // from any thread; the loader builds the latest and records it as built.
    struct CabinetSlot
    {
        std::optional<quenmar_sound::UserModelFile> candidate, current;
        juce::String error;
        int errorAction = -1;
    } cabinetSlot;
    std::atomic<int> cabinetRequest { 0 }, cabinetBuilt { 0 };
    std::atomic<bool> cabinetUserWanted { false };
    std::atomic<bool> cabinetMissing { false }; // the user file is gone: the stage passes dry
    std::atomic<int> cabinetActions { 0 };

    // Raw parameter atomics, looked up once at construction.
    struct ParameterAtomics
    {
        std::atomic<float>* input = nullptr;
        std::atomic<float>* pedalAMix = nullptr;
        std::atomic<float>* pedalABypass = nullptr;
        std::atomic<float>* pedalBMix = nullptr;
        std::atomic<float>* pedalBBypass = nullptr;
        std::atomic<float>* gateThreshold = nullptr;
        std::atomic<float>* gateActive = nullptr;
        std::atomic<float>* tight = nullptr;
        std::atomic<float>* tone = nullptr;
        std::atomic<float>* mid = nullptr;
        std::atomic<float>* shape = nullptr;
        std::atomic<float>* output = nullptr;
        std::atomic<float>* pedalAProfile = nullptr;
        std::atomic<float>* pedalBProfile = nullptr;
        std::atomic<float>* cabActive = nullptr;
        std::atomic<float>* cabChoice = nullptr;
        std::atomic<float>* cabMix = nullptr;
    } raw;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VexholmAudioProcessor)
};
