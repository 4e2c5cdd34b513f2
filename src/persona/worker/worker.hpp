#pragma once
// The render engine behind the persona jobs: the engine writes the worker's
// files into the attempt folder and runs the program's own `persona-worker`
// child under the job's monitor; the worker, in that child, converts the
// voice, renders the portrait over the clean screen frame by frame, muxes
// and checks the candidate and writes its report; the validator checks
// that report and the candidate again before the job publishes it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "persona/jobs/jobs.hpp"
#include "persona/records/inputs.hpp"
#include "persona/render/media.hpp"

namespace virodada::persona::render {

using jobs::RecordingIdentity;

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kWorkerInputsFile = "worker-inputs.json";
inline constexpr const char* kWorkerLog = "worker.log";
inline constexpr const char* kReportFile = "render-report.json";
inline constexpr const char* kVideoFile = "video.mp4";
inline constexpr size_t kLogTail = 8192;

struct VoiceSettings {
    fs::path pack;
    RecordingIdentity reference;
    bool operator==(const VoiceSettings&) const = default;
};

struct Settings {
    fs::path portrait_pack;
    RecordingIdentity portrait;
    std::optional<VoiceSettings> voice;
    bool operator==(const Settings&) const = default;
};

Result<std::string> to_json(const Settings& settings);
Result<Settings> settings_from_json(std::string_view text);

struct Report {
    uint64_t frames = 0;
    uint64_t replaced_frames = 0;
    uint64_t duration_us = 0;
    RecordingIdentity source;
    RecordingIdentity candidate;
};

nlohmann::ordered_json report_json(const Report& report);
Result<Report> report_from_json(std::string_view text);

// The candidate check shared by the worker and the validator.
Result<void> verify(const inputs::TakeInputs& take, const fs::path& candidate, const Checkpoint& checkpoint);

// The worker's `progress.json`, replaced atomically (file and folder synced)
// at most once an interval while frames go by, and always at the end.
class ProgressFile {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::milliseconds(250);

    ProgressFile(fs::path folder, uint64_t total, Clock::duration interval = kInterval)
        : folder_(std::move(folder)), total_(total), interval_(interval) {}
    // Writes `done` unless the last write was less than the interval ago.
    Result<void> update(uint64_t done, Clock::time_point now);
    Result<void> finish() { return write(total_); }
    uint64_t writes() const { return writes_; }

private:
    Result<void> write(uint64_t done);
    fs::path folder_;
    uint64_t total_;
    Clock::duration interval_;
    std::optional<Clock::time_point> last_;
    uint64_t writes_ = 0;
};

// The body of `persona-worker`.
Result<void> worker(const fs::path& inputs, const fs::path& settings, const fs::path& folder,
                    std::optional<uint32_t> owner);

struct WorkerArgs {
    fs::path inputs, settings, folder;
    std::optional<uint32_t> owner_pid;
};
// The subcommand: private files from here on, then the worker.
Result<void> run_worker(const WorkerArgs& args);

// The user's text for a failed run, from the first "Error: " line of the
// log's last bytes.
Error worker_failure(const Error& monitor, std::string_view log_tail);

}  // namespace virodada::persona::render

namespace virodada::persona::render::engine {

class Engine : public jobs::Engine {
public:
    // `program` defaults to the running executable.
    explicit Engine(Settings settings, std::optional<fs::path> program = std::nullopt)
        : settings_(std::move(settings)), program_(std::move(program)) {}
    Result<void> render(const inputs::TakeInputs& take, const jobs::Selection& selection, const fs::path& candidate,
                        jobs::Control& control) override;

private:
    Settings settings_;
    std::optional<fs::path> program_;
};

class Validator : public jobs::Validator {
public:
    Result<void> verify(const inputs::TakeInputs& take, const fs::path& candidate, jobs::Control& control) override;
};

// Ends the whole process with status 1 once its parent is no longer `pid`.
class OwnerWatch {
public:
    static Result<OwnerWatch> start(pid_t pid);
    OwnerWatch(OwnerWatch&&) noexcept = default;
    OwnerWatch& operator=(OwnerWatch&&) noexcept = default;
    ~OwnerWatch();

private:
    OwnerWatch() = default;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

}  // namespace virodada::persona::render::engine
