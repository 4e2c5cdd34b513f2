// The render job layer with stand-in engines (what it does around the
// engine: records, publication, stops), and recovery on fixture stores for
// every state a crash can leave.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "base/json.hpp"
#include "persona/jobs/jobs.hpp"
#include "persona/jobs/store.hpp"
#include "recordings/bundle.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace jobs = virodada::persona::jobs;
namespace store = virodada::persona::jobs::store;
namespace inputs = virodada::persona::inputs;
using jobs::Job;
using jobs::Status;
using virodada::Result;
using vd_test::read_file;
using vd_test::write_file;

// A library bundle holding a "video" (any bytes do) with its persona inputs.
class Bundle : public ::testing::Test {
protected:
    // Leaves a bundle that is ready for a render: an index, a video and saved take inputs. The
    // pieces depend on each other in this order, since the identity describes the bytes of the
    // video and the inputs carry that identity.
    void SetUp() override {
        bundle_ = dir_ / "Talk";
        fs::create_directory(bundle_);
        ASSERT_TRUE(virodada::recordings::initialize(bundle_, "video.mp4"));
        video_ = bundle_ / "video.mp4";
        write_file(video_, std::string(5000, 'v'));
        inputs::TakeInputs take;
        auto id = jobs::RecordingIdentity::of(video_);
        ASSERT_TRUE(id);
        take.recording = *id;
        take.width = 640;
        take.height = 360;
        take.duration_us = 1'000'000;
        take.audio.value = inputs::AudioLayout::Microphone{0};
        // One placement that covers the whole second of the take.
        take.bubble = {{0, 1'000'000, inputs::PixelRect{10, 10, 100, 100}}};
        auto saved = take.save();
        ASSERT_TRUE(saved) << saved.error().to_string();
    }

    // Worked out from video_ on each call, so it follows the bundle made in SetUp. The folder
    // itself need not exist.
    fs::path root() { return *store::root_for(video_); }

    // An attempt folder as a run of a crashed process left it.
    fs::path attempt(const std::string& name, Status status, bool rendered = false) {
        fs::create_directories(root());
        fs::path folder = root() / name;
        fs::create_directory(folder);
        write_file(folder / ".lock", "");
        Job job;
        job.id = name;
        // The identity is taken from the video as it is now. A test that wants a changed recording
        // has to rewrite the video after this call.
        job.source = *jobs::RecordingIdentity::of(video_);
        job.selection.persona_id = "p";
        job.status = status;
        // Progress runs to 1000 when complete; 300 stands for a render cut somewhere on the way.
        job.progress = status == Status::Complete ? 1000 : 300;
        if (rendered) {
            write_file(folder / "render.mp4", "rendered bytes");
            // Taken from the file just written, so damage done later shows up as a mismatch with
            // the record. Without rendered, a Complete job has no output at all, which is a case
            // of its own below.
            job.output = *jobs::RecordingIdentity::of(folder / "render.mp4");
        }
        EXPECT_TRUE(store::save(folder, job));
        for (const char* work : jobs::kWorkFiles) write_file(folder / work, "work");
        // A publication cut by the crash, and a note of the user's that
        // only looks like a temporary.
        write_file(folder / ".render.mp4.tmp-4242-0", "half a copy");
        // It ends just like the real temporary above, so a cleanup that goes by the ending alone
        // would delete it.
        write_file(folder / ".notes.tmp-4242-0", "mine");
        return folder;
    }

    // Reads the record straight from disk, without the path handling of recover, so tests see the
    // form that is stored.
    Job record(const fs::path& folder) { return *jobs::job_from_json(read_file(folder / "job.json")); }

    vd_test::TempDir dir_;
    fs::path bundle_, video_;
};

using Recovery = Bundle;

TEST_F(Recovery, ANeverRenderedRecordingHasNoAttemptsAndGetsNoStore) {
    auto found = jobs::recover(video_);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_TRUE(found->empty());
    // Looking for attempts must not leave anything behind, though an empty store folder is
    // accepted.
    EXPECT_TRUE(!fs::exists(root()) || fs::is_empty(root()));
}

