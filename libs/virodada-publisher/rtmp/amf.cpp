/*
 * Converts between AMF0 bytes and Amf values. Decoding runs a Reader, a cursor over the input
 * whose value and properties methods call each other for nested data; a step that fails stores its
 * message in error, and the false result travels up to decode_amf0_all. Supported types with no
 * Amf counterpart are still consumed in full and become Other, so the next value starts at the
 * right byte. Encoding recurses over a value and appends to the caller's buffer.
 */
#include "libs/virodada-publisher/rtmp/amf.hpp"

#include "base/big_endian.hpp"

#include <cstring>

namespace virodada_publisher::rtmp::wire {

namespace {
// Bounds the recursion, whose depth the input decides. Top-level values have depth 0, so a value
// at depth 32 is still read and one at 33 is refused.
constexpr int kMaxDepth = 32;

enum Marker : uint8_t {
    kNumber = 0, kBoolean = 1, kString = 2, kObject = 3, kMovieClip = 4, kNull = 5,
    kUndefined = 6, kReference = 7, kEcmaArray = 8, kObjectEnd = 9, kStrictArray = 10,
    kDate = 11, kLongString = 12, kUnsupported = 13, kRecordSet = 14, kXmlDocument = 15,
    kTypedObject = 16, kAvmPlus = 17,
};

void put_u16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}
void put_u32(std::vector<uint8_t>& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
}
// The length field has 16 bits, so a longer text is cut to 65535 bytes and the written length
// matches the cut. This affects object keys; encode_amf0 sends longer string values through the
// long form instead.
void put_short_string(std::vector<uint8_t>& o, std::string_view s) {
    size_t n = s.size() > 0xffff ? 0xffff : s.size();
    put_u16(o, static_cast<uint16_t>(n));
    o.insert(o.end(), s.begin(), s.begin() + static_cast<long>(n));
}

class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    bool done() const { return pos_ >= in_.size(); }
    std::string error;

    // Reads one marker byte and the value behind it, leaving the cursor on the byte after it. If
    // it returns false, out may already hold the first properties of an object, so callers must
    // not use it.
    bool value(Amf& out, int depth) {
        if (depth > kMaxDepth) return fault("AMF0 nesting too deep");
        uint8_t m;
        if (!u8(m)) return false;
        switch (m) {
            case kNumber: {
                uint64_t bits;
                if (!be(8, bits)) return false;
                double d;
                // be has already turned the big-endian bytes into a host integer; memcpy then
                // reinterprets the bits without breaking aliasing rules. The bytes 3F F0 followed
                // by six zeros give 1.0.
                std::memcpy(&d, &bits, sizeof d);
                out = Amf::num(d);
                return true;
            }
            case kBoolean: {
                uint8_t b;
                if (!u8(b)) return false;
                out = Amf::boolean_value(b != 0);
                return true;
            }
            case kString: {
                std::string s;
                if (!short_string(s)) return false;
                out = Amf::str(std::move(s));
                return true;
            }
            case kObject:
            case kEcmaArray: {
                if (m == kEcmaArray) {
                    uint64_t count;  // a hint only; the end marker closes the array
                    if (!be(4, count)) return false;
                }
                // out must become an object first, because properties appends straight into its
                // list.
                out = Amf::obj({});
                return properties(&out.object, depth);
            }
            case kNull:
            case kUndefined:
                out = Amf::null();
                return true;
            case kReference: {
                // The index is consumed but not resolved, so the caller sees Other rather than the
                // value referred to.
                uint64_t ref;
                if (!be(2, ref)) return false;
                out = Amf::other();
                return true;
            }
            case kStrictArray: {
                uint64_t count;
                if (!be(4, count)) return false;
                // Each item takes at least its marker byte, so a count above the bytes left cannot
                // be met. A count of 4 billion with 10 bytes left fails here, before the loop
                // starts.
                if (count > in_.size() - pos_) return fault("truncated AMF0 value");
                for (uint64_t i = 0; i < count; ++i) {
                    Amf item;
                    // Items carry no total byte length, so they must be decoded to find where the
                    // array ends; the results are dropped.
                    if (!value(item, depth + 1)) return false;
                }
                out = Amf::other();
                return true;
            }
            case kDate:
                // Eight bytes of time and two of time zone.
                if (!skip(10)) return false;
                out = Amf::other();
                return true;
            case kLongString:
            case kXmlDocument: {
                uint64_t len;
                if (!be(4, len) || !skip(len)) return false;
                out = Amf::other();
                return true;
            }
            case kUnsupported:
                out = Amf::other();
                return true;
            case kTypedObject: {
                std::string class_name;
                if (!short_string(class_name)) return false;
                out = Amf::other();
                // With a null list, properties checks and steps over the pairs without storing
                // them.
                return properties(nullptr, depth);
            }
            case kAvmPlus:
                return fault("AMF3 values inside AMF0 are not supported");
            case kObjectEnd:
                return fault("unexpected AMF0 object end");
            case kMovieClip:
            case kRecordSet:
            default:
                return fault("unknown AMF0 marker " + std::to_string(m));
        }
    }

private:
    bool fault(std::string e) {
        error = std::move(e);
        return false;
    }
    bool u8(uint8_t& v) {
        if (pos_ >= in_.size()) return fault("truncated AMF0 value");
        v = in_[pos_++];
        return true;
    }
    bool be(int n, uint64_t& v) {
        // pos_ never passes the end of the input, so the subtraction cannot wrap. Comparing with
        // the bytes left, rather than adding n to pos_, also avoids overflow for large lengths, as
        // in skip.
        if (in_.size() - pos_ < static_cast<size_t>(n)) return fault("truncated AMF0 value");
        v = virodada::read_big_endian(in_.data() + pos_, size_t(n));
        pos_ += size_t(n);
        return true;
    }
    bool skip(uint64_t n) {
        if (in_.size() - pos_ < n) return fault("truncated AMF0 value");
        pos_ += static_cast<size_t>(n);
        return true;
    }
    bool short_string(std::string& s) {
        uint64_t len;
        if (!be(2, len)) return false;
        if (in_.size() - pos_ < len) return fault("truncated AMF0 value");
        s.assign(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(len));
        pos_ += static_cast<size_t>(len);
        return true;
    }
    // Name and value pairs up to the empty name followed by the end marker.
    bool properties(std::vector<AmfProperty>* out, int depth) {
        for (;;) {
            std::string name;
            if (!short_string(name)) return false;
            // An empty name ends the list only when the end marker follows; otherwise it is an
            // ordinary key and its value is read. If the input stops right after the empty name,
            // the call to value below reports the truncation.
            if (name.empty() && pos_ < in_.size() && in_[pos_] == kObjectEnd) {
                ++pos_;
                return true;
            }
            Amf v;
            if (!value(v, depth + 1)) return false;
            if (out) out->push_back(AmfProperty{std::move(name), std::move(v)});
        }
    }

    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};
}  // namespace

