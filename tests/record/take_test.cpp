// Real takes on the test X server and sound server: the file the engine
// writes is read back with libavformat, and what the engine reports
// (statistics, audio really recorded, persona records) is checked against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "base/lines.hpp"
#include "loudness/normalize.hpp"
#include "persona/records/inputs.hpp"
#include "record/record.hpp"
#include "recordings/bundle.hpp"
#include "testing/fuse_view.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "loudness/killed_pass.hpp"
#include "loudness/take.hpp"
#include "native/writer/probe.hpp"
#include "xtest/commands.hpp"
#include "xtest/fresh_pulse.hpp"
#include "xtest/signal_analysis.hpp"
#include "xtest/x_windows.hpp"
#include "cli/media.hpp"

using namespace virodada;
using namespace virodada::record;
using namespace std::chrono_literals;

namespace {

#define VD_REQUIRE_DESKTOP()                                                                         \
    do {                                                                                             \
        VD_REQUIRE_DISPLAY();                                                                        \
        if (!std::getenv("PULSE_SERVER") || !std::getenv("VIRODADA_TEST_SINK"))                      \
            GTEST_SKIP() << "PULSE_SERVER is not set: start the test sound server (scripts/dev-services start)"; \
    } while (0)

// A small picture keeps the encoder quick under the sanitizers: a quarter
// of the display, at most full HD, so 320 × 180 on the test screen.
frame::Framing small_framing() {
    return frame::Framing{frame::Frame::Landscape, frame::CaptureResolution::FullHd, {0.5, 0.5, 0.25}};
}

Audio quiet_audio() {
    Audio a;
    a.mic = false;
    a.system_audio = false;
    a.effects.loudness = false;
    return a;
}

std::string text(const Error& e) { return fmt::format("{:#}", e); }

Result<Recording> start(const fs::path& video, Audio audio, diag::Diag d = {}, Environment env = {},
                        frame::Framing framing = small_framing()) {
    auto grant = TRY(portal::grant());
    return Recording::start_with_stream(std::move(grant), video, std::move(audio), framing, std::move(d),
                                        std::nullopt, std::move(env));
}

void play_tone(const fs::path& dir, const char* sink_env, double seconds = 0.6) {
    std::string tone = (dir / "tone.wav").string();
    ASSERT_EQ(vd_test::run_command({"sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth",
                                    fmt::format("{}", seconds), "sine", "700", "vol", "0.5"}),
              0);
    ASSERT_EQ(vd_test::run_command({"paplay", std::string("--device=") + std::getenv(sink_env), tone}), 0);
}

// Waits until the take has accepted `more` further screen frames.
void wait_frames(const Recording& r, uint64_t more) {
    uint64_t until = r.screen()->frames_captured() + more;
    ASSERT_TRUE(vd_test::wait_until([&] { return r.screen()->frames_captured() >= until; }))
        << "the take accepted " << r.screen()->frames_captured() << " of " << until << " screen frames within 20 s";
}

size_t count(const std::vector<vd_test::StreamInfo>& s, bool video) {
    size_t n = 0;
    for (const auto& i : s) n += i.video == video;
    return n;
}

double peak_rms(const std::vector<float>& stereo) {
    double best = 0;
    double len = double(stereo.size()) / 2 / 48000;
    for (double t = 0; t + 0.2 <= len; t += 0.1) best = std::max(best, vd_test::rms(stereo, t, t + 0.2));
    return best;
}

}  // namespace

