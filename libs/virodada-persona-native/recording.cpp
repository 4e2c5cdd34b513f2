/*
 * Reads a raw float recording a stretch at a time and writes it as 16-bit PCM in another voice.
 * After checking the lengths, convert_recording takes one embedding from the reference and one
 * from the loudest part of the input, then writes the header and converts block by block. Each
 * pass blends its start with the converted audio left over from the pass before. The header goes
 * out first, so the sample count must be final by then.
 */
#include "libs/virodada-persona-native/recording.hpp"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace virodada_persona_native::recording {

using virodada::fail;
using virodada::failf;

namespace {

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put_text(std::vector<uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

Result<void> write_pcm(int output, std::span<const float> samples) {
    std::vector<std::byte> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        auto v = uint16_t(to_pcm16(samples[i]));
        bytes[2 * i] = std::byte(v & 0xff);
        bytes[2 * i + 1] = std::byte(v >> 8);
    }
    return virodada::sys::write_all(output, bytes);
}

}  // namespace

int16_t to_pcm16(float x) {
    float c = std::clamp(x, -1.0f, 1.0f);
    // The same factor on both sides keeps the range symmetric: -1 gives -32767, and 0.5 gives
    // 16383.5, which rounds to 16384.
    return int16_t(std::round(double(c) * 32767.0));
}

std::vector<uint8_t> wav_header(uint32_t samples) {
    std::vector<uint8_t> h;
    // At kMaxWavSamples this is 4,294,967,258 and the RIFF size, 36 more, is 4,294,967,294; one
    // further sample would wrap the 32-bit field.
    uint32_t data = samples * 2;
    put_text(h, "RIFF");
    put32(h, data + 36);
    put_text(h, "WAVE");
    put_text(h, "fmt ");
    put32(h, 16);
    put16(h, 1);
    put16(h, 1);
    put32(h, uint32_t(voice::kRate));
    put32(h, uint32_t(voice::kRate * 2));
    put16(h, 2);
    put16(h, 16);
    put_text(h, "data");
    put32(h, data);
    return h;
}

Result<std::vector<float>> read(int input, uint64_t first, uint64_t count) {
    if (lseek(input, off_t(first * 4), SEEK_SET) < 0) return virodada::fail_errno(errno);
    std::vector<std::byte> bytes(count * 4);
    size_t done = 0;
    // A read may return less than asked, so this goes on until the buffer is full; callers get
    // `count` samples or an error.
    while (done < bytes.size()) {
        size_t n = TRY(virodada::sys::read(input, std::span(bytes).subspan(done)));
        if (n == 0) return fail("unexpected end of file");
        done += n;
    }
    std::vector<float> samples(count);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    return samples;
}

void crossfade(std::span<float> block, std::span<const float> tail) {
    size_t m = std::min(block.size(), tail.size());
    for (size_t i = 0; i < m; ++i) {
        // The weights sit at step centres: with two samples the new block counts 0.25, then 0.75.
        float w = (float(i) + 0.5f) / float(m);
        block[i] = block[i] * w + tail[i] * (1 - w);
    }
}

Result<void> convert_recording(voice::Voice& voice, int input, uint64_t n, std::span<const float> reference,
                               int output, const Checkpoint& checkpoint) {
    TRY(checkpoint());
    // Keeps 4 * n below from wrapping and matching a short file by accident.
    if (n > std::numeric_limits<uint64_t>::max() / 4) return fail("Audio too long");
    off_t end = lseek(input, 0, SEEK_END);
    if (end < 0) return virodada::fail_errno(errno);
    if (uint64_t(end) != 4 * n) return fail("Recording PCM length does not match its sample count");
    if (n > uint64_t(std::numeric_limits<int32_t>::max()))
        return failf("sample count {} does not fit a signed 32-bit integer", n);
    if (n > kMaxWavSamples) return fail("Audio exceeds WAV size limit");

    auto target = TRY(voice.embedding(reference, checkpoint));

    // The loudest whole second; an equal later one does not replace it.
    std::optional<uint64_t> loudest;
    // Lower than a sum of squares can be, so a silent recording still picks its first second.
    double loudest_sum = -1;
    for (uint64_t a = 0; a < n; a += kBlock) {
        TRY(checkpoint());
        uint64_t len = std::min(kBlock, n - a);
        auto block = TRY(read(input, a, len));
        for (uint64_t s = 0; s + voice::kRate <= len; s += voice::kRate) {
            double sum = 0;
            for (uint64_t i = s; i < s + voice::kRate; ++i) sum += double(block[i]) * block[i];
            if (sum > loudest_sum) {
                loudest_sum = sum;
                loudest = a + s;
            }
        }
    }
    if (!loudest) return fail("Recording needs at least one second of microphone audio");
    // Two seconds before the loudest one to two after it, cut at the ends: a peak at second 30
    // gives 28 to 33, one at second 1 gives 0 to 4.
    uint64_t from = *loudest >= 2 * voice::kRate ? *loudest - 2 * voice::kRate : 0;
    uint64_t to = std::min(n, *loudest + 3 * voice::kRate);
    auto source_samples = TRY(read(input, from, to - from));
    auto source = TRY(voice.embedding(source_samples, checkpoint));

    auto header = wav_header(uint32_t(n));
    TRY(virodada::sys::write_all(output, std::span(reinterpret_cast<const std::byte*>(header.data()), header.size())));
    std::vector<float> tail;
    for (uint64_t a = 0; a < n; a += kBlock) {
        TRY(checkpoint());
        uint64_t e = std::min(n, a + kBlock);
        uint64_t pre = std::min(a, kContext);
        uint64_t chunk_end = std::min(n, e + kContext);
        // For the second block of a long take, a is 220,500 and the read covers 198,450 to
        // 463,050. Samples 22,050 to 242,550 of the result are written; the last 22,050 become the
        // tail for the next block's head.
        auto chunk = TRY(read(input, a - pre, chunk_end - (a - pre)));
        size_t read_len = chunk.size();
        // Zeros fill a chunk too short for the model; read_len, taken before, keeps them out of
        // the output and the tail.
        if (chunk.size() < voice::kMinCall) chunk.resize(voice::kMinCall, 0.0f);
        auto converted = TRY(voice.convert(chunk, source, target, checkpoint));
        if (converted.size() < read_len) return fail("Converted voice is truncated");
        std::span<float> out(converted.data() + pre, e - a);
        crossfade(out, tail);
        size_t after = pre + (e - a);
        tail.assign(converted.begin() + ptrdiff_t(after), converted.begin() + ptrdiff_t(read_len));
        TRY(write_pcm(output, out));
    }
    TRY(checkpoint());
    return {};
}

}  // namespace virodada_persona_native::recording
