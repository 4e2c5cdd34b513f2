// Decoding a long recording's audio into the canonical WAV, against
// `ffmpeg -i … -ac 1 -ar 16000 -f wav` on the same file in the same run.
// Each side runs as a child process so its CPU time and peak resident size
// are its own. A 10-minute and a 60-minute recording (AAC 48 kHz stereo in
// 2-second fragments, as the writer lays them out) are made with ffmpeg
// first, so the memory can be compared across lengths. Fails when either
// side decoded no sound or took no time.
//
//   transcript_decode_bench [scratch folder]
// (VIRODADA_BENCH_SMOKE=1: one 30-second recording in a folder of its own)

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sys/child.hpp"
#include "bench/common/smoke.hpp"
#include "transcript/decode/decode.hpp"
#include "transcript/decode/wav.hpp"

namespace fs = std::filesystem;
using namespace virodada;

namespace {

int decode_to(const fs::path& video, const fs::path& wav_path) {
    auto assembler = transcript::wav::TimelineAssembler::create(wav_path);
    if (!assembler) {
        fmt::print(stderr, "{:#}\n", assembler.error());
        return 1;
    }
    std::atomic<bool> cancel{false};
    auto end = transcript::decode::FfmpegDecoder().decode(
        video, [&](transcript::decode::PcmBlock&& b) { return assembler->push(b); }, cancel);
    auto duration = end ? assembler->finish() : Result<int64_t>(std::unexpected(end.error()));
    if (!duration) {
        fmt::print(stderr, "{:#}\n", duration.error());
        return 1;
    }
    return 0;
}

sys::ExitStatus must_run(const std::vector<std::string>& argv) {
    auto r = sys::run_to_completion(argv);
    if (!r || !r->status.success()) {
        fmt::print(stderr, "{} failed: {}\n", argv[0], r ? r->err : fmt::format("{:#}", r.error()));
        std::exit(1);
    }
    return r->status;
}

void make_recording(const fs::path& p, int length) {
    if (fs::exists(p)) return;
    const std::string seconds = std::to_string(length);
    fmt::print("making a {}-second recording…\n", length);
    must_run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=s=64x48:r=2:d=" + seconds, "-f", "lavfi", "-i",
              "sine=f=220:sample_rate=48000:d=" + seconds, "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast",
              "-c:a", "aac", "-b:a", "128k", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
              "-frag_duration", "2000000", p.string()});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--decode") return decode_to(argv[2], argv[3]);
    const bool smoke = vd_bench::smoke() && argc == 1;
    const fs::path scratch = argc > 1 ? fs::path(argv[1])
                             : smoke  ? fs::temp_directory_path() / fmt::format("vd-transcript-decode-smoke-{}", getpid())
                                      : fs::temp_directory_path() / "vd-transcript-decode-bench";
    fs::create_directories(scratch);
    const std::string self = fs::canonical("/proc/self/exe").string();
    vd_bench::Measured measured("transcript_decode_bench");
    fmt::print("{:>8} {:>10} {:>10} {:>8} {:>12} {:>12} {:>14}\n", "minutes", "ours cpu", "ffmpeg cpu", "ratio",
               "ours rss MiB", "ffmpeg rss", "sample delta");
    const std::vector<int> lengths = smoke ? std::vector<int>{30} : std::vector<int>{600, 3600};
    for (int seconds : lengths) {
        const fs::path video = scratch / fmt::format("take-{}s.mp4", seconds);
        make_recording(video, seconds);
        const fs::path ours = scratch / "ours.wav", peer = scratch / "peer.wav";
        fs::remove(ours);
        sys::ExitStatus a = must_run({self, "--decode", video.string(), ours.string()});
        sys::ExitStatus b = must_run({"ffmpeg", "-v", "error", "-y", "-i", video.string(), "-vn", "-ac", "1", "-ar",
                                      "16000", "-fflags", "+bitexact", "-flags:a", "+bitexact", "-f", "wav",
                                      peer.string()});
        // Both headers are the plain 44 bytes; compare sample counts.
        const int64_t ours_samples = (int64_t(fs::file_size(ours)) - 44) / 2;
        const int64_t peer_samples = (int64_t(fs::file_size(peer)) - 44) / 2;
        measured(ours_samples > 0 && peer_samples > 0, "a decode that gave no sound");
        measured(a.cpu_seconds > 0 && b.cpu_seconds > 0, "a decode that took no time");
        fmt::print("{:>8.1f} {:>10.2f} {:>10.2f} {:>8.2f} {:>12.1f} {:>12.1f} {:>14}\n", seconds / 60.0, a.cpu_seconds,
                   b.cpu_seconds, a.cpu_seconds / b.cpu_seconds, double(a.peak_rss_kib) / 1024,
                   double(b.peak_rss_kib) / 1024, ours_samples - peer_samples);
    }
    fmt::print("ratio: our decode's CPU time over ffmpeg's (goal ≤ 1.0); rss should not grow with length\n");
    if (smoke) fs::remove_all(scratch);
    return measured.code();
}
