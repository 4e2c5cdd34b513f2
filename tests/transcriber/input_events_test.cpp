// Request and WAV checks, the event writer's rules and the model check, in
// process.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "libs/virodada-transcriber/events.hpp"
#include "libs/virodada-transcriber/input.hpp"
#include "libs/virodada-transcriber/models.hpp"
#include "libs/virodada-transcriber/text.hpp"
#include "testing/temp_dir.hpp"
#include "transcriber/support.hpp"

namespace vt = vd_transcriber_test;
namespace in = virodada_transcriber::input;
namespace ev = virodada_transcriber::events;
namespace models = virodada_transcriber::models;
using nlohmann::json;

namespace {

// The shape of a model revision as the requests use it: "sha256:" and 64 hex digits. The same
// constant goes into base_request and into validate, so an unedited request names the expected
// revision and a case has to change it to be refused.
const std::string kRev = "sha256:" + std::string(64, 'a');

// A request that parses and validates as it stands; each case edits one copy, so a refusal can
// only come from that edit. The tests here do not create the two paths, which works because parse
// and validate judge the text of a request, not the disk.
json base_request() { return vt::request("/tmp/a.wav", "/tmp/model", kRev); }

}  // namespace

// The accepted form is "en" in either case, alone or followed by a hyphen and a region of two
// letters or three digits. A script such as "Latn", a further subtag, an underscore, a mixed
// region like "1a" or a fourth digit makes the tag fail.
TEST(TranscriberInput, EnglishTags) {
    for (const char* ok : {"en", "EN", "en-US", "en-gb", "en-001", "En-us"}) EXPECT_TRUE(in::english(ok)) << ok;
    for (const char* bad : {"", "e", "eng", "english", "en-", "en-Latn", "en-US-x", "fr", "en_US", "en-1a", "en-0001"}) {
        EXPECT_FALSE(in::english(bad)) << bad;
    }
}

// Each case edits the JSON object, dumps it and parses the text again. Structural faults share the
// single message "invalid request JSON", while a well-typed but unacceptable job ID gets its own,
// so the exact message shows which stage refused.
TEST(TranscriberInput, RequestParsing) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        const char* error;  // nullptr: accepted
    };
    // A null or absent language is fine, but any other key is required and unknown keys are
    // refused at both levels. 70000 lies above 65535, the largest 16-bit value, so it must be
    // refused and not wrapped. The job ID cases pin the length limit at 128 and refuse control
    // characters even beyond ASCII: U+0085 is the two bytes C2 85, while the accented letter, also
    // two bytes, passes. That literal is split before "b" because a hex escape would otherwise
    // take the "b" as another digit.
    std::vector<Case> cases = {
        {"valid", [](json&) {}, nullptr},
        {"language null", [](json& j) { j["language"] = nullptr; }, nullptr},
        {"language missing", [](json& j) { j.erase("language"); }, nullptr},
        {"extra key", [](json& j) { j["extra"] = 1; }, "invalid request JSON"},
        {"extra input key", [](json& j) { j["input"]["extra"] = 1; }, "invalid request JSON"},
        {"missing key", [](json& j) { j.erase("timing"); }, "invalid request JSON"},
        {"wrong type", [](json& j) { j["diarization"] = "no"; }, "invalid request JSON"},
        {"channels out of range", [](json& j) { j["input"]["channels"] = 70000; }, "invalid request JSON"},
        {"negative rate", [](json& j) { j["input"]["sample_rate_hz"] = -1; }, "invalid request JSON"},
        {"float rate", [](json& j) { j["input"]["sample_rate_hz"] = 16000.5; }, "invalid request JSON"},
        {"job id 128", [](json& j) { j["job_id"] = std::string(128, 'x'); }, nullptr},
        {"job id 129", [](json& j) { j["job_id"] = std::string(129, 'x'); }, "invalid job ID"},
        {"job id empty", [](json& j) { j["job_id"] = ""; }, "invalid job ID"},
        {"job id tab", [](json& j) { j["job_id"] = "a\tb"; }, "invalid job ID"},
        {"job id U+0085", [](json& j) { j["job_id"] = "a\xc2\x85" "b"; }, "invalid job ID"},
        {"job id accent", [](json& j) { j["job_id"] = "caf\xc3\xa9"; }, nullptr},
    };
    for (const auto& c : cases) {
        json j = base_request();
        c.edit(j);
        auto r = in::Request::parse(j.dump());
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : fmt::format("{:#}", r.error()));
        } else {
            // ASSERT leaves the test here, because the next line calls error(), which is only
            // valid on a failed result.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
    // Duplicates are only visible in the text.
    std::string dup = base_request().dump();
    // A json object holds one value per key, so the second "timing" has to be spliced into the
    // dumped text. Index 1 is just behind the opening brace.
    dup.insert(1, "\"timing\":\"utterance\",");
    EXPECT_FALSE(in::Request::parse(dup).has_value());
    std::string dup_in = base_request().dump();
    // The searched text is 9 characters long, so adding 9 lands just behind the inner brace. It
    // depends on dump() writing no spaces. Duplicates must be refused inside "input" as well as at
    // the top level.
    dup_in.insert(dup_in.find("\"input\":{") + 9, "\"channels\":1,");
    EXPECT_FALSE(in::Request::parse(dup_in).has_value());
}

