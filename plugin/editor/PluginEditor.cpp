/*
 * Builds and runs the plug-in's editor window. The constructor loads the assets, styles the knobs,
 * switches, arrows and selectors, binds them to the processor's parameter tree through attachments
 * and starts a timer that smooths the meters and refreshes tooltips. resized() recomputes the
 * DesignSpace that maps design coordinates to window pixels and places every control from one
 * table, and painting uses the same space. Profile and cabinet choices arrive through the arrows,
 * pop-up menus, file choosers and file drops, each of which also tells the processor whether a
 * built-in choice or a user file is in use.
 */
#include "editor/PluginEditor.h"

#include "editor/widgets/EditorPalette.h"
#include "processor/ParameterIDs.h"
#include "processor/PluginProcessor.h"
#include "sources/CabinetResponses.h"

#include <cmath>

namespace ids = quenmar_sound::parameterIDs;

namespace
{
// At 24 ticks a second each tick is about 41.7 ms, the time step the RMS fall uses.
constexpr int meterRefreshHz = 24;
constexpr int stripFrames = 2;
constexpr int knobStripFrames = 101;
// Width over height, held while resizing; the resize limits 750 x 600 and 2000 x 1600 both keep
// it.
constexpr float aspectRatio = 1.25f;

// Rotary travel of every knob: 7 o'clock (225 degrees) to 5 o'clock (495 degrees).
constexpr float rotaryStartRadians = juce::MathConstants<float>::pi * 1.25f;
constexpr float rotaryEndRadians = juce::MathConstants<float>::pi * 2.75f;
// Pixels of drag for the full travel of the small top knobs; the other knobs keep the slider
// default.
constexpr int topKnobDragPixels = 180;

// The light strip with its two frames swapped. The pedals' lights show their bypass switch
// (lit while not bypassed); the cabinet's light is its on switch, lit while on.
juce::Image swappedFrames (const juce::Image& strip)
{
    if (! strip.isValid())
        return strip;
    // A strip taller than wide holds its frames one above the other, otherwise side by side. For
    // example a 100 x 200 strip is stacked with 100 x 100 frames, and frame 0 of the result is
    // drawn from source y = 100.
    const bool stacked = strip.getWidth() < strip.getHeight();
    const int w = stacked ? strip.getWidth() : strip.getWidth() / 2;
    const int h = stacked ? strip.getHeight() / 2 : strip.getHeight();
    juce::Image swapped (strip.getFormat(), strip.getWidth(), strip.getHeight(), true);
    juce::Graphics g (swapped);
    for (int frame = 0; frame < 2; ++frame)
    {
        const int from = 1 - frame;
        g.drawImage (strip, stacked ? 0 : frame * w, stacked ? frame * h : 0, w, h, stacked ? 0 : from * w,
                     stacked ? from * h : 0, w, h);
    }
    return swapped;
}
} // namespace

