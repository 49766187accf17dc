/*
 * Loads the editor's images and typefaces. Images come from the embedded table below through the
 * image cache, and typefaces from the binary resource list searched by original file name. Either
 * kind falls back to a file that findResourceFile finds near the executable or under the working
 * directory. loadImages gives each editor image member the image of the table row at the same
 * position.
 */
#include "editor/PluginEditor.h"

#include "BinaryData.h"

#include <cstring>

namespace
{
// One embedded image: the name it is looked up by, plus its bytes and byte count in the binary
// data.
struct EmbeddedImage
{
    const char* originalFileName;
    const char* data;
    int size;
};

// The thirteen editor images of the resource table, reached through their named pointers.
const EmbeddedImage embeddedImages[] = {
    { "background_new.png", BinaryData::background_new_png, BinaryData::background_new_pngSize },
    { "orangeknob101.png", BinaryData::orangeknob101_png, BinaryData::orangeknob101_pngSize },
    { "pedal_toggle.png", BinaryData::pedal_toggle_png, BinaryData::pedal_toggle_pngSize },
    { "light.png", BinaryData::light_png, BinaryData::light_pngSize },
    { "lefty.png", BinaryData::lefty_png, BinaryData::lefty_pngSize },
    { "lefty_hover.png", BinaryData::lefty_hover_png, BinaryData::lefty_hover_pngSize },
    { "lefty_clicked.png", BinaryData::lefty_clicked_png, BinaryData::lefty_clicked_pngSize },
    { "righty.png", BinaryData::righty_png, BinaryData::righty_pngSize },
    { "righty_hover.png", BinaryData::righty_hover_png, BinaryData::righty_hover_pngSize },
    { "righty_clicked.png", BinaryData::righty_clicked_png, BinaryData::righty_clicked_pngSize },
    { "info.png", BinaryData::info_png, BinaryData::info_pngSize },
    { "info_clicked.png", BinaryData::info_clicked_png, BinaryData::info_clicked_pngSize },
    { "about.png", BinaryData::about_png, BinaryData::about_pngSize },
};
} // namespace

void VexholmAudioProcessorEditor::loadImages()
{
    // Must follow embeddedImages row for row: each target gets the image whose name is in the row
    // at its index.
    juce::Image* const targets[] = { &background,    &knobStrip,          &pedalSwitchStrip,     &lightStrip,
                                     &previousArrow, &previousArrowHover, &previousArrowPressed, &nextArrow,
                                     &nextArrowHover, &nextArrowPressed,  &info,                 &infoPressed,
                                     &aboutArtwork };
    // Catches a target or a table row added without the other, but not two rows swapped.
    static_assert (std::size (targets) == std::size (embeddedImages));

    for (size_t i = 0; i < std::size (targets); ++i)
        *targets[i] = loadImageAsset (embeddedImages[i].originalFileName);
}

void VexholmAudioProcessorEditor::loadFonts()
{
    textTypeface = loadTypefaceAsset ("Roboto-Regular.ttf");
    profileNameTypeface = loadTypefaceAsset ("1492_Quadrata_lim.TTF");
}

juce::Image VexholmAudioProcessorEditor::loadImageAsset (const juce::String& originalFileName) const
{
    juce::Image image;
    for (const auto& embedded : embeddedImages)
    {
        if (originalFileName == embedded.originalFileName)
        {
            // The cache is keyed by the data pointer, so a reopened editor decodes nothing again.
            image = juce::ImageCache::getFromMemory (embedded.data, embedded.size);
            break;
        }
    }

    // An unknown name, or bytes that do not decode, leave an invalid image here, so the resource
    // file is tried next.
    if (image.isValid())
        return image;

    const auto file = findResourceFile (originalFileName);
    // When no candidate file exists the result is an empty image, which callers test with isValid.
    return file == juce::File() ? juce::Image() : juce::ImageFileFormat::loadFrom (file);
}

juce::Typeface::Ptr VexholmAudioProcessorEditor::loadTypefaceAsset (const juce::String& originalFileName) const
{
    // Lookup by original file name: the first exact, case-sensitive match in table order.
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        if (originalFileName != BinaryData::originalFilenames[i])
            continue;

        int size = 0;
        // A null result ends the search and falls through to the file lookup.
        if (const auto* data = BinaryData::getNamedResource (BinaryData::namedResourceList[i], size))
            return juce::Typeface::createSystemTypefaceFor (data, static_cast<size_t> (size));
        break;
    }

    const auto file = findResourceFile (originalFileName);
    juce::MemoryBlock bytes;
    // A missing, unreadable or empty file gives nullptr, which the editor's getFont answers with
    // the default sans-serif face.
    if (file.existsAsFile() && file.loadFileAsData (bytes) && bytes.getSize() > 0)
        return juce::Typeface::createSystemTypefaceFor (bytes.getData(), bytes.getSize());

    return nullptr;
}

juce::File VexholmAudioProcessorEditor::findResourceFile (const juce::String& originalFileName)
{
    // Inside a plug-in this is the plug-in's own code file, not the host's.
    const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const auto workingDirectory = juce::File::getCurrentWorkingDirectory();

    // Tried in this order and the first existing file wins: a Resources folder beside the
    // executable, one beside its parent folder, then two folders under the working directory.
    const juce::File candidates[] = {
        executable.getSiblingFile ("Resources").getChildFile (originalFileName),
        executable.getParentDirectory().getSiblingFile ("Resources").getChildFile (originalFileName),
        workingDirectory.getChildFile ("Resources").getChildFile (originalFileName),
        workingDirectory.getChildFile ("HALVORN_JUCE").getChildFile ("Resources").getChildFile (originalFileName),
    };

    for (const auto& candidate : candidates)
        if (candidate.existsAsFile())
            return candidate;

    // None found: an empty File, which loadImageAsset compares against juce::File().
    return {};
}
