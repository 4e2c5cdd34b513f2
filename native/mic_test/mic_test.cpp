/*
 * Records a microphone into a bounded buffer that the caller polls, and plays back a WAV the
 * caller hands in. The capture callback passes each buffer to a serial queue, where captured
 * converts it and appends channel 0 to pending; vd_mic_test_read takes samples from the front. The
 * first failure is kept, and reads then return -1. mu guards pending and failure while playerMu
 * guards the player, so playback and reads don't hold each other up. vd_mic_test_stop ends capture
 * alone, and vd_mic_test_free must be the last call on a handle.
 */
#include "native/core/error_buffer.hpp"
#include "native/mic_test/mic_test.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/lines.hpp"
#include "mics/mics.hpp"
#include "native/core/queue.hpp"
#include "native/writer/convert_audio.hpp"
#include "platform/sound/microphone.hpp"

using namespace virodada;
using namespace virodada::media;

namespace {

constexpr const char* kQueueLabel = "virodada.mic-test";
constexpr const char* kUnavailable = "Selected microphone is unavailable. Reconnect it or choose another microphone.";
constexpr const char* kOpenFailed = "Could not open the selected microphone.";
constexpr const char* kStartFailed = "Could not start the selected microphone.";
constexpr const char* kBehind = "Microphone test could not keep up. Try again.";
constexpr const char* kPlayFailed = "Could not play the microphone test.";

// Builds the value byte by byte, so alignment and host byte order don't matter: 44 AC 00 00 gives
// 44100.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

struct Wav {
    uint32_t channels = 0, rate = 0;
    std::vector<int16_t> pcm;
};

// Accepts RIFF/WAVE with 16-bit PCM, as the test builds it.
std::optional<Wav> parse_wav(const uint8_t* data, size_t size) {
    if (!data || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
        return std::nullopt;
    Wav w;
    bool format = false;
    size_t at = 12;
    while (at + 8 <= size) {
        uint32_t len = le32(data + at + 4);
        const uint8_t* body = data + at + 8;
        // The loop condition keeps this subtraction from wrapping. With size 100 and at 36, a
        // chunk may hold up to 56 bytes.
        if (len > size - at - 8) return std::nullopt;
        if (std::memcmp(data + at, "fmt ", 4) == 0) {
            // Format tag 1 is PCM, and offset 14 holds the bits per sample.
            if (len < 16 || le16(body) != 1 || le16(body + 14) != 16) return std::nullopt;
            w.channels = le16(body + 2);
            w.rate = le32(body + 4);
            format = w.channels > 0 && w.rate > 0;
        } else if (std::memcmp(data + at, "data", 4) == 0) {
            // A data chunk ahead of a usable format chunk is refused, since its samples would have
            // no rate or channel count.
            if (!format) return std::nullopt;
            // An odd last byte is dropped: 5 bytes give 2 samples.
            w.pcm.resize(len / 2);
            for (size_t i = 0; i < w.pcm.size(); ++i) w.pcm[i] = int16_t(le16(body + 2 * i));
            return w;
        }
        // Chunks are padded to an even length, so one of 5 bytes moves at by 14.
        at += 8 + len + (len & 1);
    }
    return std::nullopt;
}

}  // namespace

struct VDMicTest {
    std::unique_ptr<capture::AudioSource> session;
    std::unique_ptr<SerialQueue> queue;
    AudioConverterRef converter;  // on the queue only
    MicTestOptions options;

    std::mutex mu;
    std::vector<float> pending;
    std::string failure;

    std::mutex playerMu;
    std::unique_ptr<sound::Playback> player;

    // Queued tasks hold a raw pointer to this object and use mu and pending, so the queue has to
    // finish before any member is destroyed. Stopping the session first keeps new tasks from
    // arriving meanwhile.
    ~VDMicTest() {
        if (player) player->stop();
        if (session) session->stop();
        queue.reset();  // runs what is still queued, then ends
    }

    void captured(const SampleRef& s) {
        std::string error;
        // Converted before mu is taken, so a reader doesn't wait for the conversion.
        auto out = VDConvertAudio(*s, 1, converter, error);
        std::lock_guard lock(mu);
        if (!out) {
            if (!error.empty() && failure.empty()) failure = error;
            return;
        }
        if (!failure.empty()) return;
        // Checked before the insert, so pending can't pass the limit. A buffer that doesn't fit
        // sets a failure, and what was already pending is no longer handed out.
        if ((pending.size() + size_t(out->frames)) * sizeof(float) > kMicTestPendingBytes) {
            failure = kBehind;
            return;
        }
        pending.insert(pending.end(), out->channels[0].begin(), out->channels[0].end());
    }

