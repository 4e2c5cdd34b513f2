#pragma once
// Where the parts of a recording live. A recording is addressed by the path
// of its video; the bundle folder, its hidden data folder and the sidecar
// locations are found from its index, read afresh on every call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace virodada::recordings::layout {

namespace fs = std::filesystem;

inline constexpr std::string_view kSchemaCurrent = "virodada.recording/v2";
inline constexpr std::string_view kSchemaFirst = "virodada.recording/v1";
inline constexpr std::string_view kIndexName = "recording.json";
inline constexpr std::string_view kDataDirName = ".virodada";
inline constexpr std::string_view kLockName = ".virodada.lock";
// Room set aside in the data folder for a take's last index (a full disk).
inline constexpr std::string_view kIndexReserveName = "recording.json.reserve";
inline constexpr size_t kIndexLimit = 65536;

inline constexpr std::string_view kStateRecording = "recording";
inline constexpr std::string_view kStateComplete = "complete";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateImported = "imported";
// Kept up to a fault (a full disk, a lost display, a process that was
// killed): the video plays what was recorded until then.
inline constexpr std::string_view kStateCutShort = "cut_short";

// The process recording a take, written when its bundle is made, so that
// only proof that this process is gone lets anyone else settle the take.
struct Recorder {
    std::string machine;  // the machine's id
    std::string boot;     // the id of the boot it ran in
    uint64_t pid = 0;
    uint64_t start_ticks = 0;  // its start, in clock ticks since that boot

    bool operator==(const Recorder&) const = default;
};

// How long each sound source of a take delivered nothing (its silences of
// more than a second); none: no such silence.
struct SoundGaps {
    std::optional<uint64_t> microphone_ms;
    std::optional<uint64_t> system_audio_ms;
    bool operator==(const SoundGaps&) const = default;
};

// What a saved take lost: its sound sources' silences and the screen
// frames its writer dropped while the video encoder was behind.
struct Losses {
    SoundGaps sound_gaps;
    std::optional<uint64_t> dropped_frames;
    bool operator==(const Losses&) const = default;
};

// The record kept in recording.json; the field order is the key order of the file.
struct Index {
    std::string schema;
    std::string id;
    uint64_t created_at_ms = 0;
    std::string video;
    std::string state;
    std::optional<uint64_t> duration_ms;
    std::optional<uint64_t> video_bytes;
    // "microphone_gap_ms", "system_audio_gap_ms"; written only when there
    // was a gap, so an index without them reads as before.
    SoundGaps sound_gaps;
    // "dropped_frames": the screen frames the writer dropped while the video
    // encoder was behind; written only when there were any.
    std::optional<uint64_t> dropped_frames;
    std::string transcript;
    std::string metadata;
    std::string renders;
    std::optional<fs::path> legacy_origin;
    std::optional<Recorder> recorder;
    // "found_again": the names in the bundle at which takes a stopped
    // loudness pass had set aside were put back, so the recording says so
    // for good. Written only then; a reader that knows it not ignores it.
    std::vector<std::string> found_again;

    bool operator==(const Index&) const = default;
};

// Pretty JSON (two-space indent, keys in field order, absent fields left out).
// Fails when legacy_origin is not valid UTF-8.
Result<std::string> to_json(const Index& index);
// The JSON form alone: required fields, optional ones missing or null,
// duplicate keys refused, unknown keys ignored. No layout checks.
Result<Index> from_json(std::string_view bytes);

// The validated index of a bundle folder: `.virodada/recording.json` when
// anything is there, otherwise `recording.json` in the folder itself. A
// `.virodada` that is a symbolic link is refused: what it points to is
// not the bundle's.
Result<Index> read_index(const fs::path& folder);
// As read_index, for the index of a current-layout bundle whose data folder
// is open as `data_fd`; the index itself is never reached through a link.
Result<Index> read_index_at(int data_fd);

// The bundle folder of a video, when its parent holds an index naming it.
std::optional<fs::path> root(const fs::path& video);
// `.virodada` in the bundle for the current layout, the bundle itself for the first.
std::optional<fs::path> data_dir(const fs::path& video);
// How records in the data folder's subfolders refer to the video.
std::optional<fs::path> source_path(const fs::path& video);
// The video path with `extension` in place of its own, placed in the
// bundle's metadata folder (beside the video for a flat recording).
fs::path metadata_path(const fs::path& video, std::string_view extension);
// Whether an index file exists in either place; links are not followed and
// the file is not read.
bool has_index(const fs::path& folder);

}  // namespace virodada::recordings::layout
