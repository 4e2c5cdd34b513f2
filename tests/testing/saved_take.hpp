#pragma once
// The video of the first complete recording bundle in a library folder, as
// the program saves a take; none while there is none.

#include <filesystem>
#include <optional>
#include <system_error>

namespace vd_test {

inline std::optional<std::filesystem::path> saved_video(const std::filesystem::path& library) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(library, ec)) return std::nullopt;
    for (const auto& e : fs::directory_iterator(library, ec)) {
        auto video = e.path() / "video.mp4";
        if (fs::exists(e.path() / ".virodada" / "recording.json") && fs::exists(video)) return video;
    }
    return std::nullopt;
}

}  // namespace vd_test
