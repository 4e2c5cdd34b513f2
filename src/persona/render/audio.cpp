/*
 * Decodes a take's microphone track into a raw float file, decodes a reference recording into
 * memory, and runs the voice model over both to produce a WAV file. Both decoders place chunks by
 * timestamp rather than by arrival, so pauses keep their length. The microphone goes through disk,
 * while the reference is held whole in a vector and is cut at the model's per-call limit. The raw
 * file is scratch, deleted once the result has been synced.
 */
#include "persona/render/audio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/sys/sys.hpp"
#include "libs/virodada-persona-native/recording.hpp"
#include "libs/virodada-persona-native/voice.hpp"

namespace virodada::persona::render::audio {

namespace {

constexpr uint64_t kRate = virodada_persona_native::voice::kRate;
constexpr uint64_t kReferenceLimit = virodada_persona_native::voice::kMaxCall;

// The chunk's first sample index on the take's timeline.
int64_t start_index(const media::Sample& s) {
    // Adding half the scale rounds to the nearest sample: value 1024 at scale 48000 is 470.4
    // samples and gives 470. The product is taken in 128 bits so that a large timestamp cannot
    // overflow.
    return int64_t((__int128(s.value) * int64_t(kRate) + s.scale / 2) / s.scale);
}

Result<void> write_at(int fd, uint64_t index, std::span<const float> samples) {
    std::vector<float> clamped(samples.begin(), samples.end());
    // The voice models take nothing beyond ±1.1, and a microphone can
    // deliver louder peaks: written clipped, a loud take still converts.
    for (float& x : clamped) x = std::clamp(x, -1.0f, 1.0f);
    std::vector<std::byte> bytes(clamped.size() * 4);
    std::memcpy(bytes.data(), clamped.data(), bytes.size());
    if (lseek(fd, off_t(index * 4), SEEK_SET) < 0) return fail_errno(errno);
    return sys::write_all(fd, bytes);
}

}  // namespace

// Adding half a million before dividing rounds: 30 us is 0.66 of a sample and gives 1.
uint64_t sample_count(uint64_t duration_us) {
    return uint64_t((unsigned __int128)duration_us * kRate + 500'000) / 1'000'000;
}

Result<fs::path> write_microphone(const fs::path& recording, uint32_t track, const fs::path& folder,
                                  uint64_t duration_us, const Checkpoint& checkpoint) {
    fs::path path = folder / kMicrophoneFile;
    uint64_t n = sample_count(duration_us);
    auto fd = TRY(context(sys::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), "create " + path.string()));
    // Extending the file fills it with zero bytes, which read as 0.0f, so stretches that no chunk
    // covers need no write.
    if (ftruncate(fd.get(), off_t(n * 4)) != 0)
        return std::unexpected(Error::from_errno(errno).add_context("size " + path.string()));
    auto reader = TRY(media::Reader::open(recording, track, true));
    int64_t written_end = 0;  // M: index after the last written sample
    for (;;) {
        auto sample = TRY(reader.next(checkpoint));
        if (!sample) break;
        int64_t s = start_index(*sample);
        auto pcm = TRY(sample->pcm());
        // Rounding can make neighbouring chunks collide by one sample, which is tolerated. With
        // 1000 samples written, a chunk at 999 loses its first sample below, and one at 998 fails.
        if (s + 1 < written_end) return fail("Decoded microphone timestamps overlap");
        if (s >= int64_t(n)) break;
        int64_t skip = std::max<int64_t>(0, written_end - s);
        if (skip >= int64_t(pcm.size())) continue;
        // Cuts the chunk at the take's end, so the file never grows past n samples.
        int64_t count = std::min<int64_t>(int64_t(n) - (s + skip), int64_t(pcm.size()) - skip);
        TRY(write_at(fd.get(), uint64_t(s + skip), std::span(pcm).subspan(size_t(skip), size_t(count))));
        written_end = s + skip + count;
    }
    return path;
}

Result<std::vector<float>> read_reference(const fs::path& reference, const Checkpoint& checkpoint) {
    std::vector<float> buffer;
    auto reader = TRY(media::Reader::open(reference, 0, true));
    for (;;) {
        auto sample = TRY(reader.next(checkpoint));
        if (!sample) break;
        int64_t s = start_index(*sample);
        if (s > int64_t(kReferenceLimit) - 1) break;
        auto pcm = TRY(sample->pcm());
        size_t take = std::min(pcm.size(), size_t(kReferenceLimit - uint64_t(s)));
        // Growing to the chunk's end zero-fills any gap before it. With no decoded audio the
        // result is empty.
        if (buffer.size() < size_t(s) + take) buffer.resize(size_t(s) + take, 0.0f);
        std::copy_n(pcm.begin(), take, buffer.begin() + s);
    }
    return buffer;
}

Result<fs::path> convert(const fs::path& recording, uint32_t track, const fs::path& reference,
                         const fs::path& voice_pack, const fs::path& folder, uint64_t duration_us,
                         const Checkpoint& checkpoint) {
    // The models first: a pack that is refused costs no decoding.
    auto voice = TRY(virodada_persona_native::voice::Voice::load(voice_pack, checkpoint));
    fs::path mic_path = TRY(write_microphone(recording, track, folder, duration_us, checkpoint));
    auto mic = TRY(sys::open(mic_path, O_RDONLY | O_CLOEXEC));
    auto ref = TRY(read_reference(reference, checkpoint));
    fs::path wav = folder / kVoiceFile;
    auto out = TRY(context(sys::open(wav, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), "create " + wav.string()));
    TRY(virodada_persona_native::recording::convert_recording(voice, mic.get(), sample_count(duration_us), ref,
                                                              out.get(), checkpoint));
    // Until this succeeds the microphone file stays, so an earlier failure leaves both files
    // behind, and another run in the same folder fails on the exclusive create.
    TRY(sys::fsync(out.get()));
    out.reset();
    mic.reset();
    TRY(sys::unlink(mic_path));
    return wav;
}

}  // namespace virodada::persona::render::audio
