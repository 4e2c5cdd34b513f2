/*
 * Turns the kernel's inotify events into lists of changed names, and on top of that answers
 * whether one file may have changed. `take` drains the queue without waiting and hands back plain
 * `Change` records, keyed by the watch number that `add` returned. `FileChanges` watches the
 * file's folder rather than the file, so a file replaced by a rename is noticed too. Once it has
 * no watch to rely on, it answers yes to each ask.
 */
#include "base/sys/folder_watch.hpp"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace virodada::sys {

namespace {

// IN_ONLYDIR makes adding a watch fail on anything but a folder, and IN_DONT_FOLLOW keeps a link
// from being followed to one.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// File systems whose files other computers change too (or whose changes
// come through a program of its own): their kernel notices miss those.
constexpr std::array<unsigned long, 12> kRemoteKinds = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x5346414F,  // AFS
    0x73757245,  // Coda
    0x564C,      // NCP
    0x47504653,  // GPFS
    0x0BD00BD0,  // Lustre
};

}  // namespace

Result<FolderWatch> FolderWatch::open() {
    // IN_NONBLOCK is what lets `take` end: an empty queue gives EAGAIN instead of a wait.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::from_errno(errno).add_context("watch folders"));
    return FolderWatch(Fd(fd));
}

Result<int> FolderWatch::add(const std::filesystem::path& folder) {
    int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kMask);
    if (wd < 0) return std::unexpected(Error::from_errno(errno).add_context("watch " + folder.string()));
    return wd;
}

// The kernel answers a removal with IN_IGNORED, so a later `take` still reports this watch, with
// `folder_gone` set.
void FolderWatch::remove(int watch) { (void)::inotify_rm_watch(fd_.get(), watch); }

Result<FolderWatch::Changes> FolderWatch::take() {
    Changes out;
    alignas(inotify_event) std::array<char, 64 * 1024> buf;
    for (;;) {
        ssize_t got = ::read(fd_.get(), buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            // The normal way out, with all that was gathered over the reads so far.
            if (errno == EAGAIN) return out;
            return std::unexpected(Error::from_errno(errno).add_context("read folder changes"));
        }
        for (ssize_t at = 0; at < got;) {
            inotify_event event;
            std::memcpy(&event, buf.data() + at, sizeof event);
            // An overflow event carries watch -1, so it sets the flag and adds no change.
            if (event.mask & IN_Q_OVERFLOW) out.overflowed = true;
            if (event.wd >= 0) {
                Change c;
                c.watch = event.wd;
                // `len` counts the NUL padding after the name, so the name ends at the first NUL.
                if (event.len > 0) c.name = std::string(buf.data() + at + sizeof event, ::strnlen(buf.data() + at + sizeof event, event.len));
                c.folder_gone = event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT);
                out.changes.push_back(std::move(c));
            }
            at += ssize_t(sizeof(inotify_event) + event.len);
        }
    }
}

bool reports_changes(const std::filesystem::path& folder) {
    struct statfs st {};
    // A folder that cannot be examined, such as one not there yet, counts as not reporting.
    if (::statfs(folder.c_str(), &st) != 0) return false;
    for (unsigned long kind : kRemoteKinds)
        if ((unsigned long)(st.f_type) == kind) return false;
    return true;
}

FileChanges::FileChanges(std::filesystem::path file) : file_(std::move(file)) {
    const auto folder = file_.parent_path();
    std::error_code ec;
    // A bare file name has an empty parent and goes unwatched. On this or a failed watch,
    // `folder_` stays empty.
    if (folder.empty() || !reports_changes(folder) || std::filesystem::is_symlink(file_, ec)) return;
    auto opened = FolderWatch::open();
    if (opened && opened->add(folder)) folder_ = std::move(*opened);
}

bool FileChanges::may_have_changed() {
    // This returns without draining the queue, so reports that came before the first look make the
    // next ask answer yes again: one look too many, but no change missed.
    if (!asked_ || !folder_) {
        asked_ = true;
        return true;
    }
    auto taken = folder_->take();
    if (!taken || taken->overflowed) return true;
    const std::string name = file_.filename().string();
    bool changed = false;
    for (const auto& c : taken->changes) {
        // An empty name is an event on the folder itself. The loop runs on after a match so that a
        // later `folder_gone` is still seen.
        changed = changed || c.folder_gone || c.name.empty() || c.name == name;
        // A folder moved or removed is looked at each time from then on.
        if (c.folder_gone) folder_.reset();
    }
    std::error_code ec;
    // The file may have just been replaced by a link, whose target this folder's watch does not
    // cover.
    if (changed && folder_ && std::filesystem::is_symlink(file_, ec)) folder_.reset();
    return changed;
}

}  // namespace virodada::sys
