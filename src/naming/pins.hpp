#pragma once
// The title model's pins as this build was configured
// (cmake/title-model-settings.cmake); a value the build was not given is
// empty (size 0).

#include <cstdint>
#include <string_view>

namespace virodada::naming::model {

struct BuildPins {
    uint64_t size = 0;
    std::string_view sha256;
    std::string_view license;
};

BuildPins build_pins();

}  // namespace virodada::naming::model
