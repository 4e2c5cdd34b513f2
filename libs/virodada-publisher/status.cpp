/*
 * Reports publishing progress as JSON lines, written by one thread that takes messages from a
 * shared queue. Notifiers push states and notices into the Channel; the thread takes them in order
 * and, when none come, works on a one-second tick. Writer keeps the current state and the rate
 * samples, scrubs texts and formats the line from the atomic counters. Reporter::stop queues a
 * last message and waits a limited time for the answer; the thread also ends when the queue is
 * empty and no Notifier is left.
 */
#include "libs/virodada-publisher/status.hpp"

#include <nlohmann/json.hpp>

#include "base/thread.hpp"
#include "libs/virodada-publisher/fatal.hpp"
#include "libs/virodada-publisher/text.hpp"
#include "base/sys/sys.hpp"

namespace virodada_publisher::status {

using namespace std::chrono_literals;

// The mutex guards both queue and senders. The condition variable signals a new message or the
// departure of the last sender.
class Channel {
public:
    std::mutex m;
    std::condition_variable cv;
    std::deque<Msg> queue;
    int senders = 0;
};

namespace {
constexpr auto kTick = 1s;
constexpr auto kRateWindow = 2s;
constexpr auto kMinSpan = 200ms;

// The ellipsis takes three more bytes, so a cut text can reach 515 bytes before JSON escaping.
std::string cut(const std::string& s) {
    if (s.size() <= kMaxTextBytes) return s;
    return std::string(text::prefix_on_boundary(s, kMaxTextBytes)) + "…";
}

void write_line(int fd, const std::string& l) { (void)virodada::sys::write_all(fd, l); }

// Has no lock of its own: spawn uses it before the thread starts, and afterwards only the thread
// touches it.
class Writer {
public:
    Writer(int fd, std::shared_ptr<Counters> c, std::shared_ptr<const secret::Redactor> r)
        : fd_(fd), counters_(std::move(c)), redactor_(std::move(r)) {}

