#include "libs/virodada-publisher/queue.hpp"

namespace virodada_publisher::queue {

using virodada_stream_pipe::FrameKind;

FrameQueue::FrameQueue(std::shared_ptr<status::Counters> counters, std::chrono::nanoseconds max_age,
                       uint64_t max_bytes)
    : counters_(std::move(counters)), max_age_(max_age), max_bytes_(max_bytes) {}

PushResult FrameQueue::push(Frame f) {
    if (f.kind == FrameKind::End || f.kind == FrameKind::Unknown) return PushResult::Ignored;
    std::lock_guard lock(m_);
    uint64_t len = f.payload.size();
    auto age = [&]() -> uint64_t {
        uint64_t oldest = items_.front().pts;
        return f.pts > oldest ? f.pts - oldest : 0;
    };
    auto limit = static_cast<uint64_t>(max_age_.count());
    if (f.kind == FrameKind::VideoAccessUnit) {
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
        bool over = (!items_.empty() && age() > 2 * limit) || held_bytes_ + len > 2 * max_bytes_;
        if (over) {
            counters_->dropped_audio.fetch_add(1);
            return PushResult::AudioDropped;
        }
    }
    held_bytes_ += len;
    items_.push_back(std::move(f));
    cv_.notify_one();
    return PushResult::Queued;
}

PopResult FrameQueue::pop(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(m_);
    if (items_.empty() && !end_ && timeout.count() > 0) cv_.wait_for(lock, timeout);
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
    cv_.notify_all();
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
