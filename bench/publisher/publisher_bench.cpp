// Publishes the same 60-s 1080p30 H.264/AAC stream to a local nginx with our
// publisher and with `ffmpeg -re -i <file> -c copy -f flv rtmp://…`, prints
// the CPU seconds of each and their ratio (goal: ours at most half, since
// we only mux), and the time from the ingest coming back to "live" after a
// restart. Fails when either side took no time, ours did not end well, or it
// never went live again. VIRODADA_BENCH_SMOKE=1: 8 s of 640 × 360 (the
// restart needs frames flowing for about 5 s) in a folder of its own. Build a release tree for meaningful numbers:
//   cmake -B build/release -DCMAKE_BUILD_TYPE=Release && ninja -C build/release publisher_bench
//   build/release/bench/publisher/publisher_bench [seconds]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/common/smoke.hpp"
#include "publisher/harness/harness.hpp"

using namespace vd_pub_test;
using namespace std::chrono_literals;

namespace {

double ffmpeg_cpu(const Media& m, const std::string& url) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    auto r = run_command({"ffmpeg", "-nostdin", "-v", "error", "-re", "-i", m.source.string(), "-c", "copy", "-f",
                          "flv", url});
    getrusage(RUSAGE_CHILDREN, &after);
    if (r.status != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", r.out.c_str());
    auto secs = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    return secs(after) - secs(before);
}

Frame end_frame() {
    Frame f;
    f.kind = virodada_stream_pipe::FrameKind::End;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = vd_bench::smoke();
    int seconds = argc > 1 ? vd_bench::count_arg("publisher_bench", "the seconds", argv[1]) : smoke ? 8 : 60;
    const int width = smoke ? 640 : 1920, height = smoke ? 360 : 1080;
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = fs::path(tmp ? tmp : "/tmp") /
                   (smoke ? "virodada-publisher-smoke-" + std::to_string(getpid()) : "virodada-publisher-bench");
    fs::create_directories(dir);
    std::printf("making %d s of %dx%d at 30 fps, H.264/AAC, in %s …\n", seconds, width, height, dir.c_str());
    auto media = make_media(dir / "media", seconds, width, height, 30, 60);
    if (!media) {
        std::fprintf(stderr, "could not make the media (ffmpeg with libx264 needed)\n");
        return 1;
    }
    fs::remove_all(dir / "nginx");
    Nginx nginx(dir / "nginx");
    if (!nginx.start()) {
        std::fprintf(stderr, "nginx did not start: %s\n", nginx.error_log().c_str());
        return 1;
    }

    vd_bench::Measured measured("publisher_bench");
    double ours;
    {
        Publisher p({{"--url", nginx.url(), "--key-from-fd", "3"}, "bench-ours"});
        p.write_frames(media->frames, true);
        p.write_frame(end_frame());
        p.close_input();
        auto st = p.wait(120s);
        ours = p.cpu_seconds();
        if (st != 0) std::fprintf(stderr, "publisher ended with %d:\n%s", st.value_or(-1), p.stderr_text().c_str());
        measured(st == 0, "a publisher that ended well");
    }
    double theirs = ffmpeg_cpu(*media, nginx.url() + "/bench-ffmpeg");
    std::printf("CPU seconds: virodada-publisher %.3f, ffmpeg -c copy %.3f, ratio %.3f (goal <= 0.5)\n", ours, theirs,
                theirs > 0 ? ours / theirs : 0.0);
    measured(ours > 0 && theirs > 0, "a publish that took no time");

    // Time from the ingest coming back to the publisher being live again.
    Publisher p({{"--url", nginx.url(), "--key-from-fd", "3"}, "bench-restart"});
    std::thread feeder([&] { p.write_frames(media->frames, true); });
    bool back_live = false;
    if (p.wait_for("\"state\":\"live\"", 20s)) {
        std::this_thread::sleep_for(2s);
        nginx.stop();
        size_t mark = p.lines().size();
        p.wait_for("\"state\":\"reconnecting\"", 20s, mark);
        std::this_thread::sleep_for(500ms);
        auto back = Clock::now();
        nginx.start();
        mark = p.lines().size();
        if (p.wait_for("\"state\":\"live\"", 60s, mark)) {
            back_live = true;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count();
            std::printf("ingest back to live: %lld ms (bounded by the reconnection backoff)\n",
                        static_cast<long long>(ms));
        } else {
            std::printf("did not go live again within 60 s\n");
        }
    }
    p.close_input();
    p.wait(30s);
    feeder.join();
    measured(back_live, "a publisher live again after the ingest's restart");
    if (smoke) fs::remove_all(dir);
    return measured.code();
}
