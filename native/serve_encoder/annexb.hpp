#pragma once
// The H.264 byte stream `serve` writes on its standard output: every
// encoded picture becomes one Annex B access unit that opens with an access
// unit delimiter and repeats the parameter sets, so a reader can start at
// any unit. No timestamps or other framing.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace virodada::media::annexb {

inline constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// NAL type 9, primary picture type 7 (any slice type).
inline constexpr uint8_t kAccessUnitDelimiter[6] = {0, 0, 0, 1, 0x09, 0xF0};

// Appends the start code and each parameter set, sequence set first: sets
// reported in the other order are swapped.
void append_parameter_sets(std::vector<uint8_t>& out, std::span<const uint8_t> set0, std::span<const uint8_t> set1);

// Appends each NAL unit of a sample in AVCC form (4-byte big-endian length,
// then the unit) after a start code.
Result<void> append_avcc_units(std::vector<uint8_t>& out, std::span<const uint8_t> sample);

// Delimiter, parameter sets, then the sample's units.
Result<std::vector<uint8_t>> access_unit(std::span<const uint8_t> set0, std::span<const uint8_t> set1,
                                         std::span<const uint8_t> sample);

}  // namespace virodada::media::annexb
