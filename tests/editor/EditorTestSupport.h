#pragma once

#include "editor/PluginEditor.h"
#include "processor/PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

// Reaches the editor's private children and displays; declared a friend by the editor.
struct EditorTestAccess
{
    using Editor = VexholmAudioProcessorEditor;

    struct NamedControl
    {
        const char* name;
        juce::Component* component;
    };

    static std::array<NamedControl, 23> controls (Editor& e)
    {
        return { {
            { "tone", &e.toneKnob },
            { "mid", &e.midKnob },
            { "shape", &e.shapeKnob },
            { "input", &e.inputKnob },
            { "gateThreshold", &e.gateThresholdKnob },
            { "tight", &e.tightKnob },
            { "output", &e.outputKnob },
            { "pedalAMix", &e.pedalAMixKnob },
            { "pedalBMix", &e.pedalBMixKnob },
            { "pedalASwitch", &e.pedalASwitch },
            { "pedalBSwitch", &e.pedalBSwitch },
            { "pedalALight", &e.pedalALight },
            { "pedalBLight", &e.pedalBLight },
            { "pedalAPrevious", &e.pedalAPrevious },
            { "pedalANext", &e.pedalANext },
            { "pedalBPrevious", &e.pedalBPrevious },
            { "pedalBNext", &e.pedalBNext },
            { "info", &e.infoButton },
            { "pedalASelector", &e.pedalASelector },
            { "pedalBSelector", &e.pedalBSelector },
            { "cabinetLight", &e.cabinetLight },
            { "cabinetSelector", &e.cabinetSelector },
            { "cabinetMix", &e.cabinetMixKnob },
        } };
    }

    static juce::Component& control (Editor& e, const juce::String& name)
    {
        for (auto& c : controls (e))
            if (name == c.name)
                return *c.component;
        jassertfalse;
        return e;
    }

    static quenmar_sound::AboutOverlay& overlay (Editor& e) { return e.aboutOverlay; }
    /** Stands in for the file chooser that "Load model file…" opens. */
    static void setModelChooser (Editor& e, std::function<void (int)> chooser) { e.modelChooserOverride = std::move (chooser); }
    /** Stands in for the file chooser that "Load IR file…" opens. */
    static void setIrChooser (Editor& e, std::function<void()> chooser) { e.irChooserOverride = std::move (chooser); }
    static quenmar_sound::ImageToggleButton& pedalASwitch (Editor& e) { return e.pedalASwitch; }
    static quenmar_sound::ImageToggleButton& pedalALight (Editor& e) { return e.pedalALight; }
    static juce::ComboBox& pedalASelector (Editor& e) { return e.pedalASelector; }
    static quenmar_sound::FilmStripLookAndFeel& filmStrip (Editor& e) { return e.filmStripLookAndFeel; }
    static const quenmar_sound::DesignSpace& space (Editor& e) { return e.space; }

    static std::array<float, 4>& displayedPeakDb (Editor& e) { return e.displayedPeakDb; }
    static std::array<float, 4>& displayedRmsDb (Editor& e) { return e.displayedRmsDb; }
    static double& lastTickTimeMs (Editor& e) { return e.lastTickTimeMs; }

    static void drawVerticalMeter (Editor& e, juce::Graphics& g, juce::Rectangle<int> area, float peakDb, float rmsDb)
    {
        e.drawVerticalMeter (g, area, peakDb, rmsDb);
    }
    static float fitProfileNameSize (Editor& e, const juce::String& text, float limitPx)
    {
        return e.fitProfileNameSize (text, limitPx);
    }
    static juce::Font profileNameFont (Editor& e, float size) { return e.getFont (e.profileNameTypeface, size); }
    static juce::Typeface::Ptr textTypeface (Editor& e) { return e.textTypeface; }
    static juce::Typeface::Ptr profileNameTypeface (Editor& e) { return e.profileNameTypeface; }
    static juce::Image loadImageAsset (Editor& e, const juce::String& name) { return e.loadImageAsset (name); }
};

namespace editor_test
{
/** A processor with its editor, created the way a host does. */
struct EditorFixture
{
    EditorFixture();
    ~EditorFixture();

    VexholmAudioProcessor processor;
    std::unique_ptr<VexholmAudioProcessorEditor> editor;
};

/** An editor on a prepared processor, so that user files really load. */
struct PreparedEditor : EditorFixture
{
    PreparedEditor() { processor.prepareToPlay (48000.0, 256); }
    ~PreparedEditor() { processor.releaseResources(); }
    /** Waits (at most 10 s) until every requested file and profile is in place. */
    bool settle() { return processor.waitForPendingModelLoads (10000); }
};

/** Shows the editor at 1000 x 800 in a real window, saves what it shows as `name` under
    screenshots/ in the working directory, takes it off the desktop again and returns the
    picture. */
juce::Image saveShot (juce::Component& editor, const juce::String& name);

/** Clicks at a point of `root` as the mouse would: the component that takes clicks there
    gets a left-button down and up. Returns that component. */
juce::Component* clickAt (juce::Component& root, juce::Point<int> point);

/** Centre of a child's bounds in its parent's coordinates. */
inline juce::Point<int> centreOf (const juce::Component& c) { return c.getBounds().getCentre(); }

/** Dispatches pending messages (timers, repaints, window events) for about `ms` milliseconds. */
void pumpMessages (int ms);

/** Paints a component and its children into a fresh ARGB image at 1:1. */
juce::Image render (juce::Component& c);

/** Parameter value as the host sees it (normalised 0...1). */
float normalised (VexholmAudioProcessor& p, const char* id);
/** Sets a parameter from the host side. */
void setNormalised (VexholmAudioProcessor& p, const char* id, float value);
} // namespace editor_test
