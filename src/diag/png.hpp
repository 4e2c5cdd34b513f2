#pragma once
// PNG encoding of 8-bit RGBA images for the diagnostics frames.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace virodada::diag {

Result<std::string> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

}  // namespace virodada::diag
