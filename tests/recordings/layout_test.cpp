/*
 * Checks how a bundle's index is written, read and refused, and how paths are worked out from it.
 * Most read cases sit in one table: each plants an index in a fresh temporary bundle, and a shared
 * loop reads it back and compares the error or runs a check. The later tests cover what the table
 * can't express, such as links, missing folders and error codes. The path tests then show that a
 * video counts as part of a bundle when a readable index beside it names that very file, and is
 * handled as a flat recording otherwise.
 */
#include "recordings/layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "recordings/index_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::recordings::layout {
namespace {

using nlohmann::ordered_json;
using vd_test::current_index;
using vd_test::first_index;
using vd_test::put_current;
using vd_test::put_first;
using vd_test::TempDir;

// The index text padded with spaces before its closing brace to `size` bytes.
std::string padded(const ordered_json& j, size_t size) {
    // The dump ends in the closing brace, so inserting one place before the end keeps the JSON
    // valid. `size` must not be below the dumped length: the subtraction is unsigned and would
    // wrap to a huge count.
    std::string text = j.dump();
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
    return text;
}

// The whole text is compared, so key order, indent and the absent final newline are all pinned.
// Optional fields that were not set must leave no key behind: here just the duration is set, and
// no null or empty entry appears for the others.
TEST(IndexJson, WritesTheTableOrderWithTwoSpaceIndent) {
    Index index;
    index.schema = "virodada.recording/v2";
    index.id = "rec-1-2";
    index.created_at_ms = 7;
    index.video = "video.mp4";
    index.state = "complete";
    index.duration_ms = 1999;
    index.transcript = ".virodada/transcript";
    index.metadata = ".virodada/metadata";
    index.renders = ".virodada/renders";
    auto text = to_json(index);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "{\n"
              "  \"schema\": \"virodada.recording/v2\",\n"
              "  \"id\": \"rec-1-2\",\n"
              "  \"created_at_ms\": 7,\n"
              "  \"video\": \"video.mp4\",\n"
              "  \"state\": \"complete\",\n"
              "  \"duration_ms\": 1999,\n"
              "  \"transcript\": \".virodada/transcript\",\n"
              "  \"metadata\": \".virodada/metadata\",\n"
              "  \"renders\": \".virodada/renders\"\n"
              "}");
    // From here the same index also carries its optional fields, and the checks look at where each
    // new key lands among the old ones.
    index.video_bytes = 42;
    index.legacy_origin = "/lib/Talk.mp4";
    index.sound_gaps.microphone_ms = 2560;
    index.dropped_frames = 682;
    index.found_again = {"video.mp4", "video (set aside).mp4"};
    // The needle spans three neighbouring lines, so it fails if another key slips in between them
    // or if their order changes.
    ASSERT_NE(to_json(index)->find("\"video_bytes\": 42,\n  \"microphone_gap_ms\": 2560,\n  \"dropped_frames\": 682,\n"),
              std::string::npos)
        << *to_json(index);
    // Last, after every key an earlier version writes, which ignores it.
    EXPECT_TRUE(to_json(index)->ends_with(
        "\"found_again\": [\n    \"video.mp4\",\n    \"video (set aside).mp4\"\n  ]\n}"))
        << *to_json(index);
    // The round trip compares whole indexes, so a field that is written but not read back, or the
    // reverse, shows up here.
    auto again = from_json(*to_json(index));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, index);

    // The byte 0xff can't occur in UTF-8, so the writer has to return an error instead of text.
    index.legacy_origin = std::string("/lib/\xff.mp4");
    EXPECT_FALSE(to_json(index)) << "a path that is not UTF-8 cannot be written";
}

