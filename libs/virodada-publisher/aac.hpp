#pragma once
// The first fields of an AAC AudioSpecificConfig, for the FLV metadata.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace virodada_publisher::aac {

struct AacConfig {
    std::vector<uint8_t> asc;  // unchanged, sent as the sequence header
    uint32_t sample_rate = 0;
    uint8_t object_type = 0;
    uint8_t channel_configuration = 0;

    static std::expected<AacConfig, std::string> from_asc(std::span<const uint8_t> bytes);
    bool operator==(const AacConfig&) const = default;
};

}  // namespace virodada_publisher::aac