TEST(Take, PlainTakeRecordsScreenAndSystemAudioAndReportsWhatItRecorded) {
    VD_REQUIRE_DESKTOP();
    // A sound server that never recorded: its idle null sink hands the
    // monitor's first samples out only about two seconds after the take
    // connects, and holds a tone played meanwhile back until then.
    vd_test::FreshPulse server(VD_SOURCE_DIR);
    ASSERT_TRUE(server.ok());
    vd_test::TempDir tmp;
    fs::path video = tmp / "take" / "video.mp4";
    Audio audio = quiet_audio();
    audio.system_audio = true;
    audio.mic = true;
    vd_test::TempDir diag_dir;
    vd_test::ScopedEnv diag_env("VIRODADA_DIAG_DIR", diag_dir.path().native());
    auto d = diag::Diag::from_env();
    ASSERT_TRUE(d.on());
    auto rec = start(video, audio, d);
    ASSERT_TRUE(rec) << text(rec.error());
    EXPECT_EQ(rec->audio(), (AudioState{true, true}));
    EXPECT_EQ(rec->width(), 320u);
    EXPECT_EQ(rec->height(), 180u);
    wait_frames(*rec, 5);
    const int64_t launched = media::host_clock()->now_ns();
    play_tone(tmp.path(), "VIRODADA_TEST_SINK");  // returns once the tone has played
    const int64_t played = media::host_clock()->now_ns();
    wait_frames(*rec, 10);  // the writer keeps audio 150 ms behind the newest frame
    EXPECT_FALSE(rec->poll_error());
    const int64_t stop_called = media::host_clock()->now_ns();
    auto stats = Recording::stop(std::move(*rec));
    const int64_t stop_returned = media::host_clock()->now_ns();
    ASSERT_TRUE(stats) << text(stats.error());
    EXPECT_EQ(stats->encoder, "libx264");
    EXPECT_EQ(stats->path, video);
    EXPECT_GE(stats->frames_in, 10u);
    EXPECT_GT(stats->frames_out, 0u);
    EXPECT_TRUE(stats->mic && stats->system_audio);
    EXPECT_FALSE(stats->notice);
    EXPECT_GT(stats->duration.microseconds(), 500'000);

    auto streams = vd_test::probe_streams(video);
    EXPECT_EQ(count(streams, true), 1u);
    EXPECT_EQ(count(streams, false), 1u);
    auto pictures = vd_test::decode_video(video, 0, 2);
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures[0].width, 320);
    EXPECT_EQ(pictures[0].height, 180);
    EXPECT_NEAR(streams[0].end, stats->duration.microseconds() / 1e6, 0.1);
    int audio_index = streams[0].video ? 1 : 0;
    if (const char* keep = std::getenv("VD_KEEP_TAKE")) fs::copy_file(video, keep, fs::copy_options::overwrite_existing);

    // The tone is in the mixed track whole, at its level: a sine of
    // amplitude 0.5 (the microphone is silent) has a level of 0.35.
    auto mixed = vd_test::decode_audio(video, audio_index);
    std::vector<float> left(mixed.size() / 2);
    for (size_t i = 0; i < left.size(); ++i) left[i] = mixed[2 * i];
    auto loud = vd_test::loud_part(left, 48000, 0.05);
    RecordProperty("system_audio_rms", std::to_string(loud.rms));
    EXPECT_GT(double(loud.end - loud.begin) / 48000, 0.5) << "the tone is not in the file whole";
    EXPECT_GT(loud.rms, 0.25);
    EXPECT_LT(loud.rms, 0.45);
    size_t first = 0;
    while (first < left.size() && std::fabs(left[first]) < 0.1f) ++first;
    ASSERT_LT(first, left.size()) << "no tone in the file";
    // And where it played: the file's time zero lies its duration before
    // the finish, which came between the stop call and its return. The tone
    // began after paplay started and had played through once paplay ended.
    const double tolerance = 0.06;
    const double onset = double(first) / 48000;
    const double duration = stats->duration.microseconds() / 1e6;
    auto file_time = [&](int64_t host_ns, int64_t finish_ns) { return duration - double(finish_ns - host_ns) / 1e9; };
    EXPECT_GT(onset, file_time(launched, stop_returned) - tolerance) << "the tone starts before it was played";
    EXPECT_LT(onset, file_time(played, stop_called) - 0.6 + tolerance) << "the tone starts after it was played";

    fact_encode_file(d, *stats);
    diag::Diag::finish_logged(std::move(d));
    auto report = nlohmann::json::parse(vd_test::read_file(diag_dir / "diag.json"));
    std::map<std::string, nlohmann::json> facts;
    for (const auto& f : report["facts"]) facts[f["key"]] = f["value"];
    EXPECT_EQ(facts["capture.sample"]["pixel_format"], 0x42475241);
    EXPECT_EQ(facts["capture.scstream"]["out_w"], 320);
    EXPECT_EQ(facts["encode.output"]["encoder"], "libx264");
    EXPECT_EQ(facts["encode.file"]["frames_out"], stats->frames_out);
}

TEST(Take, SystemAudioSwitchedOffIsSilentInTheFile) {
    VD_REQUIRE_DESKTOP();
    vd_test::TempDir tmp;
    fs::path video = tmp / "video.mp4";
    Audio audio = quiet_audio();
    audio.system_audio = true;
    auto rec = start(video, audio);
    ASSERT_TRUE(rec) << text(rec.error());
    EXPECT_EQ(rec->audio(), (AudioState{false, true}));
    ASSERT_TRUE(rec->controls().set_system_audio(true));  // twice: still one output
    ASSERT_TRUE(rec->controls().set_system_audio(false));
    EXPECT_EQ(rec->audio(), (AudioState{false, false}));
    wait_frames(*rec, 3);
    play_tone(tmp.path(), "VIRODADA_TEST_SINK");
    wait_frames(*rec, 3);
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());
    EXPECT_FALSE(stats->system_audio);
    auto streams = vd_test::probe_streams(video);
    int audio_index = streams[0].video ? 1 : 0;
    EXPECT_LT(peak_rms(vd_test::decode_audio(video, audio_index)), 0.001);
}

