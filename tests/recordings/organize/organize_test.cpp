/*
 * Checks how a flat video and the files belonging to it are gathered into a bundle, and that a
 * refusal, a failure or a crash on the way loses nothing. Files are staged in a temporary folder,
 * moved one by one under a journal and then published under the new name. The tests compare
 * snapshots of the library, path to content, before and after. A step hook lets them record the
 * steps, interfere between two of them or end a child process at a chosen one; recovery must then
 * bring back the flat library or complete the bundle.
 */
#include "recordings/organize/organize.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <set>

#include "recordings/layout.hpp"
#include "recordings/names.hpp"
#include "recordings/organize/child.hpp"
#include "recordings/organize/rename.hpp"
#include "recordings/print_error.hpp"
#include "testing/temp_dir.hpp"
#include "transcript/manifest/manifest_fixture.hpp"

namespace virodada::recordings::organize {
namespace {

using vd_test::TempDir;
using vd_test::write_file;
using Files = std::map<std::string, std::string>;

// Relative to the library, like every key in `Files`. The lock file lies in a render attempt's
// folder and moves along with it.
constexpr const char* kAttemptLock = ".Talk.mp4.persona-renders/attempt-1/.lock";

// A flat library around Talk.mp4, with a second flat video whose stem
// starts with Talk's and a note that belongs to neither.
Files flat_library(const fs::path& lib) {
    // Contents differ from file to file, so a swapped or overwritten file is noticed in a
    // snapshot.
    Files files = {
        {"Talk.mp4", "video"},
        {"Talk.txt", "text"},
        {"Talk.vtt", "vtt"},
        {"Talk.transcript.jsonl", "jsonl"},
        {"Talk.r3.transcript.jsonl", "jsonl r3"},
        {"Talk.presentation.json", "presentation"},
        {kAttemptLock, ""},
        {"Talk-notes.md", "notes"},
        {"Talk.r2.mp4", "other video"},
        {"Talk.r2.txt", "other text"},
    };
    // The manifest holds the video's full path, so it depends on where this library lies and can't
    // stand in the table above.
    files["Talk.transcript-job.json"] = vd_test::job_manifest("Talk", "complete", (lib / "Talk.mp4").native()).dump(2);
    for (auto& [name, content] : files) {
        fs::create_directories((lib / name).parent_path());
        write_file(lib / name, content);
    }
    return files;
}

// Where organising Talk.mp4 as "Team talk" puts each file.
Files organized(const Files& flat) {
    // Files missing from this table are expected to stay where they are: the note, and the second
    // video with its text.
    const std::map<std::string, std::string> moved = {
        {"Talk.mp4", "Team talk/Talk.mp4"},
        {"Talk.txt", "Team talk/Talk.txt"},
        {"Talk.vtt", "Team talk/.virodada/transcript/Talk.vtt"},
        {"Talk.transcript.jsonl", "Team talk/.virodada/transcript/Talk.transcript.jsonl"},
        {"Talk.r3.transcript.jsonl", "Team talk/.virodada/transcript/Talk.r3.transcript.jsonl"},
        {"Talk.transcript-job.json", "Team talk/.virodada/transcript/Talk.transcript-job.json"},
        {"Talk.presentation.json", "Team talk/.virodada/metadata/Talk.presentation.json"},
        {kAttemptLock, "Team talk/.virodada/renders/attempt-1/.lock"},
    };
    Files out;
    for (auto& [name, content] : flat) {
        auto it = moved.find(name);
        // The content is carried over unchanged, so comparing with this result also shows that no
        // file was rewritten during the move.
        out[it == moved.end() ? name : it->second] = content;
    }
    return out;
}

// Every file a user owns, by path relative to the library; the system's own
// bookkeeping files are left out.
Files snapshot(const fs::path& lib) {
    Files files;
    for (auto it = fs::recursive_directory_iterator(lib); it != fs::recursive_directory_iterator(); ++it) {
        // The regular-file test follows links, so links have to be excluded separately.
        if (!it->is_regular_file() || it->is_symlink()) continue;
        const std::string name = it->path().filename().native();
        if (name == kLibraryLockName || name == layout::kIndexName || name == kJournalName || name == ".virodada.lock") {
            continue;
        }
        files[fs::relative(it->path(), lib).native()] = vd_test::read_file(it->path());
    }
    return files;
}

std::vector<fs::path> staging_folders(const fs::path& lib) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(lib)) {
        // Found by prefix, as the rest of a staging folder's name is not known to the tests.
        if (e.path().filename().native().starts_with(kStagingPrefix)) out.push_back(e.path());
    }
    return out;
}

