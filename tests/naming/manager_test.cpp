// The title worker over a real library with a fake title runtime, and the
// interface's handling of its events.

#include "naming/manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "naming/fixture.hpp"
#include "naming/rename.hpp"
#include "recordings/print_error.hpp"
#include "testing/wait.hpp"

namespace virodada::naming {
namespace {

using vd_test::TempDir;

// The two texts sit on either side of the word limit for a title: the first test expects twelve
// words to be named and eleven to be skipped.
const std::string kTwelve = "one two three four five six seven eight nine ten eleven twelve";
const std::string kEleven = "one two three four five six seven eight nine ten eleven";

// Gives a test an empty library, a store with a three-byte model and a shell script in place of
// the title runtime. A test prepares recordings, lets a Manager work through the library, drains
// its events and passes chosen ones to handle, which is the step that renames a folder or marks it
// skipped.
class Worker : public ::testing::Test {
protected:
    // UTC is set before any recording is made, so that times written in local time, as in folder
    // names, do not depend on the machine running the test.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        where.runtime = tools / "virodada-title-runtime";
        where.store = tools / "title-model";
        where.pinned.size = 3;
        where.pinned.sha256 = transcript::identity::sha256_hex("abc");
        where.pinned.space = 1;
        where.pinned.license = "Licence of the test model";
        // These are the bytes the pin above describes, three of them with the digest of "abc", so
        // the install below passes verification. A failed install is fatal here, and the test body
        // then does not run.
        vd_test::write_file(tools / "model", "abc");
        ASSERT_TRUE(model::install(*where.store, tools / "model", nullptr, {}, where.pinned));
        runtime("echo '{\"title\":\"Fixing the login form\"}'");
        settings = config::Config::defaults();
        settings.out_dir = library.path();
        settings.transcript = true;
        settings.naming.enabled = true;
    }

    // Replaces the whole script, so a test can change the runtime's answer between two runs. A
    // title is given as a JSON object on standard output. The file must be made executable after
    // it is written, or it could not be started as a program.
    void runtime(const std::string& body) {
        vd_test::write_file(*where.runtime, "#!/bin/sh\n" + body + "\n");
        fs::permissions(*where.runtime, fs::perms::owner_all);
    }

    // Admits a new recording and then commits its transcript. With an empty text the recording
    // stays admitted but has no transcript. The check is an EXPECT because an ASSERT cannot be
    // used in a function that returns a value.
    fs::path pending(const std::string& name, const std::string& text) {
        fs::path v = vd_test::make_recording(library.path(), name);
        EXPECT_TRUE(state::admit(v));
        if (!text.empty()) vd_test::commit_transcript(v, text);
        return v;
    }

    // One whole run with the given switches; its events in order.
    std::vector<Event> run(bool enabled) {
        Manager m(where);
        // One tick is enough to start the run. The queue is drained after the worker has stopped,
        // so the list is complete, and a fresh Manager per call carries nothing over from an
        // earlier run.
        m.tick(library.path(), enabled, false, true);
        EXPECT_TRUE(vd_test::wait_until([&] { return !m.running(); }, std::chrono::seconds(60)));
        auto d = m.drain();
        return {d.begin(), d.end()};
    }

    TempDir library;
    TempDir tools;
    TempDir config_dir;
    // Built from config_dir, so it has to stay declared after it: members are initialised in the
    // order of their declaration.
    fs::path settings_path = config_dir / "config.toml";
    inference::Where where;
    config::Config settings;
};

TEST_F(Worker, NamesPendingRecordingsAndSkipsShortOnes) {
    const fs::path named = pending("a", kTwelve);
    const fs::path short_one = pending("b", kEleven);
    pending("c", "");  // no transcript yet: looked at again later
    auto events = run(true);
    // Three recordings and three events, but not one apiece: c gives none, b gives a Skip, and a
    // gives a Status followed by its title.
    ASSERT_EQ(events.size(), 3u);
    // Descending path order: c, b, a.
    auto* skip = std::get_if<event::Skip>(&events[0]);
    ASSERT_TRUE(skip);
    EXPECT_EQ(skip->path, short_one);
    EXPECT_EQ(skip->detail, "Not enough speech for a useful title");
    auto* status = std::get_if<event::Status>(&events[1]);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "Naming a locally\u2026");
    auto* gen = std::get_if<event::Generated>(&events[2]);
    ASSERT_TRUE(gen);
    EXPECT_EQ(gen->path, named);
    EXPECT_EQ(gen->title, "Fixing the login form");
    // The event carries the digest of the text the title was made from. That is what lets handle
    // notice a transcript replaced in the meantime, as the last test shows.
    EXPECT_EQ(gen->digest, transcript::identity::sha256_hex(kTwelve));

    auto h = handle(events[2], true, true, settings, settings_path);
    ASSERT_TRUE(h.moved);
    EXPECT_EQ(h.moved->second, library / "2025-03-04_09-05-07 \u2014 Fixing the login form" / "video.mp4");
    EXPECT_EQ(state::load(h.moved->second)->status, "generated");
    EXPECT_FALSE(handle(events[2], true, true, settings, settings_path).moved) << "a second apply is superseded";
    h = handle(events[0], true, true, settings, settings_path);
    EXPECT_EQ(h.status, "Not enough speech for a useful title");
    EXPECT_EQ(state::load(short_one)->status, "skipped");
}

