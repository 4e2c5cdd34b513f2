/*
 * Keeps the webcam's own tracking in line with what the caller wants, by comparing the wish with
 * the last confirmed state on each sync. A sync first takes in outcomes, then derives at most one
 * switch to send, and finally reports the state. The worker thread performs the switches and
 * remembers by itself what it switched on, so it can undo that after the controller has gone.
 * Tokens tie outcomes to the job in flight, and the outcome channel is shared by successive
 * workers until shutdown replaces it.
 */
#include "aim/tracking.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/lines.hpp"
#include "platform/v4l2/uvc.hpp"

namespace virodada::aim {

namespace {

constexpr auto kConfirmEvery = std::chrono::seconds(10);

}  // namespace

Link link_device(std::optional<UsbIds> usb, std::optional<uint32_t> location) {
    if (usb != kTrackingWebcam) return std::nullopt;
    return Target{location};
}

SetTracking uvc_tracking() {
    return [](bool enable, uint32_t location) {
        // The nodes are listed afresh for each switch, so a replugged camera is found. places
        // keeps the order of nodes, which makes the index valid for both.
        auto nodes = v4l2::uvc::usb_nodes(kTrackingWebcam.first, kTrackingWebcam.second);
        std::vector<uint32_t> places;
        for (auto& n : nodes) places.push_back(n.location);
        auto i = v4l2::uvc::device_index(places, location);
        // Nothing attached there: nothing is left to switch off.
        if (!i) return !enable;
        int fd = ::open(nodes[*i].node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = bool(v4l2::uvc::set_tracking(fd, enable, v4l2::uvc::system_ioctl()));
        ::close(fd);
        return ok;
    };
}

AimControl::AimControl(SetTracking set, bubble::cleanup::CleanupTasks tasks, Spawn spawn)
    : set_(std::move(set)), tasks_(std::move(tasks)), spawn_(std::move(spawn)) {
    std::tie(outcome_tx_, outcome_rx_) = Channel<Outcome>::make();
}

AimControl::~AimControl() { shutdown(); }

void AimControl::drop_worker() {
    jobs_.reset();  // the worker sees the channel closed after its current job
    if (thread_) {
        // The join is left to the clean-up tasks because the worker may still be inside a switch
        // or its final retries.
        auto t = std::make_shared<std::thread>(std::move(*thread_));
        thread_.reset();
        tasks_.spawn([t] { t->join(); });
    }
}

void AimControl::shutdown() {
    drop_worker();
    // Tokens start again from 1 after a shutdown, so an old worker's outcome could match a new
    // job; a new channel keeps it out. Replacing the receiver also makes the old worker's next
    // send fail, which leads it to its final switch-off.
    std::tie(outcome_tx_, outcome_rx_) = Channel<Outcome>::make();
    active_.reset();
    in_flight_.reset();
    last_failed_.reset();
    failures_ = 0;
    retry_at_.reset();
    failing_ = false;
    confirm_at_.reset();
    stream_.reset();
    enabled_stream_.reset();
    sent_stream_.reset();
    job_counter_ = 0;
}

void AimControl::clear_retry() {
    failing_ = false;
    failures_ = 0;
    retry_at_.reset();
    last_failed_.reset();
}

void AimControl::fail(const InFlight& job, Instant now) {
    failures_ = failures_ == UINT32_MAX ? failures_ : failures_ + 1;
    // The count was raised just above, so the first failure waits 400 ms, then 800, 1600 and 3200,
    // and from the fifth on 6400 cut to 5000.
    auto backoff = std::min(std::chrono::milliseconds(400) * (1 << (std::min<uint32_t>(failures_, 5) - 1)),
                            std::chrono::milliseconds(5000));
    retry_at_ = now + backoff;
    // Remembering the failed wish lets sync hold back only that one; a different wish goes out at
    // once.
    last_failed_ = std::pair{job.target, job.enable};
    failing_ = true;
}

bool AimControl::send(WorkerJob job) {
    // A worker that has ended shows up as a failed send; the second round then starts a new one
    // and offers it the same job.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!jobs_) {
            drop_worker();
            auto [tx, rx] = Channel<WorkerJob>::make();
            jobs_ = std::move(tx);
            // Shared, since the body must be copyable; only the thread holds it.
            auto jobs = std::make_shared<Channel<WorkerJob>::Receiver>(std::move(rx));
            // The body copies the switch and the outcome sender and does not refer to the
            // controller, which may be destroyed first.
            thread_ = spawn_("virodada-aim", [jobs, out = outcome_tx_, set = set_] {
                std::optional<Target> on;
                while (true) {
                    auto got = jobs->recv();
                    if (!got.value) break;
                    const WorkerJob& j = *got.value;
                    bool ok = set(j.enable, j.target.location.value_or(0));
                    if (ok && j.enable) on = j.target;
                    // Only a successful switch-off of the same target clears the memory; after a
                    // failed one the thread still tries again on its way out.
                    if (ok && !j.enable && on == j.target) on.reset();
                    if (!out.send(Outcome{j.token, ok})) break;
                }
                // Reached when either channel has closed. What is still on gets up to three
                // attempts, 400 ms apart, with no wait after the last.
                if (!on) return;
                for (int i = 0; i < 3; ++i) {
                    if (set(false, on->location.value_or(0))) return;
                    if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(400));
                }
                line("virodada: could not stop camera tracking during shutdown");
            });
            // No thread: the job fails and a later one tries again.
            if (!thread_) {
                jobs_.reset();
                return false;
            }
        }
        if (jobs_->send(job)) return true;
        jobs_.reset();
    }
    return false;
}

