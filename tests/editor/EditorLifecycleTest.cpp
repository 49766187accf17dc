/*
 * Checks that opening and closing the editor twelve times while a second thread keeps calling
 * processBlock swaps no model, changes no requested or loaded profile and leaves no component on
 * the desktop. The audio thread fills each block with a sine and counts blocks through an atomic.
 * The main thread creates each editor, puts every third one on the desktop, ticks its timer and
 * paints it five times, then destroys it. ModelSnapshot is taken before the thread starts and
 * compared at the end. Host parameter changes come after the last editor is gone, while audio
 * still runs, and only then is the thread stopped and joined.
 */
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace editor_test;

namespace
{
// Holds the four active model pointers (pedal 0 and 1, channel 0 and 1, stored at pedal * 2 + ch,
// so pedal 1 channel 0 is slot 2) and each pedal's requested and loaded profile.
struct ModelSnapshot
{
    std::array<ResamplingNAM*, 4> active {};
    int requestedA = 0, requestedB = 0, loadedA = 0, loadedB = 0;

    static ModelSnapshot of (const VexholmAudioProcessor& p)
    {
        ModelSnapshot s;
        for (int pedal = 0; pedal < 2; ++pedal)
            for (int ch = 0; ch < 2; ++ch)
                s.active[static_cast<size_t> (pedal * 2 + ch)] = p.getActiveModel (pedal, ch);
        s.requestedA = p.getRequestedProfileA();
        s.requestedB = p.getRequestedProfileB();
        s.loadedA = p.getLoadedProfileA();
        s.loadedB = p.getLoadedProfileB();
        return s;
    }

    bool operator== (const ModelSnapshot& o) const
    {
        // Pointers are compared, not model contents, so reloading even the same profile into a new
        // object counts as a change.
        return active == o.active && requestedA == o.requestedA && requestedB == o.requestedB && loadedA == o.loadedA
               && loadedB == o.loadedB;
    }
};
} // namespace

TEST (EditorLifecycle, OpeningAndClosingWhileAudioRunsLeavesTheModelsAlone)
{
    VexholmAudioProcessor processor;
    processor.setPlayConfigDetails (2, 2, 48000.0, 256);
    processor.prepareToPlay (48000.0, 256);
    const auto before = ModelSnapshot::of (processor);

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        int n = 0;
        while (running.load())
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample (ch, i, 0.25f * std::sin (0.05f * static_cast<float> (n * 256 + i)));
            processor.processBlock (buffer, midi);
            ++n;
            blocks.fetch_add (1);
        }
    });

    // Taken as a baseline so the final check counts only windows added and not removed by this
    // test.
    const int baselineDesktop = juce::Desktop::getInstance().getNumComponents();
    for (int cycle = 0; cycle < 12; ++cycle)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (processor.getActiveEditor(), editor.get());
        // Cycles 0, 3, 6 and 9 give the editor a real window; the other eight stay off the
        // desktop.
        if (cycle % 3 == 0)
        {
            editor->addToDesktop (0);
            editor->setVisible (true);
        }
        auto& e = dynamic_cast<VexholmAudioProcessorEditor&> (*editor);
        // A fresh editor starts with the floor on its meters and the overlay hidden.
        EXPECT_EQ (EditorTestAccess::displayedPeakDb (e)[0], -60.0f);
        EXPECT_FALSE (EditorTestAccess::overlay (e).isVisible());
        for (int tick = 0; tick < 5; ++tick)
        {
            e.timerCallback();
            render (e);
        }
        // Destroying the editor has to clear the processor's active-editor pointer, which the next
        // line checks before the next cycle creates another.
        editor.reset();
        EXPECT_EQ (processor.getActiveEditor(), nullptr);
    }
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), baselineDesktop);

    // Host changes after the editors are gone must reach no stale attachment.
    for (const char* id : { "tone", "mid", "shape", "input", "output", "gateThreshold", "tight", "pedalAMix",
                            "pedalBMix", "pedalABypass", "pedalBBypass" })
        setNormalised (processor, id, 0.3f);

    running.store (false);
    audio.join();
    // At least one block must have run, or the test would not have overlapped editor work with
    // audio at all.
    EXPECT_GT (blocks.load(), 0);

    // The meters kept working: the audio thread raised them while editors came and went.
    float loudest = -60.0f;
    // No editor remains to take the peaks, so anything above -60 dB was raised by the audio
    // thread.
    for (auto& p : processor.peakDb)
        loudest = juce::jmax (loudest, p.load());
    EXPECT_GT (loudest, -60.0f);

    EXPECT_TRUE (ModelSnapshot::of (processor) == before);
    processor.releaseResources();
}
