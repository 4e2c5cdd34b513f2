/*
 * Turns H.264 Annex-B bytes into what FLV needs. split_annexb finds the NAL units as spans into
 * the caller's buffer, so that buffer must outlive them. annexb_to_avcc puts a length before each
 * media unit and sets SPS and PPS units aside, while AvcConfig copies those units, has parse_sps
 * read the first SPS, and writes the decoder record from the result. Bits is the reader under
 * parse_sps: it moves forward only, and its errors are passed up as text.
 */
#include "libs/virodada-publisher/avc.hpp"

#include <algorithm>

namespace virodada_publisher::avc {

namespace {
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalAud = 9;
constexpr uint8_t kNalFiller = 12;
const std::string kTruncated = "truncated";

// The type is the low five bits of the first byte: 0x67 & 0x1f is 7, an SPS. An empty unit gives
// 0, which matches none of the constants above.
uint8_t nal_type(Nal n) { return n.empty() ? 0 : n[0] & 0x1f; }

// Profiles whose SPS carries chroma format, bit depths and scaling lists before the common fields.
// A wrong answer here would make parse_sps read every later field from the wrong bit.
bool high_profile(uint8_t p) {
    switch (p) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}
}  // namespace

std::string AvcError::text() const {
    switch (kind) {
        case Kind::NoSps: return "video config has no SPS";
        case Kind::NoPps: return "video config has no PPS";
        case Kind::BadSps: return "unreadable SPS: " + reason;
    }
    return "unreadable SPS";
}

std::expected<uint32_t, std::string> Bits::bit() {
    if (pos_ >= data_.size() * 8) return std::unexpected(kTruncated);
    // Bit 0 of the stream is the top bit of byte 0, hence the shift by 7 at position 0 and by 0 at
    // position 7.
    uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
}

std::expected<uint32_t, std::string> Bits::bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        auto b = bit();
        if (!b) return std::unexpected(b.error());
        v = (v << 1) | *b;
    }
    return v;
}

// Unsigned Exp-Golomb: n zeros, a one, then n more bits, worth 2^n - 1 plus those bits. 00101 has
// two zeros and the tail 01, so it gives 3 + 1 = 4. With at most 31 zeros the largest result is
// 2^32 - 2, which still fits.
std::expected<uint32_t, std::string> Bits::ue() {
    int zeros = 0;
    for (;;) {
        auto b = bit();
        if (!b) return std::unexpected(b.error());
        if (*b == 1) break;
        if (++zeros > 31) return std::unexpected(std::string("exp-Golomb code too long"));
    }
    auto v = bits(zeros);
    if (!v) return std::unexpected(v.error());
    return static_cast<uint32_t>(*v + ((uint64_t{1} << zeros) - 1));
}

// Signed values alternate around zero: codes 1, 2, 3, 4 become 1, -1, 2, -2, and 0 stays 0.
std::expected<int32_t, std::string> Bits::se() {
    auto k = ue();
    if (!k) return std::unexpected(k.error());
    uint64_t v = *k;
    if (v % 2 == 1) return static_cast<int32_t>((v + 1) / 2);
    return -static_cast<int32_t>(v / 2);
}

// Moves past a scaling list without keeping it. The deltas must still be decoded, because once
// next becomes 0 (a first delta of -8, say) the remaining entries take no bits from the stream.
std::expected<void, std::string> Bits::skip_scaling_list(int count) {
    int last = 8, next = 8;
    for (int i = 0; i < count; ++i) {
        if (next != 0) {
            auto d = se();
            if (!d) return std::unexpected(d.error());
            // The sum is made in 64 bits since a delta can be near the 32-bit limits. The
            // remainder may come out negative, so it is brought back into 0..255.
            next = static_cast<int>((last + static_cast<int64_t>(*d) + 256) % 256);
            if (next < 0) next += 256;
        }
        if (next != 0) last = next;
    }
    return {};
}

std::vector<Nal> split_annexb(std::span<const uint8_t> b) {
    std::vector<Nal> out;
    if (b.size() <= 2) return out;
    std::vector<std::pair<size_t, size_t>> starts;  // (code begin, unit begin)
    size_t i = 0;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.emplace_back(i, i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t begin = starts[k].second;
        // A unit runs to the next start code. Zeros at its end are cut, as they are padding or the
        // first byte of a four-byte start code: the scan matches only the last three bytes of 00
        // 00 00 01. A unit left empty is dropped.
        size_t end = k + 1 < starts.size() ? starts[k + 1].first : b.size();
        while (end > begin && b[end - 1] == 0) --end;
        if (end > begin) out.push_back(b.subspan(begin, end - begin));
    }
    return out;
}