// Every row goes through the same loop at the end of the test. An `error` of "*" accepts whatever
// message comes back, which suits JSON syntax errors whose wording belongs to the parser; any
// other non-empty text must match exactly.
TEST(ReadIndex, Cases) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> setup;
        // Empty: the read must succeed and `check` is run.
        std::string error;
        // The default lets a row stop after `error`. A row that expects success may also leave it
        // out, and then a successful read is enough.
        std::function<void(const Index&)> check = nullptr;
    };
    // A JSON object in memory holds each key once, so the second `state` has to be spliced into
    // the dumped text, just before the closing brace.
    auto dup = [](const fs::path& b) {
        std::string text = current_index().dump();
        text.insert(text.size() - 1, ",\"state\":\"complete\"");
        put_current(b, text);
    };
    const Case cases[] = {
        {"current layout", [](auto& b) { put_current(b, current_index().dump()); }, "",
         [](const Index& i) {
             EXPECT_EQ(i.schema, "virodada.recording/v2");
             EXPECT_EQ(i.created_at_ms, 1741944605500ULL);
             EXPECT_FALSE(i.duration_ms);
         }},
        {"first layout", [](auto& b) { put_first(b, first_index().dump()); }, "",
         [](const Index& i) { EXPECT_EQ(i.schema, "virodada.recording/v1"); }},
        {"both places: the data folder wins",
         [](auto& b) {
             // The two indexes name different videos, so the video that comes back tells which of
             // them was read.
             put_current(b, current_index("a.mp4").dump());
             put_first(b, first_index("b.mp4").dump());
         },
         "", [](const Index& i) { EXPECT_EQ(i.video, "a.mp4"); }},
        {"first schema in the data folder", [](auto& b) { put_current(b, first_index().dump()); },
         "unsupported recording layout"},
        {"current schema in the bundle folder", [](auto& b) { put_first(b, current_index().dump()); },
         "unsupported recording layout"},
        {"video .mp4", [](auto& b) { put_current(b, current_index(".mp4").dump()); }, "invalid video filename"},
        {"video a/b.mp4", [](auto& b) { put_current(b, current_index("a/b.mp4").dump()); }, "invalid video filename"},
        {"video a\\b.mp4", [](auto& b) { put_current(b, current_index("a\\b.mp4").dump()); },
         "invalid video filename"},
        {"empty video", [](auto& b) { put_current(b, current_index("").dump()); }, "invalid video filename"},
        {"video clip.mov", [](auto& b) { put_current(b, current_index("clip.mov").dump()); },
         "unsupported recording layout"},
        {"video Clip.MP4", [](auto& b) { put_current(b, current_index("Clip.MP4").dump()); },
         "unsupported recording layout"},
        {"unknown state",
         [](auto& b) {
             auto j = current_index();
             j["state"] = "paused";
             put_current(b, j.dump());
         },
         "unsupported recording layout"},
        {"folder field of the other layout",
         [](auto& b) {
             // `renders` without the data folder in front is right for the first schema, so this
             // index mixes both layouts and must be refused.
             auto j = current_index();
             j["renders"] = "renders";
             put_current(b, j.dump());
         },
         "unsupported recording layout"},
        {"exactly 65,536 bytes", [](auto& b) { put_current(b, padded(current_index(), 65536)); }, ""},
        {"65,537 bytes", [](auto& b) { put_current(b, padded(current_index(), 65537)); },
         "recording index is too large"},
        {"extra key",
         [](auto& b) {
             // Unknown keys are ignored, whatever their value; here it is an array.
             auto j = current_index();
             j["comment"] = {1, 2};
             put_current(b, j.dump());
         },
         ""},
        {"what was found again",
         [](auto& b) {
             auto j = current_index();
             j["found_again"] = {"video (set aside).mp4"};
             put_current(b, j.dump());
         },
         "",
         [](const Index& i) { EXPECT_EQ(i.found_again, std::vector<std::string>{"video (set aside).mp4"}); }},
        {"what was found again, not names",
         [](auto& b) {
             // The element has the wrong type although the field itself is an array, so the
             // elements must be checked too.
             auto j = current_index();
             j["found_again"] = {1};
             put_current(b, j.dump());
         },
         "invalid type for `found_again`: expected an array of names"},
        {"missing id",
         [](auto& b) {
             auto j = current_index();
             j.erase("id");
             put_current(b, j.dump());
         },
         "missing field `id`"},
        {"null duration",
         [](auto& b) {
             // Null in an optional field reads as not set. The byte count next to it must still
             // arrive, so the null does not end the reading early.
             auto j = current_index();
             j["duration_ms"] = nullptr;
             j["video_bytes"] = 12;
             put_current(b, j.dump());
         },
         "",
         [](const Index& i) {
             EXPECT_FALSE(i.duration_ms);
             EXPECT_EQ(i.video_bytes, 12u);
         }},
        {"negative creation time",
         [](auto& b) {
             // A conversion that wrapped would turn -1 into a huge time; the reader must report
             // the type instead.
             auto j = current_index();
             j["created_at_ms"] = -1;
             put_current(b, j.dump());
         },
         "invalid type for `created_at_ms`: expected an unsigned 64-bit integer"},
        {"null required field",
         [](auto& b) {
             // For a required field, null gives the same error as leaving the key out.
             auto j = current_index();
             j["schema"] = nullptr;
             put_current(b, j.dump());
         },
         "missing field `schema`"},
        {"duplicate key", dup, "duplicate field `state`"},
        {"duplicate key in a nested object keeps the scopes apart",
         [](auto& b) {
             // The name `state` occurs three times in this text, but each time in a different
             // object: the index, `extra` and `inner`. A duplicate check that kept one set of
             // names for the whole text would refuse it.
             auto j = current_index();
             j["extra"] = {{"state", 1}, {"inner", {{"state", 2}}}};
             put_current(b, j.dump());
         },
         ""},
        {"not JSON", [](auto& b) { put_current(b, "{\"schema\": "); }, "*"},
        {"trailing garbage", [](auto& b) { put_current(b, current_index().dump() + " x"); }, "*"},
        {"index is a folder", [](auto& b) { fs::create_directories(b / ".virodada" / "recording.json"); },
         "recording index is not a regular file"},
        {"index is a pipe",
         [](auto& b) {
             // Opening a pipe for reading normally blocks until a writer comes, and none does
             // here, so a reader that opened it that way would hang the test rather than fail it.
             fs::create_directories(b / ".virodada");
             ASSERT_EQ(::mkfifo((b / ".virodada" / "recording.json").c_str(), 0600), 0);
         },
         "recording index is not a regular file"},
    };
    // The temporary folder is made anew for each row, so no index is left over from the row
    // before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path bundle = dir / "Demo";
        fs::create_directories(bundle);
        c.setup(bundle);
        auto index = read_index(bundle);
        if (c.error.empty()) {
            ASSERT_TRUE(index) << index.error();
            if (c.check) c.check(*index);
        } else {
            // ASSERT ends the whole test, so the rows after a wrongly accepted index are not run.
            ASSERT_FALSE(index);
            if (c.error != "*") {
                EXPECT_EQ(fmt::format("{:#}", index.error()), c.error);
            }
        }
    }
}

