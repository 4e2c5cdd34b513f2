#pragma once
// Whether the helper can use a model folder, and the capabilities document
// that describes what the helper offers. The folder's rules are the model
// store's own, from the library the application links too.

#include <atomic>
#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "libs/virodada-transcript-models/store.hpp"

namespace virodada_transcriber::models {

namespace fs = std::filesystem;
namespace store = virodada_transcript_models;
using virodada::Result;

// A model folder locked by a removal or clean-up: a passing state, so a
// job failing on it may run again.
inline constexpr const char* kBusyCode = "model_busy";

struct Failure {
    std::string code;     // "model_missing", "model_corrupt" or "model_busy"
    std::string message;  // the error and its causes joined by ": "
};

using CheckResult = std::variant<store::Lease, Failure>;

// `registry` is the store's production registry except in tests.
CheckResult check(const fs::path& dir, bool full, const store::CancelFlag& stop, const store::Registry& registry);

Result<nlohmann::json> capabilities(const fs::path& dir, const store::Registry& registry);

}  // namespace virodada_transcriber::models
