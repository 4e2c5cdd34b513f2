#pragma once
// What a library folder holds and where each recording's transcripts live.
// Nothing here fails or writes: unreadable folders and indexes are left out
// of the list (`unreadable` names the folders whose index cannot be read),
// and an unresolvable transcript folder falls back to the flat layout.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virodada::recordings {

namespace fs = std::filesystem;

// The videos of the library's recordings, one level deep: flat ".mp4" files
// and the videos of bundles with a valid index, newest default name first
// (descending path order, component by component).
std::vector<fs::path> list(const fs::path& library);

// A folder of the library that holds an index which cannot be read (a
// damaged or foreign `recording.json`): `list` leaves it out, and the
// library view shows it as a recording it cannot read.
struct Unreadable {
    fs::path folder;
    fs::path video;      // its "video.mp4", else its one ".mp4" file, else empty
    std::string reason;  // why the index cannot be read
};
// Newest default name first, as `list`.
std::vector<Unreadable> unreadable(const fs::path& library);
// One folder of the library, when it is such a bundle.
std::optional<Unreadable> unreadable_bundle(const fs::path& folder);

// The recording's transcript folder: `transcript` in its data folder, or the
// folder holding a flat video ("." when the path has none).
fs::path transcript_dir(const fs::path& video);
// The library folder itself, then the existing transcript folder of every
// bundle, in the order the system lists them.
std::vector<fs::path> transcript_dirs(const fs::path& library);
// The video that transcript files named `stem` in `transcript_folder` belong to.
fs::path video_for_transcript(const fs::path& transcript_folder, std::string_view stem);
// Where a transcript file is kept: plain text of a current-layout bundle sits
// beside the video, everything else in the transcript folder.
fs::path transcript_artifact_path(const fs::path& transcript_folder, std::string_view file_name);

}  // namespace virodada::recordings
