// Real capture from a real PulseAudio daemon (started by the test script):
// a tone played into the default sink is found in the system audio, and a
// tone or speech played into the voice sink is found in the test
// microphone; plus the stamping of samples on the capture clock.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/pulse/pulse.hpp"
#include "testing/temp_dir.hpp"
#include "xtest/commands.hpp"
#include "xtest/signal_analysis.hpp"

using namespace virodada;

namespace {

#define VD_REQUIRE_PULSE()                                                                          \
    do {                                                                                            \
        if (!std::getenv("PULSE_SERVER") || !std::getenv("VIRODADA_TEST_SINK"))                     \
            GTEST_SKIP() << "PULSE_SERVER is not set: start the test sound server (scripts/dev-services start)"; \
    } while (0)

std::string env(const char* name) { return std::getenv(name); }

struct Recorder {
    std::mutex mu;
    std::vector<float> mono;
    std::vector<capture::AudioBuffer> meta;
    void add(const capture::AudioBuffer& b) {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < b.frames(); ++i) mono.push_back(b.samples()[i * b.channels()]);
        meta.push_back(b);
    }
};

// Records `source` while `play` runs; returns what was recorded.
void record_while(const std::string& source, uint32_t channels, Recorder& rec, const std::function<void()>& play) {
    auto cap = pulse::Capture::open({source, channels});
    ASSERT_TRUE(cap) << fmt::format("{:#}", cap.error());
    ASSERT_TRUE((*cap)->start([&](const capture::AudioBuffer& b) { rec.add(b); }, [](const Error&) {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    play();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (*cap)->stop();
}

void make_tone(const std::string& path, int hz, double seconds) {
    ASSERT_EQ(vd_test::run_command({"sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth",
                                    std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"}),
              0);
}

}  // namespace

TEST(Pulse, InventoryNamesTheTestDevicesAndTheDefaults) {
    VD_REQUIRE_PULSE();
    auto inv = pulse::inventory();
    ASSERT_TRUE(inv) << fmt::format("{:#}", inv.error());
    EXPECT_EQ(inv->default_sink, env("VIRODADA_TEST_SINK"));
    EXPECT_EQ(inv->default_source, env("VIRODADA_TEST_MIC"));
    EXPECT_EQ(inv->default_sink_monitor, env("VIRODADA_TEST_SINK") + ".monitor");
    bool mic = false, monitor = false;
    for (const auto& s : inv->sources) {
        if (s.name == env("VIRODADA_TEST_MIC")) mic = !s.is_monitor;
        if (s.name == inv->default_sink_monitor) monitor = s.is_monitor;
    }
    EXPECT_TRUE(mic);
    EXPECT_TRUE(monitor);
}

TEST(Pulse, ServerThatIsNotThereFailsClearly) {
    auto inv = pulse::inventory({std::string("unix:/nonexistent/virodada-pulse")});
    ASSERT_FALSE(inv);
    EXPECT_NE(inv.error().message().find("/nonexistent/virodada-pulse"), std::string::npos)
        << inv.error().message();
}

TEST(Pulse, ToneInTheDefaultSinkIsInTheSystemAudio) {
    VD_REQUIRE_PULSE();
    vd_test::TempDir tmp;
    std::string tone = (tmp / "tone.wav").string();
    make_tone(tone, 1000, 1.0);
    auto inv = pulse::inventory();
    ASSERT_TRUE(inv);
    Recorder rec;
    int64_t before = capture::monotonic_ns();
    record_while(inv->default_sink_monitor, 2, rec, [&] {
        EXPECT_EQ(vd_test::run_command({"paplay", "--device=" + env("VIRODADA_TEST_SINK"), tone}), 0);
    });
    int64_t after = capture::monotonic_ns();
    auto loud = vd_test::loud_part(rec.mono, pulse::kSampleRate, 0.05);
    double seconds = double(loud.end - loud.begin) / pulse::kSampleRate;
    EXPECT_GT(seconds, 0.8);
    EXPECT_GT(loud.rms, 0.25);  // a sine of amplitude 0.5 has a level of 0.35
    EXPECT_LT(loud.rms, 0.45);
    EXPECT_NEAR(vd_test::frequency(rec.mono, loud.begin, loud.end, pulse::kSampleRate), 1000.0, 10.0);

    // Stamps lie on the capture clock, rise, and are spaced by the samples.
    ASSERT_FALSE(rec.meta.empty());
    EXPECT_GT(rec.meta.front().pts_ns, before - 500'000'000);
    EXPECT_LT(rec.meta.back().pts_ns, after);
    int discontinuities = 0;
    for (size_t i = 1; i < rec.meta.size(); ++i) {
        const auto& a = rec.meta[i - 1];
        const auto& b = rec.meta[i];
        discontinuities += b.discontinuity;
        EXPECT_EQ(b.channels(), 2u);
        EXPECT_EQ(b.rate(), pulse::kSampleRate);
        int64_t spacing = int64_t(a.frames()) * 1'000'000'000 / pulse::kSampleRate;
        EXPECT_NEAR(double(b.pts_ns - a.pts_ns), double(spacing), 2000000.0) << "buffer " << i << " disc " << b.discontinuity << " frames " << a.frames() << " at " << (a.pts_ns - before) / 1000000;
    }
    EXPECT_EQ(discontinuities, 0);
}

TEST(Pulse, ToneAndSpeechInTheVoiceSinkAreInTheDefaultMicrophone) {
    VD_REQUIRE_PULSE();
    vd_test::TempDir tmp;
    std::string tone = (tmp / "tone.wav").string();
    std::string speech = (tmp / "speech.wav").string();
    make_tone(tone, 440, 1.0);
    ASSERT_EQ(vd_test::run_command({"espeak-ng", "-w", speech, "testing the microphone, one two three"}), 0);

    Recorder rec;
    record_while("", 1, rec, [&] {  // "": the server's default source
        EXPECT_EQ(vd_test::run_command({"paplay", "--device=" + env("VIRODADA_TEST_VOICE_SINK"), tone}), 0);
    });
    auto loud = vd_test::loud_part(rec.mono, pulse::kSampleRate, 0.05);
    EXPECT_GT(double(loud.end - loud.begin) / pulse::kSampleRate, 0.8);
    EXPECT_NEAR(vd_test::frequency(rec.mono, loud.begin, loud.end, pulse::kSampleRate), 440.0, 5.0);

    Recorder voice;
    record_while(env("VIRODADA_TEST_MIC"), 1, voice, [&] {
        EXPECT_EQ(vd_test::run_command({"paplay", "--device=" + env("VIRODADA_TEST_VOICE_SINK"), speech}), 0);
    });
    auto spoken = vd_test::loud_part(voice.mono, pulse::kSampleRate, 0.01);
    EXPECT_GT(double(spoken.end - spoken.begin) / pulse::kSampleRate, 0.2) << "no speech in the microphone";
    // Nothing plays into the system audio meanwhile: the microphone is its own path.
    EXPECT_GT(spoken.rms, 0.02);
}

TEST(SampleClock, StampsChunksBySampleCountAndResynchronisesAfterAGap) {
    constexpr int64_t ms = 1'000'000;
    struct Step {
        int64_t arrival_ns;
        int64_t latency_ns;
        size_t frames;
        int64_t want_pts;  // -1: only check it rises smoothly
        bool discontinuity;
    };
    // 480 frames = 10 ms at 48 kHz; the first chunk was captured 20 ms
    // before it arrived.
    std::vector<Step> steps = {
        {1020 * ms, 20 * ms, 480, 1000 * ms, false},
        {1030 * ms, 20 * ms, 480, 1010 * ms, false},
        {1043 * ms, 20 * ms, 480, -1, false},  // arrival jitter barely moves the stamps
        {1047 * ms, 20 * ms, 480, -1, false},
        // The server suddenly reports 300 ms more latency: stamps stay put.
        {1060 * ms, 320 * ms, 480, -1, false},
        // Nothing arrived for 5 s (a suspended device): anchored afresh.
        {6070 * ms, 20 * ms, 480, 6050 * ms, true},
        {6080 * ms, 20 * ms, 480, 6060 * ms, false},
        // A burst arriving early never moves the stamps backwards.
        {6000 * ms, 20 * ms, 480, -1, false},
    };
    pulse::SampleClock clock(48'000);
    int64_t prev = -1;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        auto s = clock.stamp(steps[i].arrival_ns, steps[i].latency_ns, steps[i].frames);
        EXPECT_EQ(s.discontinuity, steps[i].discontinuity);
        if (steps[i].want_pts >= 0) EXPECT_NEAR(double(s.pts_ns), double(steps[i].want_pts), 200'000.0);
        if (prev >= 0 && !s.discontinuity) {
            EXPECT_GT(s.pts_ns, prev + 9 * ms);
            EXPECT_LT(s.pts_ns, prev + 11 * ms);
        }
        prev = s.pts_ns;
    }
}

TEST(SampleClock, AHoleInTheStreamKeepsLaterStampsInPlace) {
    pulse::SampleClock clock(48'000);
    EXPECT_EQ(clock.stamp(0, 0, 480).pts_ns, 0);
    clock.skip(4800);  // 100 ms lost
    EXPECT_EQ(clock.stamp(110'000'000, 0, 480).pts_ns, 110'000'000);
}
