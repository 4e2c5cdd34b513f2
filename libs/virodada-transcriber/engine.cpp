/*
 * Runs 16 kHz audio through a voice detector and a recogniser. run() feeds fixed windows both to
 * the detector and to a ring of recent samples; drain() takes finished speech spans from the
 * detector, turns their offsets into absolute positions and checks them; recognise() cuts the
 * audio from the ring and emits the text. Positions count samples from the start of the input, and
 * last_end carries the end of the previous span from one drain() to the next so that spans do not
 * overlap. An Engine comes from create(), which sets up both native objects.
 */
#include "libs/virodada-transcriber/engine.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/virodada-transcript-models/store.hpp"
#include "libs/virodada-transcriber/text.hpp"
#include "base/sys/cores.hpp"
#include "base/utf8.hpp"

namespace virodada_transcriber::engine {

using virodada::fail;

namespace {

Result<std::string> model_path(const fs::path& dir, const char* name) {
    std::string s = (dir / name).string();
    // The library takes paths as C strings it treats as UTF-8.
    if (!virodada::is_valid_utf8(s)) return fail("model path is not UTF-8");
    return s;
}

void log_line(const std::string& line) {
    std::fprintf(stderr, "virodada-transcriber: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

void Ring::push(const float* s, size_t n) {
    // A position maps to its slot modulo the ring size, so new samples overwrite the oldest ones;
    // position 352000 lands in slot 0 again.
    for (size_t i = 0; i < n; ++i) samples_[(written_ + i) % kRingSamples] = s[i];
    written_ += n;
}

std::vector<float> Ring::copy(uint64_t start, uint64_t end) const {
    std::vector<float> out;
    out.reserve(end - start);
    for (uint64_t p = start; p < end; ++p) out.push_back(samples_[p % kRingSamples]);
    return out;
}

Result<Engine> Engine::create(const fs::path& model_dir) {
    // The configs below keep only C string pointers into these strings, so the strings must live
    // until both native objects have been created.
    std::string encoder = TRY(model_path(model_dir, "encoder.int8.onnx"));
    std::string decoder = TRY(model_path(model_dir, "decoder.int8.onnx"));
    std::string joiner = TRY(model_path(model_dir, "joiner.int8.onnx"));
    std::string tokens = TRY(model_path(model_dir, "tokens.txt"));
    std::string vad = TRY(model_path(model_dir, "silero_vad.onnx"));

    // Zero-initialised, so that options not set here reach the C library as zero or null.
    SherpaOnnxOfflineRecognizerConfig rc{};
    rc.feat_config.sample_rate = 16'000;
    rc.feat_config.feature_dim = 80;
    rc.model_config.transducer.encoder = encoder.c_str();
    rc.model_config.transducer.decoder = decoder.c_str();
    rc.model_config.transducer.joiner = joiner.c_str();
    rc.model_config.tokens = tokens.c_str();
    // Two threads, or one where the process may use only one core.
    rc.model_config.num_threads = std::min(2, virodada::sys::usable_cores());
    rc.model_config.debug = 0;
    rc.model_config.provider = "cpu";
    // Named explicitly: without it the library reads the type from the
    // encoder's metadata and ends the process when that is missing.
    rc.model_config.model_type = "nemo_transducer";
    rc.max_active_paths = 4;
    rc.lm_config.scale = 1.0f;
    rc.blank_penalty = 0.0f;

    Engine e;
    e.recognizer_.reset(SherpaOnnxCreateOfflineRecognizer(&rc));
    if (!e.recognizer_) return fail("could not construct Parakeet recognizer");

    SherpaOnnxVadModelConfig vc{};
    vc.silero_vad.model = vad.c_str();
    vc.silero_vad.threshold = 0.6f;
    vc.silero_vad.min_silence_duration = 0.6f;
    vc.silero_vad.min_speech_duration = 0.1f;
    vc.silero_vad.window_size = static_cast<int32_t>(kWindow);
    vc.silero_vad.max_speech_duration = 20.0f;
    vc.sample_rate = 16'000;
    vc.num_threads = 1;
    vc.provider = "cpu";
    vc.debug = 0;
    e.detector_.reset(SherpaOnnxCreateVoiceActivityDetector(&vc, 30.0f));
    if (!e.detector_) return fail("could not construct Silero VAD");
    return e;
}

Result<void> Engine::run(input::Wav& wav, events::Events& events, const std::atomic<bool>& stop) {
    Ring ring;
    uint64_t last_progress = 0;
    // Position at which the detector last started counting from zero; its offsets are relative to
    // this.
    uint64_t base = 0;
    bool in_speech = false;
    uint64_t speech_start = 0;
    uint64_t last_end = 0;
    const uint64_t total = wav.total();
    int16_t pcm[kWindow];
    float window[kWindow];
    const auto* vad = detector_.get();

    for (;;) {
        TRY(virodada_transcript_models::check_cancel(stop));
        uint64_t remaining = total - wav.consumed();
        if (remaining == 0) break;
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, kWindow));
        TRY(wav.read_samples(pcm, n));
        // The last window is padded with silence to full size. Dividing by 32768 maps -32768 to
        // -1.0 and 32767 to just under 1.0.
        for (size_t i = 0; i < kWindow; ++i) window[i] = i < n ? pcm[i] / 32768.0f : 0.0f;
        // The ring must receive the window before drain() runs, because drain() rejects a span
        // that ends past what was written.
        ring.push(window, kWindow);
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, window, static_cast<int32_t>(kWindow));
        TRY(drain(ring, base, total, &last_end, events));

        if (SherpaOnnxVoiceActivityDetectorDetected(vad)) {
            uint64_t written = ring.written();
            // Detection lags the speech, so the start is set 3136 samples back, or at 0 near the
            // beginning of the input.
            if (!in_speech) speech_start = written < kSpeechStartLead ? 0 : written - kSpeechStartLead;
            // If speech is first detected at 16384, the start is 13248 and the split comes at
            // 332800, the first window end at least 319488 samples later.
            if (written - speech_start >= kForcedSplit) {
                log_line(fmt::format("forced span flush at sample {}", written));
                // The flush closes the open span so that drain() can collect it. That must happen
                // before the reset and while base still matches the detector's offsets.
                SherpaOnnxVoiceActivityDetectorFlush(vad);
                TRY(drain(ring, base, total, &last_end, events));
                SherpaOnnxVoiceActivityDetectorReset(vad);
                // After the reset the detector counts from zero again, so later offsets are
                // relative to this position.
                base = written;
                in_speech = false;
            } else {
                in_speech = true;
            }
        } else {
            in_speech = false;
        }

        // Windows are 512 samples, so the first report comes at 80384, not at exactly 80000.
        if (wav.consumed() - last_progress >= kProgressStep) {
            TRY(events.progress(wav.consumed()));
            last_progress = wav.consumed();
        }
    }

