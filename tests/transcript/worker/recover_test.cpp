// Recovery of every state a quit or crash can leave, on libraries made with
// our own manifest code; and the manifest cache that keeps an idle worker
// from parsing the library again and again.

#include "transcript/worker/recover.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fsio/fsio.hpp"
#include "recordings/bundle.hpp"
#include "testing/temp_dir.hpp"
#include "transcript/jobs/pipeline.hpp"
#include "transcript/sidecars.hpp"
#include "transcript/worker/queue.hpp"

namespace virodada::transcript::worker {
namespace {

using manifest::Manifest;
using manifest::Status;
using vd_test::TempDir;

// Holds a library folder, the keys of jobs this run queued itself, and the channel on which
// recovery reports. Tests write manifests in the state a crash would leave, run recovery, then
// compare the files and the events.
class Recover : public ::testing::Test {
protected:
    TempDir t;
    fs::path library = t / "Recordings";
    // Empty unless a test adds a key, so by default a queued job counts as left over from an
    // earlier run.
    KeySet owned;
    Channel<TranscriptEvt>::Sender tx;
    Channel<TranscriptEvt>::Receiver rx;

    Recover() {
        fs::create_directories(library);
        auto [s, r] = Channel<TranscriptEvt>::make();
        tx = std::move(s);
        rx = std::move(r);
    }

    // Makes a folder marked as a recording and returns the path of its video. The content includes
    // the name, so the videos of two bundles differ in their bytes.
    fs::path bundle(const std::string& name) {
        const fs::path folder = library / name;
        fs::create_directories(folder);
        EXPECT_TRUE(recordings::initialize(folder, "rec.mp4"));
        vd_test::write_file(folder / "rec.mp4", "video of " + name);
        return folder / "rec.mp4";
    }
    // A job of `video` moved through `path` of statuses and saved.
    Manifest job(const fs::path& video, std::vector<Status> path) {
        // Jobs are named from the video's stem, "rec" here, and its identity, so the video must be
        // on disk before this is called.
        auto id = identity::RecordingIdentity::of(video);
        EXPECT_TRUE(id);
        // With an empty path the manifest is saved as make() gives it, which the tests use as a
        // queued job.
        Manifest m = Manifest::make(identity::job_id("rec", *id), *id);
        for (Status s : path) {
            // Set before the step to failed, so the saved record has the text that recovery later
            // reports, "it broke".
            if (s == Status::failed) m.failure = manifest::Failure{"boom", "it broke", false};
            EXPECT_TRUE(m.transition(s)) << manifest::status_name(s);
        }
        EXPECT_TRUE(m.save(mpath(video)));
        return m;
    }
    static fs::path mpath(const fs::path& v) { return manifest::SidecarPaths::for_revision(v, 1).manifest; }
    static fs::path tdir(const fs::path& v) { return mpath(v).parent_path(); }
    // The manifest must exist and parse, because the result is dereferenced without a test.
    static Manifest load(const fs::path& v) { return *Manifest::load(mpath(v)); }

