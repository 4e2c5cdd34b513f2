/*
 * Moves decoded samples, encoded frames and the final mux through the native persona media layer,
 * and blends the portrait onto screen frames. A Reader or Writer owns one native handle, and a
 * failed call is explained by the message kept behind that same handle, so the handle must still
 * be alive when the error is built. Reader::next copies samples out, Sample turns them into PCM or
 * a picture, overlay changes a picture in place, and Writer takes pictures with their timestamps
 * until finish consumes it.
 */
#include "persona/render/media.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "native/persona_media/persona_media.hpp"

namespace virodada::persona::render {

namespace {

constexpr size_t kMessageSize = 1024;

// A path as the native layer takes it; a NUL inside cannot be passed on.
Result<std::string> c_string(const fs::path& p) {
    std::string s = p.string();
    if (s.find('\0') != std::string::npos) return failf("Path contains a NUL byte: {}", s);
    return s;
}

Result<void> absent(const fs::path& p, const char* message) {
    std::error_code ec;
    if (fs::exists(p, ec)) return fail(message);
    return {};
}

}  // namespace

// Rounds non-negative values to the nearest microsecond: 2 at scale 3 gives (2,000,000 + 1) / 3 =
// 666,667. The product is formed in 128 bits because a 64-bit value times a million can overflow.
// The scale must be at least 1, which Reader::next enforces for samples.
int64_t to_us(int64_t value, int32_t scale) {
    return int64_t((__int128(value) * 1'000'000 + scale / 2) / scale);
}

namespace media {

Native::~Native() {
    if (handle_) vd_pm_free(handle_);
}

Error Native::error() const {
    char text[kMessageSize] = {};
    vd_pm_message(handle_, text, sizeof(text));
    std::string s(text, strnlen(text, sizeof(text)));
    return Error(s);
}

Result<void> Native::outcome(const Checkpoint& checkpoint) const {
    TRY(checkpoint());
    int32_t status = vd_pm_status(handle_);
    if (status == 1) return {};
    if (status == -1) return std::unexpected(error());
    return fail("Native media operation did not complete");
}

Result<std::vector<float>> Sample::pcm() const {
    if (data.size() % 4 != 0) return fail("Truncated decoded PCM");
    std::vector<float> out(data.size() / 4);
    std::memcpy(out.data(), data.data(), data.size());
    for (float x : out)
        if (!std::isfinite(x)) return fail("Nonfinite decoded PCM");
    return out;
}

Result<RgbImage> Sample::image() const& {
    Sample copy = *this;
    return std::move(copy).image();
}

Result<RgbImage> Sample::image() && {
    // The product of two 32-bit sizes and 3 can exceed 64 bits; a wrapped result could look small
    // and pass the check. Bytes beyond the need are cut off by the resize, so a 2 by 2 picture
    // keeps 12.
    unsigned __int128 need = (unsigned __int128)width * height * 3;
    if (need > data.size()) return fail("Invalid decoded RGB frame");
    RgbImage img;
    img.width = width;
    img.height = height;
    data.resize(size_t(need));
    img.data = std::move(data);
    return img;
}

Result<Reader> Reader::open(const fs::path& path, uint32_t track, bool audio) {
    auto p = TRY(c_string(path));
    return Reader(vd_pm_reader(p.c_str(), track, audio));
}

Result<std::optional<Sample>> Reader::next(const Checkpoint& checkpoint) {
    TRY(checkpoint());
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    uint32_t width = 0, height = 0;
    int64_t value = 0;
    int32_t scale = 0;
    int32_t rc = vd_pm_next(native_.get(), &bytes, &length, &width, &height, &value, &scale);
    if (rc == 0) return std::optional<Sample>();
    if (rc != 1) return std::unexpected(native_.error());
    // A scale of at least 1 is what lets to_us divide by it later.
    if (!bytes || length == 0 || scale < 1 || value < 0) return fail("Invalid decoded sample");
    Sample s;
    s.data.assign(bytes, bytes + length);
    s.value = value;
    s.scale = scale;
    s.width = width;
    s.height = height;
    return std::optional<Sample>(std::move(s));
}

Result<Writer> Writer::open(const fs::path& path, uint32_t width, uint32_t height) {
    TRY(absent(path, "Video intermediate already exists"));
    auto p = TRY(c_string(path));
    return Writer(vd_pm_writer(p.c_str(), width, height));
}

Result<void> Writer::push(const RgbImage& image, int64_t value, int32_t scale, const Checkpoint& checkpoint) {
    TRY(checkpoint());
    // The encoder takes every frame in the call (it has no queue to be full).
    if (vd_pm_push(native_.get(), image.data.data(), image.width, image.height, value, scale) != 1)
        return std::unexpected(native_.error());
    return {};
}

// The writer is taken by value, so its handle lives while outcome reads the status and is freed on
// return, also when the end time is refused.
Result<void> Writer::finish(Writer writer, uint64_t end_us, const Checkpoint& checkpoint) {
    if (end_us > uint64_t(std::numeric_limits<int64_t>::max()))
        return failf("end time {} us does not fit a signed 64-bit number", end_us);
    vd_pm_finish(writer.native_.get(), int64_t(end_us));
    return writer.native_.outcome(checkpoint);
}

Result<void> mux(const fs::path& video, const fs::path& recording, const std::optional<fs::path>& voice,
                 std::optional<uint32_t> recording_track, const fs::path& output, uint64_t duration_us,
                 const Checkpoint& checkpoint) {
    TRY(absent(output, "Candidate output already exists"));
    auto v = TRY(c_string(video));
    auto r = TRY(c_string(recording));
    auto o = TRY(c_string(output));
    std::optional<std::string> extra;
    if (voice) extra = TRY(c_string(*voice));
    // The native mux gets -1 when no recording track is wanted, so a real track number has to fit
    // the signed type.
    int32_t track = -1;
    if (recording_track) {
        if (*recording_track > uint32_t(std::numeric_limits<int32_t>::max()))
            return failf("audio track {} does not fit a signed 32-bit number", *recording_track);
        track = int32_t(*recording_track);
    }
    if (duration_us > uint64_t(std::numeric_limits<int64_t>::max()))
        return failf("duration {} us does not fit a signed 64-bit number", duration_us);
    Native handle(vd_pm_mux(v.c_str(), r.c_str(), extra ? extra->c_str() : nullptr, track, o.c_str(),
                            int64_t(duration_us)));
    return handle.outcome(checkpoint);
}

Result<Inspection> inspect(const fs::path& path) {
    auto p = TRY(c_string(path));
    Inspection out;
    Native handle(vd_pm_inspect(p.c_str(), &out.duration_us, &out.video_tracks, &out.audio_tracks, &out.video_end_us));
    if (out.duration_us <= 0) return std::unexpected(handle.error());
    return out;
}

}  // namespace media

// Pixel centres are scaled to -1..1 on both axes, so a region that is not square gets an ellipse.
// Cover is (1 - d) times half the shorter side, plus one half, clamped to 0..1. For 4 by 4, the
// corner centre (-0.75, -0.75) has d = 1.061 and cover 0.379, its neighbour in the row has 0.919,
// and the four middle pixels have 1.
Disc::Disc(uint32_t width, uint32_t height) : width_(width), height_(height) {
    float half = float(std::min(width, height)) * 0.5f;
    // Holds height + 1 entries in the end, so row l always runs from rows_[l] to rows_[l + 1],
    // even when empty. The 4 by 4 disc gives 0, 4, 7, 10, 14: each middle row has three spans
    // because its two full pixels merge.
    rows_.push_back(0);
    for (uint32_t l = 0; l < height; ++l) {
        for (uint32_t k = 0; k < width; ++k) {
            float nx = (float(k) + 0.5f) * 2.0f / float(width) - 1.0f;
            float ny = (float(l) + 0.5f) * 2.0f / float(height) - 1.0f;
            float d = std::sqrt(nx * nx + ny * ny);
            float a = std::clamp((1.0f - d) * half + 0.5f, 0.0f, 1.0f);
            // Pixels outside the disc get no span, so overlay leaves them as they are. Comparing
            // the span count with the row's start below keeps a run from growing across rows.
            if (a <= 0.0f) continue;
            // Inside the soft edge the portrait replaces the frame outright.
            if (a == 1.0f && spans_.size() > rows_.back() && spans_.back().cover == 1.0f && spans_.back().end == k)
                spans_.back().end = k + 1;
            else
                spans_.push_back({k, k + 1, a});
        }
        rows_.push_back(spans_.size());
    }
}

void overlay(RgbImage& frame, const RgbImage& portrait, const Region& region) {
    overlay(frame, portrait, region, Disc(region.width, region.height));
}

void overlay(RgbImage& frame, const RgbImage& portrait, const Region& region, const Disc& disc) {
    uint32_t w = region.width, h = region.height;
    // Spans of another size would address the wrong pixels, so a mismatch leaves the frame
    // unchanged, as an empty region does. The region must lie inside the frame, because rows are
    // written without clipping.
    if (w == 0 || h == 0 || disc.width() != w || disc.height() != h) return;
    RgbImage resized;
    const RgbImage& src =
        portrait.width == w && portrait.height == h ? portrait : (resized = resize_triangle(portrait, w, h));
    for (uint32_t l = 0; l < h; ++l) {
        uint8_t* dst = frame.at(region.x, region.y + l);
        const uint8_t* from = src.at(0, l);
        for (size_t i = disc.rows_[l]; i < disc.rows_[l + 1]; ++i) {
            const Disc::Span& span = disc.spans_[i];
            size_t at = size_t(span.begin) * 3;
            if (span.cover == 1.0f) {
                std::memcpy(dst + at, from + at, size_t(span.end - span.begin) * 3);
                continue;
            }
            // With cover 0.25, a frame byte of 100 and a portrait byte of 200 give 125.
            float a = span.cover;
            for (int c = 0; c < 3; ++c)
                dst[at + c] = round_to_byte((1.0f - a) * float(dst[at + c]) + a * float(from[at + c]));
        }
    }
}

}  // namespace virodada::persona::render