TEST(ReadIndex, RefusesSymlinkedIndexAndReportsMissingOne) {
    TempDir dir;
    fs::path bundle = dir / "Demo";
    // The text is a valid current index, although it lies at a first-layout path. Reached through
    // the link it would read well, so the refusal must come from the link and not from the
    // content.
    put_first(dir / "elsewhere", current_index().dump());
    fs::create_directories(bundle / ".virodada");
    fs::create_symlink(dir / "elsewhere" / "recording.json", bundle / ".virodada" / "recording.json");
    auto linked = read_index(bundle);
    ASSERT_FALSE(linked);
    // ELOOP is the code Linux gives when a file is opened without following links and the last
    // part of the path is one.
    EXPECT_EQ(linked.error().os_code(), ELOOP);

    // Here the bundle folder itself does not exist either; callers can tell this case by the
    // not-found flag.
    auto missing = read_index(dir / "Empty");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
}

// A bundle whose data folder was replaced, or lost its index: the error
// names the place that was looked at.
TEST(ReadIndex, NamesTheDataFolderOrIndexThatIsNotThere) {
    TempDir dir;
    const fs::path file_bundle = dir / "File";
    fs::create_directories(file_bundle);
    vd_test::write_file(file_bundle / ".virodada", "not a folder");
    auto replaced = read_index(file_bundle);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(fmt::format("{:#}", replaced.error()),
              "the recording's data folder " + (file_bundle / ".virodada").string() + " is a regular file, not a folder");

    // Neither layout's index exists here. Since the data folder does, the error must name the path
    // inside it, not the one in the bundle folder.
    const fs::path empty_data = dir / "NoIndex";
    fs::create_directories(empty_data / ".virodada");
    auto lost = read_index(empty_data);
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().is_not_found());
    EXPECT_NE(fmt::format("{:#}", lost.error()).find((empty_data / ".virodada" / "recording.json").string()),
              std::string::npos)
        << fmt::format("{:#}", lost.error());
}

