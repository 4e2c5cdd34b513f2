// Transcript jobs end to end: our writer's recording with espeak-ng speech
// on the microphone, the real virodada-transcriber (built against a test
// registry) with the tiny model, and the files and manifest on disk.

#include "transcript/jobs/pipeline.hpp"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "base/fsio/fsio.hpp"
#include "recordings/bundle.hpp"
#include "recordings/library.hpp"
#include "testing/temp_dir.hpp"
#include "transcriber/support.hpp"
#include "transcript/jobs/recording.hpp"
#include "transcript/render/render.hpp"
#include "transcript/sidecars.hpp"

namespace virodada::transcript::pipeline {
namespace {

namespace vt = vd_transcriber_test;
namespace models = virodada_transcript_models;
using manifest::Manifest;
using manifest::Status;
using vd_test::TempDir;

// One model store and one spoken sentence for the whole suite.
struct Shared {
    TempDir dir;
    vt::Generation gen;
    std::vector<int16_t> speech;
    Shared() {
        gen = vt::make_generation(dir / "store");
        auto active = models::write_json(dir / "store" / "active.json",
                                         models::Active{models::kActiveSchema, gen.dir.filename().string()});
        if (!active) throw std::runtime_error(fmt::format("{:#}", active.error()));
        fs::create_directories(dir / "bin");
        fs::create_symlink(vt::harness(), dir / "bin" / "virodada-transcriber");
        speech = vt::speak("The quick brown fox jumps over the lazy dog.", dir.path());
    }
};
Shared* shared = nullptr;

class Pipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!shared) shared = new Shared();
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    TempDir t;
    vd_test::ScopedEnv registry{"VD_TEST_REGISTRY", shared->gen.registry.string()};
    vd_test::ScopedEnv store{"VIRODADA_MODEL_STORE", (shared->dir / "store").string()};
    // onnxruntime keeps process-lifetime allocations that LeakSanitizer
    // would report at the helper's exit; this process keeps its own checks.
    vd_test::ScopedEnv helper_asan{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:strict_string_checks=1"};
    Deps deps;
    std::function<void()> before_helper;  // runs as the helper is started
    child::CancelToken* live_token = nullptr;  // the running job's

    Pipeline() {
        deps.decoder = std::make_shared<decode::FfmpegDecoder>();
        deps.native.registry = &shared->gen.pins;
        deps.native.helper_dir = [] { return std::optional<fs::path>(shared->dir / "bin"); };
        deps.clock = manifest::now_ms;
        deps.run_child = [this](const fs::path& program, const fs::path& request, const child::OnEvent& on_event,
                                const child::CancelToken& token) {
            if (before_helper) before_helper();
            const auto& pins = shared->gen.pins;
            return child::run(program, request, on_event, token, {pins.model_revision(), pins.vad_revision()});
        };
    }

    // A finished bundle in `library` with the speech on its microphone.
    fs::path bundle(const fs::path& library, bool editable = true, const std::string& stem = "video") {
        const fs::path folder = library / "Demo";
        fs::create_directories(folder);
        EXPECT_TRUE(recordings::initialize(folder, stem + ".mp4"));
        const fs::path video = folder / (stem + ".mp4");
        vd_test::record_take(video, shared->speech, editable);
        return video;
    }

    // Queues the job as the worker does, runs it, and returns its events.
    std::vector<TranscriptEvt> run_job(const fs::path& video, child::StopState stop = child::StopState::Idle,
                                       std::optional<fs::path> transcriber = std::nullopt) {
        auto id = identity::RecordingIdentity::of(video);
        EXPECT_TRUE(id);
        const fs::path path = manifest::SidecarPaths::for_revision(video, 1).manifest;
        auto existing = Manifest::load(path);
        Manifest m = existing ? *existing : Manifest::make(identity::job_id(video.stem().string(), *id), *id);
        if (existing) EXPECT_TRUE(m.begin_attempt(m.highest_attempt() + 1));
        EXPECT_TRUE(m.save(path));
        auto [tx, rx] = Channel<TranscriptEvt>::make();
        child::CancelToken token;
        if (stop != child::StopState::Idle) token.request(stop);
        live_token = &token;
        run(Job::of(std::move(m), video, std::move(transcriber)), deps, token, tx);
        tx.reset();
        auto got = rx.drain();
        return {got.begin(), got.end()};
    }

    // A tmpfs of `size` at `at`, unmounted with the fixture; false when this
    // process may not mount one.
    struct Unmount {
        fs::path p;
        ~Unmount() {
            if (!p.empty()) ::umount2(p.c_str(), MNT_DETACH);
        }
    };
    std::vector<std::unique_ptr<Unmount>> mounts;
    bool mount_small(const fs::path& at, const std::string& size) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
        mounts.push_back(std::make_unique<Unmount>());
        mounts.back()->p = at;
        return true;
    }

