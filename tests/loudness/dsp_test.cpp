/*
 * Checks the limiter, the choice of the next trial gain and the loudness meter on signals made in
 * memory. Samples are interleaved stereo at 48000 frames a second, so frame i sits at 2 * i and 2
 * * i + 1. A limiter holds frames back to look ahead, so its output is complete only after a
 * flush, which the limit helper adds; a meter is created, fed with add and then read with finish.
 * Expected values come from decibel arithmetic or from a plain libebur128 pass.
 */
#include "loudness/dsp/dsp.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace virodada::loudness::dsp {
namespace {

// Runs frames through a limiter and flushes it; the output in input order.
std::vector<float> limit(Limiter& limiter, const std::vector<float>& in) {
    std::vector<float> out;
    limiter.clear_output();
    for (size_t i = 0; i + 1 < in.size(); i += 2) limiter.push(in[i], in[i + 1]);
    // Taken before the flush, so the frames still held back are appended after the ones already
    // given out.
    out = limiter.output();
    auto tail = limiter.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Both channels carry the same samples, and amplitude is linear: 0.1 is a peak of -20 dB.
std::vector<float> sine(size_t frames, double amplitude, double hz = 1000) {
    std::vector<float> v(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        float s = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
        v[2 * i] = v[2 * i + 1] = s;
    }
    return v;
}

TEST(Limiter, GivesBackExactlyAsManyFramesAsItWasGiven) {
    // A single frame is far shorter than the look-ahead, so it comes out through the flush. 251 to
    // 253 lie around the look-ahead's length, where an off-by-one in the delay would lose or add a
    // frame.
    for (size_t n : {1, 251, 252, 253, 1000, 48000}) {
        Limiter limiter(0, -2);
        auto in = sine(n, 0.1);
        auto out = limit(limiter, in);
        ASSERT_EQ(out.size(), in.size()) << n;
        EXPECT_EQ(limiter.output_frames(), n);
        EXPECT_EQ(out[0], in[0]) << n;
    }
}

TEST(Limiter, QuietSignalPassesUnchangedAndUncounted) {
    Limiter limiter(-6, -2);
    auto in = sine(20000, 0.5);
    auto out = limit(limiter, in);
    ASSERT_EQ(out.size(), in.size());
    // Exact equality shows that pushing does not apply the -6 dB given to the constructor;
    // input_gain only reports it as a factor, about 0.501. The peak of 0.5 stays under the -2 dB
    // ceiling of about 0.794, so no frame is reduced.
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i]) << i;
    EXPECT_EQ(limiter.frames_over_tenth_db(), 0u);
    EXPECT_EQ(limiter.frames_over_3db(), 0u);
    EXPECT_EQ(limiter.minimum_gain(), 1.0);
    EXPECT_FLOAT_EQ(limiter.input_gain(), static_cast<float>(std::pow(10.0, -6.0 / 20)));
}

// A full-scale click on a faint constant carrier: the carrier shows the gain
// applied to every output frame.
TEST(Limiter, ClickIsHeldUnderTheCeilingWithLookAheadAndRelease) {
    const size_t n = 5000, total = 40000;
    const float carrier = 0.001f;
    const double ceiling = std::pow(10.0, -2.0 / 20);
    std::vector<float> in(total * 2, carrier);
    in[2 * n] = in[2 * n + 1] = 1.0f;
    Limiter limiter(0, -2);
    auto out = limit(limiter, in);
    ASSERT_EQ(out.size(), in.size());
    // Output divided by the carrier gives the gain at a frame: 0.000794 / 0.001 is 0.794. It does
    // not hold at frame n, which carries the click, so the loop below skips that one.
    auto gain = [&](size_t j) { return out[2 * j] / carrier; };

    EXPECT_LE(out[2 * n], ceiling + 1e-6);
    // The lower bound keeps the limiter from passing by turning the click down further than it
    // needs.
    EXPECT_GT(out[2 * n], ceiling * 0.98);
    EXPECT_FLOAT_EQ(gain(n - 253), 1.0f);  // before the look-ahead reaches the click
    EXPECT_LT(gain(n - 200), 1.0f);        // falling ahead of it
    double held = gain(n - 13);
    // The gain has to be flat from 13 frames before the click to 11 after it, not just low at the
    // click itself.
    for (size_t j = n - 13; j <= n + 11; ++j) {
        if (j != n) {
            EXPECT_NEAR(gain(j), held, 1e-4) << j;
        }
    }
    // During release the gain may only rise; the last pair compared is n + 29800 and n + 30300,
    // still inside the 40000 frames.
    for (size_t j = n + 300; j < n + 30000; j += 500) EXPECT_LE(gain(j), gain(j + 500) + 1e-6) << j;
    EXPECT_GT(gain(n + 30000), 0.99f);
    EXPECT_GT(limiter.frames_over_tenth_db(), 0u);
    EXPECT_EQ(limiter.frames_over_3db(), 0u);  // 2 dB of reduction at most
    EXPECT_NEAR(limiter.minimum_gain(), held, 1e-4);
}

