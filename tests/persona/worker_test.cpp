// Whole persona renders through the real `persona-worker` process (the
// worker with the synthetic packs' pins), driven by the render job: every
// file of the attempt folder afterwards, the worker's failures as the user
// reads them, a cancel that has to kill, and a worker whose owner is gone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <set>

#include "base/sys/child.hpp"
#include "libs/virodada-persona-native/runtime.hpp"
#include "persona/fixtures.hpp"
#include "persona/jobs/jobs.hpp"
#include "persona/jobs/store.hpp"
#include "persona/worker/worker.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace jobs = virodada::persona::jobs;
namespace render = virodada::persona::render;
namespace inputs = virodada::persona::inputs;
using jobs::Job;
using jobs::Status;
using vd_persona_test::probe_value;
using vd_test::read_file;

constexpr int kWidth = 800, kHeight = 600, kFrames = 12, kFps = 10;
constexpr uint64_t kDuration = 1'200'000;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class WorkerRuns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vd_persona_test::make_pack("portrait", dir_ / "models" / "portrait-pack"));
        ASSERT_TRUE(vd_persona_test::make_pack("voice", dir_ / "models" / "voice-pack"));
        std::ofstream pins(dir_ / "pins");
        for (const auto& [name, digest] : virodada_persona_native::runtime::pins()) pins << name << " " << digest << "\n";
        pins.close();
        pins_env_.emplace("VD_PERSONA_PINS", (dir_ / "pins").string());

        video_ = dir_ / "take.mp4";
        ASSERT_TRUE(vd_persona_test::make_take(video_, kWidth, kHeight, kFrames, kFps, 200, 40, 512));
        settings_.portrait_pack = dir_ / "models" / "portrait-pack";
        settings_.portrait = *jobs::RecordingIdentity::of(vd_persona_test::portrait_photo());
        selection_.persona_id = settings_.portrait.sha256;
    }

    // Saves the take's inputs (once per video) with the bubble timeline.
    void save_inputs(const fs::path& video, std::vector<inputs::BubbleSpan> bubble) {
        inputs::TakeInputs take;
        take.recording = *jobs::RecordingIdentity::of(video);
        take.width = kWidth;
        take.height = kHeight;
        take.duration_us = kDuration;
        take.audio.value = inputs::AudioLayout::Microphone{0};
        take.bubble = std::move(bubble);
        auto saved = take.save();
        ASSERT_TRUE(saved) << saved.error().to_string();
    }
    std::vector<inputs::BubbleSpan> face_after(uint64_t start) {
        if (start == 0) return {{0, kDuration, inputs::PixelRect{200, 40, 512, 512}}};
        return {{0, start, std::nullopt}, {start, kDuration, inputs::PixelRect{200, 40, 512, 512}}};
    }

    void start(const fs::path& video) {
        auto engine = std::make_shared<render::engine::Engine>(settings_, fs::path(VD_WORKER_PROBE));
        auto started =
            manager_.start(video, selection_, active_, engine, std::make_shared<render::engine::Validator>());
        ASSERT_TRUE(started) << started.error().to_string();
    }
    // Polls to the end, noting every progress the interface would show.
    Job finish() {
        std::optional<virodada::Result<Job>> out;
        EXPECT_TRUE(vd_test::wait_until(
            [&] {
                if (auto s = manager_.snapshot()) seen_.push_back(s->progress);
                return (out = manager_.poll()).has_value();
            },
            std::chrono::minutes(4)));
        EXPECT_TRUE(out && *out) << (out ? out->error().to_string() : "no result");
        return out && *out ? **out : Job{};
    }
    fs::path folder(const Job& job) { return *jobs::store::root_for(video_) / job.id; }

    vd_test::TempDir dir_;
    std::optional<vd_test::ScopedEnv> pins_env_;
    fs::path video_;
    render::Settings settings_;
    jobs::Selection selection_;
    jobs::Manager manager_;
    jobs::Flag active_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<uint16_t> seen_;
};