    // Speech that runs up to the end of the input is still open in the detector; flushing turns it
    // into a last span.
    SherpaOnnxVoiceActivityDetectorFlush(vad);
    TRY(drain(ring, base, total, &last_end, events));
    TRY(wav.finish());
    // Reports the final position unless the loop just did. Empty input needs its own test, since
    // last_progress then already equals total.
    if (last_progress != total || total == 0) TRY(events.progress(total));
    return {};
}

Result<void> Engine::drain(const Ring& ring, uint64_t base, uint64_t total, uint64_t* last_end,
                           events::Events& events) {
    const auto* vad = detector_.get();
    const uint64_t written = ring.written();
    // First position still in the ring: with 400000 samples written, it is 48000.
    const uint64_t oldest = written < kRingSamples ? 0 : written - kRingSamples;
    while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
        const SherpaOnnxSpeechSegment* seg = SherpaOnnxVoiceActivityDetectorFront(vad);
        // Only the offset and the count are kept from the segment, which is released at once; the
        // audio itself comes from the ring. A null segment becomes -1 and fails below.
        int32_t rel = seg ? seg->start : -1;
        int32_t count = seg ? seg->n : 0;
        if (seg) SherpaOnnxDestroySpeechSegment(seg);
        if (rel < 0) {
            SherpaOnnxVoiceActivityDetectorPop(vad);
            return fail("negative native span offset");
        }
        uint64_t start = 0;
        if (__builtin_add_overflow(base, static_cast<uint64_t>(rel), &start)) {
            return fail("native span offset overflow");
        }
        uint64_t end = 0;
        uint64_t len = count < 0 ? 0 : static_cast<uint64_t>(count);
        if (__builtin_add_overflow(start, len, &end)) return fail("native span length overflow");
        SherpaOnnxVoiceActivityDetectorPop(vad);
        if (start < *last_end) return fail("native span moved backwards");
        if (end > written) return fail("native span extends past input");
        if (len > kRingSamples) return fail("native span exceeded cap");
        // Skips empty spans and those that lie wholly in the silence padded after the input.
        if (len == 0 || start >= total) continue;

        // Pre-roll reaches 4800 samples back but not into the previous span: a start of 10000
        // gives 5200, or 8000 if the last span ended there.
        uint64_t span_start = std::max(start < kPreRoll ? 0 : start - kPreRoll, *last_end);
        // A span may run into the padding, so its end is cut to the real input length.
        uint64_t span_end = std::min(end, total);
        if (span_end <= span_start || span_end - span_start > kRingSamples) {
            return fail("invalid recognition span");
        }
        // The pre-roll can reach further back than the detector's span, so the ring is checked for
        // the extended start.
        if (span_start < oldest) return fail("recognition pre-roll fell out of bounded ring");
        *last_end = span_end;
        TRY(recognise(ring, span_start, span_end, events));
    }
    return {};
}

// Uses a fresh stream for each span, so no audio carries over from one span to the next.
Result<void> Engine::recognise(const Ring& ring, uint64_t start, uint64_t end, events::Events& events) {
    std::vector<float> samples = ring.copy(start, end);
    struct StreamDeleter {
        void operator()(const SherpaOnnxOfflineStream* s) const { SherpaOnnxDestroyOfflineStream(s); }
    };
    std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter> stream(
        SherpaOnnxCreateOfflineStream(recognizer_.get()));
    if (!stream) return fail("recognizer returned no result");
    SherpaOnnxAcceptWaveformOffline(stream.get(), 16'000, samples.data(), static_cast<int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(recognizer_.get(), stream.get());
    const char* json_text = SherpaOnnxGetOfflineStreamResultAsJson(stream.get());
    if (!json_text) return fail("recognizer returned no result");
    std::string recognised;
    // Stays false when the JSON does not parse or has no string under "text", and both cases end
    // in the same error.
    bool parsed = false;
    try {
        auto j = nlohmann::json::parse(json_text);
        if (auto it = j.find("text"); it != j.end() && it->is_string()) {
            recognised = it->get<std::string>();
            parsed = true;
        }
    } catch (const std::exception&) {
    }
    // Freed before the check below, so the failure return releases it too; the text has already
    // been copied out.
    SherpaOnnxDestroyOfflineStreamResultJson(json_text);
    if (!parsed) return fail("recognizer returned no result");
    std::string_view trimmed = text::trim(recognised);
    // A span without text is logged and skipped, not treated as a failure, so the run goes on.
    if (trimmed.empty()) {
        log_line(fmt::format("empty decoded span at samples {}..{}", start, end));
        return {};
    }
    return events.segment(start, end, trimmed);
}

}  // namespace virodada_transcriber::engine
