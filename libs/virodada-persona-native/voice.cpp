/*
 * Turns speech samples into magnitude spectrograms and feeds them to two models, one giving a
 * speaker embedding, the other re-voicing the speech from a source embedding to a target one.
 * Loading comes first and hands over both sessions; the embeddings computed here have the form
 * conversion takes. Both operations check their input, build the spectrogram, run their session so
 * that a stop can interrupt it, and check the output's size and finiteness before returning it. A
 * session serves one thread at a time, so two calls of the same operation on one object must not
 * overlap.
 */
#include "libs/virodada-persona-native/voice.hpp"

#include <algorithm>
#include <cmath>

#include <complex>

namespace virodada_persona_native::voice {

using virodada::Error;
using virodada::fail;
using virodada::failf;

namespace {

constexpr size_t kFft = 1'024;
// Half of what a window exceeds a hop by, (1024 - 256) / 2, so frame t is centred on sample 256t +
// 128, the middle of its own hop.
constexpr size_t kPad = 384;
constexpr const char* kConvention =
    "voice input must be finite normalized 22050 Hz PCM between 1024 samples and 15 seconds";

// An unnormalised radix-2 transform of 1,024 points, planned once per
// spectrogram: twiddles and the bit-reversed order.
class Fft {
public:
    Fft() : twiddle_(kFft / 2), order_(kFft) {
        for (size_t k = 0; k < kFft / 2; ++k)
            twiddle_[k] = std::polar(1.0f, float(-2.0 * M_PI * double(k) / double(kFft)));
        size_t bits = 0;
        while ((size_t(1) << bits) < kFft) ++bits;
        for (size_t i = 0; i < kFft; ++i) {
            size_t r = 0;
            // Mirrors the 10 index bits: 1 goes to 512 and 3 to 768. Input scattered this way lets
            // the butterflies work in place and leave the bins in natural order.
            for (size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
            order_[i] = r;
        }
    }

    // The first 513 bins of the transform of 1,024 real samples.
    void forward(const float* in, std::complex<float>* bins) {
        work_.resize(kFft);
        for (size_t i = 0; i < kFft; ++i) work_[order_[i]] = {in[i], 0.0f};
        // Each pass joins pairs of transforms of len / 2 points into transforms of len points. The
        // twiddle table is made for 1,024 points, so shorter passes stride through it: len 4 uses
        // entries 0 and 256.
        for (size_t len = 2; len <= kFft; len <<= 1) {
            size_t step = kFft / len;
            for (size_t start = 0; start < kFft; start += len)
                for (size_t j = 0; j < len / 2; ++j) {
                    std::complex<float> t = twiddle_[j * step] * work_[start + j + len / 2];
                    std::complex<float> u = work_[start + j];
                    work_[start + j] = u + t;
                    work_[start + j + len / 2] = u - t;
                }
        }
        // Real input makes the upper bins complex conjugates of the lower ones, so bins 0 to 512
        // hold everything.
        std::copy_n(work_.begin(), kBins, bins);
    }

private:
    std::vector<std::complex<float>> twiddle_;
    std::vector<size_t> order_;
    std::vector<std::complex<float>> work_;
};

bool follows_convention(std::span<const float> s) {
    if (s.size() < kMinCall || s.size() > kMaxCall) return false;
    // Peaks up to 1.1 are let through, a little over full scale; NaN and infinities would
    // otherwise spread through the transform into the model.
    for (float x : s)
        if (!std::isfinite(x) || std::fabs(x) > 1.1f) return false;
    return true;
}

bool all_finite(std::span<const float> s) {
    for (float x : s)
        if (!std::isfinite(x)) return false;
    return true;
}

// Reflection at both ends: index -k reads sample k, n - 1 + k reads n - 1 - k.
float reflected(std::span<const float> s, int64_t i) {
    int64_t n = int64_t(s.size());
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
    return s[size_t(i)];
}

}  // namespace

Result<std::pair<size_t, std::vector<float>>> spectrogram(std::span<const float> samples,
                                                          const Checkpoint& checkpoint) {
    // The first frame starts at index -384, which reflects to sample 384, so 385 samples are the
    // least that keep a single reflection in bounds. The last frame reaches at most n + 383, which
    // reflects to n - 385.
    if (samples.size() < kPad + 1) return fail("voice input too short for reflection padding");
    Fft fft;
    std::vector<float> window(kFft);
    for (size_t i = 0; i < kFft; ++i)
        window[i] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * float(i) / float(kFft));
    // Equals the whole hops in the input: 1,024 samples give 4 frames, and so do 1,279.
    size_t frames = (samples.size() - kHop) / kHop + 1;
    std::vector<float> out(kBins * frames);
    std::vector<float> in(kFft);
    std::vector<std::complex<float>> spectrum(kBins);
    for (size_t t = 0; t < frames; ++t) {
        TRY(checkpoint());
        int64_t start = int64_t(kHop * t) - int64_t(kPad);
        for (size_t i = 0; i < kFft; ++i) in[i] = reflected(samples, start + int64_t(i)) * window[i];
        fft.forward(in.data(), spectrum.data());
        for (size_t k = 0; k < kBins; ++k) {
            float re = spectrum[k].real(), im = spectrum[k].imag();
            // The small term keeps the root above zero: a silent bin comes out as 0.001.
            out[k * frames + t] = std::sqrt(re * re + im * im + 1e-6f);
        }
    }
    return std::pair{frames, std::move(out)};
}

Result<Voice> Voice::load(const fs::path& pack, const Checkpoint& checkpoint) {
    // Both models are hashed before the runtime is touched, and each is
    // loaded from the bytes that were hashed.
    auto extract_file = TRY(runtime::verify(pack / "tone_extract.onnx", runtime::pinned("tone_extract.onnx"),
                                            checkpoint, true));
    auto color_file = TRY(runtime::verify(pack / "tone_color.onnx", runtime::pinned("tone_color.onnx"), checkpoint,
                                          true));
    TRY(runtime::initialize(pack, checkpoint));
    runtime::SessionOptions options;
    options.intra_threads = 2;
    // Creating a session takes no checkpoint, so a stop is only noticed between these steps.
    TRY(checkpoint());
    auto extract = runtime::Session::create(extract_file.bytes, options);
    if (!extract) return std::unexpected(std::move(extract).error().add_context("load voice graph"));
    TRY(checkpoint());
    auto color = runtime::Session::create(color_file.bytes, options);
    if (!color) return std::unexpected(std::move(color).error().add_context("load voice graph"));
    return Voice(std::move(*extract), std::move(*color));
}

Result<std::vector<float>> Voice::embedding(std::span<const float> samples, const Checkpoint& checkpoint) {
    if (!follows_convention(samples)) return fail(kConvention);
    double energy = 0;
    for (float x : samples) energy += double(x) * x;
    // The mean square must reach 1e-7, an RMS level of about 0.0003, so near silence is refused
    // however long it lasts.
    if (samples.size() < kRate || energy / double(samples.size()) < 1e-7)
        return fail("Voice reference needs at least one second of audible speech");
    auto [frames, bins] = TRY(spectrogram(samples, checkpoint));
    // This model takes frames × bins, the transpose of what the spectrogram returns. The buffer
    // must outlive the run, because the input only refers to it.
    std::vector<float> frame_major(bins.size());
    for (size_t k = 0; k < kBins; ++k)
        for (size_t t = 0; t < frames; ++t) frame_major[t * kBins + k] = bins[k * frames + t];
    std::vector<runtime::Input> inputs{{"input", {1, int64_t(frames), int64_t(kBins)}, frame_major, {}}};
    auto outputs = TRY(runtime::cancellable(checkpoint, [&](ort::OrtRunOptions* o) { return extract_.run(inputs, o); }));
    if (outputs.empty() || outputs[0].tensor.values.size() != kEmbedding || !all_finite(outputs[0].tensor.values))
        return fail("invalid voice embedding");
    return std::move(outputs[0].tensor.values);
}

Result<std::vector<float>> Voice::convert(std::span<const float> samples, std::span<const float> source,
                                          std::span<const float> target, const Checkpoint& checkpoint) {
    if (!follows_convention(samples)) return fail(kConvention);
    if (source.size() != kEmbedding || target.size() != kEmbedding || !all_finite(source) || !all_finite(target))
        return fail("invalid source/target voice embedding");
    // Rounds up to whole hops so that no tail is lost to the frame count: 1,025 samples become
    // 1,280, hence 5 frames. The model must then return exactly that many samples.
    size_t padded = (samples.size() + kHop - 1) / kHop * kHop;
    std::vector<float> audio(samples.begin(), samples.end());
    audio.resize(padded, 0.0f);
    auto [frames, bins] = TRY(spectrogram(audio, checkpoint));
    const int64_t length[1] = {int64_t(frames)};
    const float tau[1] = {0.0f};
    std::vector<runtime::Input> inputs{
        {"audio", {1, int64_t(kBins), int64_t(frames)}, bins, {}},
        {"audio_length", {1}, {}, length},
        {"src_tone", {1, int64_t(kEmbedding), 1}, source, {}},
        {"dest_tone", {1, int64_t(kEmbedding), 1}, target, {}},
        {"tau", {1}, tau, {}},
    };
    auto outputs = TRY(runtime::cancellable(checkpoint, [&](ort::OrtRunOptions* o) { return color_.run(inputs, o); }));
    size_t got = outputs.empty() ? 0 : outputs[0].tensor.values.size();
    // With no outputs the count is 0, which never equals the padded length, so the first output is
    // not touched.
    if (got != padded || !all_finite(outputs[0].tensor.values))
        return failf("invalid voice output: {} samples, expected {}", got, padded);
    // Drops the samples that answer the zero padding, restoring the caller's length.
    std::vector<float> result(outputs[0].tensor.values.begin(), outputs[0].tensor.values.begin() + samples.size());
    for (float& x : result) x = std::clamp(x, -1.0f, 1.0f);
    return result;
}

}  // namespace virodada_persona_native::voice
