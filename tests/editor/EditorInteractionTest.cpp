/*
 * Drives the editor the way a host and a user would, by setting parameters and clicking at control
 * centres, and checks the results on both sides. HostView is attached as a processor listener
 * around an action to count gesture begins, gesture ends and value changes for one parameter,
 * which lets tests require that an arrow click is exactly one gesture with its change inside it.
 * Parameterised suites cover profile stepping with wrap-around, bypass switches and their lights,
 * and the binding and rotary setup of every knob. The remaining tests cover the profile selectors
 * and the info overlay's visibility and stacking.
 */
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace
{
// Records what a host learns about one parameter: gestures and value changes.
struct HostView : juce::AudioProcessorListener
{
    explicit HostView (int index) : parameterIndex (index) {}

    // Only the watched index counts. changedInsideGesture starts true and turns false for good
    // once any change arrives while no gesture is open.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        if (index == parameterIndex)
        {
            ++changes;
            lastValue = value;
            changedInsideGesture = changedInsideGesture && open > 0;
        }
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    // open tracks how deep the gestures are nested: begin raises it and end lowers it, so a change
    // is inside a gesture exactly when open is positive.
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        if (index == parameterIndex)
        {
            ++begins;
            ++open;
        }
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        if (index == parameterIndex)
        {
            ++ends;
            --open;
        }
    }

    int parameterIndex;
    int begins = 0, ends = 0, changes = 0, open = 0;
    bool changedInsideGesture = true;
    // -1 lies outside the normalised range, so it marks that no change has been seen yet.
    float lastValue = -1.0f;
};

// The overlay lies above every other child, the window's corner resizer included.
bool liesAboveEveryControl (VexholmAudioProcessorEditor& editor, juce::Component& overlay)
{
    // The last child is hit-tested first and painted last, so no other child, the resizer
    // included, can catch clicks meant for the overlay or draw over it.
    return editor.getIndexOfChildComponent (&overlay) == editor.getNumChildComponents() - 1;
}

int indexOf (VexholmAudioProcessor& p, const char* id)
{
    // Returns the host-side parameter index, which HostView uses to filter its callbacks.
    return p.getParameters().getParameter (id)->getParameterIndex();
}

float rawValue (VexholmAudioProcessor& p, const char* id)
{
    // Returns the value in the parameter's own units, such as a profile index or a bypass flag,
    // not the normalised value.
    return p.getParameters().getRawParameterValue (id)->load();
}

struct StepCase
{
    const char* parameter;
    const char* arrow;
    int startIndex;
    int expectedIndex;
};

std::ostream& operator<< (std::ostream& os, const StepCase& c)
{
    return os << c.arrow << " from " << c.startIndex;
}

// There are twenty profiles, indexed 0 to 19. Each case covers both pedals and includes
// wrap-around at both ends.
const StepCase stepCases[] = {
    { "pedalAProfile", "pedalAPrevious", 0, 19 }, // wraps to the last profile
    { "pedalAProfile", "pedalANext", 19, 0 },     // wraps to the first
    { "pedalAProfile", "pedalANext", 4, 5 },
    { "pedalAProfile", "pedalAPrevious", 4, 3 },
    { "pedalBProfile", "pedalBPrevious", 0, 19 },
    { "pedalBProfile", "pedalBNext", 19, 0 },
    { "pedalBProfile", "pedalBNext", 10, 11 },
    { "pedalBProfile", "pedalBPrevious", 10, 9 },
};
} // namespace

class ProfileArrows : public ::testing::TestWithParam<StepCase>
{
};