    void emit(const std::optional<std::string>& error, const std::optional<std::string>& notice) {
        auto now = Clock::now();
        uint64_t rate = kbps(now);
        // Scrubbing comes before line() cuts the text; the other way round, a key lying across the
        // cut would no longer match and its first part would be printed.
        auto clean = [&](const std::optional<std::string>& t) -> std::optional<std::string> {
            if (!t) return std::nullopt;
            return redactor_->scrub(*t);
        };
        write_line(fd_, line(state_, *counters_, rate, clean(error), clean(notice), first_));
        first_ = false;
    }
    uint64_t kbps(Clock::time_point now) {
        return meter_.kbps(now, counters_->bytes_sent.load(), state_ == State::Live);
    }
    State state_ = State::Connecting;
    bool first_ = true;

private:
    int fd_;
    std::shared_ptr<Counters> counters_;
    std::shared_ptr<const secret::Redactor> redactor_;
    RateMeter meter_;
};
}  // namespace

const char* state_word(State s) {
    switch (s) {
        case State::Connecting: return "connecting";
        case State::Live: return "live";
        case State::Reconnecting: return "reconnecting";
        case State::Stopped: return "stopped";
    }
    return "stopped";
}

std::string line(State state, const Counters& c, uint64_t kbps, const std::optional<std::string>& error,
                 const std::optional<std::string>& notice, bool first) {
    // nlohmann's objects keep their keys in byte order, which the line format wants.
    nlohmann::json j = nlohmann::json::object();
    j["audio_sent"] = c.audio_sent.load();
    j["dropped"] = c.dropped.load();
    j["dropped_audio"] = c.dropped_audio.load();
    if (error) j["error"] = cut(*error);
    j["kbps"] = kbps;
    if (notice) j["notice"] = cut(*notice);
    if (first) j["protocol"] = 1;
    int64_t rtt = c.rtt_ms.load();
    // A negative value stands for "not known" and becomes null.
    j["rtt_ms"] = rtt < 0 ? nlohmann::json(nullptr) : nlohmann::json(rtt);
    j["state"] = state_word(state);
    j["video_sent"] = c.video_sent.load();
    // The replace handler turns invalid UTF-8 into a replacement character, where the default
    // would throw. Indent -1 keeps the object on one line.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// No Redactor is used here, so only addresses are shortened; a bare key in the text would pass
// through.
void write_early_stop(int fd, std::string_view t) {
    Counters zero;
    write_line(fd, line(State::Stopped, zero, 0, secret::redact_urls(t), std::nullopt, true));
}

// Keeps as its front the newest sample that is at least two seconds old. With samples at 0, 1, 2
// and 3 s, the one at 0 goes, because the one at 1 s already spans the window. Two samples stay
// even after a long gap.
void RateMeter::sample(Clock::time_point now, uint64_t bytes) {
    samples_.emplace_back(now, bytes);
    while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
}

// Bits per millisecond equal kilobits per second: 500000 bytes in 2000 ms give 2000. The sample is
// taken even when not live, so the window is up to date once the state changes.
uint64_t RateMeter::kbps(Clock::time_point now, uint64_t bytes, bool live) {
    sample(now, bytes);
    if (!live) return 0;
    auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - samples_.front().first);
    // A very short span would give wild figures, and with a single sample the span is 0 and the
    // division would fail.
    if (span < kMinSpan) return 0;
    return (bytes - samples_.front().second) * 8 / static_cast<uint64_t>(span.count());
}

Notifier::Notifier(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {
    std::lock_guard lock(ch_->m);
    ++ch_->senders;
}

// Delegates to the counting constructor, so a copy is one more sender.
Notifier::Notifier(const Notifier& o) : Notifier(o.ch_) {}

// Takes over the sender's place without changing the count; the emptied source is skipped by the
// destructor.
Notifier::Notifier(Notifier&& o) noexcept : ch_(std::move(o.ch_)) {}

Notifier::~Notifier() {
    if (!ch_) return;
    std::lock_guard lock(ch_->m);
    // Without this wake-up the thread would notice that the last sender has gone only at its next
    // tick.
    if (--ch_->senders == 0) ch_->cv.notify_all();
}

void Notifier::send(Msg m) const {
    std::lock_guard lock(ch_->m);
    ch_->queue.push_back(std::move(m));
    ch_->cv.notify_all();
}

void Notifier::state(State s, std::optional<std::string> error) const {
    send(Msg{Msg::Type::State, s, std::move(error), nullptr});
}

// The state here is a filler: the thread doesn't read it for a notice.
void Notifier::notice(std::string t) const { send(Msg{Msg::Type::Notice, State::Connecting, std::move(t), nullptr}); }

Reporter Reporter::spawn(int fd, std::shared_ptr<Counters> counters,
                         std::shared_ptr<const secret::Redactor> redactor) {
    auto ch = std::make_shared<Channel>();
    auto writer = std::make_shared<Writer>(fd, std::move(counters), std::move(redactor));
    writer->emit(std::nullopt, std::nullopt);
    Reporter r;
    // The reporter's own sender has to exist before the thread runs, or the thread could find no
    // senders and end at once.
    r.sender_.emplace(ch);
    try {
        // The thread shares ownership of channel and writer, so it can outlive the Reporter when
        // stop() detaches it.
        r.thread_ = virodada::spawn_named("status", [ch, writer] {
            try {
                auto next_tick = Clock::now() + kTick;
                std::unique_lock lock(ch->m);
                for (;;) {
                    if (ch->queue.empty()) {
                        if (ch->senders == 0) return;
                        // Only a timeout with a still empty queue counts as a tick; other wake-ups
                        // go round again. Adding a fixed step to next_tick keeps the ticks from
                        // drifting.
                        if (ch->cv.wait_until(lock, next_tick) == std::cv_status::timeout && ch->queue.empty()) {
                            next_tick += kTick;
                            // The lock is released while writing, so a slow reader of the
                            // descriptor doesn't hold up senders.
                            lock.unlock();
                            if (writer->state_ == State::Live || writer->state_ == State::Reconnecting) {
                                writer->emit(std::nullopt, std::nullopt);
                            } else {
                                // No line is due in this state, but the rate window still needs
                                // its sample.
                                writer->kbps(Clock::now());
                            }
                            lock.lock();
                        }
                        continue;
                    }
                    Msg m = std::move(ch->queue.front());
                    ch->queue.pop_front();
                    lock.unlock();
                    switch (m.type) {
                        case Msg::Type::State:
                            writer->state_ = m.state;
                            writer->emit(m.text, std::nullopt);
                            break;
                        case Msg::Type::Notice:
                            writer->emit(std::nullopt, m.text);
                            break;
                        case Msg::Type::Stop:
                            writer->state_ = State::Stopped;
                            writer->emit(m.text, std::nullopt);
                            // Answered after the write, so stop() can tell that the thread is
                            // about to end and join it. Messages queued behind this one are not
                            // written.
                            if (m.reply) m.reply->set_value();
                            return;
                    }
                    lock.lock();
                }
            } catch (...) {
                fatal("status thread");
            }
        });
    } catch (...) {
        fatal("spawn status thread");
    }
    return r;
}

void Reporter::stop(std::optional<std::string> error, std::chrono::milliseconds timeout) {
    if (!sender_) return;
    auto reply = std::make_shared<std::promise<void>>();
    auto done = reply->get_future();
    sender_->send(Msg{Msg::Type::Stop, State::Stopped, std::move(error), reply});
    if (done.wait_for(timeout) == std::future_status::ready) {
        if (thread_.joinable()) thread_.join();
    } else if (thread_.joinable()) {
        // The thread may be stuck in a write, and joining it would break the time limit.
        thread_.detach();
    }
    sender_.reset();
}

// A std::thread destroyed while joinable ends the process; stop() joins or detaches it first.
Reporter::~Reporter() {
    if (sender_) stop(std::nullopt, 500ms);
}

}  // namespace virodada_publisher::status