    static std::vector<std::string> states(const std::vector<TranscriptEvt>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (auto* s = std::get_if<evt::JobState>(&e)) out.push_back(s->detail);
        }
        return out;
    }
    static const evt::JobState& last_state(const std::vector<TranscriptEvt>& events) {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (auto* s = std::get_if<evt::JobState>(&*it)) return *s;
        }
        throw std::runtime_error("no state");
    }
    static std::vector<std::string> work_files(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().starts_with(".virodada-transcript-")) out.push_back(e.path().filename());
        }
        return out;
    }
};

TEST_F(Pipeline, SpeechBecomesACommittedTranscript) {
    const fs::path video = bundle(t / "lib");
    testing::internal::CaptureStderr();
    auto events = run_job(video);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(states(events), (std::vector<std::string>{"Queued", "Preparing", "Transcribing", "Writing transcript", "Ready"}))
        << printed;
    EXPECT_NE(printed.find("reads audio track 1 (the default mix)"), std::string::npos) << printed;
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const TranscriptEvt& e) {
        return std::holds_alternative<evt::JobProgress>(e);
    }));

    const fs::path dir = recordings::transcript_dir(video);
    auto m = Manifest::load(manifest::SidecarPaths::for_revision(video, 1).manifest);
    ASSERT_TRUE(m) << fmt::format("{:#}", m.error());
    EXPECT_EQ(m->status, Status::complete);
    ASSERT_EQ(m->artifacts.size(), 3u);
    EXPECT_EQ(m->artifacts[0].name, "video.transcript.jsonl");
    EXPECT_TRUE(m->validate_artifacts(dir)) << fmt::format("{:#}", m->validate_artifacts(dir).error());
    EXPECT_EQ(m->protocol, "virodada-transcript/v1");
    EXPECT_EQ(m->model_revision, shared->gen.model_revision);
    ASSERT_TRUE(m->attempts.back().backend);
    EXPECT_EQ(m->attempts.back().backend->language, "en");
    // Roughly the sentence's length: the decode kept the recording's timeline.
    const int64_t spoken = int64_t(shared->speech.size()) * 1'000'000 / 16'000;
    EXPECT_NEAR(double(*m->duration_us), double(spoken), 200'000.0);

    auto jsonl = render::read_jsonl(dir / "video.transcript.jsonl");
    ASSERT_TRUE(jsonl) << fmt::format("{:#}", jsonl.error());
    EXPECT_EQ(jsonl->first.source.path, "../../video.mp4");
    EXPECT_EQ(jsonl->second.duration_us, *m->duration_us);
    EXPECT_EQ(vd_test::read_file(video.parent_path() / "video.txt"), render::to_text(jsonl->second, true));
    EXPECT_EQ(vd_test::read_file(dir / "video.vtt"), render::to_vtt(jsonl->second));
    EXPECT_TRUE(work_files(dir).empty());

    // A second run writes the next revision and leaves the first alone.
    const std::string first = vd_test::read_file(dir / "video.transcript.jsonl");
    events = run_job(video);
    EXPECT_EQ(last_state(events).detail, "Ready");
    EXPECT_TRUE(fs::exists(dir / "video.r2.transcript.jsonl"));
    EXPECT_EQ(vd_test::read_file(dir / "video.transcript.jsonl"), first);
}

