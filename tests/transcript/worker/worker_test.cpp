// The transcript worker over a real library folder with fake services: a
// decoder that holds each job until the test lets it go (or the job is
// asked to stop), and a clock that only moves forward.

#include "transcript/worker/worker.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "recordings/bundle.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "transcript/sidecars.hpp"

namespace virodada::transcript::worker {
namespace {

using manifest::Manifest;
using manifest::Status;
using vd_test::TempDir;
using vd_test::wait_until;

// Each decode waits for its turn; a job asked to stop ends at once.
class GateDecoder final : public decode::AudioDecoder {
public:
    // Notes the call, then blocks until it is released or cancelled. The interface makes this
    // const, which is why the lock, the condition variable and the list of calls are mutable.
    Result<std::optional<int64_t>> decode(const fs::path& video, const decode::BlockFn&,
                                          const std::atomic<bool>& cancel) const override {
        std::unique_lock lock(mu_);
        calls_.push_back(video);
        // Counted from 1 in order of arrival, and compared with throwing_ and released_ to decide
        // how this call ends.
        const size_t me = calls_.size();
        cv_.notify_all();
        // The call is already in the list here, so a test can wait for it even though it never
        // returns. Unwinding frees the lock.
        if (me <= throwing_) throw std::runtime_error("decoder blew up");
        while (released_ < me && !cancel.load()) cv_.wait_for(lock, std::chrono::milliseconds(5));
        // Reached without a release only when cancelled. If both happened, the release wins and
        // the decode counts as finished.
        if (released_ < me) return fail(std::string(decode::kCancelled));
        return std::optional<int64_t>();  // no audio: the job ends at once
    }
    // The first `n` decodes throw instead of returning.
    void throw_first(size_t n) {
        std::lock_guard lock(mu_);
        throwing_ = n;
    }
    // Adds one to a running total: call n needs n releases in all, including those for earlier
    // calls that were cancelled or threw.
    void release() {
        std::lock_guard lock(mu_);
        ++released_;
        cv_.notify_all();
    }
    std::vector<fs::path> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable std::vector<fs::path> calls_;
    size_t released_ = 0;
    size_t throwing_ = 0;
};

// Every event received since the last reset, in order of arrival. of<T>() copies out one kind and
// keeps that order, so back() is the newest.
struct Events {
    std::vector<TranscriptEvt> all;
    template <class T>
    std::vector<T> of() const {
        std::vector<T> out;
        for (const auto& e : all) {
            if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
        }
        return out;
    }
};

// Runs the real worker against a temporary library. Commands go in through the handle, results are
// read from events and from the manifests on disk, and the gate decoder decides when a job may
// end. What the worker's threads use is held by shared pointers, so it lives as long as they need
// it.
class Worker : public ::testing::Test {
protected:
    TempDir t;
    fs::path library = t / "Recordings";
    std::shared_ptr<GateDecoder> decoder = std::make_shared<GateDecoder>();
    // The flag the worker is given to learn that a recording is under way; tests flip it while the
    // worker runs.
    std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1'000);
    std::optional<Handle> handle;
    Events events;

    Worker() {
        fs::create_directories(library);
        vd_test::write_file(t / "helper", "");  // an external helper that is never started
    }
    ~Worker() override {
        // Let a held job end so its thread finds the folder still there.
        for (int i = 0; i < 20; ++i) decoder->release();
        if (handle) stop();
    }

    std::shared_ptr<const Deps> deps() {
        auto d = std::make_shared<Deps>();
        // The paths are copied into the lambda, so the worker's threads do not reach into the
        // fixture for them.
        d->settings = [lib = library, helper = t / "helper"] { return Settings{lib, helper}; };
        d->decoder = decoder;
        // Would fail a job that got as far as starting the helper. The fake decoder finds no
        // audio, so jobs end before that.
        d->run_child = [](const fs::path&, const fs::path&, const child::OnEvent&,
                          const child::CancelToken&) -> Result<child::ChildOutcome> {
            return child::outcome::Failed{"not_here", "no helper in these tests", false};
        };
        // fetch_add returns the value before the addition, so the readings are 1000, 2000, 3000
        // and so on. No two are equal, even from different threads.
        d->clock = [n = now] { return n->fetch_add(1000); };
        return d;
    }

