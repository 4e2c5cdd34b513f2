#pragma once
// A desktop as a signed-in user has one: an X server (Xvfb, socket in
// /tmp/.X11-unix) that lets in only the clients that show its cookie, and
// the authority files that hold that cookie, written with xauth. Discovery
// is pointed at it through a private folder of sockets, so other tests'
// servers in /tmp/.X11-unix stay out of sight: hard links to the server's
// own socket, since a symbolic link there is never followed.

#include <sys/stat.h>

#include <memory>
#include <string>

#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

class SignedInDesktop {
public:
    explicit SignedInDesktop(int width = 320, int height = 240) {
        auto cookie = run_tool({"mcookie"});
        if (!cookie || cookie->size() < 32) {
            failure_ = "mcookie gave no cookie";
            return;
        }
        cookie_ = cookie->substr(0, 32);
        // The server admits every cookie of its file, whatever display it names.
        if (!run_tool({"xauth", "-q", "-f", (dir_ / "server").string(), "add", ":0", ".", cookie_})) {
            failure_ = "xauth could not write the server's cookie";
            return;
        }
        x_ = std::make_unique<Desktop>(
            Desktop::Options{.window_manager = false, .width = width, .height = height, .auth = dir_ / "server",
                             .sets_display = false});
        if (x_->failure()) failure_ = *x_->failure();
    }

    const std::optional<std::string>& failure() const { return failure_; }
    const std::string& display() const { return x_->display(); }
    int number() const { return std::stoi(display().substr(1)); }
    fs::path socket() const { return "/tmp/.X11-unix/X" + std::to_string(number()); }
    int server_pid() const { return x_->server_pid(); }

    // Writes (or adds to) a client's authority file with the cookie, for
    // this display or the one named.
    bool write_cookie(const fs::path& file, const std::optional<std::string>& for_display = std::nullopt) const {
        fs::create_directories(file.parent_path());
        return run_tool({"xauth", "-q", "-f", file.string(), "add", for_display.value_or(display()), ".", cookie_})
            .has_value();
    }
    // Lists the server in `folder` as discovery reads /tmp/.X11-unix (the
    // folder on the same file system).
    void list_in(const fs::path& folder) const {
        fs::create_directories(folder);
        fs::create_hard_link(socket(), folder / socket().filename());
    }

private:
    TempDir dir_;
    std::string cookie_;
    std::unique_ptr<Desktop> x_;
    std::optional<std::string> failure_;
};

}  // namespace vd_test