TEST(Take, AMicrophoneThatCannotOpenFallsBackAndTheTakeSaysSo) {
    VD_REQUIRE_DESKTOP();
    vd_test::TempDir tmp;
    fs::path video = tmp / "video.mp4";
    Audio audio = quiet_audio();
    audio.mic = true;
    audio.system_audio = true;
    audio.mic_id = "vd-no-such-microphone";
    testing::internal::CaptureStderr();
    auto rec = start(video, audio);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rec) << text(rec.error());
    // The sound server's own answer for a source it does not have reads as
    // a microphone that is not connected.
    EXPECT_EQ(rec->audio(),
              (AudioState{false, true,
                          "the chosen microphone is not connected. Connect it, or choose another on the Record tab."}))
        << err;
    EXPECT_NE(err.find("virodada: microphone skipped: "), std::string::npos) << err;
    wait_frames(*rec, 3);
    // Asked for again during the take (the recording bar's Mic button), the
    // microphone is said in the same words; the server's own go to the log.
    testing::internal::CaptureStderr();
    auto again = rec->controls().set_mic(true);
    err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), kMicUnavailableKind);
    EXPECT_EQ(text(again.error()),
              "the chosen microphone is not connected. Connect it, or choose another on the Record tab.");
    EXPECT_NE(err.find("virodada: microphone still off: enable microphone: "), std::string::npos) << err;
    // The refused source is not also reported as a source that stopped.
    EXPECT_EQ(rec->poll_error(), std::nullopt);
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());
    EXPECT_FALSE(stats->mic);
    EXPECT_TRUE(stats->system_audio);
}

TEST(Take, PausesAreClosedUpInTheFile) {
    VD_REQUIRE_DESKTOP();
    vd_test::TempDir tmp;
    fs::path video = tmp / "video.mp4";
    auto rec = start(video, quiet_audio());
    ASSERT_TRUE(rec) << text(rec.error());
    auto began = std::chrono::steady_clock::now();
    wait_frames(*rec, 10);
    ASSERT_TRUE(rec->controls().pause());
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(rec->controls().resume());
    wait_frames(*rec, 10);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());
    double secs = stats->duration.microseconds() / 1e6;
    EXPECT_LT(secs, wall - 1.0);
    auto streams = vd_test::probe_streams(video);
    ASSERT_TRUE(streams[0].video);
    EXPECT_LT(streams[0].max_gap, 0.5);
}

// Paused again and again, as the window application's shortcut does, the
// take keeps the microphone from each resume on: a tone played into it
// without a break leaves no silence in the file, and no gap is said.
TEST(Take, EveryResumeKeepsTheMicrophoneFromItsFirstMoment) {
    VD_REQUIRE_DESKTOP();
    vd_test::TempDir tmp;
    vd_cli_test::Tone tone(std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    fs::path video = tmp / "video.mp4";
    Audio audio = quiet_audio();
    audio.mic = true;
    auto rec = start(video, audio);
    ASSERT_TRUE(rec) << text(rec.error());
    ASSERT_EQ(rec->audio(), (AudioState{true, false}));
    // Pauses of different lengths, at different moments.
    for (auto paused : {1500ms, 400ms, 1100ms}) {
        wait_frames(*rec, 20);
        ASSERT_TRUE(rec->controls().pause());
        std::this_thread::sleep_for(paused);
        ASSERT_TRUE(rec->controls().resume());
    }
    wait_frames(*rec, 20);
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());
    EXPECT_TRUE(stats->mic);
    EXPECT_EQ(stats->mic_gap_ms, 0u);
    auto quiet = vd_cli_test::silences(video, 0, 0.15);
    ASSERT_TRUE(quiet) << "the take's sound cannot be decoded";
    for (const auto& [from, until] : *quiet) {
        // How soon the sound starts is another test's: this start opened
        // its microphone without a countdown to open it during.
        if (from == 0) continue;
        ADD_FAILURE() << "silent from " << from << " to " << until << " s of " << stats->duration.microseconds() / 1e6
                      << " s";
    }
}

TEST(Take, EditableTakeCompositesTheBubbleAndWritesPersonaRecords) {
    VD_REQUIRE_DESKTOP();
    vd_test::TempDir tmp;
    fs::path bundle = tmp / "Persona take";
    fs::create_directories(bundle);
    ASSERT_TRUE(recordings::initialize(bundle, "video.mp4"));
    fs::path video = bundle / "video.mp4";

    Audio audio = quiet_audio();
    audio.editable = true;
    persona::capture::BubbleSlot slot;
    audio.bubble = slot;
    auto rec = start(video, audio);
    ASSERT_TRUE(rec) << text(rec.error());
    auto projection = rec->screen()->projection();
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->canvas.width, 320u);
    // A red bubble a quarter of the recorded area wide, in its middle.
    auto image = std::make_shared<persona::capture::Image>();
    image->width = image->height = 16;
    for (int i = 0; i < 16 * 16; ++i) image->pixels.insert(image->pixels.end(), {255, 0, 0, 255});
    double size = projection->source.width / 4;
    double bx = projection->source.left + projection->source.width / 2 - size / 2;
    double by = projection->source.top + projection->source.height / 2 - size / 2;
    std::atomic<bool> done{false};
    std::thread window([&] {
        while (!done) {
            slot.set(persona::capture::Bubble{bx, by, size, image, std::chrono::steady_clock::now()});
            std::this_thread::sleep_for(50ms);
        }
    });
    wait_frames(*rec, 8);
    ASSERT_TRUE(rec->controls().pause());
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rec->controls().resume());
    wait_frames(*rec, 8);
    done = true;
    window.join();
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());

    auto streams = vd_test::probe_streams(video);
    EXPECT_EQ(count(streams, true), 2u);
    EXPECT_EQ(count(streams, false), 3u);
    auto composite = vd_test::decode_video(video, 0, 1000);
    auto clean = vd_test::decode_video(video, 1, 1000);
    ASSERT_FALSE(composite.empty());
    ASSERT_FALSE(clean.empty());
    const uint8_t* c = composite.back().at(160, 90);
    const uint8_t* k = clean.back().at(160, 90);
    EXPECT_GT(c[0], 150);
    EXPECT_LT(c[1], 80);
    EXPECT_LT(k[0], 100);  // the clean track has no bubble

    fs::path metadata = bundle / ".virodada" / "metadata";
    ASSERT_TRUE(fs::exists(metadata / "video.persona-clock.json"));
    auto clock = nlohmann::json::parse(vd_test::read_file(metadata / "video.persona-clock.json"));
    EXPECT_EQ(clock["clock"]["pauses"].size(), 1u);
    EXPECT_EQ(clock["clock"]["duration_us"], stats->duration.microseconds());
    auto inputs = persona::inputs::TakeInputs::load(video);
    ASSERT_TRUE(inputs) << text(inputs.error());
    EXPECT_EQ(inputs->width, 320u);
    EXPECT_EQ(inputs->duration_us, uint64_t(stats->duration.microseconds()));
    bool placed = false;
    for (const auto& s : inputs->bubble) placed = placed || s.region.has_value();
    EXPECT_TRUE(placed);
}

