// The persona capture records: the clock's rules, the input timeline built
// from the writer's region records, both files on disk and the reader's
// rules for persona-input.json.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "persona/records/clock.hpp"
#include "persona/records/inputs.hpp"
#include "recordings/bundle.hpp"
#include "testing/temp_dir.hpp"

using namespace virodada;
using namespace virodada::persona;
using clock::CaptureClock;
using inputs::RegionRecord;
using inputs::TakeInputs;
namespace fs = std::filesystem;

namespace {

// Success maps to an empty string, so a table can state "valid" as an empty expectation. For
// Result<void> this overload wins over the template below.
std::string err(const Result<void>& r) { return r ? "" : r.error().message(); }
// Uses the {:#} form of the error instead of message() alone. The changed-video test searches this
// text for the reason, so it must stay in the formatted output.
template <class T>
std::string err(const Result<T>& r) {
    return r ? "" : fmt::format("{:#}", r.error());
}

// The bytes need not decode as video, since the tests pass dimensions and duration themselves and
// the file only has to exist and be hashed.
fs::path make_video(const fs::path& p, std::string_view bytes = "not really a video") {
    vd_test::write_file(p, std::string(bytes));
    return p;
}

}  // namespace

TEST(CaptureClock, ValidatesOriginsPausesAndTheDriftTolerance) {
    struct Case {
        // In order: the origin, the last frame's source time, its time in the encoded video, an
        // end that this video time must stay below, and the pauses in source time.
        CaptureClock c;
        std::string want;
    };
    // The video time must match source time minus origin minus pauses. Without pauses a difference
    // of 3 passes and 4 fails; with two pauses 7 passes and 8 fails. The order of checks shows
    // too: the cases with bad pauses also disagree by thousands, yet report the pause, so pauses
    // are judged before drift. A pause that begins before the origin counts only from the origin:
    // in the last case 100 to 3000 is all paused, which leaves 0.
    Case cases[] = {
        {{0, 1000, 1000, 1033, {}}, ""},
        {{0, 1000, 997, 1033, {}}, ""},
        {{0, 1000, 996, 1033, {}}, "source clock and encoded video disagree after pause removal"},
        {{0, 1000, 1033, 1033, {}}, "invalid encoded recording clock"},
        {{-1, 1000, 10, 1033, {}}, "invalid encoded recording clock"},
        {{500, 400, 10, 1033, {}}, "invalid encoded recording clock"},
        {{0, 3000, 1000, 1033, {{500, 1500}, {1500, 2500}}}, ""},  // touching pauses, tolerance 7
        {{0, 3000, 1007, 1033, {{500, 1500}, {1500, 2500}}}, ""},
        {{0, 3000, 1008, 1033, {{500, 1500}, {1500, 2500}}}, "source clock and encoded video disagree after pause removal"},
        {{0, 3000, 10, 1033, {{500, 500}}}, "pause intervals overlap, regress or have no duration"},
        {{0, 3000, 10, 1033, {{600, 900}, {500, 700}}}, "pause intervals overlap, regress or have no duration"},
        {{0, 3000, 10, 4000, {{3000, 3500}}}, "final encoded frame falls inside a pause"},
        // A pause that ends at the last frame counts in full.
        {{100, 3000, 900, 4000, {{50, 3000}}}, "source clock and encoded video disagree after pause removal"},
        {{100, 3000, 0, 4000, {{50, 3000}}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err(c.c.validate()), c.want) << c.c.origin_us << " " << c.c.last_source_us << " " << c.c.last_video_us;
    }
}

TEST(TakeInputs, BuildsSpansFromRegionRecordsAndValidatesThem) {
    vd_test::TempDir tmp;
    fs::path video = make_video(tmp / "take.mp4");
    struct Case {
        // Each record is a start time followed by x, y, width and height. It holds until the next
        // record starts, and the last one until the duration.
        std::vector<RegionRecord> records;
        uint64_t duration;
        std::string want;  // empty: valid
    };
    // Four zeros mean no bubble, but a zero width beside other nonzero values is an empty region
    // and an error. On a width of 1920, 1820 + 100 just fits and 1821 + 100 does not. Two records
    // at 0, or one at 1000 in a recording of 1000, would make a span without length. The signed
    // input is narrowed with a check: -1 and 4294967296, one above the 32-bit maximum, are refused
    // instead of wrapping round.
    Case cases[] = {
        {{{0, 0, 0, 0, 0}}, 1000, ""},                                       // never composited
        {{{0, 10, 10, 100, 100}, {400, 0, 0, 0, 0}}, 1000, ""},
        {{{0, 1820, 0, 100, 100}}, 1000, ""},                                 // right edge on the width
        {{{0, 1821, 0, 100, 100}}, 1000, "bubble region is empty or outside the encoded video"},
        {{{0, 10, 10, 0, 100}}, 1000, "bubble region is empty or outside the encoded video"},
        {{{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}, 1000, "bubble timeline has a gap, overlap, or invalid interval"},
        {{{0, 0, 0, 0, 0}, {1000, 0, 0, 0, 0}}, 1000, "bubble timeline has a gap, overlap, or invalid interval"},
        {{{5, 0, 0, 0, 0}}, 1000, "bubble timeline has a gap, overlap, or invalid interval"},
        {{}, 1000, "bubble timeline does not cover the full recording"},
        {{{0, -1, 0, 10, 10}}, 1000, "number too small to fit in target type"},
        {{{0, 4294967296, 0, 10, 10}}, 1000, "number too large to fit in target type"},
        {{{-1, 0, 0, 0, 0}}, 1000, "number too small to fit in target type"},
        {{{0, 0, 0, 0, 0}}, 0, "persona inputs require nonzero encoded dimensions and duration"},
    };
    for (const auto& c : cases) {
        // The dimensions stay fixed at 1920 by 1080, so only the records and the duration decide
        // each outcome.
        auto t = TakeInputs::from_encoded(video, 1920, 1080, c.duration, c.records);
        EXPECT_EQ(t ? "" : t.error().message(), c.want) << c.records.size() << " records";
        if (t) {
            EXPECT_EQ(t->bubble.size(), c.records.size());
            // Records carry no end time, so the end of the last span has to come from the
            // duration.
            EXPECT_EQ(t->bubble.back().end_us, c.duration);
            EXPECT_EQ(t->recording.path, fs::canonical(video));
            EXPECT_EQ(t->recording.sha256.size(), 64u);
        }
    }

    // An upper-case digest is a well-formed record; only the unchanged-check,
    // which compares the text, refuses it. A digest with another character is
    // malformed.
    auto t = TakeInputs::from_encoded(video, 1920, 1080, 1000, {{0, 0, 0, 0, 0}});
    ASSERT_TRUE(t);
    // The cast matters because toupper is undefined for negative char values other than EOF.
    for (char& c : t->recording.sha256) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Makes sure that the digest held at least one letter. With digits only, upper-casing would
    // change nothing and the unchanged-check below would pass.
    ASSERT_NE(t->recording.sha256.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(err(t->validate()), "");
    EXPECT_FALSE(virodada::transcript::identity::RecordingIdentity::verify_unchanged(t->recording));
    // The letter g is the first one outside the hexadecimal digits, so one such character is
    // enough to make the identity malformed.
    t->recording.sha256[5] = 'g';
    EXPECT_EQ(err(t->validate()), "invalid original recording identity");
}

TEST(TakeInputs, SavesOnceInTheBundleAndLoadsTheSelectedFile) {
    vd_test::TempDir tmp;
    fs::path bundle = tmp / "My take";
    fs::create_directories(bundle);
    // Once the directory is initialised as a bundle, the sidecar goes into its metadata directory.
    // For a flat video it lies beside the file, as the later tests show.
    ASSERT_TRUE(recordings::initialize(bundle, "video.mp4"));
    fs::path video = make_video(bundle / "video.mp4");

    // Two spans result: 0 to 1000 with a bubble of 64 by 64, and 1000 to 2000 without one.
    auto t = TakeInputs::from_encoded(video, 640, 360, 2000, {{0, 10, 20, 64, 64}, {1000, 0, 0, 0, 0}});
    ASSERT_TRUE(t) << err(t);
    auto saved = t->save();
    ASSERT_TRUE(saved) << err(saved);
    EXPECT_EQ(*saved, bundle / ".virodada" / "metadata" / "video.persona-input.json");
    auto text = vd_test::read_file(*saved);
    auto doc = nlohmann::ordered_json::parse(text);
    // The path is written relative to the sidecar, which lies two directories below the bundle, so
    // it does not depend on where the bundle itself is.
    EXPECT_EQ(doc["recording"]["path"], "../../video.mp4");
    // Member order is part of the format here. The document is parsed as ordered_json because
    // plain nlohmann::json would sort the names and hide a change of order.
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "recording", "width", "height", "duration_us", "audio",
                                              "bubble", "driving", "clean_video_track"}));
    EXPECT_EQ(doc["audio"], nlohmann::ordered_json::parse(R"({"kind":"separate","microphone_track":1,"system_track":2})"));
    // A record of zeros is stored as null, not as a rectangle without area.
    EXPECT_TRUE(doc["bubble"][1]["region"].is_null());
    EXPECT_NE(text.find("\n  \"schema\": "), std::string::npos);

    // Saving never replaces an existing record: the second call fails and the bytes on disk stay
    // as they were.
    auto again = t->save();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "save persona inputs");
    EXPECT_EQ(vd_test::read_file(*saved), text);

    auto loaded = TakeInputs::load(video);
    ASSERT_TRUE(loaded) << err(loaded);
    // Equality covers the recording's path too, so load must turn the relative path in the file
    // back into the canonical one that from_encoded stored.
    EXPECT_EQ(*loaded, *t);
    // With separate tracks the voice to replace is the microphone's, track 1.
    EXPECT_EQ(loaded->audio.replacement_voice_track().value(), 1u);

    // The video changed after the take: the unchanged-check refuses it.
    make_video(video, "another video of other length");
    // The sidecar itself is intact here. Load also compares the video with the recorded identity,
    // and the new content no longer matches.
    auto changed = TakeInputs::load(video);
    ASSERT_FALSE(changed);
    EXPECT_NE(err(changed).find("source changed: "), std::string::npos) << err(changed);
}

