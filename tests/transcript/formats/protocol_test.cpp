// The request file and the checks of the helper's event stream.

#include "transcript/protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"

namespace virodada::transcript::protocol {
namespace {

using nlohmann::json;
using vd_test::TempDir;

// The model and VAD revisions that a native accepted event is held against. accepted() carries the
// same two strings, so a case that changes one of them is refused.
const Pins kPins{"sha256:model", "sha256:vad"};
// Two seconds in microseconds, given to the native validator as the input's length. A native
// completed event must repeat it exactly: 2'000'001 is refused.
constexpr int64_t kExpected = 2'000'000;

// Builds one event with the four shared keys. extra is merged last, so a key it repeats replaces
// the shared value.
json line(uint64_t seq, const char* type, json extra = json::object()) {
    json j = {{"protocol", "virodada-transcript/v1"}, {"job_id", "clip-0123456789ab-a1"}, {"seq", seq}, {"type", type}};
    j.update(extra);
    return j;
}
json accepted(uint64_t seq = 0) {
    return line(seq, "accepted",
                {{"provider", "sherpa-parakeet"}, {"model_id", "parakeet"}, {"model_revision", "sha256:model"},
                 {"runtime_revision", "rt"}, {"vad_revision", "sha256:vad"}, {"segmentation_revision", "seg"},
                 {"timing", "utterance"}});
}
json segment(uint64_t seq, int n, int64_t start, int64_t end) {
    return line(seq, "segment", {{"segment_id", fmt::format("s{}", n)}, {"start_us", start}, {"end_us", end},
                                 {"text", "hi"}, {"final", true}, {"timing", "utterance"}});
}
// The outcome follows from the count, 0 giving no_speech, so events built here agree with
// themselves.
json completed(uint64_t seq, int count, int64_t duration = kExpected) {
    return line(seq, "completed", {{"duration_us", duration}, {"segment_count", count},
                                   {"outcome", count ? "speech" : "no_speech"}});
}

// Feeds the lines; the message of the first refused one, or "" when all pass.
std::string feed(StreamValidator v, const std::vector<std::string>& lines) {
    // The validator remembers earlier lines, so order matters: seq, the accepted event and the
    // last segment's end are checked against what came before. It is passed by value, so each call
    // starts from the state it was given.
    for (const auto& l : lines) {
        auto e = v.parse_line(l);
        if (!e) return fmt::format("{:#}", e.error());
    }
    return "";
}

std::vector<std::string> dumps(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const json& j : lines) out.push_back(j.dump());
    return out;
}

TEST(StreamValidator, NativeStreams) {
    auto with = [](json j, const char* key, json value) {
        j[key] = value;
        return j;
    };
    struct Case {
        const char* name;
        std::vector<json> lines;
        std::string message;
    };
    // Segments may touch but not overlap: in the whole run s2 starts at 100, where s1 ends, and
    // ends exactly at kExpected, while a start at 50 after an end at 100 is refused. A failed
    // event may come first, without accepted; progress may not.
    const std::vector<Case> cases = {
        {"a whole run", {accepted(), line(1, "progress", {{"consumed_us", 10}, {"duration_us", kExpected}}),
                         segment(2, 1, 0, 100), segment(3, 2, 100, kExpected), completed(4, 2)}, ""},
        {"failure first", {line(0, "failed", {{"code", "model_missing"}, {"message", "m"}, {"retryable", false}})}, ""},
        {"other model", {with(accepted(), "model_revision", "sha256:other")},
         "native accepted event does not match the selected model"},
        {"no provenance", {with(accepted(), "vad_revision", " ")}, "native accepted event lacks provenance"},
        {"progress first", {line(0, "progress", {{"consumed_us", 0}, {"duration_us", kExpected}})},
         "progress event before accepted"},
        {"second accepted", {accepted(), accepted(1)}, "a second accepted event"},
        {"after the end", {accepted(), completed(1, 0), line(2, "cancelled")}, "event after the terminal event"},
        {"seq gap", {accepted(), completed(2, 0)}, "event seq 2, want 1"},
        {"other job", {with(accepted(), "job_id", "x")}, R"(event job_id "x", want "clip-0123456789ab-a1")"},
        {"other protocol", {with(accepted(), "protocol", "zorvic-transcript/v1")},
         R"(event protocol "zorvic-transcript/v1", want "virodada-transcript/v1")"},
        {"duration off by one", {accepted(), completed(1, 0, kExpected + 1)}, "native duration differs from input"},
        {"overlapping segment", {accepted(), segment(1, 1, 0, 100), segment(2, 2, 50, 150)},
         "native segment has an invalid ID, text or interval"},
        {"segment past the input", {accepted(), segment(1, 1, 0, kExpected + 1)},
         "native segment has an invalid ID, text or interval"},
        {"count mismatch", {accepted(), segment(1, 1, 0, 100), line(2, "completed", {{"duration_us", kExpected},
                                                                                    {"segment_count", 2},
                                                                                    {"outcome", "speech"}})},
         "completed event claims 2 segments, 1 were sent"},
        {"bare failure", {line(0, "failed", {{"code", "x"}, {"message", "m"}})}, "incomplete native failure"},
        {"unknown type", {accepted(), line(1, "hello")}, R"(unknown event type "hello")"},
        {"repeated key", {}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(feed(StreamValidator(true, kExpected, "clip-0123456789ab-a1", kPins), dumps(c.lines)), c.message)
            << c.name;
    }
    // Written as raw text because a json object holds one value per key, so line() could not
    // produce the repeated protocol.
    std::string dup = R"({"protocol":"virodada-transcript/v1","protocol":"x","job_id":"j","seq":0,"type":"accepted"})";
    EXPECT_EQ(feed(StreamValidator(true, kExpected, "j", kPins), {dup}),
              "parse event line: " + dup + ": duplicate field `protocol`");
}

TEST(StreamValidator, ExternalModeAndLineCap) {
    auto external = [](json j) {
        j["protocol"] = "zorvic-transcript/v1";
        return j;
    };
    // Overlapping segments pass in external mode as long as starts do not go back.
    json acc = external(line(0, "accepted", {{"provider", "p"}, {"model_id", "m"}, {"timing", "utterance"}}));
    // Starts run 0, 50, 40. The second lies inside s1, which ends at 100, and passes; the third
    // goes back behind 50 and is refused. The accepted event names no revisions, and external mode
    // takes it although kPins is given.
    EXPECT_EQ(feed(StreamValidator(false, std::nullopt, "clip-0123456789ab-a1", kPins),
                   dumps({acc, external(segment(1, 1, 0, 100)), external(segment(2, 2, 50, 150)),
                          external(segment(3, 3, 40, 150))})),
              "segment s3 starts at 40, before the previous 50");

    StreamValidator v(false, std::nullopt, "j", kPins);
    // The cap counts the newline: 1048576 bytes without one are reported as 1048577.
    EXPECT_EQ(v.parse_line(std::string(kLineCap, 'x')).error().message(),
              "event line of 1048577 bytes exceeds the 1048576 byte cap");
    // With its newline this line is exactly at the cap, so it reaches the JSON parser, which
    // refuses the blank text.
    EXPECT_TRUE(v.parse_line(std::string(kLineCap - 1, ' ') + "\n").error().message().starts_with("parse event line"));
}

TEST(Request, WrittenAndReadBack) {
    TempDir dir;
    Request r = Request::make("clip-0123456789ab-a1", dir / "a.wav", std::nullopt);
    auto text = r.to_json();
    ASSERT_TRUE(text);
    // Key order, indent and the final newline are part of the check; doubled braces are fmt's
    // escape for one. The shell helpers in the pipeline test find the job ID in this layout with
    // sed, which relies on the space after the colon and the comma after the value.
    EXPECT_EQ(*text, fmt::format(R"({{
  "protocol": "zorvic-transcript/v1",
  "job_id": "clip-0123456789ab-a1",
  "input": {{
    "path": "{}",
    "format": "wav_pcm_s16le",
    "sample_rate_hz": 16000,
    "channels": 1,
    "timeline_origin_us": 0
  }},
  "provider": "configured",
  "timing": "utterance",
  "diarization": false,
  "allow_model_download": false
}}
)", (dir / "a.wav").native()));
    // Reading must put up with a key it does not know, and with dump()'s compact layout in place
    // of the indented one.
    json extra = json::parse(*text);
    extra["unknown"] = 1;
    vd_test::write_file(dir / "req.json", extra.dump());
    auto back = Request::read(dir / "req.json");
    ASSERT_TRUE(back) << fmt::format("{:#}", back.error());
    EXPECT_EQ(back->job_id, r.job_id);
    EXPECT_FALSE(back->model_dir);

    // The native mode measures the input WAV.
    r.protocol = std::string(kNative);
    // 45 bytes leave one byte after the 44 byte header, half a 16-bit sample. 32000 bytes are
    // 16000 samples, one second at 16 kHz. The file is only zero bytes, so the length comes from
    // its size and not from header fields.
    for (auto [size, message] : {std::pair<size_t, std::string>{45, "invalid native WAV size"},
                                 {44 + 32000, ""}}) {
        vd_test::write_file(dir / "a.wav", std::string(size, '\0'));
        auto v = StreamValidator::for_request(r, kPins);
        EXPECT_EQ(v ? "" : v.error().message(), message);
        if (v) EXPECT_EQ(v->expected_duration(), 1'000'000);
    }
    EXPECT_EQ(native_wav_duration(44 + kMaxWavData).value_or(0), 28'800'000'000);
    // Two bytes past the eight hours accepted above. They keep the data a whole number of samples,
    // so the refusal comes from the limit and not from the size check.
    EXPECT_EQ(native_wav_duration(46 + kMaxWavData).error().message(), "native WAV exceeds duration limit");
    EXPECT_EQ(native_wav_duration(46).value_or(0), 63);  // one sample, rounded up
}

}  // namespace
}  // namespace virodada::transcript::protocol
