#include "EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace
{
// Makes the next tick see `ms` milliseconds since the previous one.
void pretendElapsed (VexholmAudioProcessorEditor& editor, double ms)
{
    EditorTestAccess::lastTickTimeMs (editor) = juce::Time::getMillisecondCounterHiRes() - ms;
}
} // namespace

TEST (MeterBallistics, DisplaysStartAtTheFloor)
{
    EditorFixture fixture;
    for (size_t ch = 0; ch < 4; ++ch)
    {
        EXPECT_EQ (EditorTestAccess::displayedPeakDb (*fixture.editor)[ch], -60.0f);
        EXPECT_EQ (EditorTestAccess::displayedRmsDb (*fixture.editor)[ch], -60.0f);
    }
}

TEST (MeterBallistics, PeakHoldsThenFalls1Point8DbPerTickToTheFloor)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    auto& shown = EditorTestAccess::displayedPeakDb (editor);

    fixture.processor.peakDb[2].store (-10.0f);
    editor.timerCallback();
    EXPECT_EQ (shown[2], -10.0f);
    // Taking the peak leaves the floor behind for the audio thread to raise again.
    EXPECT_EQ (fixture.processor.peakDb[2].load(), -60.0f);

    float expected = -10.0f;
    for (int tick = 0; tick < 40; ++tick)
    {
        editor.timerCallback();
        expected = juce::jmax (-60.0f, expected - 1.8f);
        ASSERT_NEAR (shown[2], expected, 1e-4f) << "tick " << tick;
    }
    EXPECT_EQ (shown[2], -60.0f);
    // The other channels never moved.
    EXPECT_EQ (shown[0], -60.0f);
    EXPECT_EQ (shown[1], -60.0f);
    EXPECT_EQ (shown[3], -60.0f);
}

TEST (MeterBallistics, LowerPeaksAreIgnoredWhileFallingAndHigherOnesJumpUp)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    auto& shown = EditorTestAccess::displayedPeakDb (editor);

    struct Tick
    {
        float arriving;
        float shownAfter;
    };
    const Tick ticks[] = {
        { -10.0f, -10.0f }, { -60.0f, -11.8f }, { -13.0f, -13.6f }, // below the display: the fall ignores it
        { -13.6f, -13.6f },                                          // equal counts as not below
        { -3.0f, -3.0f },   { -60.0f, -4.8f },
    };
    for (const auto& t : ticks)
    {
        fixture.processor.peakDb[1].store (t.arriving);
        editor.timerCallback();
        EXPECT_NEAR (shown[1], t.shownAfter, 1e-4f) << "arriving " << t.arriving;
    }
}

TEST (MeterBallistics, RmsRisesAtOnceAndFallsAtMost40DbPerSecond)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    auto& shown = EditorTestAccess::displayedRmsDb (editor);

    struct Tick
    {
        float rms;
        double elapsedMs;
        float shownAfter;
    };
    const Tick ticks[] = {
        { 0.0f, 40.0, 0.0f },        // rises at once
        { -60.0f, 1000.0, -10.0f },  // a one-second stall counts as 0.25 s: 10 dB
        { -60.0f, 5000.0, -20.0f },
        { -25.0f, 1000.0, -25.0f },  // never below the level itself
        { -60.0f, 125.0, -30.0f },   // 40 dB/s x 0.125 s
        { -60.0f, -500.0, -30.0f },  // a clock that went backwards counts as no time
    };
    for (const auto& t : ticks)
    {
        const float before = shown[3];
        fixture.processor.rmsDb[3].store (t.rms);
        pretendElapsed (editor, t.elapsedMs);
        editor.timerCallback();

        // The tick reads the clock itself, a moment after `pretendElapsed`, so it may see a
        // little more time than asked (never less); one tick can never fall more than
        // 40 dB/s x 0.25 s. Where the stall is clamped both bounds meet.
        const float lowest = juce::jmax (before - 10.0f, t.rms);
        EXPECT_LE (shown[3], t.shownAfter + 1e-3f) << "rms " << t.rms << " after " << t.elapsedMs << " ms";
        EXPECT_GE (shown[3], lowest - 1e-3f) << "rms " << t.rms << " after " << t.elapsedMs << " ms";
        // RMS values are read, never taken.
        EXPECT_EQ (fixture.processor.rmsDb[3].load(), t.rms);
    }
}
