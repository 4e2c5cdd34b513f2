/*
 * Writes one job's events as JSON lines to a descriptor, taking times in 16 kHz samples and
 * reporting them in microseconds. The event methods check that the call is allowed, then pass an
 * object to emit, which stamps, serialises and writes it; their counters move only once that write
 * has succeeded. accepted must come before progress, segment and completed, and one of completed,
 * failed or cancelled ends the stream. failed and cancelled do not need accepted first, so a job
 * can be turned down at the start.
 */
#include "libs/virodada-transcriber/events.hpp"

#include "libs/virodada-transcriber/input.hpp"
#include "libs/virodada-transcriber/text.hpp"
#include "base/sys/sys.hpp"

namespace virodada_transcriber::events {

using virodada::fail;
using json = nlohmann::json;

uint64_t us_floor(uint64_t samples) {
    // One sample lasts 62.5 µs, so odd counts fall between microseconds: 3 samples give 187 here
    // and 188 in us_ceil. The 128-bit product cannot overflow.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(samples) * 1'000'000) / 16'000);
}

uint64_t us_ceil(uint64_t samples) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(samples) * 1'000'000 + 15'999) / 16'000);
}

Events::Events(int fd, std::string job_id, uint64_t total, Identity identity)
    : fd_(fd), job_id_(std::move(job_id)), identity_(std::move(identity)), total_(total) {}

Result<void> Events::emit(json object) {
    if (closed_) return fail("event after terminal");
    object["protocol"] = input::kProtocol;
    object["job_id"] = job_id_;
    object["seq"] = seq_;
    // nlohmann's objects are ordered maps, so keys come out in ascending
    // byte order.
    std::string text;
    try {
        text = object.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (text.size() > kLineCap) return fail("event exceeds line cap");
    // Marked closed for the time of the write: if it fails, perhaps halfway through a line,
    // nothing more can be appended and seq_ stays as it was. The refusals above leave the stream
    // open instead.
    closed_ = true;
    text.push_back('\n');
    TRY(virodada::sys::write_all(fd_, text));
    closed_ = false;
    ++seq_;
    return {};
}

Result<void> Events::accepted() {
    if (accepted_) return fail("duplicate accepted");
    TRY(emit({{"type", "accepted"},
              {"provider", "sherpa-parakeet"},
              {"model_id", "tdt-0.6b-v2"},
              {"model_revision", identity_.model_revision},
              {"runtime_revision", "1.13.4"},
              {"vad_revision", identity_.vad_revision},
              {"segmentation_revision", kSegmentationRevision},
              {"timing", "utterance"}}));
    accepted_ = true;
    return {};
}

Result<void> Events::progress(uint64_t consumed) {
    if (!accepted_ || consumed < consumed_ || consumed > total_) return fail("invalid progress");
    TRY(emit({{"type", "progress"}, {"consumed_us", us_floor(consumed)}, {"duration_us", us_ceil(total_)}}));
    consumed_ = consumed;
    return {};
}

Result<void> Events::segment(uint64_t start, uint64_t end, std::string_view text) {
    if (!accepted_ || start >= end || start < last_end_ || end > total_) {
        return fail("invalid segment interval");
    }
    if (text::trim(text).empty()) return fail("empty segment text");
    // Cues widen outwards to whole microseconds, so two that meet at an odd sample would overlap:
    // with last_end_ 3 and start 3, 187 < 188 is refused, while a meeting at sample 4 gives 250 on
    // both sides and passes.
    if (us_floor(start) < us_ceil(last_end_)) return fail("rounded segment overlaps previous cue");
    TRY(emit({{"type", "segment"},
              {"segment_id", fmt::format("s{}", segments_ + 1)},
              {"start_us", us_floor(start)},
              {"end_us", us_ceil(end)},
              {"text", std::string(text)},
              {"final", true},
              {"timing", "utterance"}}));
    ++segments_;
    last_end_ = end;
    return {};
}

Result<void> Events::completed() {
    // The last progress call must have reached total_; an empty input passes without one, as both
    // are 0.
    if (!accepted_ || consumed_ != total_) return fail("incomplete input");
    TRY(emit({{"type", "completed"},
              {"duration_us", us_ceil(consumed_)},
              {"segment_count", segments_},
              {"outcome", segments_ > 0 ? "speech" : "no_speech"}}));
    closed_ = true;
    return {};
}

Result<void> Events::failed(std::string_view code, std::string_view message, bool retryable) {
    TRY(emit({{"type", "failed"}, {"code", std::string(code)}, {"message", std::string(message)}, {"retryable", retryable}}));
    closed_ = true;
    return {};
}

Result<void> Events::cancelled() {
    TRY(emit({{"type", "cancelled"}, {"reason", "parent requested stop"}}));
    closed_ = true;
    return {};
}

}  // namespace virodada_transcriber::events
