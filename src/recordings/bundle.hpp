#pragma once
// The life of a recording bundle: its first index, the advisory leases that
// keep concurrent work on one recording apart, and the index updates at the
// end of a take.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/sys/sys.hpp"
#include "recordings/layout.hpp"

namespace virodada::recordings {

namespace fs = std::filesystem;

inline constexpr std::string_view kBusyMessage =
    "This recording is busy. Wait for its current work to finish, then rename it.";

// The first index of a bundle created at `since_epoch` by process `pid`,
// naming `recorder` as the process that records its take when it is known.
// Fails when the time lies before the Unix epoch.
Result<layout::Index> new_index(std::chrono::system_clock::duration since_epoch, int pid,
                                std::string_view video_name,
                                std::optional<layout::Recorder> recorder = std::nullopt);

// This process as the recorder of a take, its machine and boot named by
// their app-specific ids, when both have ids to name.
std::optional<layout::Recorder> this_recorder();

// Creates `.virodada` with its `transcript`, `metadata` and `renders`
// folders in an existing bundle folder and publishes the first index,
// never replacing one; the index names this process as its recorder.
// Folders made before a failure stay; the caller removes the bundle.
Result<void> initialize(const fs::path& bundle, std::string_view video_name);
// As initialize, with the creation time given instead of read from the clock.
Result<void> initialize_at(const fs::path& bundle, std::string_view video_name,
                           std::chrono::system_clock::time_point now);

// A held flock on a bundle's `.virodada.lock`. Dropping it unlocks and
// closes the descriptor; the lock file itself stays for as long as the
// bundle does. The lock belongs to the descriptor, so two leases of one
// process conflict just like those of two processes. A flock reaches no
// further than one computer's kernel (NFS without locks, sshfs, a synced
// folder): a free lease alone never proves that nobody is at work.
class Lease {
public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    bool exclusive() const { return exclusive_; }

    // Locks an open lock file without waiting; the busy message when
    // another lease is held.
    static Result<Lease> take(sys::Fd fd, bool exclusive);

private:
    Lease(sys::Fd fd, bool exclusive) : fd_(std::move(fd)), exclusive_(exclusive) {}

    sys::Fd fd_;
    bool exclusive_ = false;
};

// Takes a lease on the bundle of `video` without waiting. A video outside a
// bundle (flat layout, unreadable index) gets no lease and no error.
Result<std::optional<Lease>> lease(const fs::path& video, bool exclusive);

// Records a saved take: state "complete", its length and the video's size;
// the recorder is no longer named.
// A video outside a bundle succeeds without writing.
Result<void> finalized(const fs::path& video, uint64_t seconds, uint32_t nanos);
// Records a take kept up to a fault (a full disk, a lost display): state
// "cut_short", the length its file holds and its size.
Result<void> cut_short(const fs::path& video, uint64_t seconds, uint32_t nanos);

// What the index of a take that ended without saying so becomes, read from
// its file: "complete" with its length when the writer finished the file,
// "cut_short" with the length of its whole fragments, else "failed" with
// no length. Only `state`, `duration_ms` and `video_bytes` change, and the
// recorder, settled, is no longer named.
void record_what_the_file_holds(layout::Index& index, std::optional<int64_t> video_end_us, bool finished,
                                std::optional<uint64_t> video_bytes);

// Replaces the index in the data folder `data_fd` by a new file renamed
// over it, so no failure leaves it torn. On a full disk the bundle's
// reserve (made by `begin_take`) is written instead and renamed over it;
// without room for either, the old index stays whole and the error says so.
Result<void> replace_index(int data_fd, const layout::Index& index);

// Records, when it is dropped, what the file of a take that ended without
// `finalized` or `cut_short` holds (`record_what_the_file_holds`). A bundle
// the take made itself that holds no video and nothing else is removed
// instead. It never fails; a problem is printed to standard error.
// `folder`, when given, is the bundle folder open since the take began: the
// guard then finds the bundle wherever it was renamed or moved to on its
// file system.
class UnfinishedTake {
public:
    explicit UnfinishedTake(fs::path video, bool made_bundle = false, sys::Fd folder = {})
        : video_(std::move(video)), made_bundle_(made_bundle), folder_(std::move(folder)) {}
    UnfinishedTake(UnfinishedTake&& o) noexcept
        : video_(std::exchange(o.video_, std::nullopt)),
          made_bundle_(o.made_bundle_),
          folder_(std::move(o.folder_)),
          done_(o.done_) {}
    UnfinishedTake& operator=(UnfinishedTake&&) = delete;
    UnfinishedTake(const UnfinishedTake&) = delete;
    UnfinishedTake& operator=(const UnfinishedTake&) = delete;
    ~UnfinishedTake();

    // The bundle folder where it is now; none for a video outside a bundle,
    // or a bundle that was removed or left its file system.
    std::optional<fs::path> bundle_now() const;
    // The take's video path in its bundle where the bundle is now; the path
    // it was made at when there is no bundle to follow; empty when the
    // bundle it followed is gone (what has its old name is not the take's).
    fs::path video_now() const;
    // Whether the take made or found a bundle to follow.
    bool holds_folder() const { return folder_.valid(); }
    // The bundle folder, open since the take began.
    int folder() const { return folder_.get(); }
    // The take's end is recorded: nothing is left to do when it is dropped.
    void done() { done_ = true; }

private:
    std::optional<fs::path> video_;
    bool made_bundle_ = false;
    sys::Fd folder_;
    bool done_ = false;
};

// A take's hold on its new bundle. Members are destroyed in reverse order:
// the lease is released before the guard looks at the index.
struct Take {
    fs::path video;  // where it was made
    UnfinishedTake unfinished;
    std::optional<Lease> lease;
};

// Records the end of a take in the index of the bundle it made, found and
// written through the folder held since the take began: `state` is
// "complete" or "cut_short", with the take's length, and the size of the
// take's own file (`file`, its device and inode). The index names the
// take's file where it is in its bundle now, under the name it was made at
// or the one it was given during the take (`video`'s), never another file
// at its old name. A take whose video is no longer in its bundle (moved out
// of it, or under a name an index cannot give), or whose file is not known,
// leaves it "failed", whatever has its name; a take without a bundle
// writes nothing. An index that cannot be read or written there is an
// error: the bundle the take made is no flat video. Either way the guard has
// nothing left to do. `lost`: the silences of its sound sources and the
// frames its writer dropped.
Result<void> finish_take(Take& take, const fs::path& video, const std::optional<sys::FileId>& file,
                         std::string_view state, uint64_t seconds, uint32_t nanos, const layout::Losses& lost = {});

// Before the end of a take whose file is in its bundle under another name
// than it was made at (renamed during the take or its finish): the index
// names it there from now on, still "recording", so what is written beside
// the video by its name (the presentation record) finds the bundle.
Result<void> name_the_take(Take& take, const fs::path& video, const std::optional<sys::FileId>& file);

// Guards and leases the bundle of a freshly created video, and sets aside
// the room its last index needs should the disk fill. The guard exists
// before the lease is asked for, so a lease that fails marks the bundle
// "failed" instead of leaving it "recording" for ever. `made_bundle`: the
// bundle was created for this take, and goes again if no video comes of it.
Result<Take> begin_take(const fs::path& video, bool made_bundle = false);

}  // namespace virodada::recordings
