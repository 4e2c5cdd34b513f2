#pragma once
// Cutting an H.264 Annex B byte stream into NAL units and grouping them into
// access units, for a stream that arrives in pieces of any size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace virodada::remote_decode {

using Nal = std::vector<uint8_t>;
using AccessUnit = std::vector<Nal>;

inline constexpr uint8_t kNalSps = 7, kNalPps = 8, kNalAud = 9;

inline uint8_t nal_type(const Nal& nal) { return nal.empty() ? 0 : nal[0] & 0x1f; }

// (position, length) of every start code, in order.
std::vector<std::pair<size_t, size_t>> start_codes(std::span<const uint8_t> bytes);

// Each byte is looked at about once, however small the pieces: the scan
// goes on where the last one stopped.
class AnnexBSplitter {
public:
    void append(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
    // The NAL units that are complete; with `at_end` also the last one.
    std::vector<Nal> take_complete(bool at_end);
    size_t buffered() const { return buf_.size(); }
    // Bytes the start code search has looked at so far.
    size_t scanned() const { return scanned_; }

private:
    void scan();
    std::vector<uint8_t> buf_;
    std::vector<std::pair<size_t, size_t>> codes_;  // found in buf_, not yet taken
    size_t scan_at_ = 0;
    size_t scanned_ = 0;
};

class AccessUnitBuilder {
public:
    // A completed access unit when `nal` begins the next one.
    std::optional<AccessUnit> push_nal(Nal nal);
    // The pending unit when it holds a slice.
    std::optional<AccessUnit> finish();
    size_t pending_count() const { return pending_.size(); }
    size_t pending_bytes() const { return pending_bytes_; }

private:
    AccessUnit take();
    AccessUnit pending_;
    size_t pending_bytes_ = 0;
    bool has_slice_ = false;
};

}  // namespace virodada::remote_decode
