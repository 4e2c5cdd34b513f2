#pragma once
// The stamps of a recording stream's samples on the capture clock, from the
// sound server's timing reports and the arrival of each chunk. Plain
// arithmetic: a backend feeds it what its server reports.

#include <array>
#include <cstddef>
#include <cstdint>

namespace virodada::sound {

// Stamps chunks of samples on the capture clock.
//
// The sound is a stream of samples: a chunk's stamp is the one before it
// plus the samples between, counted at the card's rate. Nothing but the
// server's own word breaks that: a hole it reports (`skip`: the stretch is
// left at its true length and place), a stream it suspended, moved or lost
// and connected again (`broke`: the next report places the samples after
// it afresh).
//
// The timing reports (the capture instant of the next sample to be
// stamped) only steer the rate and the slow phase, through a delay-locked
// loop: the phase follows the earliest of the last four reports (a report
// is late by how long the server took to answer, never early) with a time
// constant of `kPhaseSeconds` (about 0.5 Hz of bandwidth), steering at most
// ±`kMaxPhaseRate`; the card's rate is learnt by an integrator of natural
// frequency 1 / `kRateSeconds` (0.2 Hz) from reports within `kRateErrorNs`,
// so a shift of the phase teaches it nothing. An error the phase steering
// has not brought down over the last ten reports is a rate beyond what the
// loop follows (a sound graph starved of the processor, which runs several
// per cent slow): the integrator then also learns from it, an error of 3 ms
// at most, and from a tenth of its growth. The card's rate may lie within
// ±`kMaxCardRate` of the nominal. With a report every 0.1 s: a card 0.5 %
// off is followed within 1 ms after 3 s, a shift of the reports by ±20 ms
// is taken up within 2 s, reports 4 ms late for over a second move the
// stamps back within 2 s of being on time again, a graph 6 % slow is
// followed within 3 ms after 8 s (90 ms off at worst meanwhile), and no
// steer is ever a step. The writer resamples each source to follow its stamps, so they
// never become a seam in the sound.
//
// Stamps disagreeing with the reports by more than the loop ever follows
// (`kFarNs` in the two last reports, or `kJumpNs` in one asked for because
// the samples stopped coming) are a device that stopped without a word: the
// clock is placed afresh there and the next chunk is marked a
// discontinuity.
class SampleClock {
public:
    struct Stamp {
        int64_t pts_ns = 0;
        bool discontinuity = false;
    };
    static constexpr double kPhaseSeconds = 0.3;
    static constexpr double kRateSeconds = 0.8;
    static constexpr double kMaxCardRate = 0.10;
    static constexpr double kMaxPhaseRate = 0.02;
    static constexpr double kMaxRate = kMaxCardRate + kMaxPhaseRate;
    static constexpr int64_t kRateErrorNs = 3'000'000;
    static constexpr int64_t kJumpNs = 80'000'000;
    static constexpr int64_t kFarNs = 150'000'000;
    explicit SampleClock(uint32_t rate, int64_t gap_after_ns = 200'000'000);

    // A timing report: the next sample to be stamped was captured at
    // `capture_ns`, as the server says at `now_ns` (when the report came).
    void measured(int64_t capture_ns, int64_t now_ns);
    // True when a chunk of `frames` that is ready at `arrival_ns` should wait
    // for a fresh report: the clock was never anchored, the stream broke
    // off, or the chunk's end lies further behind its arrival than any
    // latency explains (samples stopped coming for a while).
    bool needs_report(int64_t arrival_ns, size_t frames) const;
    // Stamps the next `frames` samples, which reached us at `arrival_ns`.
    Stamp stamp(int64_t arrival_ns, size_t frames);
    // Samples the server reported lost: the stamps go on after them, and
    // the next stamp is marked as a discontinuity.
    void skip(size_t frames);
    // The stream broke off (its device was suspended, it was moved to
    // another, it is a new stream after a reconnect): the samples after it
    // wait for a report that places them, as a discontinuity.
    void broke();
    bool anchored() const { return anchored_; }
    // The card's rate against the capture clock as learnt so far (0.001:
    // a thousandth more time a sample than the nominal rate says).
    double card_rate() const { return drift_; }

private:
    // A report: `phase_ns` is where the phase should stand at `frame`.
    struct Report {
        uint64_t frame = 0;
        double phase_ns = 0;
    };
    uint32_t rate_;
    int64_t gap_after_ns_;
    bool anchored_ = false;
    bool broken_ = false;
    bool discontinuity_ = false;  // the next stamp follows a break
    int64_t origin_ns_ = 0;       // sample 0 at the nominal rate
    uint64_t frames_ = 0;         // samples stamped or skipped so far
    double phase_ns_ = 0;         // the stamps' offset from the nominal count
    double pending_ns_ = 0;       // phase still to be steered in
    double drift_ = 0;            // the card's rate, learnt
    uint64_t learnt_frame_ = 0;   // where the integrator last learnt
    std::array<Report, 4> reports_{};
    size_t report_count_ = 0;
    std::array<double, 11> errors_{};  // the loop's error at the last reports, oldest first
    size_t error_count_ = 0;
    void learn(double error, double seconds_ns);
    double nominal_ns(uint64_t frames) const;
    int64_t at(uint64_t frame) const;
    void anchor(int64_t capture_ns, bool discontinuity);
    void advance(size_t frames);
};

}  // namespace virodada::sound