// Parameter sets travel in the configuration record, so they are returned apart and still point
// into `bytes`. Delimiter and filler units are left out; input holding nothing else gives an empty
// payload, which Muxer::push_video refuses.
Avcc annexb_to_avcc(std::span<const uint8_t> bytes) {
    Avcc r;
    r.payload.reserve(bytes.size() + 16);
    for (Nal n : split_annexb(bytes)) {
        uint8_t t = nal_type(n);
        if (t == kNalSps || t == kNalPps) {
            r.parameter_sets.push_back(n);
            continue;
        }
        if (t == kNalAud || t == kNalFiller) continue;
        if (t == kNalIdr) r.has_idr = true;
        // Four length bytes, high byte first: 300 is written as 00 00 01 2c. The record announces
        // this same size, so the two must change together.
        uint32_t len = static_cast<uint32_t>(n.size());
        r.payload.push_back(static_cast<uint8_t>(len >> 24));
        r.payload.push_back(static_cast<uint8_t>(len >> 16));
        r.payload.push_back(static_cast<uint8_t>(len >> 8));
        r.payload.push_back(static_cast<uint8_t>(len));
        r.payload.insert(r.payload.end(), n.begin(), n.end());
    }
    return r;
}

std::expected<SpsInfo, std::string> parse_sps(Nal sps) {
    if (sps.size() <= 3 || nal_type(sps) != kNalSps) return std::unexpected(std::string("not an SPS"));
    Bytes rbsp;
    rbsp.reserve(sps.size());
    int zeros = 0;
    // Starts after the NAL header byte and removes emulation bytes: 00 00 03 01 becomes 00 00 01.
    // The zero count restarts after a removed 3, since the zeros before it no longer count towards
    // the next one.
    for (size_t i = 1; i < sps.size(); ++i) {
        uint8_t c = sps[i];
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        rbsp.push_back(c);
    }
    if (rbsp.size() < 4) return std::unexpected(kTruncated);
    SpsInfo s;
    s.profile_idc = rbsp[0];
    s.constraint_flags = rbsp[1];
    s.level_idc = rbsp[2];
    Bits r(std::span<const uint8_t>(rbsp).subspan(3));
// Reads one value or returns its error from parse_sps. It declares `v` in the scope where it
// stands, so it can't be wrapped in a block, and a use under an `if` or a loop needs its own
// braces.
#define SPS_TRY(v, expr)                                   \
    auto v##_r = (expr);                                   \
    if (!v##_r) return std::unexpected(v##_r.error());     \
    auto v = *v##_r;                                       \
    (void)v
    SPS_TRY(sps_id, r.ue());
    if (high_profile(s.profile_idc)) {
        SPS_TRY(chroma, r.ue());
        s.chroma_format_idc = chroma;
        if (chroma == 3) { SPS_TRY(sep, r.bit()); }
        SPS_TRY(luma, r.ue());
        SPS_TRY(cdepth, r.ue());
        s.bit_depth_luma_minus8 = luma;
        s.bit_depth_chroma_minus8 = cdepth;
        SPS_TRY(bypass, r.bit());
        SPS_TRY(matrix, r.bit());
        if (matrix) {
            // 4:4:4 video has 12 possible lists, other formats 8. The first six hold 16 entries
            // (4x4), the rest 64 (8x8).
            int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                SPS_TRY(present, r.bit());
                if (present) {
                    auto sk = r.skip_scaling_list(i < 6 ? 16 : 64);
                    if (!sk) return std::unexpected(sk.error());
                }
            }
        }
    }
    SPS_TRY(log2_frame, r.ue());
    SPS_TRY(poc_type, r.ue());
    if (poc_type == 0) {
        SPS_TRY(poc_lsb, r.ue());
    } else if (poc_type == 1) {
        SPS_TRY(delta_zero, r.bit());
        SPS_TRY(off1, r.se());
        SPS_TRY(off2, r.se());
        SPS_TRY(count, r.ue());
        // These offsets are read only to reach the fields behind them. Each takes at least one
        // bit, so a count larger than the data ends in a truncation error.
        for (uint32_t i = 0; i < count; ++i) { SPS_TRY(off, r.se()); }
    }
    SPS_TRY(refs, r.ue());
    SPS_TRY(gaps, r.bit());
    SPS_TRY(w_mbs, r.ue());
    SPS_TRY(h_units, r.ue());
    SPS_TRY(frame_mbs_only, r.bit());
    if (!frame_mbs_only) { SPS_TRY(mbaff, r.bit()); }
    SPS_TRY(direct8x8, r.bit());
    SPS_TRY(cropping, r.bit());
    uint64_t cl = 0, cr = 0, ct = 0, cb = 0;
    if (cropping) {
        SPS_TRY(l, r.ue());
        SPS_TRY(rr, r.ue());
        SPS_TRY(t, r.ue());
        SPS_TRY(b, r.ue());
        cl = l, cr = rr, ct = t, cb = b;
    }
#undef SPS_TRY
    uint64_t unit_x = 1, unit_y = 1;
    // Crop offsets count chroma samples, not pixels: a step is 2x2 pixels in 4:2:0, 2x1 in 4:2:2
    // and 1x1 otherwise.
    if (s.chroma_format_idc == 1) unit_x = 2, unit_y = 2;
    else if (s.chroma_format_idc == 2) unit_x = 2, unit_y = 1;
    // When fields are allowed, a height unit covers two macroblock rows, so height and vertical
    // crop both double. For 1080 progressive lines in 4:2:0, h_units 67 gives 68 * 16 = 1088, and
    // a bottom crop of 4 takes off 4 * 2 = 8.
    uint64_t field = 2 - frame_mbs_only;
    uint64_t w = (uint64_t{w_mbs} + 1) * 16;
    uint64_t h = (uint64_t{h_units} + 1) * 16 * field;
    uint64_t crop_w = (cl + cr) * unit_x;
    uint64_t crop_h = (ct + cb) * unit_y * field;
    // Cropping beyond the picture gives 0 instead of an unsigned wrap.
    s.width = crop_w > w ? 0 : static_cast<uint32_t>(w - crop_w);
    s.height = crop_h > h ? 0 : static_cast<uint32_t>(h - crop_h);
    return s;
}

