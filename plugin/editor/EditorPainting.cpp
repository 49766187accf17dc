/*
 * Paints the editor: the background stretched over the design panel, four vertical level meters
 * with two dB readouts, each pedal's profile name and file notice, and the cabinet block. Every
 * rectangle is given in design units and mapped through the current DesignSpace, whose scale also
 * sizes fonts and strokes. The meter values are the displayed ones that the editor's timer
 * smooths, while names and notices are read afresh from the processor's display state on each
 * paint.
 */
#include "editor/PluginEditor.h"

#include "editor/widgets/EditorPalette.h"
#include "processor/ParameterIDs.h"
#include "processor/PluginProcessor.h"
#include "sources/CabinetResponses.h"

#include <cmath>

namespace ids = quenmar_sound::parameterIDs;

namespace palette = quenmar_sound::palette;

namespace
{
// Bounds for fitProfileNameSize, in design units before getFont scales them.
constexpr float profileNameMaxSize = 50.0f;
constexpr float profileNameMinSize = 18.0f;
} // namespace

void VexholmAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);

    if (background.isValid())
    {
        const auto panel = space.panel().toFloat();
        g.setOpacity (1.0f); // images are drawn with the current colour's opacity
        g.drawImage (background, panel, juce::RectanglePlacement::stretchToFit);
    }
    else
    {
        // Without a background image the fallback colour covers the whole window, not only the
        // panel.
        g.fillAll (palette::backgroundFallback);
    }

    // Left edges of the meters in design units; the meters read channels 0 to 3 in this order, and
    // each readout below takes one pair of them.
    const float meterX[] = { 32.0f, 52.0f, 932.0f, 952.0f };
    for (size_t ch = 0; ch < 4; ++ch)
        drawVerticalMeter (g, mapped (meterX[ch], 165, 14, 550), displayedPeakDb[ch], displayedRmsDb[ch]);

    // Each readout shows the louder peak of its two channels.
    drawDbReadout (g, mapped (16, 730, 66, 34), displayedPeakDb[0], displayedPeakDb[1]);
    drawDbReadout (g, mapped (918, 730, 66, 34), displayedPeakDb[2], displayedPeakDb[3]);

    drawProfileName (g, 0, mapped (182, 526, 156, 78));
    drawProfileName (g, 1, mapped (656, 526, 156, 78));
    drawPedalNotice (g, 0, mapped (126, 610, 268, 26));
    drawPedalNotice (g, 1, mapped (600, 610, 268, 26));
    drawCabinet (g);
}

// Maps dB to a 0..1 fill height in two linear pieces, so the top 12 dB fill half the meter. For
// example -30 dB gives (30 / 48) x 0.5 = 0.3125 and -6 dB gives (6 / 12) x 0.5 + 0.5 = 0.75; below
// -60 dB or above 0 dB the result clamps to 0 or 1.
float VexholmAudioProcessorEditor::meterPosition (float levelDb) noexcept
{
    // Lower half: -60...-12 dB (48 dB); upper half: -12...0 dB (12 dB).
    if (levelDb <= -12.0f)
        return juce::jlimit (0.0f, 1.0f, (levelDb + 60.0f) / 48.0f) * 0.5f;
    return juce::jlimit (0.0f, 1.0f, (levelDb + 12.0f) / 12.0f) * 0.5f + 0.5f;
}