AimState AimControl::sync(Instant now, Link link, std::optional<Stream> stream) {
    stream_ = stream;
    for (auto got = outcome_rx_.try_recv(); got.value; got = outcome_rx_.try_recv()) {
        // An outcome whose token is not the one in flight is ignored.
        if (!in_flight_ || got.value->token != in_flight_->token) continue;
        InFlight job = *in_flight_;
        in_flight_.reset();
        if (!got.value->ok) {
            fail(job, now);
            continue;
        }
        clear_retry();
        if (job.enable) {
            active_ = job.target;
            // The stream noted at sending is used, not the current one: if the camera restarted
            // meanwhile, the two differ and tracking is switched on again below.
            enabled_stream_ = sent_stream_;
            confirm_at_ = now + kConfirmEvery;
        } else if (active_ == job.target) {
            active_.reset();
        }
    }

    std::optional<std::pair<Target, bool>> want;
    // False means that this round neither sends nor judges the retry state, unlike an empty want,
    // which says that nothing needs switching.
    bool decided = true;
    if (!link) {
        // The job in flight may yet change active_, so whether something must be switched off is
        // settled once its outcome is in.
        if (in_flight_) decided = false;
        else if (!active_) {
            clear_retry();
            decided = false;
        } else
            want = std::pair{*active_, false};
    } else if (!active_) {
        if (stream_) want = std::pair{*link, true};
    } else if (link->location && *active_ != *link) {
        // The old camera is switched off first. The new one gets its turn in a later sync, after
        // the success has cleared active_.
        want = std::pair{*active_, false};
    } else if (!link->location && active_->location) {
        if (in_flight_) decided = false;
        else want = std::pair{*active_, false};
    } else if (stream_) {
        // A new stream or a due confirmation repeats the switch-on. The due time moves only on
        // success, so after a failure the back-off sets the pace.
        if (!enabled_stream_ || *enabled_stream_ != *stream_ || (confirm_at_ && now >= *confirm_at_))
            want = std::pair{*link, true};
    }

    if (decided && !in_flight_) {
        if (!want) {
            if (stream_) clear_retry();
        } else if (last_failed_ != want || !retry_at_ || now >= *retry_at_) {
            // A changed wish starts with a clean failure count and is not held back by the
            // previous one's wait.
            if (last_failed_ != want) clear_retry();
            uint64_t token = job_counter_ = job_counter_ == UINT64_MAX ? job_counter_ : job_counter_ + 1;
            sent_stream_ = stream_;
            // Recorded before sending; if the send fails, it is taken back and counted as a
            // failure like one reported by the worker.
            in_flight_ = InFlight{token, want->first, want->second};
            if (!send({want->first, token, want->second})) {
                InFlight job = *in_flight_;
                in_flight_.reset();
                fail(job, now);
            }
        }
    }

    AimState st;
    st.failing = failing_;
    if (link) {
        bool same = active_ && (link->location ? active_->location == link->location : !active_->location);
        // Without a stream the confirmed target is enough. With one, the switch-on must have been
        // sent for that very stream, so a restart reads as off until it is confirmed.
        st.on = !failing_ && same && (!stream_ || enabled_stream_ == stream_);
    }
    return st;
}

}  // namespace virodada::aim
