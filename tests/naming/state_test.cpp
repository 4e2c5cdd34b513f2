/*
 * Tests the small JSON record that goes with a recording's title, from its text form up to the
 * rules for changing it. The bundle tests build a real bundle, save a state made by pending() and
 * read it back through load(), which compares it with the bundle's own index. save() accepts
 * states that load() refuses, and the tests use this to put bad records on disk. protect() comes
 * last, because it depends on the saved status, the journal and the recording's lease together.
 */
#include "naming/state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "recordings/bundle.hpp"
#include "recordings/layout.hpp"
#include "recordings/names.hpp"
#include "recordings/print_error.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::naming::state {
namespace {

using vd_test::TempDir;

struct Bundle {
    fs::path video;
    std::string id;
};

// The id is read back from the index that initialize() wrote, since load() refuses a state with
// another id. If the index can't be read the id is empty and the failed EXPECT marks the test.
Bundle make_bundle(const TempDir& dir, const std::string& name = "rec-20250304-090507") {
    fs::path bundle = dir / name;
    fs::create_directories(bundle);
    EXPECT_TRUE(recordings::initialize(bundle, "video.mp4"));
    auto index = recordings::layout::read_index(bundle);
    EXPECT_TRUE(index);
    return {bundle / "video.mp4", index ? index->id : ""};
}

// A state that load() accepts for this bundle: the id is the index's and original is the folder's
// name. Tests change single fields of it, so a refusal has one cause.
State pending(const Bundle& b) {
    State s;
    s.id = b.id;
    s.original = b.video.parent_path().filename().string();
    s.date = "2025-03-04_09-05-07";
    s.status = "pending";
    s.model = "LiquidAI/LFM3-1.7B Q4_K_M";
    return s;
}

TEST(StateJson, WritesNullsInTableOrderAndReadsMissingOptionals) {
    State s;
    s.id = "rec-1-2";
    s.original = "Demo";
    s.date = "2025-03-04_09-05-07";
    s.status = "pending";
    s.model = "m";
    auto text = to_json(s);
    ASSERT_TRUE(text);
    // The whole text is compared, so a change in key order, indentation or the writing of empty
    // optionals as null fails here.
    EXPECT_EQ(*text,
              "{\n  \"version\": 1,\n  \"id\": \"rec-1-2\",\n  \"original\": \"Demo\",\n"
              "  \"date\": \"2025-03-04_09-05-07\",\n  \"status\": \"pending\",\n  \"digest\": null,\n"
              "  \"title\": null,\n  \"detail\": \"\",\n  \"model\": \"m\",\n  \"prompt\": 1,\n"
              "  \"journal\": null\n}");

    s.journal = Journal{"Demo", "2025-03-04_09-05-07 \u2014 Title"};
    s.title = "Title";
    auto round = from_json(*to_json(s));
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(*round, s);

    // Starts from the first text, where digest, title and journal are null, and removes the keys:
    // a missing key must read the same as null, and an unknown key must not stop the reading.
    auto j = nlohmann::json::parse(*text);
    j.erase("digest");
    j.erase("title");
    j.erase("journal");
    j["unknown"] = true;
    auto lean = from_json(j.dump());
    ASSERT_TRUE(lean) << lean.error();
    EXPECT_FALSE(lean->digest || lean->title || lean->journal);

    j["journal"] = {{"old", "Demo"}};
    EXPECT_FALSE(from_json(j.dump())) << "a journal needs both names";
    // The half journal is taken out again, so the next refusal can only come from the missing
    // detail.
    j.erase("journal");
    j.erase("detail");
    EXPECT_FALSE(from_json(j.dump())) << "detail is required";
    EXPECT_FALSE(from_json(*text + " x")) << "only white space may follow";
    EXPECT_TRUE(from_json(*text + "\n "));
}

TEST(StateRead, LimitsLinksAndFolders) {
    TempDir dir;
    // 65536 bytes is exactly the limit and 65537 is one over. Blanks are enough, because read()
    // returns the bytes without parsing them.
    vd_test::write_file(dir / "fits", std::string(65536, ' '));
    vd_test::write_file(dir / "big", std::string(65537, ' '));
    EXPECT_TRUE(read(dir / "fits", kStateLimit));
    auto big = read(dir / "big", kStateLimit);
    ASSERT_FALSE(big);
    EXPECT_EQ(fmt::format("{:#}", big.error()), "File exceeds naming limit");

    // The target itself reads well, so the error is about the link: ELOOP is what open gives for a
    // symbolic link it was told not to follow.
    fs::create_symlink(dir / "fits", dir / "link");
    auto link = read(dir / "link", kStateLimit);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().os_code(), ELOOP);
    EXPECT_EQ(link.error().message(), "open " + (dir / "link").string());

