#pragma once
// Test takes made with the ffmpeg command-line tool in the recording
// writer's layout (fragmented MP4 in 2-second fragments; screen, clean
// screen, mixed audio, microphone, system audio), and an independent loudness
// reading with ffmpeg's own EBU R128 filter.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vd_test {

namespace fs = std::filesystem;

struct Run {
    int status = -1;
    std::string output;  // standard output and error together
};
Run run_program(const std::vector<std::string>& argv);

// A lavfi source for the mixed track: a 1 kHz stereo tone at `lufs`.
std::string tone(double lufs, double seconds);

struct TakeSpec {
    std::string mixed;          // lavfi expression of the mixed audio
    double seconds = 3;
    bool audio = true;          // false: screen tracks only
    std::string extra_filter;   // appended to the mixed source's chain
};

// Makes the take at `path`; fails the current test on error.
void make_take(const fs::path& path, const TakeSpec& spec);

// A stereo noise source scaled so that ffmpeg measures it at `lufs`.
std::string noise(double lufs, double seconds, const fs::path& scratch);

struct Reading {
    double integrated = 0;  // LUFS
    double true_peak = 0;   // dBTP
};
// ffmpeg's ebur128 filter on the first audio track.
std::optional<Reading> ffmpeg_loudness(const fs::path& path, const std::string& stream = "0:a:0");

// Packet bytes of one stream, concatenated (ffmpeg -c copy -f data).
std::string stream_bytes(const fs::path& path, const std::string& stream);

}  // namespace vd_test
