#pragma once
// How the rest of the application talks to the transcript worker, and the
// services through which the worker and its job reach the outside.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "libs/virodada-transcript-models/store.hpp"
#include "transcript/child/child.hpp"
#include "transcript/decode/decode.hpp"
#include "transcript/manifest.hpp"

namespace virodada::transcript {

namespace fs = std::filesystem;

namespace cmd {
struct Queue { fs::path path; };
struct Rename { fs::path path; std::string name; };
struct Retry { std::string job_id; fs::path path; };
struct Cancel { std::string job_id; fs::path path; };
struct Shutdown {};
// The settings file changed: an idle worker reads it only when told.
struct SettingsChanged {};
}  // namespace cmd
using TranscriptCmd =
    std::variant<cmd::Queue, cmd::Rename, cmd::Retry, cmd::Cancel, cmd::Shutdown, cmd::SettingsChanged>;

namespace evt {
struct RenameResult {
    std::variant<fs::path, std::string> result;  // the new video path, or the error text
    fs::path from;
};
struct ActionFailed { fs::path path; std::string message; };
struct JobState {
    std::string job_id;
    fs::path path;
    std::string detail;
    manifest::Status status = manifest::Status::queued;
};
struct JobProgress {
    std::string job_id;
    fs::path path;
    int64_t consumed_us = 0;
    int64_t duration_us = 0;
};
}  // namespace evt
using TranscriptEvt = std::variant<evt::RenameResult, evt::ActionFailed, evt::JobState, evt::JobProgress>;
using EventSender = Channel<TranscriptEvt>::Sender;

struct Settings {
    fs::path out_dir;
    std::optional<fs::path> transcriber_path;
};

using RunChild = std::function<Result<child::ChildOutcome>(const fs::path& program, const fs::path& request,
                                                           const child::OnEvent& on_event,
                                                           const child::CancelToken& token)>;

// Where the native helper and its model are found. The production values
// are the helper beside the running program and the pinned registry.
struct NativeSetup {
    const virodada_transcript_models::Registry* registry = &virodada_transcript_models::production_registry();
    // The folder the bundled helper is looked for in; none when unknown.
    std::function<std::optional<fs::path>()> helper_dir;
};

// Whether transcription can run again after a setup failure: the readiness
// probe and, for the bundled helper, a full check of the model. Empty means
// nothing to check.
using ReadyCheck = std::function<Result<void>(const std::optional<fs::path>& transcriber_path,
                                              const child::CancelToken& cancel)>;

struct Deps {
    std::function<Settings()> settings;
    std::shared_ptr<const decode::AudioDecoder> decoder;
    RunChild run_child;
    std::function<int64_t()> clock;
    NativeSetup native;
    ReadyCheck ready_for_retry;

    // The production services; a test build may pin a registry of its own.
    static std::shared_ptr<const Deps> real(
        const virodada_transcript_models::Registry& registry = virodada_transcript_models::production_registry());
};

// Sends the manifest's state; a closed channel is ignored.
void state(const EventSender& events, const manifest::Manifest& m, const fs::path& path, std::string detail);
// The canonical form of a folder, or the path unchanged.
fs::path canon_dir(const fs::path& path);

}  // namespace virodada::transcript
