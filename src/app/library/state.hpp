#pragma once
// The recordings library view's state and what it reads from disk: one
// entry per recording, the detail line under its name, and the scan of a
// library folder that runs on its own thread and answers once through a
// channel. Nothing here draws, so the frame's other parts can hold it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "recordings/layout.hpp"

namespace virodada::app::library {

namespace fs = std::filesystem;
using Instant = std::chrono::steady_clock::time_point;

// Rescans are at least this far apart while nothing forces one.
inline constexpr std::chrono::seconds kRescanEvery{2};
inline constexpr const char* kScanThread = "virodada-library";

// The detail line of a recording whose index cannot be read, before its folder.
inline constexpr const char* kUnreadable = "Cannot read this recording's index. Its folder:";

// One recording as listed.
struct Entry {
    fs::path path;           // the video
    std::string name;        // bundle folder name, else the video's stem
    std::string detail;      // date and length, built once
    std::optional<std::string> id;  // the bundle's id when its index names this video

    // Never fails: an unreadable index lists the video by its stem.
    static Entry read(const fs::path& video);
    bool operator==(const Entry&) const = default;
};

using Entries = std::vector<Entry>;
using ScanReceiver = Channel<Entries>::Receiver;

namespace presentation {
// "14 Dec 2026 · 17:05 · 3:07": the index's creation time (else the video's
// modification time) in local time, then the length when the index has one.
std::string detail(const fs::path& video, const recordings::layout::Index* index);
}  // namespace presentation

// The recordings of `folder`, newest first by modification time (unknown
// times last, ties in listing order), each read into an entry.
Entries scan_folder(const fs::path& folder);
// Runs scan_folder on the thread "virodada-library", which sends the list
// once and ends; fails only when the thread cannot be started.
Result<ScanReceiver> start_scan(fs::path folder);

// The view's state, kept as long as the application object.
struct Library {
    std::optional<ScanReceiver> scan;
    Entries entries;
    std::string name_edit;
    std::string notice;
    std::string search;
    std::optional<fs::path> scanned_folder;
    std::optional<Entry> remembered;
    std::optional<fs::path> synced_path;
    std::optional<fs::path> rename_pending;
    std::optional<Instant> rescan_at;
    // A scan result was applied or a recording chosen in this run; until
    // then the first result picks a selection.
    bool chosen = false;

    // Drops a pending scan, so the next frame of the view scans again.
    void rescan();
    // Reads the entry of the recording that has just become the last one.
    void remember(const fs::path& video);
};

}  // namespace virodada::app::library