TEST(TakeInputs, LoadRefusesLinksSpecialFilesAndOversizedSidecars) {
    vd_test::TempDir tmp;
    fs::path video = make_video(tmp / "flat.mp4");
    fs::path sidecar = tmp / "flat.persona-input.json";

    auto missing = TakeInputs::load(video);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("This video has no readable persona inputs at ")) << err(missing);

    // The target is created right after the link, so the link does not dangle and the refusal is
    // about the link itself. It gets the same message as a sidecar that does not exist.
    fs::create_symlink(tmp / "elsewhere.json", sidecar);
    vd_test::write_file(tmp / "elsewhere.json", "{}");
    auto link = TakeInputs::load(video);
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().message().starts_with("This video has no readable persona inputs at "));
    fs::remove(sidecar);

    fs::create_directory(sidecar);
    EXPECT_EQ(err(TakeInputs::load(video)), "persona inputs must be a regular file");
    fs::remove(sidecar);
    // Opening a FIFO for reading normally blocks until a writer appears. Load has to recognise it
    // without waiting, or this test would hang.
    ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0);
    EXPECT_EQ(err(TakeInputs::load(video)), "persona inputs must be a regular file");
    fs::remove(sidecar);

    auto t = TakeInputs::from_encoded(video, 64, 64, 100, {{0, 0, 0, 0, 0}});
    ASSERT_TRUE(t);
    std::string body = inputs::to_json(*t).value();
    // JSON allows trailing white space, so padding with spaces brings the file to exactly the
    // limit and leaves its content valid. The limit is inclusive: this size loads, and one more
    // byte is refused.
    body.resize(inputs::kInputLimit, ' ');
    vd_test::write_file(sidecar, body);
    auto exact = TakeInputs::load(video);
    EXPECT_TRUE(exact) << err(exact);
    body.push_back(' ');
    vd_test::write_file(sidecar, body);
    EXPECT_EQ(err(TakeInputs::load(video)), "persona input sidecar exceeds the size limit");
}

