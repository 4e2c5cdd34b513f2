/*
 * Feeds hand-built PCM buffers through VDConvertAudio and checks the planar float output at 48
 * kHz. The tests cover sample decoding and channel mixing, the error text for refused layouts, and
 * resampling from 44.1 kHz. The caller owns the converter reference: the table tests use a fresh
 * one for each case, while the resampling test passes the same one for every chunk.
 */
#include "native/writer/convert_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace virodada::media {
namespace {

// Nothing here ties `frames` to the byte counts in `data`, which lets the refusal cases declare
// more frames than their bytes hold.
AudioBuffer buffer(AudioFormat f, int64_t frames, std::vector<std::vector<uint8_t>> data) {
    AudioBuffer b;
    b.format = f;
    b.frames = frames;
    b.buffers = std::move(data);
    return b;
}

TEST(ConvertAudio, DecodesLayoutsAt48k) {
    AudioFormat s16 = AudioFormat::s16_interleaved(48000, 2);
    AudioFormat u8{true, 48000, 1, 8, 1, false, false, false, false, false};
    AudioFormat s24be_high{true, 48000, 1, 24, 4, false, true, true, true, false};
    AudioFormat f64{true, 48000, 1, 64, 8, true, true, false, false, false};
    AudioFormat fplanar = AudioFormat::float_planar(48000, 2);

    std::vector<uint8_t> s16_data(8);
    // Samples interleave left, right and scale by 1/32768: the left channel is 16384, 0 → 0.5, 0
    // and the right is -32768, 32767 → -1, 32767/32768. Mono is the average of both, so the first
    // frame gives (0.5 - 1) / 2 = -0.25.
    int16_t s16v[4] = {16384, -32768, 0, 32767};
    std::memcpy(s16_data.data(), s16v, 8);
    std::vector<uint8_t> s24 = {0x40, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00};  // +0.5, −0.5 in the top 3 bytes
    double dv[2] = {0.25, std::numeric_limits<double>::infinity()};
    std::vector<uint8_t> f64_data(16);
    std::memcpy(f64_data.data(), dv, 16);
    float left[2] = {0.1f, 0.2f}, right[2] = {0.3f, 0.4f};
    std::vector<uint8_t> l(8), r(8);
    std::memcpy(l.data(), left, 8);
    std::memcpy(r.data(), right, 8);

    struct Case {
        const char* name;
        AudioBuffer in;
        int out_channels;
        std::vector<std::vector<float>> want;
    } cases[] = {
        {"s16 stereo to stereo", buffer(s16, 2, {s16_data}), 2, {{0.5f, 0.0f}, {-1.0f, 32767.0f / 32768}}},
        {"s16 stereo to mono", buffer(s16, 2, {s16_data}), 1, {{-0.25f, 32767.0f / 65536}}},
        {"u8 mono", buffer(u8, 3, {{0, 128, 192}}), 1, {{-1.0f, 0.0f, 0.5f}}},
        {"s24 big-endian high", buffer(s24be_high, 2, {s24}), 1, {{0.5f, -0.5f}}},
        {"f64, infinity as 0", buffer(f64, 2, {f64_data}), 1, {{0.25f, 0.0f}}},
        {"float planar to stereo", buffer(fplanar, 2, {l, r}), 2, {{0.1f, 0.2f}, {0.3f, 0.4f}}},
        {"mono up to stereo", buffer(u8, 1, {{192}}), 2, {{0.5f}, {0.5f}}},
    };
    for (auto& c : cases) {
        Sample s;
        s.audio = std::make_shared<AudioBuffer>(c.in);
        AudioConverterRef conv;
        std::string err;
        auto out = VDConvertAudio(s, c.out_channels, conv, err);
        ASSERT_TRUE(out) << c.name << ": " << err;
        ASSERT_EQ(out->channels.size(), c.want.size()) << c.name;
        for (size_t ch = 0; ch < c.want.size(); ++ch) {
            // Sizes must match before the loop indexes both vectors; equal sizes also show that no
            // frames are held back when the input is already at 48 kHz.
            ASSERT_EQ(out->channels[ch].size(), c.want[ch].size()) << c.name;
            for (size_t i = 0; i < c.want[ch].size(); ++i)
                EXPECT_NEAR(out->channels[ch][i], c.want[ch][i], 1e-6) << c.name << " ch " << ch << " #" << i;
        }
    }
}

TEST(ConvertAudio, RefusesBadLayouts) {
    AudioFormat good = AudioFormat::s16_interleaved(48000, 2);
    AudioFormat not_pcm = good;
    not_pcm.linear_pcm = false;
    AudioFormat too_many = good;
    too_many.channels = 33;
    AudioFormat wide = good;
    wide.bytes_per_frame = 40;  // 20 bytes a sample
    AudioFormat float16 = good;
    float16.is_float = true;
    // A `good` frame takes 4 bytes, so four frames need 16 and a 4-byte buffer counts as
    // truncated. Interleaved data belongs in one buffer, so a second is refused. Zero frames also
    // give no output, but with an empty error.
    struct Case {
        AudioBuffer in;
        const char* error;
    } cases[] = {
        {buffer(not_pcm, 1, {{0, 0, 0, 0}}), "Unsupported capture PCM layout"},
        {buffer(too_many, 1, {{0, 0, 0, 0}}), "Unsupported capture PCM layout"},
        {buffer(wide, 1, {std::vector<uint8_t>(40)}), "Invalid capture PCM layout"},
        {buffer(float16, 1, {{0, 0, 0, 0}}), "Invalid capture PCM layout"},
        {buffer(good, 4, {{0, 0, 0, 0}}), "Truncated capture PCM buffer"},
        {buffer(good, 1, {{0, 0, 0, 0}, {0, 0, 0, 0}}), "Read capture PCM buffers failed"},
        {buffer(good, 0, {}), ""},
    };
    for (auto& c : cases) {
        Sample s;
        s.audio = std::make_shared<AudioBuffer>(c.in);
        AudioConverterRef conv;
        // Starting from a non-empty text proves that the zero-frame case clears the error and does
        // not merely leave it untouched.
        std::string err = "unset";
        EXPECT_FALSE(VDConvertAudio(s, 2, conv, err));
        EXPECT_EQ(err, c.error);
    }
}

TEST(ConvertAudio, ResamplesAndKeepsStateAcrossBuffers) {
    // Declared outside the loop because the resampler's state has to survive from one chunk to the
    // next.
    AudioConverterRef conv;
    std::string err;
    int64_t in_total = 0, out_total = 0;
    std::vector<float> out;
    for (int chunk = 0; chunk < 50; ++chunk) {
        AudioBuffer b;
        b.format = AudioFormat::float_interleaved(44100, 1);
        b.frames = 441;
        b.buffers.emplace_back(441 * 4);
        auto* p = reinterpret_cast<float*>(b.buffers[0].data());
        // The phase counts from `in_total`, so the sine runs on unbroken across chunks and a jump
        // in the output can only come from the conversion.
        for (int i = 0; i < 441; ++i) p[i] = 0.5f * float(std::sin(2 * M_PI * 1000 * double(in_total + i) / 44100));
        in_total += 441;
        Sample s;
        s.audio = std::make_shared<AudioBuffer>(std::move(b));
        auto r = VDConvertAudio(s, 1, conv, err);
        ASSERT_TRUE(r) << err;
        out_total += r->frames;
        out.insert(out.end(), r->channels[0].begin(), r->channels[0].end());
    }
    // 50 chunks of 441 frames are 22050 frames, half a second at 44.1 kHz, hence 24000 at 48 kHz.
    // The tolerance leaves room for frames the resampler still holds.
    EXPECT_NEAR(double(out_total), 24000.0, 64.0);
    // A continuous sine: no clicks at buffer joins.
    float max_step = 0;
    for (size_t i = 200; i + 1 < out.size(); ++i) max_step = std::max(max_step, std::fabs(out[i + 1] - out[i]));
    // A sine of amplitude 0.5 at 1 kHz moves at most 0.5 · 2π · 1000 / 48000 ≈ 0.065 between
    // samples; with the 10 % margin the limit is about 0.072.
    EXPECT_LT(max_step, 0.5f * 2 * M_PI * 1000 / 48000 * 1.1);
}

}  // namespace
}  // namespace virodada::media
