// The transcript files byte for byte, the WebVTT also read back by
// FFmpeg's own subtitle demuxer, and the JSON-lines file read back.

#include "transcript/render/render.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::transcript::render {
namespace {

using model::Segment;
using model::Transcript;
using vd_test::TempDir;

// The segments touch at 1'500'000, s2 needs escaping in WebVTT and ends between two milliseconds,
// and the duration runs past the last segment.
Transcript two_lines() {
    return {{{"s1", "Hello there.", 0, 1'500'000}, {"s2", "a < b & c", 1'500'000, 3'200'400}}, 4'000'000};
}

TEST(TranscriptFiles, TextAndWebVttByteForByte) {
    struct Case {
        const char* name;
        Transcript t;
        std::string text;
        std::string vtt;
    };
    // Text stamps count whole minutes without hours and drop fractions: 3725 s gives [62:05] and
    // 1.5 s gives [00:01]. A WebVTT end is rounded up to the next millisecond, 3'200'400 us to
    // 3.201, which keeps a 400 us cue from having no length. An ID that would read as a NOTE
    // comment or a timing arrow is replaced by the cue's position, while Notes stays. A blank line
    // ends a cue, so the line breaks in the text become a space there.
    const Case cases[] = {
        {"no speech", {{}, 5'000'000}, "No speech was recognized in this recording.\n", "WEBVTT\n"},
        {"two cues", two_lines(), "[00:00] Hello there.\n[00:01] a < b & c\n",
         "WEBVTT\n\ns1\n00:00:00.000 --> 00:00:01.500\nHello there.\n\n"
         "s2\n00:00:01.500 --> 00:00:03.201\na &lt; b &amp; c\n\n"},
        {"sub-millisecond cue", {{{"s1", "x", 0, 400}}, 1000}, "[00:00] x\n",
         "WEBVTT\n\ns1\n00:00:00.000 --> 00:00:00.001\nx\n\n"},
        {"an hour in", {{{" s1 ", "  late  ", 3'725'000'000, 3'726'000'000}}, 3'727'000'000}, "[62:05] late\n",
         "WEBVTT\n\ns1\n01:02:05.000 --> 01:02:06.000\nlate\n\n"},
        {"ids that cannot be cue ids",
         {{{"NOTE 1", "one\n\ntwo", 0, 1000}, {"a-->b", "b", 1000, 2000}, {"Notes", "c", 2000, 3000}}, 3000},
         "[00:00] one\n\ntwo\n[00:00] b\n[00:00] c\n",
         "WEBVTT\n\n1\n00:00:00.000 --> 00:00:00.001\none two\n\n2\n00:00:00.001 --> 00:00:00.002\nb\n\n"
         "Notes\n00:00:00.002 --> 00:00:00.003\nc\n\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_text(c.t, true), c.text) << c.name;
        EXPECT_EQ(to_vtt(c.t), c.vtt) << c.name;
    }
    // The flag asks for the time stamp before each segment; without it the lines hold the text
    // alone.
    EXPECT_EQ(to_text(two_lines(), false), "Hello there.\na < b & c\n");
}

// FFmpeg's WebVTT demuxer, converting to SubRip: the same cues at the same
// times, with the escaped text read back as it was (SubRip writes a comma
// before the milliseconds).
TEST(TranscriptFiles, FfmpegReadsTheWebVttBack) {
    TempDir dir;
    Transcript t = two_lines();
    // NOTE as a cue ID would turn the cue into a comment, so if to_vtt kept it, FFmpeg would
    // return two cues instead of three. The line break is there to be folded into a space.
    t.segments.push_back({"NOTE", "third\nline", 3'300'000, 3'900'000});
    vd_test::write_file(dir / "t.vtt", to_vtt(t));
    auto srt = sys::run_to_completion({"ffmpeg", "-v", "error", "-i", (dir / "t.vtt").string(), "-f", "srt", "-"});
    ASSERT_TRUE(srt) << fmt::format("{:#}", srt.error());
    ASSERT_TRUE(srt->status.success()) << srt->err;
    EXPECT_EQ(srt->out,
              "1\n00:00:00,000 --> 00:00:01,500\nHello there.\n\n"
              "2\n00:00:01,500 --> 00:00:03,201\na < b & c\n\n"
              "3\n00:00:03,300 --> 00:00:03,900\nthird line\n\n");
    // p=0 leaves out the section name, so a row holds only the numbers.
    auto probe = sys::run_to_completion({"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,duration_time",
                                         "-of", "csv=p=0", (dir / "t.vtt").string()});
    ASSERT_TRUE(probe && probe->status.success());
    // One packet per cue: its start and length in seconds.
    std::string cues = std::regex_replace(probe->out, std::regex(",?\n+"), ";");
    // The second length is 3.201 - 1.500 = 1.701, taken from the rounded end. The replacement
    // above turns each row's newline, and a comma just before it, into one semicolon.
    EXPECT_EQ(cues, "0.000000,1.500000;1.500000,1.701000;3.300000,0.600000;");
}

TEST(TranscriptFiles, JsonLinesWrittenAndReadBack) {
    TempDir dir;
    SidecarMeta meta;
    meta.job = "clip-0123456789ab";
    meta.attempt = "clip-0123456789ab-a1";
    meta.source = {std::string(64, 'a'), 7, "../../clip.mp4"};
    meta.protocol = "virodada-transcript/v1";
    meta.provider = "sherpa-parakeet";
    meta.model_id = "m";
    meta.model_revision = "r";
    meta.provenance = protocol::Provenance{"rt", "vad", "seg"};
    const fs::path path = dir / "clip.transcript.jsonl";
    ASSERT_TRUE(fsio::write_new_atomic_with(path, [&](fsio::BufWriter& w) { return render_jsonl(w, meta, two_lines()); }));
    const std::string text = vd_test::read_file(path);
    // Checked as text because comparing the parsed values further down does not show the key
    // order.
    EXPECT_TRUE(text.starts_with(R"({"type":"meta","schema":"virodada.transcript/v1","job":"clip-0123456789ab",)"
                                 R"("attempt":"clip-0123456789ab-a1","source":{"sha256":")"));
    EXPECT_TRUE(text.ends_with("{\"type\":\"segment\",\"id\":\"s2\",\"start_us\":1500000,\"end_us\":3200400,"
                               "\"text\":\"a < b & c\"}\n"
                               "{\"type\":\"summary\",\"duration_us\":4000000,\"segment_count\":2,\"outcome\":\"speech\"}\n"))
        << text;
    auto back = read_jsonl(path);
    ASSERT_TRUE(back) << fmt::format("{:#}", back.error());
    EXPECT_EQ(back->first, meta);
    EXPECT_EQ(back->second, two_lines());

    // Blank lines are skipped; broken files name what is wrong.
    const std::string meta_line = text.substr(0, text.find('\n') + 1);
    // A 10 us segment inside the 100 us that summary() claims. meta_line is real output, cut after
    // its first newline.
    const std::string seg = "{\"type\":\"segment\",\"id\":\"s1\",\"start_us\":0,\"end_us\":10,\"text\":\"x\"}\n";
    // Count and outcome are given apart so a case can make them contradict each other or the
    // segments.
    auto summary = [](int n, const char* outcome) {
        return fmt::format("{{\"type\":\"summary\",\"duration_us\":100,\"segment_count\":{},\"outcome\":\"{}\"}}\n", n, outcome);
    };
    // Messages are built with the first file's path and rewritten at the comparison to name
    // case.jsonl, the file that is read.
    const std::string p = path.native();
    struct Case {
        std::string content;
        std::string message;  // empty: reads
    };
    // The same segment twice also overlaps itself, and the repeated ID is what gets reported. The
    // end at 200 can only be judged once the summary line gives the duration of 100. These two
    // messages come without the path, unlike the others.
    const Case cases[] = {
        {meta_line + "\n  \n" + seg + "\n" + summary(1, "speech"), ""},
        {meta_line + summary(0, "no_speech") + meta_line, p + " has content after its summary line"},
        {meta_line + seg + summary(2, "speech"), p + " claims 2 segments but carries 1"},
        {meta_line + seg + summary(1, "no_speech"), p + " summary outcome does not match its segment count"},
        {seg + summary(1, "speech"), p + " starts with a segment, not its metadata line"},
        {meta_line + meta_line, p + " has two metadata lines"},
        {meta_line, p + " has no summary line"},
        {summary(0, "no_speech"), p + " has no metadata line"},
        {meta_line + "{\"type\":\"other\"}\n", p + " line 2"},
        {meta_line + seg + seg + summary(2, "speech"), "segment ID s1 appears twice"},
        {meta_line + "{\"type\":\"segment\",\"id\":\"s1\",\"start_us\":0,\"end_us\":200,\"text\":\"x\"}\n" +
             summary(1, "speech"),
         "segment s1 ends at 200 beyond the 100 duration"},
    };
    for (const Case& c : cases) {
        vd_test::write_file(dir / "case.jsonl", c.content);
        auto r = read_jsonl(dir / "case.jsonl");
        if (c.message.empty()) {
            EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
            continue;
        }
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), std::regex_replace(c.message, std::regex(p), (dir / "case.jsonl").native()));
    }
}

TEST(TranscriptModel, SegmentRules) {
    struct Case {
        std::vector<Segment> segments;
        int64_t duration;
        std::string message;  // of finish; empty: accepted
    };
    // Segments may meet, one ending and the next starting at 10, but a start at 9 is refused, and
    // so is the empty interval from 5 to 5. An ID or text of white space alone counts as missing,
    // and a segment without an ID is named by its index.
    const Case cases[] = {
        {{{"s1", "a", 0, 10}, {"s2", "b", 10, 20}}, 20, ""},
        {{{"s1", "a", 0, 10}, {"s2", "b", 9, 20}}, 20, "segment s2 starts at 9 inside the previous segment, which ends at 10"},
        {{{"s1", "a", 0, 21}}, 20, "segment s1 ends at 21 beyond the 20 duration"},
        {{{" ", "a", 0, 10}}, 20, "segment 0 has no ID"},
        {{{"s1", " \n", 0, 10}}, 20, "segment s1 has no text"},
        {{{"s1", "a", -1, 10}}, 20, "segment s1 starts at -1"},
        {{{"s1", "a", 5, 5}}, 20, "segment s1 ends at 5 but starts at 5"},
        {{}, -1, "duration -1 is negative"},
    };
    for (const Case& c : cases) {
        model::TranscriptBuilder b;
        std::optional<Error> pushed;
        for (const Segment& s : c.segments) {
            if (auto r = b.push(s); !r && !pushed) pushed = r.error();
        }
        // The duration is known only here, so a segment past the end, such as s1 ending at 21 of
        // 20, is refused by finish and not by push. finish is called on an rvalue, so the builder
        // is used up after the last push.
        auto t = std::move(b).finish(c.duration);
        // The first refusal from push is shown ahead of whatever finish returned.
        std::string got = pushed ? pushed->message() : (t ? "" : t.error().message());
        EXPECT_EQ(got, c.message);
    }
}

}  // namespace
}  // namespace virodada::transcript::render
