#include "bubble/cleanup/cleanup.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "base/lines.hpp"

namespace virodada::bubble::cleanup {

namespace {
enum : int { kRunning, kEnded, kFailed };
}

struct CleanupTasks::Registry {
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<int>> state;
    };
    std::mutex mu;
    std::vector<Entry> entries;

    // The process-wide registry is destroyed at exit, possibly with tasks
    // nobody drained; a joinable thread there would end the process through
    // std::terminate, so the last handle waits for every task instead.
    ~Registry() {
        for (Entry& e : entries)
            if (e.thread.joinable()) e.thread.join();
    }
};

std::optional<bool> Completion::poll() const {
    std::lock_guard lock(state_->mu);
    return state_->done;
}

bool Completion::wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->done.has_value(); });
    return *state_->done;
}

CleanupTasks CleanupTasks::default_registry() {
    static const CleanupTasks registry = isolated();
    return registry;
}

CleanupTasks CleanupTasks::isolated() { return CleanupTasks(std::make_shared<Registry>()); }

Completion CleanupTasks::spawn(std::function<void()> task) const {
    Completion done;
    auto state = std::make_shared<std::atomic<int>>(kRunning);
    std::thread t;
    try {
        t = std::thread([task = std::move(task), done, state] {
            bool ok = true;
            try {
                task();
            } catch (...) {
                ok = false;
            }
            // The outcome is stored before the thread counts as finished, so
            // whoever joins it sees the completion set.
            {
                std::lock_guard lock(done.state_->mu);
                done.state_->done = ok;
            }
            done.state_->cv.notify_all();
            state->store(ok ? kEnded : kFailed);
        });
    } catch (const std::system_error&) {
        line("failed to spawn thread");
        std::abort();
    }
    std::lock_guard lock(registry_->mu);
    registry_->entries.push_back({std::move(t), std::move(state)});
    return done;
}

bool CleanupTasks::is_drained() const {
    std::lock_guard lock(registry_->mu);
    auto& list = registry_->entries;
    size_t i = 0;
    while (i < list.size()) {
        int s = list[i].state->load();
        if (s == kRunning) {
            ++i;
            continue;
        }
        Registry::Entry e = std::move(list[i]);
        if (i + 1 != list.size()) list[i] = std::move(list.back());
        list.pop_back();
        e.thread.join();
        if (s == kFailed) line("virodada: camera/report cleanup panicked");
    }
    return list.empty();
}

}  // namespace virodada::bubble::cleanup
