// Starts as the window application does: with the lock it says "held" and
// runs until a show request arrives ("shown", status 0); without it, it
// leaves a show request and ends with status 0; an error ends it with status 1.

#include <chrono>
#include <cstdio>
#include <thread>

#include "instance/instance.hpp"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc != 2) {
        std::fprintf(stderr, "usage: instance_probe <config folder>\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    auto lock = virodada::instance::take(dir);
    if (!lock) {
        std::fputs(lock.error().report().c_str(), stderr);
        return 1;
    }
    if (!*lock) {
        virodada::instance::request_show(dir);
        std::puts("busy");
        return 0;
    }
    std::puts("held");
    std::fflush(stdout);
    // One check per frame, as the application's frame does.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (virodada::instance::take_show(dir)) {
            std::puts("shown");
            return 0;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 3;
}
