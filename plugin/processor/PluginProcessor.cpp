#include "processor/PluginProcessor.h"

#include "editor/PluginEditor.h"
#include "files/UserModelState.h"
#include "processor/ParameterIDs.h"
#include "processor/StateCodec.h"

#include <nam/activations.h>
#include <nam/registry.h>

namespace
{
// Fills the architecture registry once per process, before any model is built.
void registerNamParsers()
{
    static const bool registered = [] {
        nam::register_builtin_architectures();
        return true;
    }();
    juce::ignoreUnused (registered);
}

namespace ids = quenmar_sound::parameterIDs;
using quenmar_sound::ModelLoader;
using quenmar_sound::ParameterAtomics;
} // namespace

VexholmAudioProcessor::VexholmAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "PARAMS", createParameterLayout()),
      loader (slots, userFiles, cabinetRequests, chain.getCabinet(), *raw.cabChoice, [this] { updateLatency(); })
{
    for (auto& p : peakDb)
        p.store (-60.0f);
    for (auto& r : rmsDb)
        r.store (-60.0f);

    registerNamParsers();
    nam::activations::Activation::enable_fast_tanh();

    parameters.addParameterListener (ids::pedalAProfile, this);
    parameters.addParameterListener (ids::pedalBProfile, this);
    parameters.addParameterListener (ids::cabChoice, this);

    loader.start();
}

VexholmAudioProcessor::~VexholmAudioProcessor()
{
    parameters.removeParameterListener (ids::pedalAProfile, this);
    parameters.removeParameterListener (ids::pedalBProfile, this);
    parameters.removeParameterListener (ids::cabChoice, this);
    // The loader stops first (it is the last member), then the models go with their slots.
}

bool VexholmAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto& in = layouts.getMainInputChannelSet();
    const auto& out = layouts.getMainOutputChannelSet();

    if (in != out)
        return false;

    return out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
}

juce::AudioProcessorEditor* VexholmAudioProcessor::createEditor()
{
    return new VexholmAudioProcessorEditor (*this);
}

//==============================================================================
void VexholmAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    const int blockSize = std::max (1, samplesPerBlock);
    loader.prepare (sampleRate, blockSize);

    // The chain runs at most two channels: those both buses have.
    chain.prepare (sampleRate, samplesPerBlock, std::min (getTotalNumInputChannels(), getTotalNumOutputChannels()), raw);

    loader.setRequestedProfile (0, ParameterAtomics::choiceIndex (raw.pedalAProfile->load()));
    loader.setRequestedProfile (1, ParameterAtomics::choiceIndex (raw.pedalBProfile->load()));
    // The cabinet's response is built here too, so the first block plays it.
    loader.loadAllNow();
    chain.prepareCabinet (sampleRate, blockSize);

    loader.enable (ParameterAtomics::choiceIndex (raw.pedalAProfile->load()),
                   ParameterAtomics::choiceIndex (raw.pedalBProfile->load()));
}

void VexholmAudioProcessor::releaseResources()
{
    loader.disable();
}

void VexholmAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    const int numIn = getTotalNumInputChannels();
    const int numOut = std::min (getTotalNumOutputChannels(), buffer.getNumChannels());

    for (int ch = numIn; ch < numOut; ++ch)
        buffer.clear (ch, 0, n);

    if (n <= 0 || numOut <= 0)
        return;

    const int capacity = chain.capacity();
    if (capacity < n)
    {
        // More samples than announced and than the scratch holds: process in pieces that
        // refer to the host's channels (no copy, no allocation for up to 32 channels).
        for (int offset = 0; offset < n; offset += capacity)
        {
            juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), offset,
                                            std::min (capacity, n - offset));
            processBlock (piece, midi);
        }
        return;
    }

    chain.process (buffer, std::min (numIn, buffer.getNumChannels()), numOut, raw, slots, cabinetRequests.isMissing());
}

void VexholmAudioProcessor::updateLatency()
{
    // With the loader disabled the audio thread is stopped and the dry paths may be reset.
    if (! loader.isEnabled())
        chain.resetDryPaths();

    // The two pedals are in series, each reporting the nearest whole sample of its own
    // model's true delay (a pedal without a model that of a 48 kHz one): exactly what a
    // bypassed pedal delays by, within half a sample of a running one.
    int total = 0;
    for (int pedal = 0; pedal < 2; ++pedal)
    {
        const auto* model = slots.installed (pedal);
        total += (model != nullptr ? model->getDryResponse() : chain.islandResponse()).latencySamples();
    }
    setLatencySamples (total);
}

//==============================================================================
void VexholmAudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    // A VST3 host's automation arrives here on its audio thread, inside process(): only
    // atomics, no wake-up (waking takes the loader's mutex). The loader looks for requests
    // at least every 50 ms.
    if (parameterID == ids::cabChoice)
    {
        // Choosing a built-in cabinet sets a user IR file aside.
        cabinetRequests.chooseBuiltIn();
        loader.record (ModelLoader::cabinetBit);
        return;
    }

    const int pedal = parameterID == ids::pedalAProfile ? 0 : parameterID == ids::pedalBProfile ? 1 : -1;
    if (pedal < 0)
        return;

    // Choosing a built-in profile sets a pedal's user file aside.
    loader.setRequestedProfile (pedal, ParameterAtomics::choiceIndex (newValue));
    userFiles.chooseBuiltIn (pedal);
    if (loader.isPedalSettled (pedal) && slots.areLoaded (pedal))
        return;
    loader.record (pedal == 0 ? ModelLoader::pedalABit : ModelLoader::pedalBBit);
}