// Every case here must parse; only validate refuses it, and it answers with an error code, or
// nullopt for an acceptable request. A new case that breaks the JSON shape belongs in
// RequestParsing instead.
TEST(TranscriberInput, RequestValidation) {
    struct Case {
        std::function<void(json&)> edit;
        std::optional<std::string> code;
    };
    // The case with both two channels and a timeline origin of 1 fixes the precedence: alone they
    // give input_format_mismatch and invalid_request, together invalid_request must win. The
    // language pair shows that a tag the parser lets through is still judged here, "en_US" refused
    // and "en-us" accepted.
    std::vector<Case> cases = {
        {[](json&) {}, std::nullopt},
        {[](json& j) { j["protocol"] = "virodada-transcript/v2"; }, "unsupported_protocol"},
        {[](json& j) { j["provider"] = "whisper"; }, "unsupported_capability"},
        {[](json& j) { j["diarization"] = true; }, "unsupported_capability"},
        {[](json& j) { j["language"] = "en_US"; }, "unsupported_capability"},
        {[](json& j) { j["language"] = "en-us"; }, std::nullopt},
        {[](json& j) { j["allow_model_download"] = true; }, "invalid_request"},
        {[](json& j) { j["model_revision"] = "sha256:" + std::string(64, 'b'); }, "invalid_request"},
        {[](json& j) { j["model_dir"] = "relative/model"; }, "invalid_request"},
        {[](json& j) { j["input"]["timeline_origin_us"] = 1; }, "invalid_request"},
        {[](json& j) { j["input"]["channels"] = 2; }, "input_format_mismatch"},
        {[](json& j) { j["input"]["channels"] = 2; j["input"]["timeline_origin_us"] = 1; }, "invalid_request"},
        {[](json& j) { j["input"]["format"] = "flac"; }, "input_format_mismatch"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        json j = base_request();
        cases[i].edit(j);
        auto r = in::Request::parse(j.dump());
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_EQ(r->validate(kRev), cases[i].code) << i;
    }
}

// The limit is inclusive: a file of exactly kRequestLimit bytes is read, one byte more is refused.
// Trailing spaces are legal JSON, so padding changes the size and nothing else.
TEST(TranscriberInput, RequestFileLimits) {
    vd_test::TempDir t;
    std::string body = base_request().dump();
    vd_test::write_file(t / "exact.json", body + std::string(in::kRequestLimit - body.size(), ' '));
    EXPECT_TRUE(in::Request::read(t / "exact.json").has_value());
    vd_test::write_file(t / "over.json", body + std::string(in::kRequestLimit + 1 - body.size(), ' '));
    auto over = in::Request::read(t / "over.json");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "request exceeds 1 MiB");
    // No such file exists, so this message also shows that the path is judged before anything is
    // opened.
    EXPECT_EQ(in::Request::read("rel.json").error().message(), "expected an absolute path");
    // The link points at the request that was just accepted, so only its being a link can cause
    // the refusal.
    std::filesystem::create_symlink(t / "exact.json", t / "link.json");
    EXPECT_EQ(in::Request::read(t / "link.json").error().message(), "open regular input file");
}

