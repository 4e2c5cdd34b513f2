// The microphone test against the test sound server: a tone spoken into
// the voice sink (which the test microphone listens to) fills the meters
// and, played back, is found on the monitor of the default output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "mic_test/mic_test.hpp"
#include "platform/sound/system.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "xtest/commands.hpp"
#include "xtest/signal_analysis.hpp"

using namespace virodada;
using namespace std::chrono_literals;
using mic_test::State;

namespace {

#define VD_REQUIRE_PULSE()                                                                          \
    do {                                                                                            \
        if (!std::getenv("PULSE_SERVER") || !std::getenv("VIRODADA_TEST_VOICE_SINK"))               \
            GTEST_SKIP() << "PULSE_SERVER is not set: start the test sound server (scripts/dev-services start)"; \
    } while (0)

constexpr effects::AudioEffects kNoEffects{false, false, false, false};

// Stands still until started, then runs `k` times as fast as the monotonic
// clock: the time limits come sooner, counted from when the test starts the
// clock (once samples flow, however late a test server hands out the first).
class FastClock final : public media::Clock {
public:
    explicit FastClock(int64_t k) : k_(k) {}
    void start() { turn_.store(media::host_clock()->now_ns()); }
    int64_t now_ns() const override {
        const int64_t turn = turn_.load();
        return turn < 0 ? 0 : (media::host_clock()->now_ns() - turn) * k_;
    }

private:
    int64_t k_;
    std::atomic<int64_t> turn_{-1};
};

// Waits until `pred` holds for the snapshot; returns the last one.
template <class P>
mic_test::Snapshot wait_for(const mic_test::Test::Watch& w, P pred, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    mic_test::Snapshot s = w.snapshot();
    while (!pred(s) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
        s = w.snapshot();
    }
    return s;
}

void wait_ended(const mic_test::Test::Watch& w) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!w.ended() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(w.ended());
}

int recording_streams() { return vd_test::sound_streams("source-outputs"); }
int playing_streams() { return vd_test::sound_streams("sink-inputs"); }

struct Recorder {
    std::mutex mu;
    std::vector<float> mono;
};

// Plays a tone into the voice sink for the test microphone. A low latency
// keeps the sound server handing out samples every few milliseconds (an
// idle null sink hands them out in blocks of seconds).
class Voice {
public:
    Voice(double seconds, double amplitude) {
        path_ = (tmp_ / "voice.wav").string();
        EXPECT_EQ(vd_test::run_command({"sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", path_, "synth",
                                        std::to_string(seconds), "sine", "440", "vol", std::to_string(amplitude)}),
                  0);
        const int before = playing_streams();
        thread_ = std::thread([this] {
            vd_test::run_command({"paplay", "--latency-msec=20",
                                  std::string("--device=") + std::getenv("VIRODADA_TEST_VOICE_SINK"), path_});
        });
        // The tone is spoken once paplay's stream is on the sink, however
        // long a loaded machine takes to start it.
        EXPECT_TRUE(vd_test::wait_until([&] { return playing_streams() > before; }))
            << "paplay's stream did not reach the voice sink within 20 s";
    }
    ~Voice() { thread_.join(); }

private:
    vd_test::TempDir tmp_;
    std::string path_;
    std::thread thread_;
};

// Seconds of 50 ms blocks louder than `threshold`, wherever they lie.
double loud_seconds(const std::vector<float>& mono, double threshold) {
    size_t blocks = 0;
    for (size_t b = 0; b + 2400 <= mono.size(); b += 2400) {
        double e = 0;
        for (size_t i = b; i < b + 2400; ++i) e += double(mono[i]) * mono[i];
        if (std::sqrt(e / 2400) > threshold) ++blocks;
    }
    return double(blocks) * 0.05;
}

}  // namespace

TEST(MicTest, LevelsAreClampedDecibels) {
    struct Case {
        float x, db;
    } cases[] = {{1.0f, 0}, {2.0f, 0}, {0.1f, -20}, {0.001f, -60}, {0.0f, -60}, {1e-9f, -60}, {NAN, -60}};
    for (const Case& c : cases) EXPECT_NEAR(mic_test::level_db(c.x), c.db, 1e-4) << c.x;
}

