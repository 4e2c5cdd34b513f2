#pragma once
// What a finished recording holds, as ffprobe and ffmpeg read it, and test
// sounds played into the test sound server.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vd_cli_test {

namespace fs = std::filesystem;

// Standard output of a shell-free command line run through /bin/sh -c with
// arguments quoted by the caller (test-owned paths only).
inline std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

struct Track {
    std::string type;  // "video" or "audio"
    double duration = 0;
    bool enabled = false;
};

inline std::vector<Track> tracks(const fs::path& video) {
    auto j = nlohmann::json::parse(
        capture("ffprobe -v error -show_entries stream=codec_type,duration:stream_disposition=default -of json " +
                q(video)),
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
    std::string s = capture("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + q(video));
    try {
        return std::stod(s);
    } catch (...) {
        return 0;
    }
}

inline size_t count(const std::vector<Track>& ts, const std::string& type) {
    size_t n = 0;
    for (const auto& t : ts) n += t.type == type;
    return n;
}

// The loudest sample of audio track `index` in dB; -inf for digital silence,
// none when it cannot be decoded.
inline std::optional<double> max_volume(const fs::path& video, int index) {
    std::string s = capture("ffmpeg -v info -nostats -i " + q(video) + " -map 0:a:" + std::to_string(index) +
                            " -af volumedetect -f null - 2>&1");
    auto at = s.find("max_volume: ");
    if (at == std::string::npos) return std::nullopt;
    std::string v = s.substr(at + 12);
    if (v.starts_with("-inf")) return -INFINITY;
    return std::stod(v);
}

// One RGB pixel of the frame at `secs`.
inline std::optional<std::array<uint8_t, 3>> pixel(const fs::path& video, double secs, int x, int y,
                                                   int track = 0) {
    std::string raw = capture("ffmpeg -v error -ss " + std::to_string(secs) + " -i " + q(video) + " -map 0:v:" +
                              std::to_string(track) + " -frames:v 1 -vf crop=2:2:" + std::to_string(x) + ":" + std::to_string(y) +
                              " -f rawvideo -pix_fmt rgb24 -");
    if (raw.size() < 12) return std::nullopt;
    return std::array<uint8_t, 3>{uint8_t(raw[0]), uint8_t(raw[1]), uint8_t(raw[2])};
}

// A sine tone played into a PulseAudio sink until the object goes away.
class Tone {
public:
    Tone(const std::string& sink, int hz) {
        std::vector<std::string> args = {"ffmpeg", "-v", "quiet", "-re", "-f", "lavfi", "-i",
                                         "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000",
                                         "-f", "pulse", "-device", sink, "virodada test tone"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Tone() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }

private:
    pid_t pid_ = -1;
};

}  // namespace vd_cli_test