TEST_F(Recovery, EveryCrashStateEndsFinalAndWorkFilesGo) {
    struct Case {
        const char* name;
        Status left;
        bool rendered;
        // Applied once the attempt is fully written and before recovery, like a change made while
        // no program was running.
        std::function<void(const fs::path&)> damage;
        Status want;
        // Null means the text is not checked, as for states that were already final.
        const char* message;
    };
    auto none = [](const fs::path&) {};
    // Unfinished states end as Interrupted, even Verifying with a rendered file in place, because
    // it was never published as complete. Complete is kept only if the output still matches its
    // recorded identity: a missing file, other bytes, or no recorded output turn it into Failed.
    // States that were final before stay as they are.
    std::vector<Case> cases = {
        {"render-1-0", Status::Queued, false, none, Status::Interrupted, store::kInterrupted},
        {"render-1-1", Status::Running, false, none, Status::Interrupted, store::kInterrupted},
        {"render-1-2", Status::Verifying, true, none, Status::Interrupted, store::kInterrupted},
        {"render-1-3", Status::Complete, true, none, Status::Complete, nullptr},
        {"render-1-4", Status::Complete, true, [](const fs::path& f) { fs::remove(f / "render.mp4"); },
         Status::Failed, store::kChanged},
        {"render-1-5", Status::Complete, true, [](const fs::path& f) { write_file(f / "render.mp4", "other"); },
         Status::Failed, store::kChanged},
        // Same size, other bytes.
        {"render-1-6", Status::Complete, true, [](const fs::path& f) { write_file(f / "render.mp4", "RENDERED bytes"); },
         Status::Failed, store::kChanged},
        {"render-1-7", Status::Complete, false, none, Status::Failed, store::kChanged},
        {"render-1-8", Status::Failed, false, none, Status::Failed, nullptr},
        {"render-1-9", Status::Cancelled, false, none, Status::Cancelled, nullptr},
        {"render-1-a", Status::Interrupted, false, none, Status::Interrupted, nullptr},
    };
    // All attempts go into one store, so a single recovery has to handle them side by side.
    for (const Case& c : cases) c.damage(attempt(c.name, c.left, c.rendered));

    auto found = jobs::recover(video_);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Results are matched by position. The names differ only in their last character, and "0"
        // to "9" sort before "a", so name order is the order of the table.
        const Job& got = (*found)[i];
        EXPECT_EQ(got.id, cases[i].name);
        EXPECT_EQ(got.status, cases[i].want);
        EXPECT_EQ(got.source.path, fs::canonical(video_));
        if (cases[i].message) EXPECT_EQ(got.message, cases[i].message);
        if (got.status == Status::Complete) {
            ASSERT_TRUE(got.output);
            EXPECT_EQ(got.output->path, root() / cases[i].name / "render.mp4");
        } else if (cases[i].message) {
            // Once an attempt is marked down, it no longer points to an output, even if the record
            // had one, as for render-1-2.
            EXPECT_FALSE(got.output);
        }
        // What was returned is what is stored, in portable form.
        fs::path folder = root() / cases[i].name;
        Job stored = record(folder);
        EXPECT_EQ(stored.status, got.status);
        // From the attempt folder three steps lead up through renders and .virodada to the bundle,
        // so the record holds no absolute path.
        EXPECT_EQ(stored.source.path, fs::path("../../../video.mp4"));
        for (const char* work : jobs::kWorkFiles) EXPECT_FALSE(fs::exists(folder / work)) << work;
        EXPECT_FALSE(fs::exists(folder / ".render.mp4.tmp-4242-0"));
        EXPECT_TRUE(fs::exists(folder / ".notes.tmp-4242-0"));
        EXPECT_EQ(vd_test::file_mode(folder / "job.json"), 0600u);
    }
}

TEST_F(Recovery, AChangedRecordingFailsItsCompletedAttempts) {
    attempt("render-2-0", Status::Complete, true);
    // The same length with other bytes, so the size alone cannot give the change away. The render
    // itself is intact, but it no longer belongs to this recording.
    write_file(video_, std::string(5000, 'w'));
    auto found = jobs::recover(video_);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].status, Status::Failed);
}