// What the played-back test is measured with: a tone recorded on a loaded
// machine, with the restart's gap (faint noise) inside the window and a
// few pieces lost; neither moves it.
TEST(MicTest, ThePitchOfAToneSurvivesTheRestartGapAndLostPieces) {
    std::vector<float> mono;
    for (int i = 0; i < 24000; ++i) mono.push_back(0.5f * std::sin(2 * M_PI * 440 * i / 48000.0));
    for (int i = 0; i < 4800; ++i) mono.push_back(i % 2 ? 0.001f : -0.001f);  // 100 ms of gap
    for (int i = 0; i < 48000 * 3; ++i) {
        if (i % 9600 < 200) continue;
        mono.push_back(0.5f * std::sin(2 * M_PI * 440 * i / 48000.0));
    }
    EXPECT_GT(vd_test::frequency(mono, 0, 48000, 48000), 470);  // counting crossings is fooled
    EXPECT_NEAR(vd_test::pitch(mono, 0, 48000, 48000), 440, 1);
    EXPECT_NEAR(vd_test::pitch(mono, 0, mono.size(), 48000), 440, 1);
}

TEST(MicTest, PlaybackWavIsMono16BitAt48k) {
    std::vector<float> in = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.00002f, NAN};
    auto wav = mic_test::build_wav(in);
    ASSERT_EQ(wav.size(), 44 + 2 * in.size());
    auto u32 = [&](size_t at) { return uint32_t(wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | wav[at + 3] << 24); };
    auto i16 = [&](size_t at) { return int16_t(wav[at] | wav[at + 1] << 8); };
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(u32(4), 36 + 2 * in.size());
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(i16(20), 1);
    EXPECT_EQ(i16(22), 1);
    EXPECT_EQ(u32(24), 48000u);
    EXPECT_EQ(u32(28), 96000u);
    EXPECT_EQ(i16(32), 2);
    EXPECT_EQ(i16(34), 16);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(u32(40), 2 * in.size());
    const int16_t want[] = {0, 32767, -32767, 32767, -32767, 16383, 0, 0};
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(i16(44 + 2 * i), want[i]) << i;
}

// The whole test as the settings window drives it: listen, meters, ready,
// play (twice: the second restarts), and the played test on the output.
TEST(MicTest, RecordsFiveSecondsAndPlaysThemBack) {
    VD_REQUIRE_PULSE();
    // The output's monitor is recorded from the start: its first samples
    // come only after a while.
    Recorder rec;
    auto inv = sound::system_server()->inventory();
    ASSERT_TRUE(inv);
    auto cap = sound::system_server()->open_capture({inv->default_sink_monitor, 1}, media::host_clock());
    ASSERT_TRUE(cap);
    ASSERT_TRUE((*cap)->start(
        [&](const capture::AudioBuffer& b) {
            std::lock_guard lock(rec.mu);
            rec.mono.insert(rec.mono.end(), b.samples(), b.samples() + b.frames());
        },
        [](const Error&) {}));
    auto voice = std::make_unique<Voice>(6.5, 0.5);
    auto test = mic_test::Test::start(std::nullopt, kNoEffects);
    auto watch = test.watch();
    auto s = wait_for(watch, [](const auto& s) { return s.state == State::Listening && s.samples > 48000; });
    EXPECT_EQ(s.state, State::Listening);
    EXPECT_GT(s.input_db, -15);  // a sine of amplitude 0.5 is at −9 dB
    EXPECT_NEAR(s.output_db, s.input_db, 0.01);  // no effects: the chain passes it through
    EXPECT_GT(s.peak_db, -8);
    s = wait_for(watch, [](const auto& s) { return s.state != State::Listening; });
    ASSERT_EQ(s.state, State::Ready) << s.message;
    EXPECT_EQ(s.samples, mic_test::kTestSamples);
    voice.reset();
    {
        std::lock_guard lock(rec.mu);
        rec.mono.clear();  // the voice went to another sink; nothing of it is here
    }

    const auto first_play = std::chrono::steady_clock::now();
    test.play();
    s = wait_for(watch, [](const auto& s) { return s.state == State::Playing; });
    EXPECT_EQ(s.state, State::Playing);
    // A second of the first playing on the output, however late the sound
    // server began it.
    ASSERT_TRUE(vd_test::wait_until([&] {
        std::lock_guard lock(rec.mu);
        return loud_seconds(rec.mono, 0.05) >= 1.0;
    })) << "a second of the first playing was not heard on the output within 20 s";
    test.play();  // starts again from the beginning
    // However late this thread ran, the first playing lasted no longer than this.
    const double first_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_play).count();
    std::this_thread::sleep_for(500ms);
    s = wait_for(watch, [](const auto& s) { return s.state != State::Playing; }, 15s);
    EXPECT_EQ(s.state, State::Ready);
    // The monitor hands out what was played a little later: 300 ms of it
    // captured after the end holds the tail.
    const size_t at_end = [&] {
        std::lock_guard lock(rec.mu);
        return rec.mono.size();
    }();
    EXPECT_TRUE(vd_test::wait_until([&] {
        std::lock_guard lock(rec.mu);
        return rec.mono.size() >= at_end + 48000 * 3 / 10;
    })) << "the output's monitor stopped delivering";
    (*cap)->stop();

    std::lock_guard lock(rec.mu);
    double seconds = loud_seconds(rec.mono, 0.05);
    EXPECT_GT(seconds, 5.5);  // one second of the first playing, then all five
    EXPECT_LT(seconds, first_seconds + 6.0);
    auto loud = vd_test::loud_part(rec.mono, 48000, 0.05);
    EXPECT_NEAR(loud.rms, 0.35, 0.1);
    // Over the whole loud run, restart seam included: the median period
    // is not moved by the seam or by samples a loaded machine lost.
    EXPECT_NEAR(vd_test::pitch(rec.mono, loud.begin, loud.end, 48000), 440, 5);
}

