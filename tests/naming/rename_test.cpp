// Admission, rename, skip and recovery of automatic naming on real bundles
// with a committed transcript, including renames cut short by a crash.

#include "naming/rename.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "recordings/bundle.hpp"
#include "recordings/layout.hpp"
#include "recordings/library.hpp"
#include "naming/fixture.hpp"
#include "recordings/index_fixture.hpp"
#include "recordings/organize/child.hpp"
#include "recordings/organize/organize.hpp"
#include "recordings/print_error.hpp"
#include "testing/temp_dir.hpp"
#include "transcript/identity/identity.hpp"
#include "transcript/manifest.hpp"
#include "transcript/sidecars.hpp"

namespace virodada::naming::state {
namespace {

using vd_test::TempDir;
namespace manifest = transcript::manifest;

// kNewName is the recording's date, an em dash and this title, the form in which apply builds the
// folder name. Change the two constants together.
constexpr std::string_view kTitle = "Fixing the login form validation";
constexpr std::string_view kNewName = "2025-03-04_09-05-07 \u2014 Fixing the login form validation";

// Starts a test with one recording that is not yet admitted, and with settings, in memory and on
// disk, that name it as the last file. A rename has to keep four things in step: the folder, the
// state file, the settings object and the settings file. The tests compare them after success,
// refusal and interruption.
class Rename : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        video = make("rec-20250304-090507");
        settings = config::Config::defaults();
        settings.out_dir = dir.path();
        settings.last_file = video;
        // Saved at once because recovery and rename are checked against the file on disk as well
        // as the object in memory.
        ASSERT_TRUE(settings.save_to_inner(settings_path, false));
    }

    fs::path make(const std::string& name) { return vd_test::make_recording(dir.path(), name); }
    static void commit_transcript(const fs::path& v, const std::string& text) { vd_test::commit_transcript(v, text); }

    std::string digest_of(const std::string& text) { return transcript::identity::sha256_hex(text); }

    // Applies a title as the interface would after a run, with a digest that matches kText. A
    // refusal therefore has another cause, unless the test commits or edits a different text.
    Result<fs::path> apply_title(const fs::path& v, std::string_view title = kTitle) {
        return apply(v, digest_of(kText), title, "model-label", settings, settings_path);
    }

    // Leaves out plain files and hidden folders. The order is undefined, so callers compare with a
    // list of one name.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.is_directory() && !e.path().filename().string().starts_with(".")) {
                out.push_back(e.path().filename().string());
            }
        }
        return out;
    }

    // These are eleven words, a length the worker skips as too short. apply has no such limit, so
    // the text is long enough here.
    const std::string kText = "we fixed the login form validation today and it works now";
    TempDir dir;  // the library
    TempDir config_dir;
    fs::path settings_path = config_dir / "config.toml";
    fs::path video;
    config::Config settings;
};

TEST_F(Rename, AdmitWritesPendingOnceAndRefusesOldBundles) {
    ASSERT_TRUE(admit(video));
    auto s = load(video);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->status, "pending");
    EXPECT_EQ(s->original, "rec-20250304-090507");
    // The date is not read from the folder name: in manager_test.cpp a recording in the folder "a"
    // gets the same one.
    EXPECT_EQ(s->date, "2025-03-04_09-05-07");
    EXPECT_EQ(s->model, kAdmittedModel);
    EXPECT_FALSE(s->digest || s->title || s->journal);

    State changed = *s;
    // The status is changed so that a second admit that started over would show, by setting it
    // back to pending.
    changed.status = "skipped";
    ASSERT_TRUE(save(video, changed));
    ASSERT_TRUE(admit(video));
    EXPECT_EQ(load(video)->status, "skipped") << "an existing journal is kept";

    const fs::path old = dir / "old";
    // Builds a folder with the first index format, which admit must refuse instead of writing a
    // state file for it.
    vd_test::put_first(old, vd_test::first_index().dump());
    vd_test::write_file(old / "video.mp4", "v");
    auto refused = admit(old / "video.mp4");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Automatic naming requires a current recording bundle");
}

