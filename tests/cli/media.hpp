#pragma once
// What a finished recording holds, as ffprobe and ffmpeg read it, and test
// sounds played into the test sound server.

#include <signal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sys/child.hpp"

namespace vd_cli_test {

namespace fs = std::filesystem;

// Standard output of a program (ffprobe, ffmpeg); with `and_stderr` its
// standard error is appended in the order written.
inline std::string capture(const std::vector<std::string>& argv, bool and_stderr = false) {
    using virodada::sys::Stdio;
    auto r = virodada::sys::run_to_completion(argv, {.err = and_stderr ? Stdio::as_stdout() : Stdio::inherit()});
    return r ? r->out : std::string();
}

// Whether ffmpeg decodes every stream of `video` without an error; what it
// said otherwise.
inline std::optional<std::string> decode_error(const fs::path& video) {
    auto r = virodada::sys::run_to_completion({"ffmpeg", "-v", "error", "-i", video.string(), "-f", "null", "-"},
                                              {.err = virodada::sys::Stdio::as_stdout()});
    if (!r) return r.error().to_string();
    if (!r->status.success()) return r->out;
    return std::nullopt;
}

struct Track {
    std::string type;  // "video" or "audio"
    double duration = 0;
    bool enabled = false;
};

inline std::vector<Track> tracks(const fs::path& video) {
    auto j = nlohmann::json::parse(
        capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration:stream_disposition=default",
                 "-of", "json", video.string()}),
        nullptr, false);
    std::vector<Track> out;
    if (j.is_discarded() || !j.contains("streams")) return out;
    for (auto& s : j["streams"]) {
        Track t;
        t.type = s.value("codec_type", "");
        t.duration = s.contains("duration") ? std::stod(s["duration"].get<std::string>()) : 0;
        t.enabled = s.contains("disposition") && s["disposition"].value("default", 0) == 1;
        out.push_back(t);
    }
    return out;
}

inline double container_duration(const fs::path& video) {
    std::string s = capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", video.string()});
    try {
        return std::stod(s);
    } catch (...) {
        return 0;
    }
}

// The longest time between two video frames of the first video track, in
// presentation order, and the time of the frame it ends at; zeros when it
// cannot be read.
struct FrameGap {
    double length = 0;
    double at = 0;
};

inline FrameGap frame_gap(const fs::path& video) {
    std::string s = capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                             "-of", "csv=p=0", video.string()});
    std::vector<double> pts;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find('\n', at);
        if (end == std::string::npos) end = s.size();
        try {
            pts.push_back(std::stod(s.substr(at, end - at)));
        } catch (...) {
        }
        at = end + 1;
    }
    std::sort(pts.begin(), pts.end());
    FrameGap gap;
    for (size_t i = 1; i < pts.size(); ++i) {
        if (pts[i] - pts[i - 1] > gap.length) gap = {pts[i] - pts[i - 1], pts[i]};
    }
    return gap;
}

inline double largest_frame_gap(const fs::path& video) { return frame_gap(video).length; }

inline size_t count(const std::vector<Track>& ts, const std::string& type) {
    size_t n = 0;
    for (const auto& t : ts) n += t.type == type;
    return n;
}

// The loudest sample of audio track `index` in dB (from `from_secs` on);
// -inf for digital silence, none when it cannot be decoded.
inline std::optional<double> max_volume(const fs::path& video, int index, double from_secs = 0) {
    std::string s = capture({"ffmpeg", "-v", "info", "-nostats", "-ss", std::to_string(from_secs), "-i", video.string(),
                             "-map", "0:a:" + std::to_string(index), "-af", "volumedetect", "-f", "null", "-"},
                            true);
    auto at = s.find("max_volume: ");
    if (at == std::string::npos) return std::nullopt;
    std::string v = s.substr(at + 12);
    if (v.starts_with("-inf")) return -INFINITY;
    return std::stod(v);
}

// One RGB pixel of the frame at `secs`.
inline std::optional<std::array<uint8_t, 3>> pixel(const fs::path& video, double secs, int x, int y,
                                                   int track = 0) {
    std::string raw = capture({"ffmpeg", "-v", "error", "-ss", std::to_string(secs), "-i", video.string(), "-map",
                               "0:v:" + std::to_string(track), "-frames:v", "1", "-vf",
                               "crop=2:2:" + std::to_string(x) + ":" + std::to_string(y), "-f", "rawvideo",
                               "-pix_fmt", "rgb24", "-"});
    if (raw.size() < 12) return std::nullopt;
    return std::array<uint8_t, 3>{uint8_t(raw[0]), uint8_t(raw[1]), uint8_t(raw[2])};
}

// When the sound of audio track `index` first rises above `floor` (linear,
// either channel), in seconds from the file's start; none when it never does
// or cannot be decoded.
inline std::optional<double> first_sound(const fs::path& video, int index, float floor = 0.01f) {
    std::string raw = capture({"ffmpeg", "-v", "error", "-i", video.string(), "-map", "0:a:" + std::to_string(index),
                               "-ac", "2", "-ar", "48000", "-f", "f32le", "-"});
    const size_t n = raw.size() / sizeof(float);
    const uint32_t channels = 2;
    for (size_t i = 0; i < n; ++i) {
        float v = 0;
        std::memcpy(&v, raw.data() + i * sizeof(float), sizeof v);
        if (std::fabs(v) > floor) return double(i / channels) / 48000.0;
    }
    return std::nullopt;
}

