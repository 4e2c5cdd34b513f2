// How far a recording's sound lies from its picture, from bench/sync/run's
// flashes and beeps (sync_source shows a flash and plays a beep at the same
// moments, about once a second): each beep's onset less its flash's, over
// each minute. A positive offset is sound late against the picture.
//
// The beep's onset is read to the sample. A flash is seen in the first
// picture taken after it: it was drawn within the picture's interval
// before it, so each pair bounds the offset to one picture's time. The
// flashes fall at every point of that interval in turn, and a minute's
// pairs together bound it much closer: the offset is the middle of what all
// of them allow, and its resolution half that span (with pairs that allow
// nothing in common, as a capture's jitter can make them, the mean of their
// middles, to half a picture over the root of their count). Prints each
// minute's offset and resolution, the range and the drift (last minute
// less first), side by side for each file; fails when a file holds fewer
// than ten pairs.
//
//   sync_bench LABEL FILE...   (any file ffmpeg reads; its first video and audio track)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/sys/child.hpp"

namespace {

constexpr unsigned kRate = 48000;

std::optional<std::string> output(std::vector<std::string> argv) {
    using virodada::sys::Stdio;
    auto r = virodada::sys::run_to_completion(std::move(argv), {.err = Stdio::inherit()});
    if (!r) return std::nullopt;
    return std::string(r->out.begin(), r->out.end());
}

std::vector<double> numbers(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line != "N/A") out.push_back(std::strtod(line.c_str(), nullptr));
    return out;
}

// The moments a flash begins: pictures that turn light after dark ones.
std::vector<double> flashes(const std::string& file, double& frame_s) {
    auto times = numbers(output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "frame=best_effort_timestamp_time", "-of", "csv=p=0", file})
                             .value_or(""));
    auto raw = output({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
                       "scale=8:8,format=gray", "-f", "rawvideo", "-"})
                   .value_or("");
    const size_t frames = std::min(times.size(), raw.size() / 64);
    std::vector<double> out;
    bool light = true;  // a take that starts light has no onset there
    for (size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (size_t k = 0; k < 64; ++k) sum += double(uint8_t(raw[i * 64 + k]));
        const bool now = sum / 64 > 128;
        if (now && !light) out.push_back(times[i]);
        light = now;
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < frames; ++i) gaps.push_back(times[i] - times[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    frame_s = gaps.empty() ? 0 : gaps[gaps.size() / 2];
    return out;
}

// The moments a beep begins: a loud sample after 300 ms of quiet.
std::vector<double> beeps(const std::string& file) {
    auto start = numbers(
        output({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=start_time", "-of",
                "csv=p=0", file})
            .value_or(""));
    auto raw = output({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a:0", "-af", "pan=mono|c0=c0", "-ar",
                       "48000", "-f", "f32le", "-"})
                   .value_or("");
    std::vector<float> mono(raw.size() / sizeof(float));
    if (!mono.empty()) std::memcpy(mono.data(), raw.data(), mono.size() * sizeof(float));
    const double origin = start.empty() ? 0 : start[0];
    std::vector<double> out;
    size_t quiet = 0;
    for (size_t i = 0; i < mono.size(); ++i) {
        if (std::fabs(mono[i]) > 0.05f) {
            if (quiet >= kRate * 3 / 10) out.push_back(origin + double(i) / kRate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

struct Result {
    std::vector<double> minutes;     // each minute's offset, ms
    std::vector<double> resolution;  // and how finely it is known, ± ms
    size_t pairs = 0;
    double frame_ms = 0;
};

Result measure(const std::string& file) {
    double frame_s = 0;
    const auto seen = flashes(file, frame_s);
    const auto heard = beeps(file);
    // Each pair's beep less its picture, by minute: the offset lies in
    // [that, that + a picture's time).
    std::vector<std::vector<double>> early;
    Result r;
    r.frame_ms = frame_s * 1000;
    for (double b : heard) {
        auto it = std::min_element(seen.begin(), seen.end(),
                                   [&](double x, double y) { return std::fabs(x - b) < std::fabs(y - b); });
        if (it == seen.end() || std::fabs(*it - b) > 0.4) continue;
        const size_t minute = size_t(*it / 60);
        if (early.size() <= minute) early.resize(minute + 1);
        early[minute].push_back((b - *it) * 1000);
        ++r.pairs;
    }
    for (const auto& e : early) {
        if (e.empty()) {
            r.minutes.push_back(NAN);
            r.resolution.push_back(NAN);
            continue;
        }
        const double low = *std::max_element(e.begin(), e.end());
        const double high = *std::min_element(e.begin(), e.end()) + r.frame_ms;
        if (low <= high) {
            r.minutes.push_back((low + high) / 2);
            r.resolution.push_back((high - low) / 2);
        } else {
            double sum = 0;
            for (double x : e) sum += x + r.frame_ms / 2;
            r.minutes.push_back(sum / double(e.size()));
            r.resolution.push_back(r.frame_ms / 2 / std::sqrt(double(e.size())));
        }
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sync_bench LABEL FILE...\n");
        return 2;
    }
    std::vector<Result> results;
    size_t minutes = 0;
    for (int i = 2; i < argc; ++i) {
        results.push_back(measure(argv[i]));
        minutes = std::max(minutes, results.back().minutes.size());
    }
    std::printf("%s: sound against picture, ms (positive: sound late); the sound read to the sample (%.3f ms), "
                "the picture to the resolution given (± ms), each flash alone to one picture\n",
                argv[1], 1000.0 / kRate);
    std::printf("  %-12s", "minute");
    for (int i = 2; i < argc; ++i) std::printf(" %22.22s", std::filesystem::path(argv[i]).filename().c_str());
    std::printf("\n");
    for (size_t m = 0; m < minutes; ++m) {
        std::printf("  %-12zu", m);
        for (const auto& r : results) {
            if (m < r.minutes.size()) std::printf(" %14.1f ± %5.1f", r.minutes[m], r.resolution[m]);
            else std::printf(" %22s", "");
        }
        std::printf("\n");
    }
    int failed = 0;
    const char* rows[] = {"lowest", "highest", "drift", "resolution", "picture", "pairs"};
    for (int row = 0; row < 6; ++row) {
        std::printf("  %-12s", rows[row]);
        for (const auto& r : results) {
            std::vector<double> v, res;
            for (size_t m = 0; m < r.minutes.size(); ++m) {
                if (std::isnan(r.minutes[m])) continue;
                v.push_back(r.minutes[m]);
                res.push_back(r.resolution[m]);
            }
            double value = NAN;
            if (row == 5) value = double(r.pairs);
            else if (row == 4) value = r.frame_ms;
            else if (row == 3 && !res.empty()) value = *std::max_element(res.begin(), res.end());
            else if (!v.empty()) value = row == 0 ? *std::min_element(v.begin(), v.end())
                                         : row == 1 ? *std::max_element(v.begin(), v.end())
                                                    : v.back() - v.front();
            std::printf(" %22.1f", value);
        }
        std::printf("\n");
    }
    for (int i = 2; i < argc; ++i) {
        if (results[size_t(i - 2)].pairs < 10) {
            std::fprintf(stderr, "sync_bench: %s holds fewer than ten flashes with their beeps: nothing measured\n",
                         argv[i]);
            failed = 1;
        }
    }
    return failed;
}