TEST(Refine, PicksTheNextGain) {
    struct Case {
        const char* name;
        std::optional<Trial> previous;
        double gain, loudness;
        std::optional<double> next;
    };
    double nan = std::numeric_limits<double>::quiet_NaN();
    double inf = std::numeric_limits<double>::infinity();
    // The cases aim at -16. A first step adds the whole difference: 3 + (-16 + 20) = 7. With a
    // previous trial the difference is divided by the measured slope, held between 0.25 and 1:
    // from 0 to 1 dB of gain the loudness went from -21 to -20.9, slope 0.1, so the step is 4.9 /
    // 0.25. Gains stop at 34, and no value means that there is nothing further to try.
    std::vector<Case> cases = {
        {"close enough", std::nullopt, 3, -16.05, std::nullopt},
        {"first step", std::nullopt, 3, -20, 7},
        {"too loud", std::nullopt, 3, -14, 1},
        {"slope 0.1 counts as 0.25", Trial{0, -21}, 1, -20.9, 1 + 4.9 / 0.25},
        {"slope 0.5", Trial{0, -21}, 2, -20, 2 + 4 / 0.5},
        {"slope 2 divides by 1", Trial{0, -24}, 2, -20, 6},
        {"capped at 34", std::nullopt, 30, -30, 34},
        {"already at the cap", std::nullopt, 34, -30, std::nullopt},
        {"silence", std::nullopt, 3, -inf, std::nullopt},
        {"not a number", std::nullopt, 3, nan, std::nullopt},
        {"same gain twice: slope unusable", Trial{2, -21}, 2, -20, 6},
    };
    for (const auto& c : cases) {
        auto got = refine(c.previous, c.gain, c.loudness);
        // Checked first, as both values are read below only when there is one.
        ASSERT_EQ(got.has_value(), c.next.has_value()) << c.name;
        if (got) {
            EXPECT_NEAR(*got, *c.next, 1e-9) << c.name;
        }
    }
}

TEST(Meter, MeasuresLoudnessAndTruePeak) {
    // A stereo 1 kHz sine of amplitude A reads 20*log10(A) LUFS.
    auto m = Meter::create(true);
    ASSERT_TRUE(m);
    auto tone = sine(48000 * 3, std::pow(10.0, -20.0 / 20));
    ASSERT_TRUE(m->add(tone));
    auto r = m->finish();
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->first, -20.0, 0.1);
    EXPECT_NEAR(r->second, -20.0, 0.2);

    // Without true peak the meter still measures loudness, and the peak reads minus infinity, the
    // same as for silence.
    auto plain = Meter::create(false);
    ASSERT_TRUE(plain && plain->add(tone));
    auto p = plain->finish();
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->first, -20.0, 0.1);
    EXPECT_EQ(p->second, -std::numeric_limits<double>::infinity());

    auto silent = Meter::create(true);
    std::vector<float> zeros(48000 * 2, 0.0f);
    ASSERT_TRUE(silent && silent->add(zeros));
    auto s = silent->finish();
    ASSERT_TRUE(s);
    EXPECT_FALSE(std::isfinite(s->first));
    EXPECT_EQ(s->second, -std::numeric_limits<double>::infinity());
}

// The meter spreads true peak over threads in overlapping pieces; a peak
// anywhere, at the seams too, must read exactly as one pass reads it.
TEST(Meter, TruePeakEqualsASinglePass) {
    // The positions cover the first and last frame, both sides of the seam at 65536, and a place
    // 191 frames past the second seam.
    const size_t chunk = 65536, frames = 3 * chunk + 5000;
    for (size_t at : {size_t{0}, size_t{7}, chunk - 64, chunk - 13, chunk - 1, chunk, chunk + 1, chunk + 12,
                      2 * chunk + 191, frames - 1}) {
        std::vector<float> signal(frames * 2);
        // A fixed seed gives the same noise each time; its samples stay within 0.05 of zero, well
        // below the burst.
        uint32_t seed = 12345;
        for (auto& v : signal) {
            seed = seed * 1664525 + 1013904223;
            v = static_cast<float>((seed >> 8) % 2001) / 20000.0f - 0.05f;
        }
        // A burst at a quarter of the sample rate, sampled 45 degrees off its
        // crests: the samples stay near 0.64 while the wave peaks near 0.9.
        for (size_t k = 0; k < 8 && at + k < frames; ++k) {
            float v = static_cast<float>(0.9 * std::sin(std::numbers::pi * (static_cast<double>(k) / 2 + 0.25)));
            signal[2 * (at + k)] = v;
            signal[2 * (at + k) + 1] = -v;
        }

        // The reference sees the whole signal in one call, so it has no seams.
        ebur128_state* one = ebur128_init(2, 48000, EBUR128_MODE_TRUE_PEAK);
        ASSERT_EQ(ebur128_add_frames_float(one, signal.data(), frames), EBUR128_SUCCESS);
        double p0 = 0, p1 = 0;
        ebur128_true_peak(one, 0, &p0);
        ebur128_true_peak(one, 1, &p1);
        ebur128_destroy(&one);

        auto m = Meter::create(true);
        ASSERT_TRUE(m);
        // Blocks of 1000 frames do not divide 65536, so some calls straddle a seam; the last block
        // holds 608 frames.
        for (size_t i = 0; i < frames; i += 1000) {
            size_t n = std::min<size_t>(1000, frames - i);
            ASSERT_TRUE(m->add(std::span<const float>(signal.data() + 2 * i, 2 * n)));
        }
        auto r = m->finish();
        ASSERT_TRUE(r);
        // libebur128 gives linear peaks per channel, while finish gives the louder channel in
        // decibels.
        EXPECT_DOUBLE_EQ(r->second, 20 * std::log10(std::max(p0, p1))) << "peak at " << at;
    }
}

}  // namespace
}  // namespace virodada::loudness::dsp
