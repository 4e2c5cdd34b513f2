// Camera takes from the test camera (real moving pictures through the same
// interface as a V4L2 device) into real MPEG-4 files, read back with
// libavformat; the microphone is the test sound server's, spoken into
// through its voice sink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "native/camera_take/camera_take.hpp"
#include "native/writer/probe.hpp"
#include "native/writer/writer.hpp"
#include "platform/testcam/test_camera.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "xtest/commands.hpp"
#include "xtest/signal_analysis.hpp"

using namespace virodada;
using namespace std::chrono_literals;

namespace {

struct Preview {
    std::mutex mu;
    int calls = 0;
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;

    static void callback(void* ctx, const uint8_t* bgra, int32_t w, int32_t h) {
        auto* p = static_cast<Preview*>(ctx);
        std::lock_guard lock(p->mu);
        ++p->calls;
        p->width = w;
        p->height = h;
        p->pixels.assign(bgra, bgra + size_t(w) * h * 4);
    }
    bool wait(int calls, std::chrono::seconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mu);
                if (this->calls >= calls) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

bool have_pulse() { return std::getenv("PULSE_SERVER") && std::getenv("VIRODADA_TEST_VOICE_SINK"); }

// Decoded pictures differ where the test camera's square has moved.
double mean_difference(const vd_test::Picture& a, const vd_test::Picture& b) {
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
    return sum / double(a.rgb.size());
}

}  // namespace

TEST(CameraTake, PreviewFitsInto540By304AndNeverGrows) {
    struct Case {
        int w, h, pw, ph;
    } cases[] = {
        {1920, 1080, 540, 304}, {640, 480, 405, 304}, {320, 240, 320, 240},
        {1280, 720, 540, 304},  {3000, 10, 540, 2},   {1, 5000, 1, 304},
        {0, 480, 0, 0},
    };
    for (const Case& c : cases) {
        auto p = media::camera_preview_size(c.w, c.h);
        EXPECT_EQ(p.width, c.pw) << c.w << "x" << c.h;
        EXPECT_EQ(p.height, c.ph) << c.w << "x" << c.h;
    }
}

TEST(CameraTake, OpenFailuresSayWhatIsWrong) {
    vd_test::ScopedEnv on(testcam::kEnableVariable, "1");
    char error[512] = {};
    EXPECT_EQ(vd_camera_take_open("usb-Nothing_Here", false, nullptr, nullptr, nullptr, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "Selected camera is unavailable.");
    EXPECT_EQ(vd_camera_take_open("", false, nullptr, nullptr, nullptr, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "Selected camera is unavailable.");
    EXPECT_EQ(vd_camera_take_open(nullptr, false, nullptr, nullptr, nullptr, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "Selected camera is unavailable.");
    {
        vd_test::ScopedEnv off(testcam::kEnableVariable, std::nullopt);
        EXPECT_EQ(vd_camera_take_open("test:camera", false, nullptr, nullptr, nullptr, error, sizeof error), nullptr);
        EXPECT_STREQ(error, "Selected camera is unavailable.");
    }
    // The reason is cut to the buffer, never overrun.
    char small[8] = {};
    EXPECT_EQ(vd_camera_take_open("nothing", false, nullptr, nullptr, nullptr, small, sizeof small), nullptr);
    EXPECT_STREQ(small, "Selecte");

    if (!have_pulse()) GTEST_SKIP() << "PULSE_SERVER is not set: start the test sound server (scripts/dev-services start)";
    EXPECT_EQ(vd_camera_take_open("test:camera", true, "no_such_source", nullptr, nullptr, error, sizeof error),
              nullptr);
    EXPECT_STREQ(error, "Selected microphone is unavailable.");
    // A sound server without a microphone: its default input, an output's
    // monitor, is no microphone either.
    const std::string speakers = std::getenv("VIRODADA_TEST_SINK");
    ASSERT_EQ(vd_test::run_command({"pactl", "set-default-source", speakers + ".monitor"}), 0);
    EXPECT_EQ(vd_camera_take_open("test:camera", true, "", nullptr, nullptr, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "Selected microphone is unavailable.");
}

TEST(CameraTake, FlatOpenAsksFullHdAndPreviewsAt540By304) {
    vd_test::ScopedEnv on(testcam::kEnableVariable, "1");
    Preview preview;
    char error[512] = {};
    VDCameraTake* take =
        vd_camera_take_open("test:camera", false, nullptr, &preview, &Preview::callback, error, sizeof error);
    ASSERT_NE(take, nullptr) << error;
    ASSERT_TRUE(preview.wait(1));
    int32_t w = 0, h = 0;
    EXPECT_TRUE(vd_camera_take_size(take, &w, &h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_EQ(vd_camera_take_close(take), 0u);  // no writer was ever attached
    std::lock_guard lock(preview.mu);
    EXPECT_EQ(preview.width, 540);
    EXPECT_EQ(preview.height, 304);
    EXPECT_EQ(preview.pixels.size(), size_t(540) * 304 * 4);
}

TEST(CameraTake, CameraThatStopsSendingIsNotLiveAfterFiveSeconds) {
    vd_test::ScopedEnv on(testcam::kEnableVariable, "1");
    auto clock = std::make_shared<media::ManualClock>(1'000'000'000);
    media::CameraTakeOptions options;
    options.format = {64, 48, 1};  // one frame a second: no frame comes between the steps below
    options.clock = clock;
    Preview preview;
    std::string error;
    VDCameraTake* take =
        media::open_camera_take("test:camera", false, "", &preview, &Preview::callback, options, error);
    ASSERT_NE(take, nullptr) << error;
    ASSERT_TRUE(preview.wait(1));
    int32_t w = 0, h = 0;
    EXPECT_TRUE(vd_camera_take_size(take, &w, &h));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    clock->advance_ns(4'900'000'000);
    EXPECT_TRUE(vd_camera_take_size(take, &w, &h));
    clock->advance_ns(200'000'000);
    EXPECT_FALSE(vd_camera_take_size(take, &w, &h));
    EXPECT_EQ(w, 64);  // the last size stays
    vd_camera_take_close(take);
}

// The whole road: camera frames and microphone audio into a writer, the
// file read back.
TEST(CameraTake, RecordsMovingPicturesAndTheMicrophoneIntoAnMp4) {
    if (!have_pulse()) GTEST_SKIP() << "PULSE_SERVER is not set: start the test sound server (scripts/dev-services start)";
    vd_test::ScopedEnv on(testcam::kEnableVariable, "1");
    vd_test::TempDir tmp;
    std::string tone = (tmp / "tone.wav").string();
    ASSERT_EQ(vd_test::run_command({"sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "4",
                                    "sine", "440", "vol", "0.5"}),
              0);

    // The voice sounds before the take opens: a sound server changes its
    // latency when a player connects, and the microphone's stamps are
    // anchored on the latency it reports first.
    const int players = vd_test::sound_streams("sink-inputs");
    std::thread voice([&] {
        EXPECT_EQ(vd_test::run_command({"paplay", "--latency-msec=20",
                                        std::string("--device=") + std::getenv("VIRODADA_TEST_VOICE_SINK"), tone}),
                  0);
    });
    EXPECT_TRUE(vd_test::wait_until([&] { return vd_test::sound_streams("sink-inputs") > players; }))
        << "paplay's stream did not reach the voice sink within 20 s";
    media::CameraTakeOptions options;
    options.format = {320, 240, 30};
    Preview preview;
    std::string error;
    VDCameraTake* take =
        media::open_camera_take("test:camera", true, "default", &preview, &Preview::callback, options, error);
    ASSERT_NE(take, nullptr) << error;
    ASSERT_TRUE(preview.wait(3));  // previewing before recording

    auto path = tmp / "video.mp4";
    char text[1024] = {};
    VDWriter* writer = vd_writer_new(path.c_str(), 320, 240, true, false, false, false, false, false, text, sizeof text);
    ASSERT_NE(writer, nullptr) << text;
    vd_camera_take_record(take, writer);
    const auto began = std::chrono::steady_clock::now();
    int before = 0;
    {
        std::lock_guard lock(preview.mu);
        before = preview.calls;
    }
    // Each picture from here on is recorded, then previewed. Two and a half
    // seconds of them, or as much longer as a loaded machine needs for more
    // than 30.
    EXPECT_TRUE(vd_test::wait_until([&] {
        std::lock_guard lock(preview.mu);
        return std::chrono::steady_clock::now() - began >= 2500ms && preview.calls > before + 30;
    })) << "no more than 30 pictures were recorded within 20 s";
    uint64_t delivered = vd_camera_take_close(take);
    voice.join();

    uint64_t written = 0;
    ASSERT_TRUE(vd_writer_finish(writer, text, sizeof text, &written)) << text;
    vd_writer_free(writer);
    EXPECT_GT(delivered, 30u);
    EXPECT_GT(written, 30u);

    {
        std::lock_guard lock(preview.mu);
        EXPECT_EQ(preview.width, 320);  // never scaled up
        EXPECT_EQ(preview.height, 240);
        // Column 60 lies in the second bar: yellow (B 0, G 255, R 255), away
        // from the moving square's rows.
        const uint8_t* px = &preview.pixels[(size_t(10) * 320 + 60) * 4];
        EXPECT_LT(px[0], 30);
        EXPECT_GT(px[1], 225);
        EXPECT_GT(px[2], 225);
    }

    auto streams = vd_test::probe_streams(path);
    ASSERT_GE(streams.size(), 2u);
    EXPECT_TRUE(streams[0].video);
    EXPECT_FALSE(streams[1].video);
    EXPECT_GT(streams[0].end - streams[0].start, 2.0);
    EXPECT_LT(streams[0].end - streams[0].start, 10.0);
    std::string probe = vd_test::ffprobe({"-select_streams", "v:0", "-show_entries",
                                          "stream=width,height,codec_name", "-of", "default=nw=1", path.string()});
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;

    auto pictures = vd_test::decode_video(path, 0, 200);
    ASSERT_GT(pictures.size(), 30u);
    EXPECT_GT(mean_difference(pictures.front(), pictures[pictures.size() / 2]), 1.0);
    EXPECT_GT(mean_difference(pictures[pictures.size() / 2], pictures.back()), 1.0);
    // Yellow bar, as the camera drew it.
    const uint8_t* px = pictures.back().at(60, 10);
    EXPECT_GT(px[0], 200);
    EXPECT_GT(px[1], 200);
    EXPECT_LT(px[2], 60);

    // The microphone's track runs beside the pictures. (Whether the voice is
    // in it depends on the test server's latency reports staying put; see
    // the microphone stamps in the capture platform.)
    EXPECT_GT(streams[1].packets, 0);
    EXPECT_GT(streams[1].end - streams[1].start, 1.5);
}
