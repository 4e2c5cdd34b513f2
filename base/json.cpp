/*
 * Turns nlohmann documents into typed values and its exceptions into Result errors. The readers of
 * single members share one path: field finds the member and settles the missing or null case, then
 * the reader checks the stored type and range, so a mismatch comes back as an error naming the
 * key. Pointers handed back lead into the caller's document and hold only while it lives
 * unchanged.
 */
#include "base/json.hpp"

#include "base/json_record.hpp"
#include "base/json_strict.hpp"

namespace virodada::json {

std::string error_text(const std::exception& e) {
    std::string_view text = e.what();
    // "[json.exception.parse_error.101] parse error" becomes "parse error"; a tag without its
    // closing "] " leaves the text whole.
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

Result<json> parse_strict(std::string_view bytes) {
    std::optional<std::string> duplicate;
    try {
        json doc = parse_noting_duplicates(bytes, duplicate);
        // Looked at only after the whole text has parsed, so a syntax error is reported ahead of a
        // repeated key.
        if (duplicate) return failf("duplicate field `{}`", *duplicate);
        return doc;
    } catch (const json::exception& e) {
        return fail(error_text(e));
    }
}

Result<std::string> dump_pretty(const ordered_json& value) {
    try {
        return value.dump(2);
    } catch (const json::exception& e) {
        return fail(error_text(e));
    }
}

Result<const json*> field(const json& obj, const char* key, bool required) {
    // On a value that is not an object, find returns end(), so the member counts as missing.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        if (required) return failf("missing field `{}`", key);
        return nullptr;
    }
    return &*it;
}

// Accepts a record as an array, matched by position, or as an object, matched by name. The result
// has one entry per name, in that order, with nullptr for an absent optional one, so required
// names must come first. With three names and two required, an array of two gives a nullptr third
// entry, and arrays of one or four fail. Unlike field, a null member comes back as a pointer to
// the null value.
Result<std::vector<const json*>> record_members(const json& v, std::initializer_list<const char*> names,
                                                size_t required, std::string_view what) {
    std::vector<const json*> out;
    if (v.is_array()) {
        if (v.size() < required || v.size() > names.size()) {
            return failf("{} has {} values, expected {}", what, v.size(), names.size());
        }
        for (size_t i = 0; i < names.size(); ++i) out.push_back(i < v.size() ? &v[i] : nullptr);
        return out;
    }
    if (!v.is_object()) return failf("{} must be an object", what);
    size_t i = 0;
    for (const char* n : names) {
        auto it = v.find(n);
        if (it == v.end() && i < required) return failf("missing field `{}`", n);
        out.push_back(it == v.end() ? nullptr : &*it);
        ++i;
    }
    return out;
}

Result<std::string> req_string(const json& obj, const char* key) {
    const json* v = TRY(field(obj, key, true));
    if (!v->is_string()) return failf("invalid type for `{}`: expected a string", key);
    return v->get<std::string>();
}

Result<std::optional<std::string>> opt_string(const json& obj, const char* key) {
    const json* v = TRY(field(obj, key, false));
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return failf("invalid type for `{}`: expected a string or null", key);
    return std::optional<std::string>(v->get<std::string>());
}

namespace {
Result<std::optional<uint64_t>> u64_member(const json& obj, const char* key, bool required) {
    const json* v = TRY(field(obj, key, required));
    if (!v) return std::optional<uint64_t>{};
    // A non-negative integer that nlohmann stored as signed is still fine.
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
        return std::optional<uint64_t>(v->get<uint64_t>());
    }
    return failf("invalid type for `{}`: expected an unsigned 64-bit integer", key);
}
}  // namespace

// The dereference relies on required being true: a missing or null member has then already
// returned as an error.
Result<uint64_t> req_u64(const json& obj, const char* key) { return *TRY(u64_member(obj, key, true)); }

Result<std::optional<uint64_t>> opt_u64(const json& obj, const char* key) { return u64_member(obj, key, false); }

Result<std::optional<uint64_t>> opt_u64(const json& obj, const char* key, bool required) {
    return u64_member(obj, key, required);
}

Result<std::optional<int64_t>> opt_i64(const json& obj, const char* key, bool required) {
    const json* v = TRY(field(obj, key, required));
    if (!v) return std::optional<int64_t>{};
    // Must come before the is_number_integer test, which also holds for unsigned values:
    // 9223372036854775808 would pass there and convert to a negative number.
    if (v->is_number_unsigned()) {
        if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            return failf("invalid value for `{}`: out of the signed 64-bit range", key);
        }
        return std::optional<int64_t>(v->get<int64_t>());
    }
    if (v->is_number_integer()) return std::optional<int64_t>(v->get<int64_t>());
    return failf("invalid type for `{}`: expected a signed 64-bit integer", key);
}

Result<uint32_t> req_u32(const json& obj, const char* key) {
    const json* v = TRY(field(obj, key, true));
    // An unsigned value from 2^63 up reads as negative in the second test and is refused there,
    // rightly, as it is beyond 32 bits anyway. 4294967295 passes and 4294967296 fails the last
    // test.
    if (!v->is_number_integer() || v->get<int64_t>() < 0 || v->get<uint64_t>() > UINT32_MAX) {
        return failf("invalid type for `{}`: expected an unsigned 32-bit integer", key);
    }
    return static_cast<uint32_t>(v->get<uint64_t>());
}

Result<bool> req_bool(const json& obj, const char* key) {
    const json* v = TRY(field(obj, key, true));
    if (!v->is_boolean()) return failf("invalid type for `{}`: expected a boolean", key);
    return v->get<bool>();
}

Result<const json*> opt_object(const json& obj, const char* key, bool required) {
    const json* v = TRY(field(obj, key, required));
    if (v && !v->is_object()) return failf("invalid type for `{}`: expected an object", key);
    return v;
}

Result<const json*> opt_array(const json& obj, const char* key, bool required) {
    const json* v = TRY(field(obj, key, required));
    if (v && !v->is_array()) return failf("invalid type for `{}`: expected an array", key);
    return v;
}

}  // namespace virodada::json