// Units of other types are ignored. Several SPS and PPS units are kept in order, but `info`
// describes the first SPS only.
std::expected<AvcConfig, AvcError> AvcConfig::from_nals(const std::vector<Nal>& nals) {
    AvcConfig c;
    for (Nal n : nals) {
        if (nal_type(n) == kNalSps) c.sps.emplace_back(n.begin(), n.end());
        if (nal_type(n) == kNalPps) c.pps.emplace_back(n.begin(), n.end());
    }
    if (c.sps.empty()) return std::unexpected(AvcError{AvcError::Kind::NoSps, {}});
    if (c.pps.empty()) return std::unexpected(AvcError{AvcError::Kind::NoPps, {}});
    auto info = parse_sps(c.sps.front());
    if (!info) return std::unexpected(AvcError{AvcError::Kind::BadSps, info.error()});
    c.info = *info;
    return c;
}

std::expected<AvcConfig, AvcError> AvcConfig::from_annexb(std::span<const uint8_t> bytes) {
    return from_nals(split_annexb(bytes));
}

Bytes AvcConfig::record() const {
    Bytes r;
    r.push_back(1);
    r.push_back(info.profile_idc);
    r.push_back(info.constraint_flags);
    r.push_back(info.level_idc);
    // Six reserved one bits, then the length size less one: 3, for four-byte lengths.
    r.push_back(0xff);
    size_t nsps = std::min<size_t>(sps.size(), 31);
    // Three reserved one bits above a five-bit count, which is why at most 31 sets are written.
    // Two sets give 0xe2.
    r.push_back(sps.size() >= 31 ? 0xff : static_cast<uint8_t>(0xe0 | nsps));
    auto put = [&](const Bytes& u) {
        size_t len = std::min<size_t>(u.size(), 0xffff);
        r.push_back(static_cast<uint8_t>(len >> 8));
        r.push_back(static_cast<uint8_t>(len));
        r.insert(r.end(), u.begin(), u.begin() + static_cast<long>(len));
    };
    for (size_t i = 0; i < nsps; ++i) put(sps[i]);
    size_t npps = std::min<size_t>(pps.size(), 255);
    r.push_back(static_cast<uint8_t>(npps));
    for (size_t i = 0; i < npps; ++i) put(pps[i]);
    switch (info.profile_idc) {
        case 100: case 110: case 122: case 144:
            // The unused high bits are set to one: 4:2:0 gives 0xfd and 8-bit depth gives 0xf8.
            // The 0 that follows them is the count of SPS extensions.
            r.push_back(static_cast<uint8_t>(0xfc | (info.chroma_format_idc & 3)));
            r.push_back(static_cast<uint8_t>(0xf8 | (info.bit_depth_luma_minus8 & 7)));
            r.push_back(static_cast<uint8_t>(0xf8 | (info.bit_depth_chroma_minus8 & 7)));
            r.push_back(0);
            break;
        default:
            break;
    }
    return r;
}

}  // namespace virodada_publisher::avc
