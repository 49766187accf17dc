#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>

namespace quenmar_sound::palette
{
// Colours of the editor's own drawing, as ARGB.
inline const juce::Colour accentBlue { 0xFFAAD0FFu };
inline const juce::Colour trackGrey { 0xFFA6A6A6u };
inline const juce::Colour knobShadow { 0x94000000u };
inline const juce::Colour backgroundFallback { 0xFF181716u };
inline const juce::Colour meterWell { 0xC7000000u };
inline const juce::Colour meterFrameLine { 0xFF606060u };
inline const juce::Colour meterBodyTop { 0xFFB8B8B8u };
inline const juce::Colour meterBodyBottom { 0xFF707070u };
inline const juce::Colour unlitSegment { 0x38000000u };
inline const juce::Colour rmsMark { 0xB8FFFFFFu };
inline const juce::Colour readoutBox { 0xAD000000u };
inline const juce::Colour readoutFrame { 0xB8707070u };
inline const juce::Colour readoutText { 0xF0FFFFFFu };
inline const juce::Colour selectorArrow { 0xBFAAD0FFu };
inline const juce::Colour popupHighlight { 0xFF0078D7u };
inline const juce::Colour overlayShade { 0xB2000000u };
inline const juce::Colour aboutPanelShade { 0x73000000u };
inline const juce::Colour creditText { 0xB4FFF5ECu };
inline const juce::Colour pedalNotice { 0xCCAAD0FFu };  // a pedal's user-file notice
inline const juce::Colour pedalError { 0xFFFF8A65u };   // a pedal's load error
inline const juce::Colour cabinetWell { 0xF20E1116u };  // the cabinet section's panel

/** Number of segments of one level meter. */
inline constexpr int meterSegments = 30;

/** Lit colour of meter segment `i`, 1 (bottom) ... 30 (top): a warm grey that brightens
    towards the top. */
inline juce::Colour litSegment (int i) noexcept
{
    const auto g = static_cast<std::uint8_t> (55 * (i - 1) / 29);
    return juce::Colour (static_cast<std::uint8_t> (188 + g), static_cast<std::uint8_t> (185 + g),
                         static_cast<std::uint8_t> (181 + g));
}
} // namespace quenmar_sound::palette