TEST_F(Rename, ApplyRenamesUnderTheDateAndMovesTheLastFile) {
    ASSERT_TRUE(admit(video));
    commit_transcript(video, kText);
    auto t = transcript(video);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->text, kText);
    EXPECT_EQ(t->digest, digest_of(kText));

    auto moved = apply_title(video);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, dir / std::string(kNewName) / "video.mp4");
    EXPECT_EQ(names(), std::vector<std::string>{std::string(kNewName)});
    auto s = load(*moved);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->status, "generated");
    EXPECT_FALSE(s->journal);
    EXPECT_EQ(s->title, std::string(kTitle));
    EXPECT_EQ(s->model, "model-label");
    // The last file named this recording, so it has to follow the folder, both in the settings
    // passed in and in the saved file.
    EXPECT_EQ(settings.last_file, *moved);
    EXPECT_EQ(config::Config::load_at(settings_path)->last_file, *moved);

    // The digest and title are still valid, but the status is generated by now, and apply accepts
    // a pending recording only.
    auto again = apply_title(*moved);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Naming was superseded");
    EXPECT_TRUE(skip(*moved, "why")) << "skip leaves a generated recording alone";
    EXPECT_EQ(load(*moved)->status, "generated");
}

TEST_F(Rename, ApplyRefusals) {
    ASSERT_TRUE(admit(video));
    commit_transcript(video, kText);
    const State admitted = *load(video);
    // change prepares the obstacle and call runs the attempt, which must fail with the given
    // message. The two transcript cases differ: in one the title was made for another text, in the
    // other the text file was edited after the commit and no longer matches its recorded digest.
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<Result<fs::path>()> call;
        std::string error;
    } cases[] = {
        {"bad title", [] {}, [&] { return apply_title(video, "one"); }, "Title is empty, too short or too long"},
        {"new transcript", [] {}, [&] { return apply(video, digest_of("older"), kTitle, "m", settings, settings_path); },
         "Transcript changed during naming"},
        {"text edited", [&] { vd_test::write_file(video.parent_path() / "video.txt", "edited"); },
         [&] { return apply_title(video); }, "Transcript digest changed"},
        {"taken name", [&] { fs::create_directory(dir / std::string(kNewName)); }, [&] { return apply_title(video); },
         "A recording already has this name"},
        {"not pending",
         [&] {
             State s = admitted;
             s.status = "manual";
             ASSERT_TRUE(save(video, s));
         },
         [&] { return apply_title(video); }, "Naming was superseded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        auto r = c.call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_TRUE(fs::exists(video)) << "nothing was renamed";
        // Put the recording back as admitted.
        ASSERT_TRUE(save(video, admitted));
        // Committing again undoes the edited text file, and removing the folder frees the name
        // taken in its case. Without both, a later case could fail for an earlier one's reason.
        commit_transcript(video, kText);
        fs::remove_all(dir / std::string(kNewName));
    }
    {
        // Another holder of the recording's lease blocks the rename. The result is tested twice
        // because the call can succeed without yielding a lease.
        auto held = recordings::lease(video, false);
        ASSERT_TRUE(held && *held);
        auto busy = apply_title(video);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message(), recordings::kBusyMessage);
    }
    // Compares the whole state, so a refused attempt that left a journal behind would show as
    // well.
    EXPECT_EQ(*load(video), admitted);
}

TEST_F(Rename, SkipOnlyWhilePending) {
    ASSERT_TRUE(admit(video));
    // This is the pending half of the rule. The test of a successful apply covers the other half,
    // where skip reports success but changes nothing.
    ASSERT_TRUE(skip(video, "Not enough speech for a useful title"));
    auto s = load(video);
    EXPECT_EQ(s->status, "skipped");
    EXPECT_EQ(s->detail, "Not enough speech for a useful title");
}

TEST_F(Rename, TranscriptNeedsACompleteJob) {
    auto none = transcript(video);
    ASSERT_FALSE(none);
    auto id = *transcript::identity::RecordingIdentity::of(video);
    // A manifest that was just made describes a job not yet done, so its presence alone must not
    // count as a transcript.
    auto m = manifest::Manifest::make(transcript::identity::job_id("video", id), id);
    ASSERT_TRUE(m.save(manifest::SidecarPaths::for_revision(video, 1).manifest));
    auto queued = transcript(video);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().message(), "Transcript is not complete");
}