    // Called after the bundles and any old records are in place when a test is about what the
    // worker finds at its start. It can be called again after stop().
    void start() {
        auto h = spawn_with(deps(), recording);
        ASSERT_TRUE(h) << h.error().message();
        handle = std::move(*h);
    }
    void send(TranscriptCmd c) { ASSERT_TRUE(handle->commands.send(std::move(c))); }
    // Ends the worker and waits until its event channel closes.
    void stop() {
        (void)handle->commands.send(cmd::Shutdown{});
        // Lets go of the sending end, so the worker gets no more commands from here even if the
        // Shutdown could not be sent.
        handle->commands = {};
        ASSERT_TRUE(wait_until([&] { return pump(); }));
        handle.reset();
    }
    // Takes waiting events; true once the worker and every job thread are gone.
    bool pump() {
        for (;;) {
            auto got = handle->events.try_recv();
            if (got.status == RecvStatus::Disconnected) return true;
            // Empty means nothing is waiting just now but a sender still exists, which differs
            // from the closed channel above.
            if (got.status == RecvStatus::Empty) return false;
            events.all.push_back(std::move(*got.value));
        }
    }
    // Takes in waiting events before each check, so `f` may look at events as well as at files. A
    // bare wait_until would not see new events.
    bool until(const std::function<bool()>& f) {
        return wait_until([&] {
            pump();
            return f();
        });
    }