// Whatever stage a failing read hits (here: every descriptor past a limit
// refused), an intact published render is never taken back.
TEST_F(Recovery, AFailingReadNeverDowngradesAnIntactRender) {
    fs::path folder = attempt("render-3-0", Status::Complete, true);
    // A new descriptor gets the lowest free number, so this shows where the next one will land. It
    // is closed again and only the number is used.
    int probe = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    bool kept_while_failing = false;
    for (int extra = 0; extra < 12; ++extra) {
        rlimit tight = old;
        // The limit is one above the highest number allowed. With extra = 0 nothing can be opened,
        // and each further round lets recovery open one more file at a time, which moves the
        // failure to a later step. Only the soft limit changes, so it can be raised again.
        tight.rlim_cur = rlim_t(probe + extra);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        // The old limit comes back right after this call, because the checks that follow open
        // files themselves.
        auto found = jobs::recover(video_);
        ::setrlimit(RLIMIT_NOFILE, &old);
        SCOPED_TRACE(extra);
        EXPECT_EQ(record(folder).status, Status::Complete);
        // In a round with too few descriptors recovery may report an error or leave the attempt
        // out. What counts there is that the record on disk still says Complete.
        if (found && found->size() == 1 && (*found)[0].status == Status::Complete) kept_while_failing = true;
    }
    // At least one round has to return the render as complete, otherwise the loop would only have
    // seen recoveries that found nothing.
    EXPECT_TRUE(kept_while_failing);
}

// Sets up one obstacle per folder and a single attempt that is valid, render-4-6. Obstacles of
// this kind are passed over without an error, so the good attempt is still found.
TEST_F(Recovery, SkipsWhatIsNotAnAttemptOfThisRecording) {
    fs::create_directories(root() / "notes");
    // Everything in it is in order except the underscore in the name.
    attempt("render-ab_c", Status::Running);
    fs::path unlocked = attempt("render-4-0", Status::Running);
    fs::remove(unlocked / ".lock");
    fs::path linked = attempt("render-4-1", Status::Running);
    fs::remove(linked / ".lock");
    // A link in place of the lock file is not accepted as a lock.
    fs::create_symlink(dir_ / "elsewhere", linked / ".lock");
    fs::path busy = attempt("render-4-2", Status::Running);
    // Holding the lease stands for a render that is still at work in another owner's hands.
    auto held = store::lease(busy, false);
    ASSERT_TRUE(held && *held);
    fs::path misplaced = attempt("render-4-3", Status::Running);
    // The record moves by way of a folder outside the store into render-4-4, where its id does not
    // match the folder name.
    fs::rename(misplaced / "job.json", dir_ / "job.json");
    fs::create_directory(root() / "render-4-4");
    write_file(root() / "render-4-4" / ".lock", "");
    fs::rename(dir_ / "job.json", root() / "render-4-4" / "job.json");  // id render-4-3
    fs::path huge = attempt("render-4-5", Status::Running);
    std::string text = read_file(huge / "job.json");
    // Trailing spaces keep the JSON valid, so only the size, one byte over the limit, can be the
    // reason for refusing it.
    write_file(huge / "job.json", text + std::string(store::kRecordLimit + 1 - text.size(), ' '));
    fs::path exact = attempt("render-4-6", Status::Running);
    text = read_file(exact / "job.json");
    // Exactly at the limit is still accepted, and this is the attempt that recovery returns.
    write_file(exact / "job.json", text + std::string(store::kRecordLimit - text.size(), ' '));
    fs::path over = attempt("render-4-7", Status::Running);
    std::string j = read_file(over / "job.json");
    // The text replaced is 15 characters long, and 1001 is one more than the highest progress. If
    // the record were written differently, find would give npos and replace would throw, so the
    // case cannot pass unnoticed.
    j.replace(j.find("\"progress\": 300"), 15, "\"progress\": 1001");
    write_file(over / "job.json", j);

    auto found = jobs::recover(video_);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].id, "render-4-6");
    EXPECT_EQ(record(busy).status, Status::Running);  // a running render is left alone
}

// Unlike the obstacles above, a file with a second name stops the whole recovery with an error.
// The attempt is already Failed, so this does not depend on anything being left to finish.
TEST_F(Recovery, AHardLinkedFileEndsTheRecovery) {
    fs::path folder = attempt("render-5-0", Status::Failed);
    write_file(folder / "inputs.json", "{}");
    fs::create_hard_link(folder / "inputs.json", dir_ / "second-name");
    auto found = jobs::recover(video_);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "persona job files must not be hard linked");
}

TEST_F(Recovery, ARenamedBundleKeepsItsAttempts) {
    attempt("render-6-0", Status::Complete, true);
    // The record stays as written and still fits, since its paths are relative to the attempt
    // folder and are resolved against the new place.
    fs::rename(bundle_, dir_ / "Renamed");
    auto found = jobs::recover(dir_ / "Renamed" / "video.mp4");
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].status, Status::Complete);
    EXPECT_EQ((*found)[0].output->path.parent_path().parent_path(), fs::canonical(dir_ / "Renamed") / ".virodada/renders");
}

