// Our sound against `parecord`'s, recorded from the same source at the same
// time (bench/sound/run plays a steady 1 kHz tone and records both), from
// the tone's first loud 50 ms to its last: slips
// a second (periods between upward zero crossings that differ from the
// median of the 7 around them by more than half a sample, as a sample
// inserted or dropped makes one) and holes (stretches of 4 samples or more
// with no sound in the middle of the tone: their count, the longest and the
// median), 10-ms windows under a tenth of the tone's steady level (the
// median window's), holes of 20 ms or more (count, median, longest) and
// the silent share (the time in holes over the tone's), each side by side
// with the ratio of ours to the peer's.
// Fails when either recording holds less than a second of the tone.
//
//   sound_bench LABEL OURS PEER   (any file ffmpeg reads; the first audio track)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/sys/child.hpp"
#include "tests/xtest/signal_analysis.hpp"

namespace {

constexpr unsigned kRate = 48000;

std::vector<float> decoded(const std::string& file) {
    using virodada::sys::Stdio;
    auto r = virodada::sys::run_to_completion({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a:0", "-af",
                                               "pan=mono|c0=c0", "-ar", "48000", "-f", "f32le", "-"},
                                              {.err = Stdio::inherit()});
    std::vector<float> out;
    if (!r) return out;
    out.resize(r->out.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), r->out.data(), out.size() * sizeof(float));
    return out;
}

struct Measure {
    double seconds = 0;
    double slips_per_second = 0;
    size_t holes = 0;
    double longest_ms = 0, median_ms = 0;
    size_t quiet_windows = 0;
    size_t long_holes = 0;
    double long_median_ms = 0, long_longest_ms = 0;
    double silent_share = 0;
};

// Holes of 20 ms or more, and the silent share, of `holes` (in samples)
// over `seconds` of tone.
void long_holes(std::vector<size_t> holes, double seconds, Measure& m) {
    size_t silent = 0;
    for (size_t h : holes) silent += h;
    m.silent_share = double(silent) / kRate / seconds;
    std::erase_if(holes, [](size_t h) { return h < kRate / 50; });
    m.long_holes = holes.size();
    if (holes.empty()) return;
    std::sort(holes.begin(), holes.end());
    m.long_longest_ms = double(holes.back()) * 1000 / kRate;
    m.long_median_ms = double(holes[holes.size() / 2]) * 1000 / kRate;
}

// 10-ms windows of the tone whose level is under a tenth of the median
// window's.
size_t quiet_windows(const std::vector<float>& mono, size_t begin, size_t end) {
    constexpr size_t kWindow = kRate / 100;
    std::vector<double> level;
    for (size_t at = begin; at + kWindow <= end; at += kWindow) {
        double sum = 0;
        for (size_t i = at; i < at + kWindow; ++i) sum += double(mono[i]) * mono[i];
        level.push_back(std::sqrt(sum / kWindow));
    }
    if (level.empty()) return 0;
    std::vector<double> sorted = level;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double steady = sorted[sorted.size() / 2];
    return size_t(std::count_if(level.begin(), level.end(), [&](double l) { return l < steady / 10; }));
}

// The tone from its first loud 50 ms to its last, holes and all.
vd_test::Loudest tone_span(const std::vector<float>& mono) {
    constexpr size_t kBlock = kRate / 20;
    vd_test::Loudest span{};
    bool found = false;
    for (size_t b = 0; b + kBlock <= mono.size(); b += kBlock) {
        double e = 0;
        for (size_t i = b; i < b + kBlock; ++i) e += double(mono[i]) * mono[i];
        if (std::sqrt(e / kBlock) <= 0.05) continue;
        if (!found) span.begin = b;
        found = true;
        span.end = b + kBlock;
    }
    return span;
}

Measure measure(const std::vector<float>& mono) {
    Measure m;
    auto loud = tone_span(mono);
    m.seconds = double(loud.end - loud.begin) / kRate;
    if (m.seconds <= 0) return m;
    m.slips_per_second = double(vd_test::slips(mono, loud.begin, loud.end)) / m.seconds;
    auto holes = vd_test::holes(mono, loud.begin, loud.end);
    m.quiet_windows = quiet_windows(mono, loud.begin, loud.end);
    long_holes(holes, m.seconds, m);
    m.holes = holes.size();
    if (!holes.empty()) {
        std::sort(holes.begin(), holes.end());
        m.longest_ms = double(holes.back()) * 1000 / kRate;
        m.median_ms = double(holes[holes.size() / 2]) * 1000 / kRate;
    }
    return m;
}

std::string ratio(double ours, double peer) {
    if (peer == 0) return ours == 0 ? "=" : "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ours / peer);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: sound_bench LABEL OURS PEER\n");
        return 2;
    }
    const Measure ours = measure(decoded(argv[2])), peer = measure(decoded(argv[3]));
    std::printf("%-22s %12s %12s %8s\n", argv[1], "ours", "parecord", "ratio");
    std::printf("  %-20s %12.1f %12.1f\n", "tone s", ours.seconds, peer.seconds);
    // A row of both figures and their ratio; counts with no decimals.
    auto row = [](const char* name, double a, double b, int decimals) {
        std::printf("  %-20s %12.*f %12.*f %8s\n", name, decimals, a, decimals, b, ratio(a, b).c_str());
    };
    row("slips a second", ours.slips_per_second, peer.slips_per_second, 2);
    row("holes", double(ours.holes), double(peer.holes), 0);
    row("longest hole ms", ours.longest_ms, peer.longest_ms, 1);
    row("median hole ms", ours.median_ms, peer.median_ms, 1);
    row("quiet 10-ms windows", double(ours.quiet_windows), double(peer.quiet_windows), 0);
    row("holes of 20 ms+", double(ours.long_holes), double(peer.long_holes), 0);
    row("  median ms", ours.long_median_ms, peer.long_median_ms, 1);
    row("  longest ms", ours.long_longest_ms, peer.long_longest_ms, 1);
    std::printf("  %-20s %11.2f%% %11.2f%% %8s\n", "silent share", ours.silent_share * 100, peer.silent_share * 100,
                ratio(ours.silent_share, peer.silent_share).c_str());
    if (ours.seconds < 1 || peer.seconds < 1) {
        std::fprintf(stderr, "sound_bench: %s holds less than a second of the tone: nothing measured\n",
                     ours.seconds < 1 ? "ours" : "the peer's");
        return 1;
    }
    return 0;
}
