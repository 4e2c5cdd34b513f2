/*
 * Runs the folder rename on real files in a temporary directory. Each test builds its recordings
 * on disk, calls rename with the path of a video and a new name, and checks the result and what
 * then lies on disk. A result is either the video's new path or an error, and refusals are told
 * apart by message or kind. A child process is used where a lease must be held elsewhere or a
 * rename must die partway.
 */
#include "recordings/organize/rename.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "recordings/bundle.hpp"
#include "recordings/index_fixture.hpp"
#include "recordings/layout.hpp"
#include "recordings/names.hpp"
#include "recordings/organize/child.hpp"
#include "recordings/organize/organize.hpp"
#include "recordings/print_error.hpp"
#include "testing/temp_dir.hpp"
#include "transcript/manifest/manifest_fixture.hpp"

namespace virodada::recordings::rename {
namespace {

using vd_test::TempDir;
using vd_test::write_file;

// Failure is only an EXPECT here, because gtest's fatal ASSERT macros can't be used in a function
// that returns a value. The two files differ in content, so a mix-up shows when they are read
// back.
fs::path make_bundle(const fs::path& lib, const std::string& name) {
    fs::create_directories(lib / name);
    auto made = initialize(lib / name, "video.mp4");
    EXPECT_TRUE(made) << made.error();
    write_file(lib / name / "video.mp4", "video");
    write_file(lib / name / "video.txt", "text");
    return lib / name / "video.mp4";
}

void put_manifest(const fs::path& video, const std::string& status) {
    const fs::path t = video.parent_path() / ".virodada" / "transcript";
    // Seen from .virodada/transcript, ../../video.mp4 is the video in the bundle folder, so the
    // path stays right when that folder gets another name.
    write_file(t / "video.transcript-job.json", vd_test::job_manifest("video", status, "../../video.mp4").dump(2));
}

TEST(Rename, MovesOnlyTheBundleFolder) {
    TempDir dir;
    const fs::path video = make_bundle(dir.path(), "rec-20250314-093005");
    const std::string index_before = vd_test::read_file(dir / "rec-20250314-093005" / ".virodada" / "recording.json");
    // Unqualified, a call with a path argument would also find std::filesystem::rename through
    // argument-dependent lookup.
    auto r = recordings::rename::rename(video, "Weekly sync");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, dir / "Weekly sync" / "video.mp4");
    EXPECT_FALSE(fs::exists(dir / "rec-20250314-093005"));
    EXPECT_EQ(vd_test::read_file(dir / "Weekly sync" / "video.mp4"), "video");
    EXPECT_EQ(vd_test::read_file(dir / "Weekly sync" / "video.txt"), "text");
    EXPECT_EQ(vd_test::read_file(dir / "Weekly sync" / ".virodada" / "recording.json"), index_before);

    // The same name moves nothing and still runs the checks.
    auto same = recordings::rename::rename(*r, "Weekly sync");
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, *r);
    put_manifest(*r, "transcribing");
    auto busy = recordings::rename::rename(*r, "Weekly sync");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), organize::kTranscriptBusyMessage);
    // Each round renames away and back, for example to "Sync failed" and then to "Weekly sync"
    // again, so *r names a real file when the next round starts.
    for (const char* done : {"failed", "no_audio", "complete"}) {
        put_manifest(*r, done);
        auto ok = recordings::rename::rename(*r, fmt::format("Sync {}", done));
        ASSERT_TRUE(ok) << ok.error();
        ASSERT_TRUE(recordings::rename::rename(*ok, "Weekly sync"));
    }
    // A lone brace is not valid JSON, so no status can be read, and the rename must be refused
    // instead of treating the transcript as finished.
    write_file(dir / "Weekly sync" / ".virodada" / "transcript" / "video.transcript-job.json", "{");
    auto unreadable = recordings::rename::rename(*r, "Other");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message().ends_with("is not a readable transcript job manifest (left in place)"));
}

TEST(Rename, ExistingNamesAreNeverReplaced) {
    TempDir dir;
    const fs::path video = make_bundle(dir.path(), "A");
    make_bundle(dir.path(), "B");
    write_file(dir / "Talk.mp4", "flat");
    write_file(dir / "notes", "n");
    // A bundle folder, a video file and a file without extension each block the name. The video is
    // read back in each round, since the next one needs it still in A.
    for (const char* taken : {"B", "Talk.mp4", "notes"}) {
        auto r = recordings::rename::rename(video, taken);
        ASSERT_FALSE(r) << taken;
        EXPECT_TRUE(r.error().is_already_exists()) << r.error();
        EXPECT_EQ(r.error().message(), "rename recording folder (existing names are never replaced)");
        EXPECT_EQ(vd_test::read_file(video), "video");
    }
    EXPECT_EQ(vd_test::read_file(dir / "Talk.mp4"), "flat");
}

