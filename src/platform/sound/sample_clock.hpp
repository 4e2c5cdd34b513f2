#pragma once
// The stamps of a recording stream's samples on the capture clock, from the
// sound server's timing reports and the arrival of each chunk. Plain
// arithmetic: a backend feeds it what its server reports.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace virodada::sound {

// Stamps chunks of samples on the capture clock.
//
// The stamp of a chunk is the capture instant of its first sample. The
// sound server's timing reports give that instant for the sample about to
// be read (the report's time less the stream's latency at that moment);
// arrival times only ever bound it (a sample is never stamped after it
// reached us) or make us ask for a fresh report. Between reports chunks
// follow by sample count. A report is off by the small drift between the
// sound card and the monotonic clock (parts per million) and by the jitter
// of when the report was taken: the clock follows the median of the last
// three reports, an eighth of it a report and at most `kMaxSlew` of each
// chunk's duration, so one late report moves nothing, the rest of the
// jitter is smoothed over seconds and a drift of 100 ppm is followed
// within 0.2 ms.
// The stamps only say where the sound belongs; the writer writes a source's
// sound sample after sample and resamples it by a hair to follow them, so
// no steer here ever becomes a seam.
//
// Samples the server lost without saying so (a cycle it missed) put every
// later report `kStepNs` or more behind the count: once all of the last
// five reports (a second's) say so, the clock steps forward by the least of
// them, so the hole is no longer than the loss; from then on, the server
// being one that loses samples, three reports are enough. A server that
// only fell behind for a while (starved on a busy machine) reports late by
// a few milliseconds for up to a second and catches up: it makes no hole,
// the steering takes it up. A report that disagrees by more than
// `resync_bound_ns` (a suspended device, a latency change) anchors the
// clock afresh and marks the next chunk as a discontinuity, so an error is
// never carried along.
class SampleClock {
public:
    struct Stamp {
        int64_t pts_ns = 0;
        bool discontinuity = false;
    };
    static constexpr double kMaxSlew = 0.001;
    static constexpr int64_t kStepNs = 3'000'000;
    explicit SampleClock(uint32_t rate, int64_t resync_bound_ns = 40'000'000,
                         int64_t gap_after_ns = 200'000'000);

    // A timing report: the next sample to be stamped was captured at
    // `capture_ns`, as the server says at `now_ns` (when the report came).
    void measured(int64_t capture_ns, int64_t now_ns);
    // True when a chunk of `frames` that is ready at `arrival_ns` should wait
    // for a fresh report: the clock was never anchored, or the chunk's end
    // lies further behind its arrival than any latency explains (samples
    // stopped coming for a while, or were lost).
    bool needs_report(int64_t arrival_ns, size_t frames) const;
    // Stamps the next `frames` samples, which reached us at `arrival_ns`.
    Stamp stamp(int64_t arrival_ns, size_t frames);
    // Samples the server reported lost (a hole in the stream); the next
    // stamp is marked as a discontinuity.
    void skip(size_t frames);
    bool anchored() const { return anchored_; }

private:
    // A report: sample `frame` was captured at `capture_ns`.
    struct Report {
        uint64_t frame = 0;
        int64_t capture_ns = 0;
    };
    uint32_t rate_;
    int64_t resync_bound_ns_;
    int64_t gap_after_ns_;
    bool anchored_ = false;
    bool discontinuity_ = false;  // the next stamp follows a fresh anchor
    int64_t anchor_ns_ = 0;       // capture instant of sample `anchor_frames_`
    uint64_t anchor_frames_ = 0;
    uint64_t frames_ = 0;         // samples stamped or skipped so far
    int64_t steer_ns_ = 0;        // correction still to be steered out
    std::array<Report, 5> reports_{};
    size_t report_count_ = 0;     // of `reports_` that hold one, up to 5
    bool loses_ = false;          // the server was seen to lose samples
    int64_t at(uint64_t frame) const;
    void anchor(int64_t capture_ns, bool discontinuity);
    std::vector<int64_t> errors(size_t n) const;
};

}  // namespace virodada::sound