TEST_F(Pipeline, RecordingChangedDuringTheJob) {
    const fs::path video = bundle(t / "lib", false);
    before_helper = [&] {
        std::string bytes = vd_test::read_file(video);
        bytes[bytes.size() / 2] ^= 1;
        vd_test::write_file(video, bytes);
    };
    auto events = run_job(video);
    const auto& end = last_state(events);
    EXPECT_EQ(end.status, Status::failed);
    EXPECT_TRUE(end.detail.starts_with("source changed: ")) << end.detail;
    auto m = Manifest::load(manifest::SidecarPaths::for_revision(video, 1).manifest);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->failure);
    EXPECT_EQ(m->failure->code, "source_changed");
    EXPECT_FALSE(m->failure->retryable);
    EXPECT_TRUE(m->artifacts.empty());
    EXPECT_TRUE(work_files(recordings::transcript_dir(video)).empty());
}

TEST_F(Pipeline, CancelAndNoAudio) {
    const fs::path video = bundle(t / "lib");
    auto events = run_job(video, child::StopState::Cancel);
    EXPECT_EQ(states(events), (std::vector<std::string>{"Queued", "Cancelled"}));
    EXPECT_EQ(Manifest::load(manifest::SidecarPaths::for_revision(video, 1).manifest)->status, Status::cancelled);

    // A take starts while the helper runs: the job gives way and is queued
    // again as a new attempt.
    before_helper = [&] { live_token->request(child::StopState::Defer); };
    events = run_job(video);
    EXPECT_EQ(last_state(events).detail, "Waiting for the recording to finish");
    auto deferred = Manifest::load(manifest::SidecarPaths::for_revision(video, 1).manifest);
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->status, Status::queued);
    EXPECT_EQ(deferred->attempt, deferred->job + "-a3");
    EXPECT_EQ(deferred->attempts[1].status, Status::interrupted);
    EXPECT_TRUE(work_files(recordings::transcript_dir(video)).empty());
    before_helper = nullptr;

    // A video without sound.
    const fs::path silent = t / "silent" / "video.mp4";
    fs::create_directories(silent.parent_path());
    auto made = sys::run_to_completion({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                                        "-t", "1", "-c:v", "libx264", silent.string()});
    ASSERT_TRUE(made && made->status.success());
    events = run_job(silent);
    EXPECT_EQ(last_state(events).detail, "No audio in this recording");
    EXPECT_EQ(last_state(events).status, Status::no_audio);
    EXPECT_TRUE(work_files(silent.parent_path()).empty());
}

