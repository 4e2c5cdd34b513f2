#pragma once
// The loudness pass run on a finished take: measure it, and unless it is
// already close to -16 LUFS with its true peak at or below -1 dBTP, rewrite
// it with a gain and a true-peak limiter on the enabled audio track, check
// the rewrite track by track, measure it again and only then move it over
// the take. A failure at any point leaves the take as the writer made it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sys/fd_path.hpp"
#include "base/sys/sys.hpp"
#include "loudness/dsp/dsp.hpp"
#include "loudness/native.hpp"

namespace virodada::loudness {

namespace fs = std::filesystem;

struct LoudnessOutcome {
    enum class Action { NoAudio, TooQuiet, OnTarget, Rewritten };

    std::optional<std::pair<double, double>> measured;  // LUFS, dBTP as found
    std::optional<std::pair<double, double>> result;    // after a rewrite
    std::chrono::nanoseconds elapsed{0};
    double gain_db = 0;
    uint64_t frames = 0;
    double max_reduction_db = 0;
    double limited_share = 0;
    double heavy_share = 0;
    uint64_t dry_runs = 0;
    uint64_t encodes = 0;
    bool capped = false;
    Action action = Action::NoAudio;
    // After a rewrite: where the take is now. The take's name may have been
    // taken over by another file during the pass; the rewrite then went
    // only where the take itself is, or, with the take removed (or on a
    // file system that allows no safe move over it), beside its old name
    // under a new one (`kept_beside`, and why in words).
    fs::path placed;
    bool kept_beside = false;
    std::string kept_beside_because;
    // What went wrong after the rewrite stood in the take's place (a
    // leftover of the pass): not a failure of the pass.
    std::string warning;
};

// Hooks through which tests break a step of the pass on purpose.
struct PassFaults {
    std::function<void(const fs::path& staging)> before_rewrite;
    std::function<void(const fs::path& staging)> after_rewrite;
    // Between the steps of putting the rewrite in the take's place.
    sys::PlaceHooks placing;
};

Result<LoudnessOutcome> normalize(const fs::path& recording);
Result<LoudnessOutcome> normalize(const fs::path& recording, const PassFaults& faults);
// The pass on the file open as `take` (an O_PATH descriptor will do), found
// at `was` or wherever it is now: it reads the take through the descriptor
// and puts the rewrite only over that very file. After a rewrite `take` is
// the rewritten file.
Result<LoudnessOutcome> normalize(sys::Fd& take, const fs::path& was, const PassFaults& faults = {});

// Integrated loudness and true peak of the enabled audio track, or nothing
// when the file has none.
Result<std::optional<std::pair<double, double>>> measure(const fs::path& path);
Result<std::optional<std::unique_ptr<Metered>>> metered(const fs::path& path, dsp::Meter meter,
                                                        std::optional<dsp::Limiter> limiter);

// The staging file of a pass, in a private folder made for it beside the
// recording ("." + file name + ".loudness-" and six characters, mode 0700),
// so it can never be a file of the user's. Before anything else it writes
// its mark there, naming the recording's name, its size and a digest of its first 64 KiB: a
// folder without it is never taken for a pass's, whatever its name, nor a
// file for the take a pass set aside unless it is the one the mark names.
// A running pass holds a lock on its folder and touches it every few seconds.
Result<fs::path> make_staging(const fs::path& recording);
// Removes the staging file, the mark and the folder.
void remove_staging(const fs::path& staging);
// Removes the staging file, keeping its folder.
Result<void> clear(const fs::path& staging);
// What a sweep of the folders dead passes left could not remove now, or
// will not remove because nothing in it proves it a pass's, left where it
// is: said in a take's last lines and on the library's row.
struct LeftAlone {
    fs::path path;
    std::string why;
    std::string words() const;
};

// The folders earlier passes on this recording left (a killed take): only
// private folders of this user of the pass's name and mark (whole, or cut
// short while it was written) that hold nothing else, and whose lock no
// running pass holds; where locks do not work, or may reach no other
// computer (NFS mounted `nolock`, sshfs), none: only the quiet the scans
// below read proves a pass gone there.
std::vector<fs::path> leftovers(const fs::path& recording);
void clear_leftovers(const fs::path& recording);
// The folders passes on any take in `folder` left, proven dead as the
// library's scan proves them (unheld, and quiet for
// `recordings::kQuietBeforeSettling` by `now`, and where locks may reach no
// other computer, by the file server's own times too), removed: a take that
// starts or finishes there clears what a killed finish of another left.
// What could not go is said in what comes back; no sweep ever waits for it.
std::vector<LeftAlone> clear_stale_leftovers_in(const fs::path& folder, std::chrono::system_clock::time_point now);
// As `clear_leftovers`, for a scan that cannot know whether a pass runs on
// another computer, whose lock may not reach this one: only folders that
// have also been quiet for `recordings::kQuietBeforeSettling` by `now` go.
// Whether folders of passes are still there (held, not quiet yet, or
// holding a take set aside that `find_set_aside_takes` has not put back).
// What could not go is said in `left`.
bool clear_stale_leftovers(const fs::path& recording, std::chrono::system_clock::time_point now,
                           std::vector<LeftAlone>* left = nullptr);

// A file a loudness pass had moved out of the take's name into its private
// folder, found again there after the pass died (killed, or a power cut
// between its two moves on a file system that cannot exchange two names).
struct FoundAgain {
    fs::path pass_folder;  // the pass's folder it was found in
    fs::path was;          // the name it had
    fs::path now_at;       // where it is now: `was`, or a new name beside it; empty when it could not be moved
    std::string error;     // why it could not be moved, when it could not
    // What was done, in words, for a take's last line or the library's row.
    std::string words() const;
};

// Finds the files passes that died had set aside in the pass folders in
// `folder` (only folders a pass made and marked, each file the take its
// mark names, no running pass holds, and that have been quiet for
// `recordings::kQuietBeforeSettling` by `now`) and puts each
// back at the name it had when that name is free, else beside it under the
// first free plain name ("NAME (set aside).mp4", "NAME (set aside 2).mp4",
// …). Nothing there is ever replaced, and nothing set aside removed but a
// second name of the take at its own (a put-back stopped between its link
// and its unlink); a pass folder emptied so goes. What was done, one entry
// a file found; one another sweep put back meanwhile is none.
// A folder of an earlier version's pass, which wrote no mark, holding a
// `set-aside` that is a whole take by its own boxes, is named (an entry with
// `error`, and no `now_at`), never moved. What could not be removed of an
// emptied folder is said in `left`.
std::vector<FoundAgain> find_set_aside_takes(const fs::path& folder, std::chrono::system_clock::time_point now,
                                             std::vector<LeftAlone>* left = nullptr);

// Makes every lock a pass or a sweep takes on a pass's folder fail with
// `error` from now on (0: work again), as on a file system whose locks do
// not work (NFS without its lock service answers ENOLCK); for tests.
void fail_folder_locks_for_tests(int error);
// Makes every lock on a pass's folder answer as on NFS mounted `nolock`
// (true): taken here, and reaching no other computer; for tests.
void keep_folder_locks_here_for_tests(bool here);

// Compares a rewrite with the take it came from; an error names the first
// difference.
Result<void> verify(const native::Inspection& take, const native::Inspection& rewritten);

}  // namespace virodada::loudness
