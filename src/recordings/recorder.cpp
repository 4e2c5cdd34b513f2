/*
 * Derives the hashed form of a 128-bit id and tests whether a stored name stands for a given id.
 * The text is parsed into 16 bytes, which key an HMAC over the application's id; the digest's
 * first 16 bytes, with two fields overwritten, become the hex result. Nothing is kept between
 * calls, so equal ids give equal names.
 */
#include "recordings/recorder.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <optional>

#include "base/hex.hpp"

namespace virodada::recordings {

namespace {

using Id128 = std::array<uint8_t, 16>;

std::optional<uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    return std::nullopt;
}

// As libsystemd reads an id: 32 digits, or 36 with hyphens where a UUID has them.
std::optional<Id128> parse_id(std::string_view text) {
    const bool uuid = text.size() == 36;
    if (!uuid && text.size() != 32) return std::nullopt;
    Id128 id{};
    size_t at = 0;
    for (size_t n = 0; n < id.size(); ++n) {
        // Hyphens fall after bytes 4, 6, 8 and 10. With the length fixed above, 16 digit pairs use
        // up the text exactly, so at + 1 stays in range.
        if (uuid && (at == 8 || at == 13 || at == 18 || at == 23)) {
            if (text[at] != '-') return std::nullopt;
            ++at;
        }
        auto high = hex_digit(text[at]), low = hex_digit(text[at + 1]);
        if (!high || !low) return std::nullopt;
        // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
        id[n] = uint8_t(*high << 4 | *low);
        at += 2;
    }
    return id;
}

}  // namespace

Result<std::string> app_specific_id(std::string_view text) {
    const auto base = parse_id(text);
    if (!base) return fail("not a 128-bit id");
    const auto app = parse_id(kRecorderAppId);
    std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    if (!app || !HMAC(EVP_sha256(), base->data(), int(base->size()), app->data(), app->size(), mac.data(), &length) ||
        length < 16) {
        return fail("HMAC-SHA256 is unavailable");
    }
    Id128 id{};
    std::copy_n(mac.begin(), id.size(), id.begin());
    // A version 4 UUID of the DCE variant, as libsystemd makes every app-specific id.
    id[6] = uint8_t((id[6] & 0x0F) | 0x40);
    // Keeps the low six bits and sets the top two to 10, so 0xF7 becomes 0xB7.
    id[8] = uint8_t((id[8] & 0x3F) | 0x80);
    return hex_lower(id);
}

// An id that cannot be parsed matches only its own exact text.
bool names_id(std::string_view named, std::string_view id) {
    if (named == id) return true;
    auto hashed = app_specific_id(id);
    return hashed && *hashed == named;
}

}  // namespace virodada::recordings