TEST(Take, DisplaySwitchFollowsAnInjectedDisplayAndARefusedOneRollsBack) {
    VD_REQUIRE_DESKTOP();
    vd_test::XScreen screen;
    ASSERT_TRUE(screen.ok());
    auto real = x11::content();
    ASSERT_TRUE(real);
    const x11::Monitor primary = real->monitors.front();
    // Xvfb has one screen: a second display is a part of it, painted green.
    x11::Monitor side{"4242", "SIDE-1", int32_t(primary.width / 2), int32_t(primary.height / 2), primary.width / 2,
                      primary.height / 2, false};
    x11::Monitor broken{"4243", "NONE-1", 0, 0, 0, 0, false};
    screen.open({side.x, side.y, int(side.width), int(side.height), 0x00ff00, "switch target", std::nullopt, std::nullopt});
    screen.sync();
    Environment env;
    env.content = [side, broken]() -> Result<x11::Content> {
        auto c = TRY(x11::content());
        c.monitors.push_back(side);
        c.monitors.push_back(broken);
        return c;
    };

    vd_test::TempDir tmp;
    fs::path video = tmp / "video.mp4";
    auto rec = start(video, quiet_audio(), {}, env);
    ASSERT_TRUE(rec) << text(rec.error());
    wait_frames(*rec, 5);

    auto switched = rec->controls().switch_display("4242");
    ASSERT_TRUE(switched) << text(switched.error());
    EXPECT_EQ(rec->current_display(), "4242");
    EXPECT_EQ(rec->screen()->logical_width(), side.width);
    wait_frames(*rec, 5);
    auto geometry = rec->screen()->geometry();
    EXPECT_EQ(geometry.region.x, side.x + side.width / 2.0 - side.width / 8.0);
    EXPECT_EQ(geometry.displays.size(), real->monitors.size() + 2);

    auto before = rec->screen()->configuration();
    auto refused = rec->controls().switch_display("4243");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(text(refused.error()).starts_with("switch display filter: ")) << text(refused.error());
    EXPECT_EQ(rec->current_display(), "4242");
    EXPECT_EQ(rec->screen()->configuration().source_rect, before.source_rect);
    EXPECT_EQ(rec->screen()->logical_width(), side.width);
    wait_frames(*rec, 5);  // the gate is open again

    EXPECT_EQ(text(rec->controls().switch_display("99").error()), "display 99 not found");
    // A login ssh would read as an option is refused before anything runs.
    const virodada::remote::RemoteTarget option_login{"m", "Mac mini", "-oProxyCommand=touch /tmp/x@mini",
                                                      "Display 1", {}, {}, 0};
    auto remote = rec->controls().switch_remote(option_login);
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().message(), "connect to Mac mini");
    EXPECT_FALSE(rec->poll_remote_status());

    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());
    auto pictures = vd_test::decode_video(video, 0, 1000);
    ASSERT_FALSE(pictures.empty());
    const uint8_t* p = pictures.back().at(160, 90);
    EXPECT_GT(p[1], 200);  // the side display's green window
    EXPECT_LT(p[0], 50);
    auto streams = vd_test::probe_streams(video);
    EXPECT_LT(streams[0].max_gap, 1.0);
}

