#pragma once
// Reads a written recording back: with libavformat/libavcodec for streams,
// packets and decoded pictures and sound, and with a small box walker for
// the MPEG-4 fields FFmpeg does not surface (track flags, fragments).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vd_test {

struct StreamInfo {
    bool video = false;
    int timescale = 0;          // stream time base denominator
    bool default_disposition = false;
    int64_t packets = 0;
    int64_t keyframes = 0;
    double start = 0;           // first packet pts, seconds
    double end = 0;             // last pts + duration, seconds
    double max_gap = 0;         // largest pts step between packets, seconds
    int64_t max_key_distance = 0;
};

// Reads every packet; a truncated file is read as far as it goes.
std::vector<StreamInfo> probe_streams(const std::filesystem::path& file);

// Decoded pictures of one video stream (index among all streams) as packed
// RGB24, with their times.
struct Picture {
    double time = 0;
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
};
std::vector<Picture> decode_video(const std::filesystem::path& file, int stream, int max_pictures = 1000);

// Decoded audio of one stream as interleaved stereo float at 48 kHz, placed
// from the stream's time zero.
std::vector<float> decode_audio(const std::filesystem::path& file, int stream);

struct TrackBoxes {
    uint32_t track_id = 0;
    uint32_t tkhd_flags = 0;
    uint32_t media_timescale = 0;
    std::string handler;  // "vide", "soun"
};
struct Mp4Boxes {
    std::vector<TrackBoxes> tracks;
    // (track id, base media decode time in the track's timescale) per traf.
    std::vector<std::pair<uint32_t, uint64_t>> fragments;
    std::vector<std::string> top_level;
    // Where each track's samples end, from the fragments' own durations, in
    // seconds, by track index (0-based, in file order).
    std::vector<double> track_end;
};
Mp4Boxes read_boxes(const std::filesystem::path& file);

// Standard output of `ffprobe -v error` with `args`, or "" when ffprobe is
// missing.
std::string ffprobe(std::vector<std::string> args);

double rms(const std::vector<float>& stereo, double from_s, double to_s, int channel = 0);

}  // namespace vd_test
