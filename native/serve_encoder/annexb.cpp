/*
 * Builds the Annex B bytes of one encoded picture by writing a delimiter and both parameter sets,
 * then replacing each length prefix in the sample with a start code. Malformed lengths fail the
 * whole unit.
 */
#include "native/serve_encoder/annexb.hpp"

namespace virodada::media::annexb {

namespace {

uint8_t nal_type(std::span<const uint8_t> unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

void append_unit(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

void append_parameter_sets(std::vector<uint8_t>& out, std::span<const uint8_t> set0, std::span<const uint8_t> set1) {
    // Only types 7 then 8 keep the given order; for 8 then 7, set1 is written first.
    bool in_order = !set0.empty() && !set1.empty() && nal_type(set0) == 7 && nal_type(set1) == 8;
    append_unit(out, in_order ? set0 : set1);
    append_unit(out, in_order ? set1 : set0);
}

Result<void> append_avcc_units(std::vector<uint8_t>& out, std::span<const uint8_t> sample) {
    size_t at = 0;
    while (sample.size() - at >= 4) {
        uint32_t len = uint32_t(sample[at]) << 24 | uint32_t(sample[at + 1]) << 16 | uint32_t(sample[at + 2]) << 8 |
                       uint32_t(sample[at + 3]);
        at += 4;
        // Compared with the bytes left rather than by adding to the position, so a huge length
        // can't overflow. Units before the bad one are already in out.
        if (len > sample.size() - at) return fail("invalid AVCC payload length");
        append_unit(out, sample.subspan(at, len));
        at += len;
    }
    if (at != sample.size()) return fail("trailing AVCC payload bytes");
    return {};
}

Result<std::vector<uint8_t>> access_unit(std::span<const uint8_t> set0, std::span<const uint8_t> set1,
                                         std::span<const uint8_t> sample) {
    std::vector<uint8_t> out(std::begin(kAccessUnitDelimiter), std::end(kAccessUnitDelimiter));
    // The delimiter and two start codes take 6 + 4 + 4 = 14 bytes, within the 32 spare; sample
    // units keep their size, as prefix and start code are both four bytes.
    out.reserve(sample.size() + set0.size() + set1.size() + 32);
    append_parameter_sets(out, set0, set1);
    TRY(append_avcc_units(out, sample));
    return out;
}

}  // namespace virodada::media::annexb
