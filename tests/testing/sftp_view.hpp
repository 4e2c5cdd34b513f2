#pragma once
// A second view of a folder through sshfs, as a share on another computer
// gives one, with hard links off (as against a server without OpenSSH's
// hard-link extension): it can neither exchange two names nor move a file
// without replacing another. The SFTP server runs here, reached over a pipe
// where ssh would reach another computer's. Unmounted when it goes.

#include <filesystem>
#include <optional>
#include <string>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

class SftpView {
public:
    // Shows `under` at `at`, an empty folder.
    SftpView(const std::filesystem::path& under, const std::filesystem::path& at) : at_(at) {
        const std::filesystem::path server = "/usr/lib/openssh/sftp-server";
        if (!std::filesystem::exists(server)) {
            failure_ = "no SFTP server here (" + server.string() + ")";
            return;
        }
        // In ssh's place: what it runs on the other side, with none of its options.
        const std::filesystem::path transport = transport_dir_.path() / "to-the-server";
        write_file(transport, "#!/bin/sh\nexec " + server.string() + "\n");
        std::filesystem::permissions(transport, std::filesystem::perms::owner_all);
        auto mounted = virodada::sys::run_to_completion(
            {"sshfs", "-o", "ssh_command=" + transport.string(), "-o", "disable_hardlink", "here:" + under.string(),
             at.string()},
            {.err = virodada::sys::Stdio::as_stdout()});
        if (!mounted || !mounted->status.success()) {
            failure_ = "cannot mount sshfs here: " + (mounted ? mounted->out : mounted.error().to_string());
        }
    }
    ~SftpView() {
        if (!failure_) (void)virodada::sys::run_to_completion({"fusermount", "-u", "-z", at_.string()}, {});
    }
    SftpView(const SftpView&) = delete;
    SftpView& operator=(const SftpView&) = delete;

    // Why there is no view, for a skip; nothing once it is mounted.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    TempDir transport_dir_;
    std::filesystem::path at_;
    std::optional<std::string> failure_;
};

}  // namespace vd_test