TEST_P (ProfileArrows, StepWithWrapAroundAsOneHostGesture)
{
    const auto c = GetParam();
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    // Profiles map to normalised values as index / 19, so index 4 is about 0.2105. The value is
    // set before the listener is attached, so this setup change is not counted.
    setNormalised (fixture.processor, c.parameter, static_cast<float> (c.startIndex) / 19.0f);
    ASSERT_EQ (editor.getProfileIndex (c.parameter), c.startIndex);

    HostView host (indexOf (fixture.processor, c.parameter));
    // The listener is removed right after the click because host is declared after the fixture and
    // is destroyed first, and the processor must not keep a pointer to it.
    static_cast<juce::AudioProcessor&> (fixture.processor).addListener (&host);
    auto* clicked = clickAt (editor, centreOf (EditorTestAccess::control (editor, c.arrow)));
    static_cast<juce::AudioProcessor&> (fixture.processor).removeListener (&host);

    // clickAt returns the component that received the click, which must be the arrow itself and
    // not something lying over it.
    EXPECT_EQ (clicked, &EditorTestAccess::control (editor, c.arrow));
    EXPECT_EQ (juce::roundToInt (rawValue (fixture.processor, c.parameter)), c.expectedIndex);
    EXPECT_EQ (editor.getProfileIndex (c.parameter), c.expectedIndex);
    // One click must give exactly one begin, one change and one end, with the change between them.
    // The reported value is the new index over 19, for example 5 / 19 ≈ 0.263 after stepping
    // forward from 4.
    EXPECT_EQ (host.begins, 1);
    EXPECT_EQ (host.ends, 1);
    EXPECT_EQ (host.changes, 1);
    EXPECT_TRUE (host.changedInsideGesture);
    EXPECT_FLOAT_EQ (host.lastValue, static_cast<float> (c.expectedIndex) / 19.0f);

    // The selector follows the parameter (item IDs are index + 1).
    auto& selector = dynamic_cast<juce::ComboBox&> (
        EditorTestAccess::control (editor, juce::String (c.parameter) == "pedalAProfile" ? "pedalASelector" : "pedalBSelector"));
    EXPECT_EQ (selector.getSelectedId(), c.expectedIndex + 1);
}

INSTANTIATE_TEST_SUITE_P (Steps, ProfileArrows, ::testing::ValuesIn (stepCases));

TEST (ProfileStepping, UnknownParameterChangesNothing)
{
    EditorFixture fixture;
    const float before = normalised (fixture.processor, "pedalAProfile");
    // An unknown id is ignored: its profile index reads as 0 and pedal A's profile keeps its
    // value.
    fixture.editor->stepChoice ("noSuchParameter", +1);
    EXPECT_EQ (fixture.editor->getProfileIndex ("noSuchParameter"), 0);
    EXPECT_EQ (normalised (fixture.processor, "pedalAProfile"), before);
}

TEST (ProfileStepping, FullCircleReturnsToTheStart)
{
    EditorFixture fixture;
    const int start = fixture.editor->getProfileIndex ("pedalBProfile");
    // Twenty backward steps over twenty profiles wrap around exactly once and end back at the
    // start.
    for (int i = 0; i < 20; ++i)
        fixture.editor->stepChoice ("pedalBProfile", -1);
    EXPECT_EQ (fixture.editor->getProfileIndex ("pedalBProfile"), start);
}

TEST (ProfileSelectors, ListTheTwentyProfilesInCatalogueOrder)
{
    EditorFixture fixture;
    const auto names = VexholmAudioProcessor::getProfileNames();
    for (const char* id : { "pedalASelector", "pedalBSelector" })
    {
        auto& box = dynamic_cast<juce::ComboBox&> (EditorTestAccess::control (*fixture.editor, id));
        ASSERT_EQ (box.getNumItems(), names.size());
        // Item IDs start at 1, so item i carries ID i + 1 and the name of profile i.
        for (int i = 0; i < names.size(); ++i)
        {
            EXPECT_EQ (box.getItemId (i), i + 1);
            EXPECT_EQ (box.getItemText (i), names[i]);
        }

        // The popup takes its colours from the selector's look-and-feel.
        auto& lnf = box.getLookAndFeel();
        EXPECT_EQ (lnf.findColour (juce::PopupMenu::backgroundColourId), juce::Colours::white);
        EXPECT_EQ (lnf.findColour (juce::PopupMenu::textColourId), juce::Colours::black);
        EXPECT_EQ (lnf.findColour (juce::PopupMenu::highlightedBackgroundColourId), juce::Colour (0xFF0078D7u));
        EXPECT_EQ (lnf.findColour (juce::PopupMenu::highlightedTextColourId), juce::Colours::white);
    }
}