void VexholmAudioProcessorEditor::drawVerticalMeter (juce::Graphics& g, juce::Rectangle<int> area, float peakDb,
                                                     float rmsDb) const
{
    // An empty area, as in a very small window, paints nothing at all.
    if (area.getWidth() < 1 || area.getHeight() < 1)
        return;

    const float x = static_cast<float> (area.getX());
    const float y = static_cast<float> (area.getY());
    const float w = static_cast<float> (area.getWidth());
    const float h = static_cast<float> (area.getHeight());
    const float scale = space.scale;
    const float p = meterPosition (peakDb);
    const float r = meterPosition (rmsDb);

    // Well: pixel margins, radii and line widths that do not scale.
    g.setColour (palette::meterWell);
    g.fillRoundedRectangle (x - 3.0f, y - 3.0f, w + 6.0f, h + 6.0f, 3.0f);
    g.setColour (palette::meterFrameLine);
    g.drawRoundedRectangle (x - 2.5f, y - 2.5f, juce::jmax (w + 5.0f, 0.0f), juce::jmax (h + 5.0f, 0.0f), 3.0f, 1.0f);

    const float midX = static_cast<float> (area.getX() + area.getWidth() / 2);
    g.setGradientFill (juce::ColourGradient (palette::meterBodyTop, midX, y, palette::meterBodyBottom, midX, y + h, false));
    g.fillRect (area);

    // Segment i is the i-th pitch up from the lower edge, shrunk by the gap, which never falls
    // below one pixel.
    const float pitch = h / static_cast<float> (palette::meterSegments);
    const float gap = juce::jmax (1.0f, scale * 1.35f);
    const float segmentHeight = juce::jmax (pitch - gap, 1.0f);
    for (int i = 1; i <= palette::meterSegments; ++i)
    {
        const juce::Rectangle<float> segment (x, y + h - pitch * static_cast<float> (i) + gap / 2.0f, w, segmentHeight);
        // The small epsilon lets -12 dB (position 0.5) light segment 15 exactly.
        if (p + 0.0001f >= static_cast<float> (i) / static_cast<float> (palette::meterSegments))
        {
            g.setColour (palette::litSegment (i));
            g.fillRoundedRectangle (segment, 0.8f);
        }
        else
        {
            g.setColour (palette::unlitSegment);
            g.fillRect (segment);
        }
    }

    // The RMS mark is drawn at any level and reaches past the meter by at least one pixel on each
    // side; the peak line is drawn only above position 0.
    const float overhang = juce::jmax (1.0f, std::floor (2.0f * scale));
    const float rmsY = y + h - r * h;
    g.setColour (palette::rmsMark);
    g.drawLine (x - overhang, rmsY, x + w + overhang, rmsY, juce::jmax (scale, 1.0f));

    if (p > 0.0f)
    {
        const float peakY = y + h - p * h;
        g.setColour (palette::accentBlue);
        g.drawLine (x, peakY, x + w, peakY, juce::jmax (1.0f, scale * 1.4f));
    }
}

juce::String VexholmAudioProcessorEditor::formatDbReadout (float leftDb, float rightDb)
{
    // At or below -59.95 the one-decimal text would round to -60.0, so the floor reads -60dB; for
    // example -59.97 gives -60dB and -59.9 gives -59.9dB.
    const float v = juce::jmax (leftDb, rightDb);
    if (v <= -59.95f)
        return "-60dB";
    return juce::String (v, 1) + "dB";
}

void VexholmAudioProcessorEditor::drawDbReadout (juce::Graphics& g, juce::Rectangle<int> area, float leftDb,
                                                 float rightDb) const
{
    const float scale = space.scale;
    const auto a = area.toFloat();
    // The box is inset one design unit at the sides and four at top and bottom, never to a
    // negative size, while the text is still fitted to the full area.
    const juce::Rectangle<float> box (a.getX() + scale, a.getY() + 4.0f * scale, juce::jmax (a.getWidth() - 2.0f * scale, 0.0f),
                                      juce::jmax (a.getHeight() - 8.0f * scale, 0.0f));

    g.setColour (palette::readoutBox);
    g.fillRoundedRectangle (box, 4.0f * scale);
    g.setColour (palette::readoutFrame);
    g.drawRoundedRectangle (box, 4.0f * scale, juce::jmax (scale, 1.0f));

    g.setColour (palette::readoutText);
    g.setFont (getFont (textTypeface, 15.0f));
    g.drawFittedText (formatDbReadout (leftDb, rightDb), area, juce::Justification::centred, 1, 0.0f);
}

float VexholmAudioProcessorEditor::fitProfileNameSize (const juce::String& text, float limitPx) const
{
    // Measures at most 32 times: sizes 50 down to 19; 18 is used without measuring.
    float size = profileNameMaxSize;
    auto font = getFont (profileNameTypeface, size);
    // An empty or short name keeps the largest size without shrinking.
    while (font.getStringWidthFloat (text) > limitPx)
    {
        size -= 1.0f;
        font = getFont (profileNameTypeface, size);
        if (size <= profileNameMinSize)
            break;
    }
    return size;
}

void VexholmAudioProcessorEditor::drawFileNotice (juce::Graphics& g, juce::Rectangle<int> area, const FileNotice& notice) const
{
    juce::String text;
    // Priority: an error text, then a missing file, then a user file; a built-in choice with no
    // error draws nothing.
    if (notice.error.isNotEmpty())
    {
        g.setColour (palette::pedalError);
        text = notice.error;
    }
    else if (notice.missing)
    {
        g.setColour (palette::pedalError);
        text = notice.missingText;
    }
    else if (notice.userFile)
    {
        g.setColour (palette::pedalNotice);
        text = notice.fileText;
    }
    if (text.isEmpty())
        return;
    // One line, shortened with an ellipsis; the selector's tooltip has the full text.
    g.setFont (getFont (textTypeface, notice.size));
    g.drawFittedText (text, area, juce::Justification::centred, 1, 1.0f);
}

