/*
 * Passes frames from a producer to one consumer under a single mutex and limits what waits by age
 * and bytes. push decides whether a frame is kept, dropped or ignored; pop and pop_or_ready take
 * the oldest one. The consumer sleeps either on the condition variable or in ppoll, so each
 * wake-up must serve both, and finish marks the end without discarding queued frames.
 */
#include "libs/virodada-publisher/queue.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "libs/virodada-publisher/clock.hpp"
#include "libs/virodada-publisher/fatal.hpp"

namespace virodada_publisher::queue {

using virodada_stream_pipe::FrameKind;

FrameQueue::FrameQueue(std::shared_ptr<status::Counters> counters, std::chrono::nanoseconds max_age,
                       uint64_t max_bytes)
    : counters_(std::move(counters)),
      max_age_(max_age),
      max_bytes_(max_bytes),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.valid()) fatal("queue wake descriptor");
}

// Call with m_ held. The descriptor is written once per sleep: woken_ stops further pushes from
// writing until the consumer has read it.
void FrameQueue::wake_locked() {
    cv_.notify_all();
    if (sleeping_ && !woken_) {
        uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        woken_ = true;
    }
}

PushResult FrameQueue::push(Frame f) {
    if (f.kind == FrameKind::End || f.kind == FrameKind::Unknown) return PushResult::Ignored;
    std::lock_guard lock(m_);
    uint64_t len = f.payload.size();
    // Needs a non-empty queue. A frame with an earlier pts than the oldest one counts as age 0
    // instead of wrapping.
    auto age = [&]() -> uint64_t {
        uint64_t oldest = items_.front().pts;
        return f.pts > oldest ? f.pts - oldest : 0;
    };
    auto limit = static_cast<uint64_t>(max_age_.count());
    if (f.kind == FrameKind::VideoAccessUnit) {
        // After one video frame is dropped, those that follow may depend on it, so all go until a
        // keyframe arrives. That keyframe must itself pass the limits below, or dropping goes on.
        if (dropping_video_ && !f.keyframe()) {
            counters_->dropped.fetch_add(1);
            return PushResult::VideoDropped;
        }
        bool over = (!items_.empty() && age() > limit) || held_bytes_ + len > max_bytes_;
        if (over) {
            dropping_video_ = true;
            counters_->dropped.fetch_add(1);
            return PushResult::VideoDropped;
        }
        dropping_video_ = false;
    } else if (f.kind == FrameKind::AudioFrame) {
        // Audio gets twice the room of video. With a limit of 2 s and the oldest frame at 1 s,
        // video at 3.5 s is dropped while audio is kept up to 5 s.
        bool over = (!items_.empty() && age() > 2 * limit) || held_bytes_ + len > 2 * max_bytes_;
        if (over) {
            counters_->dropped_audio.fetch_add(1);
            return PushResult::AudioDropped;
        }
    }
    // Configuration frames come here without a limit check, but their bytes still count against
    // later media.
    held_bytes_ += len;
    items_.push_back(std::move(f));
    wake_locked();
    return PushResult::Queued;
}

PopResult FrameQueue::pop(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(m_);
    if (items_.empty() && !end_ && timeout.count() > 0) cv_.wait_for(lock, timeout);
    return take_locked();
}

PopResult FrameQueue::pop_or_ready(int fd, short events, std::chrono::nanoseconds timeout) {
    {
        std::lock_guard lock(m_);
        if (!items_.empty() || end_ || timeout.count() <= 0) return take_locked();
        // Set under the same lock as the check for an empty queue. A push therefore either comes
        // earlier and is seen above, or comes later and writes the descriptor; none can slip in
        // between unnoticed.
        sleeping_ = true;
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    timespec ts{};
    // An interrupted or failed wait reads as a timed-out one: the caller
    // looks at the socket and the clock again either way.
    (void)::ppoll(fds, 2, clock::ppoll_timeout(timeout, ts), nullptr);
    std::lock_guard lock(m_);
    sleeping_ = false;
    // The descriptor has to be drained, or the next ppoll would return at once with nothing new.
    if (woken_) {
        uint64_t n;
        (void)!::read(wake_.get(), &n, sizeof n);
        woken_ = false;
    }
    return take_locked();
}

// Call with m_ held. Queued frames go out before the end is reported, so Finished means the queue
// is empty, and it is returned again on each later call while nothing is queued.
PopResult FrameQueue::take_locked() {
    if (!items_.empty()) {
        PopResult r{PopResult::Kind::Frame, std::move(items_.front())};
        items_.pop_front();
        held_bytes_ -= r.frame.payload.size();
        return r;
    }
    if (end_) return PopResult{PopResult::Kind::Finished, {}, *end_};
    return PopResult{PopResult::Kind::Empty, {}};
}

void FrameQueue::finish(InputEnd end) {
    std::lock_guard lock(m_);
    if (!end_) end_ = std::move(end);
    wake_locked();
}

std::optional<InputEnd> FrameQueue::ended() const {
    std::lock_guard lock(m_);
    return end_;
}

uint64_t FrameQueue::held_bytes() const {
    std::lock_guard lock(m_);
    return held_bytes_;
}

}  // namespace virodada_publisher::queue