// With loudness on, a take whose sound is silence is left as the writer
// made it, and nothing is said about it. (The pass really runs: a pass that
// could not run would say "loudness unchanged".)
TEST(Take, LoudnessOnLeavesASilentTakeAsItWasAndSaysNothing) {
    VD_REQUIRE_DESKTOP();
    vd_test::TempDir tmp;
    fs::path video = tmp / "video.mp4";
    // Neither source is recorded, so the mixed track is silence whatever
    // else plays on the test sound server.
    Audio audio = quiet_audio();
    audio.effects.loudness = true;
    auto rec = start(video, audio);
    ASSERT_TRUE(rec) << text(rec.error());
    wait_frames(*rec, 30);
    testing::internal::CaptureStderr();
    auto stats = Recording::stop(std::move(*rec));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stats) << text(stats.error());
    EXPECT_EQ(err.find("virodada: loudness"), std::string::npos) << err;
    auto boxes = vd_test::read_boxes(video);
    EXPECT_FALSE(boxes.fragments.empty()) << "the take was rewritten";
    EXPECT_EQ(boxes.tracks.size(), 2u);
}

namespace {

// The stop's loudness line, read back: the numbers, and whether the line is
// exactly what the stop's format makes of them.
struct LoudnessLine {
    double before = 0, after = 0, gain = 0, peak = 0, reduction = 0, share = 0, secs = 0;
    int dry = 0, encodes = 0;
    bool capped = false;
    bool exact = false;
};

std::optional<LoudnessLine> loudness_line(const std::string& err) {
    auto at = err.find("virodada: loudness ");
    if (at == std::string::npos) return std::nullopt;
    std::string got = err.substr(at, err.find('\n', at) - at);
    LoudnessLine l;
    int used = 0;
    if (std::sscanf(got.c_str(), "virodada: loudness %lf -> %lf LUFS, gain %lf dB%n", &l.before, &l.after, &l.gain,
                    &used) != 3)
        return std::nullopt;
    l.capped = got.compare(size_t(used), 10, " (capped),") == 0;
    if (std::sscanf(got.c_str() + used + (l.capped ? 9 : 0),
                    ", peak %lf dBTP, limiter max %lf dB on %lf%%, %d dry runs, %d encodes, %lfs", &l.peak, &l.reduction,
                    &l.share, &l.dry, &l.encodes, &l.secs) != 6)
        return std::nullopt;
    l.exact = got == fmt::format("virodada: loudness {:.1f} -> {:.1f} LUFS, gain {:+.1f} dB{}, peak {:.1f} dBTP, "
                                 "limiter max {:.1f} dB on {:.1f}%, {} dry runs, {} encodes, {:.1f}s",
                                 l.before, l.after, l.gain, l.capped ? " (capped)" : "", l.peak, l.reduction, l.share,
                                 l.dry, l.encodes, l.secs);
    return l;
}

}  // namespace

// The finishing step of the stop on a take with loud sound: the pass
// rewrites it near the target and one line says what it did; the file left
// is an unfragmented MPEG-4 file with its index in front, the same tracks
// with their enabled flags, and the same length. The take is made through
// the engine's writer with sound pushed in directly, so its level is known.
// A take with loud sound made through the engine's writer and finished
// (not yet completed), so its level is known; how many frames it holds.
void make_loud_take(const std::shared_ptr<writer::Writer>& w, uint64_t& frames) {
    constexpr int kFrames = 60;
    constexpr int64_t kChunk = 48000 / 30;
    for (int i = 0; i < kFrames; ++i) {
        auto f = media::make_frame(media::PixelFormat::BGRA, 320, 180);
        std::fill(f->data(), f->data() + f->stride() * 180, uint8_t(40 + i));
        auto pts = media::MediaTime::from_ns(1'000'000'000 + int64_t(i) * 1'000'000'000 / 30);
        w->push(media::make_video_sample(f, pts, media::MediaTime::make(1, 30)), kSampleScreen);
        // A 700 Hz tone at half scale: far louder than the target.
        std::vector<float> tone(size_t(kChunk) * 2);
        for (int64_t k = 0; k < kChunk; ++k)
            tone[2 * k] = tone[2 * k + 1] = 0.5f * float(std::sin(2 * M_PI * 700 * double(i * kChunk + k) / 48000));
        w->push(media::make_float_audio_sample(tone.data(), kChunk, 2, 48000, pts), kSampleSystemAudio);
        for (int k = 0; k < 2000 && vd_writer_pending(w->handle()) > 8; ++k) std::this_thread::sleep_for(1ms);
    }
    auto o = finalize::finish_after_capture(std::nullopt, *w);
    ASSERT_TRUE(o.frames) << text(o.frames.error());
    frames = *o.frames;
}

Result<std::shared_ptr<writer::Writer>> loud_take_writer(const fs::path& video) {
    effects::AudioEffects fx;
    fx.noise_reduction = fx.voice_isolation = fx.auto_level = false;
    fx.loudness = true;
    return writer::Writer::create(video, 320, 180, false, true, fx, false);
}