TEST(LayoutPaths, CurrentFirstAndFlat) {
    TempDir dir;
    const fs::path demo = dir / "Demo";
    put_current(demo, current_index().dump());
    EXPECT_EQ(root(demo / "video.mp4"), demo);
    EXPECT_EQ(data_dir(demo / "video.mp4"), demo / ".virodada");
    // The relative path starts from a folder inside the data folder: from Demo/.virodada/metadata,
    // two steps up lead to Demo, where video.mp4 lies. The first layout has no data folder in
    // between, so one step is enough there.
    EXPECT_EQ(source_path(demo / "video.mp4"), fs::path("../../video.mp4"));
    // The file name is the video's stem, a dot and the given suffix: "video" and
    // "presentation.json" give "video.presentation.json".
    EXPECT_EQ(metadata_path(demo / "video.mp4", "presentation.json"),
              demo / ".virodada" / "metadata" / "video.presentation.json");
    // The folder has a good index, but it names video.mp4. Another file in the same folder is not
    // the bundle's recording and gets no root.
    EXPECT_EQ(root(demo / "other.mp4"), std::nullopt);
    EXPECT_EQ(data_dir(demo / "other.mp4"), std::nullopt);

    const fs::path old = dir / "Old";
    put_first(old, first_index().dump());
    EXPECT_EQ(root(old / "video.mp4"), old);
    EXPECT_EQ(data_dir(old / "video.mp4"), old);
    EXPECT_EQ(source_path(old / "video.mp4"), fs::path("../video.mp4"));
    EXPECT_EQ(metadata_path(old / "video.mp4", "presentation.json"), old / "metadata" / "video.presentation.json");

    const fs::path talk = dir / "Talk.mp4";
    vd_test::write_file(talk, "");
    EXPECT_EQ(root(talk), std::nullopt);
    EXPECT_EQ(data_dir(talk), std::nullopt);
    EXPECT_EQ(source_path(talk), std::nullopt);
    // With no bundle around it, the metadata file goes beside the video, with the stem keeping
    // recordings in one folder apart.
    EXPECT_EQ(metadata_path(talk, "persona-input.json"), dir / "Talk.persona-input.json");

    // A broken index makes the bundle look flat to these helpers.
    const fs::path broken = dir / "Broken";
    put_current(broken, "{");
    EXPECT_EQ(root(broken / "video.mp4"), std::nullopt);
    EXPECT_EQ(metadata_path(broken / "video.mp4", "presentation.json"), broken / "video.presentation.json");
}

TEST(HasIndex, LooksWithoutReadingOrFollowing) {
    TempDir dir;
    fs::create_directories(dir / "A" / ".virodada");
    // The link's target does not exist. A check that followed links would say there is no index;
    // this one must report the entry itself, while reading it fails.
    fs::create_symlink(dir / "nowhere", dir / "A" / ".virodada" / "recording.json");
    EXPECT_TRUE(has_index(dir / "A"));
    EXPECT_FALSE(read_index(dir / "A"));

    // Content plays no part: text that could not be parsed still counts as an index being there.
    put_first(dir / "B", "not json");
    EXPECT_TRUE(has_index(dir / "B"));

    // An empty data folder alone is not an index.
    fs::create_directories(dir / "C" / ".virodada");
    EXPECT_FALSE(has_index(dir / "C"));
}

}  // namespace
}  // namespace virodada::recordings::layout
