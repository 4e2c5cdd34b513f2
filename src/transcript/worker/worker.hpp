#pragma once
// The transcript worker: one long-lived thread that takes the interface's
// commands, prepares enqueues and retries on short-lived helper threads,
// reconciles the library after a start, a rename or a change of library
// folder, and runs at most one transcript job at a time.

#include <atomic>
#include <chrono>
#include <memory>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "transcript/jobs/worker.hpp"

namespace virodada::transcript::worker {

struct Handle {
    Channel<TranscriptCmd>::Sender commands;
    Channel<TranscriptEvt>::Receiver events;
};

// How often an idle worker looks for queued jobs when nothing told it to.
// Every change this program makes to the queue tells it, so the look only
// catches manifests put in the library from outside; each look lists every
// recording of the library, so it is rare.
inline constexpr std::chrono::seconds kIdleRescan{120};

Result<Handle> spawn_with(std::shared_ptr<const Deps> deps, std::shared_ptr<const std::atomic<bool>> recording);

// The loop; returns at Shutdown or when every command sender is gone.
void run(Channel<TranscriptCmd>::Receiver commands, EventSender events,
         std::shared_ptr<const std::atomic<bool>> recording, std::shared_ptr<const Deps> deps);

// The production services with the readiness check a Retry of a setup
// failure needs.
std::shared_ptr<const Deps> real_deps(
    const virodada_transcript_models::Registry& registry = virodada_transcript_models::production_registry());

}  // namespace virodada::transcript::worker