    // Scans the whole library, applies each folder's scan as it comes, then drains what was sent.
    // `running` names the job to treat as active. std::get throws on another kind of event, so a
    // test also fails if recovery sends anything but job states.
    std::vector<evt::JobState> run_recovery(std::optional<std::string> running = std::nullopt) {
        recover::scan_library(library, [&](recover::FolderScan s) { recover::apply(s, running, owned, tx); });
        std::vector<evt::JobState> out;
        for (auto& e : rx.drain()) out.push_back(std::get<evt::JobState>(e));
        return out;
    }
    // The pointer leads into `all`, so callers keep the vector in a variable for as long as they
    // use the result.
    static const evt::JobState* find(const std::vector<evt::JobState>& all, const Manifest& m) {
        for (const auto& s : all) {
            if (s.job_id == m.job) return &s;
        }
        return nullptr;
    }
};

// One bundle for each state a job can be left in. Unfinished jobs become interrupted, ended ones
// are only reported, and the one this run queued is neither changed nor reported.
TEST_F(Recover, JobsCutOffMidRunOrQueuedEarlierEndInterruptedAndEndedOnesAreReported) {
    const fs::path queued = bundle("Queued"), ours = bundle("Ours"), decoding = bundle("Decoding"),
                   transcribing = bundle("Transcribing"), writing = bundle("Writing"), failed = bundle("Failed"),
                   complete = bundle("Complete");
    job(queued, {});
    Manifest o = job(ours, {});
    // The key pairs the transcript folder with the job id. This entry is the only difference
    // between "Ours" and "Queued", so it alone must save the job.
    owned.insert(SessionKey::make(tdir(ours), o.job));
    job(decoding, {Status::decoding});
    job(transcribing, {Status::decoding, Status::transcribing});
    job(writing, {Status::decoding, Status::transcribing, Status::writing});
    Manifest f = job(failed, {Status::decoding, Status::failed});
    Manifest c = job(complete, {Status::decoding, Status::transcribing, Status::writing, Status::complete});

    auto states = run_recovery();
    for (const fs::path& v : {queued, decoding, transcribing, writing}) {
        Manifest m = load(v);
        EXPECT_EQ(m.status, Status::interrupted) << v;
        // Interrupting keeps the first attempt; a new one is not begun until the user retries.
        EXPECT_EQ(m.attempt, m.job + "-a1") << v;
        ASSERT_TRUE(find(states, m)) << v;
        EXPECT_EQ(find(states, m)->detail, "Interrupted. Retry to run it again.");
        EXPECT_EQ(find(states, m)->status, Status::interrupted);
    }
    EXPECT_EQ(load(ours), o) << "a job queued by this run was changed";
    EXPECT_FALSE(find(states, o));
    EXPECT_EQ(find(states, f)->detail, "it broke");
    EXPECT_EQ(find(states, c)->detail, "Ready");
    EXPECT_EQ(load(failed), f);

    // A second scan changes nothing and reports the ended jobs again.
    auto again = run_recovery();
    // Seven bundles less "Ours": the four interrupted jobs plus the failed and the complete one.
    EXPECT_EQ(again.size(), 6u);
    for (const fs::path& v : {queued, decoding}) EXPECT_EQ(load(v).status, Status::interrupted);
}

// Transcribing is a state recovery would normally interrupt. Passing the job's id as the running
// one must leave its manifest equal to the saved copy and send no event, or the worker would spoil
// its own live job.
TEST_F(Recover, TheRunningJobIsLeftAlone) {
    const fs::path v = bundle("Busy");
    Manifest m = job(v, {Status::decoding, Status::transcribing});
    auto states = run_recovery(m.job);
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(load(v), m);
}

// Built by hand instead of with job(), because the output file has to exist and be listed in the
// manifest before the job becomes complete.
TEST_F(Recover, ACompleteJobWithAMissingFileSaysWhichAndStaysComplete) {
    const fs::path v = bundle("Done");
    auto id = identity::RecordingIdentity::of(v);
    Manifest m = Manifest::make(identity::job_id("rec", *id), *id);
    for (Status s : {Status::decoding, Status::transcribing, Status::writing}) ASSERT_TRUE(m.transition(s));
    const fs::path jsonl = tdir(v) / "rec.transcript.jsonl";
    vd_test::write_file(jsonl, "{}\n");
    m.artifacts.push_back(*manifest::Artifact::of(jsonl));
    ASSERT_TRUE(m.transition(Status::complete));
    ASSERT_TRUE(m.save(mpath(v)));
    // Removed after the save, so the manifest still lists a file that is no longer there.
    fs::remove(jsonl);

    auto states = run_recovery();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].detail, "Transcript files changed: artifact rec.transcript.jsonl is not a regular file");
    // The problem is told in the event only. The record stays complete, since the job did finish.
    EXPECT_EQ(load(v).status, Status::complete);
}

// Covers both kinds of leftover: work files, judged by the job and attempt in their names, and
// temporaries, judged by the process id in theirs. Anything that does not clearly belong to ended
// work must stay.
TEST_F(Recover, WorkFilesAndTemporariesGoOnlyWhenTheirJobIsOver) {
    const fs::path ended = bundle("Ended"), live = bundle("Live"), gone = bundle("Gone");
    Manifest e = job(ended, {Status::decoding, Status::failed});
    Manifest l = job(live, {Status::decoding, Status::transcribing});
    // No manifest is written in "Gone", so this job exists only in the name of its work file, and
    // the file still has to be removed.
    const std::string gone_job = "rec-0123456789ab";

    auto work = [](const fs::path& v, const std::string& attempt) {
        const fs::path p = tdir(v) / (".virodada-transcript-" + attempt + ".wav");
        vd_test::write_file(p, "RIFF");
        return p;
    };
    const fs::path ended_wav = work(ended, e.job + "-a1");
    const fs::path live_wav = work(live, l.job + "-a1");  // its run was cut off
    const fs::path gone_wav = work(gone, gone_job + "-a1");
    // The job of these two is over, so only the form of the name can save them: attempts are
    // written as 1, 2 and so on, without a leading zero and never as 0.
    const fs::path odd_a01 = work(ended, e.job + "-a01");
    const fs::path odd_a0 = work(ended, e.job + "-a0");

    // A temporary of a writer that is gone, and one of a writer still alive.
    pid_t child = ::fork();
    // _exit ends the child without running the test program's exit handlers or writing its
    // buffered output a second time.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so its id no longer belongs to a process. Without the wait it
    // would linger as a zombie and might still look alive.
    const fs::path dead_tmp = tdir(ended) / fmt::format(".rec.transcript.jsonl.tmp-{}-1", child);
    // Process 1 runs for as long as the system does, so it stands for a writer that is still at
    // work.
    const fs::path live_tmp = tdir(ended) / ".rec.transcript.jsonl.tmp-1-1";
    vd_test::write_file(dead_tmp, "partial");
    vd_test::write_file(live_tmp, "partial");
    // Checks that the name made above is understood as a temporary of that process. If it were
    // not, the removal test below would be about the wrong thing.
    ASSERT_EQ(fsio::temp_owner_pid(dead_tmp.filename().native()), uint32_t(child));

    run_recovery();
    EXPECT_FALSE(fs::exists(ended_wav));
    EXPECT_FALSE(fs::exists(live_wav)) << "the file of a cut-off run outlived its interruption";
    EXPECT_FALSE(fs::exists(gone_wav));
    EXPECT_TRUE(fs::exists(odd_a01));
    EXPECT_TRUE(fs::exists(odd_a0));
    EXPECT_FALSE(fs::exists(dead_tmp));
    EXPECT_TRUE(fs::exists(live_tmp));
}