// The save folder fills up while the job runs: the new transcript cannot be
// written, the job ends with the error, and the old transcript stays as it
// was. Whether the failure itself still fits on the volume depends on what
// the file system frees; either way the job is over and can be retried.
TEST_F(Pipeline, FullDiskKeepsTheOldTranscript) {
    const fs::path mnt = t / "small";
    if (!mount_small(mnt, "140m")) GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    const fs::path video = bundle(mnt);
    ASSERT_EQ(last_state(run_job(video)).detail, "Ready");
    const fs::path dir = recordings::transcript_dir(video);
    const fs::path manifest_path = manifest::SidecarPaths::for_revision(video, 1).manifest;
    const std::string old_manifest = vd_test::read_file(manifest_path);
    const std::string old_jsonl = vd_test::read_file(dir / "video.transcript.jsonl");
    const auto old_artifacts = Manifest::load(manifest_path)->artifacts;

    before_helper = [&] {
        // Fill what is left of the volume.
        std::string mib(1 << 20, 'x');
        auto fd = sys::open(mnt / "ballast", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_TRUE(fd);
        while (sys::write_all(fd->get(), mib)) {
        }
        for (auto small = std::string(512, 'x'); sys::write_all(fd->get(), small);) {
        }
    };
    testing::internal::CaptureStderr();
    // The queue's save of the new attempt still fits before the ballast.
    auto events = run_job(video);
    const std::string printed = testing::internal::GetCapturedStderr();
    // The failure is reported when it could be saved, else only printed.
    const auto& end = last_state(events);
    if (end.status == Status::failed) {
        EXPECT_TRUE(end.detail.find("No space left on device") != std::string::npos) << end.detail;
    } else {
        EXPECT_TRUE(manifest::is_active(end.status)) << end.detail;
        EXPECT_NE(printed.find("virodada: transcript manifest: "), std::string::npos) << printed;
        EXPECT_NE(printed.find("No space left on device"), std::string::npos) << printed;
    }

    auto m = Manifest::load(manifest_path);
    ASSERT_TRUE(m);
    // The committed transcript the manifest points at is the old one, unchanged.
    EXPECT_EQ(vd_test::read_file(dir / "video.transcript.jsonl"), old_jsonl);
    EXPECT_FALSE(fs::exists(dir / "video.r2.transcript.jsonl"));
    EXPECT_NE(vd_test::read_file(manifest_path), old_manifest);
    EXPECT_NE(m->status, Status::complete);
    EXPECT_EQ(m->artifacts, old_artifacts);
    EXPECT_TRUE(m->validate_artifacts(dir));
    EXPECT_TRUE(work_files(dir).empty());
}

// Too little room for the work file: the job does not start decoding.
TEST_F(Pipeline, TooLittleSpaceToStart) {
    const fs::path mnt = t / "tiny";
    if (!mount_small(mnt, "8m")) GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    const fs::path video = bundle(mnt, false);
    const uint64_t free_mib = *fsio::free_space(mnt) / 1'048'576;
    auto events = run_job(video);
    EXPECT_EQ(last_state(events).detail, fmt::format("{} MiB free in the save folder, 125 MiB needed", free_mib));
    auto m = Manifest::load(manifest::SidecarPaths::for_revision(video, 1).manifest);
    ASSERT_TRUE(m && m->failure);
    EXPECT_EQ(m->failure->code, "disk_full");
    EXPECT_TRUE(m->failure->retryable);
    EXPECT_TRUE(work_files(recordings::transcript_dir(video)).empty());
}

// The helper takes run ids of at most 128 bytes; a long file name still
// gets its transcript, and the manifest keeps the full job id.
TEST_F(Pipeline, LongFileName) {
    const std::string stem = "Weekly planning meeting with the whole product team about the roadmap for next year "
                             "and the budget, part one of three";
    ASSERT_GT(stem.size(), 115u);
    const fs::path video = bundle(t / "lib", false, stem);
    auto events = run_job(video);
    EXPECT_EQ(last_state(events).detail, "Ready");
    auto m = Manifest::load(manifest::SidecarPaths::for_revision(video, 1).manifest);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->job.starts_with(stem));
    EXPECT_EQ(m->status, Status::complete);
}

