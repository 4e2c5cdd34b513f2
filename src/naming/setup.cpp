/*
 * Runs title model operations on a background thread and publishes their state in a snapshot
 * guarded by a mutex. `start` wraps `run` in a job for `spawn`, which marks the snapshot as
 * running, launches the thread and records the result when the job ends. `run` does the chosen
 * operation and fills in findings or progress on the way. Cancelling only raises a shared flag,
 * which the operation has to notice.
 */
#include "naming/setup.hpp"

#include <fmt/format.h>

#include "base/thread.hpp"
#include "paths/paths.hpp"

namespace virodada::naming::setup {

Setup::Setup(inference::Where where) : where_(std::move(where)) {}

// Both flags go up before the join, so a job that is waiting or copying can give up. The join
// cannot be left out: a job made by `start` uses `this`.
Setup::~Setup() {
    closing_->store(true);
    cancel_->store(true);
    if (worker_.joinable()) worker_.join();
}

fs::path Setup::store() const { return where_.store ? *where_.store : paths::config_dir() / model::kStoreName; }

Snapshot Setup::snapshot() const {
    std::lock_guard lock(shared_->mu);
    return shared_->snap;
}

void Setup::start(Request request, Repaint repaint) {
    spawn([this, request = std::move(request), repaint] { return run(request, repaint); }, repaint);
}

void Setup::spawn(Job job, Repaint repaint) {
    {
        std::lock_guard lock(shared_->mu);
        // Test and set happen under one lock, so two callers cannot both start a run.
        if (shared_->snap.running) return;
        shared_->snap.running = true;
        shared_->snap.text = "Checking local title model\u2026";
        shared_->snap.fraction.reset();
    }
    cancel_->store(false);
    // The previous run has ended (running was clear), so this never waits long.
    if (worker_.joinable()) worker_.join();
    auto shared = shared_;
    const fs::path store_path = store();
    const model::Pinned pinned = where_.pinned;
    try {
        worker_ = spawn_named("virodada-title-setup", [shared, job = std::move(job), repaint, store_path, pinned] {
            // Starts out as a failure, and a job that throws ends as one too: an exception leaving
            // the thread function would terminate the program.
            Result<void> r = fail("Title model setup stopped. Try again.");
            try {
                r = job();
            } catch (...) {
                r = fail("Title model setup stopped. Try again.");
            }
            {
                std::lock_guard lock(shared->mu);
                shared->snap.running = false;
                shared->snap.fraction.reset();
                shared->snap.installed = model::installed(store_path, pinned);
                shared->snap.failed = !r;
                // Only a failure replaces the text; after a success the last message stays.
                if (!r) shared->snap.text = fmt::format("{:#}", r.error());
            }
            if (repaint) repaint();
        });
    } catch (const std::system_error& e) {
        // The thread never started, so nothing else would clear `running`, and each later request
        // would be dropped.
        std::lock_guard lock(shared_->mu);
        shared_->snap.running = false;
        shared_->snap.failed = true;
        shared_->snap.text = e.what();
        if (repaint) repaint();
    }
}

Result<void> Setup::run(const Request& request, const Repaint& repaint) {
    if (cancel_->load()) return fail("Model setup cancelled");
    const fs::path store_path = store();
    const auto& pinned = where_.pinned;
    switch (request.kind) {
        case Request::Kind::Inspect: {
            std::optional<fs::path> existing;
            // The search for an existing copy is made only when the store has no model. These
            // lookups finish before the lock is taken, so `snapshot` does not wait for them.
            if (!model::installed(store_path, pinned)) existing = model::discover(pinned);
            const bool ollama = model::ollama_revision(pinned).has_value();
            std::lock_guard lock(shared_->mu);
            shared_->snap.existing = existing;
            shared_->snap.ollama = ollama;
            return {};
        }
        case Request::Kind::Install: {
            auto progress = [&](uint64_t copied) {
                {
                    std::lock_guard lock(shared_->mu);
                    shared_->snap.fraction = float(copied) / float(kProgressTotal);
                    // Whole megabytes of 1,000,000 bytes, rounded down: 5,999,999 copied bytes
                    // show as 5.
                    shared_->snap.text = fmt::format("Verifying title model \u00b7 {} / 1100 MB", copied / 1'000'000);
                }
                if (repaint) repaint();
            };
            return model::install(store_path, request.source, cancel_, progress, pinned);
        }
        case Request::Kind::Verify: {
            // The lease goes at once: verifying only reads the model.
            auto lease = model::acquire(store_path, cancel_, pinned);
            if (!lease) return std::unexpected(std::move(lease.error()));
            return {};
        }
        case Request::Kind::Remove: return model::remove(store_path, pinned);
    }
    return {};
}

}  // namespace virodada::naming::setup
