#pragma once
// The persona render's media operations over the native persona media
// layer: decoded samples of one track, the rendered video's writer, the
// final mux and the check of a file's duration and tracks. Everything runs
// on the caller's thread and asks the checkpoint between steps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "libs/virodada-persona-native/runtime.hpp"
#include "persona/image/image.hpp"

struct VDPersonaMedia;

namespace virodada::persona::render {

namespace fs = std::filesystem;
using Checkpoint = virodada_persona_native::Checkpoint;

// (value × 1,000,000 + scale ÷ 2) ÷ scale, rounding toward zero.
int64_t to_us(int64_t value, int32_t scale);

namespace media {

// One owned native handle.
class Native {
public:
    explicit Native(VDPersonaMedia* handle) : handle_(handle) {}
    ~Native();
    Native(Native&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
    Native& operator=(Native&&) = delete;
    Native(const Native&) = delete;

    VDPersonaMedia* get() const { return handle_; }
    // How the finish or export behind the handle ended; the native layer
    // completes both inside its call, so there is nothing to wait for.
    Result<void> outcome(const Checkpoint& checkpoint) const;
    Error error() const;

private:
    VDPersonaMedia* handle_;
};

struct Sample {
    std::vector<uint8_t> data;
    int64_t value = 0;
    int32_t scale = 1;
    uint32_t width = 0, height = 0;  // 0 for audio

    Result<std::vector<float>> pcm() const;
    Result<RgbImage> image() const&;
    // Takes the bytes instead of copying them.
    Result<RgbImage> image() &&;
};

class Reader {
public:
    static Result<Reader> open(const fs::path& path, uint32_t track, bool audio);
    // The next sample, or nothing at the end of the track.
    Result<std::optional<Sample>> next(const Checkpoint& checkpoint);

private:
    explicit Reader(VDPersonaMedia* h) : native_(h) {}
    Native native_;
};

class Writer {
public:
    static Result<Writer> open(const fs::path& path, uint32_t width, uint32_t height);
    Result<void> push(const RgbImage& image, int64_t value, int32_t scale, const Checkpoint& checkpoint);
    // Completes the file; the handle is released either way.
    static Result<void> finish(Writer writer, uint64_t end_us, const Checkpoint& checkpoint);

private:
    explicit Writer(VDPersonaMedia* h) : native_(h) {}
    Native native_;
};

// Video track 0 of `video`, audio track 0 of `voice` when given and audio
// track `recording_track` of `recording` when given, cut to `duration_us`,
// into `output` with one mixed audio track.
Result<void> mux(const fs::path& video, const fs::path& recording, const std::optional<fs::path>& voice,
                 std::optional<uint32_t> recording_track, const fs::path& output, uint64_t duration_us,
                 const Checkpoint& checkpoint);

struct Inspection {
    int64_t duration_us = 0;
    int64_t video_end_us = 0;  // the longest video track's end
    uint32_t video_tracks = 0;
    uint32_t audio_tracks = 0;
};
Result<Inspection> inspect(const fs::path& path);

}  // namespace media

// A region of the frame in pixels.
struct Region {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

// How much of each pixel of a region the portrait's disc covers, worked
// out once for a region's size: the frame loop keeps it while the bubble's
// size stays.
class Disc {
public:
    Disc() = default;
    Disc(uint32_t width, uint32_t height);
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    friend void overlay(RgbImage&, const RgbImage&, const Region&, const Disc&);
    // A run of pixels of one row: wholly covered (`cover` 1), or one pixel
    // of the soft edge.
    struct Span {
        uint32_t begin = 0, end = 0;
        float cover = 1.0f;
    };
    uint32_t width_ = 0, height_ = 0;
    std::vector<Span> spans_;
    std::vector<size_t> rows_;  // where each row's spans start, and the end
};

// Composites the portrait frame into `frame` as the disc inscribed in
// `region`, with an edge about one pixel soft.
void overlay(RgbImage& frame, const RgbImage& portrait, const Region& region);
// The same with the disc of the region's size.
void overlay(RgbImage& frame, const RgbImage& portrait, const Region& region, const Disc& disc);

}  // namespace virodada::persona::render
