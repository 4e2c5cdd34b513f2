#pragma once
// A bounded first-in-first-out queue from any number of senders to one
// receiver. The queue closes for the receiver when the last sender is gone,
// and for senders when the receiver is gone.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace virodada::diag {

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    size_t capacity;
    size_t senders = 0;
    bool receiver = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        if (--s_->senders == 0) s_->readable.notify_all();
    }

    // Fails when the queue is full or the receiver is gone.
    bool try_send(T item) {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver || s_->items.size() >= s_->capacity) return false;
        s_->items.push_back(std::move(item));
        s_->readable.notify_one();
        return true;
    }

    // Waits for room; fails only when the receiver is gone.
    bool send(T item) {
        std::unique_lock lock(s_->mutex);
        s_->writable.wait(lock, [&] { return !s_->receiver || s_->items.size() < s_->capacity; });
        if (!s_->receiver) return false;
        s_->items.push_back(std::move(item));
        s_->readable.notify_one();
        return true;
    }

private:
    void attach() {
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        s_->receiver = false;
        s_->items.clear();
        s_->writable.notify_all();
    }

    // Waits for an item; none once the queue is empty and every sender gone.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mutex);
        s_->readable.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
        return pop();
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(s_->mutex);
        return pop();
    }

private:
    std::optional<T> pop() {
        if (s_->items.empty()) return std::nullopt;
        T item = std::move(s_->items.front());
        s_->items.pop_front();
        s_->writable.notify_one();
        return item;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace virodada::diag
