#pragma once
// The program's real window loop over a session worker played by the test
// and fixed device lists, for tests that run it on a private X server. The
// loop is ended as the desktop ends it: a terminate request, counted by the
// program's own handler, after which the worker goes away once it has been
// told to stop and quit.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/frame/frame.hpp"
#include "app/quit/signals.hpp"
#include "testing/app_fakes.hpp"

namespace vd_test {

class WindowLoop {
public:
    // The creator's steps: `config` is the settings the loop starts with,
    // its file `config.toml` in `dir`; one primary display of 1280 × 800.
    virodada::app::frame::Steps steps(virodada::config::Config config, const std::filesystem::path& dir) {
        namespace vd = virodada;
        vd::app::frame::Steps s;
        s.install_quit_hook = [] { return vd::app::shutdown::install_terminate_signals(); };
        s.spawn_session = [this] {
            auto [tx, rx] = vd::Channel<vd::session::Cmd>::make();
            auto [etx, erx] = vd::Channel<vd::session::Evt>::make();
            events_ = std::move(etx);
            commands_ = std::move(rx);
            return vd::session::Handle{std::move(tx), std::move(erx), std::make_shared<vd::session::Flags>()};
        };
        s.load_settings = [config = std::move(config), dir] {
            return vd::app::frame::LoadedSettings{config, dir / "config.toml", {}};
        };
        s.apply_autostart = [](const vd::config::Config&) {};
        s.list_displays = [] { return std::vector{display("1", 0, true)}; };
        s.list_cameras = [] { return std::vector<vd::cameras::Camera>{}; };
        s.list_microphones = [] { return std::vector<vd::mics::Microphone>{}; };
        s.open_hotkeys = [](const vd::config::Config&) { return std::optional<vd::hotkeys::Hotkeys>{}; };
        return s;
    }

    // From the after-frame call: asks the loop to end, once.
    void quit() {
        if (quitting_) return;
        quitting_ = true;
        ::kill(::getpid(), SIGTERM);
    }
    bool quitting() const { return quitting_; }

    // From every after-frame call: once asked to stop and quit, the worker
    // ends; `give_up` ends it at once, so a loop that went wrong still ends.
    void turn(bool give_up = false) {
        if (give_up || (quitting_ && commands_.try_recv().status == virodada::RecvStatus::Got)) events_ = {};
    }

private:
    virodada::session::EvtSender events_;
    virodada::session::CmdReceiver commands_;
    bool quitting_ = false;
};

}  // namespace vd_test
