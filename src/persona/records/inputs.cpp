/*
 * Builds, checks, writes and reads the record of what a take offers for persona rendering: the
 * recording's identity, its dimensions, its audio layout and where the bubble was over time. A
 * record comes either from the encoder's region changes or from JSON, and the same validation
 * applies to both. Reading JSON checks types and number ranges, while the rules between fields are
 * left to validation, so parsed text must be validated before use. Saving and loading also check
 * the recording against its stored identity. The file holds a portable path where one exists, and
 * loading replaces it with the selected video's path.
 */
#include "persona/records/inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <system_error>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/sys/small_file.hpp"
#include "base/sys/sys.hpp"
#include "recordings/layout.hpp"
#include "base/fsio/fsio.hpp"

namespace virodada::persona::inputs {

using nlohmann::json;
using nlohmann::ordered_json;
using transcript::identity::RecordingIdentity;

namespace {

constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kTooLarge = "number too large to fit in target type";

Result<uint32_t> to_u32(int64_t v) {
    if (v < 0) return fail(kTooSmall);
    // Compared in 64 bits before the cast, which would otherwise silently drop the high bits.
    if (v > int64_t(std::numeric_limits<uint32_t>::max())) return fail(kTooLarge);
    return uint32_t(v);
}

Result<uint64_t> to_u64(int64_t v) {
    if (v < 0) return fail(kTooSmall);
    return uint64_t(v);
}

// ---- reading ----

Result<uint64_t> read_u64(const json& v, std::string_view what) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // The parser stores non-negative integers as unsigned, so a signed integer here is a negative
    // one. Fractions such as 1.0 fall through to the last error.
    if (v.is_number_integer()) return failf("`{}`: {}", what, kTooSmall);
    return failf("`{}` must be a non-negative integer", what);
}

Result<uint32_t> read_u32(const json& v, std::string_view what) {
    uint64_t n = TRY(read_u64(v, what));
    if (n > std::numeric_limits<uint32_t>::max()) return failf("`{}`: {}", what, kTooLarge);
    return uint32_t(n);
}

Result<std::optional<PixelRect>> read_region(const json* v) {
    // An absent region and an explicit null mean the same: no bubble during the span.
    if (!v || v->is_null()) return std::nullopt;
    auto m = TRY(virodada::json::record_members(*v, {"x", "y", "width", "height"}, 4, "region"));
    return PixelRect{TRY(read_u32(*m[0], "x")), TRY(read_u32(*m[1], "y")), TRY(read_u32(*m[2], "width")),
                     TRY(read_u32(*m[3], "height"))};
}

Result<BubbleSpan> read_span(const json& v) {
    auto m = TRY(virodada::json::record_members(v, {"start_us", "end_us", "region"}, 2, "bubble span"));
    BubbleSpan s;
    s.start_us = TRY(read_u64(*m[0], "start_us"));
    s.end_us = TRY(read_u64(*m[1], "end_us"));
    // Passed as a pointer, since the region may be absent, while the two times are dereferenced
    // directly.
    s.region = TRY(read_region(m[2]));
    return s;
}

// The `kind` member decides which track members are required. Members that the kind does not use
// are not looked at.
Result<AudioLayout> read_audio(const json& v) {
    if (!v.is_object()) return fail("`audio` must be an object");
    auto kind = v.find("kind");
    if (kind == v.end()) return fail("missing field `kind`");
    if (!kind->is_string()) return fail("`kind` must be a string");
    auto track = [&](const char* name) -> Result<uint32_t> {
        auto it = v.find(name);
        if (it == v.end()) return failf("missing field `{}`", name);
        return read_u32(*it, name);
    };
    const std::string& k = kind->get_ref<const std::string&>();
    if (k == "silent") return AudioLayout{AudioLayout::Silent{}};
    if (k == "microphone") return AudioLayout{AudioLayout::Microphone{TRY(track("track"))}};
    if (k == "system") return AudioLayout{AudioLayout::System{TRY(track("track"))}};
    if (k == "mixed") return AudioLayout{AudioLayout::Mixed{TRY(track("track"))}};
    if (k == "separate") {
        // Equal track numbers are accepted here and rejected by `validate`.
        return AudioLayout{AudioLayout::Separate{TRY(track("microphone_track")), TRY(track("system_track"))}};
    }
    return failf("unknown audio layout `{}`", k);
}

Result<DrivingInput> read_driving(const json& v) {
    if (v.is_string() && v.get_ref<const std::string&>() == "composited_bubble") return DrivingInput::CompositedBubble;
    // Besides the plain string, an object whose sole member is composited_bubble with a null value
    // is accepted. to_json writes the string form.
    if (v.is_object() && v.size() == 1 && v.contains("composited_bubble") && v["composited_bubble"].is_null()) {
        return DrivingInput::CompositedBubble;
    }
    return fail("unknown driving input");
}

ordered_json region_json(const std::optional<PixelRect>& r) {
    // Written as a JSON null, which read_region turns back into no region.
    if (!r) return nullptr;
    return {{"x", r->x}, {"y", r->y}, {"width", r->width}, {"height", r->height}};
}

ordered_json audio_json(const AudioLayout& a) {
    return std::visit(
        [](const auto& v) -> ordered_json {
            using T = std::decay_t<decltype(v)>;
            // A new alternative needs its own branch here, as nothing is returned after the last
            // one.
            if constexpr (std::is_same_v<T, AudioLayout::Silent>) return {{"kind", "silent"}};
            if constexpr (std::is_same_v<T, AudioLayout::Microphone>) return {{"kind", "microphone"}, {"track", v.track}};
            if constexpr (std::is_same_v<T, AudioLayout::System>) return {{"kind", "system"}, {"track", v.track}};
            if constexpr (std::is_same_v<T, AudioLayout::Mixed>) return {{"kind", "mixed"}, {"track", v.track}};
            if constexpr (std::is_same_v<T, AudioLayout::Separate>) {
                return {{"kind", "separate"}, {"microphone_track", v.microphone_track}, {"system_track", v.system_track}};
            }
        },
        a.value);
}

// Either case is a digest here; the unchanged-check compares the text itself
// later, so an upper-case digest fails there, not as a malformed record.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Gives the track whose voice can be replaced without touching other sound. A lone microphone or a
// separate one qualifies; mixed audio fails with its own reason, and silent or system-only audio
// falls through to the general one.
Result<uint32_t> AudioLayout::replacement_voice_track() const {
    constexpr const char* kNone = "this recording has no microphone track to replace";
    return std::visit(
        [&](const auto& v) -> Result<uint32_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Microphone>) return v.track;
            if constexpr (std::is_same_v<T, Mixed>) {
                return fail("microphone and system audio are mixed; voice replacement needs separate tracks");
            }
            if constexpr (std::is_same_v<T, Separate>) {
                // Checked here too, because this can be called on a layout that has not been
                // through `validate`.
                if (v.microphone_track == v.system_track) return fail("microphone and system tracks must be distinct");
                return v.microphone_track;
            }
            return fail(kNone);
        },
        value);
}

