#pragma once
// The tray icons, drawn here: a camera glyph (a rounded body, a round lens,
// a small viewfinder bump on top), light with a dark rim so it reads on light
// and dark panels alike, and the same glyph with a red dot at the top right
// while recording.

#include <cstdint>
#include <vector>

namespace virodada::tray {

struct Icon {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  // straight alpha, rows top first
};

inline constexpr int kIconSize = 32;

Icon idle_icon();
Icon recording_icon();

}  // namespace virodada::tray
