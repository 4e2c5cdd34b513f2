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

#include "native/core/mp4_extent.hpp"
#include "recordings/layout.hpp"
#include "recordings/settle.hpp"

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

// One entry of a library folder, read once: what it is, by the rules of
// `list` and `unreadable`, and what the library shows of it.
struct Found {
    enum class Kind {
        none,        // no recording: hidden, another kind of file, a folder without an index
        flat,        // an ".mp4" file in the library folder
        bundle,      // a bundle with a valid index and its video
        empty,       // a bundle with a valid index whose video is not there
        unreadable,  // a bundle whose index, or whose video, cannot be read
    };
    Kind kind = Kind::none;
    // What cannot be read of an unreadable bundle: its index, or its video
    // (something other than a regular file at its name, never opened, or
    // a file past any take's bounds).
    enum class Fault { index, video };
    Fault fault = Fault::index;
    // The video; of an empty bundle the one its index names, of one whose
    // index cannot be read as `Unreadable::video`, of one whose video is no
    // regular file none.
    fs::path video;
    std::optional<layout::Index> index;  // of a bundle, an empty one too
    std::string reason;                  // why an unreadable bundle cannot be read
    std::optional<FileMark> video_mark;  // of a flat or bundle video
    // Of an index saying "recording": who records the take, and how long
    // its video plays by now, read from its whole fragments.
    std::optional<Recorder> recorder;
    std::optional<uint64_t> so_far_ms;
};
// `path` is the entry: a file or folder in the library folder. With
// `extents`, a video walked before and unchanged since is not walked again.
Found read_entry(const fs::path& path, media::ExtentCache* extents = nullptr);
// A video anywhere: of a bundle when its folder's index names it, else flat.
Found read_video(const fs::path& video, media::ExtentCache* extents = nullptr);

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
