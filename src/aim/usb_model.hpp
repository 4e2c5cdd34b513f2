#pragma once
// USB vendor and product ids named in a camera's model id text, such as
// "UVC Camera VendorID_1133 ProductID_2142".

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace virodada::aim {

std::optional<std::pair<uint16_t, uint16_t>> usb_from_model_id(std::string_view model_id);

}  // namespace virodada::aim