// Each record holds from its own time until the next one, and the last until the end. Records at 0
// and 4,000,000 in a take of 10,000,000 µs give the spans 0 to 4,000,000 and 4,000,000 to
// 10,000,000.
Result<TakeInputs> TakeInputs::from_encoded(const fs::path& video, uint32_t width, uint32_t height,
                                            uint64_t duration_us, const std::vector<RegionRecord>& records) {
    TakeInputs t;
    for (size_t i = 0; i < records.size(); ++i) {
        const RegionRecord& r = records[i];
        BubbleSpan span;
        // Four zeros mean that no bubble is shown. A rectangle with just some zeros, such as x = 5
        // with width 0, is kept as a region and then fails in `validate`.
        if (!(r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0)) {
            span.region = PixelRect{TRY(to_u32(r.x)), TRY(to_u32(r.y)), TRY(to_u32(r.width)), TRY(to_u32(r.height))};
        }
        span.start_us = TRY(to_u64(r.time_us));
        // Times out of order are not noticed here; they make a span that ends before it starts,
        // which `validate` rejects.
        span.end_us = i + 1 < records.size() ? TRY(to_u64(records[i + 1].time_us)) : duration_us;
        t.bubble.push_back(span);
    }
    t.recording = TRY(RecordingIdentity::of(video));
    t.width = width;
    t.height = height;
    t.duration_us = duration_us;
    // The same numbering that the clock document records: microphone on track 1, system on track
    // 2.
    t.audio = AudioLayout{AudioLayout::Separate{1, 2}};
    t.clean_video_track = 1;
    t.driving = DrivingInput::CompositedBubble;
    // Catches a first record that does not start at 0, and an empty list, which covers nothing.
    TRY(t.validate());
    return t;
}

