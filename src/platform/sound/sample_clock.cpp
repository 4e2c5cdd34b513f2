#include "platform/sound/sample_clock.hpp"

#include <algorithm>
#include <cstdlib>

namespace virodada::sound {

namespace {
constexpr int64_t kArrivalSlackNs = 20'000'000;
}

SampleClock::SampleClock(uint32_t rate, int64_t resync_bound_ns, int64_t gap_after_ns)
    : rate_(rate), resync_bound_ns_(resync_bound_ns), gap_after_ns_(gap_after_ns) {}

int64_t SampleClock::at(uint64_t frame) const {
    return anchor_ns_ + int64_t((frame - anchor_frames_) * 1'000'000'000ull / rate_);
}

void SampleClock::anchor(int64_t capture_ns, bool discontinuity) {
    anchored_ = true;
    discontinuity_ = discontinuity;
    anchor_ns_ = capture_ns;
    anchor_frames_ = frames_;
    steer_ns_ = 0;
    // The anchor is the first report the next ones are weighed against.
    reports_[0] = {frames_, capture_ns};
    report_count_ = 1;
}

// The last `n` reports' errors against the clock as it stands, smallest
// first; a slot without a report counts as none.
std::vector<int64_t> SampleClock::errors(size_t n) const {
    std::vector<int64_t> e(n, 0);
    const size_t have = std::min(n, report_count_);
    for (size_t i = 0; i < have; ++i) {
        const Report& r = reports_[report_count_ - have + i];
        e[i] = r.capture_ns - at(r.frame);
    }
    std::sort(e.begin(), e.end());
    return e;
}

void SampleClock::measured(int64_t capture_ns, int64_t now_ns) {
    // A monitor's samples leave the server before the sink plays them; a
    // stamp after the moment they reached us would pull the writer's
    // timeline ahead of the other sources, so they count as captured when
    // rendered.
    capture_ns = std::min(capture_ns, now_ns);
    if (!anchored_) {
        anchor(capture_ns, discontinuity_);
        return;
    }
    if (std::llabs(capture_ns - at(frames_)) > resync_bound_ns_) {
        anchor(capture_ns, true);
        return;
    }
    if (report_count_ == reports_.size()) {
        std::rotate(reports_.begin(), reports_.begin() + 1, reports_.end());
        --report_count_;
    }
    reports_[report_count_++] = {frames_, capture_ns};
    const auto three = errors(3), all = errors(reports_.size());
    // Samples the server lost keep every report after them behind by the
    // same. A server that only fell behind for a while (its thread starved
    // on a busy machine) reports the sound late by a few milliseconds for
    // up to a second and then catches up: a loss is believed once all of
    // the last second's reports say so, and from then on, the server being
    // one that loses samples, once the last three do.
    int64_t lost = 0;
    if (loses_ && three[0] >= kStepNs) {
        lost = three[0];
    } else if (all[0] >= kStepNs) {
        lost = all[0];
        loses_ = true;
    }
    if (lost > 0) {
        // What comes next was captured at least that much later.
        anchor_ns_ += lost;
        steer_ns_ = 0;
    } else {
        // An eighth of it: the jitter the median lets through is smoothed
        // over a couple of seconds, and a drift of 100 ppm is followed
        // within 0.2 ms.
        steer_ns_ = three[1] / 8;
    }
}

bool SampleClock::needs_report(int64_t arrival_ns, size_t frames) const {
    return !anchored_ || arrival_ns - at(frames_ + frames) > gap_after_ns_;
}

SampleClock::Stamp SampleClock::stamp(int64_t arrival_ns, size_t frames) {
    const int64_t duration = int64_t(frames * 1'000'000'000ull / rate_);
    // Without a report, the chunk's samples were captured before it arrived.
    if (!anchored_) anchor(arrival_ns - duration, false);
    int64_t limit = std::max<int64_t>(1, int64_t(double(duration) * kMaxSlew));
    int64_t step = std::clamp(steer_ns_, -limit, limit);
    anchor_ns_ += step;
    steer_ns_ -= step;
    // Nothing is captured long after it arrived: a clock that says so is
    // wrong (reports that never came, a clock running fast) and is pulled
    // back. A short way after is fine: a monitor hands out a block the sink
    // rendered ahead in pieces, and the later pieces play after they came.
    if (int64_t ahead = at(frames_) - arrival_ns; ahead > resync_bound_ns_) {
        anchor(arrival_ns - duration, true);
    } else if (ahead > kArrivalSlackNs) {
        steer_ns_ = std::min(steer_ns_, kArrivalSlackNs - ahead);
    }
    Stamp s{at(frames_), discontinuity_};
    discontinuity_ = false;
    frames_ += frames;
    return s;
}

void SampleClock::skip(size_t frames) {
    frames_ += frames;
    // The next samples follow a stretch the source lost.
    if (frames > 0) discontinuity_ = true;
}

}  // namespace virodada::sound
