#pragma once

#include <juce_core/juce_core.h>

// The product's own words for the about overlay: the credits, the version shown there and
// the two web addresses. Kept in this one place so that changing an address or a credit
// never means hunting through drawing code. The hosts use the reserved `example`
// top-level domain until the product has real ones.
namespace quenmar_sound::credits
{
/** Web host of the maker (first address row). */
inline constexpr const char* makerHost = "www.quenmar.example";
/** Web host of the co-maker, the product's own site (second address row). */
inline constexpr const char* coMakerHost = "www.halvorn.example";

/** Version text drawn on the about panel. */
inline constexpr const char* versionText = "3.2";

/** Address opened by the first address row: the maker's host over the secure scheme. */
inline juce::String makerUrl() { return juce::String ("https://") + makerHost; }
/** Address opened by the second address row. */
inline juce::String coMakerUrl() { return juce::String ("https://") + coMakerHost; }

/** Credits, one line per line break: product, makers, developer, artwork, the two hosts,
    a blank line, the trademark notice and a final line break. The two hosts must stay
    lines 5 and 6 (counting from 1): the overlay's address rows sit at their places. */
inline juce::String text()
{
    return juce::String ("HALVORN\n")
           + "by Quenmar Sound and the HALVORN project\n"
           + "Developed by the Quenmar Sound engineering team\n"
           + "Artwork by the Quenmar Sound design studio\n"
           + makerHost + "\n"
           + coMakerHost + "\n"
           + "\n"
           + "VST is a trademark of Steinberg Media Technologies GmbH\n";
}
} // namespace quenmar_sound::credits