VexholmAudioProcessorEditor::VexholmAudioProcessorEditor (VexholmAudioProcessor& p)
    : AudioProcessorEditor (&p), processor (p)
{
    // Valid because paint first fills the whole window with black.
    setOpaque (true);

    // Images and fonts must be loaded before they are handed to the look-and-feels, buttons and
    // overlay below.
    loadImages();
    loadFonts();

    filmStripLookAndFeel.setImage (knobStrip, knobStripFrames);

    // From zero size, setSize calls resized(), which sets space and places the controls before
    // anything paints.
    setSize (quenmar_sound::DesignSpace::width, quenmar_sound::DesignSpace::height);
    setResizable (true, true);
    getConstrainer()->setFixedAspectRatio (aspectRatio);
    setResizeLimits (750, 600, 2000, 1600);

    for (auto* knob : { &toneKnob, &midKnob, &shapeKnob, &cabinetMixKnob })
    {
        configureTopKnob (*knob);
        addAndMakeVisible (*knob);
    }
    for (auto* knob : { &inputKnob, &gateThresholdKnob, &tightKnob, &outputKnob, &pedalAMixKnob, &pedalBMixKnob })
    {
        configureSlider (*knob);
        addAndMakeVisible (*knob);
    }

    configureSwitch (pedalASwitch, pedalSwitchStrip);
    configureSwitch (pedalBSwitch, pedalSwitchStrip);
    configureSwitch (pedalALight, lightStrip);
    configureSwitch (pedalBLight, lightStrip);
    configureSwitch (cabinetLight, swappedFrames (lightStrip)); // the cabinet's light is its on switch
    for (auto* button : { &pedalASwitch, &pedalBSwitch, &pedalALight, &pedalBLight, &cabinetLight })
        addAndMakeVisible (*button);
    // The lights only show the bypass state; the switches change it.
    pedalALight.setInterceptsMouseClicks (false, false);
    pedalBLight.setInterceptsMouseClicks (false, false);

    configureArrowButton (pedalAPrevious, previousArrow, previousArrowHover, previousArrowPressed);
    configureArrowButton (pedalANext, nextArrow, nextArrowHover, nextArrowPressed);
    configureArrowButton (pedalBPrevious, previousArrow, previousArrowHover, previousArrowPressed);
    configureArrowButton (pedalBNext, nextArrow, nextArrowHover, nextArrowPressed);
    configureArrowButton (infoButton, info, info, infoPressed);
    for (auto* button : { &pedalAPrevious, &pedalANext, &pedalBPrevious, &pedalBNext, &infoButton })
        addAndMakeVisible (*button);

    for (auto* selector : { &pedalASelector, &pedalBSelector })
    {
        // Item IDs start at 1, so ID i + 1 is profile index i, matching the choice index the combo
        // box attachment maps to.
        selector->addItemList (VexholmAudioProcessor::getProfileNames(), 1);
        configureComboBox (*selector);
        addAndMakeVisible (*selector);
    }

    cabinetSelector.addItemList (quenmar_sound::cabinet::builtInNames(), 1);
    configureComboBox (cabinetSelector);
    addAndMakeVisible (cabinetSelector);
    // Opening a selector shows the custom menus below, which add a file item after the built-in
    // names.
    cabinetSelector.onShowMenu = [this] { showCabinetMenu(); };

    pedalASelector.onShowMenu = [this] { showProfileMenu (0); };
    pedalBSelector.onShowMenu = [this] { showProfileMenu (1); };

    // The arrows set the profile parameters directly and wrap around the list.
    pedalAPrevious.onClick = [this] { stepChoice (ids::pedalAProfile, -1); };
    pedalANext.onClick = [this] { stepChoice (ids::pedalAProfile, +1); };
    pedalBPrevious.onClick = [this] { stepChoice (ids::pedalBProfile, -1); };
    pedalBNext.onClick = [this] { stepChoice (ids::pedalBProfile, +1); };
    infoButton.onClick = [this] { toggleAboutOverlay(); };

    // setAssets makes the overlay take clicks; it is added hidden and shown by the info button.
    aboutOverlay.setAssets (aboutArtwork, textTypeface);
    aboutOverlay.setVisible (false);
    aboutOverlay.setBounds (getLocalBounds());
    // Always on top like the window's corner resizer, and added after it, so the overlay
    // lies above every other child, the resizer included.
    aboutOverlay.setAlwaysOnTop (true);
    addChildComponent (aboutOverlay);

    auto& tree = processor.getParameters();
    // The loop takes the first sliderAttachments.size() rows of this table, so attachment i binds
    // row i.
    const std::pair<const char*, juce::Slider*> sliderBindings[] = {
        { ids::tone, &toneKnob },       { ids::mid, &midKnob },       { ids::shape, &shapeKnob },
        { ids::input, &inputKnob },     { ids::pedalAMix, &pedalAMixKnob }, { ids::pedalBMix, &pedalBMixKnob },
        { ids::gateThreshold, &gateThresholdKnob }, { ids::tight, &tightKnob }, { ids::output, &outputKnob },
    };
    for (size_t i = 0; i < sliderAttachments.size(); ++i)
        sliderAttachments[i] = std::make_unique<SliderAttachment> (tree, sliderBindings[i].first, *sliderBindings[i].second);

    // Each bypass parameter is bound twice: to the switch that changes it and to the light that
    // shows it.
    const std::pair<const char*, juce::Button*> buttonBindings[] = {
        { ids::pedalABypass, &pedalASwitch }, { ids::pedalBBypass, &pedalBSwitch },
        { ids::pedalABypass, &pedalALight },  { ids::pedalBBypass, &pedalBLight },
    };
    for (size_t i = 0; i < buttonAttachments.size(); ++i)
        buttonAttachments[i] = std::make_unique<ButtonAttachment> (tree, buttonBindings[i].first, *buttonBindings[i].second);

    comboBoxAttachments[0] = std::make_unique<ComboBoxAttachment> (tree, ids::pedalAProfile, pedalASelector);
    comboBoxAttachments[1] = std::make_unique<ComboBoxAttachment> (tree, ids::pedalBProfile, pedalBSelector);
    cabinetMixAttachment = std::make_unique<SliderAttachment> (tree, ids::cabMix, cabinetMixKnob);
    // Bound through the swapped strip, so the light is lit while the cabinet is active.
    cabinetLightAttachment = std::make_unique<ButtonAttachment> (tree, ids::cabActive, cabinetLight);
    cabinetChoiceAttachment = std::make_unique<ComboBoxAttachment> (tree, ids::cabChoice, cabinetSelector);

    // The first tick's elapsed time is measured from here.
    lastTickTimeMs = juce::Time::getMillisecondCounterHiRes();
    startTimerHz (meterRefreshHz);
}