TEST_F(WorkerRuns, ASuccessfulRenderLeavesExactlyItsRecordsAndTheResult) {
    fs::path reference = dir_ / "reference.wav";
    ASSERT_TRUE(vd_persona_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=150:sample_rate=22050:d=2", reference.string()}));
    settings_.voice = render::VoiceSettings{dir_ / "models" / "voice-pack", *jobs::RecordingIdentity::of(reference)};
    selection_.voice_id = settings_.voice->reference.sha256;
    save_inputs(video_, face_after(300'000));
    start(video_);
    Job job = finish();
    ASSERT_EQ(job.status, Status::Complete) << job.message.value_or("") << read_file(folder(job) / "worker.log");
    EXPECT_EQ(job.progress, 1000);
    EXPECT_FALSE(job.message);

    fs::path f = folder(job);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(f)) {
        names.insert(e.path().filename().string());
        EXPECT_EQ(vd_test::file_mode(e.path()), 0600u) << e.path();
    }
    EXPECT_EQ(names, (std::set<std::string>{".lock", "job.json", "inputs.json", "settings.json", "worker-inputs.json",
                                            "worker.log", "progress.json", "render-report.json", "render.mp4"}));
    EXPECT_EQ(vd_test::file_mode(f), 0700u);
    EXPECT_EQ(read_file(f / "progress.json"), "[1200000,1200000]");
    EXPECT_EQ(read_file(f / "worker.log").find("Error: "), std::string::npos);

    auto report = render::report_from_json(read_file(f / "render-report.json"));
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->frames, uint64_t(kFrames));
    EXPECT_EQ(report->replaced_frames, 9u);
    EXPECT_EQ(report->duration_us, kDuration);
    EXPECT_EQ(report->source.path, fs::canonical(video_));
    EXPECT_EQ(report->candidate.path, f / "candidate.mp4");
    ASSERT_TRUE(job.output);
    EXPECT_EQ(job.output->sha256, report->candidate.sha256);
    EXPECT_EQ(job.output->path, f / "render.mp4");
    EXPECT_EQ(probe_value(f / "render.mp4", "v:0", "width,height,nb_read_frames"), "800,600,12");
    EXPECT_EQ(probe_value(f / "render.mp4", "a:0", "codec_type"), "audio");

    auto settings = render::settings_from_json(read_file(f / "settings.json"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, settings_);

    // The interface's progress never went back.
    ASSERT_FALSE(seen_.empty());
    for (size_t i = 1; i < seen_.size(); ++i) EXPECT_LE(seen_[i - 1], seen_[i]);
}

TEST_F(WorkerRuns, TheWorkersErrorBecomesTheUsersMessage) {
    // No span with a bubble: the worker reads the whole track and refuses.
    save_inputs(video_, {{0, kDuration, std::nullopt}});
    start(video_);
    Job job = finish();
    EXPECT_EQ(job.status, Status::Failed);
    EXPECT_EQ(job.message, "Persona render failed: Recording has no replaceable face frames");
    fs::path f = folder(job);
    EXPECT_EQ(first_line(read_file(f / "worker.log")), "Error: Recording has no replaceable face frames");
    for (const char* work : jobs::kWorkFiles) EXPECT_FALSE(fs::exists(f / work)) << work;
    EXPECT_FALSE(fs::exists(f / "render.mp4"));

    // A model missing from the pack sends the user to the setup.
    fs::path other = dir_ / "other.mp4";
    fs::copy_file(video_, other);
    save_inputs(other, face_after(0));
    fs::remove(settings_.portrait_pack / "spade_generator.onnx");
    start(other);
    job = finish();
    EXPECT_EQ(job.status, Status::Failed);
    EXPECT_EQ(job.message, "Persona model files are missing. Choose a complete model folder in Persona setup.");
}

TEST_F(WorkerRuns, CancelAsksTheGroupToStopThenKillsIt) {
    save_inputs(video_, face_after(0));
    fs::path marker = dir_ / "hanging";
    vd_test::ScopedEnv hang("VD_PERSONA_HANG", marker.string());
    start(video_);
    ASSERT_TRUE(vd_test::wait_until([&] { return fs::exists(marker) && !read_file(marker).empty(); }));
    pid_t pid = std::stoi(read_file(marker));
    auto asked = std::chrono::steady_clock::now();
    manager_.cancel();
    Job job = finish();
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(job.status, Status::Cancelled);
    EXPECT_EQ(job.message, "Persona render cancelled");
    // It ignored SIGINT, so only the kill a second later ended it.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_FALSE(virodada::sys::process_exists(pid));
}

TEST_F(WorkerRuns, AWorkerEndsItselfWhenItsOwnerIsGone) {
    save_inputs(video_, face_after(0));
    fs::path f = dir_ / "attempt";
    fs::create_directory(f);
    fs::permissions(f, fs::perms(0755));
    auto take = inputs::TakeInputs::load(video_);
    ASSERT_TRUE(take);
    vd_test::write_file(f / "worker-inputs.json", *inputs::to_json(*take));
    vd_test::write_file(f / "settings.json", *render::to_json(settings_));

    // Another owner than the parent: refused before anything is touched
    // but the folder's mode.
    auto refused = virodada::sys::run_to_completion({VD_WORKER_PROBE, "persona-worker", "--inputs",
                                                     (f / "worker-inputs.json").string(), "--settings",
                                                     (f / "settings.json").string(), "--folder", f.string(),
                                                     "--owner-pid", "1"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status.code, 1);
    EXPECT_EQ(first_line(refused->err), "Error: Persona worker owner has exited");
    EXPECT_EQ(vd_test::file_mode(f), 0700u);
    EXPECT_FALSE(fs::exists(f / "progress.json"));

    // A shell owns the worker and leaves once the frame loop runs; the
    // orphan comes to this process, which waits for its end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto owner = virodada::sys::run_to_completion(
        {"/bin/sh", "-c",
         "\"$0\" persona-worker --inputs \"$1/worker-inputs.json\" --settings \"$1/settings.json\" --folder \"$1\" "
         "--owner-pid $$ 2>\"$1/worker.log\" & echo $! > \"$1/pid\"; "
         "while [ ! -e \"$1/progress.json\" ]; do sleep 0.02; done",
         VD_WORKER_PROBE, f.string()},
        {.in = virodada::sys::Stdio::null(), .out = virodada::sys::Stdio::null()});
    ASSERT_TRUE(owner && owner->status.success());
    pid_t worker = std::stoi(read_file(f / "pid"));
    int status = 0;
    ASSERT_TRUE(vd_test::wait_until([&] { return ::waitpid(worker, &status, WNOHANG) == worker; }));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_FALSE(fs::exists(f / "render-report.json"));
    EXPECT_EQ(read_file(f / "worker.log").find("Error: "), std::string::npos);
}

TEST(WorkerLog, TheFirstErrorLineDecides) {
    virodada::Error monitor("persona render helper exited with signal 9");
    struct Case {
        std::string tail, want;
    };
    std::vector<Case> cases = {
        {"noise\r\nError: Missing persona model pack file /x\n", "Persona model files are missing. Choose a complete model folder in Persona setup."},
        {"Error: first\nError: second\n", "Persona render failed: first"},
        // The tail's cut fell inside a character; the error still shows.
        {"\xa9 tail\nError: caf\xc3\xa9 \xff\n", "Persona render failed: caf\xc3\xa9 \xef\xbf\xbd"},
        {"Error: \n", "Persona render failed: "},
        {"crashed\n", "persona render helper exited with signal 9. See worker.log in the render folder for details."},
    };
    for (const Case& c : cases) EXPECT_EQ(render::worker_failure(monitor, c.tail).to_string(), c.want);
}

}  // namespace
