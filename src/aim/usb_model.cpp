#include "aim/usb_model.hpp"

namespace virodada::aim {

namespace {

// Reads the decimal digits right after `key`; returns the value (if it fits
// in 16 bits and there was at least one digit) and the rest of the text.
std::pair<std::optional<uint16_t>, std::string_view> digits_after(std::string_view text,
                                                                  std::string_view key,
                                                                  bool* found) {
    auto at = text.find(key);
    *found = at != std::string_view::npos;
    if (!*found) return {std::nullopt, {}};
    std::string_view rest = text.substr(at + key.size());
    size_t n = 0;
    uint32_t value = 0;
    bool overflow = false;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
        if (!overflow) {
            value = value * 10 + uint32_t(rest[n] - '0');
            if (value > 0xFFFF) overflow = true;
        }
        ++n;
    }
    std::optional<uint16_t> out;
    if (n > 0 && !overflow) out = uint16_t(value);
    return {out, rest.substr(n)};
}

}  // namespace

std::optional<std::pair<uint16_t, uint16_t>> usb_from_model_id(std::string_view model_id) {
    bool found = false;
    auto [vendor, rest] = digits_after(model_id, "VendorID_", &found);
    if (!found) return std::nullopt;
    auto [product, tail] = digits_after(rest, "ProductID_", &found);
    (void)tail;
    if (!vendor || !product) return std::nullopt;
    return std::pair{*vendor, *product};
}

}  // namespace virodada::aim
