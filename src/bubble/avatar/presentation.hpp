#pragma once
// How the camera is shown in a take: the settings key `presentation`.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/toml/reader.hpp"

namespace virodada::bubble::avatar {

enum class PresentationMode : uint8_t { Camera, Avatar };

// "camera" or "avatar", as the settings file holds it.
std::string_view name(PresentationMode m);

// The name, or the one-key table form (`{ avatar = {} }`); absent gives Camera.
Result<PresentationMode> read_presentation(const toml_io::TomlValue& v);

}  // namespace virodada::bubble::avatar