TEST(TakeInputs, ReaderAcceptsArraysUnknownMembersAndTheOldDrivingForm) {
    // Only the form of the identity matters to from_json: 64 hexadecimal digits will do, and the
    // path need not lead to a file.
    const std::string id = R"({"sha256":")" + std::string(64, 'a') + R"(","size_bytes":5,"path":"/x/v.mp4"})";
    struct Case {
        std::string text;
        std::string want;  // empty: reads
    };
    // Records and spans may be objects or arrays in member order, and driving may be a plain
    // string or an object with a null value. The audio kind need not come first, and unknown
    // members are ignored. A repeated member, a negative width and a missing member are errors.
    Case cases[] = {
        {R"({"schema":"virodada.persona-input/v1","recording":)" + id +
             R"(,"width":4,"height":4,"duration_us":10,"audio":{"track":3,"kind":"mixed","x":1},"bubble":[[0,10,null]],)"
             R"("driving":{"composited_bubble":null},"clean_video_track":1,"extra":true})",
         ""},
        {R"(["virodada.persona-input/v1",)" + id + R"(,4,4,10,{"kind":"silent"},[{"start_us":0,"end_us":10,"region":[0,0,2,2]}],"composited_bubble",1])",
         ""},
        {R"({"schema":"virodada.persona-input/v1","recording":)" + id +
             R"(,"width":4,"height":4,"duration_us":10,"audio":{"kind":"silent"},"bubble":[],"driving":"composited_bubble"})",
         "missing field `clean_video_track`"},
        {R"({"schema":"s","schema":"s"})", "x"},
        {R"({"schema":"virodada.persona-input/v1","recording":)" + id +
             R"(,"width":-4,"height":4,"duration_us":10,"audio":{"kind":"silent"},"bubble":[],"driving":"composited_bubble","clean_video_track":1})",
         "x"},
        {R"({"schema":"virodada.persona-input/v1","recording":)" + id +
             R"(,"width":4,"height":4,"duration_us":10,"audio":{"kind":"separate","microphone_track":1},"bubble":[],"driving":"composited_bubble","clean_video_track":1})",
         "missing field `system_track`"},
    };
    for (const auto& c : cases) {
        auto r = inputs::from_json(c.text);
        if (c.want.empty()) {
            EXPECT_TRUE(r) << err(r) << "\n" << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // An "x" means that the text must be refused but the wording of the error is left
            // open.
            if (c.want != "x") EXPECT_EQ(r.error().message(), c.want);
        }
    }
    // Reads the first case again, whose audio is one mixed track. It parses, but asking for a
    // voice track fails because the microphone cannot be separated from the system sound.
    auto mixed = inputs::from_json(cases[0].text).value();
    EXPECT_EQ(err(mixed.audio.replacement_voice_track()),
              "microphone and system audio are mixed; voice replacement needs separate tracks");
}

