// Whole takes of the session worker over the program's engine: a screen of
// the test X server and the test camera, each ending in a complete bundle
// whose file ffprobe reads.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "cli/media.hpp"
#include "publisher/harness/harness.hpp"
#include "recordings/layout.hpp"
#include "session/engine_take.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

using namespace virodada;
using namespace virodada::session;
using namespace std::chrono_literals;
namespace layout = recordings::layout;

// Runs one take, stopping it `secs` after it started, pumping the main
// queue the worker hands its capture work to.
struct Outcome {
    std::vector<std::string> kinds;
    std::optional<evt::Saved> saved;
    std::optional<std::string> failed;
    double ran = 0;  // seconds from Started to Saved
};

Outcome run_take(Start start, double secs) {
    Outcome out;
    std::optional<std::chrono::steady_clock::time_point> stop_at, started_at;
    vd_session_test::drive_engine_take(
        std::move(start),
        [&](CmdSender& commands) {
            if (stop_at && std::chrono::steady_clock::now() >= *stop_at) {
                commands.send(cmd::Stop{});
                commands.send(cmd::Quit{});
                stop_at.reset();
            }
        },
        [&](CmdSender& commands, Evt& event) {
            std::visit(
                [&](auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, evt::Started>) {
                        out.kinds.push_back("Started");
                        started_at = std::chrono::steady_clock::now();
                        stop_at = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
                    } else if constexpr (std::is_same_v<E, evt::Saved>) {
                        out.kinds.push_back("Saved");
                        if (started_at) {
                            out.ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - *started_at).count();
                        }
                        out.saved = e;
                    } else if constexpr (std::is_same_v<E, evt::Failed>) {
                        out.kinds.push_back("Failed");
                        out.failed = e.message;
                        commands.send(cmd::Quit{});
                    }
                },
                event);
        });
    return out;
}

class RealTake : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under scripts/test (DISPLAY is unset)";
        if (!std::getenv("PULSE_SERVER")) {
            GTEST_SKIP() << "needs the test sound server: run under scripts/test (PULSE_SERVER is unset)";
        }
    }
    void expect_complete(const Outcome& o, size_t video_tracks) {
        ASSERT_TRUE(o.saved) << o.failed.value_or("no Saved");
        const fs::path& video = o.saved->stats.path;
        auto index = layout::read_index(video.parent_path());
        ASSERT_TRUE(index);
        EXPECT_EQ(index->state, layout::kStateComplete);
        EXPECT_NEAR(double(index->duration_ms.value_or(0)) / 1000.0, vd_cli_test::container_duration(video), 0.1);
        EXPECT_EQ(vd_cli_test::count(vd_cli_test::tracks(video), "video"), video_tracks);
        EXPECT_GT(o.saved->stats.frames_out, 0u);
        EXPECT_TRUE(o.saved->peak_memory.ends_with(" MiB"));
    }
    vd_test::TempDir tmp;
};

TEST_F(RealTake, ScreenTakeOfTheSessionIsSaved) {
    Start s;
    s.out_dir = tmp / "lib";
    s.mic = false;
    Outcome o = run_take(std::move(s), 2.0);
    expect_complete(o, 1);
    EXPECT_EQ(o.kinds, (std::vector<std::string>{"Started", "Saved"}));
}

// The app's take follows its bundle renamed while it records (a user
// tidying the library): it is saved where the bundle is now.
TEST_F(RealTake, AScreenTakeWhoseFolderIsRenamedIsSavedWhereItIsNow) {
    Start s;
    s.out_dir = tmp / "lib";
    s.mic = false;
    Outcome o;
    fs::path renamed;
    auto next_look = std::chrono::steady_clock::now();
    vd_session_test::drive_engine_take(
        std::move(s),
        [&](CmdSender& commands) {
            // Once the first fragment is on disk; ffprobe is asked a few
            // times a second, not on every round.
            if (!renamed.empty() || std::chrono::steady_clock::now() < next_look) return;
            next_look = std::chrono::steady_clock::now() + 200ms;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(tmp / "lib", ec)) {
                if (!fs::exists(e.path() / "video.mp4") ||
                    vd_cli_test::container_duration(e.path() / "video.mp4") <= 0) {
                    continue;
                }
                renamed = tmp / "lib" / "Tidied";
                fs::rename(e.path(), renamed);
                commands.send(cmd::Stop{});
                commands.send(cmd::Quit{});
                return;
            }
        },
        [&](CmdSender& commands, Evt& event) {
            if (auto* saved = std::get_if<evt::Saved>(&event)) o.saved = *saved;
            if (auto* failed = std::get_if<evt::Failed>(&event)) {
                o.failed = failed->message;
                commands.send(cmd::Quit{});
            }
        });
    ASSERT_FALSE(renamed.empty());
    expect_complete(o, 1);
    EXPECT_EQ(o.saved->stats.path, fs::weakly_canonical(renamed / "video.mp4"));
    EXPECT_TRUE(fs::exists(renamed / ".virodada" / "metadata" / "video.presentation.json"));
}

