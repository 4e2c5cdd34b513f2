/*
 * Turns pieces of an H.264 byte stream into whole access units in two stages. The splitter gathers
 * bytes, finds start codes and hands out the NAL units between them, keeping the unfinished tail
 * for the next call. The builder then collects those units until one arrives that opens a new
 * picture. NAL units must reach push_nal in stream order; at the end of the stream,
 * take_complete(true) releases the last one before finish is called.
 */
#include "native/remote_decode/annexb_split.hpp"

namespace virodada::remote_decode {

namespace {

// Reads first_mb_in_slice, an unsigned Exp-Golomb code at the start of the
// slice header, from the payload after the NAL header with emulation
// prevention bytes removed.
std::optional<uint64_t> first_mb_in_slice(const Nal& nal) {
    std::vector<uint8_t> raw;
    raw.reserve(std::min<size_t>(nal.size(), 16));
    int zeros = 0;
    for (size_t i = 1; i < nal.size() && raw.size() < 16; ++i) {
        uint8_t b = nal[i];
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        raw.push_back(b);
    }
    // Sixteen bytes are 128 bits, enough for the longest code accepted below: 63 zeros, a one and
    // 63 value bits. Byte 0x28 starts with 0, 0, 1, 0, 1: two zeros, then the value 1, so the
    // result is 4 - 1 + 1 = 4. A first bit of 1 gives 0.
    size_t bit = 0, total = raw.size() * 8;
    auto read = [&]() -> int { int v = (raw[bit / 8] >> (7 - bit % 8)) & 1; ++bit; return v; };
    int leading = 0;
    for (;;) {
        if (bit >= total) return std::nullopt;
        if (read() == 1) break;
        ++leading;
    }
    if (leading > 63 || bit + size_t(leading) > total) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < leading; ++i) v = (v << 1) | uint64_t(read());
    return (uint64_t(1) << leading) - 1 + v;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> start_codes(std::span<const uint8_t> b) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t j = 0;
    while (j + 3 <= b.size()) {
        if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 1) {
            out.emplace_back(j, 3);
            j += 3;
        } else if (j + 4 <= b.size() && b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 0 && b[j + 3] == 1) {
            out.emplace_back(j, 4);
            j += 4;
        } else {
            ++j;
        }
    }
    return out;
}

void AnnexBSplitter::scan() {
    const size_t size = buf_.size();
    size_t j = scan_at_;
    const size_t from = j;
    while (j + 3 <= size) {
        if (buf_[j] == 0 && buf_[j + 1] == 0 && buf_[j + 2] == 1) {
            codes_.emplace_back(j, 3);
            j += 3;
            continue;
        }
        // Three zeros at the end may yet become a four-byte start code.
        if (j + 4 > size) break;
        if (buf_[j] == 0 && buf_[j + 1] == 0 && buf_[j + 2] == 0 && buf_[j + 3] == 1) {
            codes_.emplace_back(j, 4);
            j += 4;
            continue;
        }
        ++j;
    }
    scan_at_ = j;
    scanned_ += j - from;
}

std::vector<Nal> AnnexBSplitter::take_complete(bool at_end) {
    std::vector<Nal> out;
    scan();
    if (codes_.empty()) {
        if (buf_.size() > 4) {
            // Without a start code these bytes belong to no NAL unit, but the last four may hold
            // the beginning of one. With 10 bytes the scan stopped at 7; 6 are dropped and it
            // resumes at 1.
            size_t drop = buf_.size() - 4;
            buf_.erase(buf_.begin(), buf_.end() - 4);
            scan_at_ = scan_at_ > drop ? scan_at_ - drop : 0;
        }
        return out;
    }
    for (size_t i = 0; i + 1 < codes_.size(); ++i) {
        size_t from = codes_[i].first + codes_[i].second, to = codes_[i + 1].first;
        if (to > from) out.emplace_back(buf_.begin() + long(from), buf_.begin() + long(to));
    }
    auto [last, len] = codes_.back();
    if (at_end) {
        if (buf_.size() > last + len) out.emplace_back(buf_.begin() + long(last + len), buf_.end());
        buf_.clear();
        codes_.clear();
        scan_at_ = 0;
    } else {
        // The unfinished NAL unit moves to the front with its start code, now recorded at 0. The
        // scan position lies past that code, so subtracting its old position can't wrap.
        buf_.erase(buf_.begin(), buf_.begin() + long(last));
        codes_.assign(1, {0, len});
        scan_at_ -= last;
    }
    return out;
}

AccessUnit AccessUnitBuilder::take() {
    pending_bytes_ = 0;
    return std::exchange(pending_, {});
}

std::optional<AccessUnit> AccessUnitBuilder::push_nal(Nal nal) {
    std::optional<AccessUnit> done;
    const uint8_t type = nal_type(nal);
    if (!nal.empty() && type == kNalAud) {
        if (has_slice_ && !pending_.empty()) done = take();
        has_slice_ = false;
    } else if (!nal.empty() && type >= 1 && type <= 5) {
        if (nal.size() > 1) {
            auto first = first_mb_in_slice(nal);
            // Macroblock 0 opens a new picture; a slice that starts later, say at 40, continues
            // the current one.
            if (first && *first == 0 && has_slice_ && !pending_.empty()) done = take();
        }
        has_slice_ = true;
    }
    pending_bytes_ += nal.size();
    pending_.push_back(std::move(nal));
    return done;
}

std::optional<AccessUnit> AccessUnitBuilder::finish() {
    if (!has_slice_ || pending_.empty()) return std::nullopt;
    has_slice_ = false;
    return take();
}

}  // namespace virodada::remote_decode
