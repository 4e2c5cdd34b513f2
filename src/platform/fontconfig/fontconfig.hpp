#pragma once
// The installed fonts that draw given characters, as the system's font
// configuration ranks them for a sans-serif text.

#include <filesystem>
#include <span>
#include <vector>

namespace virodada::platform::fontconfig {

struct Face {
    std::filesystem::path file;
    int index = 0;                    // the face within a collection (.ttc)
    std::vector<char32_t> characters;  // those of the asked that it draws, in order
};

// For each character the best-ranked TrueType or OpenType face that has
// it; a character no such face has is left out. Faces come in rank order.
// Asks the configuration as it stands: fonts installed or removed since the
// last question are seen. Main thread only.
std::vector<Face> faces_for(std::span<const char32_t> characters);

// Whether the configuration's files or font folders changed since the last
// question (a few dozen stat calls).
bool fonts_changed();
// Loads the configuration afresh: fonts in a folder made since are seen.
void reload();

}  // namespace virodada::platform::fontconfig
