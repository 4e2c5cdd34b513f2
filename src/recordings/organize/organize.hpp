#pragma once
// Gathering a flat recording (a bare video with its sidecars beside it) into
// a bundle of the current layout, as one small transaction: everything is
// assembled in a hidden staging folder after a journal of the moves is
// written, and the finished folder is moved onto the new name in one step.
// A failed organisation is rolled back at once; one cut short by a crash is
// rolled back by `recover_imports`.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sys/sys.hpp"

namespace virodada::recordings::organize {

namespace fs = std::filesystem;

inline constexpr std::string_view kLibraryLockName = ".virodada-library.lock";
inline constexpr std::string_view kStagingPrefix = ".virodada-organize-";
inline constexpr std::string_view kJournalName = ".organize.json";
inline constexpr size_t kJournalLimit = 1'048'576;
inline constexpr std::string_view kLibraryBusyMessage =
    "Another recording is being organized. Try again after it finishes.";
inline constexpr std::string_view kTranscriptBusyMessage =
    "Wait for this recording's transcript to finish before renaming";

struct Move {
    std::string from;  // an entry of the library folder
    std::string to;    // relative to the bundle folder
    bool operator==(const Move&) const = default;
};

struct Journal {
    std::string video;
    std::vector<Move> moves;
    bool operator==(const Journal&) const = default;
};

Result<std::string> to_json(const Journal& journal);
Result<Journal> journal_from_json(std::string_view bytes);

// Where the library entry `entry` goes in the bundle of the flat video
// `video` under `schema`, relative to the bundle folder; none when the entry
// does not belong to that video.
std::optional<std::string> destination(std::string_view video, std::string_view entry, std::string_view schema);

// The held library lock; dropping it unlocks and closes the file.
class LibraryLock {
public:
    LibraryLock(LibraryLock&&) noexcept = default;
    LibraryLock& operator=(LibraryLock&&) noexcept = default;
    ~LibraryLock();

private:
    friend Result<LibraryLock> lock_library(const fs::path& library);
    explicit LibraryLock(sys::Fd fd) : fd_(std::move(fd)) {}
    sys::Fd fd_;
};

// Takes `.virodada-library.lock` of the library exclusively without waiting.
Result<LibraryLock> lock_library(const fs::path& library);

// Organises the flat recording `video` into a bundle named `new_name` in its
// folder; returns the video's path in the new bundle.
Result<fs::path> organize(const fs::path& video, std::string_view new_name);

// Moves the journal's entries back from `staging` to `library` and removes
// the staging folder.
Result<void> rollback(const fs::path& library, const fs::path& staging, const Journal& journal);

// Rolls back every organisation of this library that a crash cut short. A
// staging folder without a journal had nothing moved out of the library; it
// is left for a person and reported once the other folders are done.
Result<void> recover_imports(const fs::path& library);

// Test seam: called with a step's name before and after each change an
// organisation or rename makes on disk, so a test can stop the process there.
using StepHook = std::function<void(std::string_view step)>;
void set_step_hook(StepHook hook);
void step(std::string_view name);

}  // namespace virodada::recordings::organize
