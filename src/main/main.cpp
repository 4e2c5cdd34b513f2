// The entry of the `virodada` program.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/frame/frame.hpp"
#include "cli/cli.hpp"
#include "session/recorder/recorder.hpp"

namespace {

// Every closed standard stream is opened on the null device, so no file the
// program opens later lands on descriptor 0, 1 or 2 by accident.
void open_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
}

// Without XAUTHORITY, libXau builds the authority file's name in one static
// buffer that it frees and reallocates on every connection, so two threads
// opening X connections at once (the GL driver's and the screen capture's)
// corrupt each other's memory. Naming the same file it would pick keeps every
// connection off that buffer.
void pin_x_authority_file() {
    if (getenv("XAUTHORITY") != nullptr) return;
    const char* home = getenv("HOME");
    if (home == nullptr || *home == '\0') return;
    std::string name = std::string(home) + "/.Xauthority";
    setenv("XAUTHORITY", name.c_str(), 0);
}

// A headless command run where no session bus exists (a service, an ssh
// login) must not get one started for it: libdbus and GLib would run
// dbus-launch, whose daemon outlives the command. "disabled:" is an address
// nothing connects to, so every library asks and fails at once.
void no_session_bus_autolaunch() {
    const char* set = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (set != nullptr && *set != '\0') return;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') {
        struct stat st{};
        if (stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace

int main(int argc, char** argv) {
    open_standard_streams();
    pin_x_authority_file();
    // A write to a pipe whose reader has gone fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    // A first argument that is not an option names a subcommand.
    if (argc > 1 && argv[1][0] != '-') no_session_bus_autolaunch();
    virodada::cli::Hooks hooks;
    hooks.engine = [] { return virodada::session::recorder::make(); };
    hooks.app = [&hooks] { return virodada::app::frame::run(hooks.engine); };
    return virodada::cli::main(argc, argv, hooks);
}
