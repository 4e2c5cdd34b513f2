#pragma once
// A second view of a folder through a FUSE file system (bindfs), as another
// computer's share or sshfs gives one: no exclusive rename, no change events
// for what is written beside it, no locks passed through. Unmounted when it
// goes.

#include <filesystem>
#include <optional>
#include <string>

#include "base/sys/child.hpp"

namespace vd_test {

class FuseView {
public:
    // Shows `under` at `at`, an empty folder.
    FuseView(const std::filesystem::path& under, const std::filesystem::path& at) : at_(at) {
        auto mounted = virodada::sys::run_to_completion({"bindfs", under.string(), at.string()},
                                                        {.err = virodada::sys::Stdio::as_stdout()});
        if (!mounted || !mounted->status.success()) {
            failure_ = "cannot mount bindfs here: " + (mounted ? mounted->out : mounted.error().to_string());
        }
    }
    ~FuseView() {
        if (!failure_) (void)virodada::sys::run_to_completion({"fusermount", "-u", "-z", at_.string()}, {});
    }
    FuseView(const FuseView&) = delete;
    FuseView& operator=(const FuseView&) = delete;

    // Why there is no view, for a skip; nothing once it is mounted.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    std::filesystem::path at_;
    std::optional<std::string> failure_;
};

}  // namespace vd_test
