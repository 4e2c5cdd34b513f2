#pragma once
// Which speech-to-text helper a job starts, and what its request says about
// the model: the bundled helper with the store's active model under a
// shared lease, or the helper the `transcriber_path` setting names.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "libs/virodada-transcript-models/store.hpp"
#include "transcript/manifest.hpp"
#include "transcript/protocol/protocol.hpp"
#include "transcript/jobs/worker.hpp"

namespace virodada::transcript {

// The helper program, or none when it is not a regular file.
std::optional<fs::path> resolve_transcriber(const std::optional<fs::path>& setting, const NativeSetup& native);

namespace backend {

namespace models = virodada_transcript_models;

struct Model {
    models::Lease lease;  // keeps the generation in place while the helper runs
    fs::path directory;
};

struct Backend {
    fs::path executable;
    std::optional<Model> model;  // native helper only

    void configure(protocol::Request& request, const models::Registry& registry) const;
};

manifest::Failure failure(std::string code, std::string message);
std::variant<Backend, manifest::Failure> resolve(const std::optional<fs::path>& setting, const NativeSetup& native);
Result<models::Store> store(const NativeSetup& native);

}  // namespace backend
}  // namespace virodada::transcript
