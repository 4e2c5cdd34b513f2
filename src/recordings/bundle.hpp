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

// The first index of a bundle created at `since_epoch` by process `pid`.
// Fails when the time lies before the Unix epoch.
Result<layout::Index> new_index(std::chrono::system_clock::duration since_epoch, int pid,
                                std::string_view video_name);

// Creates `.virodada` with its `transcript`, `metadata` and `renders`
// folders in an existing bundle folder and publishes the first index,
// never replacing one. Folders made before a failure stay; the caller
// removes the bundle.
Result<void> initialize(const fs::path& bundle, std::string_view video_name);
// As initialize, with the creation time given instead of read from the clock.
Result<void> initialize_at(const fs::path& bundle, std::string_view video_name,
                           std::chrono::system_clock::time_point now);

// A held flock on a bundle's `.virodada.lock`, with a whole-file record lock
// of the same kind beside it for probes. Dropping it unlocks and closes
// the descriptor. The lock belongs to the descriptor, so two leases of one
// process conflict just like those of two processes.
class Lease {
public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    bool exclusive() const { return exclusive_; }

private:
    friend Result<std::optional<Lease>> lease(const fs::path& video, bool exclusive);
    Lease(sys::Fd fd, bool exclusive) : fd_(std::move(fd)), exclusive_(exclusive) {}

    sys::Fd fd_;
    bool exclusive_ = false;
};

// Takes a lease on the bundle of `video` without waiting. A video outside a
// bundle (flat layout, unreadable index) gets no lease and no error.
Result<std::optional<Lease>> lease(const fs::path& video, bool exclusive);

// Records a saved take: state "complete", its length and the video's size.
// A video outside a bundle succeeds without writing.
Result<void> finalized(const fs::path& video, uint64_t seconds, uint32_t nanos);

// A take whose process is gone (killed, a power cut) without `finalized`:
// while `held` (an exclusive lease on its bundle) keeps everyone out, its
// index still saying "recording" becomes "failed" with the length the file
// holds and its size. Anything else is left as it is.
Result<void> settle_abandoned(const fs::path& video, const Lease& held, uint64_t seconds, uint32_t nanos);

// Marks a take that ended without `finalized` as "failed" when it is
// dropped. A bundle the take made itself for a take that never began (no
// `began` call, no video) is removed instead, when it holds nothing else.
// It never fails; a problem is printed to standard error.
class UnfinishedTake {
public:
    explicit UnfinishedTake(fs::path video, bool made_bundle = false)
        : video_(std::move(video)), made_bundle_(made_bundle) {}
    UnfinishedTake(UnfinishedTake&& o) noexcept
        : video_(std::exchange(o.video_, std::nullopt)), made_bundle_(o.made_bundle_) {}
    UnfinishedTake& operator=(UnfinishedTake&&) = delete;
    UnfinishedTake(const UnfinishedTake&) = delete;
    UnfinishedTake& operator=(const UnfinishedTake&) = delete;
    ~UnfinishedTake();

    // The recording has started: from here the bundle stays, whatever happens.
    void began() { made_bundle_ = false; }

private:
    std::optional<fs::path> video_;
    bool made_bundle_ = false;
};

// A take's hold on its new bundle. Members are destroyed in reverse order:
// the lease is released before the guard looks at the index.
struct Take {
    fs::path video;
    UnfinishedTake unfinished;
    std::optional<Lease> lease;
};

// Guards and leases the bundle of a freshly created video. The guard exists
// before the lease is asked for, so a lease that fails marks the bundle
// "failed" instead of leaving it "recording" for ever. `made_bundle`: the
// bundle was created for this take, and goes again if no video comes of it.
Result<Take> begin_take(const fs::path& video, bool made_bundle = false);

}  // namespace virodada::recordings
