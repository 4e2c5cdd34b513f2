// The `persona-worker` command as the tests start it: the real worker, with
// the digests of the tests' synthetic packs (the file named by
// VD_PERSONA_PINS, one "name digest" a line) in place of the production
// pins. With VD_PERSONA_HANG set it instead ignores SIGINT and waits, so a
// test can watch the monitor's kill after the grace second.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "libs/virodada-persona-native/runtime.hpp"
#include "persona/worker/worker.hpp"

// onnxruntime, loaded through its open descriptor, keeps allocations for
// the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:/proc/self/fd/\n"; }

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "persona-worker") return 2;
    if (const char* hang = std::getenv("VD_PERSONA_HANG")) {
        ::signal(SIGINT, SIG_IGN);
        std::ofstream(hang) << ::getpid();
        for (;;) ::pause();
    }
    if (const char* file = std::getenv("VD_PERSONA_PINS")) {
        virodada_persona_native::runtime::Pins pins;
        std::ifstream in(file);
        std::string name, digest;
        while (in >> name >> digest) pins[name] = digest;
        virodada_persona_native::runtime::replace_pins(pins);
    }
    virodada::persona::render::WorkerArgs args;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--inputs") args.inputs = value;
        else if (flag == "--settings") args.settings = value;
        else if (flag == "--folder") args.folder = value;
        else if (flag == "--owner-pid") args.owner_pid = uint32_t(std::stoul(value));
    }
    auto done = virodada::persona::render::run_worker(args);
    if (!done) {
        std::cerr << done.error().report();
        return 1;
    }
    return 0;
}