TEST(CaptureClock, SavesSortedMembersOnceBesideAFlatVideo) {
    vd_test::TempDir tmp;
    fs::path video = make_video(tmp / "flat.mp4");
    // The numbers agree exactly: 3100 - 100 is 3000, and the pause from 1000 to 2000 leaves 2000,
    // the video time given.
    CaptureClock c{100, 3100, 2000, 2033, {{1000, 2000}}};
    auto saved = c.save(video);
    ASSERT_TRUE(saved) << err(saved);
    EXPECT_EQ(*saved, tmp / "flat.persona-clock.json");
    auto doc = nlohmann::json::parse(vd_test::read_file(*saved));
    EXPECT_EQ(doc["schema"], "virodada.persona-clock/v1");
    EXPECT_EQ(doc["input_manifest_complete"], false);
    EXPECT_EQ(doc["audio_tracks"], nlohmann::json::parse(R"({"microphone":1,"mixed":0,"system":2})"));
    EXPECT_EQ(doc["clock"]["pauses"][0]["start_us"], 1000);
    // Beside a flat video the recording is named by its full canonical path, unlike the relative
    // path inside a bundle.
    EXPECT_EQ(doc["recording"]["path"], fs::canonical(video).string());
    // Members sorted by name, as written.
    std::string text = vd_test::read_file(*saved);
    // Order is checked in the raw text, because the document parsed above sorts its members
    // whatever the file holds.
    EXPECT_LT(text.find("\"audio_tracks\""), text.find("\"clock\""));
    EXPECT_LT(text.find("\"input_manifest_complete\""), text.find("\"recording\""));
    // As with the inputs, a second save is refused while the first file exists.
    EXPECT_FALSE(c.save(video));
}
