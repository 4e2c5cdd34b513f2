/*
 * Writes and reads the JSON request given to a transcriber, and checks the stream of JSON event
 * lines that comes back. Each line is first read into a flat record, then tested against the rules
 * of the protocol and turned into a typed event. StreamValidator carries the state between lines,
 * so it must see them all, in order, one validator for each stream. Native streams get stricter
 * checks than external ones, among them a comparison with the duration worked out from the WAV
 * file's size.
 */
#include "transcript/protocol/protocol.hpp"

#include <fcntl.h>

#include <limits>

#include "base/json.hpp"
#include "base/sys/sys.hpp"
#include "base/utf8.hpp"

namespace virodada::transcript::protocol {

namespace {

using virodada::json::json;
using virodada::json::ordered_json;
namespace sj = virodada::json;

// JSON string form of a text, for the quoted values of messages.
std::string in_quotes(std::string_view s) { return json(replace_invalid_utf8(s)).dump(); }

// Counts an absent value and one made only of white space alike, so the native checks can demand
// real content with one test.
bool blank(const std::optional<std::string>& s) {
    if (!s) return true;
    return s->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// One output line as read; null members count as absent.
struct Wire {
    std::string protocol, job_id, type;
    uint64_t seq = 0;
    std::optional<std::string> provider, model_id, model_revision, runtime_revision, vad_revision,
        segmentation_revision, timing, segment_id, text, outcome, code, message, reason;
    // Signed, so that a negative time can be read and then refused with a message that names it.
    std::optional<int64_t> consumed_us, duration_us, start_us, end_us;
    std::optional<bool> final, retryable;
    std::optional<uint32_t> segment_count;
};

Result<std::optional<bool>> opt_bool(const json& obj, const char* key) {
    const json* v = TRY(sj::field(obj, key, false));
    if (!v) return std::optional<bool>{};
    if (!v->is_boolean()) return failf("invalid type for `{}`: expected a boolean", key);
    return std::optional<bool>(v->get<bool>());
}

// Only the four members that each event carries are demanded here. Which of the others are needed
// depends on the type, and parse_line decides that.
Result<Wire> wire_from(const json& doc) {
    if (!doc.is_object()) return fail("invalid type: expected an event object");
    Wire w;
    w.protocol = TRY(sj::req_string(doc, "protocol"));
    w.job_id = TRY(sj::req_string(doc, "job_id"));
    w.seq = TRY(sj::req_u64(doc, "seq"));
    w.type = TRY(sj::req_string(doc, "type"));
    // The first entry spells out std::pair so that the element type of the list can be deduced;
    // the slots point into w, so each value lands directly in its member.
    for (auto [key, slot] : {std::pair{"provider", &w.provider}, {"model_id", &w.model_id},
                             {"model_revision", &w.model_revision}, {"runtime_revision", &w.runtime_revision},
                             {"vad_revision", &w.vad_revision}, {"segmentation_revision", &w.segmentation_revision},
                             {"timing", &w.timing}, {"segment_id", &w.segment_id}, {"text", &w.text},
                             {"outcome", &w.outcome}, {"code", &w.code}, {"message", &w.message},
                             {"reason", &w.reason}}) {
        *slot = TRY(sj::opt_string(doc, key));
    }
    for (auto [key, slot] : {std::pair{"consumed_us", &w.consumed_us}, {"duration_us", &w.duration_us},
                             {"start_us", &w.start_us}, {"end_us", &w.end_us}}) {
        *slot = TRY(sj::opt_i64(doc, key, false));
    }
    w.final = TRY(opt_bool(doc, "final"));
    w.retryable = TRY(opt_bool(doc, "retryable"));
    // Presence is tested first because req_u32 treats the member as required.
    if (TRY(sj::field(doc, "segment_count", false))) w.segment_count = TRY(sj::req_u32(doc, "segment_count"));
    return w;
}

// Turns an absent member into an error that names the event type and the key, such as "segment
// event has no text".
template <class T>
Result<T> need(const std::optional<T>& v, std::string_view type, std::string_view key) {
    if (!v) return failf("{} event has no {}", type, key);
    return *v;
}

}  // namespace

// After one of these three events, parse_line refuses any further line.
bool is_terminal(const Event& e) {
    return std::holds_alternative<event::Completed>(e) || std::holds_alternative<event::Failed>(e) ||
           std::holds_alternative<event::Cancelled>(e);
}

// Builds an external request. The model directory and revision stay unset, so to_json leaves them
// out.
Request Request::make(std::string job_id, const fs::path& wav, std::optional<std::string> language) {
    Request r;
    r.protocol = std::string(kExternal);
    r.job_id = std::move(job_id);
    r.input.path = wav.string();
    r.provider = "configured";
    r.language = std::move(language);
    return r;
}

Result<std::string> Request::to_json() const {
    // The ordered type keeps members in the order they are added, which gives the same layout each
    // time.
    ordered_json doc = ordered_json::object();
    doc["protocol"] = protocol;
    doc["job_id"] = job_id;
    doc["input"] = {{"path", input.path},
                    {"format", input.format},
                    {"sample_rate_hz", input.sample_rate_hz},
                    {"channels", input.channels},
                    {"timeline_origin_us", input.timeline_origin_us}};
    doc["provider"] = provider;
    // Unset options are left out instead of being written as null.
    if (model_dir) doc["model_dir"] = *model_dir;
    if (model_revision) doc["model_revision"] = *model_revision;
    if (language) doc["language"] = *language;
    doc["timing"] = timing;
    doc["diarization"] = diarization;
    doc["allow_model_download"] = allow_model_download;
    auto text = sj::dump_pretty(doc);
    if (!text) return std::unexpected(std::move(text).error().add_context("encode transcribe request"));
    return *text + "\n";
}

// Reading and parsing run in separate lambdas, so an error says which of the two failed and for
// which path. Member types are checked here, but whether the protocol is supported is left to
// StreamValidator::for_request.
Result<Request> Request::read(const fs::path& path) {
    auto bytes = [&]() -> Result<std::string> {
        sys::Fd fd = TRY(sys::open(path, O_RDONLY | O_CLOEXEC));
        return sys::read_to_end(fd.get(), std::numeric_limits<size_t>::max() - 1);
    };
    std::string text = TRY_CTX(bytes(), "read {}", path.native());
    auto parsed = [&]() -> Result<Request> {
        json doc = TRY(sj::parse_strict(text));
        if (!doc.is_object()) return fail("invalid type: expected a request object");
        Request r;
        r.protocol = TRY(sj::req_string(doc, "protocol"));
        r.job_id = TRY(sj::req_string(doc, "job_id"));
        const json* in = TRY(sj::opt_object(doc, "input", true));
        r.input.path = TRY(sj::req_string(*in, "path"));
        r.input.format = TRY(sj::req_string(*in, "format"));
        r.input.sample_rate_hz = TRY(sj::req_u32(*in, "sample_rate_hz"));
        // Read as 64 bits and checked before narrowing; otherwise 65537 would turn into 1 channel.
        uint64_t channels = TRY(sj::req_u64(*in, "channels"));
        if (channels > std::numeric_limits<uint16_t>::max()) return fail("invalid value for `channels`");
        r.input.channels = uint16_t(channels);
        r.input.timeline_origin_us = *TRY(sj::opt_i64(*in, "timeline_origin_us", true));
        r.provider = TRY(sj::req_string(doc, "provider"));
        r.model_dir = TRY(sj::opt_string(doc, "model_dir"));
        r.model_revision = TRY(sj::opt_string(doc, "model_revision"));
        r.language = TRY(sj::opt_string(doc, "language"));
        r.timing = TRY(sj::req_string(doc, "timing"));
        r.diarization = TRY(sj::req_bool(doc, "diarization"));
        r.allow_model_download = TRY(sj::req_bool(doc, "allow_model_download"));
        return r;
    }();
    if (!parsed) return std::unexpected(std::move(parsed).error().add_context(fmt::format("parse {}", path.native())));
    return parsed;
}

// Works from the file size alone, taking the data as 16-bit mono samples at 16,000 a second, and
// rounds up to a whole microsecond. 32,000 data bytes are 16,000 samples and give 1,000,000; a
// single sample lasts 62.5 and gives 63; a bare header gives 0.
Result<int64_t> native_wav_duration(uint64_t size) {
    // The size must reach the header length before the subtractions below, which are unsigned and
    // would wrap round.
    if (size < kWavHeader || size % 2) return fail("invalid native WAV size");
    if (size - kWavHeader > kMaxWavData) return fail("native WAV exceeds duration limit");
    const uint64_t samples = (size - kWavHeader) / 2;
    return int64_t((samples * 1'000'000 + 15'999) / 16'000);
}

StreamValidator::StreamValidator(bool native, std::optional<int64_t> expected_us, std::string job_id, Pins pins)
    : native_(native), expected_(expected_us), job_id_(std::move(job_id)), pins_(std::move(pins)) {}

// An external stream has no expected duration. For a native one the input file must already exist,
// as its size is taken here and fixes the duration that later events must report.
Result<StreamValidator> StreamValidator::for_request(const Request& request, const Pins& pins) {
    if (request.protocol == kExternal) return StreamValidator(false, std::nullopt, request.job_id, pins);
    if (request.protocol != kNative) return fail("unsupported parent request protocol");
    auto st = TRY(sys::stat(request.input.path));
    int64_t expected = TRY(native_wav_duration(uint64_t(st.st_size)));
    return StreamValidator(true, expected, request.job_id, pins);
}

// Checks one line completely before changing any state, so a refused line leaves the counters as
// they were. Accepted must come before progress, segment and completed events, while failed and
// cancelled may arrive without it.
Result<Event> StreamValidator::parse_line(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    // The cap includes the newline removed above: a line of kLineCap - 1 bytes plus its newline
    // just fits. The length is tested before any parsing is done.
    if (line.size() >= kLineCap) return failf("event line of {} bytes exceeds the {} byte cap", line.size() + 1, kLineCap);
    if (terminal_) return fail("event after the terminal event");
    auto parsed = [&]() -> Result<Wire> { return wire_from(TRY(sj::parse_strict(line))); }();
    if (!parsed) {
        return std::unexpected(std::move(parsed).error().add_context(
            "parse event line: " + replace_invalid_utf8(line)));
    }
    const Wire& w = *parsed;
    const std::string_view tag = native_ ? kNative : kExternal;
    if (w.protocol != tag) return failf("event protocol {}, want {}", in_quotes(w.protocol), in_quotes(tag));
    // These extra rules run before the shared ones, so their messages come first when a line
    // breaks both. A cancelled or unknown type passes through and is handled below.
    if (native_) {
        const int64_t expected = expected_.value_or(0);
        if (w.type == "failed") {
            // A native failure must say whether it can be retried; for an external one an absent
            // value later counts as false.
            if (!w.retryable || blank(w.code) || blank(w.message)) return fail("incomplete native failure");
        } else if (w.type == "segment") {
            // IDs must run s1, s2, s3 without a gap. A segment may start exactly where the
            // furthest one so far ended, but not before, so native segments do not overlap. An
            // absent ID compares unequal and is refused too.
            if (w.segment_id != fmt::format("s{}", uint64_t(segments_) + 1) || !w.start_us ||
                *w.start_us < largest_end_ || !w.end_us || *w.end_us > expected || blank(w.text)) {
                return fail("native segment has an invalid ID, text or interval");
            }
        } else if (w.type == "accepted") {
            if (blank(w.provider) || blank(w.model_id) || blank(w.model_revision) || blank(w.runtime_revision) ||
                blank(w.vad_revision) || blank(w.segmentation_revision)) {
                return fail("native accepted event lacks provenance");
            }
            // The blank tests above have already refused absent values, so these dereferences find
            // one. The model ID, runtime and segmentation revisions only have to be present, not
            // to match a pin.
            if (*w.provider != "sherpa-parakeet" || *w.model_revision != pins_.model_revision ||
                *w.vad_revision != pins_.vad_revision) {
                return fail("native accepted event does not match the selected model");
            }
        } else if (w.type == "progress") {
            // An absent duration compares unequal to the expected one and is refused as well. The
            // consumed time may repeat its last value but not go back.
            if (w.duration_us != expected || !w.consumed_us || *w.consumed_us < last_consumed_ ||
                *w.consumed_us > expected) {
                return fail("native progress is not monotonic or differs from input duration");
            }
        } else if (w.type == "completed") {
            if (w.duration_us != expected) return fail("native duration differs from input");
        }
    }
    if (w.job_id != job_id_) return failf("event job_id {}, want {}", in_quotes(w.job_id), in_quotes(job_id_));
    // Each line must carry exactly the next number, which shows up lost, repeated and reordered
    // lines.
    if (w.seq != next_seq_) return failf("event seq {}, want {}", w.seq, next_seq_);

    auto decoded = [&]() -> Result<Event> {
        const std::string& t = w.type;
        if (t == "accepted") {
            if (accepted_) return fail("a second accepted event");
            std::string timing = TRY(need(w.timing, t, "timing"));
            if (timing != "utterance") return failf("accepted event timing {}, want {}", in_quotes(timing), in_quotes("utterance"));
            event::Accepted a{.provider = TRY(need(w.provider, t, "provider")),
                              .model_id = TRY(need(w.model_id, t, "model_id")),
                              .model_revision = w.model_revision.value_or(""),
                              .timing = timing,
                              .provenance = std::nullopt};
            if (native_) {
                a.provenance = Provenance{w.runtime_revision.value_or(""), w.vad_revision.value_or(""),
                                          w.segmentation_revision.value_or("")};
            }
            return a;
        }
        if (t == "progress") {
            int64_t consumed = TRY(need(w.consumed_us, t, "consumed_us"));
            if (consumed < 0) return failf("progress event consumed_us {} is negative", consumed);
            if (w.duration_us && *w.duration_us < 0) {
                return failf("progress event duration_us {} is negative", *w.duration_us);
            }
            // Applies only if a duration was sent, as an external helper may report progress
            // without knowing the total.
            if (w.duration_us && *w.duration_us < consumed) {
                return failf("progress event consumed_us {} exceeds duration_us {}", consumed, *w.duration_us);
            }
            return event::Progress{consumed, w.duration_us};
        }
        if (t == "segment") {
            std::string id = TRY(need(w.segment_id, t, "segment_id"));
            if (id.empty()) return fail("segment event has an empty segment_id");
            int64_t start = TRY(need(w.start_us, t, "start_us"));
            int64_t end = TRY(need(w.end_us, t, "end_us"));
            // An empty interval is refused too: a segment must last at least one microsecond.
            if (start < 0 || start >= end) return failf("segment {} spans {}..{}", id, start, end);
            // Starts may not go backwards, but external segments may overlap: 0..9 followed by
            // 2..5 is accepted.
            if (start < last_segment_start_) {
                return failf("segment {} starts at {}, before the previous {}", id, start, last_segment_start_);
            }
            // An absent flag compares unequal to true, so it is refused just like false.
            if (w.final != true) return failf("segment {} is not final", id);
            std::string timing = TRY(need(w.timing, t, "timing"));
            if (timing != "utterance") {
                return failf("segment {} timing {}, want {}", id, in_quotes(timing), in_quotes("utterance"));
            }
            std::string text = TRY(need(w.text, t, "text"));
            return event::Segment{id, std::move(text), timing, start, end};
        }
        if (t == "completed") {
            int64_t duration = TRY(need(w.duration_us, t, "duration_us"));
            uint32_t count = TRY(need(w.segment_count, t, "segment_count"));
            std::string outcome = TRY(need(w.outcome, t, "outcome"));
            if (duration < 0) return failf("completed event duration_us {} is negative", duration);
            // Comparing the helper's own count with the segments received reveals an incomplete
            // stream.
            if (count != segments_) return failf("completed event claims {} segments, {} were sent", count, segments_);
            // The outcome must fit the count: speech needs at least one segment, no_speech needs
            // none.
            if (outcome == "speech") {
                if (segments_ == 0) return failf("outcome speech with {} segments", segments_);
            } else if (outcome == "no_speech") {
                if (segments_ != 0) return failf("outcome no_speech with {} segments", segments_);
            } else {
                return failf("completed event outcome {}", in_quotes(outcome));
            }
            // Compared with the furthest end, not the last one. After 0..9 and 2..5 the duration
            // must be at least 9, although the last segment ended at 5.
            if (duration < largest_end_) {
                return failf("a segment ends at {}, past the reported duration {}", largest_end_, duration);
            }
            return event::Completed{outcome, duration, count};
        }
        if (t == "failed") {
            std::string code = TRY(need(w.code, t, "code"));
            if (code.empty()) return fail("failed event has an empty code");
            std::string message = TRY(need(w.message, t, "message"));
            if (message.empty()) return fail("failed event has an empty message");
            return event::Failed{code, message, w.retryable.value_or(false)};
        }
        if (t == "cancelled") return event::Cancelled{w.reason};
        return failf("unknown event type {}", in_quotes(t));
    }();
    if (!decoded) return decoded;
    const Event& e = *decoded;
    // Tested after decoding, so a malformed event is reported for its own fault before its
    // position in the stream.
    if ((std::holds_alternative<event::Progress>(e) || std::holds_alternative<event::Segment>(e) ||
         std::holds_alternative<event::Completed>(e)) &&
        !accepted_) {
        return failf("{} event before accepted", w.type);
    }
    // From here on the line is accepted, and the state for judging the next one is updated.
    ++next_seq_;
    if (std::holds_alternative<event::Accepted>(e)) accepted_ = true;
    if (auto* p = std::get_if<event::Progress>(&e)) last_consumed_ = p->consumed_us;
    if (auto* s = std::get_if<event::Segment>(&e)) {
        last_segment_start_ = s->start_us;
        // The maximum is needed because a later external segment can end before an earlier one.
        largest_end_ = std::max(largest_end_, s->end_us);
        ++segments_;
    }
    if (is_terminal(e)) terminal_ = true;
    return decoded;
}

}  // namespace virodada::transcript::protocol