Result<void> TakeInputs::validate() const {
    if (schema != kInputSchema) return failf("unsupported persona input schema: {}", schema);
    if (width == 0 || height == 0 || duration_us == 0) {
        return fail("persona inputs require nonzero encoded dimensions and duration");
    }
    // Track 0 is the original composite.
    if (clean_video_track == 0) return fail("clean screen track must differ from the original composite");
    // A SHA-256 digest in hex has 64 digits; a wrong length already makes the result false,
    // whatever the characters.
    bool hex = recording.sha256.size() == 64;
    for (char c : recording.sha256) hex = hex && is_hex(c);
    if (recording.size_bytes == 0 || !hex) return fail("invalid original recording identity");
    if (auto* s = std::get_if<AudioLayout::Separate>(&audio.value); s && s->microphone_track == s->system_track) {
        return fail("microphone and system tracks must be distinct");
    }
    // The end of the timeline covered so far. Each span must start exactly there, so the spans are
    // in order without gaps or overlaps.
    uint64_t running = 0;
    for (const BubbleSpan& s : bubble) {
        if (s.start_us != running || !(s.start_us < s.end_us) || s.end_us > duration_us) {
            return fail("bubble timeline has a gap, overlap, or invalid interval");
        }
        if (s.region) {
            const PixelRect& r = *s.region;
            // Added in 64 bits: x = 4294967295 with width 1 would wrap to 0 in 32 bits and seem to
            // lie inside the video.
            uint64_t right = uint64_t(r.x) + r.width, bottom = uint64_t(r.y) + r.height;
            if (r.width < 1 || r.height < 1 || right > width || bottom > height || right > UINT32_MAX ||
                bottom > UINT32_MAX) {
                return fail("bubble region is empty or outside the encoded video");
            }
        }
        running = s.end_us;
    }
    // An empty list ends here as well, since 0 cannot equal the nonzero duration.
    if (running != duration_us) return fail("bubble timeline does not cover the full recording");
    return {};
}

Result<std::string> to_json(const TakeInputs& t) {
    // The ordered form keeps members in the order written here, where plain json would sort them
    // by name.
    ordered_json spans = ordered_json::array();
    for (const BubbleSpan& s : t.bubble) {
        spans.push_back({{"start_us", s.start_us}, {"end_us", s.end_us}, {"region", region_json(s.region)}});
    }
    ordered_json doc = {
        {"schema", t.schema},
        {"recording",
         identity_json(t.recording)},
        {"width", t.width},
        {"height", t.height},
        {"duration_us", t.duration_us},
        {"audio", audio_json(t.audio)},
        {"bubble", std::move(spans)},
        {"driving", "composited_bubble"},
        {"clean_video_track", t.clean_video_track},
    };
    return virodada::json::dump_pretty(doc);
}

ordered_json identity_json(const RecordingIdentity& id) {
    return {{"sha256", id.sha256}, {"size_bytes", id.size_bytes}, {"path", id.path.string()}};
}