    // Samples captured so far stay in pending and can still be read. Don't call this with mu held:
    // the queued tasks it waits for take mu.
    void stop_capture() {
        if (session) session->stop();  // no capture callback runs after this
        if (queue) queue->sync([] {});  // and none of its work waits
    }
};

namespace virodada::media {

VDMicTest* open_mic_test(const std::string& device_id, const MicTestOptions& options, std::string& error) {
    auto test = std::make_unique<VDMicTest>();
    test->options = options;
    sound::CaptureSettings settings;
    settings.stream_name = "Virodada microphone test";
    if (!mics::is_default_id(device_id)) {
        auto inv = options.sound->inventory();
        if (!inv) {
            error = fmt::format("{:#}", inv.error());
            return nullptr;
        }
        if (std::none_of(inv->sources.begin(), inv->sources.end(),
                         [&](const sound::Source& s) { return s.name == device_id; })) {
            error = kUnavailable;
            return nullptr;
        }
        settings.source = device_id;
    }
    // The take's own rule for the default input, so the test hears what a
    // take would record, or says there is no microphone as the take does.
    auto session = sound::open_microphone(*options.sound, settings, host_clock());
    if (!session) {
        if (session.error().kind() == sound::kNoMicrophone) {
            error = kUnavailable;
            return nullptr;
        }
        error = fmt::format("{:#}", session.error());
        if (error.empty()) error = kOpenFailed;
        return nullptr;
    }
    test->session = std::move(*session);
    // Must exist before start, since the capture callback posts to it.
    test->queue = std::make_unique<SerialQueue>(kQueueLabel);
    VDMicTest* t = test.get();
    auto started = t->session->start(
        [t](const capture::AudioBuffer& b) {
            auto s = capture::to_sample(b);
            // Conversion is left to the queue so the callback returns quickly.
            t->queue->async([t, s] { t->captured(s); });
        },
        [t](const Error& e) {
            std::string text = fmt::format("{:#}", e);
            std::lock_guard lock(t->mu);
            if (t->failure.empty()) t->failure = text;
        });
    if (!started) {
        virodada::linef("virodada: microphone test: {:#}", started.error());
        error = started.error().kind() == sound::kNoMicrophone ? kUnavailable : kStartFailed;
        return nullptr;
    }
    return test.release();
}

}  // namespace virodada::media

VDMicTest* vd_mic_test_open(const char* device_id, char* error, size_t error_size) {
    std::string why;
    VDMicTest* t = open_mic_test(device_id ? device_id : "", {}, why);
    if (!t) ::virodada::media::write_error_text(error, error_size, why);
    return t;
}

// Doesn't wait for audio: returns the number of samples copied, 0 when none are pending, or -1 on
// a failure or bad argument. With 1000 pending and max 480 it returns 480 and leaves 520 for the
// next call.
int64_t vd_mic_test_read(VDMicTest* test, float* dst, size_t max, char* error, size_t error_size) {
    if (!test || (!dst && max > 0)) return -1;
    std::lock_guard lock(test->mu);
    if (!test->failure.empty()) {
        ::virodada::media::write_error_text(error, error_size, test->failure);
        return -1;
    }
    size_t n = std::min(max, test->pending.size());
    std::copy_n(test->pending.begin(), n, dst);
    test->pending.erase(test->pending.begin(), test->pending.begin() + ptrdiff_t(n));
    return int64_t(n);
}

void vd_mic_test_stop(VDMicTest* test) {
    if (test) test->stop_capture();
}

bool vd_mic_test_play(VDMicTest* test, const uint8_t* wav, size_t size, char* error, size_t error_size) {
    if (!test) return false;
    std::lock_guard lock(test->playerMu);
    // Stopped before the WAV is checked, so a refused WAV also ends the previous playback.
    if (test->player) test->player->stop();
    auto parsed = parse_wav(wav, size);
    if (!parsed) {
        ::virodada::media::write_error_text(error, error_size, kPlayFailed);
        return false;
    }
    // Opened on the first play and kept for later ones.
    if (!test->player) {
        auto p = test->options.sound->open_playback();
        if (!p) {
            std::string why = fmt::format("{:#}", p.error());
            ::virodada::media::write_error_text(error, error_size, why.empty() ? kPlayFailed : why);
            return false;
        }
        test->player = std::move(*p);
    }
    if (auto r = test->player->play(std::move(parsed->pcm), parsed->channels, parsed->rate,
                                    test->options.playback_sink);
        !r) {
        std::string why = fmt::format("{:#}", r.error());
        ::virodada::media::write_error_text(error, error_size, why.empty() ? kPlayFailed : why);
        return false;
    }
    return true;
}

bool vd_mic_test_playing(VDMicTest* test) {
    if (!test) return false;
    std::lock_guard lock(test->playerMu);
    return test->player && test->player->playing();
}

void vd_mic_test_free(VDMicTest* test) {
    if (!test) return;
    {
        // This lock has its own block because delete destroys the mutex, which must be released by
        // then.
        std::lock_guard lock(test->playerMu);
        if (test->player) test->player->stop();
    }
    test->stop_capture();
    delete test;
}