TEST(MicTest, SilenceThroughTheVoiceChainStaysAtTheFloor) {
    VD_REQUIRE_PULSE();
    auto test = mic_test::Test::start(std::string("default"), effects::AudioEffects{});
    auto watch = test.watch();
    auto s = wait_for(watch, [](const auto& s) { return s.state != State::Opening && s.state != State::Listening; });
    ASSERT_EQ(s.state, State::Ready) << s.message;
    EXPECT_EQ(s.input_db, -60);
    EXPECT_EQ(s.output_db, -60);
    EXPECT_EQ(s.peak_db, -60);
}

TEST(MicTest, FailuresSayWhatHappened) {
    VD_REQUIRE_PULSE();
    {
        auto test = mic_test::Test::start(std::string("no_such_microphone"), kNoEffects);
        auto s = wait_for(test.watch(), [](const auto& s) { return s.state == State::Failed; });
        EXPECT_EQ(s.message, "Selected microphone is unavailable. Reconnect it or choose another microphone.");
    }
    // Too slow: with a clock four times as fast once samples flow, ten
    // seconds pass with far less than five seconds recorded.
    mic_test::Options fast;
    {
        auto clock = std::make_shared<FastClock>(4);
        fast.clock = clock;
        Voice voice(5.0, 0.1);
        auto test = mic_test::Test::start(std::nullopt, kNoEffects, fast);
        auto flowing = wait_for(test.watch(), [](const auto& s) { return s.samples > 0 || s.state == State::Failed; });
        ASSERT_EQ(flowing.state, State::Listening) << flowing.message;
        ASSERT_GT(flowing.samples, 0u) << "no samples within 30 s";
        clock->start();
        auto s = wait_for(test.watch(), [](const auto& s) { return s.state == State::Failed; });
        EXPECT_EQ(s.message, "Microphone audio was interrupted. Check its connection and try again.");
        EXPECT_GT(s.samples, 0u);
        EXPECT_LT(s.samples, mic_test::kTestSamples);
    }
    // Nothing at all: a suspended source sends no samples.
    ASSERT_EQ(vd_test::run_command({"pactl", "suspend-source", std::getenv("VIRODADA_TEST_MIC"), "1"}), 0);
    {
        auto clock = std::make_shared<FastClock>(4);
        clock->start();
        fast.clock = clock;
        auto test = mic_test::Test::start(std::nullopt, kNoEffects, fast);
        auto s = wait_for(test.watch(), [](const auto& s) { return s.state == State::Failed; });
        EXPECT_EQ(s.message, "No audio arrived from the selected microphone. Check its connection and try again.");
        EXPECT_EQ(s.samples, 0u);
    }
    EXPECT_EQ(vd_test::run_command({"pactl", "suspend-source", std::getenv("VIRODADA_TEST_MIC"), "0"}), 0);
}

