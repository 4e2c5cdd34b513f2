/*
 * Defines a four-byte colour and the named constants made from it at compile time, one set for the
 * general views and one for the settings regions. Code that draws picks a constant, may derive a
 * translucent variant, and converts it at the call to the packed or the float form the toolkit
 * takes.
 */
#pragma once
// The application's colours, in sRGB bytes with an unmultiplied alpha; the
// views name them instead of writing numbers.

#include <cstdint>

#include <imgui.h>

namespace virodada::ui {

struct Color {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 255;

    // Replaces the alpha instead of scaling it: 90 gives about 35% opacity whatever the colour had
    // before.
    constexpr Color with_alpha(uint8_t alpha) const { return Color{r, g, b, alpha}; }
    ImU32 u32() const { return IM_COL32(r, g, b, a); }
    // Only rescales 0..255 to 0..1, so 229 becomes about 0.898; the values stay sRGB, with no
    // conversion to linear light.
    ImVec4 vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }
    // Alpha takes part, so two colours differing only in opacity are unequal.
    bool operator==(const Color&) const = default;
};

constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return Color{r, g, b, 255}; }

namespace palette {
inline constexpr Color kBase = rgb(14, 14, 16);
inline constexpr Color kWell = rgb(28, 28, 31);
inline constexpr Color kRaised = rgb(40, 40, 44);
inline constexpr Color kHairline = rgb(46, 46, 50);
inline constexpr Color kHoverLine = rgb(70, 70, 76);
inline constexpr Color kText = rgb(244, 244, 245);
inline constexpr Color kMutedText = rgb(139, 139, 147);
inline constexpr Color kAccent = rgb(229, 72, 77);
inline constexpr Color kDeepAccent = rgb(176, 42, 48);
inline constexpr Color kSelection = rgb(48, 48, 54);
}  // namespace palette

// Only inside regions styled by settings::style().
namespace settings_palette {
inline constexpr Color kText = rgb(241, 243, 248);
inline constexpr Color kSecondaryText = rgb(169, 174, 185);
inline constexpr Color kFaintBackground = rgb(36, 39, 46);
inline constexpr Color kFieldBackground = rgb(24, 26, 31);
inline constexpr Color kSeparator = rgb(48, 52, 61);
inline constexpr Color kBorder = rgb(62, 67, 78);
inline constexpr Color kInactiveFill = rgb(44, 48, 57);
inline constexpr Color kHoveredFill = rgb(55, 60, 71);
inline constexpr Color kPressedFill = rgb(51, 67, 89);
inline constexpr Color kOpenFill = rgb(47, 53, 65);
inline constexpr Color kSelectionFill = rgb(43, 55, 74);
inline constexpr Color kAccent = rgb(92, 158, 246);
inline constexpr Color kSuccess = rgb(119, 219, 169);
inline constexpr Color kCardFill = rgb(32, 35, 42);
}  // namespace settings_palette

}  // namespace virodada::ui