VexholmAudioProcessorEditor::~VexholmAudioProcessorEditor()
{
    // Stopped first so no tick reads the controls while the editor is torn down.
    stopTimer();

    // Cleared before the look-and-feel members are destroyed, so no control still refers to one.
    for (auto* knob : { &toneKnob, &midKnob, &shapeKnob, &inputKnob, &pedalAMixKnob, &pedalBMixKnob,
                        &gateThresholdKnob, &tightKnob, &outputKnob, &cabinetMixKnob })
        knob->setLookAndFeel (nullptr);
    pedalASelector.setLookAndFeel (nullptr);
    pedalBSelector.setLookAndFeel (nullptr);
    cabinetSelector.setLookAndFeel (nullptr);

    // The three cabinet attachments go first, in the reverse of their creation order.
    cabinetChoiceAttachment.reset();
    cabinetLightAttachment.reset();
    cabinetMixAttachment.reset();

    // Last created first, before the controls they bind.
    for (auto it = comboBoxAttachments.rbegin(); it != comboBoxAttachments.rend(); ++it)
        it->reset();
    for (auto it = buttonAttachments.rbegin(); it != buttonAttachments.rend(); ++it)
        it->reset();
    for (auto it = sliderAttachments.rbegin(); it != sliderAttachments.rend(); ++it)
        it->reset();
}

//==============================================================================
void VexholmAudioProcessorEditor::configureTopKnob (juce::Slider& slider)
{
    slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    // true makes the knob stop at both ends instead of wrapping past them.
    slider.setRotaryParameters (rotaryStartRadians, rotaryEndRadians, true);
    slider.setMouseDragSensitivity (topKnobDragPixels);
    slider.setLookAndFeel (&outlineKnobLookAndFeel);
}

void VexholmAudioProcessorEditor::configureSlider (juce::Slider& slider)
{
    slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    slider.setRotaryParameters (rotaryStartRadians, rotaryEndRadians, true);
    slider.setLookAndFeel (&filmStripLookAndFeel);
}

void VexholmAudioProcessorEditor::configureSwitch (ImageToggleButton& button, const juce::Image& strip)
{
    button.setStrip (strip, stripFrames);
    button.setButtonText ({});
    // Each click flips the state, which the button attachment passes to its parameter.
    button.setClickingTogglesState (true);
    button.setColour (juce::ToggleButton::textColourId, juce::Colours::transparentBlack);
    button.setColour (juce::ToggleButton::tickColourId, juce::Colours::transparentBlack);
    button.setColour (juce::ToggleButton::tickDisabledColourId, juce::Colours::transparentBlack);
}

void VexholmAudioProcessorEditor::configureArrowButton (juce::ImageButton& button, const juce::Image& normal,
                                                        const juce::Image& hover, const juce::Image& pressed)
{
    // A missing hover or pressed image falls back to the normal image.
    const auto& over = hover.isValid() ? hover : normal;
    const auto& down = pressed.isValid() ? pressed : normal;
    const auto none = juce::Colours::transparentBlack;
    // The button keeps its bounds while the images rescale with it and keep their proportions;
    // every state is drawn at full opacity with no overlay colour, and a hit-test threshold of 0
    // makes the whole bounds clickable.
    button.setImages (false, true, true, normal, 1.0f, none, over, 1.0f, none, down, 1.0f, none, 0.0f);
}

