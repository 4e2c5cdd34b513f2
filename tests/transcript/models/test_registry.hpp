#pragma once
// A model store registry as a JSON file, so that test programs run as child
// processes can be handed the registry of a model a test made. Both the
// `virodada` fixture and the transcriber's test program read it from the
// file named by VD_TEST_REGISTRY; the production programs never do.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "libs/virodada-transcript-models/store.hpp"

namespace vd_test::models {

namespace m = virodada_transcript_models;

inline constexpr const char* kRegistryVariable = "VD_TEST_REGISTRY";

nlohmann::json registry_to_json(const m::Registry& r);
m::Registry registry_from_json(const nlohmann::json& j);

// The registry of the file VD_TEST_REGISTRY names; none when it is unset.
virodada::Result<std::optional<m::Registry>> registry_from_env();

// Lower-case hexadecimal SHA-256 of a byte string.
std::string sha256_hex(const std::string& data);

}  // namespace vd_test::models
