#pragma once
// The work behind the title model setup panel: one model operation at a time
// on the thread "virodada-title-setup", reporting through a snapshot the
// panel copies each frame.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "naming/inference.hpp"
#include "naming/model.hpp"

namespace virodada::naming::setup {

namespace fs = std::filesystem;

struct Snapshot {
    std::string text;
    std::optional<fs::path> existing;
    std::optional<float> fraction;
    bool running = false;
    bool failed = false;
    bool installed = false;
    bool ollama = false;
};

struct Request {
    enum class Kind { Inspect, Install, Verify, Remove } kind = Kind::Inspect;
    std::optional<fs::path> source;  // Install: copy this file instead of downloading
};

using Repaint = std::function<void()>;
using Job = std::function<Result<void>()>;

class Setup {
public:
    // `where` places the store and the pinned model; tests only.
    explicit Setup(inference::Where where = {});
    ~Setup();
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    // Starts a run unless one is running; a request meanwhile is dropped.
    void start(Request request, Repaint repaint);
    // Starts `job` as a run the same way (the file chooser's import).
    void spawn(Job job, Repaint repaint);
    // The body of one run.
    Result<void> run(const Request& request, const Repaint& repaint);

    Snapshot snapshot() const;
    void cancel() { cancel_->store(true); }
    bool running() const { return snapshot().running; }
    model::Cancel cancel_flag() const { return cancel_; }
    // Raised when the setup is dropped: a job waiting on the user gives up.
    model::Cancel closing_flag() const { return closing_; }
    fs::path store() const;
    // Whether this build pins a title model of its own to download and use.
    bool has_own_model() const { return where_.pinned.missing().empty(); }

    // The first display of the panel starts the one inspection.
    bool started = false;

private:
    struct Shared {
        mutable std::mutex mu;
        Snapshot snap;
    };
    inference::Where where_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    model::Cancel cancel_ = std::make_shared<std::atomic<bool>>(false);
    model::Cancel closing_ = std::make_shared<std::atomic<bool>>(false);
    std::thread worker_;
};

inline constexpr uint64_t kProgressTotal = 1'099'627'808;

}  // namespace virodada::naming::setup