// Each case damages one property of a good file and expects the message for exactly that property.
// A file with no samples is valid: its total is 0 and finish succeeds without a read.
TEST(TranscriberInput, WavChecks) {
    vd_test::TempDir t;
    vt::write_wav(t / "empty.wav", {});
    auto empty = in::Wav::open(t / "empty.wav");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->total(), 0u);
    EXPECT_TRUE(empty->finish().has_value());

    vt::write_wav(t / "ok.wav", std::vector<int16_t>(1000, 7));
    std::string ok = vd_test::read_file(t / "ok.wav");
    // Overwrites bytes in place and keeps the length, so a patched header field never also causes
    // a file length error by moving data.
    auto patched = [&](size_t off, std::string bytes) {
        std::string s = ok;
        s.replace(off, bytes.size(), bytes);
        return s;
    };
    // WAV header numbers are little-endian, so the lowest byte comes first: 48000 is 0xBB80 and
    // becomes 80 BB 00 00.
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    struct Case {
        const char* name;
        std::string content;
        const char* error;
    };
    // Puts a LIST chunk between the 36 bytes of RIFF and format header and the data chunk.
    // Ordinary WAV readers skip such a chunk; here the header must have the one fixed 44-byte
    // layout.
    std::string chunk = ok.substr(0, 36) + "LIST" + le32(4) + "abcd" + ok.substr(36);
    // The good file has 1000 samples, so 2000 data bytes behind the 44-byte header. With the data
    // size patched to 1999 the file length no longer fits either, yet the message must be about
    // the partial sample, so that check has to come first.
    std::vector<Case> cases = {
        {"short header", ok.substr(0, 30), "truncated WAV header"},
        {"not RIFF", patched(0, "RIFX"), "expected Virodada canonical RIFF/WAVE"},
        {"extra chunk", chunk, "expected Virodada canonical RIFF/WAVE"},
        {"48 kHz", patched(24, le32(48000)), "expected mono 16 kHz signed 16-bit PCM"},
        {"stereo", patched(22, std::string{2, 0}), "expected mono 16 kHz signed 16-bit PCM"},
        {"odd data", patched(40, le32(1999)), "partial PCM sample"},
        {"one byte longer", ok + "x", "WAV length differs from header"},
        {"riff size", patched(4, le32(5)), "invalid RIFF length"},
    };
    for (const auto& c : cases) {
        vd_test::write_file(t / "case.wav", c.content);
        auto r = in::Wav::open(t / "case.wav");
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // Eight hours and two bytes, as a sparse file.
    std::string big = patched(40, le32(921'600'002));
    // Only the header is written out; truncate then extends the file to full length without
    // storing the zeros. Eight hours are 28,800 s at 32,000 bytes a second, 921,600,000 bytes, and
    // two more make one sample too many. The RIFF size is data plus 36, and all lengths must
    // agree, or another length check could answer instead of the limit.
    big = big.substr(0, 44);
    big.replace(4, 4, le32(921'600'002 + 36));
    vd_test::write_file(t / "big.wav", big);
    ASSERT_EQ(truncate((t / "big.wav").c_str(), 44 + 921'600'002), 0);
    EXPECT_EQ(in::Wav::open(t / "big.wav").error().message(), "exceeds eight-hour transcript limit");
}

// finish has to notice a file that changed between open and the end of reading. Every sample is
// read before the change is made, so incomplete reading cannot be the cause of the failure.
TEST(TranscriberInput, WavChangedDuringRecognition) {
    vd_test::TempDir t;
    std::vector<int16_t> buf(1000);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        const char* error;
    };
    // The append usually moves the modification time too, yet growth must be the reported reason.
    // The second case leaves size and content alone: UTIME_OMIT keeps the access time, and the
    // modification time is set to 12345 seconds after the epoch.
    std::vector<Case> cases = {
        {"grew", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "xx"; }, "WAV grew during recognition"},
        {"touched", [](const std::filesystem::path& p) {
             struct timespec ts[2] = {{0, UTIME_OMIT}, {12345, 0}};
             utimensat(AT_FDCWD, p.c_str(), ts, 0);
         }, "WAV changed"},
    };
    for (const auto& c : cases) {
        // Written afresh and opened in each round, so the change made by the previous case is not
        // carried over.
        vt::write_wav(t / "a.wav", std::vector<int16_t>(1000, 1));
        auto w = in::Wav::open(t / "a.wav");
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(w->read_samples(buf.data(), 1000).has_value());
        c.change(t / "a.wav");
        auto r = w->finish();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // Nothing touches this file; reading 5 of its 10 samples is enough for finish to fail.
    vt::write_wav(t / "b.wav", std::vector<int16_t>(10, 1));
    auto w = in::Wav::open(t / "b.wav");
    ASSERT_TRUE(w->read_samples(buf.data(), 5).has_value());
    EXPECT_EQ(w->finish().error().message(), "WAV not completely consumed");
}

