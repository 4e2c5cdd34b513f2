/*
 * Records a fixed length of microphone audio on a detached worker thread, runs it through the
 * voice chain as it arrives, and plays the result back on request. The handle and the worker share
 * a command channel and a state block through shared pointers. Commands go to the worker through
 * the channel; levels, state and the failure text come back through the state block under its
 * mutex. The worker opens the device, captures, flushes the chain, builds the WAV, then waits for
 * Play or Stop. Dropping or replacing the handle sends Stop, and the worker frees the device
 * itself.
 */
#include "mic_test/mic_test.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/processor.hpp"
#include "base/thread.hpp"

namespace virodada::mic_test {

namespace {

constexpr size_t kErrorSize = 1024;
constexpr auto kIdleSleep = std::chrono::milliseconds(10);
// Each wait for a command in the playback loop lasts at most this long, so it also sets how soon
// the end of playback is noticed.
constexpr auto kCommandSlice = std::chrono::milliseconds(50);

void put_le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

float rms(std::span<const float> s) {
    // An empty span would otherwise divide zero by zero and give NaN.
    if (s.empty()) return 0;
    double e = 0;
    for (float x : s) e += double(x) * x;
    return float(std::sqrt(e / double(s.size())));
}

float peak(std::span<const float> s) {
    float p = 0;
    // The running peak must stay the first argument: std::max returns it when the comparison with
    // a NaN sample is false, so NaN samples are passed over.
    for (float x : s) p = std::max(p, std::fabs(x));
    return p;
}

}  // namespace

float level_db(float magnitude) {
    if (!(magnitude == magnitude)) return kFloorDb;  // NaN
    // The inner floor keeps log10 away from zero: silence gives -120 dB, which the clamp lifts to
    // -60. A magnitude of 0.5 gives about -6 dB, and anything above 1 reads as 0.
    float db = 20.0f * std::log10(std::max(magnitude, 1e-6f));
    return std::clamp(db, kFloorDb, 0.0f);
}

std::vector<uint8_t> build_wav(std::span<const float> samples) {
    // Two bytes per sample: 240000 samples make 480000 data bytes, a RIFF size field of 480036 and
    // a file of 480044 bytes.
    uint32_t data = uint32_t(samples.size() * 2);
    std::vector<uint8_t> out;
    out.reserve(44 + data);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put_le(out, 36 + data, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 1, 2);  // one channel
    put_le(out, media::kMicTestRate, 4);
    // Bytes per second, followed by bytes per frame and bits per sample; all three follow from one
    // 16-bit channel and must change together with it.
    put_le(out, media::kMicTestRate * 2, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put_le(out, data, 4);
    for (float x : samples) {
        int32_t v = 0;
        // NaN stays at the zero set above, since converting it to an integer is undefined. 0.5
        // becomes 16383 and -1.0 becomes -32767, so the scale is the same on both sides of zero.
        if (x == x) v = int32_t(std::clamp(x, -1.0f, 1.0f) * 32767.0f);  // truncated toward zero
        put_le(out, uint32_t(int16_t(std::clamp(v, -32768, 32767))), 2);
    }
    return out;
}

// ---- the device -------------------------------------------------------------

Result<Device> Device::open(const std::optional<std::string>& id, const media::MicTestOptions& options) {
    std::string why;
    VDMicTest* h = media::open_mic_test(id.value_or(""), options, why);
    if (!h) return fail(why);
    return Device(h);
}

Device::~Device() {
    if (handle_) vd_mic_test_free(handle_);
}

Result<size_t> Device::read(float* dst, size_t max) {
    char error[kErrorSize] = {};
    int64_t n = vd_mic_test_read(handle_, dst, max, error, sizeof error);
    if (n < 0) return fail(error);
    return size_t(n);
}

void Device::stop() { vd_mic_test_stop(handle_); }

Result<void> Device::play(const std::vector<uint8_t>& wav) {
    char error[kErrorSize] = {};
    if (!vd_mic_test_play(handle_, wav.data(), wav.size(), error, sizeof error)) return fail(error);
    return {};
}

bool Device::playing() { return vd_mic_test_playing(handle_); }

// ---- the worker ---------------------------------------------------------------

struct Shared {
    // Guards both fields below, which the worker writes and the view reads from another thread.
    mutable std::mutex mu;
    Snapshot snapshot;
    bool ended = false;

    void set_state(State s) {
        std::lock_guard lock(mu);
        snapshot.state = s;
    }
};

// Commands from the view. A closed channel (the `Test` dropped) reads as Stop.
struct Test::Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Command> queue;
    bool closed = false;

    void send(Command c) {
        {
            std::lock_guard lock(mu);
            // Commands sent after the close are dropped, so send_stop has to queue its Stop first.
            if (closed) return;
            queue.push_back(c);
        }
        cv.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mu);
            closed = true;
        }
        cv.notify_all();
    }
    // None when nothing came within `wait`.
    std::optional<Command> receive(std::chrono::milliseconds wait) {
        std::unique_lock lock(mu);
        // A wait of zero tests the condition once and returns, which lets the capture loop poll
        // without pausing.
        cv.wait_for(lock, wait, [&] { return closed || !queue.empty(); });
        // The queue is emptied before the closed flag counts, so a Play sent before the Stop is
        // still handed out first.
        if (!queue.empty()) {
            Command c = queue.front();
            queue.pop_front();
            return c;
        }
        if (closed) return Command::Stop;
        return std::nullopt;
    }
};