TEST(Finish, LoudnessOnRewritesALoudTakeUnfragmentedWithItsTracks) {
    vd_test::TempDir tmp;
    fs::path video = tmp / "video.mp4";
    auto w = loud_take_writer(video);
    ASSERT_TRUE(w) << text(w.error());
    uint64_t frames = 0;
    make_loud_take(*w, frames);
    if (HasFatalFailure()) return;
    auto before = vd_test::probe_streams(video);
    ASSERT_EQ(before.size(), 2u);
    // Read without durations, the take's last picture seems to end where it
    // starts; the fragments say where it ends.
    auto fragmented = vd_test::read_boxes(video);
    ASSERT_EQ(fragmented.track_end.size(), 2u);

    testing::internal::CaptureStderr();
    (*w)->complete();
    std::string err = testing::internal::GetCapturedStderr();
    auto line = loudness_line(err);
    ASSERT_TRUE(line) << err;
    EXPECT_TRUE(line->exact) << err;
    EXPECT_GT(line->before, -14.0);
    EXPECT_NEAR(line->after, -16.0, 1.0);
    EXPECT_LT(line->gain, 0.0);
    EXPECT_FALSE(line->capped);
    EXPECT_LE(line->peak, -1.0);
    EXPECT_GE(line->dry, 1);
    EXPECT_GE(line->encodes, 1);

    auto boxes = vd_test::read_boxes(video);
    EXPECT_TRUE(boxes.fragments.empty()) << "still fragmented";
    auto at = [&](const std::string& box) {
        return std::find(boxes.top_level.begin(), boxes.top_level.end(), box) - boxes.top_level.begin();
    };
    EXPECT_EQ(at("moof"), ptrdiff_t(boxes.top_level.size())) << "still fragmented";
    EXPECT_LT(at("moov"), at("mdat")) << "the index is not in front";
    ASSERT_EQ(boxes.tracks.size(), 2u);
    EXPECT_EQ(boxes.tracks[0].handler, "vide");
    EXPECT_EQ(boxes.tracks[1].handler, "soun");
    for (const auto& t : boxes.tracks) EXPECT_TRUE(t.tkhd_flags & 1) << t.handler << " lost its enabled flag";
    auto after = vd_test::probe_streams(video);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].packets, before[0].packets);
    EXPECT_NEAR(after[0].end, fragmented.track_end[0], 1e-3);
    EXPECT_NEAR(after[1].end, before[1].end, 0.03);
    EXPECT_EQ(after[0].packets, int64_t(frames));
    // An independent meter agrees with the pass.
    auto reading = vd_test::ffmpeg_loudness(video);
    ASSERT_TRUE(reading);
    EXPECT_NEAR(reading->integrated, -16.0, 1.0);
    EXPECT_LE(reading->true_peak, -0.9);
}

