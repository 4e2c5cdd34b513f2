#pragma once
// A second view of a folder through a FUSE file system (bindfs), as another
// computer's share or sshfs gives one: no exclusive rename, no change events
// for what is written beside it, no locks passed through. Unmounted when it
// goes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

// A FUSE file system mounted at a folder by the program `argv` runs,
// unmounted when it goes.
class FuseMount {
public:
    ~FuseMount() {
        if (!failure_) (void)virodada::sys::run_to_completion({"fusermount", "-u", "-z", at_.string()}, {});
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // Why there is no view, for a skip; nothing once it is mounted.
    const std::optional<std::string>& failure() const { return failure_; }

protected:
    explicit FuseMount(const std::filesystem::path& at) : at_(at) {}
    void mount(const std::vector<std::string>& argv) {
        auto mounted = virodada::sys::run_to_completion(argv, {.err = virodada::sys::Stdio::as_stdout()});
        if (!mounted || !mounted->status.success()) {
            failure_ = "cannot mount " + argv.front() + " here: " +
                       (mounted ? mounted->out : mounted.error().to_string());
        }
    }
    void cannot(std::string why) { failure_ = std::move(why); }

private:
    std::filesystem::path at_;
    std::optional<std::string> failure_;
};

class FuseView : public FuseMount {
public:
    // Shows `under` at `at`, an empty folder.
    FuseView(const std::filesystem::path& under, const std::filesystem::path& at) : FuseMount(at) {
        mount({"bindfs", under.string(), at.string()});
    }
};

// A folder of a test's own, seen through bindfs when asked: the same case
// on a file system that exchanges names and on one that cannot.
class FolderView {
public:
    explicit FolderView(bool through_fuse) {
        if (through_fuse) mounted_.emplace(under_.path(), view_.path());
    }
    // Why there is no view, for a skip.
    std::optional<std::string> failure() const { return mounted_ ? mounted_->failure() : std::nullopt; }
    // Where the test works.
    const std::filesystem::path& path() const { return mounted_ ? view_.path() : under_.path(); }

private:
    TempDir under_, view_;
    std::optional<FuseView> mounted_;
};

}  // namespace vd_test
