#include "processor/PluginProcessor.h"
#include "processor/StateCodec.h"
#include "sources/CabinetResponses.h"

#include <gtest/gtest.h>

#include <string_view>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
struct ParameterSpec
{
    const char* id;
    const char* name;
    float start, end, interval, skew; // float parameters only
    float defaultValue;               // raw (denormalised) value
    const char* label;
};

// The published parameter table, in order. Choices and booleans carry no range here.
const ParameterSpec parameterTable[] = {
    { "input", "Input", -24.0f, 24.0f, 0.01f, 1.0f, 0.0f, "" },
    { "pedalAProfile", "Pedal A", 0, 0, 0, 0, 0.0f, "" },
    { "pedalAMix", "A Mix", 0.0f, 1.0f, 0.0001f, 1.0f, 0.5f, "" },
    { "pedalABypass", "A Bypass", 0, 0, 0, 0, 0.0f, "" },
    { "pedalBProfile", "Pedal B", 0, 0, 0, 0, 10.0f, "" },
    { "pedalBMix", "B Mix", 0.0f, 1.0f, 0.0001f, 1.0f, 0.5f, "" },
    { "pedalBBypass", "B Bypass", 0, 0, 0, 0, 1.0f, "" },
    { "gateThreshold", "Gate Thresh", -100.0f, 0.0f, 0.01f, 1.0f, -70.0f, "" },
    { "gateActive", "Gate On", 0, 0, 0, 0, 1.0f, "" },
    { "tight", "Tight", 0.0f, 0.6f, 0.0001f, 1.0f, 0.0f, "" },
    { "tone", "Tone", -100.0f, 100.0f, 0.1f, 1.0f, 0.0f, "%" },
    { "mid", "Mid", -8.0f, 8.0f, 0.01f, 1.0f, 0.0f, "dB" },
    { "shape", "Shape", 0.35f, 4.0f, 0.001f, 0.40170565f, 1.0f, "Q" },
    { "output", "Output", -12.0f, 12.0f, 0.01f, 1.0f, 0.0f, "" },
    { "cabActive", "Cab On", 0, 0, 0, 0, 0.0f, "" },
    { "cabChoice", "Cabinet", 0, 0, 0, 0, 0.0f, "" },
    { "cabMix", "Cab Mix", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%" },
};

float rawValue (VexholmAudioProcessor& p, const char* id)
{
    return p.getParameters().getRawParameterValue (id)->load();
}

// Moves every parameter away from its default to a distinct, valid value.
void setNonDefaultValues (VexholmAudioProcessor& p)
{
    const float normalised[] = { 0.73f, 7.0f / 19.0f, 0.21f, 1.0f, 3.0f / 19.0f, 0.88f, 0.0f,
                                 0.42f, 0.0f, 0.65f, 0.12f, 0.93f, 0.27f, 0.61f, 1.0f, 3.0f / 8.0f, 0.37f };
    int i = 0;
    for (const auto& spec : parameterTable)
        p.getParameters().getParameter (spec.id)->setValueNotifyingHost (normalised[i++]);
}

std::map<juce::String, float> snapshot (VexholmAudioProcessor& p)
{
    std::map<juce::String, float> values;
    for (const auto& spec : parameterTable)
        values[spec.id] = rawValue (p, spec.id);
    return values;
}

// The binary-XML state form around arbitrary text, which copyXmlToBinary cannot produce:
// magic, text length (little-endian), the text, a zero byte.
std::vector<char> binaryXmlBlob (const std::string& text)
{
    std::vector<char> blob { 'V', 'C', '2', '!' };
    for (int shift = 0; shift < 32; shift += 8)
        blob.push_back ((char) ((text.size() >> shift) & 0xff));
    blob.insert (blob.end(), text.begin(), text.end());
    blob.push_back (0);
    return blob;
}

juce::MemoryBlock saveState (VexholmAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}
} // namespace

TEST (ProcessorParameters, LayoutMatchesThePublishedTable)
{
    VexholmAudioProcessor p;
    const auto& params = p.getParameters().processor.getParameters();
    ASSERT_EQ (params.size(), (int) std::size (parameterTable));

    for (int i = 0; i < params.size(); ++i)
    {
        const auto& spec = parameterTable[i];
        SCOPED_TRACE (spec.id);
        auto* withId = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->getParameterID(), spec.id);
        EXPECT_EQ (withId->getVersionHint(), 1);
        EXPECT_EQ (withId->getName (100), spec.name);
        EXPECT_EQ (withId->getLabel(), spec.label);
        EXPECT_FLOAT_EQ (rawValue (p, spec.id), spec.defaultValue);
        EXPECT_FLOAT_EQ (withId->convertFrom0to1 (withId->getDefaultValue()), spec.defaultValue);

        if (auto* f = dynamic_cast<juce::AudioParameterFloat*> (withId))
        {
            EXPECT_EQ (f->range.start, spec.start);
            EXPECT_EQ (f->range.end, spec.end);
            EXPECT_EQ (f->range.interval, spec.interval);
            EXPECT_EQ (f->range.skew, spec.skew); // bit-exact, single precision
        }
        else if (auto* c = dynamic_cast<juce::AudioParameterChoice*> (withId))
        {
            EXPECT_EQ (c->choices, juce::String (spec.id) == "cabChoice" ? quenmar_sound::cabinet::builtInNames()
                                                                      : VexholmAudioProcessor::getProfileNames());
        }
        else
        {
            EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (withId), nullptr);
        }
    }
}

