#pragma once
// The status lines on standard error: one compact JSON object per line,
// written by the thread "status" alone, plus the shared counters.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "libs/virodada-publisher/secret.hpp"

namespace virodada_publisher::status {

using Clock = std::chrono::steady_clock;

struct Counters {
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> dropped_audio{0};
    std::atomic<uint64_t> video_sent{0};
    std::atomic<uint64_t> audio_sent{0};
    std::atomic<uint64_t> bytes_sent{0};
    std::atomic<int64_t> rtt_ms{-1};
};

enum class State { Connecting = 0, Live = 1, Reconnecting = 2, Stopped = 3 };
const char* state_word(State s);

inline constexpr size_t kMaxTextBytes = 512;

// One line, with the line feed. Texts are used as given (already scrubbed);
// over 512 bytes they are cut at a character boundary and end in "…".
std::string line(State state, const Counters& c, uint64_t kbps, const std::optional<std::string>& error,
                 const std::optional<std::string>& notice, bool first);

// The single line of a start-up refusal, written without the thread.
void write_early_stop(int fd, std::string_view text);

// Send rate over a window of about two seconds.
class RateMeter {
public:
    void sample(Clock::time_point now, uint64_t bytes);
    uint64_t kbps(Clock::time_point now, uint64_t bytes, bool live);

private:
    std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
};

struct Msg {
    enum class Type { State, Notice, Stop };
    Type type;
    State state = State::Connecting;
    std::optional<std::string> text;
    std::shared_ptr<std::promise<void>> reply;
};

class Channel;

class Notifier {
public:
    explicit Notifier(std::shared_ptr<Channel> ch);
    Notifier(const Notifier& o);
    Notifier(Notifier&& o) noexcept;
    Notifier& operator=(const Notifier&) = delete;
    ~Notifier();

    void state(State s, std::optional<std::string> error = std::nullopt) const;
    void notice(std::string text) const;
    void send(Msg m) const;

private:
    std::shared_ptr<Channel> ch_;
};

class Reporter {
public:
    // Writes the first line ("connecting", protocol 1) at once, then starts
    // the thread.
    static Reporter spawn(int fd, std::shared_ptr<Counters> counters,
                          std::shared_ptr<const secret::Redactor> redactor);
    // A moved-from reporter has nothing left to stop.
    Reporter(Reporter&& o) noexcept : sender_(std::exchange(o.sender_, std::nullopt)), thread_(std::move(o.thread_)) {}
    ~Reporter();

    Notifier notifier() const { return *sender_; }
    // Writes the final "stopped" line; waits at most `timeout` for it.
    void stop(std::optional<std::string> error, std::chrono::milliseconds timeout);

private:
    Reporter() = default;
    std::optional<Notifier> sender_;
    std::thread thread_;
};

}  // namespace virodada_publisher::status
