#include "platform/sound/sample_clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace virodada::sound {

namespace {
// A monitor hands out a block the sink rendered ahead in pieces, and the
// later pieces play a short way after they came.
constexpr int64_t kArrivalSlackNs = 20'000'000;
// The integrator learns from at most this much time at once (the reports
// stopped for a while).
constexpr double kMaxLearnNs = 1e9;
}  // namespace

SampleClock::SampleClock(uint32_t rate, int64_t gap_after_ns) : rate_(rate), gap_after_ns_(gap_after_ns) {}

double SampleClock::nominal_ns(uint64_t frames) const { return double(frames) * 1e9 / double(rate_); }

int64_t SampleClock::at(uint64_t frame) const {
    const int64_t counted = int64_t(frame * 1'000'000'000ull / rate_);
    const double ahead = frame > frames_ ? drift_ * nominal_ns(frame - frames_) : 0.0;
    return origin_ns_ + counted + std::llround(phase_ns_ + ahead);
}

void SampleClock::anchor(int64_t capture_ns, bool discontinuity) {
    anchored_ = true;
    broken_ = false;
    discontinuity_ = discontinuity;
    origin_ns_ = capture_ns - int64_t(frames_ * 1'000'000'000ull / rate_);
    phase_ns_ = pending_ns_ = 0;
    learnt_frame_ = frames_;
    // The card's rate is the card's: it carries on.
    reports_[0] = {frames_, 0.0};
    report_count_ = 1;
    error_count_ = 0;
}

void SampleClock::advance(size_t frames) {
    const double duration = nominal_ns(frames);
    const double room = kMaxPhaseRate * duration;
    double step = pending_ns_ * std::min(1.0, duration / (kPhaseSeconds * 1e9));
    step = std::clamp(step, -room, room);
    pending_ns_ -= step;
    phase_ns_ += drift_ * duration + step;
    frames_ += frames;
}

void SampleClock::measured(int64_t capture_ns, int64_t now_ns) {
    // No sample was captured after the report about it came: a stamp after
    // the moment samples reached us would pull the writer's timeline ahead
    // of the other sources (a backend counts a monitor's samples as
    // captured when rendered, not when they play).
    capture_ns = std::min(capture_ns, now_ns);
    if (!anchored_ || broken_) {
        anchor(capture_ns, broken_ || discontinuity_);
        return;
    }
    const bool stalled = now_ns - at(frames_) > gap_after_ns_;
    if (report_count_ == reports_.size()) {
        std::rotate(reports_.begin(), reports_.begin() + 1, reports_.end());
        --report_count_;
    }
    const double said = double(capture_ns - origin_ns_) - nominal_ns(frames_);
    reports_[report_count_++] = {frames_, said};
    // Where each report puts the phase now, the card's rate carried on from
    // it; the earliest is the least late.
    double lo = 0, hi = 0, earliest = 0;
    for (size_t i = 0; i < report_count_; ++i) {
        const Report& r = reports_[i];
        const double e = r.phase_ns + drift_ * nominal_ns(frames_ - r.frame) - phase_ns_;
        earliest = i == 0 ? e : std::min(earliest, e);
        if (i + 2 >= report_count_) {
            lo = i + 2 == report_count_ ? e : std::min(lo, e);
            hi = i + 2 == report_count_ ? e : std::max(hi, e);
        }
    }
    const double latest = said - phase_ns_;
    const double far = double(kFarNs);
    if ((stalled && std::fabs(latest) > double(kJumpNs)) || (report_count_ >= 2 && (lo > far || hi < -far))) {
        anchor(capture_ns, true);
        return;
    }
    const double learnt = std::min(nominal_ns(frames_ - learnt_frame_), kMaxLearnNs);
    learnt_frame_ = frames_;
    learn(earliest, learnt);
    pending_ns_ = earliest;
}

void SampleClock::learn(double error, double learnt_ns) {
    if (error_count_ == errors_.size()) {
        std::rotate(errors_.begin(), errors_.begin() + 1, errors_.end());
        --error_count_;
    }
    errors_[error_count_++] = error;
    const double limit = double(kRateErrorNs), t = kRateSeconds * 1e9;
    double taught = std::fabs(error) < limit ? error : 0.0;
    const double before = errors_[0];
    if (std::fabs(error) >= limit && std::fabs(before) >= limit && error_count_ == errors_.size() &&
        error * before > 0) {
        // The phase steering did not bring it down: a rate beyond its reach.
        if (std::fabs(error) > 0.8 * std::fabs(before)) taught = std::clamp(error, -limit, limit);
        if (std::fabs(error) > std::fabs(before)) drift_ += 0.1 * (error - before) / 1e9;
    }
    drift_ = std::clamp(drift_ + taught * learnt_ns / (t * t), -kMaxCardRate, kMaxCardRate);
}

bool SampleClock::needs_report(int64_t arrival_ns, size_t frames) const {
    return !anchored_ || broken_ || arrival_ns - at(frames_ + frames) > gap_after_ns_;
}

SampleClock::Stamp SampleClock::stamp(int64_t arrival_ns, size_t frames) {
    const double duration = nominal_ns(frames);
    // Without a report, the chunk's samples were captured before it arrived.
    if (!anchored_) anchor(arrival_ns - int64_t(duration), discontinuity_);
    // Nothing is captured long after it arrived: a clock that says so is
    // wrong (reports that never came, a clock running fast) and is held to
    // the arrivals, at most by the steering's own rate; one that is wrong
    // by more than any steering takes up is placed afresh.
    if (const int64_t ahead = at(frames_) - arrival_ns; ahead > kJumpNs) {
        anchor(arrival_ns - int64_t(duration), true);
    } else if (ahead > kArrivalSlackNs) {
        phase_ns_ -= std::min(double(ahead - kArrivalSlackNs), kMaxRate * duration);
        pending_ns_ = std::min(pending_ns_, 0.0);
    }
    const Stamp s{at(frames_), discontinuity_};
    discontinuity_ = false;
    advance(frames);
    return s;
}

void SampleClock::skip(size_t frames) {
    // The stretch lost passed at the card's rate, as the samples around it.
    advance(frames);
    if (frames > 0) discontinuity_ = true;
}

void SampleClock::broke() {
    broken_ = true;
    discontinuity_ = true;
}

}  // namespace virodada::sound
