#pragma once
// Persona render jobs: one render at a time on its own thread, each in an
// attempt folder of the recording's render store with a durable job record,
// the engine's child process watched and stopped from here, and the
// accepted result published as `render.mp4`. A starting take stops a render
// at its next stop point; a published result is final.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "persona/records/inputs.hpp"
#include "transcript/identity/identity.hpp"

namespace virodada::persona::jobs {

namespace fs = std::filesystem;
using transcript::identity::RecordingIdentity;

inline constexpr std::string_view kJobSchema = "virodada.persona-job/v1";
inline constexpr const char* kJobFile = "job.json";
inline constexpr const char* kInputsFile = "inputs.json";
inline constexpr const char* kCandidateFile = "candidate.mp4";
inline constexpr const char* kRenderFile = "render.mp4";
inline constexpr const char* kProgressFile = "progress.json";
// What a run leaves behind that nobody keeps.
inline constexpr const char* kWorkFiles[] = {"candidate.mp4", "video.mp4", "voice.wav", "microphone.f32"};

inline constexpr const char* kCancelled = "Persona render cancelled";
inline constexpr const char* kRecordingStarted = "Recording started; retry the persona render after recording ends";
inline constexpr const char* kAlreadyActive = "A persona render is already active";

enum class Status : uint8_t { Queued, Running, Verifying, Complete, Failed, Cancelled, Interrupted };
// "queued", "running", …
std::string_view name(Status s);
std::optional<Status> status_named(std::string_view text);
bool is_final(Status s);

struct Selection {
    std::string persona_id;
    std::optional<std::string> voice_id;
    std::optional<std::string> script;

    // The job format's limits on the three texts.
    Result<void> check() const;
    bool operator==(const Selection&) const = default;
};

struct Job {
    std::string schema{kJobSchema};
    std::string id;
    RecordingIdentity source;
    Selection selection;
    Status status = Status::Queued;
    uint16_t progress = 0;
    std::optional<std::string> message;
    std::optional<RecordingIdentity> output;

    bool operator==(const Job&) const = default;
};

using inputs::identity_from_json;
using inputs::identity_json;

Result<std::string> to_json(const Job& job);
Result<Job> job_from_json(std::string_view text);

enum class Stop : uint8_t { None, Cancelled, RecordingStarted };

using Flag = std::shared_ptr<std::atomic<bool>>;

// The decision and live progress shared by the manager, the render thread
// and whatever the engine runs.
class Control {
public:
    explicit Control(Flag recording_active) : recording_active_(std::move(recording_active)) {}

    // The stop point: success to go on, or the error of the decided stop. A
    // take recording now latches the stop "recording started".
    Result<void> checkpoint();
    // Cancels unless a stop is decided or the result is published.
    void cancel();
    Stop stop() const;

    uint16_t progress() const { return progress_.load(); }
    // Only ever raises the value.
    void raise_progress(uint16_t value);

    // Runs `save` as the commit: under the decision, so a cancel or a
    // starting take falls wholly before or after it; `published` is set
    // when it succeeds.
    template <class F>
    Result<void> commit(F&& save) {
        std::lock_guard lock(mu_);
        if (stop_ == Stop::None && recording_active_ && recording_active_->load()) stop_ = Stop::RecordingStarted;
        if (stop_ != Stop::None) return fail("persona render cancelled before publication");
        TRY(save());
        published_ = true;
        return {};
    }

    // Runs `command` as the leader of a new process group with its standard
    // error on `log_fd`, following `progress.json` in `folder`, until it has
    // exited; a decided stop sends SIGINT to the group and SIGKILL a second
    // later (at once once progress was written). Success only for exit
    // status 0 without a stop.
    Result<void> run_monitored(const std::vector<std::string>& command, int log_fd, const fs::path& folder);

private:
    Result<void> stop_error_locked() const;

    Flag recording_active_;
    mutable std::mutex mu_;
    Stop stop_ = Stop::None;
    bool published_ = false;
    std::atomic<uint16_t> progress_{0};
};

// What the interface sees of the current render.
struct Snapshot {
    std::optional<Job> job;
    std::optional<std::string> message;
    uint16_t progress = 0;
    Status status = Status::Queued;
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual Result<void> render(const inputs::TakeInputs& take, const Selection& selection, const fs::path& candidate,
                                Control& control) = 0;
};

class Validator {
public:
    virtual ~Validator() = default;
    virtual Result<void> verify(const inputs::TakeInputs& take, const fs::path& candidate, Control& control) = 0;
};

struct SharedSnapshot {
    std::mutex mu;
    Snapshot value;
};

// One render from start to end on the calling thread; an error only for a
// failure before the queued record was shown.
Result<Job> execute(const fs::path& recording, const Selection& selection, Control& control, SharedSnapshot& snapshot,
                    Engine& engine, Validator& validator);

class Manager {
public:
    Manager() = default;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    // Cancels a running render and waits for it.
    ~Manager();

    Result<void> start(const fs::path& recording, Selection selection, Flag recording_active,
                       std::shared_ptr<Engine> engine, std::shared_ptr<Validator> validator);
    // The finished render's result, once; nothing while none has finished.
    std::optional<Result<Job>> poll();
    void cancel();
    std::optional<Snapshot> snapshot() const;

private:
    struct Runner {
        std::shared_ptr<Control> control;
        std::shared_ptr<SharedSnapshot> snapshot;
        std::shared_ptr<std::optional<Result<Job>>> result;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    void drop_runner();

    std::optional<Runner> runner_;
};

}  // namespace virodada::persona::jobs