void VexholmAudioProcessorEditor::drawPedalNotice (juce::Graphics& g, int pedal, juce::Rectangle<int> area) const
{
    const auto display = processor.getPedalDisplay (pedal);
    // The fields in order: error, missing, userFile, the missing-file text, the user-file text and
    // the design font size.
    drawFileNotice (g, area, { display.error, display.missing, display.userFile, "File not found: pedal is dry", "model file", 15.0f });
}

void VexholmAudioProcessorEditor::drawProfileName (juce::Graphics& g, int pedal, juce::Rectangle<int> area) const
{
    const auto names = VexholmAudioProcessor::getProfileNames();
    const auto display = processor.getPedalDisplay (pedal);
    // A user model shows its own name; otherwise the clamped index of the profile parameter picks
    // the built-in name.
    const auto text = display.userFile ? display.name : names[getProfileIndex (ids::pedalProfile (pedal))];
    const float scale = space.scale;

    g.setColour (palette::accentBlue);
    // The name is sized to fit 95% of the area width before it is drawn.
    g.setFont (getFont (profileNameTypeface, fitProfileNameSize (text, static_cast<float> (area.getWidth()) * 0.95f)));
    g.drawFittedText (text, area, juce::Justification::centred, 1, 0.0f);

    // Drop-down mark under the name: the selector underneath opens the list.
    const float cx = static_cast<float> (area.getX() + area.getWidth() / 2);
    const float tipY = static_cast<float> (area.getBottom()) - juce::jmax (4.0f * scale, 2.0f);
    const float halfWidth = juce::jmax (6.0f * scale, 4.0f);
    const float topY = tipY - juce::jmax (5.0f * scale, 3.0f);

    juce::Path mark;
    mark.startNewSubPath (cx - halfWidth, topY);
    mark.lineTo (cx, tipY);
    mark.lineTo (cx + halfWidth, topY);
    g.strokePath (mark, juce::PathStrokeType (juce::jmax (1.5f * scale, 1.0f), juce::PathStrokeType::curved,
                                              juce::PathStrokeType::rounded));
}

void VexholmAudioProcessorEditor::drawCabinet (juce::Graphics& g) const
{
    // A dark well over the centre column's grille, framed like the level readouts.
    const auto well = mapped (434, 488, 132, 276).toFloat();
    const float scale = space.scale;
    g.setColour (palette::cabinetWell);
    g.fillRoundedRectangle (well, 8.0f * scale);
    g.setColour (palette::readoutFrame);
    g.drawRoundedRectangle (well, 8.0f * scale, juce::jmax (scale, 1.0f));

    g.setColour (palette::creditText);
    g.setFont (getFont (textTypeface, 12.0f));
    g.drawFittedText ("CABINET", mapped (434, 496, 132, 18), juce::Justification::centred, 1, 1.0f);
    g.drawFittedText ("MIX", mapped (434, 726, 132, 18), juce::Justification::centred, 1, 1.0f);

    const auto display = processor.getCabinetDisplay();
    const auto* raw = processor.getParameters().getRawParameterValue (ids::cabChoice);
    const auto names = quenmar_sound::cabinet::builtInNames();
    // The cabinet choice is rounded and clamped into the built-in list; a missing parameter reads
    // as choice 0.
    const int index = juce::jlimit (0, names.size() - 1, raw != nullptr ? (int) std::lround (raw->load()) : 0);
    const auto name = display.userFile ? display.name : names[index];
    const auto nameArea = mapped (442, 586, 116, 52);
    g.setColour (palette::readoutBox);
    g.fillRoundedRectangle (nameArea.toFloat(), 5.0f * scale);
    g.setColour (palette::accentBlue);
    // Capped at 26 design units, so even a short name is never drawn larger, and fitted to 90% of
    // the box width.
    g.setFont (getFont (profileNameTypeface, juce::jmin (26.0f, fitProfileNameSize (name, (float) nameArea.getWidth() * 0.9f))));
    g.drawFittedText (name, nameArea, juce::Justification::centred, 1, 0.8f);

    // Same priority as the pedals, with the cabinet's own texts and a smaller font.
    drawFileNotice (g, mapped (438, 640, 124, 22),
                    { display.error, display.missing, display.userFile, "IR file not found", "IR file", 11.0f });
}