// Trimming works on Unicode spaces, not just ASCII: U+3000 and U+00A0 go from the ends, and U+2003
// alone leaves an empty string. The space between the words stays, and so does a final two-byte
// letter.
TEST(TranscriberText, TrimsUnicodeSpace) {
    EXPECT_EQ(virodada_transcriber::text::trim("  \xe3\x80\x80hello world\xc2\xa0\n"), "hello world");
    EXPECT_EQ(virodada_transcriber::text::trim("\xe2\x80\x83"), "");
    EXPECT_EQ(virodada_transcriber::text::trim("caf\xc3\xa9"), "caf\xc3\xa9");
}

// Lets an Events writer write to a real file and reads the result back by path. The tests read
// while the writer is still alive, so an event must have reached the file by the time its call
// returns.
class EventsTest : public ::testing::Test {
protected:
    vd_test::TempDir dir;
    int fd = -1;
    // The file is new in each test because the directory is, so there is nothing to truncate. The
    // descriptor stays open until TearDown and must outlive the writer made from it.
    void SetUp() override { fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); }
    void TearDown() override { ::close(fd); }
    // Borrows the line parser of Run by filling in only its output.
    std::vector<json> lines() {
        vt::Run r;
        r.out = vd_test::read_file(dir / "out");
        return r.events();
    }
    // The total is a count of samples at 16 kHz, not a time; the writer turns it into microseconds
    // itself.
    ev::Events make(uint64_t total) { return ev::Events(fd, "job-a1", total, {kRev, "sha256:" + std::string(64, 'c')}); }
};

// Empty input still goes through the whole sequence of accepted, progress and completed. With no
// segment written the outcome is "no_speech", and seq counts from 0 over all event types.
TEST_F(EventsTest, ZeroSampleInput) {
    auto e = make(0);
    ASSERT_TRUE(e.accepted());
    ASSERT_TRUE(e.progress(0));
    ASSERT_TRUE(e.completed());
    auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0]["type"], "accepted");
    EXPECT_EQ(l[0]["segmentation_revision"], ev::kSegmentationRevision);
    EXPECT_EQ(l[1]["consumed_us"], 0);
    EXPECT_EQ(l[1]["duration_us"], 0);
    EXPECT_EQ(l[2]["segment_count"], 0);
    EXPECT_EQ(l[2]["outcome"], "no_speech");
    for (size_t i = 0; i < l.size(); ++i) {
        EXPECT_EQ(l[i]["seq"], i);
        EXPECT_EQ(l[i]["protocol"], "virodada-transcript/v1");
        EXPECT_EQ(l[i]["job_id"], "job-a1");
    }
}