TEST (ProfileSelectors, ChoosingAnItemSetsTheParameter)
{
    EditorFixture fixture;
    // ID 8, sent with a synchronous notification, must set the profile to index 7 before the call
    // returns.
    EditorTestAccess::pedalASelector (*fixture.editor).setSelectedId (8, juce::sendNotificationSync);
    EXPECT_EQ (juce::roundToInt (rawValue (fixture.processor, "pedalAProfile")), 7);
}

struct BypassCase
{
    const char* parameter;
    const char* switchName;
    const char* lightName;
};

std::ostream& operator<< (std::ostream& os, const BypassCase& c) { return os << c.parameter; }

class PedalBypass : public ::testing::TestWithParam<BypassCase>
{
};

TEST_P (PedalBypass, SwitchTogglesTheParameterAndTheLightFollows)
{
    const auto c = GetParam();
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    auto& sw = dynamic_cast<juce::Button&> (EditorTestAccess::control (editor, c.switchName));
    auto& light = dynamic_cast<juce::Button&> (EditorTestAccess::control (editor, c.lightName));

    HostView host (indexOf (fixture.processor, c.parameter));
    static_cast<juce::AudioProcessor&> (fixture.processor).addListener (&host);
    // Two clicks flip the bypass and then flip it back, so each state is seen once. After each
    // click, the switch and the light must both agree with the parameter.
    for (int click = 0; click < 2; ++click)
    {
        const bool before = rawValue (fixture.processor, c.parameter) > 0.5f;
        EXPECT_EQ (clickAt (editor, centreOf (sw)), &sw);
        const bool after = rawValue (fixture.processor, c.parameter) > 0.5f;
        EXPECT_NE (after, before);
        EXPECT_EQ (sw.getToggleState(), after);
        EXPECT_EQ (light.getToggleState(), after);
    }
    static_cast<juce::AudioProcessor&> (fixture.processor).removeListener (&host);
    // Each click counts as its own gesture.
    EXPECT_EQ (host.begins, 2);
    EXPECT_EQ (host.ends, 2);
}

TEST_P (PedalBypass, ClickingTheLightChangesNothing)
{
    const auto c = GetParam();
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    auto& light = EditorTestAccess::control (editor, c.lightName);
    const float before = rawValue (fixture.processor, c.parameter);

    // The click must land on some other component, so the light takes no click and the parameter
    // and light state stay as they were.
    auto* target = clickAt (editor, centreOf (light));
    EXPECT_NE (target, &light);
    EXPECT_EQ (rawValue (fixture.processor, c.parameter), before);
    EXPECT_EQ (dynamic_cast<juce::Button&> (light).getToggleState(), before > 0.5f);
}

TEST_P (PedalBypass, HostChangesReachSwitchAndLight)
{
    const auto c = GetParam();
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    // A change made from outside the editor, as a host would make it, must update both buttons
    // without any click.
    for (float value : { 1.0f, 0.0f })
    {
        setNormalised (fixture.processor, c.parameter, value);
        EXPECT_EQ (dynamic_cast<juce::Button&> (EditorTestAccess::control (editor, c.switchName)).getToggleState(), value > 0.5f);
        EXPECT_EQ (dynamic_cast<juce::Button&> (EditorTestAccess::control (editor, c.lightName)).getToggleState(), value > 0.5f);
    }
}

INSTANTIATE_TEST_SUITE_P (Pedals, PedalBypass,
                          ::testing::Values (BypassCase { "pedalABypass", "pedalASwitch", "pedalALight" },
                                             BypassCase { "pedalBBypass", "pedalBSwitch", "pedalBLight" }));

TEST (InfoButton, TogglesTheOverlayAndAClickOnTheOverlayHidesIt)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    auto& overlay = EditorTestAccess::overlay (editor);
    auto& info = EditorTestAccess::control (editor, "info");
    ASSERT_FALSE (overlay.isVisible());

    // While the overlay is hidden, the info button receives the click, shows the overlay and puts
    // it on top.
    EXPECT_EQ (clickAt (editor, centreOf (info)), &info);
    EXPECT_TRUE (overlay.isVisible());
    EXPECT_TRUE (liesAboveEveryControl (editor, overlay));

    // The overlay now lies over the info button and takes the click itself.
    EXPECT_EQ (clickAt (editor, centreOf (info)), &overlay);
    EXPECT_FALSE (overlay.isVisible());

    // The button itself toggles both ways.
    clickAt (info, info.getLocalBounds().getCentre());
    // The click is dispatched straight to the button, not through the editor's hit test, which
    // would now find the overlay. This shows that the button itself reopens the overlay and then
    // closes it.
    EXPECT_TRUE (overlay.isVisible());
    clickAt (info, info.getLocalBounds().getCentre());
    EXPECT_FALSE (overlay.isVisible());
}