    // On Linux a folder can be opened for reading without an error, so it takes a check of the
    // file type to refuse it.
    fs::create_directory(dir / "folder");
    auto folder = read(dir / "folder", kStateLimit);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "expected a regular file: " + (dir / "folder").string());
}

TEST(StateLoad, ChecksAgainstTheBundle) {
    TempDir dir;
    Bundle b = make_bundle(dir);
    ASSERT_TRUE(save(b.video, pending(b)));
    auto loaded = load(b.video);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, pending(b));
    EXPECT_EQ(file(b.video), b.video.parent_path() / ".virodada" / "title.json");

    // Each case spoils one field of a good state and expects the full error text. The last one
    // shows that the names inside a journal are held to the name rules too.
    struct Case {
        const char* what;
        std::function<void(State&)> change;
        std::string error;
    } cases[] = {
        {"version 2", [](State& s) { s.version = 2; }, "Unsupported naming state"},
        {"copied bundle", [](State& s) { s.id = "rec-0-0"; }, "Recording identity changed"},
        {"original with a slash", [](State& s) { s.original = "a/b"; },
         "A name can't hold \u201c/\u201d. " + std::string(recordings::kNameRuleMessage)},
        {"journal to a bad name", [](State& s) { s.journal = Journal{s.original, "notes."}; },
         "A name can't start or end with a dot. " + std::string(recordings::kNameRuleMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        State s = pending(b);
        c.change(s);
        ASSERT_TRUE(save(b.video, s));
        auto r = load(b.video);
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt::format("{:#}", r.error()), c.error);
    }

    // A video lying directly in the folder has no bundle around it, so there is no place for its
    // state file.
    vd_test::write_file(dir / "Talk.mp4", "");
    auto flat = file(dir / "Talk.mp4");
    ASSERT_FALSE(flat);
    EXPECT_EQ(flat.error().message(), "Unindexed recording");
}

TEST(Protect, MarksManualUnlessARenameIsPending) {
    TempDir dir;
    Bundle none = make_bundle(dir, "none");
    ASSERT_TRUE(protect(none.video));
    EXPECT_FALSE(fs::exists(*file(none.video))) << "no journal is created";

    vd_test::write_file(dir / "Talk.mp4", "");
    // file() fails for such a video, yet protect() succeeds: with no state there is nothing to
    // mark.
    EXPECT_TRUE(protect(dir / "Talk.mp4"));

    Bundle b = make_bundle(dir);
    State s = pending(b);
    s.status = "generated";
    ASSERT_TRUE(save(b.video, s));
    ASSERT_TRUE(protect(b.video));
    EXPECT_EQ(load(b.video)->status, "manual");

    s.status = "pending";
    // A journal records a rename that has not finished. Marking the state manual now would disturb
    // its recovery, so protect() refuses and the saved state must stay as it was.
    s.journal = Journal{s.original, "2025-03-04_09-05-07 \u2014 New"};
    ASSERT_TRUE(save(b.video, s));
    auto refused = protect(b.video);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{:#}", refused.error()), "Finish recovering the recording name before opening or renaming it");
    EXPECT_EQ(*load(b.video), s);

    // With the journal gone the lease is the only thing left that can make protect() refuse.
    s.journal.reset();
    ASSERT_TRUE(save(b.video, s));
    {
        // The lease lasts until the end of this block; the same call succeeds right after it is
        // released.
        auto held = recordings::lease(b.video, false);
        ASSERT_TRUE(held && *held);
        auto busy = protect(b.video);
        ASSERT_FALSE(busy);
        EXPECT_EQ(fmt::format("{:#}", busy.error()), recordings::kBusyMessage);
        EXPECT_EQ(load(b.video)->status, "pending");
    }
    EXPECT_TRUE(protect(b.video));
    EXPECT_EQ(load(b.video)->status, "manual");
}

}  // namespace
}  // namespace virodada::naming::state
