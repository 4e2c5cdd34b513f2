#pragma once
// H.264 in Annex-B form as FLV wants it: length-prefixed NAL units, the
// decoder configuration record and the picture size from the SPS.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace virodada_publisher::avc {

using Bytes = std::vector<uint8_t>;
using Nal = std::span<const uint8_t>;

struct AvcError {
    enum class Kind { NoSps, NoPps, BadSps };
    Kind kind;
    std::string reason;  // BadSps
    std::string text() const;
    bool operator==(const AvcError&) const = default;
};

struct SpsInfo {
    uint8_t profile_idc = 0;
    uint8_t constraint_flags = 0;
    uint8_t level_idc = 0;
    uint32_t chroma_format_idc = 1;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const SpsInfo&) const = default;
};

struct AvcConfig {
    std::vector<Bytes> sps;
    std::vector<Bytes> pps;
    SpsInfo info;

    static std::expected<AvcConfig, AvcError> from_annexb(std::span<const uint8_t> bytes);
    static std::expected<AvcConfig, AvcError> from_nals(const std::vector<Nal>& nals);
    // AVCDecoderConfigurationRecord.
    Bytes record() const;
    bool operator==(const AvcConfig&) const = default;
};

// Most significant bit first, over an SPS payload without emulation bytes.
class Bits {
public:
    explicit Bits(std::span<const uint8_t> data) : data_(data) {}
    std::expected<uint32_t, std::string> bit();
    std::expected<uint32_t, std::string> bits(int n);
    std::expected<uint32_t, std::string> ue();
    std::expected<int32_t, std::string> se();
    std::expected<void, std::string> skip_scaling_list(int count);

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;  // in bits
};

std::vector<Nal> split_annexb(std::span<const uint8_t> bytes);

struct Avcc {
    Bytes payload;
    std::vector<Nal> parameter_sets;
    bool has_idr = false;
};
Avcc annexb_to_avcc(std::span<const uint8_t> bytes);

// A `BadSps` reason on failure.
std::expected<SpsInfo, std::string> parse_sps(Nal sps);

}  // namespace virodada_publisher::avc
