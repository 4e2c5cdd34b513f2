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
std::vector<Face> faces_for(std::span<const char32_t> characters);

}  // namespace virodada::platform::fontconfig