// Without a microphone the sound server's default input is the monitor of
// an output. A take records no microphone then; the test records nothing
// either and says the microphone is unavailable, instead of measuring what
// the speakers play.
TEST(MicTest, AMonitorAsTheDefaultInputIsNoMicrophone) {
    VD_REQUIRE_PULSE();
    const std::string speakers = std::getenv("VIRODADA_TEST_SINK");
    ASSERT_EQ(vd_test::run_command({"pactl", "set-default-source", speakers + ".monitor"}), 0);
    const int before = recording_streams();
    for (const std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("default")}) {
        SCOPED_TRACE(id.value_or("(none)"));
        auto test = mic_test::Test::start(id, kNoEffects);
        auto s = wait_for(test.watch(), [](const auto& s) { return s.state != State::Opening; });
        EXPECT_EQ(s.state, State::Failed);
        EXPECT_EQ(s.message, "Selected microphone is unavailable. Reconnect it or choose another microphone.");
        EXPECT_EQ(s.samples, 0u);
        EXPECT_EQ(recording_streams(), before) << "nothing records";
    }
    // A microphone chosen by name is still tested.
    auto test = mic_test::Test::start(std::string(std::getenv("VIRODADA_TEST_MIC")), kNoEffects);
    auto s = wait_for(test.watch(), [](const auto& s) { return s.samples > 0 || s.state == State::Failed; });
    EXPECT_NE(s.state, State::Failed) << s.message;
}

TEST(MicTest, DroppingTheTestEndsItQuietlyAndFreesTheMicrophone) {
    VD_REQUIRE_PULSE();
    int before = recording_streams();
    mic_test::Test::Watch watch;
    {
        auto test = mic_test::Test::start(std::nullopt, kNoEffects);
        watch = test.watch();
        auto s = wait_for(watch, [](const auto& s) { return s.state == State::Listening && s.samples > 0; });
        EXPECT_EQ(s.state, State::Listening);
        EXPECT_EQ(recording_streams(), before + 1);
    }
    wait_ended(watch);
    EXPECT_EQ(watch.snapshot().state, State::Listening);  // no failure shown
    EXPECT_EQ(recording_streams(), before);
}

TEST(MicTest, CaptureThatIsNotReadFallsBehindAfterOneSecond) {
    VD_REQUIRE_PULSE();
    Voice voice(5.0, 0.1);
    char error[1024] = {};
    VDMicTest* t = vd_mic_test_open("", error, sizeof error);
    ASSERT_NE(t, nullptr) << error;
    float buf[16];
    auto end = std::chrono::steady_clock::now() + 5s;
    while (vd_mic_test_read(t, buf, 1, error, sizeof error) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    // Samples flow and nobody takes them (a read of none looks without
    // taking): past a second's worth the test has fallen behind, whenever a
    // loaded machine's sound server got that far.
    EXPECT_TRUE(vd_test::wait_until([&] { return vd_mic_test_read(t, buf, 0, error, sizeof error) == -1; }))
        << "samples not read for 20 s were still taken";
    EXPECT_EQ(vd_mic_test_read(t, buf, 16, error, sizeof error), -1);
    EXPECT_STREQ(error, "Microphone test could not keep up. Try again.");
    const uint8_t junk[] = {'R', 'I', 'F', 'F', 0, 0};
    EXPECT_FALSE(vd_mic_test_play(t, junk, sizeof junk, error, sizeof error));
    EXPECT_STREQ(error, "Could not play the microphone test.");
    EXPECT_FALSE(vd_mic_test_playing(t));
    vd_mic_test_free(t);
}
