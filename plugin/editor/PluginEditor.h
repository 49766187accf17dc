#pragma once

#include "editor/AboutOverlay.h"
#include "editor/widgets/DesignSpace.h"
#include "editor/widgets/ImageToggleButton.h"
#include "editor/widgets/KnobLookAndFeels.h"
#include "editor/widgets/ProfileComboLookAndFeel.h"
#include "editor/widgets/ProfileSelector.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <memory>

class VexholmAudioProcessor;

// The plug-in's window: one image-based panel laid out in a 1000 x 800 design space and
// scaled uniformly to the window, with black strips where the window's aspect differs.
// Every control is bound to the processor's parameter tree through an attachment, so the
// editor keeps no parameter state of its own. A 24 Hz timer takes the processor's meter
// values, smooths them for display and repaints only the meter and name areas.
//
// Thread: message thread only. The only data shared with the audio thread are the
// processor's eight meter atomics; the editor never touches the models.
class VexholmAudioProcessorEditor : public juce::AudioProcessorEditor,
                                    public juce::FileDragAndDropTarget,
                                    public juce::Timer
{
public:
    using FilmStripLookAndFeel = quenmar_sound::FilmStripLookAndFeel;
    using OutlineKnobLookAndFeel = quenmar_sound::OutlineKnobLookAndFeel;
    using ProfileComboLookAndFeel = quenmar_sound::ProfileComboLookAndFeel;
    using ImageToggleButton = quenmar_sound::ImageToggleButton;
    using AboutOverlay = quenmar_sound::AboutOverlay;

    explicit VexholmAudioProcessorEditor (VexholmAudioProcessor&);
    ~VexholmAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Meter ballistics and partial repaints, 24 times per second. */
    void timerCallback() override;

    /** Window rectangle of the design rectangle given by its corners (design units). */
    juce::Rectangle<int> scaledRect (float left, float top, float right, float bottom) const noexcept;

    /** Font of height size x scale in `typeface`, or in the default sans-serif face when null. */
    juce::Font getFont (const juce::Typeface::Ptr& typeface, float size) const;

    /** Steps a profile choice by +1 or -1 with wrap-around, as one change gesture. */
    void stepChoice (const juce::String& parameterID, int step);
    /** Item index of a profile choice, 0...19; 0 for an unknown ID. */
    int getProfileIndex (const juce::String& parameterID) const;

    /** The text of the profile menu's last item, which opens a file chooser. */
    static juce::String loadModelFileItemText() { return juce::String::fromUTF8 ("Load model file\xe2\x80\xa6"); }

    /** A pedal's menu choice: 0...19 plays that built-in profile (setting a user file
        aside, as one host gesture), loadModelFileItem opens the file chooser. */
    static constexpr int loadModelFileItem = 1000;
    void applyProfileMenuChoice (int pedal, int itemId);

    /** Opens the asynchronous chooser for .nam files in the last folder used. */
    void chooseModelFile (int pedal);

    /** The text of the cabinet menu's last item, which opens a file chooser. */
    static juce::String loadIrFileItemText() { return juce::String::fromUTF8 ("Load IR file\xe2\x80\xa6"); }
    /** The cabinet menu's choice: 0...8 plays that built-in cabinet (setting a user IR file
        aside, as one host gesture), loadIrFileItem opens the file chooser. */
    static constexpr int loadIrFileItem = 2000;
    void applyCabinetMenuChoice (int itemId);
    /** Opens the asynchronous chooser for WAV and AIFF files in the last folder used. */
    void chooseIrFile();
    /** True for a file the cabinet takes (WAV or AIFF by its extension). */
    static bool isIrFile (const juce::File& file);

    /** A single dropped file: a WAV or AIFF file goes to the cabinet, anything else to the
        pedal under the drop point. */
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** The pedal (0 = A, 1 = B) under a window point: its half of the panel. */
    int pedalAt (int x) const noexcept;

    /** Readout text of the louder of two levels: "-60dB" at the floor, else one decimal. */
    static juce::String formatDbReadout (float leftDb, float rightDb);
    /** Meter position 0...1 of a level: -60...-12 dB fill the lower half, -12...0 dB the upper. */
    static float meterPosition (float levelDb) noexcept;

    /** Peak display fall per tick and RMS display fall rate. */
    static constexpr float peakFallDbPerTick = 1.8f;
    static constexpr float rmsFallDbPerSecond = 40.0f;
    static constexpr float meterFloorDb = -60.0f;

private:
    friend struct EditorTestAccess; // tests read the displays and reach the children

    // Asset loading (EditorAssets.cpp).
    void loadImages();
    void loadFonts();
    juce::Image loadImageAsset (const juce::String& originalFileName) const;
    juce::Typeface::Ptr loadTypefaceAsset (const juce::String& originalFileName) const;
    static juce::File findResourceFile (const juce::String& originalFileName);

    // Control set-ups.
    void configureTopKnob (juce::Slider&);
    void configureSlider (juce::Slider&);
    void configureSwitch (ImageToggleButton&, const juce::Image& strip);
    void configureArrowButton (juce::ImageButton&, const juce::Image& normal, const juce::Image& hover,
                               const juce::Image& pressed);
    void configureComboBox (juce::ComboBox&);
    void toggleAboutOverlay();

    // Drawing (EditorPainting.cpp).
    void drawVerticalMeter (juce::Graphics&, juce::Rectangle<int> area, float peakDb, float rmsDb) const;
    void drawDbReadout (juce::Graphics&, juce::Rectangle<int> area, float leftDb, float rightDb) const;
    void drawProfileName (juce::Graphics&, int pedal, juce::Rectangle<int> area) const;
    /** A user file's line under its name: the load error, that the file is missing, or
        that a file plays. */
    struct FileNotice
    {
        juce::String error;
        bool missing = false, userFile = false;
        const char* missingText;
        const char* fileText;
        float size;
    };
    void drawFileNotice (juce::Graphics&, juce::Rectangle<int> area, const FileNotice&) const;
    /** The line under a pedal's name: its load error, or that its file is missing. */
    void drawPedalNotice (juce::Graphics&, int pedal, juce::Rectangle<int> area) const;
    void showProfileMenu (int pedal);
    void showCabinetMenu();
    /** The cabinet's name (built-in or user file) and its notice line. */
    void drawCabinet (juce::Graphics&) const;
    /** Tooltips of the selectors: a user file's path and the full text of an error. */
    void updateSelectorTooltips();
    /** Design size at which `text` fits `limitPx` pixels, from 50 down to 18 at the least. */
    float fitProfileNameSize (const juce::String& text, float limitPx) const;

    juce::Rectangle<int> mapped (float x, float y, float w, float h) const noexcept
    {
        return space.map (x, y, w, h);
    }

    VexholmAudioProcessor& processor;

    // Scale and centring offsets of the design space; recomputed in resized().
    quenmar_sound::DesignSpace space;

    juce::Image background, knobStrip, pedalSwitchStrip, lightStrip;
    juce::Image previousArrow, previousArrowHover, previousArrowPressed;
    juce::Image nextArrow, nextArrowHover, nextArrowPressed;
    juce::Image info, infoPressed, aboutArtwork;

    juce::Typeface::Ptr textTypeface, profileNameTypeface;

    FilmStripLookAndFeel filmStripLookAndFeel;
    OutlineKnobLookAndFeel outlineKnobLookAndFeel;
    ProfileComboLookAndFeel profileComboLookAndFeel;

    juce::Slider toneKnob, midKnob, shapeKnob, inputKnob, pedalAMixKnob, pedalBMixKnob, gateThresholdKnob,
        tightKnob, outputKnob, cabinetMixKnob;

    ImageToggleButton pedalASwitch, pedalBSwitch, pedalALight, pedalBLight, cabinetLight;

    juce::ImageButton pedalAPrevious, pedalANext, pedalBPrevious, pedalBNext, infoButton;

    quenmar_sound::ProfileSelector pedalASelector, pedalBSelector, cabinetSelector;
    std::unique_ptr<juce::FileChooser> modelChooser;
    /** Test seam: when set, stands in for the file chooser (pedal). */
    std::function<void (int)> modelChooserOverride;
    std::unique_ptr<juce::FileChooser> irChooser;
    /** Test seam: when set, stands in for the IR file chooser. */
    std::function<void()> irChooserOverride;
    juce::TooltipWindow tooltipWindow { this, 500 };

    AboutOverlay aboutOverlay;

    // Declared after every control they bind, so they are destroyed first.
    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;
    using ComboBoxAttachment = juce::AudioProcessorValueTreeState::ComboBoxAttachment;
    std::array<std::unique_ptr<SliderAttachment>, 9> sliderAttachments;
    std::array<std::unique_ptr<ButtonAttachment>, 4> buttonAttachments;
    std::array<std::unique_ptr<ComboBoxAttachment>, 2> comboBoxAttachments;
    std::unique_ptr<SliderAttachment> cabinetMixAttachment;
    std::unique_ptr<ButtonAttachment> cabinetLightAttachment;
    std::unique_ptr<ComboBoxAttachment> cabinetChoiceAttachment;

    // Displayed levels in dB, ordered input L, input R, output L, output R.
    std::array<float, 4> displayedPeakDb { meterFloorDb, meterFloorDb, meterFloorDb, meterFloorDb };
    std::array<float, 4> displayedRmsDb { meterFloorDb, meterFloorDb, meterFloorDb, meterFloorDb };

    /** juce::Time::getMillisecondCounterHiRes() at the previous tick. */
    double lastTickTimeMs = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VexholmAudioProcessorEditor)
};