// A failure the helper reports keeps the helper's own code and retryable
// value.
TEST_F(Pipeline, HelperFailuresKeepTheHelpersRetryableValue) {
    const fs::path video = bundle(t / "lib", false);
    struct Case {
        const char* code;
        bool retryable;
    };
    for (const Case& c : {Case{"input_unreadable", false}, {"decode_failed", false}, {"model_missing", false},
                          {"model_missing", true}, {"input_unreadable", true}}) {
        const fs::path helper = t / fmt::format("helper-{}-{}", c.code, c.retryable);
        vd_test::write_file(helper, fmt::format(R"sh(#!/bin/bash
job=$(sed -n 's/.*"job_id": "\(.*\)",/\1/p' "$3")
echo "{{\"protocol\":\"zorvic-transcript/v1\",\"job_id\":\"$job\",\"seq\":0,\"type\":\"failed\",\"code\":\"{}\",\"message\":\"m\",\"retryable\":{}}}"
)sh", c.code, c.retryable));
        fs::permissions(helper, fs::perms::owner_all);
        auto events = run_job(video, child::StopState::Idle, helper);
        auto m = Manifest::load(manifest::SidecarPaths::for_revision(video, 1).manifest);
        ASSERT_TRUE(m && m->failure) << c.code << ": " << last_state(events).detail;
        EXPECT_EQ(m->failure->code, c.code);
        EXPECT_EQ(m->failure->retryable, c.retryable) << c.code;
        EXPECT_EQ(m->protocol, "zorvic-transcript/v1");
    }
}

// A relative transcriber_path names a file in the working folder; that
// file is the one run, never a program of the same name on PATH.
TEST_F(Pipeline, ARelativeTranscriberPathRunsTheFileThatWasChecked) {
    const fs::path video = bundle(t / "lib", false);
    auto helper = [](const fs::path& at, const std::string& code) {
        fs::create_directories(at.parent_path());
        vd_test::write_file(at, fmt::format(R"sh(#!/bin/bash
job=$(sed -n 's/.*"job_id": "\(.*\)",/\1/p' "$3")
echo "{{\"protocol\":\"zorvic-transcript/v1\",\"job_id\":\"$job\",\"seq\":0,\"type\":\"failed\",\"code\":\"{}\",\"message\":\"m\",\"retryable\":false}}"
)sh", code));
        fs::permissions(at, fs::perms::owner_all);
    };
    helper(t / "work" / "transcribe-helper", "ran_the_checked_file");
    helper(t / "bin" / "transcribe-helper", "ran_a_program_on_path");
    vd_test::ScopedEnv path{"PATH", (t / "bin").string() + ":" + std::getenv("PATH")};
    const fs::path before = fs::current_path();
    fs::current_path(t / "work");
    auto events = run_job(video, child::StopState::Idle, fs::path("transcribe-helper"));
    fs::current_path(before);
    auto m = Manifest::load(manifest::SidecarPaths::for_revision(video, 1).manifest);
    ASSERT_TRUE(m && m->failure) << last_state(events).detail;
    EXPECT_EQ(m->failure->code, "ran_the_checked_file");
    ASSERT_FALSE(m->attempts.empty());
    ASSERT_TRUE(m->attempts.back().backend);
    EXPECT_EQ(fs::canonical(m->attempts.back().backend->executable), fs::canonical(t / "work" / "transcribe-helper"));
}

// A commit that cannot be saved is printed and not reported: the manifest
// on disk still says the job runs, so an end with a Retry offered would be
// one the Retry cannot take.
TEST_F(Pipeline, UnsavableCommitIsPrintedAndNotReported) {
    const fs::path video = bundle(t / "lib", false);
    const fs::path manifest_path = manifest::SidecarPaths::for_revision(video, 1).manifest;
    before_helper = [&] {
        fs::remove(manifest_path);
        fs::create_directory(manifest_path);
    };
    testing::internal::CaptureStderr();
    auto events = run_job(video);
    const std::string printed = testing::internal::GetCapturedStderr();
    for (const auto& e : events) {
        if (auto* s = std::get_if<evt::JobState>(&e)) {
            EXPECT_TRUE(manifest::is_active(s->status)) << s->detail;
        }
    }
    EXPECT_NE(printed.find("virodada: transcript manifest: "), std::string::npos) << printed;
    EXPECT_TRUE(fs::is_directory(manifest_path));
}

}  // namespace
}  // namespace virodada::transcript::pipeline
