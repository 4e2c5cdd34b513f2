/*
 * Turns one captured PCM buffer into planar float at 48 kHz: the layout is checked, each sample
 * decoded to a float, the channels mapped to the wanted count, and the result resampled if the
 * converter has a resampler. The caller owns the converter and passes it back for each buffer,
 * because the resampler's history joins one buffer to the next. Steering and the held-sample count
 * act on that same resampler, and do nothing or give 0 without one.
 */
#include "native/writer/convert_audio.hpp"

#include "base/big_endian.hpp"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "native/core/ffmpeg.hpp"

namespace virodada::media {

class AudioConverter {
public:
    // The source format, channel count and steerable flag this converter was built for.
    // VDConvertAudio compares all three with each call's and builds a new converter when one
    // differs.
    AudioFormat input;
    int output_channels = 0;
    bool steerable = false;
    SwrPtr swr;  // none when the rate is already 48 kHz and it is not steered
};

// The span a steer is spread over: long enough to give the ratio to a part
// in a million, and never run out within one buffer.
constexpr int kSteerSpan = 1 << 20;

// Turns the ratio into whole samples to add or drop over the span: 1e-4 × 1,048,576 rounds to 105.
// The setting runs out after that span, so a lasting steer has to be set again.
void VDSteerAudio(AudioConverter* converter, double ratio) {
    if (!converter || !converter->swr) return;
    swr_set_compensation(converter->swr.get(), int(std::lround(ratio * kSteerSpan)), kSteerSpan);
}

int64_t VDAudioHeld(const AudioConverter* converter) {
    if (!converter || !converter->swr) return 0;
    return swr_get_delay(converter->swr.get(), kConvertRate);
}

// Defined here because the header only declares AudioConverter, and delete needs the complete
// type.
void AudioConverterDeleter::operator()(AudioConverter* c) const { delete c; }

namespace {

// Little-endian bytes are taken from the last to the first, so 34 12 gives 0x1234. `n` must be at
// most 8; VDConvertAudio rejects wider samples.
uint64_t read_bytes(const uint8_t* p, uint32_t n, bool big_endian) {
    if (big_endian) return read_big_endian(p, n);
    uint64_t v = 0;
    for (uint32_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

float decode_sample(const uint8_t* p, const AudioFormat& f, uint32_t bytes) {
    uint64_t raw = read_bytes(p, bytes, f.is_big_endian);
    float out;
    if (f.is_float) {
        if (bytes == 4) {
            uint32_t u = uint32_t(raw);
            std::memcpy(&out, &u, 4);
        } else {
            double d;
            std::memcpy(&d, &raw, 8);
            out = float(d);
        }
    } else {
        uint32_t bits = f.bits_per_channel;
        // High-aligned samples carry their padding in the low bits: 24 bits in 4 bytes move down
        // by 8.
        if (f.is_aligned_high) raw >>= (bytes * 8 - bits);
        // A shift by 64 is undefined, so full-width samples get their mask separately.
        uint64_t mask = bits >= 64 ? ~0ull : ((1ull << bits) - 1);
        raw &= mask;
        double value;
        if (f.is_signed) {
            // Moves the sign bit to the top and back down, which copies it into the upper bits:
            // 16-bit 0x8000 becomes -32768, and -1.0 after the division.
            int64_t s = bits >= 64 ? int64_t(raw) : int64_t(raw << (64 - bits)) >> (64 - bits);
            value = double(s);
        } else {
            // Unsigned PCM has its silence at mid-scale: for 8 bits, 128 becomes 0 and 0 becomes
            // -1.0.
            value = double(raw) - std::ldexp(1.0, int(bits) - 1);
        }
        out = float(value / std::ldexp(1.0, int(bits) - 1));
    }
    // NaN and infinity become silence, which also keeps them out of the resampler's history.
    return std::isfinite(out) ? out : 0.0f;
}

// The source channels mapped to the output count: averaged down to mono,
// repeated up from mono, otherwise the first channels kept.
std::vector<std::vector<float>> map_channels(std::vector<std::vector<float>> in, int out) {
    int n = int(in.size());
    if (n == out) return in;
    std::vector<std::vector<float>> res(out, std::vector<float>(in[0].size(), 0.0f));
    if (out == 1) {
        // Each channel is divided before it is added, so the sum stays within full scale: 1.0 and
        // 0.5 give 0.75.
        for (auto& ch : in)
            for (size_t i = 0; i < ch.size(); ++i) res[0][i] += ch[i] / float(n);
    } else if (n == 1) {
        for (auto& ch : res) ch = in[0];
    } else {
        for (int c = 0; c < out; ++c) res[c] = c < n ? std::move(in[c]) : std::vector<float>(in[0].size(), 0.0f);
    }
    return res;
}

}  // namespace

std::optional<ConvertedAudio> VDConvertAudio(const Sample& sample, int output_channels, AudioConverterRef& converter,
                                             std::string& error, bool steerable) {
    // Cleared first, so that an empty result with no text means a buffer without samples, not a
    // failure.
    error.clear();
    if (!sample.audio || sample.audio->frames <= 0) return std::nullopt;
    const AudioBuffer& b = *sample.audio;
    const AudioFormat& f = b.format;
    if (!f.linear_pcm || f.channels < 1 || f.channels > 32 || f.bits_per_channel < 8 || f.bits_per_channel > 64 ||
        !(f.sample_rate > 0)) {
        error = "Unsupported capture PCM layout";
        return std::nullopt;
    }
    uint32_t per_buffer = f.is_non_interleaved ? 1 : f.channels;
    // The bytes one sample takes, padding included: interleaved 16-bit stereo has 4 bytes a frame,
    // so 2 a sample.
    uint32_t bytes = f.bytes_per_frame / per_buffer;
    if (bytes > 8 || bytes == 0 || f.bytes_per_frame < per_buffer || bytes * 8 < f.bits_per_channel ||
        (f.is_float && f.bits_per_channel != 32 && f.bits_per_channel != 64) || (f.is_float && bytes * 8 != f.bits_per_channel)) {
        error = "Invalid capture PCM layout";
        return std::nullopt;
    }
    size_t want_buffers = f.is_non_interleaved ? f.channels : 1;
    if (b.buffers.size() != want_buffers) {
        error = "Read capture PCM buffers failed";
        return std::nullopt;
    }
    const int64_t n = b.frames;
    std::vector<std::vector<float>> decoded(f.channels, std::vector<float>(size_t(n)));
    for (uint32_t c = 0; c < f.channels; ++c) {
        const auto& buf = f.is_non_interleaved ? b.buffers[c] : b.buffers[0];
        size_t offset = f.is_non_interleaved ? 0 : size_t(c) * bytes;
        // Must come before the decoding below, which reads to the end of the last frame without
        // further checks.
        if (buf.size() < size_t(f.bytes_per_frame) * size_t(n)) {
            error = "Truncated capture PCM buffer";
            return std::nullopt;
        }
        const uint8_t* p = buf.data() + offset;
        for (int64_t i = 0; i < n; ++i) decoded[c][i] = decode_sample(p + size_t(i) * f.bytes_per_frame, f, bytes);
    }
    auto mapped = map_channels(std::move(decoded), output_channels);

    // Any change of format, channel count or steerability starts a new converter, and the old
    // resampler's held samples go with it.
    if (!converter || !(converter->input == f) || converter->output_channels != output_channels ||
        converter->steerable != steerable) {
        auto conv = AudioConverterRef(new AudioConverter());
        conv->input = f;
        conv->output_channels = output_channels;
        conv->steerable = steerable;
        // Plain 48 kHz input gets no resampler and takes the short way out below.
        if (f.sample_rate != kConvertRate || steerable) {
            AVChannelLayout layout;
            av_channel_layout_default(&layout, output_channels);
            auto swr = make_swr(&layout, AV_SAMPLE_FMT_FLTP, kConvertRate, &layout, AV_SAMPLE_FMT_FLTP,
                                int(std::lround(f.sample_rate)));
            av_channel_layout_uninit(&layout);
            if (!swr) {
                converter.reset();
                error = "Create capture audio converter failed";
                return std::nullopt;
            }
            // A resampler even at 48 kHz, so that a steer has one to act on.
            if (steerable && swr_set_compensation(swr->get(), 0, 0) < 0) {
                converter.reset();
                error = "Create capture audio converter failed";
                return std::nullopt;
            }
            conv->swr = std::move(*swr);
        }
        converter = std::move(conv);
    }

    ConvertedAudio out;
    // Without a resampler the mapped samples are the result: same frame count, nothing held back.
    if (!converter->swr) {
        out.frames = n;
        out.channels = std::move(mapped);
        return out;
    }
    // Room for the converted buffer plus 256 samples for what the resampler held from before: 441
    // frames at 44.1 kHz give 480 + 256 = 736.
    int64_t capacity = int64_t(std::ceil(double(n) * kConvertRate / f.sample_rate)) + 256;
    out.channels.assign(output_channels, std::vector<float>(size_t(capacity)));
    std::vector<uint8_t*> dst(output_channels);
    std::vector<const uint8_t*> src(output_channels);
    for (int c = 0; c < output_channels; ++c) {
        dst[c] = reinterpret_cast<uint8_t*>(out.channels[c].data());
        src[c] = reinterpret_cast<const uint8_t*>(mapped[c].data());
    }
    // No flush: the resampler keeps its history for the next buffer.
    int got = swr_convert(converter->swr.get(), dst.data(), int(capacity), src.data(), int(n));
    if (got < 0) {
        error = "Audio conversion failed";
        return std::nullopt;
    }
    // The count varies from call to call and may be 0 while the resampler fills; that still
    // returns a result, with empty channels.
    out.frames = got;
    for (auto& ch : out.channels) ch.resize(size_t(got));
    return out;
}

}  // namespace virodada::media
