/*
 * Maps catalogue indices to profile names and to their model files among the embedded resources.
 */
#include "sources/ProfileCatalogue.h"

#include "BinaryData.h"

#include <algorithm>

namespace quenmar_sound::profileCatalogue
{
juce::StringArray names()
{
    return { "Brinefall",  "Cinderhelm", "Corvane",     "Driftholm",  "Duskmere",
             "Emberline",  "Fenwarden",  "Gallowmere",  "Hollowpine", "Ironmarsh",
             "Kestrelmoor", "Lanternfell", "Nettlecairn", "Oakenrift", "Quarrystone",
             "Sablecrest", "Thistlegard", "Umberhall",  "Vesperlock", "Yarrowdeep" };
}

EmbeddedFile modelFile (int index)
{
    if (index < 0 || index >= numProfiles)
        return {};
    const auto wanted = names()[index] + ".nam";
    // The profiles sit among the first entries of the resource table, after the images
    // and fonts.
    for (int i = 0; i < std::min (BinaryData::namedResourceListSize, 36); ++i)
    {
        // Only the first 36 table entries are searched; an in-range index whose file is not among
        // them returns null data, just as an out-of-range index does.
        if (juce::String (BinaryData::originalFilenames[i]) == wanted)
        {
            EmbeddedFile file;
            // getNamedResource writes the byte count into file.size.
            file.data = BinaryData::getNamedResource (BinaryData::namedResourceList[i], file.size);
            return file;
        }
    }
    return {};
}
} // namespace quenmar_sound::profileCatalogue
