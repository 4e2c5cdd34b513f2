// Renders a persona take of 1280 × 720 at 30 frames a second (30 s unless
// told otherwise) with the synthetic model packs the tests use, and prints
// frames a second, how many times real time, and the peak resident memory:
//   - the whole render (face landmarks, the four portrait models, the
//     overlay, decoding both tracks and encoding the result), the voice
//     conversion and the mux;
//   - the media pipeline alone: both tracks decoded and the clean frames
//     encoded again, as the render does without its face and model work;
//   - the peer: ffmpeg decoding the clean track and encoding it with the
//     same encoder settings, in the same run.
// The synthetic models cost little, so the render's own overhead shows.
// Each line also gives the processor time it took (all threads; the peer's
// from its process), which says more than the wall time on a busy machine.
//
// Fails when no frame was given the portrait, the pipeline passed no frame
// or the peer took no time.
//
//   persona_render_bench [seconds]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/common/smoke.hpp"
#include "native/persona_media/persona_media.hpp"
#include "persona/fixtures.hpp"
#include "persona/portrait/crop.hpp"
#include "persona/portrait/portrait.hpp"
#include "persona/render/audio.hpp"
#include "persona/render/frames.hpp"
#include "persona/render/media.hpp"

namespace fs = std::filesystem;
namespace media = virodada::persona::render::media;
using virodada::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 30;

Result<void> go() { return {}; }

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Processor seconds of this process's threads, or of its finished children.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

int die(const std::string& what) {
    std::fprintf(stderr, "persona_render_bench: %s\n", what.c_str());
    return 1;
}

void report(const char* name, int frames, double seconds, double cpu, double take_seconds) {
    std::printf("%-34s %7.2f s  %7.1f frames/s  %6.2f× real time  %6.1f ms processor a frame\n", name, seconds,
                frames / seconds, take_seconds / seconds, cpu * 1000 / frames);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    if (seconds < 2) return die("give at least 2 seconds");
    int frames = seconds * kFps;
    fs::path dir = fs::temp_directory_path() / ("persona-render-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "attempt");
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    fs::path take = dir / "take.mp4";
    std::printf("making a %d s %dx%d take…\n", seconds, kWidth, kHeight);
    if (!vd_persona_test::make_take(take, kWidth, kHeight, frames, kFps, 700, 100, 512))
        return die("could not make the take");
    if (!vd_persona_test::make_pack("portrait", dir / "portrait-pack") ||
        !vd_persona_test::make_pack("voice", dir / "voice-pack"))
        return die("could not make the model packs");
    fs::path reference = dir / "reference.wav";
    if (!vd_persona_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=150:sample_rate=22050:d=5", reference.string()}))
        return die("could not make the reference voice");

    virodada::persona::inputs::TakeInputs inputs;
    inputs.recording.path = fs::canonical(take);
    inputs.width = kWidth;
    inputs.height = kHeight;
    inputs.duration_us = uint64_t(seconds) * 1'000'000;
    inputs.bubble = {{0, inputs.duration_us, virodada::persona::inputs::PixelRect{700, 100, 512, 512}}};
    inputs.clean_video_track = 1;

    auto portrait_reader = media::Reader::open(vd_persona_test::portrait_photo(), 0, false);
    auto photo = (*portrait_reader->next(go))->image();
    auto face = virodada::persona::portrait::crop::FaceCrop::detect(*photo);
    if (!face) return die(face.error().to_string());
    auto model = virodada::persona::portrait::Portrait::load(dir / "portrait-pack", go);
    if (!model) return die(model.error().to_string());
    auto source = model->source(face->extract(*photo), go);
    if (!source) return die(source.error().to_string());

    auto t = Clock::now();
    double cpu = cpu_seconds(RUSAGE_SELF);
    auto counts = virodada::persona::render::frames::render(inputs, *model, *source, dir / "attempt/video.mp4", go);
    if (!counts) return die(counts.error().to_string());
    double render_s = since(t);
    double render_cpu = cpu_seconds(RUSAGE_SELF) - cpu;
    t = Clock::now();
    auto voice = virodada::persona::render::audio::convert(take, 0, reference, dir / "voice-pack", dir / "attempt",
                                                          inputs.duration_us, go);
    if (!voice) return die(voice.error().to_string());
    double voice_s = since(t);
    t = Clock::now();
    auto muxed = media::mux(dir / "attempt/video.mp4", take, *voice, std::nullopt, dir / "attempt/candidate.mp4",
                            inputs.duration_us, go);
    if (!muxed) return die(muxed.error().to_string());
    double mux_s = since(t);
    double rss = peak_rss_mib();

    // The pipeline alone: what the frame loop does without faces and models.
    t = Clock::now();
    cpu = cpu_seconds(RUSAGE_SELF);
    int pushed = 0;
    {
        auto driving = media::Reader::open(take, 0, false);
        auto clean = media::Reader::open(take, 1, false);
        auto writer = media::Writer::open(dir / "pipeline.mp4", kWidth, kHeight);
        for (;;) {
            auto d = driving->next(go);
            if (!d || !*d) break;
            auto c = clean->next(go);
            if (!c || !*c) break;
            auto img = (**c).image();
            if (!writer->push(*img, (**d).value, (**d).scale, go)) return die("pipeline push failed");
            ++pushed;
        }
        if (!media::Writer::finish(std::move(*writer), inputs.duration_us, go)) return die("pipeline finish failed");
    }
    double pipeline_s = since(t);
    double pipeline_cpu = cpu_seconds(RUSAGE_SELF) - cpu;

    t = Clock::now();
    cpu = cpu_seconds(RUSAGE_CHILDREN);
    if (!vd_persona_test::ffmpeg({"-threads", "0", "-i", take.string(), "-map", "0:v:1", "-c:v", "libx264", "-preset",
                                  "veryfast", "-bf", "0", "-b:v", std::to_string(vd_pm_bit_rate(kWidth, kHeight)),
                                  (dir / "peer.mp4").string()}))
        return die("the ffmpeg peer failed");
    double peer_s = since(t);
    double peer_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu;

    std::printf("\n%d frames, %llu with the portrait\n", frames, (unsigned long long)counts->replaced);
    report("render (landmarks, models, overlay)", frames, render_s, render_cpu, seconds);
    std::printf("%-34s %7.2f s\n", "voice conversion", voice_s);
    std::printf("%-34s %7.2f s\n", "mux", mux_s);
    report("media pipeline alone", frames, pipeline_s, pipeline_cpu, seconds);
    report("peer: ffmpeg transcode", frames, peer_s, peer_cpu, seconds);
    std::printf("pipeline / peer time: %.2f   render / pipeline time: %.2f\n", pipeline_s / peer_s,
                render_s / pipeline_s);
    std::printf("peak resident memory: %.0f MiB\n", rss);
    vd_bench::Measured measured("persona_render_bench");
    measured(counts->replaced > 0 && render_cpu > 0, "a frame given the portrait");
    measured(pushed > 0, "a frame through the pipeline alone");
    measured(peer_cpu > 0, "a peer that took no time");
    return measured.code();
}