void VexholmAudioProcessorEditor::configureComboBox (juce::ComboBox& box)
{
    box.setLookAndFeel (&profileComboLookAndFeel);
    box.setJustificationType (juce::Justification::centred);
    box.setTextWhenNothingSelected ({});
    // Scrolling over a selector does not change its choice.
    box.setScrollWheelEnabled (false);

    const auto none = juce::Colours::transparentBlack;
    box.setColour (juce::ComboBox::backgroundColourId, none);
    // The box draws nothing visible, so the name the editor paints under it shows through; only
    // the arrow and the pop-up menu keep their colours.
    box.setColour (juce::ComboBox::textColourId, none);
    box.setColour (juce::ComboBox::outlineColourId, none);
    box.setColour (juce::ComboBox::buttonColourId, none);
    box.setColour (juce::ComboBox::arrowColourId, quenmar_sound::palette::selectorArrow);
    box.setColour (juce::PopupMenu::backgroundColourId, juce::Colours::white);
    box.setColour (juce::PopupMenu::textColourId, juce::Colours::black);
    box.setColour (juce::PopupMenu::highlightedBackgroundColourId, quenmar_sound::palette::popupHighlight);
    box.setColour (juce::PopupMenu::highlightedTextColourId, juce::Colours::white);
}

void VexholmAudioProcessorEditor::toggleAboutOverlay()
{
    // Showing the overlay also raises it in front of the other children again.
    aboutOverlay.setVisible (! aboutOverlay.isVisible());
    if (aboutOverlay.isVisible())
        aboutOverlay.toFront (false);
}

//==============================================================================
juce::Rectangle<int> VexholmAudioProcessorEditor::scaledRect (float left, float top, float right,
                                                              float bottom) const noexcept
{
    return space.mapCorners (left, top, right, bottom);
}

juce::Font VexholmAudioProcessorEditor::getFont (const juce::Typeface::Ptr& typeface, float size) const
{
    // Sizes are design units scaled with the window; for example size 15 at scale 0.75 gives an
    // 11.25-pixel font, and a null typeface falls back to the default sans-serif face.
    const float height = size * space.scale;
    if (typeface != nullptr)
        return juce::Font (typeface).withHeight (height);
    return juce::Font (juce::Font::getDefaultSansSerifFontName(), height, juce::Font::plain);
}

void VexholmAudioProcessorEditor::resized()
{
    // Every mapping and paint after this uses the new space.
    space = quenmar_sound::DesignSpace::forWindow (getWidth(), getHeight());

    struct Placement
    {
        juce::Component* component;
        float x, y, w, h;
    };
    // Design rectangles (x, y, w, h); the cabinet selector's rectangle matches the name box that
    // drawCabinet paints.
    const Placement placements[] = {
        { &toneKnob, 369, 67, 56, 56 },
        { &midKnob, 472, 67, 56, 56 },
        { &shapeKnob, 568, 67, 56, 56 },
        { &inputKnob, 166, 186, 128, 128 },
        { &gateThresholdKnob, 344, 186, 128, 128 },
        { &tightKnob, 534, 186, 128, 128 },
        { &outputKnob, 708, 186, 128, 128 },
        { &pedalAMixKnob, 198, 411, 128, 128 },
        { &pedalBMixKnob, 672, 411, 128, 128 },
        { &pedalASwitch, 230, 643, 66, 71 },
        { &pedalBSwitch, 703, 643, 66, 71 },
        { &pedalALight, 313.05f, 420.45f, 96.9f, 93.1f },
        { &pedalBLight, 585.05f, 420.45f, 96.9f, 93.1f },
        { &pedalAPrevious, 119, 545, 72, 41 },
        { &pedalANext, 330, 546, 70, 40 },
        { &pedalBPrevious, 595, 545, 72, 41 },
        { &pedalBNext, 810, 546, 70, 40 },
        { &infoButton, 144, 150, 32, 32 },
        { &pedalASelector, 192, 534, 136, 70 },
        { &pedalBSelector, 666, 534, 136, 70 },
        // The cabinet, in the centre column between the pedals.
        { &cabinetLight, 466, 512, 68, 65 },
        { &cabinetSelector, 442, 586, 116, 52 },
        { &cabinetMixKnob, 470, 666, 60, 60 },
    };
    for (const auto& placement : placements)
        placement.component->setBounds (mapped (placement.x, placement.y, placement.w, placement.h));

    // The overlay always covers the whole window and, when it is open, is raised above the
    // children again.
    aboutOverlay.setBounds (getLocalBounds());
    if (aboutOverlay.isVisible())
        aboutOverlay.toFront (false);
}

