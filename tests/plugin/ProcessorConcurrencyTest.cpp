// The processor's thread hand-overs under stress: an audio thread runs blocks without
// pause while another thread changes profile choices and restarts playback at varying
// rates, as a host may. Meant for the tsan preset as much as for the release build.
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

TEST (ProcessorConcurrency, ProfileChangesAndRestartsWhileAudioRuns)
{
    VexholmAudioProcessor p;
    p.prepareToPlay (48000.0, 256);

    // The host guarantees that prepareToPlay/releaseResources never overlap a block; this
    // mutex stands for that guarantee and nothing else.
    std::mutex hostCallbacks;
    std::atomic<bool> stop { false };
    std::atomic<bool> nonFinite { false };
    std::atomic<int> blocks { 0 };

    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        int phase = 0;
        while (! stop.load())
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample (ch, i, 0.3f * (float) std::sin (0.05 * (phase + i)));
            phase += 256;
            {
                std::lock_guard<std::mutex> lock (hostCallbacks);
                p.processBlock (buffer, midi);
            }
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    if (! std::isfinite (buffer.getSample (ch, i)))
                        nonFinite.store (true);
            blocks.fetch_add (1);
        }
    });

    std::mt19937 rng (99);
    const double rates[] = { 44100.0, 48000.0, 96000.0, 22050.0, 88200.0 };
    auto* profileA = p.getParameters().getParameter ("pedalAProfile");
    auto* profileB = p.getParameters().getParameter ("pedalBProfile");
    for (int change = 0; change < 400; ++change)
    {
        profileA->setValueNotifyingHost (profileA->convertTo0to1 ((float) (rng() % 20)));
        profileB->setValueNotifyingHost (profileB->convertTo0to1 ((float) (rng() % 20)));
        if (change % 40 == 39)
        {
            std::lock_guard<std::mutex> lock (hostCallbacks);
            p.releaseResources();
            p.prepareToPlay (rates[(size_t) (change / 40) % std::size (rates)], 64 + (int) (rng() % 1024));
        }
        if (change % 8 == 0)
            std::this_thread::yield();
    }

    EXPECT_TRUE (p.waitForPendingModelLoads (10000));
    stop.store (true);
    audio.join();

    EXPECT_FALSE (nonFinite.load());
    EXPECT_GT (blocks.load(), 0);
    EXPECT_EQ (p.getLoadedProfileA(), p.getRequestedProfileA());
    EXPECT_EQ (p.getLoadedProfileB(), p.getRequestedProfileB());
}

TEST (ProcessorConcurrency, DestructionWithRequestsPendingReturnsPromptly)
{
    auto p = std::make_unique<VexholmAudioProcessor>();
    p->prepareToPlay (44100.0, 512);
    auto* profileA = p->getParameters().getParameter ("pedalAProfile");
    for (int i = 0; i < 20; ++i)
        profileA->setValueNotifyingHost (profileA->convertTo0to1 ((float) i));

    const auto start = std::chrono::steady_clock::now();
    p.reset();
    // The loader is told to stop and waits at most 10 s; with nothing to build it is far faster.
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (10));
}
