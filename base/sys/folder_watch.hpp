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

}  // namespace virodada::sys
