// CPU of an idle transcript worker over a library whose recordings all have
// complete transcripts, against a peer measured in the same run: the same
// look for queued work done by reading every manifest every 100 ms. Fails
// when the worker did not report every recording or the peer took no time.
//
//   transcript_idle_bench [recordings] [seconds]

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "bench/common/smoke.hpp"
#include "recordings/bundle.hpp"
#include "transcript/sidecars.hpp"
#include "transcript/worker/queue.hpp"
#include "transcript/worker/worker.hpp"

namespace fs = std::filesystem;
namespace tr = virodada::transcript;
using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool make_library(const fs::path& lib, int count) {
    for (int i = 0; i < count; ++i) {
        const fs::path bundle = lib / fmt::format("rec-{:06}", i);
        fs::create_directory(bundle);
        if (!virodada::recordings::initialize(bundle, "video.mp4")) return false;
        const fs::path video = bundle / "video.mp4";
        std::ofstream(video) << "video " << i;
        auto paths = tr::manifest::SidecarPaths::for_revision(video, 1);
        std::ofstream(paths.txt) << "hello\n";
        auto id = tr::identity::RecordingIdentity::of(video);
        if (!id) return false;
        auto m = tr::manifest::Manifest::make(tr::identity::job_id("video", *id), *id);
        for (auto s : {tr::manifest::Status::decoding, tr::manifest::Status::transcribing, tr::manifest::Status::writing,
                       tr::manifest::Status::complete}) {
            if (!m.transition(s)) return false;
        }
        m.artifacts.push_back(*tr::manifest::Artifact::of(paths.txt));
        if (!m.save(paths.manifest)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : vd_bench::full_or_smoke(1000, 20);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : vd_bench::full_or_smoke(60, 1);
    std::string tmpl = (fs::temp_directory_path() / "vd-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path lib = tmpl;
    if (!make_library(lib, count)) {
        fmt::print(stderr, "could not make the library\n");
        return 1;
    }
    // The program's own services, so the settings file is read as the
    // program reads it; it names the library.
    const fs::path config_dir = lib / ".config";
    fs::create_directory(config_dir);
    std::ofstream(config_dir / "config.toml") << "out_dir = \"" << lib.string() << "\"\n";
    setenv("VIRODADA_CONFIG_DIR", config_dir.c_str(), 1);
    auto deps = tr::worker::real_deps();
    if (deps->settings().out_dir != lib) {
        fmt::print(stderr, "the settings file was not read\n");
        return 1;
    }

    // The worker: recovery first, then idle.
    auto recording = std::make_shared<std::atomic<bool>>(false);
    auto handle = tr::worker::spawn_with(deps, recording);
    if (!handle) return 1;
    size_t reported = 0;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (reported < size_t(count) && std::chrono::steady_clock::now() < until) {
        auto got = handle->events.recv_for(100ms);
        if (got.status == virodada::RecvStatus::Got) ++reported;
    }
    std::this_thread::sleep_for(1s);
    double start = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double worker_s = cpu_seconds() - start;
    const size_t idle_events = handle->events.drain().size();
    (void)handle->commands.send(tr::cmd::Shutdown{});
    std::this_thread::sleep_for(300ms);

    // The peer: every manifest read afresh every 100 ms.
    start = cpu_seconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        tr::worker::queue::ManifestCache fresh;
        (void)tr::worker::queue::take_next(*deps, fresh);
        std::this_thread::sleep_for(100ms);
    }
    const double peer_s = cpu_seconds() - start;

    fmt::print("recordings {}  recovered {}  events while idle {}  seconds {}\n", count, reported, idle_events, seconds);
    fmt::print("idle worker        {:7.3f} % of a core\n", 100 * worker_s / seconds);
    fmt::print("parse every 100 ms {:7.3f} % of a core\n", 100 * peer_s / seconds);
    fmt::print("ratio worker/peer  {:7.3f}\n", worker_s / peer_s);
    std::error_code ec;
    fs::remove_all(lib, ec);
    vd_bench::Measured measured("transcript_idle_bench");
    measured(count > 0 && reported == size_t(count), "a recording the worker did not report");
    measured(peer_s > 0, "a peer that took no time");
    return measured.code();
}