// The pipeline names its work files by the run id, which shortens a long
// stem; a scan while such a job runs must still know them as its own.
TEST_F(Recover, TheRunningJobKeepsItsWorkFilesWhateverTheLengthOfItsStem) {
    // A short stem, then two long ones. Even 200 letters with ".mp4" come to 204, within the
    // common limit of 255 bytes for a file name.
    for (size_t length : {size_t(3), size_t(100), size_t(200)}) {
        const std::string stem(length, 'x');
        const fs::path folder = library / fmt::format("Long{}", length);
        fs::create_directories(folder);
        ASSERT_TRUE(recordings::initialize(folder, stem + ".mp4"));
        const fs::path v = folder / (stem + ".mp4");
        vd_test::write_file(v, "video");
        auto id = identity::RecordingIdentity::of(v);
        ASSERT_TRUE(id);
        Manifest m = Manifest::make(identity::job_id(stem, *id), *id);
        ASSERT_TRUE(m.transition(Status::decoding));
        ASSERT_TRUE(m.save(mpath(v)));
        // The names come from the pipeline's own functions and not from strings built here, so the
        // test follows whatever shortening they apply.
        const fs::path wav = pipeline::temp_wav(tdir(v), m.attempt);
        const fs::path request = pipeline::temp_request(tdir(v), m.attempt);
        vd_test::write_file(wav, "RIFF");
        vd_test::write_file(request, "{}");

        // Scans this one folder with its job named as running. A mismatch between the shortened
        // name and the job id would make the files look abandoned and delete them.
        recover::apply(recover::scan(tdir(v)), m.job, owned, tx);
        EXPECT_TRUE(fs::exists(wav)) << length;
        EXPECT_TRUE(fs::exists(request)) << length;
        EXPECT_EQ(load(v), m) << length;
    }
}

// A folder may vanish between listing the library and scanning it, so a failed listing gives an
// empty scan and no error.
TEST_F(Recover, AFolderThatCannotBeListedScansEmpty) {
    auto s = recover::scan(t / "nowhere");
    EXPECT_TRUE(s.names.empty());
    EXPECT_TRUE(s.seen.empty());
}

// Counts parses across calls of take_next: a file that has not changed must be answered from the
// cache, and a rewritten one must be read again.
TEST(ManifestCache, ParsesEachVersionOfAFileOnce) {
    TempDir t;
    const fs::path lib = t / "lib";
    fs::create_directories(lib);
    std::vector<fs::path> videos;
    for (const char* name : {"A", "B", "C"}) {
        fs::create_directories(lib / name);
        ASSERT_TRUE(recordings::initialize(lib / name, "rec.mp4"));
        vd_test::write_file(lib / name / "rec.mp4", name);
        auto id = identity::RecordingIdentity::of(lib / name / "rec.mp4");
        Manifest m = Manifest::make(identity::job_id("rec", *id), *id);
        // A cancelled job is over, so take_next reads all three records and finds nothing to run.
        ASSERT_TRUE(m.transition(Status::cancelled));
        ASSERT_TRUE(m.save(manifest::SidecarPaths::for_revision(lib / name / "rec.mp4", 1).manifest));
        videos.push_back(lib / name / "rec.mp4");
    }
    Deps deps;
    deps.settings = [&] { return Settings{lib, std::nullopt}; };
    queue::ManifestCache cache;
    EXPECT_FALSE(queue::take_next(deps, cache));
    EXPECT_FALSE(queue::take_next(deps, cache));
    // Three and not six: the second call parsed nothing.
    EXPECT_EQ(cache.parses(), 3u);

    // A changed file is read again and its new state counts.
    const fs::path p = manifest::SidecarPaths::for_revision(videos[1], 1).manifest;
    Manifest m = *Manifest::load(p);
    // A second attempt makes the cancelled job one that take_next will hand out again.
    ASSERT_TRUE(m.begin_attempt(2));
    ASSERT_TRUE(m.save(p));
    auto job = queue::take_next(deps, cache);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->video, videos[1]);
    // Three earlier parses plus one for B; A and C still come from the cache.
    EXPECT_EQ(cache.parses(), 4u);
}

}  // namespace
}  // namespace virodada::transcript::worker
