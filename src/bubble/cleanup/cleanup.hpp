#pragma once
// Joins of stopped camera workers, run off the interface thread. The
// interface raises a worker's stop signal and hands the join, and whatever
// must follow it, to a clean-up task; while quitting it asks every frame
// whether all tasks have ended.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace virodada::bubble::cleanup {

// How one task ended: empty while it runs, true when it returned, false when
// it ended by an exception.
class Completion {
public:
    std::optional<bool> poll() const;
    bool wait() const;

private:
    friend class CleanupTasks;
    struct State {
        mutable std::mutex mu;
        std::condition_variable cv;
        std::optional<bool> done;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class CleanupTasks {
public:
    // The process-wide registry, made on first use.
    static CleanupTasks default_registry();
    // A new, empty registry of its own.
    static CleanupTasks isolated();

    // Runs `task` on a thread of its own.
    Completion spawn(std::function<void()> task) const;
    // True when every task has ended; finished ones are joined and dropped,
    // and one that ended by an exception is reported on standard error.
    bool is_drained() const;

private:
    struct Registry;
    explicit CleanupTasks(std::shared_ptr<Registry> r) : registry_(std::move(r)) {}
    std::shared_ptr<Registry> registry_;
};

}  // namespace virodada::bubble::cleanup
