#pragma once
// The driver of automatic naming: a title worker thread "virodada-titles"
// that walks the library at most once every 10 seconds, reads journals and
// transcripts, asks for titles and reports them as events. The worker never
// changes a recording: the interface thread handles each event through the
// journal operations, under the recording's exclusive lease.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/channel.hpp"
#include "config/config.hpp"
#include "naming/inference.hpp"

namespace virodada::naming {

namespace fs = std::filesystem;

namespace event {
struct Generated {
    fs::path path;
    std::string digest;
    std::string title;
    std::string model;
};
struct Recover {
    fs::path path;
};
struct Skip {
    fs::path path;
    std::string detail;
};
struct Status {
    std::string text;
};
}  // namespace event

using Event = std::variant<event::Generated, event::Recover, event::Skip, event::Status>;
using Flag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::seconds kRunPause{10};
inline constexpr size_t kMinWords = 12;

// One run of the worker over the library, on the calling thread.
void run_worker(const Channel<Event>::Sender& out, const fs::path& root, const Flag& cancel, bool enabled,
                bool ollama, const inference::Where& where);

class Manager {
public:
    explicit Manager(inference::Where where = {});
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Once per frame, after the events were drained. `enabled`: naming and
    // transcripts are both on; `idle`: background naming may run now.
    void tick(fs::path root, bool enabled, bool ollama, bool idle);
    // Every event waiting, without blocking.
    std::deque<Event> drain() { return receiver_.drain(); }
    // A worker thread exists that has not ended.
    bool running() const { return worker_ && !done_->load(); }
    // Stops the current run at its next check (a take starts, the app quits).
    void cancel() { cancel_->store(true); }
    bool cancel_requested() const { return cancel_->load(); }

private:
    inference::Where where_;
    Channel<Event>::Sender sender_;
    Channel<Event>::Receiver receiver_;
    std::chrono::steady_clock::time_point next_start_;
    Flag cancel_;
    std::shared_ptr<std::atomic<bool>> done_;
    bool worker_enabled_ = false;
    std::optional<std::thread> worker_;
};

// What the interface does with one event: the new video path of a renamed
// or recovered recording, and the naming status to show.
struct Handled {
    std::optional<std::pair<fs::path, fs::path>> moved;  // old, new
    std::optional<std::string> status;
};
// `naming_on`: the `enabled` setting and transcripts are both on.
Handled handle(const Event& e, bool idle, bool naming_on, config::Config& settings, const fs::path& settings_path);

}  // namespace virodada::naming
