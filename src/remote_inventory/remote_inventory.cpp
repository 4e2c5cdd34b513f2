/*
 * Turns the displays of a computer into numbered listings, writes them as a JSON array and reads
 * such an array back under strict checks. to_json and write_listings build their items with the
 * same `element`, so both give the same bytes, one as a string and one straight to a descriptor.
 * read_listings takes each item as an object or as a four-value array and passes both forms to
 * from_values; the first fault ends it with an error and no partial list.
 */
#include "remote_inventory/remote_inventory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/sys/sys.hpp"

namespace virodada::remote_inventory {

uint32_t to_u32(double v) {
    // Not-a-number needs its own test, as it compares false with everything and would reach the
    // cast, which is undefined for values that do not fit.
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return uint32_t(v);
}

std::vector<DisplayListing> listings_from(std::vector<displays::Display> list) {
    // The index is the place in this order, so it does not depend on the order the displays came
    // in; displays with equal ids keep theirs.
    std::stable_sort(list.begin(), list.end(),
                     [](const displays::Display& a, const displays::Display& b) { return a.id < b.id; });
    std::vector<DisplayListing> out;
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& d = list[i];
        // A width of 1366 at scale 1.25 is 1707.5 and becomes 1707.
        out.push_back({uint64_t(i), to_u32(double(d.width) * d.scale), to_u32(double(d.height) * d.scale), d.label});
    }
    return out;
}

namespace {

void quote(std::string& out, std::string_view s) {
    out += '"';
    // The bytes are read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative and be escaped as control characters.
    for (unsigned char c : s) {
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default: out += fmt::format("\\u{:04x}", unsigned(c));
            }
        } else {
            out += char(c);
        }
    }
    out += '"';
}

std::string element(const DisplayListing& l) {
    std::string s = fmt::format("{{\"index\":{},\"width\":{},\"height\":{},\"label\":", l.index, l.width, l.height);
    quote(s, l.label);
    s += '}';
    return s;
}

}  // namespace

std::string to_json(const std::vector<DisplayListing>& listings) {
    std::string s = "[";
    for (size_t i = 0; i < listings.size(); ++i) {
        if (i) s += ',';
        s += element(listings[i]);
    }
    s += ']';
    return s;
}

Result<void> write_listings(const std::vector<DisplayListing>& listings, int fd) {
    TRY(sys::write_all(fd, std::string_view("[")));
    for (size_t i = 0; i < listings.size(); ++i) {
        // The comma goes before each item but the first, so an empty list gives "[]". If a later
        // write fails, the array stays unclosed and read_listings refuses it as invalid JSON.
        std::string e = (i ? "," : "") + element(listings[i]);
        TRY(sys::write_all(fd, std::string_view(e)));
    }
    return sys::write_all(fd, std::string_view("]"));
}

namespace {

using json = nlohmann::json;

Result<uint64_t> unsigned_field(const json& v, const char* key, uint64_t max) {
    // Fractions, strings and booleans are refused, and so is 2.0, which the parser holds as a
    // floating-point number.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
        return failf("display listing: \"{}\" is not a non-negative integer", key);
    }
    uint64_t n = v.get<uint64_t>();
    // Checked before the callers narrow the value: cast to 32 bits, 4294967296 would turn into 0.
    if (n > max) return failf("display listing: \"{}\" is out of range", key);
    return n;
}

Result<DisplayListing> from_values(const json& index, const json& width, const json& height, const json& label) {
    DisplayListing l;
    l.index = TRY(unsigned_field(index, "index", std::numeric_limits<uint64_t>::max()));
    l.width = uint32_t(TRY(unsigned_field(width, "width", std::numeric_limits<uint32_t>::max())));
    l.height = uint32_t(TRY(unsigned_field(height, "height", std::numeric_limits<uint32_t>::max())));
    if (!label.is_string()) return fail("display listing: \"label\" is not a string");
    l.label = label.get<std::string>();
    return l;
}

}  // namespace

Result<std::vector<DisplayListing>> read_listings(std::string_view output) {
    // Duplicate keys are faults of the listing; the parser would keep the
    // last silently, so they are caught while parsing.
    std::vector<std::set<std::string>> seen;
    std::optional<std::string> duplicate;
    json doc;
    try {
        doc = json::parse(output.begin(), output.end(), [&](int, json::parse_event_t ev, json& parsed) {
            // Each open object has its own set of keys, so two displays may both have "index"
            // while one display may not have it twice.
            if (ev == json::parse_event_t::object_start) seen.emplace_back();
            else if (ev == json::parse_event_t::object_end) seen.pop_back();
            else if (ev == json::parse_event_t::key && !seen.empty()) {
                if (!seen.back().insert(parsed.get<std::string>()).second && !duplicate) {
                    duplicate = parsed.get<std::string>();
                }
            }
            return true;
        });
    } catch (const json::exception& e) {
        return failf("display listing is not valid JSON: {}", e.what());
    }
    if (duplicate) return failf("display listing: \"{}\" is given twice", *duplicate);
    if (!doc.is_array()) return fail("display listing is not a JSON array");
    std::vector<DisplayListing> out;
    for (const json& el : doc) {
        if (el.is_array()) {
            // The length is checked before indexing, since reading past the end of a const array
            // is undefined. The order of the values is index, width, height, label.
            if (el.size() != 4) return fail("display listing: an array element must hold four values");
            out.push_back(TRY(from_values(el[0], el[1], el[2], el[3])));
        } else if (el.is_object()) {
            // A missing key must be caught here, because [] on a const object requires the key to
            // exist. Keys beyond these four are ignored.
            for (const char* key : {"index", "width", "height", "label"}) {
                if (!el.contains(key)) return failf("display listing: \"{}\" is missing", key);
            }
            out.push_back(TRY(from_values(el["index"], el["width"], el["height"], el["label"])));
        } else {
            return fail("display listing: an element is neither an object nor an array");
        }
    }
    return out;
}

}  // namespace virodada::remote_inventory