//==============================================================================
void VexholmAudioProcessorEditor::stepChoice (const juce::String& parameterID, int step)
{
    // An unknown ID steps nothing.
    auto* parameter = processor.getParameters().getParameter (parameterID);
    if (parameter == nullptr)
        return;

    const int n = VexholmAudioProcessor::getProfileNames().size();
    if (n < 2)
        return; // nothing to step to; also keeps j / (n - 1) defined

    // The normalized value is turned back into an index; for example n = 4 and a value of 2/3 give
    // index 2.
    const int current = static_cast<int> (std::lround (static_cast<double> (parameter->getValue()) * (n - 1)));
    // Wraps both ways: with n = 4, index 0 stepping -1 gives ((-1 % 4) + 4) % 4 = 3, and index 3
    // stepping +1 gives 0.
    const int next = ((current + step) % n + n) % n;

    // Stepping always chooses a built-in profile, also when a user file was playing.
    processor.useBuiltInProfile (parameterID == ids::pedalBProfile ? 1 : 0);
    // The gesture brackets the single change, so the host sees it as one edit.
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (static_cast<float> (next) / static_cast<float> (n - 1));
    parameter->endChangeGesture();

    // Repaints the whole editor at once instead of waiting for the next tick.
    repaint();
}

void VexholmAudioProcessorEditor::showProfileMenu (int pedal)
{
    const auto* parameterID = ids::pedalProfile (pedal);
    // While a user file plays, no built-in item gets a tick.
    const bool userFile = processor.getPedalDisplay (pedal).userFile;
    const int current = getProfileIndex (parameterID);

    juce::PopupMenu menu;
    menu.setLookAndFeel (&profileComboLookAndFeel);
    const auto names = VexholmAudioProcessor::getProfileNames();
    for (int i = 0; i < names.size(); ++i)
        menu.addItem (i + 1, names[i], true, ! userFile && i == current);
    menu.addSeparator();
    menu.addItem (loadModelFileItem, loadModelFileItemText());

    auto& selector = pedal == 0 ? pedalASelector : pedalBSelector;
    juce::Component::SafePointer<VexholmAudioProcessorEditor> safe (this);
    // The menu is asynchronous and the editor may be gone when it closes, so the SafePointer is
    // checked first.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&selector).withMinimumWidth (selector.getWidth()),
                        [safe, pedal] (int result) {
                            if (safe != nullptr && result != 0)
                                safe->applyProfileMenuChoice (pedal, result == loadModelFileItem ? result : result - 1);
                        });
}

void VexholmAudioProcessorEditor::applyProfileMenuChoice (int pedal, int itemId)
{
    if (itemId == loadModelFileItem)
    {
        chooseModelFile (pedal);
        return;
    }
    const int n = VexholmAudioProcessor::getProfileNames().size();
    // Indices outside the profile list are ignored.
    if (itemId < 0 || itemId >= n)
        return;
    processor.useBuiltInProfile (pedal);
    auto* parameter = processor.getParameters().getParameter (ids::pedalProfile (pedal));
    parameter->beginChangeGesture();
    // convertTo0to1 maps the index into the parameter's normalized range.
    parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float) itemId));
    parameter->endChangeGesture();
    repaint();
}

namespace
{
// The folder the chooser opens in: the last one a model file was chosen from, for every
// editor of this process.
juce::File& lastModelFolder()
{
    // Starts at the user's home folder on first use.
    static juce::File folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    return folder;
}
} // namespace

