// The capture stream against the test X server and sound server: frames at
// the asked rate and area, reconfiguration while running, outputs added and
// removed, system audio and microphone buffers, a clear microphone error, and
// sound that flows by the first picture.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/screen_stream/frames.hpp"
#include "platform/screen_stream/screen_stream.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "xtest/commands.hpp"
#include "xtest/signal_analysis.hpp"
#include "xtest/x_windows.hpp"

using namespace virodada;

namespace {

using vd_screen_stream_test::Frames;

// Builds a filter from the first monitor listed, with its position and size in global coordinates
// as the display frame. It asks the display, so each test that uses it runs VD_REQUIRE_DISPLAY
// first.
screen::ContentFilter whole_screen() {
    auto mons = x11::monitors();
    EXPECT_TRUE(mons);
    const auto& m = mons->front();
    return {m.id, {double(m.x), double(m.y), double(m.width), double(m.height)}, {}};
}

}  // namespace

TEST(ScreenStream, DeliversStampedFramesAndFollowsANewConfiguration) {
    VD_REQUIRE_DISPLAY();
    screen::StreamConfig config;
    // Integer division gives 16'666'666 ns between frames.
    config.min_frame_interval_ns = 1'000'000'000 / 60;
    // Declared before the stream, so it outlives the handler that holds a reference to it.
    std::vector<Error> errors;
    auto stream = screen::Stream::create(whole_screen(), config, [&](const Error& e) { errors.push_back(e); });
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    Frames frames;
    // The test keeps every frame until its end but reads only sizes, rectangles and stamps.
    // Dropping the pictures keeps the list from holding on to frame buffers, which could make the
    // stream drop frames.
    frames.keep_pixels = false;
    auto id = (*stream)->add_screen_output([&](const capture::VideoFrame& f) { frames.add(f); });
    ASSERT_TRUE(id);
    // Read before the start, and matched by a second reading after the stop, so the two bound
    // every frame's stamp.
    int64_t before = capture::monotonic_ns();
    ASSERT_TRUE((*stream)->start_capture());
    EXPECT_FALSE((*stream)->start_capture());  // once only
    ASSERT_TRUE(frames.wait_for(5));

    screen::StreamConfig cropped = config;
    cropped.source_rect = capture::Rect{100, 50, 400, 200};
    cropped.width = 200;
    cropped.height = 100;
    ASSERT_TRUE((*stream)->update_configuration(cropped));
    size_t switched_at;
    {
        // The count is read once the update has returned, and the wait below asks for five more:
        // with 7 frames here it waits for 12. Only the last frame is checked for the new size, so
        // frames of the old size may still come among the five.
        std::lock_guard lock(frames.mu);
        switched_at = frames.got.size();
    }
    ASSERT_TRUE(frames.wait_for(switched_at + 5));
    EXPECT_TRUE((*stream)->remove_output(*id));
    size_t after_remove;
    {
        // Counted after remove_output has returned, so a frame delivered before the removal is
        // included and any later one shows as a difference.
        std::lock_guard lock(frames.mu);
        after_remove = frames.got.size();
    }
    // About six frame intervals, time enough for a stray call to the removed output to show while
    // the capture still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE((*stream)->stop_capture());
    EXPECT_FALSE((*stream)->capturing());
    int64_t after = capture::monotonic_ns();

    // Held to the end of the test, so the checks read got directly: calling frames.size() here
    // would lock the same non-recursive mutex again.
    std::lock_guard lock(frames.mu);
    EXPECT_EQ(frames.got.size(), after_remove);  // no call after removal
    EXPECT_EQ(frames.got.front().width, uint32_t(whole_screen().display_frame.width));
    const auto& last = frames.got.back();
    EXPECT_EQ(last.width, 200u);
    EXPECT_EQ(last.height, 100u);
    // screen_rect is in global coordinates while source_rect counts from the monitor's corner. The
    // two are equal here only for a monitor at (0, 0); at (1000, 0) the x would be 1100.
    EXPECT_EQ(last.screen_rect, (capture::Rect{100, 50, 400, 200}));
    for (size_t i = 0; i < frames.got.size(); ++i) {
        EXPECT_GE(frames.got[i].pts_ns, before);
        EXPECT_LE(frames.got[i].pts_ns, after);
        // Strictly rising stamps, across the change of configuration as well; the first frame has
        // none before it to compare with.
        if (i) EXPECT_GT(frames.got[i].pts_ns, frames.got[i - 1].pts_ns);
    }
    EXPECT_TRUE(errors.empty());
    EXPECT_GE((*stream)->stats().frames_delivered, frames.got.size());
}