// ---- the job around a stand-in engine ----

struct FakeEngine : jobs::Engine {
    // Set by each test. It stands for the whole render: what it writes to the candidate path and
    // returns is what the job layer has to deal with.
    std::function<Result<void>(const fs::path&, jobs::Control&)> body;
    Result<void> render(const inputs::TakeInputs&, const jobs::Selection&, const fs::path& candidate,
                        jobs::Control& control) override {
        return body(candidate, control);
    }
};
// Accepts any candidate, so the end state comes from the engine's body and the job layer alone.
struct PassValidator : jobs::Validator {
    Result<void> verify(const inputs::TakeInputs&, const fs::path&, jobs::Control&) override { return {}; }
};

class Jobs : public Bundle {
protected:
    // Starts a render and waits until its result is collected. Collecting also frees the manager,
    // which lets one test call this several times. The predicate stores what poll returns, because
    // the result is handed over there and cannot be fetched again.
    std::optional<Result<Job>> run(std::function<Result<void>(const fs::path&, jobs::Control&)> body) {
        auto engine = std::make_shared<FakeEngine>();
        engine->body = std::move(body);
        auto started = manager_.start(video_, selection_, active_, engine, std::make_shared<PassValidator>());
        EXPECT_TRUE(started) << started.error().to_string();
        std::optional<Result<Job>> out;
        EXPECT_TRUE(vd_test::wait_until([&] { return (out = manager_.poll()).has_value(); }));
        return out;
    }

    jobs::Manager manager_;
    jobs::Selection selection_{"portrait-digest", std::nullopt, std::nullopt};
    // The test keeps the same flag that it passes to start, so setting it later looks to the job
    // like a take that begins.
    jobs::Flag active_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Jobs, APublishedRenderIsCompleteAndStoredPortably) {
    auto out = run([](const fs::path& candidate, jobs::Control&) -> Result<void> {
        write_file(candidate, "the candidate");
        // An intermediate of the engine in the attempt folder, which has to be gone once the job
        // is done.
        write_file(candidate.parent_path() / "video.mp4", "intermediate");
        return {};
    });
    ASSERT_TRUE(out && *out) << (*out).error().to_string();
    const Job& job = **out;
    EXPECT_EQ(job.status, Status::Complete);
    EXPECT_EQ(job.progress, 1000);
    fs::path folder = root() / job.id;
    ASSERT_TRUE(job.output);
    EXPECT_EQ(job.output->path, folder / "render.mp4");
    EXPECT_EQ(read_file(folder / "render.mp4"), "the candidate");
    EXPECT_FALSE(fs::exists(folder / "candidate.mp4"));
    EXPECT_FALSE(fs::exists(folder / "video.mp4"));
    Job stored = record(folder);
    EXPECT_EQ(stored.source.path, fs::path("../../../video.mp4"));
    // The returned job has absolute paths, while the record holds the output relative to its own
    // folder.
    EXPECT_EQ(stored.output->path, fs::path("render.mp4"));
    EXPECT_NE(read_file(folder / "inputs.json").find("\"../../../video.mp4\""), std::string::npos);
    EXPECT_EQ(vd_test::file_mode(folder), 0700u);
    // Group and others must have no rights at all; the owner's bits are left open.
    EXPECT_EQ(vd_test::file_mode(folder / "render.mp4") & 077, 0u);

    // Recovery agrees, with absolute paths again.
    auto found = jobs::recover(video_);
    ASSERT_TRUE(found && found->size() == 1);
    // Compares the whole job, so resolving the stored paths has to give back exactly what the
    // manager returned.
    EXPECT_EQ((*found)[0], job);
    manager_.cancel();  // nothing runs any more
}

