// Our sound against `parecord`'s, recorded from the same source at the same
// time (bench/sound/run plays a steady 1 kHz tone and records both): slips
// a second (periods between upward zero crossings that differ from the
// median of the 7 around them by more than half a sample, as a sample
// inserted or dropped makes one) and holes (stretches of 4 samples or more
// with no sound in the middle of the tone: their count, the longest and the
// median), each side by side with the ratio of ours to the peer's.
// Fails when either recording holds less than a second of the tone.
//
//   sound_bench LABEL OURS PEER   (any file ffmpeg reads; the first audio track)

#include <algorithm>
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
};

Measure measure(const std::vector<float>& mono) {
    Measure m;
    auto loud = vd_test::loud_part(mono, kRate, 0.05);
    m.seconds = double(loud.end - loud.begin) / kRate;
    if (m.seconds <= 0) return m;
    m.slips_per_second = double(vd_test::slips(mono, loud.begin, loud.end)) / m.seconds;
    auto holes = vd_test::holes(mono, loud.begin, loud.end);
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
    std::printf("  %-20s %12.2f %12.2f %8s\n", "slips a second", ours.slips_per_second, peer.slips_per_second,
                ratio(ours.slips_per_second, peer.slips_per_second).c_str());
    std::printf("  %-20s %12zu %12zu %8s\n", "holes", ours.holes, peer.holes,
                ratio(double(ours.holes), double(peer.holes)).c_str());
    std::printf("  %-20s %12.1f %12.1f %8s\n", "longest hole ms", ours.longest_ms, peer.longest_ms,
                ratio(ours.longest_ms, peer.longest_ms).c_str());
    std::printf("  %-20s %12.1f %12.1f %8s\n", "median hole ms", ours.median_ms, peer.median_ms,
                ratio(ours.median_ms, peer.median_ms).c_str());
    if (ours.seconds < 1 || peer.seconds < 1) {
        std::fprintf(stderr, "sound_bench: %s holds less than a second of the tone: nothing measured\n",
                     ours.seconds < 1 ? "ours" : "the peer's");
        return 1;
    }
    return 0;
}
