/*
 * Converts the pairing structures to and from JSON with nlohmann. The decoders parse the text,
 * pull out each member through small checking helpers and fill a struct; the encoders build an
 * ordered tree, which keeps the members in insertion order. Helpers report bad input by throwing
 * Invalid, and guarded, which wraps all four entry points, turns that and library exceptions into
 * the error text of a Decoded. The paired-computers document contains the private key, so its tree
 * and its output buffer are wiped along the way.
 */
#include "libs/virodada-pairing/document.hpp"

#include <algorithm>
#include <ostream>
#include <streambuf>

#include <nlohmann/json.hpp>

namespace virodada_pairing {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Thrown inside this file only and caught at its entry points.
struct Invalid {
    std::string text;
};

const json& member(const json& obj, const char* name) {
    if (!obj.is_object()) throw Invalid{"expected an object"};
    auto it = obj.find(name);
    if (it == obj.end()) throw Invalid{std::string("missing field `") + name + "`"};
    return *it;
}

// Returns null for an absent member so that the caller keeps the struct's default. Callers have
// already read a required member from the same value, which proves that it is an object.
const json* optional_member(const json& obj, const char* name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

std::string text_of(const json& v, const char* name) {
    if (!v.is_string()) throw Invalid{std::string("`") + name + "` must be a string"};
    return v.get<std::string>();
}

bool bool_of(const json& v, const char* name) {
    if (!v.is_boolean()) throw Invalid{std::string("`") + name + "` must be true or false"};
    return v.get<bool>();
}

// The forwarding reference accepts both a Key and the temporary span that mut() returns. The
// output's own size sets the required length.
template <class Bytes>
void bytes_of_array(const json& v, const char* name, Bytes&& out) {
    if (!v.is_array()) throw Invalid{std::string("`") + name + "` must be an array of bytes"};
    if (v.size() != out.size()) {
        throw Invalid{std::string("`") + name + "` must hold exactly " + std::to_string(out.size()) + " bytes, not " +
                      std::to_string(v.size())};
    }
    for (size_t i = 0; i < v.size(); ++i) {
        // Negative numbers and fractions are not unsigned integers, so they fail the first test.
        // The range is tested before the cast, which would otherwise turn 256 into 0.
        if (!v[i].is_number_unsigned() || v[i].get<uint64_t>() > 255) {
            throw Invalid{std::string("`") + name + "` must hold integers 0 to 255"};
        }
        out.data()[i] = static_cast<uint8_t>(v[i].get<uint64_t>());
    }
}

ordered_json array_of(std::span<const uint8_t> bytes) {
    ordered_json a = ordered_json::array();
    for (uint8_t b : bytes) a.push_back(b);
    return a;
}

Peer peer_of(const json& v) {
    Peer p;
    bytes_of_array(member(v, "key"), "key", p.key);
    p.name = text_of(member(v, "name"), "name");
    p.address = text_of(member(v, "address"), "address");
    p.discovery_id = text_of(member(v, "discovery_id"), "discovery_id");
    p.may_record = bool_of(member(v, "may_record"), "may_record");
    // When the member is absent the flag stays false, and recordable() then decides by may_record
    // alone.
    if (const json* c = optional_member(v, "can_record")) p.can_record = bool_of(*c, "can_record");
    return p;
}

// Runs a body and returns either its value with an empty error or no value with the reason.
// Invalid does not derive from std::exception, so it needs its own handler.
template <class T, class F>
Decoded<T> guarded(F&& body) {
    try {
        return {body(), {}};
    } catch (const Invalid& e) {
        return {std::nullopt, e.text};
    } catch (const std::exception& e) {
        std::string what = e.what();
        // nlohmann's "[json.exception.parse_error.101] " prefix says nothing to a user.
        if (auto at = what.find("] "); what.starts_with("[json.exception.") && at != std::string::npos) {
            what.erase(0, at + 2);
        }
        return {std::nullopt, what};
    }
}

// Clears the private key's numbers in a JSON tree when it goes, on every
// way out.
template <class J>
struct WipeSecret {
    // This is a reference, so the guard must be declared after the tree. Locals are destroyed in
    // reverse order, and the tree must still exist when its numbers are set to zero.
    J& doc;
    ~WipeSecret() {
        if (!doc.is_object()) return;
        auto it = doc.find("secret");
        if (it == doc.end() || !it->is_array()) return;
        for (auto& b : *it) b = 0;
    }
};

// Collects serialised text in one string. The text holds the private key, so
// when the string must grow, the shorter copy it leaves behind is wiped
// before it is freed.
class WipingText : public std::streambuf {
public:
    ~WipingText() override { wipe(text_.data(), text_.size()); }
    // The taken string still holds the private key and now belongs to the caller; this class wipes
    // just what remains in text_.
    std::string take() { return std::move(text_); }

protected:
    // No put area is ever set, so single characters arrive here and longer runs in xsputn. An eof
    // argument carries no character to store.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        char ch = traits_type::to_char_type(c);
        append(&ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        append(s, static_cast<size_t>(n));
        return n;
    }

private:
    void append(const char* s, size_t n) {
        // Growing by hand keeps std::string from reallocating and freeing an unwiped copy. With
        // capacity 100, 90 bytes held and 20 to add, 110 exceeds 100, so at least 200 are
        // reserved. The old buffer is zeroed, swapped into bigger and freed with it.
        if (text_.size() + n > text_.capacity()) {
            std::string bigger;
            bigger.reserve(std::max(2 * text_.capacity(), text_.size() + n));
            bigger.append(text_);
            wipe(text_.data(), text_.size());
            text_.swap(bigger);
        }
        text_.append(s, n);
    }

    std::string text_;
};

}  // namespace

std::string Peer::identity() const { return hex_lower(key); }

Decoded<Data> decode_data(std::string_view text) {
    return guarded<Data>([&] {
        // parse throws when anything but whitespace follows the document, so trailing text is
        // refused here.
        json doc = json::parse(text);
        // The parsed tree holds the private key; its numbers are cleared on
        // every way out, a refused document included.
        WipeSecret<json> wipe_secret{doc};
        Data d;
        bytes_of_array(member(doc, "secret"), "secret", d.secret.mut());
        bytes_of_array(member(doc, "public"), "public", d.public_key);
        d.discovery_id = text_of(member(doc, "discovery_id"), "discovery_id");
        const json& peers = member(doc, "peers");
        if (!peers.is_array()) throw Invalid{"`peers` must be an array"};
        for (const json& p : peers) d.peers.push_back(peer_of(p));
        if (const json* s = optional_member(doc, "sharing")) d.sharing = bool_of(*s, "sharing");
        return d;
    });
}

Decoded<std::string> encode_data(const Data& d) {
    return guarded<std::string>([&] {
        ordered_json doc;
        WipeSecret<ordered_json> wipe_secret{doc};
        doc["secret"] = array_of(d.secret.view());
        doc["public"] = array_of(d.public_key);
        doc["discovery_id"] = d.discovery_id;
        ordered_json peers = ordered_json::array();
        for (const Peer& p : d.peers) {
            ordered_json o;
            o["key"] = array_of(p.key);
            o["name"] = p.name;
            o["address"] = p.address;
            o["discovery_id"] = p.discovery_id;
            o["may_record"] = p.may_record;
            o["can_record"] = p.can_record;
            peers.push_back(std::move(o));
        }
        doc["peers"] = std::move(peers);
        doc["sharing"] = d.sharing;
        // As dump() writes it, but without leaving copies of the key in the
        // buffers a growing string frees.
        WipingText text;
        std::ostream out(&text);
        // The stream's width is 0, which makes nlohmann write the compact form. Text that is not
        // valid UTF-8 makes it throw, and guarded reports that.
        out << doc;
        return text.take();
    });
}

// Checks the types, the key length and the range of the version number; what the name and the
// discovery identity may contain is left to validate() in protocol.cpp.
Decoded<Introduction> decode_introduction(std::string_view text) {
    return guarded<Introduction>([&] {
        json doc = json::parse(text);
        Introduction f;
        bytes_of_array(member(doc, "key"), "key", f.key);
        f.name = text_of(member(doc, "name"), "name");
        f.discovery_id = text_of(member(doc, "discovery_id"), "discovery_id");
        const json& major = member(doc, "major");
        // Tested at 64 bits before the cast, since 4294967296 would otherwise be narrowed to 0.
        if (!major.is_number_unsigned() || major.get<uint64_t>() > UINT32_MAX) {
            throw Invalid{"`major` must be an unsigned 32-bit integer"};
        }
        f.major = static_cast<uint32_t>(major.get<uint64_t>());
        return f;
    });
}

Decoded<std::string> encode_introduction(const Introduction& f) {
    return guarded<std::string>([&] {
        ordered_json doc;
        doc["key"] = array_of(f.key);
        doc["name"] = f.name;
        doc["discovery_id"] = f.discovery_id;
        doc["major"] = f.major;
        return doc.dump();
    });
}

}  // namespace virodada_pairing