TEST (InfoButton, OverlayStaysInFrontAndCoversTheWindowWhenResized)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    auto& overlay = EditorTestAccess::overlay (editor);
    clickAt (editor, centreOf (EditorTestAccess::control (editor, "info")));
    ASSERT_TRUE (overlay.isVisible());

    // 750 x 600 is the smallest allowed size. After the resize the overlay must match the new
    // bounds and stay on top.
    editor.setSize (750, 600);
    EXPECT_EQ (overlay.getBounds(), editor.getLocalBounds());
    EXPECT_TRUE (liesAboveEveryControl (editor, overlay));
    EXPECT_EQ (editor.getComponentAt (centreOf (EditorTestAccess::control (editor, "input"))), &overlay);
    // Even the corner resizer's spot belongs to the overlay while it is shown.
    EXPECT_EQ (editor.getComponentAt (juce::Point<int> (editor.getWidth() - 2, editor.getHeight() - 2)), &overlay);
}

struct KnobCase
{
    const char* control;
    const char* parameter;
};

std::ostream& operator<< (std::ostream& os, const KnobCase& c) { return os << c.control; }

// Each knob's control id is the same as the id of the parameter it is bound to.
const KnobCase knobCases[] = {
    { "tone", "tone" }, { "mid", "mid" }, { "shape", "shape" }, { "input", "input" },
    { "pedalAMix", "pedalAMix" }, { "pedalBMix", "pedalBMix" }, { "gateThreshold", "gateThreshold" },
    { "tight", "tight" }, { "output", "output" },
};

class KnobBinding : public ::testing::TestWithParam<KnobCase>
{
};

TEST_P (KnobBinding, KnobAndParameterMoveTogether)
{
    const auto c = GetParam();
    EditorFixture fixture;
    auto& slider = dynamic_cast<juce::Slider&> (EditorTestAccess::control (*fixture.editor, c.control));
    auto* parameter = fixture.processor.getParameters().getParameter (c.parameter);
    const auto& range = fixture.processor.getParameters().getParameterRange (c.parameter);

    // A host-side change to normalised 0.8 must reach the slider in the parameter's own units,
    // within 1e-4 of the range's span.
    setNormalised (fixture.processor, c.parameter, 0.8f);
    EXPECT_NEAR (slider.getValue(), range.convertFrom0to1 (parameter->getValue()), 1e-4 * (range.end - range.start));

    // In the other direction, moving the slider to the value at normalised 0.25 must bring the
    // parameter back to 0.25 within 1e-3.
    slider.setValue (range.convertFrom0to1 (0.25f), juce::sendNotificationSync);
    EXPECT_NEAR (parameter->getValue(), 0.25f, 1e-3f);

    // A double-click returns the knob to the parameter's default.
    EXPECT_TRUE (slider.isDoubleClickReturnEnabled());
    EXPECT_NEAR (slider.getDoubleClickReturnValue(), range.convertFrom0to1 (parameter->getDefaultValue()), 1e-4);

    EXPECT_EQ (slider.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
    EXPECT_EQ (slider.getTextBoxPosition(), juce::Slider::NoTextBox);
    const auto rotary = slider.getRotaryParameters();
    // JUCE measures rotary angles clockwise from twelve o'clock, so 1.25π to 2.75π is a 270-degree
    // sweep with the gap at the bottom. stopAtEnd keeps a drag from wrapping past either end.
    EXPECT_FLOAT_EQ (rotary.startAngleRadians, juce::MathConstants<float>::pi * 1.25f);
    EXPECT_FLOAT_EQ (rotary.endAngleRadians, juce::MathConstants<float>::pi * 2.75f);
    EXPECT_TRUE (rotary.stopAtEnd);
}

INSTANTIATE_TEST_SUITE_P (Knobs, KnobBinding, ::testing::ValuesIn (knobCases));