namespace {

Result<void> run(const std::optional<std::string>& microphone, const effects::AudioEffects& effects,
                 Test::Channel& commands, Shared& shared, const Options& options) {
    // Released on every way out, which frees the microphone.
    Device device = TRY(Device::open(microphone, options.device));
    audio::Processor chain(audio::VoiceSettings{effects.noise_reduction, effects.voice_isolation, effects.auto_level});
    std::vector<float> recording;
    recording.reserve(kTestSamples + audio::Processor::kDelay);
    std::vector<float> chunk(kReadChunk);
    const media::Clock& clock = *options.clock;
    const int64_t start = clock.now_ns();
    int64_t last = start;
    shared.set_state(State::Listening);

    while (recording.size() < kTestSamples) {
        // A Play that arrives during capture is taken off the queue here and ignored. Stop returns
        // success, so the state does not turn to Failed.
        if (auto c = commands.receive(std::chrono::milliseconds(0)); c == Command::Stop) return {};
        int64_t now = clock.now_ns();
        if (now - start >= kListenLimitNs) return fail(kInterrupted);
        size_t n = TRY(device.read(chunk.data(), chunk.size()));
        if (n == 0) {
            // Silence is timed from the last read that returned samples, or from the start if none
            // has. The limit on the whole capture is checked separately above, so a slow trickle
            // of audio ends too.
            if (now - last >= kSilenceLimitNs) return fail(kNoAudio);
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        last = clock.now_ns();
        // Cuts the last chunk to fit. With full reads, 58 chunks of 4096 make 237568 samples, and
        // the next one contributes 2432.
        n = std::min<size_t>(n, kTestSamples - recording.size());
        std::span<const float> dry(chunk.data(), n);
        // Held to the end of the pass, so a reader sees the levels and the sample count of the
        // same chunk.
        std::lock_guard lock(shared.mu);
        shared.snapshot.input_db = level_db(rms(dry));
        size_t at = recording.size();
        recording.insert(recording.end(), dry.begin(), dry.end());
        // Taken after the insert, which could move the buffer. The chain works in place on this
        // copy, while dry still points at the untouched input in chunk.
        std::span<float> wet(recording.data() + at, n);
        chain.process(wet);
        shared.snapshot.output_db = level_db(rms(wet));
        shared.snapshot.peak_db = std::max(shared.snapshot.peak_db, level_db(peak(wet)));
        shared.snapshot.samples = recording.size();
    }
    device.stop();

    // The chain runs a fixed delay behind: push it out with silence and drop
    // as much from the front, so the test lines up with what was said.
    std::span<const float> test(recording);
    if (size_t delay = chain.delay(); delay > 0) {
        size_t at = recording.size();
        recording.resize(at + delay, 0.0f);
        chain.process(std::span<float>(recording.data() + at, delay));
        // Taken again after the resize. Skipping delay samples of a recording that is delay
        // samples longer leaves exactly kTestSamples.
        test = std::span<const float>(recording.data() + delay, kTestSamples);
    }
    const std::vector<uint8_t> wav = build_wav(test);
    shared.set_state(State::Ready);

    bool playing = false;
    for (;;) {
        auto c = commands.receive(kCommandSlice);
        if (c == Command::Stop) return {};
        if (c == Command::Play) {
            // Runs for a repeated Play as well, which restarts playback from the same WAV. A
            // failure here ends the worker as Failed.
            TRY(device.play(wav));
            playing = true;
            shared.set_state(State::Playing);
        } else if (playing && !device.playing()) {
            playing = false;
            shared.set_state(State::Ready);
        }
    }
}

}  // namespace

// ---- the handle ------------------------------------------------------------

Test Test::start(std::optional<std::string> microphone, effects::AudioEffects effects, Options options) {
    Test t;
    t.commands_ = std::make_shared<Channel>();
    t.shared_ = std::make_shared<Shared>();
    t.microphone_ = microphone;
    t.effects_ = effects;
    if (!options.clock) options.clock = media::host_clock();
    // The worker holds its own references to the channel and the state, so both stay valid after
    // the handle is gone; that is what allows the detach.
    spawn_named("virodada-mic-test", [commands = t.commands_, shared = t.shared_, microphone = std::move(microphone),
                                      effects, options = std::move(options)] {
        auto r = run(microphone, effects, *commands, *shared, options);
        std::lock_guard lock(shared->mu);
        if (!r) {
            shared->snapshot.state = State::Failed;
            shared->snapshot.message = r.error().message();
        }
        // Set under the same lock as the failure, so whoever sees ended also sees the final state.
        // run has returned by now and its device is released.
        shared->ended = true;
    }).detach();
    return t;
}

void Test::send_stop() {
    if (!commands_) return;
    commands_->send(Command::Stop);
    commands_->close();
    // Makes a second call do nothing, as it does for a handle that was moved from.
    commands_.reset();
}

Test& Test::operator=(Test&& other) noexcept {
    if (this != &other) {
        // The old worker must be told first: it keeps its own reference to the channel, so
        // overwriting the pointer alone would leave it running.
        send_stop();
        commands_ = std::move(other.commands_);
        shared_ = std::move(other.shared_);
        microphone_ = std::move(other.microphone_);
        effects_ = other.effects_;
    }
    return *this;
}

Test::~Test() { send_stop(); }

Snapshot Test::snapshot() const { return watch().snapshot(); }

void Test::play() {
    if (commands_) commands_->send(Command::Play);
}

Test::Watch Test::watch() const { return Watch{shared_}; }

Snapshot Test::Watch::snapshot() const {
    // A handle that was moved from has no state block and reports the defaults.
    if (!shared) return {};
    std::lock_guard lock(shared->mu);
    return shared->snapshot;
}

bool Test::Watch::ended() const {
    if (!shared) return true;
    std::lock_guard lock(shared->mu);
    return shared->ended;
}

}  // namespace virodada::mic_test
