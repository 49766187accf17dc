// The embedded resource table: names, order, lookups and the assets' own formats.
#include "BinaryData.h"
#include "processor/PluginProcessor.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
// One expected image resource: its table name, original file name, pixel size and film-strip
// layout.
struct ImageRow
{
    const char* resource;
    const char* file;
    int width, height;
    int frames;       // film-strip frames (1 for a still image)
    bool framesAcross; // frames side by side; otherwise stacked
};

// Listed in the order of the resource table's first rows; the test of names relies on this order.
const ImageRow imageRows[] = {
    { "about_png", "about.png", 635, 358, 1, false },
    { "background_new_png", "background_new.png", 1000, 800, 1, false },
    { "info_png", "info.png", 23, 23, 1, false },
    { "info_clicked_png", "info_clicked.png", 23, 23, 1, false },
    { "lefty_png", "lefty.png", 67, 29, 1, false },
    { "lefty_clicked_png", "lefty_clicked.png", 67, 29, 1, false },
    { "lefty_hover_png", "lefty_hover.png", 68, 29, 1, false },
    { "light_png", "light.png", 166, 85, 2, true },
    { "orangeknob101_png", "orangeknob101.png", 128, 12928, 101, false },
    { "pedal_toggle_png", "pedal_toggle.png", 132, 71, 2, true },
    { "righty_png", "righty.png", 68, 29, 1, false },
    { "righty_clicked_png", "righty_clicked.png", 68, 29, 1, false },
    { "righty_hover_png", "righty_hover.png", 68, 29, 1, false },
};

struct FontRow
{
    const char* resource;
    const char* file;
};

// These follow the thirteen images directly, as rows 13 to 15.
const FontRow fontRows[] = {
    { "RobotoRegular_ttf", "Roboto-Regular.ttf" },
    { "MichromaRegular_ttf", "Michroma-Regular.ttf" },
    { "_1492_Quadrata_lim_TTF", "1492_Quadrata_lim.TTF" },
};

// Lookup by original file name, as the editor's font loader and the profile loader do it.
int rowOfOriginalFilename (const char* file)
{
    // Linear search with exact, case-sensitive comparison; -1 when no row has that file name.
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
        if (std::strcmp (BinaryData::originalFilenames[i], file) == 0)
            return i;
    return -1;
}
} // namespace

TEST (ResourceTable, RowsStandInTableOrderWithNamesFromTheirFiles)
{
    // 45 rows: 13 images and 3 fonts take rows 0 to 15, and profiles start at row 16.
    ASSERT_EQ (BinaryData::namedResourceListSize, 45);
    int row = 0;
    for (const auto& image : imageRows)
    {
        EXPECT_STREQ (BinaryData::namedResourceList[row], image.resource) << row;
        EXPECT_STREQ (BinaryData::originalFilenames[row], image.file) << row;
        ++row;
    }
    for (const auto& font : fontRows)
    {
        EXPECT_STREQ (BinaryData::namedResourceList[row], font.resource) << row;
        EXPECT_STREQ (BinaryData::originalFilenames[row], font.file) << row;
        ++row;
    }
}

TEST (ResourceTable, NamedLookupReturnsBytesOrNullAndZero)
{
    // Size starts at -1 so the test shows the lookup actually writes it.
    int size = -1;
    const char* about = BinaryData::getNamedResource ("about_png", size);
    ASSERT_NE (about, nullptr);
    EXPECT_EQ (size, BinaryData::about_pngSize);
    EXPECT_EQ (std::memcmp (about, "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_EQ (about, BinaryData::about_png);

    // An original file name, an empty string, a name in the wrong case and an unknown name must
    // all miss, and each miss sets size to 0.
    for (const char* missing : { "about.png", "", "ABOUT_PNG", "nothing_here" })
    {
        size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (missing, size), nullptr) << missing;
        EXPECT_EQ (size, 0) << missing;
    }
    size = -1;
    EXPECT_EQ (BinaryData::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (size, 0);

    // Bytes above 0x7F enter the hash sign-extended; such names simply find nothing.
    size = -1;
    EXPECT_EQ (BinaryData::getNamedResource ("\xc3\xa9t\xc3\xa9", size), nullptr);
    EXPECT_EQ (size, 0);
}

TEST (ResourceTable, OriginalFilenameLookupsAreExactAndCaseSensitive)
{
    EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename ("RobotoRegular_ttf"), "Roboto-Regular.ttf");
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("robotoregular_ttf"), nullptr);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("Roboto-Regular.ttf"), nullptr);

    // 13 image rows plus index 2 of the fonts gives row 15; the lower-case spelling finds nothing.
    EXPECT_EQ (rowOfOriginalFilename ("1492_Quadrata_lim.TTF"), 15);
    EXPECT_EQ (rowOfOriginalFilename ("1492_quadrata_lim.ttf"), -1);
}