TEST (ProcessorParameters, ShapeSkewPutsUnityQAtMidTravel)
{
    VexholmAudioProcessor p;
    auto* shape = p.getParameters().getParameter ("shape");
    EXPECT_NEAR (shape->convertFrom0to1 (0.5f), 1.0f, 1.0e-3f);
}

TEST (ProcessorParameters, CatalogueHasTwentyNamesWithKestrelmoorEleventh)
{
    const auto names = VexholmAudioProcessor::getProfileNames();
    ASSERT_EQ (names.size(), 20);
    EXPECT_EQ (names[0], "Brinefall");
    EXPECT_EQ (names[10], "Kestrelmoor");
    EXPECT_EQ (names[19], "Yarrowdeep");
}

TEST (ProcessorShell, FixedAnswersToTheHost)
{
    VexholmAudioProcessor p;
    EXPECT_EQ (p.getName(), "HALVORN");
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "Default");
    EXPECT_EQ (p.getProgramName (1), "");
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getBypassParameter(), nullptr);

    std::unique_ptr<juce::AudioProcessorEditor> editor (p.createEditor());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 1000);
    EXPECT_EQ (editor->getHeight(), 800);
}

TEST (ProcessorShell, BusLayoutsAcceptOnlyMatchingMonoOrStereo)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::disabled(), Set::stereo(), false },
        { Set::stereo(), Set::disabled(), false },
        { Set::disabled(), Set::disabled(), false },
        { Set::create5point1(), Set::create5point1(), false },
    };

    VexholmAudioProcessor p;
    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.in.getDescription() + " -> " + c.out.getDescription()).toStdString());
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), c.accepted);
    }

    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
}

TEST (ProcessorState, SavedBlobIsBinaryXmlOfTheParameterTreeAndNothingElse)
{
    VexholmAudioProcessor p;
    setNonDefaultValues (p);
    const auto block = saveState (p);

    ASSERT_GT (block.getSize(), 9u);
    const auto* bytes = static_cast<const char*> (block.getData());
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    const auto textSize = (size_t) juce::ByteOrder::littleEndianInt (bytes + 4);
    EXPECT_EQ (block.getSize(), 8 + textSize + 1);

    const auto xml = juce::parseXML (juce::String::fromUTF8 (bytes + 8, (int) textSize));
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("PARAMS"));
    const auto expected = p.getParameters().copyState().createXml();
    EXPECT_TRUE (xml->isEquivalentTo (expected.get(), false));

    EXPECT_EQ (xml->getNumChildElements(), 17);
    for (auto* child : xml->getChildIterator())
        EXPECT_EQ (child->getNumAttributes(), 2) << child->toString();

    // Choices are stored as their index, booleans as 0 or 1.
    EXPECT_EQ (xml->getChildByAttribute ("id", "pedalAProfile")->getDoubleAttribute ("value"), 7.0);
    EXPECT_EQ (xml->getChildByAttribute ("id", "pedalABypass")->getDoubleAttribute ("value"), 1.0);
    EXPECT_EQ (xml->getChildByAttribute ("id", "gateActive")->getDoubleAttribute ("value"), 0.0);
}

TEST (ProcessorState, RoundTripReproducesEveryParameterAndRequestsBothProfiles)
{
    VexholmAudioProcessor source;
    setNonDefaultValues (source);
    const auto blob = saveState (source);

    VexholmAudioProcessor restored;
    ASSERT_NE (snapshot (restored), snapshot (source));
    restored.setStateInformation (blob.getData(), (int) blob.getSize());

    EXPECT_EQ (snapshot (restored), snapshot (source));
    EXPECT_EQ (rawValue (restored, "pedalAProfile"), 7.0f);
    EXPECT_EQ (rawValue (restored, "pedalBProfile"), 3.0f);
    EXPECT_EQ (restored.getRequestedProfileA(), 7);
    EXPECT_EQ (restored.getRequestedProfileB(), 3);
}