// Scans in stored order, so the first of several equal keys wins. The pointer refers into this
// object's list and is valid only until that list changes or is destroyed.
const Amf* Amf::get(std::string_view key) const {
    if (type != Type::Object) return nullptr;
    for (const auto& [k, v] : object) {
        if (k == key) return &v;
    }
    return nullptr;
}

void encode_amf0(const Amf& v, std::vector<uint8_t>& out) {
    switch (v.type) {
        case Amf::Type::Null:
        case Amf::Type::Other:
            out.push_back(kNull);
            return;
        case Amf::Type::Boolean:
            out.push_back(kBoolean);
            out.push_back(v.boolean ? 1 : 0);
            return;
        case Amf::Type::Number: {
            out.push_back(kNumber);
            uint64_t bits;
            std::memcpy(&bits, &v.number, sizeof bits);
            // Shifting from the top byte down writes big-endian order whatever the host's byte
            // order is.
            for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(bits >> s));
            return;
        }
        case Amf::Type::String:
            // A string of 65535 bytes still takes the short form; one byte more needs the 32-bit
            // length.
            if (v.string.size() > 0xffff) {
                out.push_back(kLongString);
                put_u32(out, static_cast<uint32_t>(v.string.size()));
                out.insert(out.end(), v.string.begin(), v.string.end());
            } else {
                out.push_back(kString);
                put_short_string(out, v.string);
            }
            return;
        case Amf::Type::Object:
            out.push_back(kObject);
            for (const auto& [k, val] : v.object) {
                put_short_string(out, k);
                encode_amf0(val, out);
            }
            // A zero-length name and the end marker, the pair that properties looks for when
            // decoding.
            out.insert(out.end(), {0x00, 0x00, kObjectEnd});
            return;
    }
}

bool decode_amf0_all(std::span<const uint8_t> in, std::vector<Amf>& out, std::string& error) {
    Reader r(in);
    // Empty input succeeds with no values. Each successful round consumes at least a marker byte,
    // so the loop must come to an end.
    while (!r.done()) {
        Amf v;
        if (!r.value(v, 0)) {
            error = r.error;
            return false;
        }
        out.push_back(std::move(v));
    }
    return true;
}

}  // namespace virodada_publisher::rtmp::wire