TEST(Rename, RefusedBeforeAnythingMoves) {
    TempDir dir;
    const fs::path video = make_bundle(dir.path(), "A");
    for (const auto& [bad, problem] : {std::pair{"notes.", "A name can't start or end with a dot."},
                                       std::pair{"a/b", "A name can't hold \u201c/\u201d."}}) {
        // The path does not exist on purpose: getting the name rule's message instead of a
        // complaint about the path shows that the name is judged first.
        auto r = recordings::rename::rename(dir / "missing" / "video.mp4", bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::string(problem) + " " + std::string(kNameRuleMessage));
    }
    {
        // A take in another process holds the shared lease.
        vd_test::HoldingChild take([&] {
            // Static storage keeps the lease alive after the lambda returns; a local would be
            // destroyed at that point. An error and an empty optional both count as not held.
            static std::optional<Result<std::optional<Lease>>> held;
            held = lease(video, false);
            return held->has_value() && held->value().has_value();
        });
        ASSERT_TRUE(take.held());
        auto busy = recordings::rename::rename(video, "B");
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message(), kBusyMessage);
        EXPECT_TRUE(fs::exists(video));
    }
    // With the holder gone the rename goes through, so the lease was released.
    ASSERT_TRUE(recordings::rename::rename(video, "B"));

    write_file(dir / "Talk.mp4", "flat");
    // rename_locked refuses a flat recording, while rename turns one into a bundle, as
    // AFlatRecordingBecomesABundle checks.
    auto flat = rename_locked(dir / "Talk.mp4", "Talk two");
    ASSERT_FALSE(flat);
    EXPECT_EQ(flat.error().message(), "This older recording needs to be organized before renaming");

    fs::create_directories(dir / "Other");
    write_file(dir / "Other" / "Talk.mp4", "flat");
    // The index is made for video.mp4 but the folder holds Talk.mp4. With such an index present,
    // the flat file must not be organized on the way.
    vd_test::put_first(dir / "Other", vd_test::first_index("video.mp4").dump());
    auto foreign = recordings::rename::rename(dir / "Other" / "Talk.mp4", "Talk two");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(),
              "This recording has an unreadable or unsupported index; its files were left unchanged");

    // Link leads to the real folder B, so its video can be reached, yet the rename must be refused
    // and B must keep its name.
    fs::create_symlink(dir / "B", dir / "Link");
    auto linked = recordings::rename::rename(dir / "Link" / "video.mp4", "C");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "Recording folders and videos must not be symlinks");
    EXPECT_TRUE(fs::exists(dir / "B" / "video.mp4"));
}

TEST(Rename, AFlatRecordingBecomesABundle) {
    TempDir dir;
    write_file(dir / "Talk.mp4", "flat");
    write_file(dir / "Talk.vtt", "vtt");
    auto r = recordings::rename::rename(dir / "Talk.mp4", "Team talk");
    ASSERT_TRUE(r) << r.error();
    // The expected path is built from the canonical directory, so the comparison also holds when
    // the temporary directory lies behind a symlink.
    EXPECT_EQ(*r, fs::canonical(dir.path()) / "Team talk" / "Talk.mp4");
    EXPECT_EQ(vd_test::read_file(*r), "flat");
    // The video keeps its file name and only the folder takes the new one, while the subtitle file
    // goes into the transcript folder.
    EXPECT_EQ(vd_test::read_file(dir / "Team talk" / ".virodada" / "transcript" / "Talk.vtt"), "vtt");
    EXPECT_EQ(layout::root(*r), r->parent_path());
}

// A rename killed at any point leaves the bundle whole under one of its names.
TEST(RenameCrash, TheFolderIsUnderExactlyOneName) {
    for (int stop_after_move : {0, 1}) {
        TempDir dir;
        const fs::path video = make_bundle(dir.path(), "A");
        int status = vd_test::run_in_child([&] {
            // _exit runs no destructors, so the child never releases its lease itself; it has to
            // end with the process.
            organize::set_step_hook([](std::string_view) { ::_exit(0); });
            if (!stop_after_move) ::_exit(0);
            (void)recordings::rename::rename(video, "B");
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const bool at_a = fs::exists(dir / "A" / "video.mp4"), at_b = fs::exists(dir / "B" / "video.mp4");
        EXPECT_NE(at_a, at_b);
        // In round 0 the child exits before calling rename, so the video is still in A. In round 1
        // the hook ends it after the move, so the video is in B.
        EXPECT_EQ(at_b, stop_after_move == 1);
        // The dead holder's lease is gone with it.
        auto again = recordings::rename::rename(at_a ? video : dir / "B" / "video.mp4", "C");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(vd_test::read_file(*again), "video");
    }
}

}  // namespace
}  // namespace virodada::recordings::rename
