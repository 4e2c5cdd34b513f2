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
#include "persona/render/frames.hpp"
#include "persona/worker/worker.hpp"
#include "base/json.hpp"
#include "native/writer/writer_test_support.hpp"
#include "persona/capture/capture.hpp"
#include "record/writer.hpp"
#include "recordings/bundle.hpp"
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

// One frame every 100'000 µs, so 12 frames end at 1.2 s. The frame counts and times expected
// further down follow from these numbers and have to change with them.
constexpr int kWidth = 800, kHeight = 600, kFrames = 12, kFps = 10;
constexpr uint64_t kDuration = 1'200'000;

// Without a newline find() gives npos, and substr() then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The frame loop, its result counted away.
virodada::Result<void> frames_render(const inputs::TakeInputs& take, virodada::persona::portrait::Portrait& model,
                                     const virodada::persona::portrait::Source& source, const fs::path& video) {
    // The callback reports success each time, so nothing interrupts the loop. Dropping the counts
    // gives this the same result type as the other guards in the table of cases.
    auto counts = render::frames::render(take, model, source, video, [] { return virodada::Result<void>(); });
    if (!counts) return std::unexpected(std::move(counts).error());
    return {};
}


// Gives each test a fresh folder with two synthetic packs and a short take, and runs jobs on them
// with the test worker. A test saves the inputs and adjusts settings_ and selection_ first, then
// calls start() and finish(): the engine is built from settings_ inside start(), so a later change
// would not belong to that run's setup.
class WorkerRuns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vd_persona_test::make_pack("portrait", dir_ / "models" / "portrait-pack"));
        ASSERT_TRUE(vd_persona_test::make_pack("voice", dir_ / "models" / "voice-pack"));
        // Written after both packs are made, because making a pack puts its digests among this
        // process's pins. The worker reads the file back as pairs split at white space, so neither
        // a name nor a digest may contain any.
        std::ofstream pins(dir_ / "pins");
        for (const auto& [name, digest] : virodada_persona_native::runtime::pins()) pins << name << " " << digest << "\n";
        // Closing flushes the lines to disk before a worker can open the file.
        pins.close();
        // The worker is another process and learns of the pins through its environment. The
        // optional lets the variable be set here, once the file exists, and the fixture holds it
        // through the test.
        pins_env_.emplace("VD_PERSONA_PINS", (dir_ / "pins").string());

        video_ = dir_ / "take.mp4";
        ASSERT_TRUE(vd_persona_test::make_take(video_, kWidth, kHeight, kFrames, kFps, 200, 40, 512));
        settings_.portrait_pack = dir_ / "models" / "portrait-pack";
        settings_.portrait = *jobs::RecordingIdentity::of(vd_persona_test::portrait_photo());
        // The engine compares this digest with the portrait in the settings. The voice stays unset
        // unless a test fills in both sides.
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
        // A failed ASSERT leaves this helper and not the calling test, which runs on with the
        // failure recorded.
        auto saved = take.save();
        ASSERT_TRUE(saved) << saved.error().to_string();
    }
    // Covers the take without a gap: no bubble before `start`, then a 512 pixel square where
    // make_take drew the face. A start of 0 gets a single span, since the empty one before it
    // would have no length.
    std::vector<inputs::BubbleSpan> face_after(uint64_t start) {
        if (start == 0) return {{0, kDuration, inputs::PixelRect{200, 40, 512, 512}}};
        return {{0, start, std::nullopt}, {start, kDuration, inputs::PixelRect{200, 40, 512, 512}}};
    }

    void start(const fs::path& video) {
        // The worker here is the test's own executable, which accepts the synthetic packs'
        // digests; the program's own worker would hold them against the build's pins.
        auto engine = std::make_shared<render::engine::Engine>(settings_, fs::path(VD_WORKER_PROBE));
        auto started =
            manager_.start(video, selection_, active_, engine, std::make_shared<render::engine::Validator>());
        ASSERT_TRUE(started) << started.error().to_string();
    }
    // Polls to the end, noting every progress the interface would show.
    Job finish() {
        // Kept outside the lambda, so the result of the last poll() outlives the wait.
        std::optional<virodada::Result<Job>> out;
        EXPECT_TRUE(vd_test::wait_until(
            [&] {
                // Taken before poll(), so each turn notes the progress before it can collect the
                // finished job. seen_ is not cleared between runs: a test that checks its order
                // should run a single job.
                if (auto s = manager_.snapshot()) seen_.push_back(s->progress);
                return (out = manager_.poll()).has_value();
            },
            std::chrono::minutes(4)));
        // This function returns a Job, and ASSERT macros need a void function. On failure the
        // caller gets a default Job, and its own check of the status has to catch that.
        EXPECT_TRUE(out && *out) << (out ? out->error().to_string() : "no result");
        return out && *out ? **out : Job{};
    }
    // Looks under video_ and not under the file given to start(). A test that renders another file
    // and wants its folder must point video_ at it first.
    fs::path folder(const Job& job) { return *jobs::store::root_for(video_) / job.id; }

    vd_test::TempDir dir_;
    std::optional<vd_test::ScopedEnv> pins_env_;
    fs::path video_;
    render::Settings settings_;
    jobs::Selection selection_;
    jobs::Manager manager_;
    // Shared by the manager and by the controls that the guard test builds itself.
    jobs::Flag active_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<uint16_t> seen_;
};