// Pushes `n` silent 64 × 64 pictures into the writer, each once the one
// before was taken in.
void push_pictures(writer::Writer& w, int n) {
    for (int i = 0; i < n; ++i) {
        auto f = media::make_frame(media::PixelFormat::BGRA, 64, 64);
        std::fill(f->data(), f->data() + f->stride() * 64, uint8_t(i * 20));
        w.push(media::make_video_sample(f, media::MediaTime::from_ns(1'000'000'000 + i * 33'333'333)), kSampleScreen);
        // As a capture at 30 fps would: the writer drops pictures that find
        // its video lane or its encoder full.
        ASSERT_TRUE(vd_test::wait_until(
            [&] { return vd_writer_pending(w.handle()) == 0 && vd_writer_encoding(w.handle()) == 0; }));
    }
}

// On a file system that cannot exchange two names (FUSE), a pass that
// succeeds removes its folder before the finish ends: the take it replaced
// goes only once the writer let go of it, and nothing of the pass is left
// or said. Where the last move within the pass's folder fails once the
// rewrite stands at the take's name, the finish says the loudness it reached
// (never "loudness unchanged"), with the folder it left as a warning. Either
// way the writer follows the file at the name.
TEST(Finish, OnFuseAPassRemovesItsFolderOrSaysItCouldNot) {
    for (bool spoiled : {false, true}) {
        SCOPED_TRACE(spoiled ? "the last move fails" : "a pass that succeeds");
        vd_test::TempDir under, view;
        vd_test::FuseView mounted(under.path(), view.path());
        if (mounted.failure()) GTEST_SKIP() << *mounted.failure();
        const fs::path video = view / "video.mp4";
        auto w = loud_take_writer(video);
        ASSERT_TRUE(w) << text(w.error());
        uint64_t frames = 0;
        make_loud_take(*w, frames);
        if (HasFatalFailure()) return;
        fs::path pass;
        loudness::PassFaults faults;
        faults.placing.before_keeping = [&] {
            if (!spoiled) return;
            for (const auto& e : fs::directory_iterator(view.path()))
                if (e.path().filename().string().starts_with(".video.mp4.loudness-")) pass = e.path();
            fs::create_directories(pass / "take.mp4");
            vd_test::write_file(pass / "take.mp4" / "in the way", "");
        };
        testing::internal::CaptureStderr();
        (*w)->complete(&faults);
        const std::string err = testing::internal::GetCapturedStderr();
        auto line = loudness_line(err);
        ASSERT_TRUE(line) << err;
        EXPECT_NEAR(line->after, -16.0, 1.0);
        EXPECT_EQ(err.find("loudness unchanged"), std::string::npos) << err;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(view.path())) names.push_back(e.path().filename().string());
        if (spoiled) {
            EXPECT_NE(err.find(fmt::format("virodada: the loudness pass's folder {} could not be removed; it still "
                                           "holds take.mp4\n",
                                           pass.string())),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(err.find("could not be removed"), std::string::npos) << err;
            EXPECT_EQ(names, std::vector<std::string>{"video.mp4"});
        }
        auto size = (*w)->size();
        ASSERT_TRUE(size) << text(size.error());
        EXPECT_EQ(*size, fs::file_size(video));
        EXPECT_TRUE(finalize::check_output(**w));
        auto reading = vd_test::ffmpeg_loudness(video);
        ASSERT_TRUE(reading);
        EXPECT_NEAR(reading->integrated, -16.0, 1.0);
    }
}

// A loudness pass killed between its two moves on a file system that cannot
// exchange two names left its take out of its name; the next take in that
// folder puts it back, byte for byte, and its last line says so; in the
// take's own bundle, its index keeps it. A name holding a newline is
// written escaped there, as the "wrote" line writes it: no name can start a
// line of its own.
TEST(Finish, TheNextTakeInTheFolderFindsASetAsideTakeAgainAndSaysSo) {
    for (const std::string name : {"video.mp4", "video\nvirodada: wrote forged.mp4"}) {
        SCOPED_TRACE(printable(name));
        vd_test::TempDir under, view;
        vd_test::FuseView mounted(under.path(), view.path());
        if (mounted.failure()) GTEST_SKIP() << *mounted.failure();
        const fs::path video = view / name;
        vd_test::make_take(video, {.mixed = vd_test::tone(-30, 3)});
        const std::string bytes = vd_test::read_file(video);
        ASSERT_TRUE(vd_test::kill_pass_at(video, vd_test::PassStep::MoveIn)) << "the pass did not reach that step";
        ASSERT_FALSE(fs::exists(video));
        vd_test::age_pass_folders(view.path());
        ASSERT_TRUE(recordings::initialize(view.path(), "next.mp4"));
        auto take = recordings::begin_take(view / "next.mp4");
        ASSERT_TRUE(take) << text(take.error());

        auto w = writer::Writer::create(view / "next.mp4", 64, 64, false, false, {}, false);
        ASSERT_TRUE(w) << text(w.error());
        push_pictures(**w, 5);
        if (HasFatalFailure()) return;
        auto o = finalize::finish_after_capture(std::nullopt, **w);
        ASSERT_TRUE(o.frames) << text(o.frames.error());
        testing::internal::CaptureStderr();
        (*w)->complete();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("virodada: " + printable(fmt::format("a loudness pass that was stopped had set the take {} "
                                                                "aside; it is back at its name",
                                                                video.string())) +
                           "\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("\nvirodada: wrote"), std::string::npos) << err;
        EXPECT_FALSE(err.starts_with("virodada: wrote")) << err;
        EXPECT_EQ(vd_test::read_file(video), bytes);
        EXPECT_EQ(recordings::layout::read_index(view.path())->found_again, std::vector<std::string>{name});
    }
}

// Folders of dead loudness passes that cannot be removed (each holds a file
// as FUSE keeps one under a hidden name) beside a take: its start and its
// finish, which sweep the folder, take no longer than without them, far
// below the five seconds each such folder once held a sweep, and its sound
// is recorded whole; its last lines say where each folder is, once.
TEST(Take, FoldersThatCannotGoNeitherSlowATakeNorCostItsSound) {
    VD_REQUIRE_DESKTOP();
    // Wall time, on a machine that may be busy, where a start alone varies
    // by nearly two seconds: generous, yet below the five seconds one such
    // folder cost a start, and again a finish, and far below fifteen.
    constexpr auto kMoreAtMost = 3s;
    std::chrono::steady_clock::duration plain_start{}, plain_stop{};
    for (bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "beside three folders that cannot go" : "in a folder of its own");
        vd_test::TempDir tmp;
        const fs::path video = tmp / "video.mp4";
        std::vector<fs::path> passes;
        for (const char* other : {"a.mp4", "b.mp4", "c.mp4"}) {
            if (!planted) break;
            vd_test::write_file(tmp / other, "another take");
            auto staging = loudness::make_staging(tmp / other);
            ASSERT_TRUE(staging) << text(staging.error());
            passes.push_back(staging->parent_path());
            vd_test::write_file(passes.back() / ".fuse_hidden0000002a00000001", "held");
        }
        vd_test::age_pass_folders(tmp.path());
        Audio audio = quiet_audio();
        audio.system_audio = true;
        const auto starting = std::chrono::steady_clock::now();
        auto rec = start(video, audio);
        const auto start_took = std::chrono::steady_clock::now() - starting;
        ASSERT_TRUE(rec) << text(rec.error());
        EXPECT_EQ(rec->audio(), (AudioState{false, true}));
        wait_frames(*rec, 5);
        play_tone(tmp.path(), "VIRODADA_TEST_SINK");
        wait_frames(*rec, 10);
        testing::internal::CaptureStderr();
        const auto stopping = std::chrono::steady_clock::now();
        auto stats = Recording::stop(std::move(*rec));
        const auto stop_took = std::chrono::steady_clock::now() - stopping;
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(stats) << text(stats.error());
        EXPECT_TRUE(stats->system_audio) << "the take lost its sound";
        auto streams = vd_test::probe_streams(video);
        ASSERT_EQ(count(streams, false), 1u) << "the take lost its sound";
        auto mixed = vd_test::decode_audio(video, streams[0].video ? 1 : 0);
        std::vector<float> left(mixed.size() / 2);
        for (size_t i = 0; i < left.size(); ++i) left[i] = mixed[2 * i];
        auto loud = vd_test::loud_part(left, 48000, 0.05);
        EXPECT_GT(double(loud.end - loud.begin) / 48000, 0.5) << "the tone is not in the file whole";
        RecordProperty(planted ? "planted_start_ms" : "plain_start_ms",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(start_took).count()));
        RecordProperty(planted ? "planted_stop_ms" : "plain_stop_ms",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()));
        if (!planted) {
            plain_start = start_took;
            plain_stop = stop_took;
            continue;
        }
        EXPECT_LT(start_took, plain_start + kMoreAtMost);
        EXPECT_LT(stop_took, plain_stop + kMoreAtMost);
        for (const fs::path& pass : passes) {
            const size_t at = err.find("virodada: " + printable(pass.string()) + " was left as it is");
            EXPECT_NE(at, std::string::npos) << err;
            EXPECT_EQ(err.find("virodada: " + printable(pass.string()), at + 1), std::string::npos)
                << "said more than once: " << err;
            EXPECT_EQ(vd_test::read_file(pass / ".fuse_hidden0000002a00000001"), "held");
        }
    }
}

TEST(Take, AGrantWhoseDisplayVanishedFailsTheStart) {
    VD_REQUIRE_DESKTOP();
    vd_test::TempDir tmp;
    Environment env;
    env.content = []() -> Result<x11::Content> {
        auto c = TRY(x11::content());
        c.monitors.clear();
        return c;
    };
    auto rec = start(tmp / "video.mp4", quiet_audio(), {}, env);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().message(), "capture display disappeared");
}

