#pragma once
// Whether the helper can use a model folder, and the capabilities document
// that describes what the helper offers.

#include <atomic>
#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "libs/virodada-transcriber/model_access.hpp"

namespace virodada_transcriber::models {

namespace fs = std::filesystem;
using virodada::Result;

struct Failure {
    std::string code;     // "model_missing" or "model_corrupt"
    std::string message;  // the error and its causes joined by ": "
};

using CheckResult = std::variant<model_access::Lease, Failure>;

CheckResult check(const fs::path& dir, bool full, const std::atomic<bool>& stop,
                  const model_access::Registry& registry);

Result<nlohmann::json> capabilities(const fs::path& dir, const model_access::Registry& registry);

}  // namespace virodada_transcriber::models