void VexholmAudioProcessor::requestUserFile (int pedal, quenmar_sound::UserModelFile file)
{
    userFiles.request (pedal, std::move (file));
    loader.request (pedal == 0 ? ModelLoader::pedalABit : ModelLoader::pedalBBit);
}

void VexholmAudioProcessor::loadUserModelFile (int pedal, const juce::String& path)
{
    requestUserFile (pedal, { path, {} });
}

void VexholmAudioProcessor::useBuiltInProfile (int pedal)
{
    userFiles.chooseBuiltIn (pedal);
    if (! loader.isPedalSettled (pedal))
        loader.request (pedal == 0 ? ModelLoader::pedalABit : ModelLoader::pedalBBit);
}

void VexholmAudioProcessor::requestCabinet (std::optional<quenmar_sound::UserModelFile> file)
{
    cabinetRequests.request (std::move (file));
    loader.request (ModelLoader::cabinetBit);
}

void VexholmAudioProcessor::loadCabinetFile (const juce::String& path)
{
    requestCabinet (quenmar_sound::UserModelFile { path, {} });
}

void VexholmAudioProcessor::useBuiltInCabinet()
{
    requestCabinet (std::nullopt);
}

//==============================================================================
void VexholmAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    namespace state = quenmar_sound::userModelState;
    auto xml = parameters.copyState().createXml();
    if (xml == nullptr)
        return;

    // Each file's embedded copy was compressed once, by the loader; a file read so recently
    // that it has none yet is compressed here, this once. Copies known to be base64 only
    // bypass the XML writer; one restored but not decoded yet is checked and written by it.
    quenmar_sound::stateCodec::LargeValues large;
    const auto copyOf = [&large] (const quenmar_sound::UserModelFile& file, size_t maxEmbeddedBytes) {
        auto copy = file.copy.isEmpty() ? state::makeCopy (file.bytes, maxEmbeddedBytes) : file.copy;
        // A copy restored but not decoded yet is written only if it is base64 text: anything
        // else would not decode anyway, and the writer would escape it into references the
        // reader refuses.
        if (! copy.checked && ! copy.isEmpty() && ! state::isBase64Text (copy.gzipBase64))
            copy = {};
        if (copy.checked)
            copy.gzipBase64 = large.add (copy.gzipBase64);
        return copy;
    };
    // A pedal's user file, also one still loading or one whose file has gone.
    for (int pedal = 0; pedal < 2; ++pedal)
        userFiles.withRequestedFile (pedal, [&] (const quenmar_sound::UserModelFile& file) {
            state::write (*xml, pedal, file.path, copyOf (file, quenmar_sound::userModels::maxEmbeddedBytes));
        });
    // The cabinet's user IR file, also one still loading or one whose file has gone.
    cabinetRequests.withRequestedFile ([&] (const quenmar_sound::UserModelFile& file) {
        state::writeFile (*xml, state::cabinetTag, file.path, copyOf (file, quenmar_sound::cabinet::maxEmbeddedBytes));
    });
    large.writeBinary (*xml, destData);
}

void VexholmAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    namespace state = quenmar_sound::userModelState;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    auto xml = quenmar_sound::stateCodec::readXml (data, sizeInBytes);
    if (xml == nullptr)
        return;

    // The root tag is not checked: a tree saved under another name still restores the
    // parameters it carries, and the rest take their defaults.
    // The user files come out of the tree first: the parameter tree keeps no foreign
    // children, and restoring the profile choices must not set the restored files aside.
    auto pedalFiles = state::take (*xml, quenmar_sound::userModels::maxEmbeddedBytes);
    auto cabinetFile = state::takeFile (*xml, state::cabinetTag, quenmar_sound::cabinet::maxEmbeddedBytes);
    quenmar_sound::stateCodec::sanitise (*xml);
    parameters.replaceState (juce::ValueTree::fromXml (*xml));

    loader.setRequestedProfile (0, ParameterAtomics::choiceIndex (raw.pedalAProfile->load()));
    loader.setRequestedProfile (1, ParameterAtomics::choiceIndex (raw.pedalBProfile->load()));
    for (int pedal = 0; pedal < 2; ++pedal)
    {
        auto& saved = pedalFiles[(size_t) pedal];
        if (saved.has_value())
            requestUserFile (pedal, { saved->path, {}, std::move (saved->copy), true });
        else
            useBuiltInProfile (pedal);
    }
    if (cabinetFile.has_value())
        requestCabinet (quenmar_sound::UserModelFile { cabinetFile->path, {}, std::move (cabinetFile->copy), true });
    else
        requestCabinet (std::nullopt);

    if (loader.isEnabled())
    {
        loader.request (ModelLoader::everything);
        // Restored into a prepared instance (LV2 hosts instantiate prepared, then restore;
        // a VST3 host may restore between prepareToPlay and playback): the restore waits
        // briefly for the loads, so that the next block usually plays the restored profiles
        // (a built-in pair loads in a few milliseconds). The whole restore stays within its
        // budget: hosts restore on the message thread, and a user's file may take seconds to
        // read and build; the loader goes on past the wait.
        const auto spent = juce::Time::getMillisecondCounterHiRes() - started;
        loader.waitUntilIdle ((int) std::max (0.0, restoreBudgetMs - spent));
    }
}

// The JUCE plug-in entry point.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VexholmAudioProcessor();
}