std::vector<std::string> record_steps(const std::function<void()>& run) {
    std::vector<std::string> steps;
    set_step_hook([&](std::string_view s) { steps.emplace_back(s); });
    run();
    // The hook refers to the local `steps`, so it must be removed before this function returns.
    set_step_hook(nullptr);
    return steps;
}

// Runs `run` in a child that dies at once after its `k`-th step.
void crash_after_step(size_t k, const std::function<void()>& run) {
    // The hook is set inside the child, so the parent keeps running without one. Leaving by
    // `_exit` runs no destructors, so no cleanup code gets a chance and the disk stays as the step
    // left it. Steps count from zero: with `k` = 0 the child ends right after the first.
    int status = vd_test::run_in_child([&] {
        size_t seen = 0;
        set_step_hook([&](std::string_view) {
            if (seen++ == k) ::_exit(0);
        });
        run();
    });
    // A child that gets through `run` without reaching step `k` exits with 100 instead of 0, so a
    // step number that is too high fails here. The assertion leaves this helper, not the calling
    // test.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child did not stop at step " << k;
}

TEST(Destination, Rules) {
    const std::string v2(layout::kSchemaCurrent), v1(layout::kSchemaFirst);
    struct Case {
        const char* entry;
        std::string schema;
        std::optional<std::string> want;
    };
    // A result is a path inside the bundle, and no value means that the entry does not belong to
    // the recording. The part after ".r" is read as a number: r02 and r+3 are accepted, while r1,
    // rx and 4294967296, which is one more than 32 unsigned bits can hold, are not. The schema
    // decides between the two layouts, as with Talk.txt.
    const Case cases[] = {
        {"Talk.mp4", v2, "Talk.mp4"},
        {".Talk.mp4.persona-renders", v2, ".virodada/renders"},
        {".Talk.mp4.persona-renders", v1, "renders"},
        {"Talk.txt", v2, "Talk.txt"},
        {"Talk.txt", v1, "transcript/Talk.txt"},
        {"Talk.vtt", v2, ".virodada/transcript/Talk.vtt"},
        {"Talk.r3.transcript.jsonl", v2, ".virodada/transcript/Talk.r3.transcript.jsonl"},
        {"Talk.r02.txt", v2, "Talk.r02.txt"},
        {"Talk.r+3.vtt", v1, "transcript/Talk.r+3.vtt"},
        {"Talk.persona-clock.json", v1, "metadata/Talk.persona-clock.json"},
        {"Talk.persona-input.json", v2, ".virodada/metadata/Talk.persona-input.json"},
        {"Talk.r1.txt", v2, std::nullopt},
        {"Talk.rx.txt", v2, std::nullopt},
        {"Talk.mp4.txt", v2, std::nullopt},
        {"Talk.srt", v2, std::nullopt},
        {"Talk.r4294967296.txt", v2, std::nullopt},
        {"Talk-notes.md", v2, std::nullopt},
        {"Other.txt", v2, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(destination("Talk.mp4", c.entry, c.schema), c.want) << c.entry;
}

TEST(Organize, GathersTheRecordingIntoAnImportedBundle) {
    TempDir dir;
    const fs::path lib = dir / "Lib";
    Files flat = flat_library(lib);
    // Goes through the rename entry point, which has to organise a flat recording on its own; the
    // tests below call `organize` directly.
    auto result = rename::rename(lib / "Talk.mp4", "Team talk");
    ASSERT_TRUE(result) << result.error();
    // Results come back as resolved paths, so the expected ones must be resolved as well, in case
    // the temporary folder is reached through a link.
    const fs::path real = fs::canonical(lib);
    EXPECT_EQ(*result, real / "Team talk" / "Talk.mp4");
    // Talk.r2.txt belongs to Talk.r2.mp4 (the longer stem), which stays flat with it.
    EXPECT_EQ(snapshot(lib), organized(flat));
    EXPECT_TRUE(staging_folders(lib).empty());
    EXPECT_FALSE(fs::exists(lib / "Team talk" / kJournalName));

    auto index = layout::read_index(lib / "Team talk");
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->state, "imported");
    EXPECT_EQ(index->video, "Talk.mp4");
    // Five is the length of the content "video".
    EXPECT_EQ(index->video_bytes, 5u);
    // The index remembers where the video lay before it was moved.
    EXPECT_EQ(index->legacy_origin, real / "Talk.mp4");
    EXPECT_FALSE(index->duration_ms);
}

TEST(Organize, RefusalsChangeNothing) {
    TempDir dir;
    const fs::path lib = dir.path();
    Files flat = flat_library(lib);
    // `flat` is captured by reference, so the edits made to it below count as the new expected
    // state. Each refusal is followed by a full comparison, which shows that nothing moved and no
    // staging folder was left.
    auto refused = [&](const std::string& name, const std::string& message) {
        auto r = organize(lib / "Talk.mp4", name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
        EXPECT_EQ(snapshot(lib), flat);
        EXPECT_TRUE(staging_folders(lib).empty());
    };
    // An empty folder is enough to block the name. It does not show in a snapshot, so `flat` stays
    // as it is.
    fs::create_directories(lib / "Team talk");
    refused("Team talk", "A recording named Team talk already exists");
    fs::remove(lib / "Team talk");
    write_file(lib / "Team talk", "");
    // Unlike the folder, this file does show in a snapshot. It stays for the rest of the test,
    // which is why the later refusals ask for another name.
    flat["Team talk"] = "";
    refused("Team talk", "A recording named Team talk already exists");
    refused("notes.", "A name can't start or end with a dot. " + std::string(kNameRuleMessage));

    {
        // The child holds the lock until the end of this block, where its destructor lets it go
        // and waits for it. The next refusal therefore can't be caused by this lock.
        vd_test::HoldingChild render([&] {
            int fd = ::open((lib / kAttemptLock).c_str(), O_RDWR);
            return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        });
        ASSERT_TRUE(render.held());
        refused("New", "A persona render is active. Wait before renaming this recording.");
    }
    {
        vd_test::HoldingChild other([&] {
            // Static, so that the lock outlives the lambda; a local one would be released before
            // the child had reported that it holds it. It is filled in the child, and the parent's
            // copy stays empty.
            static std::optional<Result<LibraryLock>> held;
            held = lock_library(lib);
            return held->has_value();
        });
        ASSERT_TRUE(other.held());
        refused("New", std::string(kLibraryBusyMessage));
    }
    // A transcript job in progress blocks the move; the default library's job is complete and does
    // not.
    write_file(lib / "Talk.transcript-job.json",
               vd_test::job_manifest("Talk", "transcribing", (lib / "Talk.mp4").native()).dump(2));
    flat["Talk.transcript-job.json"] = vd_test::read_file(lib / "Talk.transcript-job.json");
    refused("New", std::string(kTranscriptBusyMessage));
    fs::remove(lib / "Talk.transcript-job.json");
    flat.erase("Talk.transcript-job.json");

    // An attempt folder without its lock file can't be shown to be idle, so it is refused too.
    // Just the kind of error is checked here, not its wording.
    fs::create_directories(lib / ".Talk.mp4.persona-renders" / "attempt-2");
    auto no_lock = organize(lib / "Talk.mp4", "New");
    ASSERT_FALSE(no_lock);
    EXPECT_TRUE(no_lock.error().is_not_found());
    // This removes an empty folder but throws on one with content, so it would also notice a file
    // put there by the refused call.
    fs::remove(lib / ".Talk.mp4.persona-renders" / "attempt-2");

    write_file(lib / ".Talk.mp4.persona-renders" / "stray", "");
    flat[".Talk.mp4.persona-renders/stray"] = "";
    refused("New", "Unexpected entry in persona renders; left unchanged");
    fs::remove(lib / ".Talk.mp4.persona-renders" / "stray");
    flat.erase(".Talk.mp4.persona-renders/stray");

    // A folder now has the name of an associated file. The message must give its resolved path.
    fs::remove(lib / "Talk.vtt");
    fs::create_directories(lib / "Talk.vtt");
    flat.erase("Talk.vtt");
    refused("New", fmt::format("Associated files must be regular files; {} was left unchanged",
                               (fs::canonical(lib) / "Talk.vtt").native()));
}

TEST(Organize, AFailedMoveIsRolledBack) {
    // The second folder lies outside the library, so a file moved there is gone as far as
    // organising can see.
    TempDir dir, elsewhere;
    const fs::path lib = dir.path();
    Files flat = flat_library(lib);
    // The fourth move's source disappears after the third move.
    set_step_hook([&](std::string_view s) {
        if (s == "moved Talk.presentation.json") fs::rename(lib / "Talk.r3.transcript.jsonl", elsewhere / "away");
    });
    auto r = organize(lib / "Talk.mp4", "Team talk");
    set_step_hook(nullptr);
    // Put back before the comparison, so that the snapshot can be held against the complete
    // library.
    fs::rename(elsewhere / "away", lib / "Talk.r3.transcript.jsonl");
    ASSERT_FALSE(r);
    // The outer message tells the user that the files were restored, while the error still answers
    // for its cause, the missing source.
    EXPECT_EQ(r.error().message(), "organize recording; original files restored");
    EXPECT_TRUE(r.error().is_not_found());
    EXPECT_EQ(snapshot(lib), flat);
    EXPECT_TRUE(staging_folders(lib).empty());
    EXPECT_FALSE(fs::exists(lib / "Team talk"));

    // A clash inside the staging folder makes the rollback fail too: the
    // staging folder is left for recovery, and no file is lost or doubled.
    set_step_hook([&](std::string_view s) {
        // Acts after one named step, so the three moves up to then are real and have to be undone.
        if (s != "moved Talk.presentation.json") return;
        auto st = staging_folders(lib);
        // Takes the place the next move is heading for, so a flat file and a staged one of the
        // same name exist at once. Neither may replace the other.
        write_file(st.at(0) / ".virodada" / "transcript" / "Talk.r3.transcript.jsonl", "clash");
    });
    auto clash = organize(lib / "Talk.mp4", "Team talk");
    set_step_hook(nullptr);
    ASSERT_FALSE(clash);
    EXPECT_TRUE(clash.error().message().starts_with("organizing failed (")) << clash.error();
    EXPECT_TRUE(clash.error().message().ends_with("); restore interrupted move")) << clash.error();
    // Files may now lie in the library or in the staging folder, so contents are compared without
    // their paths. Counting repeats is what shows a doubled file, which a plain set would hide.
    std::multiset<std::string> want, have;
    for (auto& [name, content] : flat) want.insert(content);
    for (auto& [name, content] : snapshot(lib)) have.insert(content);
    want.insert("clash");
    EXPECT_EQ(have, want);
    EXPECT_EQ(staging_folders(lib).size(), 1u);
}

// The crash table of an organisation: whatever step the process dies after,
// the next recovery ends with every file in exactly one place.
TEST(OrganizeCrash, RecoveryAfterEveryStep) {
    // A complete run in a library of its own yields the names and the number of the steps; the
    // loop then crashes once after each of them.
    TempDir probe_dir;
    flat_library(probe_dir.path());
    auto steps = record_steps([&] { ASSERT_TRUE(organize(probe_dir / "Talk.mp4", "Team talk")); });
    // Guards the loop below: if few or no steps were reported, it would pass having tested next to
    // nothing.
    ASSERT_GE(steps.size(), 12u);

    for (size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE(fmt::format("crash after step {} ({})", k, steps[k]));
        TempDir dir;
        const fs::path lib = dir.path();
        const Files flat = flat_library(lib);
        crash_after_step(k, [&] { (void)organize(lib / "Talk.mp4", "Team talk"); });
        auto recovered = recover_imports(lib);
        // The crash comes after step `k` has been reported, so that step counts as done and the
        // search covers the first `k` + 1 entries. With `k` = 3 these are steps 0 to 3.
        const bool journal_written = std::find(steps.begin(), steps.begin() + k + 1, "journal written") != steps.begin() + k + 1;
        const bool published = std::find(steps.begin(), steps.begin() + k + 1, "staging published") != steps.begin() + k + 1;
        // Publishing is the turning point. Before it, recovery takes the files back to the flat
        // library; after it, the bundle stands and the work is completed forwards.
        if (published) {
            EXPECT_TRUE(recovered) << recovered.error();
            EXPECT_EQ(snapshot(lib), organized(flat));
        } else {
            EXPECT_EQ(snapshot(lib), flat);
            // Without a journal the files must still be in place, but recovery may report an error
            // and the staging folder may remain, so neither is checked in that case.
            if (journal_written) {
                EXPECT_TRUE(recovered) << recovered.error();
                EXPECT_TRUE(staging_folders(lib).empty());
            }
        }
        // Whatever is left can be organised again, or was organised.
        if (!published) {
            // A leftover staging folder must not stand in the way of a new attempt under the same
            // name.
            auto again = organize(lib / "Talk.mp4", "Team talk");
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(snapshot(lib), organized(flat));
        }
    }
}

// A recovery that itself dies part-way is finished by the next one.
TEST(OrganizeCrash, InterruptedRecoveryIsFinishedLater) {
    TempDir probe_dir;
    flat_library(probe_dir.path());
    size_t mid = 0;
    auto steps = record_steps([&] { ASSERT_TRUE(organize(probe_dir / "Talk.mp4", "Team talk")); });
    for (size_t i = 0; i < steps.size(); ++i) {
        // The crash point is found by its name, so steps added before it don't shift it.
        if (steps[i] == "moved Talk.r3.transcript.jsonl") mid = i;
    }
    ASSERT_GT(mid, 0u);
    TempDir once;
    flat_library(once.path());
    crash_after_step(mid, [&] { (void)organize(once / "Talk.mp4", "Team talk"); });
    // Recovery reports steps through the same hook. They are recorded on a separate library,
    // crashed at the same point as those in the loop.
    auto recovery_steps = record_steps([&] { ASSERT_TRUE(recover_imports(once.path())); });
    ASSERT_GE(recovery_steps.size(), 3u);

    // The last step is left out, so each stop comes with at least one step still to go.
    for (size_t k = 0; k + 1 < recovery_steps.size(); ++k) {
        SCOPED_TRACE(fmt::format("recovery stopped after {}", recovery_steps[k]));
        TempDir dir;
        const fs::path lib = dir.path();
        const Files flat = flat_library(lib);
        crash_after_step(mid, [&] { (void)organize(lib / "Talk.mp4", "Team talk"); });
        // Two children die in turn: the first while organising, the second while undoing that. The
        // parent then runs the recovery that has to finish.
        crash_after_step(k, [&] { (void)recover_imports(lib); });
        auto finished = recover_imports(lib);
        EXPECT_TRUE(finished) << finished.error();
        // The first crash came before publishing, so the way leads back to the flat library.
        EXPECT_EQ(snapshot(lib), flat);
        EXPECT_TRUE(staging_folders(lib).empty());
    }
}

TEST(RecoverImports, AFolderWithoutJournalDoesNotHoldUpTheOthers) {
    TempDir dir;
    const fs::path lib = dir.path();
    Files flat = flat_library(lib);
    write_file(lib / "Second.mp4", "second");
    write_file(lib / "Second.txt", "second text");
    flat["Second.mp4"] = "second";
    flat["Second.txt"] = "second text";
    crash_after_step(2, [&] { (void)organize(lib / "Talk.mp4", "Team talk"); });  // index imported, no journal
    ASSERT_EQ(staging_folders(lib).size(), 1u);
    const fs::path stuck = staging_folders(lib)[0];
    // This also shows that a stuck staging folder does not keep another recording from being
    // organised up to its moves.
    crash_after_step(5, [&] { (void)organize(lib / "Second.mp4", "Second talk"); });  // mid-moves
    ASSERT_EQ(staging_folders(lib).size(), 2u);

    // The first run has to restore Second.mp4 despite the stuck folder. The second run finds just
    // that folder and must report it again, without removing it or touching the rest.
    for (int run = 0; run < 2; ++run) {
        auto r = recover_imports(lib);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(stuck.native()), std::string::npos) << r.error();
        EXPECT_NE(r.error().message().find("no journal"), std::string::npos) << r.error();
        // The stuck folder holds no user files yet, so it does not show in the snapshot.
        EXPECT_EQ(snapshot(lib), flat);
        EXPECT_EQ(staging_folders(lib), std::vector<fs::path>{stuck});
    }
}

TEST(RecoverImports, JournalLimitAndForeignFolders) {
    TempDir dir;
    const fs::path lib = dir / "Lib";
    Files flat = flat_library(lib);
    crash_after_step(3, [&] { (void)organize(lib / "Talk.mp4", "Team talk"); });  // journal written
    const fs::path staging = staging_folders(lib).at(0);
    std::string journal = vd_test::read_file(staging / kJournalName);
    // Spaces bring the journal to one byte over the limit. The same journal padded to exactly the
    // limit is accepted further down, so the size alone decides.
    write_file(staging / kJournalName, journal + std::string(kJournalLimit + 1 - journal.size(), ' '));
    auto too_big = recover_imports(lib);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "invalid organization journal");

    // A staging folder of another library is left alone.
    const fs::path other = dir / "Other";
    fs::create_directories(other);
    // The folder still carries the oversized journal that made recovery fail a moment ago. In a
    // library it does not belong to, recovery succeeds and leaves it where it is.
    fs::rename(staging, other / staging.filename());
    EXPECT_TRUE(recover_imports(other));
    EXPECT_TRUE(fs::exists(other / staging.filename()));
    fs::rename(other / staging.filename(), staging);

    // Exactly at the limit, and back in its own library, the journal is read and the files are
    // restored.
    write_file(staging / kJournalName, journal + std::string(kJournalLimit - journal.size(), ' '));
    auto fits = recover_imports(lib);
    EXPECT_TRUE(fits) << fits.error();
    EXPECT_EQ(snapshot(lib), flat);
}

}  // namespace
}  // namespace virodada::recordings::organize
