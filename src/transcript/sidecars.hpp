#pragma once
// The names and places of a recording's transcript files, per revision.

#include <cstdint>
#include <filesystem>

namespace virodada::transcript::manifest {

namespace fs = std::filesystem;

struct SidecarPaths {
    fs::path jsonl;
    fs::path txt;
    fs::path vtt;
    fs::path manifest;

    // Revision 0 and 1 name the first transcript; later ones add ".r<n>" to
    // the stem. Reads only the bundle index, writes nothing.
    static SidecarPaths for_revision(const fs::path& video, uint32_t revision);

    bool operator==(const SidecarPaths&) const = default;
};

}  // namespace virodada::transcript::manifest