void VexholmAudioProcessorEditor::chooseModelFile (int pedal)
{
    // A set override takes the place of the dialog entirely.
    if (modelChooserOverride)
    {
        modelChooserOverride (pedal);
        return;
    }
    // The title is the menu item's text without its last character; the chooser is held in a
    // member so it outlives this call while the dialog is open.
    modelChooser = std::make_unique<juce::FileChooser> (loadModelFileItemText().dropLastCharacters (1), lastModelFolder(),
                                                        "*.nam");
    juce::Component::SafePointer<VexholmAudioProcessorEditor> safe (this);
    modelChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                               [safe, pedal] (const juce::FileChooser& chooser) {
                                   const auto file = chooser.getResult();
                                   // A cancelled dialog gives no existing file and changes
                                   // nothing; the folder is remembered only after a successful
                                   // choice.
                                   if (safe == nullptr || ! file.existsAsFile())
                                       return;
                                   lastModelFolder() = file.getParentDirectory();
                                   safe->processor.loadUserModelFile (pedal, file.getFullPathName());
                                   safe->repaint();
                               });
}

void VexholmAudioProcessorEditor::showCabinetMenu()
{
    const bool userFile = processor.getCabinetDisplay().userFile;
    const auto names = quenmar_sound::cabinet::builtInNames();
    const auto* raw = processor.getParameters().getRawParameterValue (ids::cabChoice);
    // A missing parameter reads as choice 0; the index is not clamped here, so an out-of-range
    // value simply ticks no item.
    const int current = raw != nullptr ? (int) std::lround (raw->load()) : 0;

    juce::PopupMenu menu;
    menu.setLookAndFeel (&profileComboLookAndFeel);
    for (int i = 0; i < names.size(); ++i)
        menu.addItem (i + 1, names[i], true, ! userFile && i == current);
    menu.addSeparator();
    menu.addItem (loadIrFileItem, loadIrFileItemText());

    juce::Component::SafePointer<VexholmAudioProcessorEditor> safe (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&cabinetSelector).withMinimumWidth (cabinetSelector.getWidth()),
                        [safe] (int result) {
                            if (safe != nullptr && result != 0)
                                safe->applyCabinetMenuChoice (result == loadIrFileItem ? result : result - 1);
                        });
}

void VexholmAudioProcessorEditor::applyCabinetMenuChoice (int itemId)
{
    if (itemId == loadIrFileItem)
    {
        chooseIrFile();
        return;
    }
    const int n = quenmar_sound::cabinet::builtInNames().size();
    if (itemId < 0 || itemId >= n)
        return;
    processor.useBuiltInCabinet();
    auto* parameter = processor.getParameters().getParameter (ids::cabChoice);
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float) itemId));
    parameter->endChangeGesture();
    repaint();
}

bool VexholmAudioProcessorEditor::isIrFile (const juce::File& file)
{
    // Any dropped file without one of these extensions is loaded as a model file instead.
    return file.hasFileExtension ("wav;aif;aiff");
}

namespace
{
// The folder the IR chooser opens in: the last one an IR file was chosen from.
juce::File& lastIrFolder()
{
    static juce::File folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    return folder;
}
} // namespace

void VexholmAudioProcessorEditor::chooseIrFile()
{
    if (irChooserOverride)
    {
        irChooserOverride();
        return;
    }
    irChooser = std::make_unique<juce::FileChooser> (loadIrFileItemText().dropLastCharacters (1), lastIrFolder(),
                                                     "*.wav;*.aif;*.aiff");
    juce::Component::SafePointer<VexholmAudioProcessorEditor> safe (this);
    irChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                            [safe] (const juce::FileChooser& chooser) {
                                const auto file = chooser.getResult();
                                if (safe == nullptr || ! file.existsAsFile())
                                    return;
                                lastIrFolder() = file.getParentDirectory();
                                safe->processor.loadCabinetFile (file.getFullPathName());
                                safe->repaint();
                            });
}

bool VexholmAudioProcessorEditor::isInterestedInFileDrag (const juce::StringArray& files)
{
    // Exactly one existing file is accepted; folders and drags of several files are refused.
    return files.size() == 1 && juce::File (files[0]).existsAsFile();
}