TEST_F(WorkerRuns, ASuccessfulRenderLeavesExactlyItsRecordsAndTheResult) {
    fs::path reference = dir_ / "reference.wav";
    ASSERT_TRUE(vd_persona_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=150:sample_rate=22050:d=2", reference.string()}));
    // The voice goes into the settings and its digest into the selection, both before start(), as
    // the engine wants the two to agree.
    settings_.voice = render::VoiceSettings{dir_ / "models" / "voice-pack", *jobs::RecordingIdentity::of(reference)};
    selection_.voice_id = settings_.voice->reference.sha256;
    // The face appears at 300 ms, so frames 0, 1 and 2 (0, 100 and 200 ms) have nothing to
    // replace.
    save_inputs(video_, face_after(300'000));
    start(video_);
    Job job = finish();
    ASSERT_EQ(job.status, Status::Complete) << job.message.value_or("") << read_file(folder(job) / "worker.log");
    // Progress is counted in thousandths, so 1000 is the whole.
    EXPECT_EQ(job.progress, 1000);
    EXPECT_FALSE(job.message);

    fs::path f = folder(job);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(f)) {
        names.insert(e.path().filename().string());
        EXPECT_EQ(vd_test::file_mode(e.path()), 0600u) << e.path();
    }
    // Comparing whole sets catches a leftover file as well as a missing one. candidate.mp4 must be
    // gone, although the report still names it: the published file is render.mp4.
    EXPECT_EQ(names, (std::set<std::string>{".lock", "job.json", "inputs.json", "settings.json", "worker-inputs.json",
                                            "worker.log", "progress.json", "render-report.json", "render.mp4"}));
    EXPECT_EQ(vd_test::file_mode(f), 0700u);
    // Done and total, both in microseconds of the take; a finished render ends with the two equal.
    EXPECT_EQ(read_file(f / "progress.json"), "[1200000,1200000]");
    EXPECT_EQ(read_file(f / "worker.log").find("Error: "), std::string::npos);

    auto report = render::report_from_json(read_file(f / "render-report.json"));
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->frames, uint64_t(kFrames));
    // 12 frames less the 3 before the bubble.
    EXPECT_EQ(report->replaced_frames, 9u);
    EXPECT_EQ(report->duration_us, kDuration);
    // The identity holds the resolved path, which can differ from video_ where the temporary
    // folder lies behind a symbolic link.
    EXPECT_EQ(report->source.path, fs::canonical(video_));
    EXPECT_EQ(report->candidate.path, f / "candidate.mp4");
    ASSERT_TRUE(job.output);
    // Equal digests show that the published file has the very bytes the worker reported, though
    // its path has changed.
    EXPECT_EQ(job.output->sha256, report->candidate.sha256);
    EXPECT_EQ(job.output->path, f / "render.mp4");
    EXPECT_EQ(probe_value(f / "render.mp4", "v:0", "width,height,nb_read_frames"), "800,600,12");
    EXPECT_EQ(probe_value(f / "render.mp4", "a:0", "codec_type"), "audio");

    auto settings = render::settings_from_json(read_file(f / "settings.json"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, settings_);

    // The interface's progress never went back.
    ASSERT_FALSE(seen_.empty());
    // Equal neighbours are fine, since polling can be quicker than the worker's writes.
    for (size_t i = 1; i < seen_.size(); ++i) EXPECT_LE(seen_[i - 1], seen_[i]);
}

TEST_F(WorkerRuns, TheWorkersErrorBecomesTheUsersMessage) {
    // No span with a bubble: the worker reads the whole track and refuses.
    save_inputs(video_, {{0, kDuration, std::nullopt}});
    start(video_);
    Job job = finish();
    EXPECT_EQ(job.status, Status::Failed);
    // The worker's log line loses its "Error: " and gains the job's prefix; the next check reads
    // the same sentence from the log itself.
    EXPECT_EQ(job.message, "Persona render failed: Recording has no replaceable face frames");
    fs::path f = folder(job);
    EXPECT_EQ(first_line(read_file(f / "worker.log")), "Error: Recording has no replaceable face frames");
    // A failed attempt keeps its log for the user but none of the files it was working on.
    for (const char* work : jobs::kWorkFiles) EXPECT_FALSE(fs::exists(f / work)) << work;
    EXPECT_FALSE(fs::exists(f / "render.mp4"));

    // A model missing from the pack sends the user to the setup.
    fs::path other = dir_ / "other.mp4";
    // Inputs are saved once per video, so the second run needs a file of its own, even one with
    // the same bytes.
    fs::copy_file(video_, other);
    save_inputs(other, face_after(0));
    // Taken away after the pins were written: the digest is still known and the file is not there,
    // which is a different failure from a missing pin.
    fs::remove(settings_.portrait_pack / "spade_generator.onnx");
    start(other);
    job = finish();
    EXPECT_EQ(job.status, Status::Failed);
    // Here the worker's own words are replaced by advice. Only the job is checked, as folder()
    // would look beside the first video.
    EXPECT_EQ(job.message, "Persona model files are missing. Choose a complete model folder in Persona setup.");
}

TEST_F(WorkerRuns, CancelAsksTheGroupToStopThenKillsIt) {
    save_inputs(video_, face_after(0));
    fs::path marker = dir_ / "hanging";
    // Set before start() so that the worker inherits it. The worker ignores SIGINT first and
    // writes its pid into this file afterwards, so a filled marker means the signal can no longer
    // end it.
    vd_test::ScopedEnv hang("VD_PERSONA_HANG", marker.string());
    start(video_);
    // The file exists, still empty, from the moment it is opened. Waiting for its content keeps
    // stoi() from throwing on an empty string.
    ASSERT_TRUE(vd_test::wait_until([&] { return fs::exists(marker) && !read_file(marker).empty(); }));
    pid_t pid = std::stoi(read_file(marker));
    // Read before cancel(), so the whole grace period falls inside the measured time.
    auto asked = std::chrono::steady_clock::now();
    manager_.cancel();
    Job job = finish();
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(job.status, Status::Cancelled);
    EXPECT_EQ(job.message, "Persona render cancelled");
    // It ignored SIGINT, so only the kill a second later ended it.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    // The job's status alone would not show that the process itself is gone.
    EXPECT_FALSE(virodada::sys::process_exists(pid));
}

// Starts the worker without the manager, so the folder and its two input files, which a job would
// provide, are made by hand.
TEST_F(WorkerRuns, AWorkerEndsItselfWhenItsOwnerIsGone) {
    save_inputs(video_, face_after(0));
    fs::path f = dir_ / "attempt";
    fs::create_directory(f);
    // Wider than a private folder on purpose, so that the change to 0700 shows the worker set the
    // mode.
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
    // This says the process ran to its end; its refusal is in the exit code and on stderr, which
    // no log file takes here.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status.code, 1);
    EXPECT_EQ(first_line(refused->err), "Error: Persona worker owner has exited");
    EXPECT_EQ(vd_test::file_mode(f), 0700u);
    EXPECT_FALSE(fs::exists(f / "progress.json"));

    // A shell owns the worker and leaves once the frame loop runs; the
    // orphan comes to this process, which waits for its end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // In the script $0 is the worker's executable and $1 the folder. $$ is the shell's own pid,
    // the worker's true parent, so the owner check passes at first; $! is the worker's pid, saved
    // for the wait below. The shell looks for progress.json every 20 ms and exits once it exists.
    // Its streams go to null because the worker inherits them and outlives it.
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
    // WNOHANG returns 0 while the worker still runs, so the wait keeps its deadline instead of
    // blocking in the kernel.
    ASSERT_TRUE(vd_test::wait_until([&] { return ::waitpid(worker, &status, WNOHANG) == worker; }));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // It must leave by its own exit, not by a signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_FALSE(fs::exists(f / "render-report.json"));
    // Losing the owner halfway ends the worker with code 1 but without an error line, unlike the
    // refusal at its start.
    EXPECT_EQ(read_file(f / "worker.log").find("Error: "), std::string::npos);
}

// A take as the program records one: the recording writer's five tracks
// (composite and clean screen, mix, microphone, system audio) with the
// bubble composited in, finished with the loudness pass and the persona
// records, then rendered through the worker.
TEST_F(WorkerRuns, ATakeOfOurOwnWriterRenders) {
    namespace vm = virodada::media;
    fs::path bundle = dir_ / "Own take";
    fs::create_directories(bundle);
    ASSERT_TRUE(virodada::recordings::initialize(bundle, "video.mp4"));
    fs::path video = bundle / "video.mp4";
    constexpr int kW = 1280, kH = 720, kTakeFrames = 45;
    // The clock moves only when the test sets it, so the timestamps depend on the frame number and
    // not on the speed of the machine.
    auto clock = std::make_shared<vm::ManualClock>(0);
    virodada::effects::AudioEffects effects;
    effects.noise_reduction = effects.voice_isolation = effects.auto_level = false;
    effects.loudness = true;
    auto writer = virodada::record::writer::Writer::create(video, kW, kH, true, true, effects, true, clock);
    ASSERT_TRUE(writer) << writer.error().to_string();

    // The bubble shows the portrait photograph, 512 points wide.
    auto photo_reader = render::media::Reader::open(vd_persona_test::portrait_photo(), 0, false);
    // The media reader treats the photograph as a video, and its first frame is the picture.
    auto photo = (*photo_reader->next([] { return virodada::Result<void>(); }))->image();
    ASSERT_TRUE(photo);
    auto image = std::make_shared<virodada::persona::capture::Image>();
    image->width = photo->width;
    image->height = photo->height;
    // Turns three bytes a pixel into four with full opacity. The loop needs tightly packed rows:
    // padding at their ends would shift the colours of all that follows.
    for (size_t i = 0; i < photo->data.size(); i += 3)
        image->pixels.insert(image->pixels.end(), {photo->data[i], photo->data[i + 1], photo->data[i + 2], 255});
    // 1280 by 720 points on as many pixels is a scale of 1, so the bubble's 512 points are 512
    // pixels of the recording.
    virodada::persona::capture::Projection projection{{0, 0, double(kW), double(kH)}, {kW, kH}};
    auto screen = vd_test::bgra_frame(kW, kH, 90, 120, 60);
    for (int64_t n = 0; n < kTakeFrames; ++n) {
        // Multiplying before dividing keeps the rounding from adding up over the frames. Each turn
        // also pushes 1600 samples to both audio sources, which is a thirtieth of a second at 48
        // kHz.
        int64_t at = n * vd_test::kSecond / 30;
        clock->set_ns(at);
        virodada::persona::capture::Bubble bubble{600, 100, 512, image, std::chrono::steady_clock::now()};
        (*writer)->push_editable(vd_test::screen(screen, n), bubble, projection);
        (*writer)->push(vd_test::tone(n * 1600, 1600, 440, 0.3f, at, 1), 1);
        (*writer)->push(vd_test::tone(n * 1600, 1600, 220, 0.1f, at, 2), 2);
        vd_test::settle((*writer)->handle());
    }
    // 45/30 is 1.5 s, the end of the last frame; its start was at about 1.467 s.
    clock->set_ns(kTakeFrames * vd_test::kSecond / 30);
    char text[1024] = {};
    uint64_t written = 0;
    // On failure the buffer holds the reason, printed with the assertion. `written` receives the
    // writer's own count of frames.
    ASSERT_TRUE(vd_writer_finish((*writer)->handle(), text, sizeof text, &written)) << text;
    (*writer)->complete();

    auto seen = render::media::inspect(video);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->video_tracks, 2u);
    EXPECT_EQ(seen->audio_tracks, 3u);
    auto take = inputs::TakeInputs::load(video);
    ASSERT_TRUE(take) << take.error().to_string();
    // These inputs were saved by the recording itself and not by save_inputs(), and they describe
    // separate tracks where the fixture's take has a lone microphone.
    ASSERT_TRUE(std::holds_alternative<inputs::AudioLayout::Separate>(take->audio.value));

    // folder() resolves through video_, so it has to follow the file being rendered.
    video_ = video;
    start(video);
    Job job = finish();
    ASSERT_EQ(job.status, Status::Complete) << job.message.value_or("") << read_file(folder(job) / "worker.log");
    fs::path f = folder(job);
    auto report = render::report_from_json(read_file(f / "render-report.json"));
    ASSERT_TRUE(report);
    // Held against the writer's count rather than the 45 pushed. The bubble was there on every
    // push, so each frame written must also be replaced.
    EXPECT_EQ(report->frames, written);
    EXPECT_EQ(report->replaced_frames, written);
    EXPECT_EQ(probe_value(f / "render.mp4", "v:0", "width,height"), "1280,720");
    EXPECT_EQ(probe_value(f / "render.mp4", "a:0", "codec_type"), "audio");
}

// The guards between a worker's output and its publication, each fed one
// broken input: the validator's evidence check, the candidate check, the
// worker's check of its saved inputs, the frame loop, the engine's selection
// check and the monitor's reading of progress.json.
TEST_F(WorkerRuns, EveryPublicationGuardRefusesItsBrokenInput) {
    namespace media = render::media;
    namespace rt = virodada_persona_native::runtime;
    // Passed wherever a step asks whether to go on; it lets all of them run to their end.
    auto go = [] { return virodada::Result<void>(); };
    save_inputs(video_, face_after(0));
    // The sound inputs each case starts from. The helpers edit a copy, so no case sees another's
    // damage.
    const inputs::TakeInputs take = *inputs::TakeInputs::load(video_);
    fs::path f = dir_ / "attempt";
    fs::create_directory(f);
    fs::permissions(f, fs::perms(0700));

    // A candidate of frames at `times` (µs), ended at `end_us`, with the
    // take's microphone muxed in unless `audio` is false.
    int made = 0;
    // Each call works in a new folder (c0, c1 and so on), so later candidates cannot overwrite
    // `good`, whose digest the evidence holds. The frames are blank pictures, which is enough
    // because these checks concern times, sizes, counts and tracks.
    auto candidate = [&](std::vector<int64_t> times, uint64_t end_us, uint32_t w = kWidth, uint32_t h = kHeight,
                         bool audio = true) {
        fs::path dir = f / ("c" + std::to_string(made++));
        fs::create_directory(dir);
        auto writer = media::Writer::open(dir / "video.mp4", w, h);
        EXPECT_TRUE(writer);
        for (int64_t t : times) EXPECT_TRUE(writer->push(virodada::persona::RgbImage(w, h), t, 1'000'000, go));
        EXPECT_TRUE(media::Writer::finish(std::move(*writer), end_us, go));
        // The sound comes from the take itself; without an ordinal the result has no audio track,
        // which one of the cases needs.
        auto muxed = media::mux(dir / "video.mp4", video_, std::nullopt, audio ? std::optional<uint32_t>(0) : std::nullopt,
                                dir / "candidate.mp4", end_us, go);
        EXPECT_TRUE(muxed) << muxed.error().to_string();
        return dir / "candidate.mp4";
    };
    // From 0 to 1'100'000 µs; the last frame fills the 100 ms up to the take's end.
    std::vector<int64_t> frame_times;
    for (int i = 0; i < kFrames; ++i) frame_times.push_back(i * 100'000);
    const fs::path good = candidate(frame_times, kDuration);
    // The untouched candidate has to pass first. Otherwise the refusals below could come from a
    // flaw they all share.
    ASSERT_TRUE(render::verify(take, good, go)) << render::verify(take, good, go).error().to_string();

    // The worker's evidence, as it would write it for `good`.
    render::Report evidence{uint64_t(kFrames), uint64_t(kFrames), kDuration, take.recording,
                            *jobs::RecordingIdentity::of(good)};
    // The report is written beside the candidate, because the validator is given the candidate's
    // path and has to find the evidence from there. Each call replaces the last one's report,
    // starting again from sound evidence.
    auto validate_with = [&](std::function<void(render::Report&)> edit) {
        render::Report r = evidence;
        edit(r);
        vd_test::write_file(good.parent_path() / "render-report.json",
                            *virodada::json::dump_pretty(render::report_json(r)));
        jobs::Control control(active_);
        return render::engine::Validator().verify(take, good, control);
    };
    // As with the candidate, unedited evidence must be accepted before edited evidence can prove
    // anything.
    ASSERT_TRUE(validate_with([](render::Report&) {}));

    // The worker run on saved inputs that another file's facts contradict.
    auto worker_with = [&](std::function<void(inputs::TakeInputs&)> edit) {
        inputs::TakeInputs t = take;
        edit(t);
        vd_test::write_file(f / "worker-inputs.json", *inputs::to_json(t));
        vd_test::write_file(f / "settings.json", *render::to_json(settings_));
        // Runs inside this process, with no owner to watch, so the error comes back as a value and
        // not through a log.
        return render::worker(f / "worker-inputs.json", f / "settings.json", f, std::nullopt);
    };
    auto seen = media::inspect(video_);
    ASSERT_TRUE(seen);
    // The media half of the text is measured from the real file, so it stays right if the
    // encoder's result changes. Only the inputs' half differs between cases.
    auto mismatch = [&](uint64_t duration, uint32_t clean) {
        return fmt::format("Saved persona inputs do not match the original media timeline/tracks: media {} us / {} "
                           "video tracks; inputs {} us / clean ordinal {}",
                           seen->duration_us, seen->video_tracks, duration, clean);
    };

    // The frame loop, on the take and on one whose face jumps across the
    // frame halfway.
    auto model = virodada::persona::portrait::Portrait::load(settings_.portrait_pack, go);
    ASSERT_TRUE(model) << model.error().to_string();
    // A blank portrait will do, since the two loop cases are meant to fail on the driving video.
    auto source = model->source(virodada::persona::RgbImage(256, 256), go);
    ASSERT_TRUE(source);
    fs::path jumping = dir_ / "jumping.mp4";
    // Makes two video tracks like a take's: the first with the face laid over the test picture,
    // the second clean. The face sits at x = 0 and then jumps to 288, which is 800 less 512, so it
    // touches the right edge and is still whole.
    ASSERT_TRUE(vd_persona_test::ffmpeg(
        {"-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{}:r={}:d=1.2", kWidth, kHeight, kFps), "-loop", "1", "-i",
         vd_persona_test::portrait_photo().string(), "-filter_complex",
         "[0:v]split[bg1][bg2];[1:v]scale=512:512[face];[bg1][face]overlay=x='if(lt(n,6),0,288)':y=40:shortest=1[drv]",
         "-map", "[drv]", "-map", "[bg2]", "-frames:v", std::to_string(kFrames), "-c:v", "libx264", "-preset",
         "ultrafast", "-crf", "12", "-pix_fmt", "yuv420p", jumping.string()}));
    int loops = 0;
    auto loop_with = [&](const fs::path& video, std::function<void(inputs::TakeInputs&)> edit) {
        inputs::TakeInputs t = take;
        // Only the path changes; size and digest remain those of the original take, and the loop
        // still gets as far as the frames.
        t.recording.path = video;
        edit(t);
        return frames_render(t, *model, *source, f / ("loop" + std::to_string(loops++) + ".mp4"));
    };

    // `run` is a function so that each case prepares its files just before its own check. The
    // report and the worker's inputs are shared files, and preparing them all in advance would
    // leave only the last version.
    struct Case {
        const char* name;
        std::function<virodada::Result<void>()> run;
        std::string message;
    };
    const std::string evidence_text = "Worker evidence does not match this render attempt";
    const std::string changed = "Persona export changed video dimensions or frame timestamps";
    std::vector<Case> cases = {
        {"evidence of another size", [&] { return validate_with([](auto& r) { r.source.size_bytes += 1; }); },
         evidence_text},
        {"evidence of another digest", [&] { return validate_with([](auto& r) { r.source.sha256[0] ^= 1; }); },
         evidence_text},
        {"evidence of another recording", [&] { return validate_with([&](auto& r) { r.source.path = dir_ / "x.mp4"; }); },
         evidence_text},
        {"evidence of another candidate", [&] { return validate_with([&](auto& r) { r.candidate.path = f / "x.mp4"; }); },
         evidence_text},
        {"evidence of another duration", [&] { return validate_with([](auto& r) { r.duration_us += 1; }); },
         evidence_text},
        {"evidence without frames", [&] { return validate_with([](auto& r) { r.frames = 0; }); }, evidence_text},
        {"evidence without replaced frames", [&] { return validate_with([](auto& r) { r.replaced_frames = 0; }); },
         evidence_text},
        {"export 2 ms longer",
         [&] { return render::verify(take, candidate(frame_times, kDuration + 2000), go); },
         fmt::format("Persona export changed duration or has unexpected tracks: {} us, 1 video, 1 audio",
                     kDuration + 2000)},
        {"export without audio",
         [&] { return render::verify(take, candidate(frame_times, kDuration, kWidth, kHeight, false), go); },
         fmt::format("Persona export changed duration or has unexpected tracks: {} us, 1 video, 0 audio", kDuration)},
        {"export cut after six frames",
         [&] { return render::verify(take, candidate({0, 100'000, 200'000, 300'000, 400'000, 500'000}, kDuration), go); },
         "Persona export is truncated"},
        {"a frame moved by 5 ms",
         [&] {
             // Frame 3 goes from 300'000 to 305'000 µs. The order, the count and the duration stay
             // right, so the time alone can be refused.
             auto moved = frame_times;
             moved[3] += 5000;
             return render::verify(take, candidate(moved, kDuration), go);
         },
         changed},
        {"frames of another size",
         [&] { return render::verify(take, candidate(frame_times, kDuration, 640, 480), go); }, changed},
        {"one frame more",
         [&] {
             // Between the last frame at 1'100'000 and the end at 1'200'000 µs, so the times still
             // rise and the duration holds; only the count, 13 for 12, is wrong.
             auto more = frame_times;
             more.push_back(1'150'000);
             return render::verify(take, candidate(more, kDuration), go);
         },
         "Persona export has an invalid frame count"},
        {"inputs of another duration",
         [&] {
             // The bubble is stretched along with the duration so that the inputs agree with
             // themselves and differ from the media alone.
             return worker_with([](auto& t) {
                 t.duration_us = 2'000'000;
                 t.bubble = {{0, 2'000'000, inputs::PixelRect{200, 40, 512, 512}}};
             });
         },
         mismatch(2'000'000, 1)},
        {"inputs naming a third video track", [&] { return worker_with([](auto& t) { t.clean_video_track = 2; }); },
         mismatch(kDuration, 2)},
        {"inputs naming a missing audio track",
         [&] { return worker_with([](auto& t) { t.audio.value = inputs::AudioLayout::Microphone{3}; }); },
         "Saved persona audio track is missing"},
        {"frames past the take's end",
         [&] {
             // Frame 11 starts at 1'100'000 µs, 50 ms past this shortened end. The bubble is
             // shortened too, so its span does not reach beyond the duration.
             return loop_with(video_, [](auto& t) {
                 t.duration_us = 1'050'000;
                 t.bubble = {{0, 1'050'000, inputs::PixelRect{200, 40, 512, 512}}};
             });
         },
         "Invalid video frame timeline"},
        {"a face that jumps",
         [&] { return loop_with(jumping, [](auto& t) { t.bubble = {{0, kDuration, inputs::PixelRect{0, 40, kWidth, 512}}}; }); },
         "Driving face changed abruptly at 500000 us"},
        {"a selection of another portrait",
         [&] {
             // The id has the length of a SHA-256 digest but is not the portrait's, so the
             // comparison itself must refuse it.
             jobs::Selection other = selection_;
             other.persona_id = std::string(64, '0');
             jobs::Control control(active_);
             return render::engine::Engine(settings_, fs::path(VD_WORKER_PROBE))
                 .render(take, other, f / "candidate.mp4", control);
         },
         "Persona selection does not match the pinned portrait/voice assets"},
        {"progress with a total of 0",
         [&] {
             fs::path run = f / "monitored";
             fs::create_directory(run);
             jobs::Control control(active_);
             // The shell writes its progress and then sleeps, so the refusal has to come from
             // reading the file while the process is still alive. A total of 0 gives no share to
             // report.
             return control.run_monitored({"/bin/sh", "-c", "printf '[5,0]' > \"$0/progress.json\"; sleep 30",
                                           run.string()},
                                          2, run);
         },
         "invalid render progress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.run();
        // Stops at the first case that is let through, while a wrong message below is noted and
        // the other cases still run.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message) << got.error().to_string();
    }
}

// Every write syncs the file and its folder; a 30 frames a second render
// writes a few a second, and its end always.
TEST(WorkerProgress, WrittenAtMostOnceAnIntervalAndAtTheEnd) {
    vd_test::TempDir dir;
    render::ProgressFile progress(dir.path(), 3'000'000);
    auto t0 = render::ProgressFile::Clock::now();
    for (int frame = 0; frame < 90; ++frame) {
        // Times are handed in rather than waited for, so three seconds of rendering are checked at
        // once. The last frame is at 89 × 33'333 µs, about 2.967 s.
        auto at = t0 + std::chrono::microseconds(frame * 33'333);
        // An update that falls within the interval writes nothing and still reports success.
        ASSERT_TRUE(progress.update(uint64_t(frame) * 33'333, at));
        // The first update is written at once, so a reader does not wait an interval for the file.
        if (frame == 0) {
            EXPECT_EQ(read_file(dir / "progress.json"), "[0,3000000]");
        }
    }
    // Frames 0, 8, 16 and so on to 88 are written. Eight frames take 266'664 µs and are enough for
    // the interval; seven take 233'331 and are not.
    EXPECT_EQ(progress.writes(), 12u);  // 0, 0.266 s, 0.533 s … of three seconds
    // Writes the full total although the last update may lie within the interval; the frames alone
    // stop short of 3'000'000.
    ASSERT_TRUE(progress.finish());
    EXPECT_EQ(read_file(dir / "progress.json"), "[3000000,3000000]");
}

TEST(WorkerLog, TheFirstErrorLineDecides) {
    // Used only when the tail has no error line of its own, as in the last case.
    virodada::Error monitor("persona render helper exited with signal 9");
    struct Case {
        std::string tail, want;
    };
    // Together they fix the reading of the tail: lines before the error are passed over, whether
    // they end in \r\n or \n, and the first of two errors wins. A broken byte becomes the
    // replacement character while the valid é beside it stays. An error with no text after its
    // prefix still counts as the worker's and does not fall back to the monitor.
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
