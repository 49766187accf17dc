#pragma once

// The processor's test seams, shared by the in-process plug-in tests.
#include "processor/PluginProcessor.h"

#include <nam/dsp.h>

#include <functional>
#include <memory>
#include <string>

struct ProcessorTestAccess
{
    /** Installs hand-made models into a pedal (0 = A, 1 = B) through the processor's own
        hand-over. */
    static void install (VexholmAudioProcessor& p, int pedal, std::unique_ptr<nam::DSP> left,
                         std::unique_ptr<nam::DSP> right, double rate)
    {
        VexholmAudioProcessor::PedalModels models;
        models[0] = std::make_unique<ResamplingNAM> (std::move (left), rate);
        models[1] = std::make_unique<ResamplingNAM> (std::move (right), rate);
        p.slots.install (pedal, std::move (models), [] { return false; });
    }

    /** The chain's filters, to mark their coefficients and see whether a block redesigns
        them: tight filter per channel; EQ in the processor's order (low shelf L/R, high
        shelf L/R, peak L/R). */
    static quenmar_sound::RBJHighPass& tightFilter (VexholmAudioProcessor& p, int channel)
    {
        return p.chain.tight.filters[(size_t) channel];
    }
    static quenmar_sound::RBJBiquad& eqFilter (VexholmAudioProcessor& p, int index)
    {
        return p.chain.tone.eqFilters[(size_t) index];
    }

    /** Replaces the embedded profile files; call before the first prepareToPlay. */
    static void setProfileBytes (VexholmAudioProcessor& p, std::function<std::string (int)> bytes)
    {
        p.loader.profileBytesOverride = std::move (bytes);
    }
};
