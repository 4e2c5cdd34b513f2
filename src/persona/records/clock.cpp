/*
 * Checks that a recording's source clock, once its pauses are cut out, agrees with the encoded
 * timeline, and writes the clock as JSON tied to the video's identity. Saving validates first,
 * then builds the text, then writes, so a clock that fails the checks leaves no file.
 */
#include "persona/records/clock.hpp"

#include <nlohmann/json.hpp>

#include "recordings/layout.hpp"
#include "base/fsio/fsio.hpp"
#include "transcript/identity/identity.hpp"

namespace virodada::persona::clock {

namespace {

constexpr const char* kInsidePause = "final encoded frame falls inside a pause";

}  // namespace

Result<void> CaptureClock::validate() const {
    if (origin_us < 0 || last_source_us < origin_us || last_video_us < 0 || last_video_us >= duration_us) {
        return fail("invalid encoded recording clock");
    }
    int64_t running = 0;
    for (const Pause& p : pauses) {
        // Pauses must be in order; one may start exactly where the last ended. Starting from 0
        // also rejects a negative start.
        if (p.start_us < running || p.end_us <= p.start_us) {
            return fail("pause intervals overlap, regress or have no duration");
        }
        running = p.end_us;
    }
    int64_t paused = 0;
    for (const Pause& p : pauses) {
        // The end is exclusive: a last frame exactly at a pause's end is accepted, one at its
        // start is not.
        if (p.start_us <= last_source_us && last_source_us < p.end_us) return fail(kInsidePause);
        int64_t overlap = 0;
        // Clips the pause to the span from origin to last frame. A pause wholly outside gives zero
        // or less and is not counted.
        if (__builtin_sub_overflow(std::min(last_source_us, p.end_us), std::max(origin_us, p.start_us), &overlap)) {
            return fail(kInsidePause);
        }
        if (overlap > 0 && __builtin_add_overflow(paused, overlap, &paused)) return fail(kInsidePause);
    }
    int64_t active = 0;
    if (__builtin_sub_overflow(last_source_us - origin_us, paused, &active) || active < 0) return fail(kInsidePause);
    // Allows 3 µs plus 2 for each pause. With origin 1,000,000, last frame 11,000,000 and a pause
    // from 4,000,000 to 6,000,000, the active time is 8,000,000 and the video time may differ by
    // up to 5.
    int64_t tolerance = 3 + 2 * int64_t(pauses.size());
    int64_t diff = active > last_video_us ? active - last_video_us : last_video_us - active;
    if (diff > tolerance) return fail("source clock and encoded video disagree after pause removal");
    return {};
}

Result<std::string> clock_document(const CaptureClock& c, const fs::path& video) {
    auto id = TRY(transcript::identity::RecordingIdentity::of(video));
    if (auto rel = recordings::layout::source_path(video)) id.path = *rel;
    // A plain json object keeps its members sorted by name.
    nlohmann::json pauses = nlohmann::json::array();
    for (const Pause& p : c.pauses) pauses.push_back({{"start_us", p.start_us}, {"end_us", p.end_us}});
    nlohmann::json doc = {
        {"schema", kClockSchema},
        {"audio_tracks", {{"mixed", 0}, {"microphone", 1}, {"system", 2}}},
        {"clock",
         {{"origin_us", c.origin_us},
          {"last_source_us", c.last_source_us},
          {"last_video_us", c.last_video_us},
          {"duration_us", c.duration_us},
          {"pauses", std::move(pauses)}}},
        {"input_manifest_complete", false},
        {"recording", {{"sha256", id.sha256}, {"size_bytes", id.size_bytes}, {"path", id.path.string()}}},
    };
    // The library throws when a string it writes is not valid UTF-8, which a file path may be;
    // that becomes an ordinary error here.
    try {
        return doc.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        return fail("path contains invalid UTF-8 characters");
    }
}

Result<fs::path> CaptureClock::save(const fs::path& video) const {
    TRY(validate());
    std::string text = TRY(clock_document(*this, video));
    fs::path target = recordings::layout::metadata_path(video, kClockFile);
    TRY(transcript::fsio::write_new_atomic(target, text));
    return target;
}

}  // namespace virodada::persona::clock