TEST (ProcessorState, ForeignRootTagIsStillApplied)
{
    juce::XmlElement root ("SOMETHING_ELSE");
    auto* tone = root.createNewChildElement ("PARAM");
    tone->setAttribute ("id", "tone");
    tone->setAttribute ("value", 42.5);
    auto* profile = root.createNewChildElement ("PARAM");
    profile->setAttribute ("id", "pedalBProfile");
    profile->setAttribute ("value", 4);

    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (root, blob);

    VexholmAudioProcessor p;
    p.getParameters().getParameter ("mid")->setValueNotifyingHost (1.0f);
    p.setStateInformation (blob.getData(), (int) blob.getSize());

    EXPECT_FLOAT_EQ (rawValue (p, "tone"), 42.5f);
    EXPECT_FLOAT_EQ (rawValue (p, "pedalBProfile"), 4.0f);
    EXPECT_EQ (p.getRequestedProfileB(), 4);
    // Parameters the tree lacks take their defaults.
    EXPECT_FLOAT_EQ (rawValue (p, "mid"), 0.0f);
}

TEST (ProcessorState, UnreadableBlobsChangeNothing)
{
    VexholmAudioProcessor p;
    setNonDefaultValues (p);
    const auto before = snapshot (p);
    const auto valid = saveState (p);

    std::mt19937 rng (1234);
    std::vector<std::vector<char>> blobs;
    blobs.emplace_back();                                                   // empty
    blobs.emplace_back (std::vector<char> { 'x' });                         // one byte
    blobs.emplace_back (static_cast<const char*> (valid.getData()),
                        static_cast<const char*> (valid.getData()) + valid.getSize() / 2); // truncated
    for (int n : { 8, 64, 4096 })
    {
        std::vector<char> noise ((size_t) n);
        for (auto& b : noise)
            b = (char) (rng() & 0xff);
        blobs.push_back (noise);
    }

    // The binary-XML form around text that is not UTF-8: a stray lead byte (0xff) near the
    // end made the XML reader run past the end of the text (found by fuzzing).
    {
        const std::string text = "<PARAMS><PARAM id=n=\"1.\xff\xff\xff\xff\xff" "0\" e\xff\xff\xff\xffn\xff";
        blobs.push_back (binaryXmlBlob (text));
    }

    // A processing instruction followed by text inside an element sent the XML reader into
    // an endless loop (found by fuzzing).
    {
        const std::string text = "<?xml version=\"1.0\"?><PARAMS><?x?>t<PARAM id=\"input\" value=\"3\"/></PARAMS>";
        blobs.push_back (binaryXmlBlob (text));
    }

    for (const auto& blob : blobs)
    {
        SCOPED_TRACE (blob.size());
        p.setStateInformation (blob.data(), (int) blob.size());
        EXPECT_EQ (snapshot (p), before);
    }
    p.setStateInformation (nullptr, 0);
    EXPECT_EQ (snapshot (p), before);
}

TEST (ProcessorShell, ProfileChoiceChangesAreRecordedAsRequests)
{
    VexholmAudioProcessor p;
    p.getParameters().getParameter ("pedalAProfile")->setValueNotifyingHost (
        p.getParameters().getParameter ("pedalAProfile")->convertTo0to1 (12.0f));
    EXPECT_EQ (p.getRequestedProfileA(), 12);
    EXPECT_EQ (p.getRequestedProfileB(), -1);
}

TEST (ProcessorState, HostileValuesApplyWhatIsValidAndNeverReachTheChain)
{
    // Saved by another version, edited by hand or damaged: the root carries PARAM children
    // with out-of-range, non-numeric and non-finite values, duplicates, unknown ids and
    // unknown children. Valid values apply (clamped to their range); the rest take defaults.
    juce::XmlElement root ("PARAMS");
    auto param = [&root] (const char* id, const char* value) {
        auto* e = root.createNewChildElement ("PARAM");
        e->setAttribute ("id", id);
        if (value != nullptr)
            e->setAttribute ("value", value);
    };
    param ("input", "1000");           // above the range: clamps to +24
    param ("tone", "-1e9");            // below the range: clamps to -100
    param ("pedalAProfile", "57");     // past the last profile: clamps to 19
    param ("pedalBProfile", "-3");     // clamps to 0
    param ("mid", "nan");              // not finite: default
    param ("output", "inf");           // not finite: default
    param ("gateThreshold", "loud");   // not a number: default
    param ("tight", nullptr);          // no value: default
    param ("shape", "2.5");            // valid
    param ("pedalAMix", "0e9999999999"); // valid (0), but its exponent overflows the framework's reader
    param ("noSuchParameter", "3");    // unknown id: ignored
    auto* odd = root.createNewChildElement ("PARAMX"); // found by its id whatever its tag
    odd->setAttribute ("id", "pedalBMix");
    odd->setAttribute ("value", "nan");
    root.createNewChildElement ("EXTRA")->setAttribute ("value", "1"); // unknown child: ignored
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (root, blob);

    VexholmAudioProcessor p;
    setNonDefaultValues (p);
    p.setStateInformation (blob.getData(), (int) blob.getSize());

    const std::pair<const char*, float> expected[] = {
        { "input", 24.0f }, { "tone", -100.0f }, { "pedalAProfile", 19.0f }, { "pedalBProfile", 0.0f },
        { "mid", 0.0f },    { "output", 0.0f },  { "gateThreshold", -70.0f }, { "tight", 0.0f },
        { "shape", 2.5f },  { "pedalAMix", 0.0f },  { "pedalBMix", 0.5f },
    };
    for (const auto& [id, value] : expected)
        EXPECT_FLOAT_EQ (rawValue (p, id), value) << id;
    for (const auto& spec : parameterTable)
        EXPECT_TRUE (std::isfinite (rawValue (p, spec.id))) << spec.id;
    EXPECT_EQ (p.getRequestedProfileA(), 19);
    EXPECT_EQ (p.getRequestedProfileB(), 0);

    // What was restored saves again as a state that restores to the same values.
    VexholmAudioProcessor again;
    const auto saved = saveState (p);
    again.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (snapshot (again), snapshot (p));
}