TEST_F(Jobs, FailuresAndStopsBecomeTheJobsFinalState) {
    auto empty = run([](const fs::path& candidate, jobs::Control&) -> Result<void> {
        // The engine reports success and the validator accepts it, so the job layer itself has to
        // notice the empty file.
        write_file(candidate, "");
        return {};
    });
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ((*empty)->status, Status::Failed);
    EXPECT_EQ((*empty)->message, "persona renderer produced an empty file");

    auto cancelled = run([this](const fs::path& candidate, jobs::Control& control) -> Result<void> {
        write_file(candidate, "made");
        control.raise_progress(400);
        // Progress only rises: after 400 a call with 100 changes nothing, and the job ends with
        // 400.
        control.raise_progress(100);
        // The engine returns success after this, but the stop wins and the finished candidate is
        // not published.
        manager_.cancel();
        return {};
    });
    ASSERT_TRUE(cancelled && *cancelled);
    EXPECT_EQ((*cancelled)->status, Status::Cancelled);
    EXPECT_EQ((*cancelled)->message, "Persona render cancelled");
    EXPECT_EQ((*cancelled)->progress, 400);
    fs::path folder = root() / (*cancelled)->id;
    EXPECT_FALSE(fs::exists(folder / "render.mp4"));
    EXPECT_FALSE(fs::exists(folder / "candidate.mp4"));

    // A take starting during the render latches the stop.
    auto interrupted = run([this](const fs::path& candidate, jobs::Control&) -> Result<void> {
        write_file(candidate, "made");
        active_->store(true);
        return {};
    });
    ASSERT_TRUE(interrupted && *interrupted);
    EXPECT_EQ((*interrupted)->status, Status::Interrupted);
    EXPECT_EQ((*interrupted)->message, jobs::kRecordingStarted);
}

// The start itself is accepted, as run() checks. The refusal comes as the collected result, and no
// attempt folder is made for it.
TEST_F(Jobs, ARenderStartedDuringATakeMakesNoAttempt) {
    active_->store(true);
    auto out = run([](const fs::path&, jobs::Control&) -> Result<void> { return {}; });
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().message(), jobs::kRecordingStarted);
    EXPECT_TRUE(!fs::exists(root()) || fs::is_empty(root()));
}

TEST_F(Jobs, OneRenderAtATimeUntilItsResultIsCollected) {
    auto engine = std::make_shared<FakeEngine>();
    engine->body = [](const fs::path&, jobs::Control&) -> Result<void> { return virodada::fail("stand-in failure"); };
    ASSERT_TRUE(manager_.start(video_, selection_, active_, engine, std::make_shared<PassValidator>()));
    // A final status in the snapshot is not yet the end: the manager still counts as busy, and the
    // next start is refused until poll has handed over the result.
    ASSERT_TRUE(vd_test::wait_until([&] { return manager_.snapshot()->status == Status::Failed; }));
    auto again = manager_.start(video_, selection_, active_, engine, std::make_shared<PassValidator>());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), jobs::kAlreadyActive);
    // The final state is shown before the worker has handed over its result.
    std::optional<Result<Job>> done;
    ASSERT_TRUE(vd_test::wait_until([&] { return (done = manager_.poll()).has_value(); }));
    ASSERT_TRUE(*done);
    EXPECT_EQ((*done)->message, "stand-in failure");
    // Collecting the result also clears the snapshot.
    EXPECT_FALSE(manager_.snapshot());
}

TEST(Selection, LimitsOfTheJobFormat) {
    struct Case {
        jobs::Selection s;
        bool ok;
    };
    // Both sides of each limit: 256 passes and 257 does not for the first field, 65,536 passes and
    // 65,537 does not for the third. A field of spaces alone is refused, also where leaving it out
    // would be fine.
    std::vector<Case> cases = {
        {{std::string(256, 'p'), std::nullopt, std::nullopt}, true},
        {{std::string(257, 'p'), std::nullopt, std::nullopt}, false},
        {{"   ", std::nullopt, std::nullopt}, false},
        {{"p", std::string(" "), std::nullopt}, false},
        {{"p", std::string(256, 'v'), std::string(65'536, 's')}, true},
        {{"p", std::nullopt, std::string(65'537, 's')}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.s.check().has_value(), c.ok);
}

TEST(AttemptNames, UniqueInOneProcessAndSortedByCreation) {
    std::string a = store::attempt_name(), b = store::attempt_name();
    EXPECT_NE(a, b);
    EXPECT_TRUE(store::is_attempt_name(a));
    // An underscore is not allowed after the hyphen, and without the hyphen the name does not
    // count. The bare prefix does.
    EXPECT_FALSE(store::is_attempt_name("render-ab_c"));
    EXPECT_FALSE(store::is_attempt_name("render"));
    EXPECT_TRUE(store::is_attempt_name("render-"));
    // "render-" takes 7 characters, so the next hyphen stands at 7 + 16 = 23. The fixed width is
    // what makes sorting by text the same as sorting by time.
    EXPECT_EQ(a.find('-', 7), size_t(7 + 16));  // sixteen hex digits of time until 2554
}

}  // namespace