// One sample lasts 62.5 µs, so odd positions need rounding. Starts and consumed time round down,
// ends and duration round up: sample 1 gives 62, sample 3 gives 188 from 187.5, and 16,001 samples
// give 1,000,062 consumed of 1,000,063.
TEST_F(EventsTest, RoundingAndKeyOrder) {
    auto e = make(16'001);
    ASSERT_TRUE(e.accepted());
    ASSERT_TRUE(e.segment(1, 3, "hi \"there\""));
    ASSERT_TRUE(e.progress(16'001));
    ASSERT_TRUE(e.completed());
    std::string raw = vd_test::read_file(dir / "out");
    auto l = lines();
    EXPECT_EQ(l[1]["start_us"], 62);
    EXPECT_EQ(l[1]["end_us"], 188);
    EXPECT_EQ(l[1]["segment_id"], "s1");
    EXPECT_EQ(l[2]["consumed_us"], 1'000'062);
    EXPECT_EQ(l[2]["duration_us"], 1'000'063);
    EXPECT_EQ(l[3]["outcome"], "speech");
    // Takes the second line as raw text, because parsing it would lose the key order and the
    // escaping that are compared here. Keys must come in alphabetical order.
    std::string seg_line = raw.substr(raw.find('\n') + 1);
    seg_line = seg_line.substr(0, seg_line.find('\n'));
    EXPECT_EQ(seg_line,
              "{\"end_us\":188,\"final\":true,\"job_id\":\"job-a1\",\"protocol\":\"virodada-transcript/v1\","
              "\"segment_id\":\"s1\",\"seq\":1,\"start_us\":62,\"text\":\"hi \\\"there\\\"\",\"timing\":\"utterance\","
              "\"type\":\"segment\"}");
}

// A refused call must leave no trace: it writes no line, uses up no seq or segment number and
// moves neither the progress nor the end of the last cue. The calls build on each other, so their
// order matters.
TEST_F(EventsTest, RefusalsLeaveTheWriterUsable) {
    auto e = make(100'000);
    EXPECT_EQ(e.progress(1).error().message(), "invalid progress");  // before accepted
    ASSERT_TRUE(e.accepted());
    EXPECT_EQ(e.accepted().error().message(), "duplicate accepted");
    ASSERT_TRUE(e.progress(500));
    EXPECT_EQ(e.progress(499).error().message(), "invalid progress");
    EXPECT_EQ(e.progress(100'001).error().message(), "invalid progress");
    EXPECT_EQ(e.completed().error().message(), "incomplete input");
    // Ends at 21 × 62.5 = 1312.5 µs, rounded up to 1313. A segment starting at sample 21 does not
    // overlap in samples, but its start rounds down to 1312 and would lie before that end. Sample
    // 22 starts at 1375 and is fine.
    ASSERT_TRUE(e.segment(10, 21, "a"));
    EXPECT_EQ(e.segment(21, 21, "b").error().message(), "invalid segment interval");
    EXPECT_EQ(e.segment(20, 30, "b").error().message(), "invalid segment interval");
    EXPECT_EQ(e.segment(21, 30, "b").error().message(), "rounded segment overlaps previous cue");
    EXPECT_EQ(e.segment(22, 30, " \n").error().message(), "empty segment text");
    EXPECT_EQ(e.segment(22, 100'001, "b").error().message(), "invalid segment interval");
    ASSERT_TRUE(e.segment(22, 30, "b"));
    // A failure may end the stream with most of the input unconsumed, which completed may not.
    // After it no other event is taken.
    ASSERT_TRUE(e.failed("decode_failed", "boom"));
    EXPECT_EQ(e.cancelled().error().message(), "event after terminal");
    auto l = lines();
    // Accepted, one progress, two segments and the failure. The second segment is "s2" and the
    // last seq is 4 in spite of the refusals in between.
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[3]["segment_id"], "s2");
    EXPECT_EQ(l[4]["retryable"], false);
    EXPECT_EQ(l[4]["seq"], 4);
}

// With the read end closed, a write to the pipe fails with EPIPE; SIGPIPE has to be ignored first,
// or it would kill the test process. After a failed write the writer counts as finished, so even a
// cancellation is refused.
TEST(TranscriberEvents, WriteFailureClosesTheWriter) {
    ::signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ::close(p[0]);
    ev::Events e(p[1], "j", 0, {kRev, kRev});
    EXPECT_FALSE(e.accepted().has_value());
    EXPECT_EQ(e.cancelled().error().message(), "event after terminal");
    ::close(p[1]);
}

TEST(TranscriberEvents, LineCap) {
    vd_test::TempDir t;
    int fd = ::open((t / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ev::Events e(fd, "j", 1000, {kRev, kRev});
    ASSERT_TRUE(e.accepted());
    // The text alone is as long as the cap, so the JSON around it takes the line over. The same
    // interval is accepted next, which shows that the refused segment did not move the end of the
    // last cue.
    EXPECT_EQ(e.segment(0, 10, std::string(ev::kLineCap, 'x')).error().message(), "event exceeds line cap");
    EXPECT_TRUE(e.segment(0, 10, "fits"));
    ::close(fd);
}

// Each test gets its own tiny store, with pins that match the files just written. Tests may
// therefore damage the files freely.
class ModelCheckTest : public ::testing::Test {
protected:
    vd_test::TempDir root;
    vt::Generation gen;
    void SetUp() override { gen = vt::make_generation(root.path()); }
    // Runs the capabilities check and hands back only its readiness part. On an error it records a
    // failure and returns null, so the caller's comparisons fail too.
    json readiness(const std::filesystem::path& dir) {
        auto doc = models::capabilities(dir, gen.pins);
        EXPECT_TRUE(doc.has_value());
        return doc ? (*doc)["readiness"] : json();
    }
};

TEST_F(ModelCheckTest, Readiness) {
    auto ready = readiness(gen.dir);
    // Compares the whole object, so a ready model must not carry a "detail" or any other key.
    EXPECT_EQ(ready, json({{"ready", true}, {"reason_code", "model_installed"}, {"missing", json::array()}}));

    std::filesystem::create_directory(root / "empty");
    // An empty directory is a normal answer, not an error: the document is still produced and says
    // that a download is required.
    auto empty = models::capabilities(root / "empty", gen.pins);
    EXPECT_EQ((*empty)["readiness"]["reason_code"], "model_missing");
    EXPECT_EQ((*empty)["readiness"]["missing"], json::array({"model_assets"}));
    EXPECT_EQ((*empty)["download_required"], true);

    // The link leads to the model that was just found ready, so only the link itself is refused.
    std::filesystem::create_directory_symlink(gen.dir, root / "link");
    auto link = readiness(root / "link");
    EXPECT_EQ(link["ready"], false);
    EXPECT_NE(link["detail"].get<std::string>().find("expected a directory, not a link"), std::string::npos);

    // Unlike a missing model, a relative path is an error of the call and yields no document.
    EXPECT_EQ(models::capabilities("relative", gen.pins).error().message(), "model directory must be absolute");
}

TEST_F(ModelCheckTest, CorruptFilesAndBusyLease) {
    // Same size, other content: passes the quick check, fails the full one.
    std::string tokens = vd_test::read_file(gen.dir / "tokens.txt");
    // The first byte becomes 'x', or 'y' if it already was 'x', so the content is sure to differ
    // while the size stays equal.
    std::string swapped = tokens;
    swapped[0] = swapped[0] == 'x' ? 'y' : 'x';
    vd_test::write_file(gen.dir / "tokens.txt", swapped);
    EXPECT_EQ(readiness(gen.dir)["ready"], true);
    std::atomic<bool> stop{false};
    // The second argument asks for the full check, which hashes the files; capabilities accepted
    // the same file a moment ago. The stop flag must be false here, or the check would end as
    // cancelled.
    auto full = models::check(gen.dir, true, stop, gen.pins);
    ASSERT_TRUE(std::holds_alternative<models::Failure>(full));
    EXPECT_EQ(std::get<models::Failure>(full).code, "model_corrupt");
    EXPECT_EQ(std::get<models::Failure>(full).message, "verify model asset tokens.txt: asset SHA-256 mismatch");

    // Half the file is enough for the quick check to notice by size. The file is present, so
    // "missing" stays empty and the detail names both sizes.
    vd_test::write_file(gen.dir / "tokens.txt", tokens.substr(0, tokens.size() / 2));
    auto truncated = readiness(gen.dir);
    EXPECT_EQ(truncated["reason_code"], "model_corrupt");
    EXPECT_EQ(truncated["missing"], json::array());
    EXPECT_EQ(truncated["detail"], "model asset tokens.txt has the wrong size: it is " +
                                       std::to_string(tokens.size() / 2) + " bytes, expected " +
                                       std::to_string(tokens.size()) + " bytes");
    // The good content must be back before the lease test, or the model would be corrupt as well
    // as busy.
    vd_test::write_file(gen.dir / "tokens.txt", tokens);

    // flock locks belong to the open file, not to the process, so this second descriptor conflicts
    // with the check's own lock even inside one process. LOCK_NB makes a lease that is already
    // held fail the test instead of hanging it.
    int lock = ::open((gen.dir / ".lease").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    auto busy = readiness(gen.dir);
    EXPECT_EQ(busy["reason_code"], "model_busy");  // a passing state, not a damaged model
    EXPECT_EQ(busy["detail"], "speech model is in use or another model operation is running");
    ::close(lock);

    // The model is whole and the lease free again, so the raised flag is the only reason left to
    // fail. A cancelled check also comes back as a Failure, told apart by its message.
    stop = true;
    auto cancelled = models::check(gen.dir, true, stop, gen.pins);
    ASSERT_TRUE(std::holds_alternative<models::Failure>(cancelled));
    EXPECT_NE(std::get<models::Failure>(cancelled).message.find("model operation cancelled"), std::string::npos);
}