// The app's take in its loudness pass: its bundle renamed, or its video
// moved aside (or removed) and the user's own file copied to its name, as
// the pass begins. The take is saved where it is now, its index names that
// file "complete", the user's file keeps its bytes and is never named as
// the take's, and nothing of the pass is left.
TEST_F(RealTake, AFinishingTakeFollowsItsBundleAndNeverReplacesTheUsersFile) {
    const fs::path tone = tmp / "tone.wav";
    ASSERT_TRUE(vd_cli_test::make_sound(tone, {"synth", "30", "sine", "440", "vol", "0.05"}));
    vd_cli_test::Played playing(std::getenv("VIRODADA_TEST_SINK"), tone);
    ASSERT_TRUE(playing.ok());
    enum class Change { bundle_renamed, video_moved, video_removed };
    struct Case {
        const char* what;
        Change change;
    };
    for (const Case& c : {Case{"the bundle renamed", Change::bundle_renamed},
                          Case{"the video's name taken", Change::video_moved},
                          Case{"the video removed and its name taken", Change::video_removed}}) {
        SCOPED_TRACE(c.what);
        const fs::path lib = tmp / c.what;
        Start s;
        s.out_dir = lib;
        s.mic = false;
        s.system_audio = true;
        s.audio_effects.loudness = true;
        // Acts once the pass's folder is in the bundle.
        std::atomic<bool> stop{false};
        fs::path bundle, now;
        std::thread tidy([&] {
            vd_test::wait_until(
                [&] {
                    std::error_code ec;
                    for (const auto& b : fs::directory_iterator(lib, ec)) {
                        for (const auto& e : fs::directory_iterator(b.path(), ec)) {
                            if (!e.path().filename().string().starts_with(".video.mp4.loudness-")) continue;
                            bundle = b.path();
                            if (c.change == Change::bundle_renamed) {
                                now = lib / "Tidied" / "video.mp4";
                                fs::rename(bundle, lib / "Tidied");
                            } else if (c.change == Change::video_moved) {
                                now = bundle / "moved.mp4";
                                fs::rename(bundle / "video.mp4", now);
                                vd_test::write_file(bundle / "video.mp4", "the user's own");
                            } else {
                                now = bundle / "video (normalised).mp4";
                                fs::remove(bundle / "video.mp4");
                                vd_test::write_file(bundle / "video.mp4", "the user's own");
                            }
                            return true;
                        }
                    }
                    return stop.load();
                },
                120s);
        });
        Outcome o = run_take(std::move(s), 3.0);
        stop = true;
        tidy.join();
        ASSERT_FALSE(now.empty()) << "no loudness pass was seen";
        ASSERT_TRUE(o.saved) << o.failed.value_or("no Saved");
        EXPECT_EQ(o.saved->stats.path, fs::weakly_canonical(now));
        EXPECT_FALSE(vd_cli_test::decode_error(now));
        expect_complete(o, 1);
        EXPECT_EQ(layout::read_index(now.parent_path()).value_or(layout::Index{}).video, now.filename());
        if (c.change == Change::bundle_renamed) {
            EXPECT_FALSE(fs::exists(bundle)) << "something was made at the bundle's old place";
        } else {
            EXPECT_EQ(vd_test::read_file(bundle / "video.mp4"), "the user's own");
        }
        for (const auto& e : fs::directory_iterator(now.parent_path())) {
            EXPECT_EQ(e.path().filename().string().find(".loudness-"), std::string::npos) << "left: " << e.path();
        }
    }
}