TEST_F(Rename, RecoveryRestoresTheOldNameAndRefusesOtherNames) {
    ASSERT_TRUE(admit(video));
    State s = *load(video);
    s.journal = Journal{s.original, std::string(kNewName)};
    ASSERT_TRUE(save(video, s));
    // Crashed after the rename: the folder carries the new name.
    const fs::path renamed = dir / std::string(kNewName) / "video.mp4";
    fs::rename(video.parent_path(), renamed.parent_path());
    // The last file already names the new path, as after a crash late in the rename. Recovery has
    // to turn it back too, not just the folder.
    settings.last_file = renamed;
    ASSERT_TRUE(settings.save_to_inner(settings_path, false));

    auto back = recover(renamed, settings, settings_path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, video);
    EXPECT_TRUE(fs::exists(video));
    EXPECT_EQ(load(video)->status, "pending");
    EXPECT_FALSE(load(video)->journal);
    EXPECT_EQ(settings.last_file, video);
    EXPECT_EQ(config::Config::load_at(settings_path)->last_file, video);
    // The first recovery cleared the journal, so a repeat returns the path it was given.
    EXPECT_EQ(recover(video, settings, settings_path), video) << "nothing pending is a no-op";

    // s still holds the journal from above, so this puts the recording back into the middle of a
    // rename.
    ASSERT_TRUE(save(video, s));
    const fs::path third = dir / "Third" / "video.mp4";
    // The folder now has neither of the two names in the journal, so somebody else moved it and
    // recovery must not undo that. The journal stays, and protect keeps refusing because of it.
    fs::rename(video.parent_path(), third.parent_path());
    auto external = recover(third, settings, settings_path);
    ASSERT_FALSE(external);
    EXPECT_EQ(external.error().message(), "External rename supersedes automatic recovery");
    auto refused = protect(third);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Finish recovering the recording name before opening or renaming it");

    // The folder is still called "Third", yet the message is now about the manual name: the status
    // is judged before the folder name.
    s.status = "manual";
    ASSERT_TRUE(save(third, s));
    auto manual = recover(third, settings, settings_path);
    ASSERT_FALSE(manual);
    EXPECT_EQ(manual.error().message(), "A manual name supersedes this recovery");
}

// A rename killed after any of its steps is recovered to exactly one name:
// the old one while the journal is pending, the new one once committed.
TEST_F(Rename, CrashAfterEveryStepEndsUnderOneName) {
    // These are the steps apply announces, in the order it reaches them. Stopping at the first
    // three leaves a journal behind, while after the last the title stands.
    const std::string steps[] = {"title journal written", "folder renamed", "title settings saved", "title committed"};
    for (const std::string& stop : steps) {
        SCOPED_TRACE(stop);
        const fs::path at_start = video;
        ASSERT_TRUE(admit(video));
        commit_transcript(video, kText);
        // The hook is set in the child, so the parent's own calls are not interrupted. _exit skips
        // destructors and exit handlers, so nothing is tidied up and the disk stays as a crash
        // would leave it.
        int status = vd_test::run_in_child([&] {
            recordings::organize::set_step_hook([&](std::string_view step) {
                if (step == stop) ::_exit(0);
            });
            (void)apply_title(video);
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child stopped at the step";

        // The parent cannot know which name the folder has by now, so it finds the recording by
        // listing the library.
        auto listed = recordings::list(dir.path());
        ASSERT_EQ(listed.size(), 1u);
        auto loaded = load(listed[0]);
        ASSERT_TRUE(loaded) << loaded.error();
        // Read back from disk, as a newly started program would. The child's changes to its own
        // settings object are lost with it.
        config::Config in_memory = *config::Config::load_at(settings_path);
        fs::path after = listed[0];
        if (loaded->journal) {
            auto r = recover(listed[0], in_memory, settings_path);
            ASSERT_TRUE(r) << r.error();
            after = *r;
        }
        const bool committed = stop == "title committed";
        // For example, a stop at "folder renamed" leaves the new folder name with a pending
        // journal. Recovery then restores rec-20250304-090507, and the last file names that
        // folder.
        EXPECT_EQ(names(), std::vector<std::string>{committed ? std::string(kNewName) : "rec-20250304-090507"});
        EXPECT_EQ(load(after)->status, committed ? "generated" : "pending");
        EXPECT_EQ(config::Config::load_at(settings_path)->last_file, after) << "the last file follows the folder";
        EXPECT_TRUE(fs::exists(after));

        // Back to the start for the next step.
        if (committed) fs::rename(after.parent_path(), at_start.parent_path());
        // admit keeps an existing state, so the file must go, or the next round would begin with
        // what this one left.
        fs::remove(*file(at_start));
        settings.last_file = at_start;
        ASSERT_TRUE(settings.save_to_inner(settings_path, false));
    }
}

}  // namespace
}  // namespace virodada::naming::state