TEST (ResourceTable, ImagesDecodeToTheirSizesAndFrameLayouts)
{
    for (const auto& row : imageRows)
    {
        SCOPED_TRACE (row.file);
        int size = 0;
        const char* data = BinaryData::getNamedResource (row.resource, size);
        ASSERT_NE (data, nullptr);
        const auto image = juce::ImageFileFormat::loadFrom (data, (size_t) size);
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), row.width);
        EXPECT_EQ (image.getHeight(), row.height);
        EXPECT_TRUE (image.hasAlphaChannel());

        // Strips divide exactly into square-ish frames along their long direction.
        const int along = row.framesAcross ? row.width : row.height;
        // For example, the knob strip is 12928 high with 101 frames of 128, its width. The light
        // strip is 166 across with two frames of 83.
        EXPECT_EQ (along % row.frames, 0);
        if (row.frames > 1)
        {
            // A multi-frame strip runs along its longer side: across when wider than high, stacked
            // otherwise.
            EXPECT_EQ (row.framesAcross, row.width > row.height);
        }
    }
}

TEST (ResourceTable, FontsLoadAsTypefaces)
{
    for (const auto& row : fontRows)
    {
        SCOPED_TRACE (row.file);
        const int i = rowOfOriginalFilename (row.file);
        ASSERT_GE (i, 0);
        int size = 0;
        // The font is found through its original file name, then read through its resource name,
        // as a loader holding only the file name would do.
        const char* data = BinaryData::getNamedResource (BinaryData::namedResourceList[i], size);
        ASSERT_NE (data, nullptr);
        auto typeface = juce::Typeface::createSystemTypefaceFor (data, (size_t) size);
        ASSERT_NE (typeface, nullptr);
        EXPECT_FALSE (typeface->getName().isEmpty());
        juce::Font font (typeface);
        // A positive width for sample text shows that the typeface has usable glyphs.
        EXPECT_GT (font.getStringWidthFloat ("HALVORN"), 0.0f);
    }
}

TEST (ResourceTable, ProfilesFollowInCatalogueOrderAsModelFiles)
{
    ASSERT_EQ (BinaryData::namedResourceListSize, 45);
    const auto names = VexholmAudioProcessor::getProfileNames();
    // 16 plus 20 profiles accounts for rows 16 to 35 of the 45.
    ASSERT_EQ (names.size(), 20);
    for (int k = 0; k < names.size(); ++k)
    {
        // Profile k sits at row 16 plus k, in the order getProfileNames returns.
        const int row = 16 + k;
        SCOPED_TRACE (names[k]);
        EXPECT_EQ (juce::String (BinaryData::originalFilenames[row]), names[k] + ".nam");
        EXPECT_EQ (juce::String (BinaryData::namedResourceList[row]), names[k] + "_nam");
        int size = 0;
        const char* data = BinaryData::getNamedResource (BinaryData::namedResourceList[row], size);
        ASSERT_NE (data, nullptr);
        EXPECT_GT (size, 1000);
        // The first 16 bytes must be the opening brace and the quoted architecture key, and the
        // last byte the closing brace, so each asset looks like a whole JSON object.
        EXPECT_EQ (std::string (data, 16), "{\"architecture\":");
        EXPECT_EQ (data[size - 1], '}');
        EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename (BinaryData::namedResourceList[row]),
                      BinaryData::originalFilenames[row]);
    }
    // The two ends of the profile range, rows 16 and 35, are pinned by name.
    EXPECT_STREQ (BinaryData::originalFilenames[16], "Brinefall.nam");
    EXPECT_STREQ (BinaryData::originalFilenames[35], "Yarrowdeep.nam");
}
