#pragma once
// Turns the samples of one canonical WAV into timed text segments: the Silero
// detector finds speech in 512-sample windows, each closed speech segment is
// cut out of a 22-second ring with 300 ms of pre-roll and recognised by the
// offline NeMo transducer, and long speech is split by force near 20 s.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "libs/virodada-transcriber/events.hpp"
#include "libs/virodada-transcriber/input.hpp"
#include "libs/virodada-transcriber/sherpa_onnx.hpp"

namespace virodada_transcriber::engine {

namespace fs = std::filesystem;
using virodada::Result;

inline constexpr size_t kWindow = 512;
inline constexpr uint64_t kRingSamples = 352'000;
inline constexpr uint64_t kPreRoll = 4'800;
inline constexpr uint64_t kSpeechStartLead = 3'136;
inline constexpr uint64_t kForcedSplit = 319'488;  // 39 × 8192 samples, 19.968 s
inline constexpr uint64_t kProgressStep = 80'000;

class Ring {
public:
    Ring() : samples_(kRingSamples, 0.0f) {}
    void push(const float* s, size_t n);
    uint64_t written() const { return written_; }
    // The samples at absolute positions [start, end); they must still be held.
    std::vector<float> copy(uint64_t start, uint64_t end) const;

private:
    std::vector<float> samples_;
    uint64_t written_ = 0;
};

class Engine {
public:
    static Result<Engine> create(const fs::path& model_dir);

    Result<void> run(input::Wav& wav, events::Events& events, const std::atomic<bool>& stop);

private:
    struct RecognizerDeleter {
        void operator()(const SherpaOnnxOfflineRecognizer* r) const { SherpaOnnxDestroyOfflineRecognizer(r); }
    };
    struct DetectorDeleter {
        void operator()(const SherpaOnnxVoiceActivityDetector* d) const {
            SherpaOnnxDestroyVoiceActivityDetector(d);
        }
    };

    Result<void> drain(const Ring& ring, uint64_t base, uint64_t total, uint64_t* last_end,
                       events::Events& events);
    Result<void> recognise(const Ring& ring, uint64_t start, uint64_t end, events::Events& events);

    std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDeleter> recognizer_;
    std::unique_ptr<const SherpaOnnxVoiceActivityDetector, DetectorDeleter> detector_;
};

}  // namespace virodada_transcriber::engine