// The session's take has its sound from its first picture on, for the
// microphone and for system audio alone, on a fresh sound server whose sinks
// render ahead as they do for ordinary players.
TEST_F(RealTake, TheSoundStartsWithThePicture) {
    struct Case {
        const char* what;
        const char* sink;  // the variable naming where the tone plays
        bool mic, system_audio;
    } cases[] = {
        {"microphone", "VIRODADA_TEST_VOICE_SINK", true, false},
        {"system audio alone", "VIRODADA_TEST_SINK", false, true},
    };
    const fs::path tone = tmp / "tone.wav";
    ASSERT_TRUE(vd_cli_test::make_sound(tone, {"synth", "30", "sine", "440", "vol", "0.5"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vd_cli_test::Played playing(std::getenv(c.sink), tone);
        ASSERT_TRUE(playing.ok());
        Start s;
        s.out_dir = tmp / "lib";
        s.mic = c.mic;
        s.system_audio = c.system_audio;
        s.audio_effects.loudness = false;
        Outcome o = run_take(std::move(s), 1.5);
        expect_complete(o, 1);
        if (!o.saved) continue;
        auto heard = vd_cli_test::first_sound(o.saved->stats.path, 0);
        ASSERT_TRUE(heard) << "the tone is not in the take";
        EXPECT_LE(*heard, 0.1) << "the tone begins " << *heard << " s after the first picture";
    }
}

TEST_F(RealTake, CameraOnlyTakeRecordsTheTestCamera) {
    vd_test::ScopedEnv camera("VIRODADA_TEST_CAMERA", "1");
    vd_test::ScopedEnv small("VIRODADA_TEST_CAMERA_SIZE", "320x180");
    Start s;
    s.out_dir = tmp / "lib";
    auto preview = std::make_shared<PreviewFrames>();
    auto repaints = std::make_shared<std::atomic<int>>(0);
    preview->set_repaint([repaints] { repaints->fetch_add(1); });
    s.camera_only = CameraOnly{"test:camera", preview};
    s.mic = true;
    s.system_audio = true;
    Outcome o = run_take(std::move(s), 2.0);
    expect_complete(o, 1);
    EXPECT_FALSE(o.saved->stats.system_audio);
    // The take leaves its pictures for the interface and asks it to repaint.
    {
        std::lock_guard lock(preview->mu);
        ASSERT_TRUE(preview->latest);
        EXPECT_GT(preview->latest->width, 0u);
    }
    EXPECT_GT(repaints->load(), 0);
    // No longer than the take ran, however late the stop came; at least the
    // two seconds before the stop was asked for, less a first frame's lag.
    const double duration = vd_cli_test::container_duration(o.saved->stats.path);
    EXPECT_LE(duration, o.ran + 0.3);
    EXPECT_GE(duration, 1.5);
}

// The engine's camera-only take with stream settings goes live on a real
// nginx ingest through the real publisher, as screen takes do.
TEST_F(RealTake, CameraOnlyTakeStreamsLiveToTheIngest) {
    if (!vd_pub_test::have_program("nginx") || !vd_pub_test::have_program("ffprobe")) {
        GTEST_SKIP() << "nginx and ffprobe are needed (scripts/install-deps)";
    }
    vd_test::ScopedEnv camera("VIRODADA_TEST_CAMERA", "1");
    vd_test::ScopedEnv small("VIRODADA_TEST_CAMERA_SIZE", "320x180");
    vd_pub_test::Nginx nginx(tmp / "nginx");
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    linux_rt::set_main_thread();

    auto engine = recorder::make();
    auto input = engine->open_camera("test:camera", false, std::nullopt, nullptr);
    ASSERT_TRUE(input) << input.error().to_string();
    ASSERT_TRUE(vd_test::wait_until([&] {
        auto size = (*input)->live_size();
        return size && size->first > 0;
    }));
    stream::StreamConfig config;
    config.url = nginx.url();
    config.key = stream::StreamKey("camera-key");
    config.publisher = vd_pub_test::publisher_binary();
    Audio audio;
    audio.mic = false;
    auto recording = engine->start(std::move(*input), tmp / "take" / "video.mp4", audio, frame::Framing{},
                                   diag::Diag(), config);
    ASSERT_TRUE(recording) << recording.error().to_string();
    EXPECT_TRUE((*recording)->has_stream());
    bool live = false;
    EXPECT_TRUE(vd_test::wait_until(
        [&] {
            for (const auto& s : (*recording)->stream_updates()) live = live || s.state.is(stream::StreamState::Kind::Live);
            auto now = (*recording)->stream_snapshot();
            return live && now && now->video_sent >= 30;
        },
        60s))
        << "the camera take's stream did not go live";
    auto stats = (*recording)->stop();
    ASSERT_TRUE(stats) << stats.error().to_string();
    recording->reset();

    // nginx closes its recording when the publisher has ended the stream.
    std::optional<vd_pub_test::Probe> probe;
    EXPECT_TRUE(vd_test::wait_until(
        [&] {
            auto flv = nginx.recording();
            if (flv) probe = vd_pub_test::ffprobe(*flv);
            return probe && probe->video_frames >= 30;
        },
        60s));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->video_codec, "h264") << probe->raw;
}

TEST_F(RealTake, AnUnknownCameraFailsBeforeAnyBundle) {
    vd_test::ScopedEnv camera("VIRODADA_TEST_CAMERA", "1");
    vd_test::ScopedEnv small("VIRODADA_TEST_CAMERA_SIZE", "320x180");
    Start s;
    s.out_dir = tmp / "lib";
    s.camera_only = CameraOnly{"v4l2:no-such-camera", std::make_shared<PreviewFrames>()};
    s.mic = false;
    Outcome o = run_take(std::move(s), 1.0);
    ASSERT_TRUE(o.failed);
    EXPECT_FALSE(o.failed->empty());
    EXPECT_FALSE(fs::exists(tmp / "lib"));
}

}  // namespace