void VexholmAudioProcessorEditor::filesDropped (const juce::StringArray& files, int x, int)
{
    if (! isInterestedInFileDrag (files))
        return;
    const juce::File file (files[0]);
    // Audio files go to the cabinet; any other file becomes a model for the pedal on the side of
    // the drop, and the vertical position is unused.
    if (isIrFile (file))
        processor.loadCabinetFile (file.getFullPathName());
    else
        processor.loadUserModelFile (pedalAt (x), file.getFullPathName());
    repaint();
}

int VexholmAudioProcessorEditor::pedalAt (int x) const noexcept
{
    // Design x = 500 splits the window: a drop left of it goes to pedal 0, at or right of it to
    // pedal 1.
    return x < mapped (500, 0, 0, 0).getX() ? 0 : 1;
}

void VexholmAudioProcessorEditor::updateSelectorTooltips()
{
    for (int pedal = 0; pedal < 2; ++pedal)
    {
        const auto display = processor.getPedalDisplay (pedal);
        juce::String tip;
        // Same priority as the painted notices, but with the full path.
        if (display.error.isNotEmpty())
            tip = display.error;
        else if (display.missing)
            tip = "Model file not found: " + display.path;
        else if (display.userFile)
            tip = display.path;
        auto& selector = pedal == 0 ? pedalASelector : pedalBSelector;
        // Set only on change, since this runs on every tick.
        if (selector.getTooltip() != tip)
            selector.setTooltip (tip);
    }
    const auto cabinet = processor.getCabinetDisplay();
    juce::String tip;
    if (cabinet.error.isNotEmpty())
        tip = cabinet.error;
    else if (cabinet.missing)
        tip = "IR file not found: " + cabinet.path;
    else if (cabinet.userFile)
        tip = cabinet.path;
    if (cabinetSelector.getTooltip() != tip)
        cabinetSelector.setTooltip (tip);
}

int VexholmAudioProcessorEditor::getProfileIndex (const juce::String& parameterID) const
{
    const auto* raw = processor.getParameters().getRawParameterValue (parameterID);
    if (raw == nullptr)
        return 0;

    const int n = VexholmAudioProcessor::getProfileNames().size();
    // Rounds and clamps the choice; with no profiles the range collapses to index 0.
    return juce::jlimit (0, juce::jmax (0, n - 1), static_cast<int> (std::lround (raw->load())));
}

//==============================================================================
void VexholmAudioProcessorEditor::timerCallback()
{
    const double now = juce::Time::getMillisecondCounterHiRes();
    const double elapsedMs = now - lastTickTimeMs;
    lastTickTimeMs = now;

    // Peaks: taking the value leaves the floor behind, so no peak between two ticks is lost.
    for (size_t ch = 0; ch < displayedPeakDb.size(); ++ch)
    {
        const float taken = processor.peakDb[ch].exchange (meterFloorDb);
        // A new peak jumps up at once; otherwise the display falls a fixed step per tick, never
        // below the floor.
        if (taken >= displayedPeakDb[ch])
            displayedPeakDb[ch] = taken;
        else
            displayedPeakDb[ch] = juce::jmax (meterFloorDb, displayedPeakDb[ch] - peakFallDbPerTick);
    }

    // RMS rises at once and falls at most 40 dB/s; a stalled timer counts as 0.25 s at most.
    const float dtSeconds = static_cast<float> (juce::jlimit (0.0, 0.25, elapsedMs * 0.001));
    for (size_t ch = 0; ch < displayedRmsDb.size(); ++ch)
    {
        const float r = processor.rmsDb[ch].load();
        // The fall is the rate times the clamped time step and stops at the current level; for
        // example a step of 0.25 s allows a quarter of rmsFallDbPerSecond.
        if (r >= displayedRmsDb[ch])
            displayedRmsDb[ch] = r;
        else
            displayedRmsDb[ch] = juce::jmax (displayedRmsDb[ch] - rmsFallDbPerSecond * dtSeconds, r);
    }

    // Only the two meter columns with their readouts, the pedal name row and the cabinet block are
    // repainted on each tick.
    repaint (mapped (16, 158, 66, 610));
    repaint (mapped (918, 158, 66, 610));
    repaint (mapped (120, 518, 760, 230)); // names may change by automation or the host
    repaint (mapped (430, 488, 140, 278));
    updateSelectorTooltips();
}
