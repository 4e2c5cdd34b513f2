#pragma once
// The recordings library view's state and what it reads from disk: one
// entry per recording, the detail line under its name, and the scan of a
// library folder that runs on its own thread and answers once through a
// channel. Nothing here draws, so the frame's other parts can hold it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "native/core/mp4_extent.hpp"
#include "recordings/layout.hpp"

namespace virodada::app::library {

namespace fs = std::filesystem;
using Instant = std::chrono::steady_clock::time_point;

// Rescans are at least this far apart while nothing forces one.
inline constexpr std::chrono::seconds kRescanEvery{2};
inline constexpr const char* kScanThread = "virodada-library";

// The detail line of a recording whose index cannot be read begins so, then
// the reason, then its folder: a line cut short at the row's edge still
// says what is wrong.
inline constexpr const char* kUnreadable = "Cannot read this recording's index";
// The same of one whose index reads and whose video cannot be.
inline constexpr const char* kUnreadableVideo = "Cannot read this recording's video";

// The detail line of an unreadable recording: what cannot be read, why, and
// the folder it is in.
std::string unreadable_detail(const char* what, std::string_view reason, std::string_view folder);

// One recording as listed.
struct Entry {
    fs::path path;           // the video
    std::string name;        // bundle folder name, else the video's stem
    std::string detail;      // date and length, built once
    std::optional<std::string> id;  // the bundle's id when its index names this video

    // Never fails: an unreadable index lists the video by its stem. It only
    // reads; a stale take is settled by the scan, not here.
    static Entry read(const fs::path& video, media::ExtentCache* extents = nullptr);
    bool operator==(const Entry&) const = default;
};

using Entries = std::vector<Entry>;
// A scan's answer: the list, or none when nothing changed since the list
// the scan before it answered.
using ScanResult = std::optional<Entries>;
using ScanReceiver = Channel<ScanResult>::Receiver;

// The words the detail line ends with for an index that is not "complete".
inline constexpr const char* kCutShortWords = "cut short";
inline constexpr const char* kFailedWords = "failed";
inline constexpr const char* kRecordingWords = "recording";
inline constexpr const char* kRecordingElsewhereWords = "recording on another computer";
// And for a take a loudness pass that died had set aside, which the scan
// found: back at its name, or "found again as NAME" beside a file that took
// it; "still set aside at PATH" when it could not be moved.
inline constexpr const char* kFoundAgainWords = "found again";
inline constexpr const char* kStillSetAsideWords = "still set aside at";
// And for what a dead loudness pass left in a bundle that its scan could
// not remove now, or would not, nothing in it proving it the pass's.
inline constexpr const char* kLeftAloneWords = "left as it is at";

// What a take lost, as the panel says it beside "Recording saved" and the
// library row keeps it: "682 frames dropped (encoder behind)".
std::string dropped_words(uint64_t frames);
// "no microphone sound for 2.6 s", of `what` ("microphone sound").
std::string silent_words(std::string_view what, uint64_t ms);

namespace presentation {
// "14 Dec 2026 · 17:05 · 3:07": the index's creation time (else the video's
// modification time) in local time, then the length when the index has one,
// then what became of the take when it was not saved as asked ("cut
// short", "failed", "recording"), then what it lost (frames dropped,
// silences of its sound). `so_far`: the length a take still being
// recorded holds by now; `elsewhere`: another computer records it.
std::string detail(const fs::path& video, const recordings::layout::Index* index,
                   std::optional<uint64_t> so_far_ms = std::nullopt, bool elsewhere = false);
}  // namespace presentation

// What the scans of one library folder saw, so that the next scan rereads
// only the recordings whose folder, index or video changed since: as the
// kernel reports it where it can, else by their times; and what the walks
// of its videos found, so that an unchanged video is not walked again, not
// even when every recording is read again. Scans that share it run one at
// a time, on one thread at most.
class ScanMemory;
std::shared_ptr<ScanMemory> new_scan_memory();

// The recordings of `folder`, newest first by modification time (unknown
// times last, ties in listing order), each read into an entry, and the
// takes left "recording" by a recorder proven gone settled on the way.
// With `memory`, only what changed since its last scan is read again, and
// none is answered when nothing did. `rereads` counts the recordings read.
Entries scan_folder(const fs::path& folder);
ScanResult scan_folder(const fs::path& folder, ScanMemory& memory, size_t* rereads = nullptr);
// Forgets the list `memory` answered last, so the next scan answers one.
void forget_answer(ScanMemory& memory);
// The next scan reads every recording again, as the first did, and answers.
void read_everything_again(ScanMemory& memory);
// Runs scan_folder on the thread "virodada-library", which sends the
// result once; fails only when the thread cannot be started. While that
// thread scans with `memory`, no other is started: the scan asked for is
// one more pass of that thread, after the one it is in, which answers
// every receiver asked for meanwhile. The thread ends when no pass is left,
// and is joined before the next one starts, so two never overlap.
Result<ScanReceiver> start_scan(fs::path folder, std::shared_ptr<ScanMemory> memory);

// Whether the list shows a recording of this name under the search typed:
// the search, trimmed and in lower case, is part of the name in lower case.
bool search_shows(std::string_view search, std::string_view name);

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
    // The list's height at most, given by the panel where its window cannot
    // grow to show the list and the selected recording's pane whole; none:
    // the list's own limit.
    std::optional<float> list_room;
    // The list's height as last drawn.
    float list_drawn = 0;
    std::shared_ptr<ScanMemory> memory = new_scan_memory();

    // Drops a pending scan, so the next frame of the view scans again.
    void rescan();
    // As rescan, and the next scan reads every recording again (a video
    // unchanged since its last walk is not walked again).
    void refresh();
    // Reads the entry of the recording that has just become the last one,
    // and empties a search that would hide it: the selection is always a
    // row the list shows.
    void remember(const fs::path& video);

    // A recording's name and the name it is shown by, as recordings::name
    // and display_name give them. Reading them opens its index, so they are
    // read once for a video and kept until it changes or a scan says the
    // library did (forget_names), never once a frame.
    struct Names {
        fs::path video;
        std::string name;
        std::string display;
    };
    const Names& names_of(const fs::path& video);
    void forget_names() { names.reset(); }
    std::optional<Names> names;
};

}  // namespace virodada::app::library
