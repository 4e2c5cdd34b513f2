#pragma once
// A second view of a folder through sshfs, as a share on another computer
// gives one. With hard links off (as against a server without OpenSSH's
// hard-link extension) it can neither exchange two names nor move a file
// without replacing another; with them (the usual server) it moves a file
// without replacing another as a link and an unlink, which gives the file a
// new inode. The SFTP server runs here, reached over a pipe where ssh would
// reach another computer's. Unmounted when it goes.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/fuse_view.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

class SftpView : public FuseMount {
public:
    // Shows `under` at `at`, an empty folder.
    enum class Links { Off, On };
    SftpView(const std::filesystem::path& under, const std::filesystem::path& at, Links links = Links::Off)
        : FuseMount(at) {
        const std::filesystem::path server = "/usr/lib/openssh/sftp-server";
        if (!std::filesystem::exists(server)) {
            cannot("no SFTP server here (" + server.string() + ")");
            return;
        }
        // In ssh's place: what it runs on the other side, with none of its options.
        const std::filesystem::path transport = transport_dir_.path() / "to-the-server";
        write_file(transport, "#!/bin/sh\nexec " + server.string() + "\n");
        std::filesystem::permissions(transport, std::filesystem::perms::owner_all);
        std::vector<std::string> argv{"sshfs", "-o", "ssh_command=" + transport.string()};
        if (links == Links::Off) argv.insert(argv.end(), {"-o", "disable_hardlink"});
        argv.insert(argv.end(), {"here:" + under.string(), at.string()});
        mount(argv);
    }

private:
    TempDir transport_dir_;
};

}  // namespace vd_test
