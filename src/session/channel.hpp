/*
 * Passes values between threads through a queue in a `State` that both ends own together, so it
 * lives until the last end is gone. The mutex guards the queue, the count of senders and the
 * receiver's alive flag. Senders wake the receiver after a push and when they leave; the receiver
 * learns of the end only once the queue is empty.
 */
#pragma once
// An unbounded multi-producer channel: senders never block, the receiver
// waits with or without a time limit, and learns when every sender is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace virodada::session {

enum class RecvStatus { Got, Empty, Disconnected };

template <class T>
struct Received {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;
};

template <class T>
class Channel {
public:
    class Sender;
    class Receiver;
    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> items;
        // One for each `Sender` that holds this state: `make` leaves it at 1, a copy raises it to
        // 2, and a move does not change it.
        size_t senders = 0;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard lock(s_->mu);
            ++s_->senders;
        }
        // Goes through the counting constructor, so the copy keeps the channel connected by
        // itself.
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        // Takes its argument by value: a copy is already counted before `release` runs, so
        // assigning a sender to itself cannot bring the count to zero.
        Sender& operator=(Sender o) {
            release();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Sender() { release(); }

        // False when the receiver is gone; the value is then dropped.
        bool send(T value) const {
            if (!s_) return false;
            {
                std::lock_guard lock(s_->mu);
                if (!s_->receiver_alive) return false;
                s_->items.push_back(std::move(value));
            }
            // Notifies after unlocking, so the woken receiver need not wait for the mutex.
            s_->cv.notify_one();
            return true;
        }
        void reset() { release(); }

    private:
        void release() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->mu);
                --s_->senders;
            }
            // Wakes a waiting receiver even though nothing was queued; without this, `recv` would
            // sleep on after the last sender left.
            s_->cv.notify_all();
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            s_ = std::move(o.s_);
            return *this;
        }
        Receiver(const Receiver&) = delete;
        ~Receiver() { close(); }

        Received<T> try_recv() {
            std::lock_guard lock(s_->mu);
            return take_locked();
        }
        // Waits without a limit; Empty never comes back.
        Received<T> recv() {
            std::unique_lock lock(s_->mu);
            s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
            return take_locked();
        }
        Received<T> recv_timeout(std::chrono::nanoseconds limit) {
            std::unique_lock lock(s_->mu);
            // Running out of time is not a failure: `take_locked` then reports Empty, or Got if a
            // value came in at the last moment.
            s_->cv.wait_for(lock, limit, [&] { return !s_->items.empty() || s_->senders == 0; });
            return take_locked();
        }
        // Everything waiting, in order.
        std::deque<T> drain() {
            // An empty result does not tell whether senders remain; `try_recv` does.
            std::lock_guard lock(s_->mu);
            return std::exchange(s_->items, {});
        }

    private:
        // The caller must hold the mutex. Queued values come before the sender count, so those
        // sent just before the last sender left are still delivered, and Disconnected follows.
        Received<T> take_locked() {
            if (!s_->items.empty()) {
                Received<T> r{RecvStatus::Got, std::move(s_->items.front())};
                s_->items.pop_front();
                return r;
            }
            return {s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
        }
        // Drops unread values at once, as senders may keep the state alive much longer; from here
        // on `send` returns false.
        void close() {
            if (!s_) return;
            std::lock_guard lock(s_->mu);
            s_->receiver_alive = false;
            s_->items.clear();
        }
        std::shared_ptr<State> s_;
    };
};

}  // namespace virodada::session
