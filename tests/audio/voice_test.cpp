#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "audio/dsp.hpp"
#include "audio/level.hpp"
#include "audio/spectrum.hpp"

namespace virodada::audio {
namespace {

struct Dsp {
    VDDsp* h;
    Dsp(int nr, int vi, int al) : h(vd_dsp_new(nr, vi, al)) {}
    ~Dsp() { vd_dsp_free(h); }
    std::vector<float> run(std::vector<float> v) {
        vd_dsp_process(h, v.data(), v.size());
        return v;
    }
};

std::vector<float> noise(size_t n, float amp, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

TEST(VoiceChain, AllOffPassesThrough) {
    Dsp dsp(0, 0, 0);
    EXPECT_EQ(vd_dsp_delay(dsp.h), 0u);
    auto in = noise(2000, 0.9f);
    in[5] = std::numeric_limits<float>::quiet_NaN();
    auto out = dsp.run(in);
    for (size_t i = 0; i < in.size(); ++i)
        if (i != 5) EXPECT_EQ(out[i], in[i]);
    EXPECT_TRUE(std::isnan(out[5])) << "untouched, not cleaned";
}

TEST(VoiceChain, ImpulseComesBackThroughTheDryPath) {
    struct Case {
        int nr, vi, al;
        float dry_share;
    } cases[] = {
        {1, 0, 0, 0.3f},  // 70 % suppressed, 30 % dry
        {0, 0, 1, 1.0f},  // level only: the dry signal, at the leveler's gain
        {1, 1, 0, 0.0f},  // isolation: the suppressor alone
    };
    for (const auto& c : cases) {
        Dsp dsp(c.nr, c.vi, c.al);
        EXPECT_EQ(vd_dsp_delay(dsp.h), 960u);
        std::vector<float> in(4800, 0.0f);
        in[0] = 0.5f;
        auto out = dsp.run(in);
        for (size_t i = 0; i < 480; ++i) ASSERT_EQ(out[i], 0.0f) << "first frame is silence";
        if (c.dry_share > 0) EXPECT_NEAR(out[960], 0.5f * c.dry_share, 0.5f * 0.7f) << c.nr << c.vi << c.al;
        if (c.nr == 0 && c.vi == 0) {
            EXPECT_FLOAT_EQ(out[960], 0.5f);
            for (size_t i = 0; i < out.size(); ++i)
                if (i != 960) EXPECT_EQ(out[i], 0.0f) << i;
        }
    }
}

TEST(VoiceChain, LevelOnlyIsTheInputDelayedDuringTheFirstSecond) {
    Dsp dsp(0, 0, 1);
    auto in = noise(48000, 0.5f, 7);
    auto out = dsp.run(in);
    for (size_t i = 960; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - 960], 1e-6) << i;
}

TEST(VoiceChain, ChunkingDoesNotChangeTheOutput) {
    auto in = noise(48000, 0.4f, 3);
    Dsp whole(1, 0, 1);
    auto want = whole.run(in);
    for (size_t chunk : {1u, 479u, 481u, 4096u}) {
        Dsp dsp(1, 0, 1);
        std::vector<float> got = in;
        for (size_t at = 0; at < got.size(); at += chunk)
            vd_dsp_process(dsp.h, got.data() + at, std::min(chunk, got.size() - at));
        ASSERT_EQ(got, want) << "chunks of " << chunk;
    }
}

TEST(VoiceChain, NonFiniteSamplesAreSilence) {
    std::vector<float> a(4800, 0.0f), b(4800, 0.0f);
    for (size_t i = 0; i < a.size(); i += 7) a[i] = b[i] = 0.25f;
    a[100] = std::numeric_limits<float>::quiet_NaN();
    a[200] = std::numeric_limits<float>::infinity();
    b[100] = b[200] = 0.0f;
    Dsp x(1, 0, 1), y(1, 0, 1);
    EXPECT_EQ(x.run(a), y.run(b));
}

TEST(VoiceChain, ResetStartsOverAndLevelNeverExceedsCeiling) {
    Dsp dsp(0, 0, 1);
    std::vector<float> loud(48000 * 3);
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = float(std::sin(double(i) * 0.3)) * (i % 3000 < 1500 ? 1.0f : 0.05f);
    auto out = dsp.run(loud);
    for (float v : out) ASSERT_LE(std::fabs(v), 0.98f + 1e-6f);
    vd_dsp_reset(dsp.h);
    auto again = dsp.run(noise(960, 0.9f));
    for (size_t i = 0; i < 480; ++i) ASSERT_EQ(again[i], 0.0f);
}

// A steady tone of peak `amp` through the chain from its very first
// buffer, in 10-ms buffers, with a 10-ms dip to silence or a restart of the
// chain (as the writer restarts it after a jump in the sound) at 2 s: no
// 50 ms of the output is more than 3 dB above where the tone settles (its
// last second), and no sample is over full scale.
TEST(VoiceChain, ASteadyToneStartsAtTheLevelItKeeps) {
    enum Event { None, Dip, Restart };
    struct Case {
        int nr, vi, al;
        float amp;
        Event event;
    } cases[] = {
        {1, 1, 1, 0.147f, None}, {1, 1, 1, 0.02f, None},    {1, 1, 1, 0.5f, None},    {1, 1, 1, 0.9f, None},
        {1, 0, 0, 0.147f, None}, {0, 1, 0, 0.147f, None},    {1, 0, 1, 0.9f, None},    {1, 1, 1, 0.147f, Dip},
        {1, 1, 1, 0.5f, Dip},    {1, 1, 1, 0.147f, Restart}, {1, 0, 0, 0.5f, Restart},
    };
    const char* events[] = {"", ", a 10-ms dip at 2 s", ", restarted at 2 s"};
    constexpr size_t kRate = 48000, kLength = 5 * kRate, kWindow = kRate / 20;
    // The take may start anywhere in the tone's cycle, and a tone seldom
    // fits the chain's 10-ms frame a whole number of times.
    struct Start {
        double hz, phase;
    };
    std::vector<std::pair<Case, Start>> runs;
    for (const Case& c : cases) runs.push_back({c, {440, 0}});
    for (const double hz : {440.0, 3150.0})
        for (const double phase : {0.1, 0.2, 0.3, 0.4}) runs.push_back({cases[0], {hz, phase}});
    runs.push_back({cases[0], {3150, 0}});
    for (const auto& [c, start] : runs) {
        SCOPED_TRACE(fmt::format("switches {}{}{}, peak {}{}, {} Hz from {} of a cycle", c.nr, c.vi, c.al, c.amp,
                                 events[c.event], start.hz, start.phase));
        Dsp dsp(c.nr, c.vi, c.al);
        std::vector<float> out(kLength);
        for (size_t at = 0; at < kLength; at += 480) {
            if (c.event == Restart && at == 2 * kRate) vd_dsp_reset(dsp.h);
            for (size_t i = at; i < at + 480; ++i) {
                const bool dip = c.event == Dip && i >= 2 * kRate && i < 2 * kRate + 480;
                out[i] = dip ? 0.0f
                             : c.amp * float(std::sin(2 * std::numbers::pi * (start.hz * double(i) / kRate + start.phase)));
            }
            vd_dsp_process(dsp.h, out.data() + at, 480);
        }
        auto level = [&](size_t from, size_t n) {
            double sum = 0;
            for (size_t i = from; i < from + n; ++i) sum += double(out[i]) * out[i];
            return std::sqrt(sum / double(n));
        };
        const double steady = level(kLength - kRate, kRate);
        ASSERT_GT(steady, 0.0) << "the tone is gone";
        double loudest = 0;
        size_t where = 0;
        for (size_t at = 960; at + kWindow <= kLength; at += 480) {
            if (level(at, kWindow) > loudest) {
                loudest = level(at, kWindow);
                where = at;
            }
        }
        EXPECT_LE(20 * std::log10(loudest / steady), 3.0)
            << "50 ms from " << double(where) / kRate << " s at " << loudest << ", steady " << steady;
        RecordProperty(fmt::format("loudest_db_{}{}{}_{}_{}_{}_{}", c.nr, c.vi, c.al, c.amp, int(c.event), start.hz,
                                   start.phase),
                       fmt::format("{:.2f}", 20 * std::log10(loudest / steady)));
        for (size_t i = 0; i < kLength; ++i) ASSERT_LE(std::fabs(out[i]), 1.0f) << "over full scale at " << i;
    }
}

// A beep after digital silence (a virtual source, a muted input) is an
// event, not the background: the noise reduction lets it through.
TEST(VoiceChain, ABeepAfterSilenceIsNotTakenForTheBackground) {
    Dsp dsp(1, 1, 1);
    std::vector<float> in(48000, 0.0f);
    for (size_t i = 24000; i < 24000 + 9600; ++i) in[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000));
    auto out = dsp.run(in);
    double sum = 0;
    for (size_t i = 24000 + 960; i < 24000 + 960 + 4800; ++i) sum += double(out[i]) * out[i];
    EXPECT_GT(std::sqrt(sum / 4800), 0.5 * 0.5 / std::sqrt(2.0)) << "the beep's first 100 ms are held down";
}

TEST(Spectrum, TellsTonesFromNoise) {
    spectrum::Spectrum s;
    std::vector<float> zeros(480, 0.0f);
    EXPECT_FALSE(s.is_tonal(zeros.data()));
    std::vector<float> sine(480);
    // 1 kHz sits between bins; its energy still lies in a few adjacent bins.
    for (size_t i = 0; i < 480; ++i) sine[i] = 10000.0f * float(std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000));
    EXPECT_TRUE(s.is_tonal(sine.data()));
    auto n = noise(480, 10000.0f, 5);
    EXPECT_FALSE(s.is_tonal(n.data()));
    std::vector<float> hum(480);
    for (size_t i = 0; i < 480; ++i) hum[i] = 10000.0f * float(std::sin(2 * std::numbers::pi * 50 * double(i) / 48000));
    EXPECT_TRUE(s.is_tonal(hum.data())) << "low hum";
}