// Audio track `index` as mono 48 kHz samples (its first channel); empty
// when it cannot be decoded.
inline std::vector<float> sound_of(const fs::path& video, int index) {
    std::string raw = capture({"ffmpeg", "-v", "error", "-i", video.string(), "-map", "0:a:" + std::to_string(index),
                               "-af", "pan=mono|c0=c0", "-ar", "48000", "-f", "f32le", "-"});
    std::vector<float> out(raw.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    return out;
}

// When the sound of audio track `index` last rises above `floor`, in
// seconds from the file's start; none when it never does.
inline std::optional<double> last_sound(const fs::path& video, int index, float floor = 0.01f) {
    std::string raw = capture({"ffmpeg", "-v", "error", "-i", video.string(), "-map", "0:a:" + std::to_string(index),
                               "-ac", "2", "-ar", "48000", "-f", "f32le", "-"});
    const uint32_t channels = 2;
    for (size_t i = raw.size() / sizeof(float); i-- > 0;) {
        float v = 0;
        std::memcpy(&v, raw.data() + i * sizeof(float), sizeof v);
        if (std::fabs(v) > floor) return double(i / channels) / 48000.0;
    }
    return std::nullopt;
}

// Audio track `index` decoded to mono 48 kHz float from the file's start;
// empty when it cannot be decoded.
inline std::vector<float> mono_sound(const fs::path& video, int index) {
    std::string raw = capture({"ffmpeg", "-v", "error", "-i", video.string(), "-map", "0:a:" + std::to_string(index),
                               "-ac", "1", "-ar", "48000", "-f", "f32le", "-"});
    std::vector<float> out(raw.size() / sizeof(float));
    std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    return out;
}

// The stretches of audio track `index` longer than `min_secs` in which no
// sample rises above `floor` (a tone's zero crossings are no silence), as
// (start, end) in seconds from the file's start; none when it cannot be decoded.
inline std::optional<std::vector<std::pair<double, double>>> silences(const fs::path& video, int index,
                                                                      double min_secs, float floor = 0.01f) {
    const std::vector<float> sound = mono_sound(video, index);
    if (sound.empty()) return std::nullopt;
    std::vector<std::pair<double, double>> out;
    const size_t n = sound.size();
    size_t last_loud = 0;
    bool heard = false;
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && std::fabs(sound[i]) <= floor) continue;
        const size_t from = heard ? last_loud + 1 : 0;
        if (double(i - from) / 48000.0 > min_secs) out.emplace_back(double(from) / 48000.0, double(i) / 48000.0);
        last_loud = i;
        heard = true;
    }
    return out;
}

// Where each beep of audio track `index` begins: its first sample above
// `floor` after `quiet_secs` or more without one, in seconds from the
// file's start.
inline std::vector<double> beep_onsets(const fs::path& video, int index, double quiet_secs = 0.04,
                                       float floor = 0.05f) {
    const std::vector<float> sound = mono_sound(video, index);
    const auto quiet = size_t(quiet_secs * 48000);
    std::vector<double> out;
    size_t last_loud = 0;
    bool heard = false;
    for (size_t i = 0; i < sound.size(); ++i) {
        if (std::fabs(sound[i]) <= floor) continue;
        if (!heard || i - last_loud > quiet) out.push_back(double(i) / 48000.0);
        last_loud = i;
        heard = true;
    }
    return out;
}

// A sound file of the tests' own, made by sox: `effect` is what follows
// sox's "-n FILE" (e.g. "synth 20 sine 440").
inline bool make_sound(const fs::path& file, const std::vector<std::string>& effect) {
    std::vector<std::string> argv{"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", file.string()};
    argv.insert(argv.end(), effect.begin(), effect.end());
    auto r = virodada::sys::run_to_completion(argv, {.err = virodada::sys::Stdio::inherit()});
    return r && r->status.success();
}

// A sound file played once into a PulseAudio sink by pacat (as paplay), with
// the server's default buffering as an ordinary player asks for it, or the
// latency given; stopped when the object goes away.
class Played {
public:
    Played(const std::string& sink, const fs::path& file, std::optional<int> latency_ms = std::nullopt) {
        std::vector<std::string> argv{"paplay", "-d", sink, file.string()};
        if (latency_ms) argv.push_back("--latency-msec=" + std::to_string(*latency_ms));
        auto started = virodada::sys::Child::start(argv);
        if (started) child_ = std::move(*started);
    }
    bool ok() const { return child_.running(); }

private:
    virodada::sys::Child child_;
};

// A sine tone played into a PulseAudio sink until the object goes away.
class Tone {
public:
    Tone(const std::string& sink, int hz) {
        auto started = virodada::sys::Child::start(
            {"ffmpeg", "-v", "quiet", "-re", "-f", "lavfi", "-i",
             "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000", "-f", "pulse", "-device", sink,
             "virodada test tone"});
        if (started) child_ = std::move(*started);
    }
    ~Tone() {
        if (child_.running() && child_.signal(SIGINT)) (void)child_.wait();
    }

private:
    virodada::sys::Child child_;
};

}  // namespace vd_cli_test