TEST_F(Worker, CopiesRenamedAndFailedRecordings) {
    const fs::path a = pending("a", kTwelve);
    fs::create_directories(library / "copy");
    // The copy takes along everything stored in the folder, so two folders now claim to be the
    // same recording. The run below must stay silent about both, the original included.
    fs::copy(a.parent_path(), library / "copy-of-a", fs::copy_options::recursive);
    fs::remove_all(library / "copy");
    const fs::path renamed = pending("b", kTwelve);
    // A plain rename leaves the recorded original name behind, so folder and state disagree, which
    // marks the name as the user's choice.
    fs::rename(renamed.parent_path(), library / "by the user");
    EXPECT_TRUE(run(true).empty()) << "copies and recordings renamed by the user get no event";

    // Without its copy, a is unambiguous again and gives a Status and a Skip. The folder "by the
    // user" still adds nothing to the count.
    fs::remove_all(library / "copy-of-a");
    runtime("echo '{\"title\":\"x\"}'");
    auto events = run(true);
    ASSERT_EQ(events.size(), 2u);
    auto* skip = std::get_if<event::Skip>(&events[1]);
    ASSERT_TRUE(skip);
    EXPECT_EQ(skip->detail, "Kept original name: Title is empty, too short or too long");

    runtime("exit 0");
    // A runtime that cannot be started is a fault of the installation, not of the recording, so a
    // Status is expected instead of a Skip. The Skip of the run before was not passed to handle,
    // so a is still pending and is tried again here.
    fs::remove(*where.runtime);
    events = run(true);
    ASSERT_EQ(events.size(), 2u);
    auto* status = std::get_if<event::Status>(&events[1]);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "Automatic naming: This build is missing its title runtime; reinstall Virodada");
    EXPECT_EQ(state::load(a)->status, "pending");
}

TEST_F(Worker, InterruptedRenamesAreRecoveredWithNamingOff) {
    const fs::path v = pending("a", kTwelve);
    state::State s = *state::load(v);
    // Together with the folder move below, this builds by hand what a crash in mid-rename leaves:
    // a journal with both names, a status still pending and the folder already under the new name.
    s.journal = state::Journal{"a", "2025-03-04_09-05-07 \u2014 Fixing the login form"};
    ASSERT_TRUE(state::save(v, s));
    const fs::path moved = library / s.journal->new_name / "video.mp4";
    fs::rename(v.parent_path(), moved.parent_path());

    // Frames keep coming with naming off; the run is not cut short.
    Manager m(where);
    // The first tick is made unconditionally because nothing is running before it. The later ones
    // repeat the call while the worker is busy, up to 50 in all, and must not stop it although
    // naming is off.
    for (int i = 0; i < 50 && (i == 0 || m.running()); ++i) m.tick(library.path(), false, false, true);
    ASSERT_TRUE(vd_test::wait_until([&] {
        m.tick(library.path(), false, false, true);
        return !m.running();
    }));
    auto events = m.drain();
    // Many ticks still have to add up to a single Recover event.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<event::Recover>(events[0]));
    settings.naming.enabled = false;
    auto h = handle(events[0], true, false, settings, settings_path);
    ASSERT_TRUE(h.moved);
    // The status was pending, so the title was not committed and recovery goes back to the old
    // folder name instead of finishing the rename.
    EXPECT_EQ(h.moved->second, v);
    EXPECT_EQ(state::load(v)->status, "pending");
    EXPECT_FALSE(state::load(v)->journal);
}

TEST_F(Worker, CancelDuringInferenceSendsNothing) {
    const fs::path v = pending("a", kTwelve);
    // The marker file tells the test that inference has begun. With exec, sleep takes over the
    // shell's own process, so ending that process leaves no child sleeping on.
    runtime("touch " + (tools / "started").string() + "; exec sleep 600");
    Manager m(where);
    m.tick(library.path(), true, false, true);
    // Cancelling before the marker exists could stop the run ahead of inference and test something
    // else.
    ASSERT_TRUE(vd_test::wait_until([&] { return fs::exists(tools / "started"); }));
    m.cancel();  // a take starts
    ASSERT_TRUE(vd_test::wait_until([&] {
        m.tick(library.path(), true, false, false);
        return !m.running();
    }));
    auto events = m.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::Status>(events[0])) << "only the 'Naming…' line";
    EXPECT_EQ(state::load(v)->status, "pending");
}

// A title made from a transcript that was replaced meanwhile is refused,
// and the recording keeps its name for good, as after any refused title.
TEST_F(Worker, ATitleOfAReplacedTranscriptIsRefusedAndTheNameKept) {
    const fs::path v = pending("a", kTwelve);
    // Built by hand instead of by a run: the digest belongs to another text than the committed
    // one, while path and title are valid, so the digest is the one reason to refuse.
    event::Generated old{v, transcript::identity::sha256_hex("older text"), "Fixing the login form", "m"};
    EXPECT_FALSE(handle(old, false, true, settings, settings_path).status) << "dropped while not idle";
    // The call while not idle must leave the state pending, otherwise the next call would be
    // turned away before it compares digests.
    EXPECT_EQ(state::load(v)->status, "pending");
    auto h = handle(old, true, true, settings, settings_path);
    EXPECT_FALSE(h.moved);
    EXPECT_EQ(h.status, "Automatic naming: Transcript changed during naming");
    ASSERT_TRUE(fs::exists(v)) << "the recording keeps its name";
    EXPECT_EQ(state::load(v)->status, "skipped");
    EXPECT_EQ(state::load(v)->detail, "Automatic naming: Transcript changed during naming");
}

}  // namespace
}  // namespace virodada::naming