    // A finished bundle whose video holds `content`.
    fs::path bundle(const std::string& name, const std::string& content) {
        const fs::path folder = library / name;
        fs::create_directories(folder);
        EXPECT_TRUE(recordings::initialize(folder, "video.mp4"));
        vd_test::write_file(folder / "video.mp4", content);
        return folder / "video.mp4";
    }
    static fs::path manifest_path(const fs::path& video) { return manifest::SidecarPaths::for_revision(video, 1).manifest; }
    // Gives none when the record is absent or cannot be read, so tests can poll before the worker
    // has written it.
    static std::optional<Manifest> manifest_of(const fs::path& video) {
        auto m = Manifest::load(manifest_path(video));
        return m ? std::optional(*m) : std::nullopt;
    }
    static bool has_status(const fs::path& video, Status s) {
        auto m = manifest_of(video);
        return m && m->status == s;
    }
    // `a` runs and `b` waits behind it.
    bool one_running_one_queued(const fs::path& a, const fs::path& b) {
        send(cmd::Queue{a});
        // The decoder holds the job from here on. Waiting for its call first makes sure `a` is the
        // one running when `b` is sent.
        if (!until([&] { return decoder->calls().size() == 1; })) return false;
        send(cmd::Queue{b});
        return until([&] { return has_status(b, Status::queued); });
    }
    // The only job, of `a`, runs to its end (the fake decoder finds no audio).
    bool run_first_job(const fs::path& a) {
        send(cmd::Queue{a});
        if (!until([&] { return decoder->calls().size() == 1; })) return false;
        // The first decode needs one release, so this is correct only when no other decode came
        // before it on this decoder.
        decoder->release();
        return until([&] { return has_status(a, Status::no_audio); });
    }
    std::vector<std::string> details_for(const fs::path& video) const {
        std::vector<std::string> out;
        for (const auto& s : events.of<evt::JobState>()) {
            // Compares only the folder name and the file name, so the way the leading part of the
            // path is written does not matter. After a rename the new folder name selects only the
            // events sent for the new place.
            if (s.path.filename() == video.filename() && s.path.parent_path().filename() == video.parent_path().filename()) {
                out.push_back(s.detail);
            }
        }
        return out;
    }
};

// The second job may begin only when the first has ended, and in the order they were queued.
TEST_F(Worker, RunsQueuedJobsOneAtATimeOldestFirst) {
    const fs::path a = bundle("A", "first take"), b = bundle("B", "second take");
    start();
    send(cmd::Queue{a});
    // The helper queues `a` a second time. That must not add work, which the count of attempts at
    // the end confirms.
    ASSERT_TRUE(one_running_one_queued(a, b));
    EXPECT_EQ(decoder->calls().size(), 1u) << "a second job started while one runs";
    decoder->release();
    ASSERT_TRUE(until([&] { return decoder->calls().size() == 2; }));
    decoder->release();
    ASSERT_TRUE(until([&] { return has_status(b, Status::no_audio); }));
    EXPECT_EQ(decoder->calls(), (std::vector<fs::path>{a, b}));
    EXPECT_TRUE(has_status(a, Status::no_audio));
    EXPECT_TRUE(events.of<evt::ActionFailed>().empty());
    EXPECT_EQ(manifest_of(a)->attempts.size(), 1u) << "the repeated Queue made a second attempt";
}

// The job has ended with no audio. Queueing the recording again only reports that it is tracked;
// running it once more takes a Retry.
TEST_F(Worker, QueueOfAKnownRecordingReportsItsStateAndRunsNothingNew) {
    const fs::path a = bundle("A", "take");
    start();
    ASSERT_TRUE(run_first_job(a));
    send(cmd::Queue{a});
    ASSERT_TRUE(until([&] { return details_for(a).back() == "Already tracked"; }));
    EXPECT_EQ(decoder->calls().size(), 1u);
}

// The two cancels take different ways. A queued job is just marked in its record, while the
// running one has to notice the cancel flag inside its decode.
TEST_F(Worker, CancelStopsTheRunningJobAndMarksAQueuedOne) {
    const fs::path a = bundle("A", "first"), b = bundle("B", "second");
    start();
    ASSERT_TRUE(one_running_one_queued(a, b));

    // The waiting job goes first. If it were still queued when `a` stops, it would start at once
    // and the count of calls would show it.
    send(cmd::Cancel{manifest_of(b)->job, b});
    ASSERT_TRUE(until([&] { return has_status(b, Status::cancelled) && details_for(b).back() == "Cancelled"; }));

    // No release is given, so the decode can end only through the cancel flag.
    send(cmd::Cancel{manifest_of(a)->job, a});
    ASSERT_TRUE(until([&] { return has_status(a, Status::cancelled); }));
    EXPECT_EQ(decoder->calls().size(), 1u) << "the cancelled queued job still ran";

    // The job is already cancelled, so a second cancel is refused with a message instead of
    // passing silently.
    send(cmd::Cancel{manifest_of(b)->job, b});
    ASSERT_TRUE(until([&] { return !events.of<evt::ActionFailed>().empty(); }));
    EXPECT_EQ(events.of<evt::ActionFailed>()[0].message, "Cancel failed: transcript is no longer queued");
}

// A retry keeps the job's id and adds an attempt, so the attempt's name goes from -a1 to -a2 and
// the first one stays in the record.
TEST_F(Worker, RetryRunsAnEndedJobAgainAsANewAttempt) {
    const fs::path a = bundle("A", "take");
    start();
    ASSERT_TRUE(run_first_job(a));
    const std::string job = manifest_of(a)->job;
    send(cmd::Retry{job, a});
    ASSERT_TRUE(until([&] { return decoder->calls().size() == 2; }));
    decoder->release();
    ASSERT_TRUE(until([&] { return has_status(a, Status::no_audio) && manifest_of(a)->attempts.size() == 2; }));
    EXPECT_EQ(manifest_of(a)->attempt, job + "-a2");
}

TEST_F(Worker, RefusedRetriesAndUnreadableRecordsSayWhy) {
    const fs::path a = bundle("A", "take"), b = bundle("B", "other");
    auto id = identity::RecordingIdentity::of(a);
    ASSERT_TRUE(id);
    Manifest m = Manifest::make(identity::job_id("video", *id), *id);
    m.failure = manifest::Failure{"source_changed", "the recording was edited", false};
    // The record is saved as failed before the worker starts, with a failure that Retry must turn
    // down and explain in its own words.
    ASSERT_TRUE(m.transition(Status::failed));
    ASSERT_TRUE(m.save(manifest_path(a)));
    // Not JSON, so the worker cannot tell what job it was. It must refuse to queue over it, and
    // the bytes are compared at the end to show the file was kept.
    vd_test::write_file(manifest_path(b), "{ not json");

    start();
    send(cmd::Retry{m.job, a});
    send(cmd::Queue{b});
    // Waiting for both makes the indexes below usable: the answers come in the order the commands
    // were sent.
    ASSERT_TRUE(until([&] { return events.of<evt::ActionFailed>().size() == 2; }));
    auto failed = events.of<evt::ActionFailed>();
    EXPECT_EQ(failed[0].message,
              "Could not queue transcript: Retry failed: this transcript failure cannot be retried: the recording was "
              "edited");
    EXPECT_EQ(failed[1].message, "Could not queue transcript: the existing job record " + manifest_path(b).native() +
                                     " cannot be read (left in place)");
    EXPECT_EQ(vd_test::read_file(manifest_path(b)), "{ not json");
    EXPECT_TRUE(decoder->calls().empty());
}

TEST_F(Worker, RenameWaitsForWorkOnTheRecordingAndItsJobMovesWithIt) {
    const fs::path a = bundle("A", "first"), b = bundle("B", "second");
    start();
    ASSERT_TRUE(one_running_one_queued(a, b));

    // Counts the answers before sending and waits for exactly one more, so back() belongs to this
    // command and not to an earlier rename.
    auto rename_result = [&](const fs::path& from, const std::string& name) {
        const size_t before = events.of<evt::RenameResult>().size();
        send(cmd::Rename{from, name});
        EXPECT_TRUE(until([&] { return events.of<evt::RenameResult>().size() == before + 1; }));
        return events.of<evt::RenameResult>().back().result;
    };
    // `a` is being decoded and `b` is only queued, and the two are refused in different words.
    // std::get throws if a rename went through after all.
    EXPECT_EQ(std::get<std::string>(rename_result(a, "Moved A")),
              "Recording or background work is still active. Try renaming when it finishes.");
    EXPECT_EQ(std::get<std::string>(rename_result(b, "Moved B")),
              "Wait for this recording's transcript to finish before renaming");

    // Lets `a` end, waits until `b` has begun, then lets `b` end as well, so neither has work
    // left.
    decoder->release();
    ASSERT_TRUE(until([&] { return decoder->calls().size() == 2; }));
    decoder->release();
    ASSERT_TRUE(until([&] { return has_status(b, Status::no_audio); }));

    // The ended job's thread is joined a moment after its last write; until
    // then the rename is refused as busy.
    std::variant<fs::path, std::string> renamed;
    ASSERT_TRUE(wait_until([&] {
        renamed = rename_result(b, "Moved B");
        return std::holds_alternative<fs::path>(renamed);
    })) << std::get<std::string>(renamed);
    const fs::path moved = std::get<fs::path>(renamed);
    EXPECT_EQ(moved, library / "Moved B" / "video.mp4");

    // The job is found at its new place and runs again there.
    send(cmd::Retry{manifest_of(moved)->job, moved});
    ASSERT_TRUE(until([&] { return decoder->calls().size() == 3; }));
    // The decoder is given the new path, which shows that the moved job no longer refers to the
    // old folder.
    EXPECT_EQ(decoder->calls()[2], moved);
    decoder->release();
    ASSERT_TRUE(until([&] { return has_status(moved, Status::no_audio) && manifest_of(moved)->attempts.size() == 2; }));
    // Without this check a moved job could be taken for one left by an earlier run, and be
    // reported as interrupted at its new place.
    for (const auto& d : details_for(moved)) EXPECT_NE(d, "Interrupted. Retry to run it again.");

    // A name the library holds already is refused in words, and nothing
    // moves; the job just ended keeps the rename busy a moment.
    const std::string busy = "Recording or background work is still active. Try renaming when it finishes.";
    std::variant<fs::path, std::string> taken;
    // A successful rename ends the loop too, so that the check below reports it instead of the
    // wait running out.
    ASSERT_TRUE(wait_until([&] {
        taken = rename_result(moved, "A");
        return !std::holds_alternative<std::string>(taken) || std::get<std::string>(taken) != busy;
    }));
    ASSERT_TRUE(std::holds_alternative<std::string>(taken)) << "renamed over another recording";
    EXPECT_EQ(std::get<std::string>(taken),
              "A recording named \u201cA\u201d is already in this folder. Choose another name.");
    // Both recordings are where they were, so the refusal came before anything was moved.
    EXPECT_TRUE(fs::exists(moved));
    EXPECT_TRUE(fs::exists(a));

    // The loop above already got an answer other than busy, so no job is in the way. The recording
    // flag alone causes this refusal.
    recording->store(true);
    EXPECT_EQ(std::get<std::string>(rename_result(moved, "Again")),
              "Recording or background work is still active. Try renaming when it finishes.");
    EXPECT_TRUE(fs::exists(moved));
}

// A job thread that ends by an exception frees its slot: the next job runs.
TEST_F(Worker, AJobThatThrowsDoesNotStallTheQueue) {
    const fs::path a = bundle("A", "first"), b = bundle("B", "second");
    // Set before the start, so that the first decode is sure to see it.
    decoder->throw_first(1);
    start();
    send(cmd::Queue{a});
    ASSERT_TRUE(until([&] { return decoder->calls().size() == 1; }));
    send(cmd::Queue{b});
    ASSERT_TRUE(until([&] { return decoder->calls().size() == 2; })) << "the thrown job still holds the slot";
    // Two releases, because the total counts from the first call: `b` is call 2 and needs 2,
    // although the call that threw used none.
    decoder->release();
    decoder->release();
    ASSERT_TRUE(until([&] { return has_status(b, Status::no_audio); }));
}

// A recording takes precedence over transcripts. The running job is stopped and put back in the
// queue, and nothing starts until the recording ends.
TEST_F(Worker, RecordingDefersTheJobAndHoldsTheQueue) {
    const fs::path a = bundle("A", "take");
    start();
    send(cmd::Queue{a});
    ASSERT_TRUE(until([&] { return decoder->calls().size() == 1; }));
    recording->store(true);
    // The deferred job is queued again as its second attempt, without a release from the test and
    // without the user's Retry.
    ASSERT_TRUE(until([&] { return has_status(a, Status::queued) && manifest_of(a)->attempts.size() == 2; }));
    EXPECT_EQ(decoder->calls().size(), 1u);
    recording->store(false);
    ASSERT_TRUE(until([&] { return decoder->calls().size() == 2; }));
    // The first decode was stopped by the flag and never released, so the second call still needs
    // a total of 2.
    decoder->release();
    decoder->release();
    ASSERT_TRUE(until([&] { return has_status(a, Status::no_audio); }));
}

// Stops the worker with one job running and one waiting, then starts it again on the same library,
// as quitting and reopening the program would.
TEST_F(Worker, JobsQueuedOrRunningAtQuitAreInterruptedAtTheNextStartUntilRetried) {
    const fs::path a = bundle("A", "first"), b = bundle("B", "second");
    start();
    ASSERT_TRUE(one_running_one_queued(a, b));
    stop();  // the running job gives way and ends its thread
    // At the quit both are left as queued on disk. It is the next start that marks them
    // interrupted, because that run did not queue them.
    EXPECT_TRUE(has_status(a, Status::queued));
    EXPECT_TRUE(has_status(b, Status::queued));

    // A new decoder begins counting at zero, and start() hands it to the new worker. Clearing the
    // events keeps messages of the first run out of the checks.
    decoder = std::make_shared<GateDecoder>();
    events = {};
    start();
    ASSERT_TRUE(until([&] { return has_status(a, Status::interrupted) && has_status(b, Status::interrupted); }));
    ASSERT_TRUE(until([&] {
        return !details_for(a).empty() && !details_for(b).empty();
    }));
    EXPECT_EQ(details_for(a).back(), "Interrupted. Retry to run it again.");
    EXPECT_EQ(details_for(b).back(), "Interrupted. Retry to run it again.");

    // Only the user's Retry runs one again.
    send(cmd::Retry{manifest_of(b)->job, b});
    ASSERT_TRUE(until([&] { return decoder->calls().size() == 1; }));
    EXPECT_EQ(decoder->calls()[0].parent_path().filename(), "B");
    decoder->release();
    ASSERT_TRUE(until([&] { return has_status(b, Status::no_audio); }));
    EXPECT_TRUE(has_status(a, Status::interrupted));
    EXPECT_EQ(decoder->calls().size(), 1u);
}

}  // namespace
}  // namespace virodada::transcript::worker

