/*
 * Sender and Receiver share one heap State, whose mutex guards the queue, the sender count and the
 * receiver flag. A send appends to the queue and wakes the reader; a take removes the front item
 * and wakes a waiting sender. Either side announces its end by changing State under the lock and
 * then waking the other, so that a blocked call notices it.
 */
#pragma once
// A first-in-first-out channel from any number of senders to one receiver,
// bounded by a capacity or unbounded. It closes for the receiver when the
// last sender is gone, and for senders when the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace virodada {

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

enum class RecvStatus { Got, Empty, Disconnected };

template <class T>
struct Received {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;
};

template <class T>
class Channel {
    struct State {
        explicit State(size_t cap) : capacity(cap) {}
        std::mutex mu;
        std::condition_variable readable;
        std::condition_variable writable;
        std::deque<T> items;
        size_t capacity;
        size_t senders = 0;
        bool receiver_alive = true;
    };

public:
    class Sender;
    class Receiver;

    // With the default capacity senders never wait.
    static std::pair<Sender, Receiver> make(size_t capacity = kUnbounded) {
        auto s = std::make_shared<State>(capacity);
        // The Sender built here raises the count to 1 before the caller gets the pair, so a first
        // receive cannot take a new channel for a disconnected one.
        return {Sender(s), Receiver(s)};
    }

    class Sender {
    public:
        Sender() = default;
        // Goes through the counting constructor, so a copy is one more sender. A move takes over
        // the pointer and leaves the count as it was.
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        // The argument comes by value: a copy is already counted and a move needs no counting, so
        // only the old channel is released here. Copying a sender onto itself works, because o
        // holds its own count while the old one is dropped.
        Sender& operator=(Sender o) {
            release();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Sender() { release(); }

        // Waits for room; false when the receiver is gone (the value is then
        // dropped).
        bool send(T value) const {
            if (!s_) return false;
            {
                std::unique_lock lock(s_->mu);
                // With capacity 0 the test 0 < 0 never holds, so the call waits until the receiver
                // goes.
                s_->writable.wait(lock, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
                if (!s_->receiver_alive) return false;
                s_->items.push_back(std::move(value));
            }
            s_->readable.notify_one();
            return true;
        }
        // False when the channel is full or the receiver is gone.
        bool try_send(T value) const {
            if (!s_) return false;
            {
                std::lock_guard lock(s_->mu);
                if (!s_->receiver_alive || s_->items.size() >= s_->capacity) return false;
                s_->items.push_back(std::move(value));
            }
            s_->readable.notify_one();
            return true;
        }
        void reset() { release(); }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            if (!s_) return;
            std::lock_guard lock(s_->mu);
            ++s_->senders;
        }
        void release() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->mu);
                --s_->senders;
            }
            // Comes after the count has fallen, so a recv waiting on an empty queue wakes, sees no
            // senders and ends. s_ is reset last because it keeps State alive during the
            // notification.
            s_->readable.notify_all();
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            s_ = std::move(o.s_);
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        Received<T> try_recv() {
            std::lock_guard lock(s_->mu);
            return take_locked();
        }
        // Waits without a limit; Empty never comes back.
        Received<T> recv() {
            std::unique_lock lock(s_->mu);
            s_->readable.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
            return take_locked();
        }
        Received<T> recv_for(std::chrono::nanoseconds limit) {
            std::unique_lock lock(s_->mu);
            // When the limit passes with the queue empty and senders left, take_locked reports
            // Empty.
            s_->readable.wait_for(lock, limit, [&] { return !s_->items.empty() || s_->senders == 0; });
            return take_locked();
        }
        // Everything waiting, in order.
        std::deque<T> drain() {
            std::deque<T> out;
            {
                std::lock_guard lock(s_->mu);
                out = std::exchange(s_->items, {});
            }
            // Many places may open at once, so all waiting senders are woken; take_locked frees
            // one place and wakes one.
            s_->writable.notify_all();
            return out;
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        // Needs mu held. Queued items go before the disconnect: with two items left and no
        // senders, two calls give Got and the third gives Disconnected.
        Received<T> take_locked() {
            if (!s_->items.empty()) {
                Received<T> r{RecvStatus::Got, std::move(s_->items.front())};
                s_->items.pop_front();
                s_->writable.notify_one();
                return r;
            }
            return {s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
        }
        void close() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->mu);
                // Set under the same lock as the clear, so no send can append an item afterwards.
                s_->receiver_alive = false;
                s_->items.clear();
            }
            s_->writable.notify_all();
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };
};

}  // namespace virodada