// Embedded files' copies bypass the XML writer and reader: the blob must be byte for byte
// what the framework writes, and reading it back must give the tree the framework reads,
// whatever else the values hold (entities, characters the writer escapes and short values
// take the framework's own path).
TEST (ProcessorState, LargeValuesBypassTheXmlWriterAndReaderWithTheSameBytes)
{
    juce::String base64;
    for (int i = 0; i < 20000; ++i)
        base64 += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="[(i * 7919) % 65];
    // Base64 values go through stand-ins; the others through the writer, as a save does.
    const std::pair<juce::String, bool> values[] = {
        { base64, true },
        { base64.substring (0, 5000) + "&<>\"'" + base64.substring (0, 5000), false },
        { base64.substring (0, 5000) + "<>" + base64.substring (0, 5000), false },
        { "short", true },
        { "@halvorn-large-value-0@", false },
        { base64.substring (7), true },
    };

    juce::XmlElement direct ("PARAMS"), withStandIns ("PARAMS");
    quenmar_sound::stateCodec::LargeValues large;
    for (int i = 0; i < (int) std::size (values); ++i)
    {
        const auto name = "E" + juce::String (i);
        const auto& [value, base64Only] = values[i];
        direct.createNewChildElement (name)->setAttribute ("gzip", value);
        withStandIns.createNewChildElement (name)->setAttribute ("gzip", base64Only ? large.add (value) : value);
    }
    juce::MemoryBlock expected, written;
    juce::AudioProcessor::copyXmlToBinary (direct, expected);
    large.writeBinary (withStandIns, written);
    EXPECT_TRUE (written == expected) << "the blob differs from the framework's";

    const auto read = quenmar_sound::stateCodec::readXml (written.getData(), (int) written.getSize());
    ASSERT_NE (read, nullptr);
    const auto reference = juce::AudioProcessor::getXmlFromBinary (expected.getData(), (int) expected.getSize());
    ASSERT_NE (reference, nullptr);
    for (int i = 0; i < (int) std::size (values); ++i)
    {
        SCOPED_TRACE (i);
        const auto name = "E" + juce::String (i);
        EXPECT_EQ (read->getChildByName (name)->getStringAttribute ("gzip"),
                   reference->getChildByName (name)->getStringAttribute ("gzip"));
    }
}

TEST (ProcessorState, ValuesASaveWouldEscapeAreDroppedSoTheStateSavesReadably)
{
    // Raw control characters and non-ASCII text in attribute values: the reader takes them,
    // but a save would write them as numeric character references, which it refuses, so
    // the next load of the project would lose every setting.
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><PARAMS>"
                             "<PARAM id=\"pedalA\f\fBypass\" value=\"1\"/><PARAM id=\"tone\" value=\"25\"/>"
                             "<EXTRA note=\"caf\xc3\xa9\"/></PARAMS>";
    const auto blob = binaryXmlBlob (text);
    VexholmAudioProcessor p;
    p.setStateInformation (blob.data(), (int) blob.size());
    EXPECT_FLOAT_EQ (rawValue (p, "tone"), 25.0f);

    const auto saved = saveState (p);
    const std::string_view savedText (static_cast<const char*> (saved.getData()), saved.getSize());
    EXPECT_EQ (savedText.find ("&#"), std::string_view::npos);
    VexholmAudioProcessor again;
    again.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (snapshot (again), snapshot (p));
}