namespace virodada::transcript::worker {
namespace {

// The program's settings read follows the settings file: a save (a new
// file), an edit in place, a removal and an unreadable file.
TEST(RealSettings, FollowTheSettingsFile) {
    TempDir t;
    // Set before real_deps() is called, so that the settings are looked for in the temporary
    // folder and not in the user's own.
    vd_test::ScopedEnv dir{"VIRODADA_CONFIG_DIR", t.path().string()};
    const fs::path file = t / "config.toml";
    auto settings = real_deps()->settings;
    // Read while no file exists. These are the values to fall back to after the bad file and after
    // the removal.
    const fs::path defaults = settings().out_dir;

    vd_test::write_file(t / "new.toml", "out_dir = \"" + (t / "a").string() + "\"\n");
    // Saves the way a careful writer does, by renaming a finished file into place, so the path now
    // leads to a different file.
    fs::rename(t / "new.toml", file);
    EXPECT_EQ(settings().out_dir, t / "a");
    // The file does not have this key, so the setting is absent and not an empty path.
    EXPECT_EQ(settings().transcriber_path, std::nullopt);

    // Writes to the same path directly and adds a second key. Both values must be seen on the next
    // read, with no restart or new Deps.
    vd_test::write_file(file, "out_dir = \"" + (t / "b").string() + "\"\ntranscriber_path = \"/opt/t\"\n");
    EXPECT_EQ(settings().out_dir, t / "b");
    EXPECT_EQ(settings().transcriber_path, fs::path("/opt/t"));

    // Cut off in the middle of a value, so it does not parse. The defaults apply then, and not the
    // last good values from "b".
    vd_test::write_file(file, "out_dir = [");
    EXPECT_EQ(settings().out_dir, defaults);
    fs::remove(file);
    EXPECT_EQ(settings().out_dir, defaults);
}

}  // namespace
}  // namespace virodada::transcript::worker