// A take's errors say what it was doing and keep the cause beneath, with
// the system's error code, for the report and for callers that tell
// failures apart.
TEST(Take, AContentFailureKeepsItsCauseAndCode) {
    VD_REQUIRE_DESKTOP();
    vd_test::TempDir tmp;
    auto broken = std::make_shared<std::atomic<bool>>(true);
    Environment env;
    env.content = [broken]() -> Result<x11::Content> {
        if (broken->load()) return std::unexpected(Error::from_errno(ECONNRESET).add_context("read the window list"));
        return x11::content();
    };
    const std::string cause = Error::from_errno(ECONNRESET).message();
    auto expect_kept = [&](const Result<void>& r, const std::string& phrase) {
        ASSERT_FALSE(r) << phrase;
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{phrase, "read the window list", cause}));
        EXPECT_EQ(r.error().os_code(), ECONNRESET) << phrase;
    };

    auto refused = start(tmp / "refused.mp4", quiet_audio(), {}, env);
    expect_kept(refused ? Result<void>{} : std::unexpected(refused.error()), "capture content");

    broken->store(false);
    auto rec = start(tmp / "video.mp4", quiet_audio(), {}, env);
    ASSERT_TRUE(rec) << text(rec.error());
    wait_frames(*rec, 5);
    broken->store(true);
    expect_kept(rec->controls().refresh_exclusions(), "X11 screen content unavailable");
    expect_kept(rec->controls().switch_display(rec->current_display()), "X11 screen content unavailable");
    broken->store(false);
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());
}

TEST(Finish, AWriterThatFinishedKeepsTheTakeWhenEndingTheCaptureFailed) {
    vd_test::TempDir tmp;
    auto w = writer::Writer::create(tmp / "video.mp4", 64, 64, false, false, {}, false);
    ASSERT_TRUE(w) << text(w.error());
    push_pictures(**w, 10);
    if (HasFatalFailure()) return;
    auto o = finalize::finish_after_capture(Error("the server went away").add_context("stop capture"), **w);
    EXPECT_TRUE(o.writer_finished);
    ASSERT_TRUE(o.frames) << text(o.frames.error());
    EXPECT_EQ(*o.frames, 10u);
    ASSERT_TRUE(o.capture_error);
    EXPECT_EQ(o.capture_error->message(), "stop capture");
    EXPECT_TRUE(finalize::check_output(**w));
    // The file is checked by the writer's hold on it, wherever it went; a
    // file that was removed is no take.
    fs::rename(tmp / "video.mp4", tmp / "moved.mp4");
    EXPECT_TRUE(finalize::check_output(**w));
    fs::remove(tmp / "moved.mp4");
    auto removed = finalize::check_output(**w);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "finalize recording: " + (tmp / "video.mp4").string() + " was removed");

    // Both failing: one message naming both.
    auto empty = writer::Writer::create(tmp / "empty.mp4", 64, 64, false, false, {}, false);
    ASSERT_TRUE(empty);
    auto both = finalize::finish_after_capture(Error("stop capture: refused"), **empty);
    EXPECT_FALSE(both.writer_finished);
    ASSERT_FALSE(both.frames);
    EXPECT_TRUE(both.frames.error().message().starts_with("finalize recording: stop capture: refused; writer "
                                                          "finalization also failed: "))
        << both.frames.error().message();
}
