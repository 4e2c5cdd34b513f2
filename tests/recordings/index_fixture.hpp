/*
 * Builds recording indexes as ordered JSON and writes them into bundle folders, in either of the
 * two layouts the tests use. A test takes a default object, changes or drops a key, dumps it and
 * hands the text to a writer. The writers take any text, so broken JSON can be planted as well.
 */
#pragma once
// Writing bundle indexes by hand, so tests can shape them freely.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "recordings/print_error.hpp"

#include "testing/temp_dir.hpp"

namespace vd_test {

inline nlohmann::ordered_json current_index(const std::string& video = "video.mp4") {
    return {
        {"schema", "virodada.recording/v2"},
        {"id", "rec-182c8e0a1b2c3d4e-1234"},
        {"created_at_ms", 1741944605500ULL},
        {"video", video},
        {"state", "recording"},
        {"transcript", ".virodada/transcript"},
        {"metadata", ".virodada/metadata"},
        {"renders", ".virodada/renders"},
    };
}

// Assigning to keys that exist keeps their places, so both layouts share one key order.
inline nlohmann::ordered_json first_index(const std::string& video = "video.mp4") {
    auto j = current_index(video);
    j["schema"] = "virodada.recording/v1";
    j["transcript"] = "transcript";
    j["metadata"] = "metadata";
    j["renders"] = "renders";
    return j;
}

// A current-layout bundle at `bundle` whose index is `text`.
inline void put_current(const fs::path& bundle, const std::string& text) {
    fs::create_directories(bundle / ".virodada");
    write_file(bundle / ".virodada" / "recording.json", text);
}

inline void put_first(const fs::path& bundle, const std::string& text) {
    fs::create_directories(bundle);
    write_file(bundle / "recording.json", text);
}

}  // namespace vd_test
