#pragma once
// The microphone test the settings window runs: five seconds from the
// chosen microphone through the voice chain with the current audio effects,
// live levels while it listens, then the processed recording played back
// as often as asked. Nothing is written to disk and no setting changes.
//
// `Test::start` starts a worker thread; the view reads `snapshot` every
// frame and sends `play`; dropping the `Test` ends the worker (in any state)
// without waiting for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "effects/effects.hpp"
#include "native/core/clock.hpp"
#include "native/mic_test/mic_test.hpp"

namespace virodada::mic_test {

inline constexpr uint64_t kTestSamples = 240'000;  // 5 s at 48 kHz
inline constexpr size_t kReadChunk = 4096;
inline constexpr int64_t kListenLimitNs = 10'000'000'000;
inline constexpr int64_t kSilenceLimitNs = 3'000'000'000;
inline constexpr float kFloorDb = -60.0f;

inline constexpr const char* kInterrupted =
    "Microphone audio was interrupted. Check its connection and try again.";
inline constexpr const char* kNoAudio =
    "No audio arrived from the selected microphone. Check its connection and try again.";

enum class State { Opening, Listening, Ready, Playing, Failed };

struct Snapshot {
    State state = State::Opening;
    std::string message;  // with `Failed`
    uint64_t samples = 0;
    float input_db = kFloorDb;
    float output_db = kFloorDb;
    float peak_db = kFloorDb;
};

// 20·log10(max(x, 10⁻⁶)) clamped to −60…0 dB.
float level_db(float magnitude);

// The playback WAV: 48 kHz mono 16-bit PCM, little-endian.
std::vector<uint8_t> build_wav(std::span<const float> samples);

enum class Command { Play, Stop };

// The capture half over its flat entry points; releasing frees the handle.
class Device {
public:
    // An absent id is the default microphone.
    static Result<Device> open(const std::optional<std::string>& id, const media::MicTestOptions& options = {});
    Device(Device&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Device& operator=(Device&&) = delete;
    ~Device();

    Result<size_t> read(float* dst, size_t max);
    void stop();
    Result<void> play(const std::vector<uint8_t>& wav);
    bool playing();

private:
    explicit Device(VDMicTest* handle) : handle_(handle) {}
    VDMicTest* handle_;
};

// Where the test records and plays and the clock its time limits run on;
// tests point these elsewhere.
struct Options {
    media::MicTestOptions device;
    std::shared_ptr<const media::Clock> clock = media::host_clock();
};

struct Shared;

class Test {
public:
    static Test start(std::optional<std::string> microphone, effects::AudioEffects effects, Options options = {});
    Test(Test&&) noexcept = default;
    Test& operator=(Test&&) noexcept;
    ~Test();

    Snapshot snapshot() const;
    // Starts or restarts playback once the test is ready.
    void play();

    // Outlives the `Test`: whether its worker has ended, and its last snapshot.
    struct Watch {
        std::shared_ptr<Shared> shared;
        Snapshot snapshot() const;
        bool ended() const;
    };
    Watch watch() const;

    const std::optional<std::string>& microphone() const { return microphone_; }
    const effects::AudioEffects& effects() const { return effects_; }

    // The command channel the worker reads.
    struct Channel;

private:
    Test() = default;
    void send_stop();

    std::shared_ptr<Channel> commands_;
    std::shared_ptr<Shared> shared_;
    std::optional<std::string> microphone_;
    effects::AudioEffects effects_;
};

}  // namespace virodada::mic_test