TEST(ScreenStream, CapturesSystemAudioAndMicrophoneIntoTheirOutputs) {
    VD_REQUIRE_DISPLAY();
    // Both variables are needed: the sink's name is joined to a string further down, which must
    // not be given a null pointer.
    if (!std::getenv("PULSE_SERVER") || !std::getenv("VIRODADA_TEST_SINK")) {
        GTEST_SKIP() << "PULSE_SERVER is not set: start the test sound server";
    }
    vd_test::TempDir tmp;
    std::string tone = (tmp / "tone.wav").string();
    // A 700 Hz sine of 0.8 s at half amplitude, far above the 0.05 threshold that finds the loud
    // part later.
    ASSERT_EQ(vd_test::run_command({"sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "0.8",
                                    "sine", "700", "vol", "0.5"}),
              0);
    screen::StreamConfig config;
    config.captures_audio = true;
    config.captures_microphone = true;
    config.microphone_device = "default";
    auto stream = screen::Stream::create(whole_screen(), config, [](const Error&) {});
    ASSERT_TRUE(stream);
    // Guards the samples and marks below, which the audio callbacks write while the test polls
    // them.
    std::mutex mu;
    std::vector<float> system, mic;
    uint32_t system_channels = 0;
    int64_t system_until = 0;  // the capture instant the system audio has reached
    ASSERT_TRUE((*stream)->add_screen_output([](const capture::VideoFrame&) {}));
    ASSERT_TRUE((*stream)->add_audio_output(screen::OutputKind::SystemAudio, [&](const capture::AudioBuffer& b) {
        std::lock_guard lock(mu);
        system_channels = b.channels();
        // The buffer's start plus its length: 480 frames at 48'000 Hz add 10'000'000 ns.
        system_until = b.pts_ns + int64_t(b.frames() * 1'000'000'000ull / b.rate());
        // Samples are interleaved, so stepping by the channel count keeps the first channel alone,
        // and indexes into the vector count frames.
        for (size_t i = 0; i < b.frames(); ++i) system.push_back(b.samples()[i * b.channels()]);
    }));
    ASSERT_TRUE((*stream)->add_audio_output(screen::OutputKind::Microphone, [&](const capture::AudioBuffer& b) {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < b.frames(); ++i) mic.push_back(b.samples()[i * b.channels()]);
    }));
    auto started = (*stream)->start_capture();
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    // The tone plays once both captures deliver, and the capture runs on
    // until the system audio holds 200 ms after it, however slow the machine.
    auto waited = vd_test::wait_until([&] {
        std::lock_guard lock(mu);
        return system_until > 0 && !mic.empty();
    });
    EXPECT_TRUE(waited) << "no system audio or microphone samples within 20 s";
    EXPECT_EQ(vd_test::run_command({"paplay", std::string("--device=") + std::getenv("VIRODADA_TEST_SINK"), tone}), 0);
    const int64_t played = capture::monotonic_ns();
    EXPECT_TRUE(vd_test::wait_until([&] {
        std::lock_guard lock(mu);
        return system_until >= played + 200'000'000;
    })) << "the system audio stopped coming";
    ASSERT_TRUE((*stream)->stop_capture());
    // Taken after the stop, not before: the callbacks need this mutex to finish.
    std::lock_guard lock(mu);
    EXPECT_EQ(system_channels, 2u);
    auto loud = vd_test::loud_part(system, 48'000, 0.05);
    // 0.6 s is 28'800 samples of the tone's 38'400, which leaves room for a trimmed edge but not
    // for a large gap.
    EXPECT_GT(double(loud.end - loud.begin) / 48'000, 0.6);
    EXPECT_NEAR(vd_test::frequency(system, loud.begin, loud.end, 48'000), 700.0, 10.0);
    EXPECT_FALSE(mic.empty());
    // The tone went to the speakers, not into the microphone.
    EXPECT_LT(vd_test::loud_part(mic, 48'000, 0.05).end, 48'000u / 10);
}

TEST(ScreenStream, AMicrophoneThatCannotOpenFailsTheStartWithAMicrophoneError) {
    VD_REQUIRE_DISPLAY();
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: start the test sound server";
    screen::StreamConfig config;
    config.captures_microphone = true;
    config.microphone_device = "vd_no_such_source";
    config.channel_count = 1;
    auto stream = screen::Stream::create(whole_screen(), config, [](const Error&) {});
    // Creation succeeds even with a device that does not exist; the failure shows only when the
    // capture starts.
    ASSERT_TRUE(stream);
    auto started = (*stream)->start_capture();
    ASSERT_FALSE(started);
    EXPECT_NE(fmt::format("{:#}", started.error()).find("microphone"), std::string::npos)
        << fmt::format("{:#}", started.error());
    config.captures_microphone = false;
    // The failed start leaves the stream usable: the same object takes a configuration without the
    // microphone and then starts.
    ASSERT_TRUE((*stream)->update_configuration(config));
    EXPECT_TRUE((*stream)->start_capture());  // the screen alone starts
}

// A take's sound flows by its first picture. A fresh sound server's sink
// renders two seconds ahead while no client asks for less, and a new
// recording stream on its monitor gets nothing until that has played: a
// source opened well ahead of the start flows on through it without a seam,
// and one opened just before it is waited for.
TEST(ScreenStream, TheSoundFlowsByTheFirstPicture) {
    VD_REQUIRE_DISPLAY();
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: start the test sound server";
    // Each round makes a new stream and new marks, so nothing measured in one order of opening
    // carries over to the other.
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "opened well ahead" : "opened just before the start");
        screen::StreamConfig config;
        config.captures_audio = true;
        std::atomic<bool> stopped{false};
        auto stream = screen::Stream::create(whole_screen(), config, [&](const Error&) { stopped = true; });
        ASSERT_TRUE(stream);
        std::mutex mu;
        // Zero means not seen yet. expected_pts is the end of the last sound buffer, which is the
        // stamp the next one should carry.
        int64_t first_picture = 0, first_sound = 0, expected_pts = 0, seam_ns = 0;
        bool restamped = false;
        ASSERT_TRUE((*stream)->add_screen_output([&](const capture::VideoFrame&) {
            std::lock_guard lock(mu);
            // Arrival time rather than the frame's own stamp, as for the sound below, so the two
            // compare when each reached its output.
            if (!first_picture) first_picture = capture::monotonic_ns();
        }));
        ASSERT_TRUE((*stream)->add_audio_output(screen::OutputKind::SystemAudio, [&](const capture::AudioBuffer& b) {
            std::lock_guard lock(mu);
            if (!first_sound) first_sound = capture::monotonic_ns();
            // Keeps the largest gap or overlap between neighbouring buffers. If one ends at 10 ms
            // and the next is stamped 10.4 ms, the seam is 400'000 ns, within the limit of 1 ms
            // checked at the end. The first buffer has no predecessor and is skipped.
            if (expected_pts) seam_ns = std::max(seam_ns, std::abs(b.pts_ns - expected_pts));
            restamped = restamped || (expected_pts && b.discontinuity);
            expected_pts = b.pts_ns + int64_t(b.frames() * 1'000'000'000ull / b.rate());
        }));
        // The sound output is already added, so buffers that arrive before start_capture reach it
        // and are measured too.
        ASSERT_TRUE((*stream)->open_sound(config));
        if (ahead) {
            EXPECT_TRUE(vd_test::wait_until([&] {
                std::lock_guard lock(mu);
                return first_sound != 0;
            })) << "the source opened ahead never delivered";
        } else {
            (*stream)->await_sound(screen::kSoundStartLimit);
        }
        auto started = (*stream)->start_capture();
        ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
        // Runs until the sound reaches 300 ms past the first picture, so the seam check covers the
        // start of the picture capture as well.
        ASSERT_TRUE(vd_test::wait_until([&] {
            std::lock_guard lock(mu);
            return first_picture != 0 && expected_pts > first_picture + 300'000'000;
        }));
        ASSERT_TRUE((*stream)->stop_capture());
        std::lock_guard lock(mu);
        // Needed beside the next check, which a first_sound still at zero would pass.
        EXPECT_GT(first_sound, 0);
        EXPECT_LE(first_sound, first_picture) << "the first picture came before the sound";
        EXPECT_FALSE(restamped);
        EXPECT_LT(seam_ns, 1'000'000) << "the sound's stamps jumped";
        EXPECT_FALSE(stopped.load());
    }
}
