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

// The last three reports' errors against the clock as it stands, smallest
// first; a slot without a report counts as none.
std::array<int64_t, 3> SampleClock::errors() const {
    std::array<int64_t, 3> e{};
    for (size_t i = 0; i < report_count_; ++i) e[i] = reports_[i].capture_ns - at(reports_[i].frame);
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
    const auto e = errors();
    const int64_t error = e[1];
    if (e[0] >= kStepNs) {
        // Samples were lost: what comes next was captured at least that
        // much later, as all three reports since say.
        anchor_ns_ += e[0];
        steer_ns_ = 0;
    } else {
        // An eighth of it: the jitter the median lets through is smoothed
        // over a couple of seconds, and a drift of 100 ppm is followed
        // within 0.2 ms.
        steer_ns_ = error / 8;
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
