#pragma once
// Changes to the entries of a set of folders, as the kernel reports them
// (inotify): what was created, removed, renamed, written or touched in a
// watched folder, by name, so a reader of many folders looks again only at
// those that changed. The kernel sees only changes made through this
// computer's own file system: a network or FUSE file system changed
// elsewhere reports nothing, so `reports_changes` tells where it can be
// relied on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sys/sys.hpp"

namespace virodada::sys {

class FolderWatch {
public:
    struct Change {
        int watch = -1;    // the folder it happened in
        std::string name;  // the entry, empty for the folder itself
        bool folder_gone = false;  // the folder was removed, moved or unmounted: its watch has ended
    };
    struct Changes {
        std::vector<Change> changes;
        bool overflowed = false;  // the kernel dropped some: anything may have changed
    };

    static Result<FolderWatch> open();

    // Watches a folder, never through a symbolic link; the same folder gives
    // the same watch again.
    Result<int> add(const std::filesystem::path& folder);
    void remove(int watch);
    // What was reported since the last call, without waiting.
    Result<Changes> take();

private:
    explicit FolderWatch(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// Whether changes to files under `folder` are seen by this computer's
// kernel whoever makes them: false for network and FUSE file systems.
bool reports_changes(const std::filesystem::path& folder);

// Whether one file may have changed since it was last asked, for a reader
// that would otherwise look at the file every frame. The kernel's reports
// on the file's folder answer where they can be relied on; elsewhere (a
// network or FUSE folder, a folder not there yet or reached as a link, a
// file that is itself a link, whose target changes where its folder hears
// nothing) the answer is always yes.
class FileChanges {
public:
    // Watches from now on, so that nothing after the first look is missed.
    explicit FileChanges(std::filesystem::path file);

    // Yes the first time, then after any report that may concern the file.
    bool may_have_changed();
    // The next ask answers yes: the last look could not be finished.
    void look_again() { asked_ = false; }

private:
    std::filesystem::path file_;
    std::optional<FolderWatch> folder_;
    bool asked_ = false;
};

}  // namespace virodada::sys
