/*
 * Decodes the leading bit fields of an AudioSpecificConfig into object type, sample rate and
 * channel configuration, keeping the original bytes alongside.
 */
#include "libs/virodada-publisher/aac.hpp"

namespace virodada_publisher::aac {

namespace {
constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
}

std::expected<AacConfig, std::string> AacConfig::from_asc(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2) return std::unexpected(std::string("AudioSpecificConfig shorter than 2 bytes"));
    uint64_t v = 0;
    // Loads up to 8 bytes, most significant first, with zeros after the end. The fields take at
    // most 43 bits, so the reader cannot run out. For 12 10 hex they give type 2, index 4 (44,100
    // Hz) and 2 channels.
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < bytes.size() ? bytes[i] : 0);
    int pos = 64;
    auto take = [&](int n) {
        pos -= n;
        return static_cast<uint32_t>((v >> pos) & ((uint64_t{1} << n) - 1));
    };
    AacConfig c;
    c.asc.assign(bytes.begin(), bytes.end());
    uint32_t ot = take(5);
    // Escape for larger types: six more bits give 32 to 95.
    if (ot == 31) ot = 32 + take(6);
    c.object_type = static_cast<uint8_t>(ot);
    uint32_t index = take(4);
    // Index 15 means the rate itself follows in 24 bits; refusing 13 and 14 keeps the table lookup
    // in range.
    if (index == 15) {
        c.sample_rate = take(24);
    } else if (index == 13 || index == 14) {
        return std::unexpected(std::string("reserved sampling frequency index"));
    } else {
        c.sample_rate = kRates[index];
    }
    if (c.sample_rate == 0) return std::unexpected(std::string("sample rate is zero"));
    c.channel_configuration = static_cast<uint8_t>(take(4));
    return c;
}

}  // namespace virodada_publisher::aac
