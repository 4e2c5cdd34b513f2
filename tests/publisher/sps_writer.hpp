#pragma once
// Builds H.264 parameter sets bit by bit, as an encoder writes them, so the
// tests can ask for any picture size.

#include <cstdint>
#include <vector>

namespace vd_pub_test {

using Bytes = std::vector<uint8_t>;

// Writes SPS fields the way an encoder would, with emulation prevention.
class BitWriter {
public:
    void bit(uint32_t b) { bits_.push_back(b & 1); }
    void bits(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit(v >> i);
    }
    void ue(uint32_t v) {
        uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        bits(0, len);
        bits(static_cast<uint32_t>(x), len + 1);
    }
    Bytes nal(uint8_t header) {
        bit(1);  // stop bit
        while (bits_.size() % 8) bit(0);
        Bytes raw;
        for (size_t i = 0; i < bits_.size(); i += 8) {
            uint8_t b = 0;
            for (int k = 0; k < 8; ++k) b = static_cast<uint8_t>(b << 1 | bits_[i + k]);
            raw.push_back(b);
        }
        Bytes out{header};
        int zeros = 0;
        for (uint8_t b : raw) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<uint8_t> bits_;
};

inline Bytes make_sps(uint8_t profile, uint32_t width_mbs, uint32_t height_units, uint32_t crop_bottom, bool scaling = false) {
    BitWriter w;
    w.bits(profile, 8);
    w.bits(0, 8);   // constraint flags
    w.bits(40, 8);  // level
    w.ue(0);        // sps id
    if (profile == 100) {
        w.ue(1);  // 4:2:0
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(scaling);
        if (scaling) {
            for (int i = 0; i < 8; ++i) {
                w.bit(i == 0);
                if (i == 0) {
                    for (int k = 0; k < 16; ++k) w.ue(k == 0 ? 2 : 0);  // se(+1) then se(0)
                }
            }
        }
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(0);  // poc type
    w.ue(2);
    w.ue(1);  // refs
    w.bit(0);
    w.ue(width_mbs - 1);
    w.ue(height_units - 1);
    w.bit(1);  // frame_mbs_only
    w.bit(1);
    w.bit(crop_bottom != 0);
    if (crop_bottom) {
        w.ue(0);
        w.ue(0);
        w.ue(0);
        w.ue(crop_bottom);
    }
    w.bit(0);  // no VUI
    return w.nal(0x67);
}

inline Bytes annexb(const std::vector<Bytes>& nals, bool four_byte = true) {
    Bytes out;
    for (const auto& n : nals) {
        if (four_byte) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

}  // namespace vd_pub_test