// Frames of white noise at a given RMS, as the leveler sees them.
std::vector<float> frame_at(float rms, unsigned seed) {
    auto v = noise(480, rms * std::sqrt(3.0f), seed);
    return v;
}

TEST(Leveler, RaisesQuietSpeechTowardTheTargetAndHolds) {
    level::Leveler lv;
    // One second of a quiet floor fills the history.
    for (unsigned i = 0; i < 100; ++i) {
        auto f = frame_at(0.0005f, i);
        lv.process(f.data(), false, 0.1f, 0.0005f * 0.0005f);
    }
    EXPECT_FLOAT_EQ(lv.gain(), 1.0f);
    float speech = 0.03f;
    for (unsigned i = 0; i < 11; ++i) {
        auto f = frame_at(speech, 1000 + i);
        lv.process(f.data(), false, 0.99f, speech * speech);
        EXPECT_FLOAT_EQ(lv.target(), 1.0f) << "fewer than 12 speech frames in a row";
    }
    // Within the second the floor still sits in the history.
    for (unsigned i = 0; i < 60; ++i) {
        auto f = frame_at(speech, 2000 + i);
        lv.process(f.data(), false, 0.99f, speech * speech);
    }
    EXPECT_NEAR(lv.target(), 0.12f / speech, 0.6f);
    EXPECT_GT(lv.gain(), 2.5f);
    // A tone at the same level refreshes nothing; the target holds 49
    // frames and falls back to 1 on the 50th.
    for (unsigned i = 0; i < 49; ++i) {
        auto f = frame_at(speech, 3000 + i);
        lv.process(f.data(), true, 0.99f, speech * speech);
    }
    EXPECT_GT(lv.target(), 2.0f);
    auto f = frame_at(speech, 4000);
    lv.process(f.data(), true, 0.99f, speech * speech);
    EXPECT_FLOAT_EQ(lv.target(), 1.0f);
}

}  // namespace
}  // namespace virodada::audio
