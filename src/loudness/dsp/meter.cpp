#include "loudness/dsp/dsp.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "base/sys/cores.hpp"
#include "base/thread.hpp"

namespace virodada::loudness::dsp {

namespace {

// True peak is cut into jobs of kPeakChunk frames for a pool of threads.
// Each job first feeds, uncounted, kPeakPrimer frames of the audio before
// it, so the oversampling filter has the history a single pass would have
// had. The filter's output lags its input, so the peaks around a seam come
// out while the next job's counted frames go in: the result equals one pass
// over the whole signal.
constexpr size_t kPeakChunk = 65536;
constexpr size_t kPeakPrimer = 256;
constexpr unsigned kMaxPeakThreads = 4;
// Integrated loudness goes to its thread in jobs of this many frames.
constexpr size_t kIntegratedChunk = 16384;
constexpr size_t kIntegratedBacklog = 4;

const char* meter_text(int code) {
    switch (code) {
    case EBUR128_ERROR_NOMEM: return "out of memory";
    case EBUR128_ERROR_INVALID_MODE: return "invalid mode";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "invalid channel index";
    case EBUR128_ERROR_NO_CHANGE: return "no change";
    default: return "unknown error";
    }
}

std::unexpected<Error> meter_error(int code) {
    return failf("meter: {} ({})", meter_text(code), code);
}

// Appends interleaved frames to `filling`, handing it on with `submit` each
// time it holds `capacity()` frames.
template <class Capacity, class Submit>
void fill(std::vector<float>& filling, Capacity capacity, std::span<const float> interleaved, Submit submit) {
    const float* p = interleaved.data();
    size_t frames = interleaved.size() / 2;
    while (frames > 0) {
        size_t room = capacity() - filling.size() / 2;
        size_t n = std::min(frames, room);
        filling.insert(filling.end(), p, p + 2 * n);
        p += 2 * n;
        frames -= n;
        if (n == room) submit();
    }
}

}  // namespace

struct Meter::Peaks {
    struct Job {
        std::vector<float> frames;  // interleaved stereo
        size_t primer = 0;          // frames of history at the front
    };

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool closed = false;
    int error = EBUR128_SUCCESS;
    std::array<double, 2> peak{0, 0};
    std::vector<std::thread> workers;
    size_t backlog = 0;
    std::vector<float> filling;
    size_t filling_primer = 0;

    bool start() {
        unsigned n = std::clamp(unsigned(virodada::sys::usable_cores()), 2u, kMaxPeakThreads + 1) - 1;
        backlog = 2 * n;
        filling.reserve((kPeakChunk + kPeakPrimer) * 2);
        for (unsigned i = 0; i < n; ++i) {
            workers.push_back(spawn_named("virodada.loudness.peak", [this] { work(); }));
        }
        return true;
    }

    void work() {
        ebur128_state* st = ebur128_init(2, kSampleRate, EBUR128_MODE_TRUE_PEAK);
        int failed = st ? EBUR128_SUCCESS : EBUR128_ERROR_NOMEM;
        std::array<double, 2> mine{0, 0};
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return closed || !jobs.empty(); });
                if (jobs.empty()) break;
                job = std::move(jobs.front());
                jobs.pop_front();
                cv.notify_all();
            }
            if (failed != EBUR128_SUCCESS) continue;
            size_t frames = job.frames.size() / 2;
            size_t ignored = job.primer;
            int rc = ignored ? ebur128_add_frames_float(st, job.frames.data(), ignored) : EBUR128_SUCCESS;
            if (rc == EBUR128_SUCCESS) rc = ebur128_add_frames_float(st, job.frames.data() + 2 * ignored, frames - ignored);
            for (unsigned ch = 0; ch < 2 && rc == EBUR128_SUCCESS; ++ch) {
                double p = 0;
                rc = ebur128_prev_true_peak(st, ch, &p);
                mine[ch] = std::max(mine[ch], p);
            }
            failed = rc;
        }
        if (st) ebur128_destroy(&st);
        std::lock_guard lock(mu);
        for (unsigned ch = 0; ch < 2; ++ch) peak[ch] = std::max(peak[ch], mine[ch]);
        if (failed != EBUR128_SUCCESS && error == EBUR128_SUCCESS) error = failed;
    }

    void submit() {
        if (filling.size() / 2 <= filling_primer) return;
        size_t keep = std::min(kPeakPrimer, filling.size() / 2);
        std::vector<float> next;
        next.reserve((kPeakChunk + kPeakPrimer) * 2);
        next.assign(filling.end() - static_cast<std::ptrdiff_t>(2 * keep), filling.end());
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return jobs.size() < backlog; });
        jobs.push_back(Job{std::move(filling), filling_primer});
        cv.notify_all();
        lock.unlock();
        filling = std::move(next);
        filling_primer = keep;
    }

    void add(std::span<const float> interleaved) {
        fill(filling, [this] { return kPeakChunk + filling_primer; }, interleaved, [this] { submit(); });
    }

    // Hands over what is left and waits for the pool; it is gone afterwards.
    void close() {
        if (workers.empty()) return;
        submit();
        {
            std::lock_guard lock(mu);
            closed = true;
            cv.notify_all();
        }
        for (auto& t : workers) t.join();
        workers.clear();
    }

    ~Peaks() { close(); }
};