// Checks that the members are present and of the right type. The digest's length and characters
// are checked in `validate`.
Result<RecordingIdentity> identity_from_json(const json& v) {
    if (!v.is_object()) return fail("recording identity must be an object");
    RecordingIdentity id;
    id.sha256 = TRY(virodada::json::req_string(v, "sha256"));
    auto size = TRY(virodada::json::field(v, "size_bytes", true));
    id.size_bytes = TRY(read_u64(*size, "size_bytes"));
    id.path = TRY(virodada::json::req_string(v, "path"));
    return id;
}

Result<TakeInputs> from_json(std::string_view text) {
    json doc = TRY(virodada::json::parse_strict(text));
    // The members come back in the order of this list, so m[0] is the schema and m[8] the clean
    // track; changing the list means renumbering the reads below.
    auto m = TRY(virodada::json::record_members(doc,
                                                {"schema", "recording", "width", "height", "duration_us", "audio",
                                                 "bubble", "driving", "clean_video_track"},
                                                9, "persona inputs"));
    TakeInputs t;
    if (!m[0]->is_string()) return fail("`schema` must be a string");
    t.schema = m[0]->get<std::string>();
    t.recording = TRY(identity_from_json(*m[1]));
    t.width = TRY(read_u32(*m[2], "width"));
    t.height = TRY(read_u32(*m[3], "height"));
    t.duration_us = TRY(read_u64(*m[4], "duration_us"));
    t.audio = TRY(read_audio(*m[5]));
    if (!m[6]->is_array()) return fail("`bubble` must be an array");
    for (const json& s : *m[6]) t.bubble.push_back(TRY(read_span(s)));
    t.driving = TRY(read_driving(*m[7]));
    t.clean_video_track = TRY(read_u32(*m[8], "clean_video_track"));
    return t;
}

Result<fs::path> TakeInputs::save() const {
    TRY(validate());
    // Done before anything is written, so that a sidecar is not made for a recording that has
    // changed since its identity was taken.
    TRY(RecordingIdentity::verify_unchanged(recording));
    if (recording.path.stem().empty()) return fail("recording has no file stem");
    fs::path target = recordings::layout::metadata_path(recording.path, kInputFile);
    // The portable path goes into a copy; this object keeps the path it was verified with.
    TakeInputs copy = *this;
    if (auto rel = recordings::layout::source_path(recording.path)) copy.recording.path = *rel;
    std::string text = TRY(to_json(copy));
    text.push_back('\n');
    // The same limit that `load` reads with, so a file that was written is not later refused for
    // its size. The final newline counts.
    if (text.size() > kInputLimit) return fail("persona input timeline exceeds the sidecar size limit");
    TRY_CTX(transcript::fsio::write_new_atomic(target, text), "save persona inputs");
    return target;
}

Result<TakeInputs> TakeInputs::load(const fs::path& video) {
    std::error_code ec;
    // Resolves links first, so the sidecar is looked for beside the real recording and not beside
    // a link to it. This fails if the video does not exist.
    fs::path canonical = fs::canonical(video, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context("resolve selected recording"));
    if (canonical.stem().empty()) return fail("recording has no file stem");
    fs::path sidecar = recordings::layout::metadata_path(canonical, kInputFile);
    auto text = sys::read_small_file(sidecar, kInputLimit);
    if (!text) {
        // These two cases get their own message; other read errors, such as a missing file, share
        // the advice below.
        if (text.error().kind() == sys::kNotRegularFile) return fail("persona inputs must be a regular file");
        if (text.error().kind() == sys::kFileTooLarge) return fail("persona input sidecar exceeds the size limit");
        return std::unexpected(std::move(text).error().add_context(fmt::format(
            "This video has no readable persona inputs at {}. Record a new take with features.persona enabled",
            sidecar.string())));
    }
    TakeInputs t = TRY_CTX(from_json(*text), "parse persona inputs");
    // Must follow the parse, which accepts records whose spans, tracks or digest break the rules.
    TRY(t.validate());
    // The stored path may be relative or out of date after a move. It is replaced before the
    // identity check, so that the check is made on the video the caller selected.
    t.recording.path = canonical;
    TRY(RecordingIdentity::verify_unchanged(t.recording));
    return t;
}

}  // namespace virodada::persona::inputs