// Integrated loudness costs about as much as a trial of the limiter that
// feeds it, so it is kept on a thread of its own: blocks go to it in order
// through a short queue.
struct Meter::Integrated {
    explicit Integrated(ebur128_state* st) : state(st) {
        filling.reserve(kIntegratedChunk * 2);
        worker = spawn_named("virodada.loudness.integrated", [this] { work(); });
    }
    ~Integrated() {
        close();
        if (state) ebur128_destroy(&state);
    }

    void work() {
        for (;;) {
            std::vector<float> job;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return closed || !jobs.empty(); });
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
                cv.notify_all();
            }
            if (error != EBUR128_SUCCESS) continue;
            int rc = ebur128_add_frames_float(state, job.data(), job.size() / 2);
            if (rc != EBUR128_SUCCESS) error = rc;
        }
    }

    void submit() {
        if (filling.empty()) return;
        std::vector<float> next;
        next.reserve(kIntegratedChunk * 2);
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return jobs.size() < kIntegratedBacklog; });
        jobs.push_back(std::move(filling));
        cv.notify_all();
        lock.unlock();
        filling = std::move(next);
    }

    void add(std::span<const float> interleaved) {
        fill(filling, [] { return kIntegratedChunk; }, interleaved, [this] { submit(); });
    }

    // Hands over what is left and waits until the thread has taken all of it.
    void close() {
        if (!worker.joinable()) return;
        submit();
        {
            std::lock_guard lock(mu);
            closed = true;
            cv.notify_all();
        }
        worker.join();
    }

    ebur128_state* state;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<float>> jobs;
    bool closed = false;
    int error = EBUR128_SUCCESS;  // written by the worker, read after `close`
    std::vector<float> filling;
    std::thread worker;
};

void Meter::IntegratedFree::operator()(Integrated* p) const { delete p; }

void Meter::PeaksFree::operator()(Peaks* p) const { delete p; }

Meter::Meter(std::unique_ptr<Integrated, IntegratedFree> integrated, std::unique_ptr<Peaks, PeaksFree> peaks)
    : integrated_(std::move(integrated)), peaks_(std::move(peaks)) {}

Result<Meter> Meter::create(bool true_peak) {
    ebur128_state* st = ebur128_init(2, kSampleRate, EBUR128_MODE_I);
    if (!st) return fail("meter: cannot create the loudness meter");
    std::unique_ptr<Integrated, IntegratedFree> integrated(new Integrated(st));
    std::unique_ptr<Peaks, PeaksFree> peaks;
    if (true_peak) {
        peaks.reset(new Peaks());
        if (!peaks->start()) return fail("meter: cannot create the true-peak meter");
    }
    return Meter(std::move(integrated), std::move(peaks));
}

Result<void> Meter::add(std::span<const float> interleaved) {
    if (interleaved.empty()) return {};
    // The thread's errors are reported by `finish`; its queue only copies.
    integrated_->add(interleaved);
    if (peaks_) peaks_->add(interleaved);
    return {};
}

Result<std::pair<double, double>> Meter::finish() {
    integrated_->close();
    if (integrated_->error != EBUR128_SUCCESS) return meter_error(integrated_->error);
    double loudness = 0;
    int rc = ebur128_loudness_global(integrated_->state, &loudness);
    if (rc != EBUR128_SUCCESS) return meter_error(rc);
    if (!peaks_) return std::pair{loudness, -std::numeric_limits<double>::infinity()};
    peaks_->close();
    if (peaks_->error != EBUR128_SUCCESS) return meter_error(peaks_->error);
    double peak = std::max(peaks_->peak[0], peaks_->peak[1]);
    return std::pair{loudness, 20.0 * std::log10(peak)};
}

}  // namespace virodada::loudness::dsp
