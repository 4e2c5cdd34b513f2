#pragma once
// JSON records as the system reads and writes them: one strict document per
// file (a key given twice is refused rather than settled silently), errors as
// values, pretty output with a two-space indent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace virodada::json {

using nlohmann::json;
using nlohmann::ordered_json;

// nlohmann's text without its "[json.exception.…] " tag.
std::string error_text(const std::exception& e);

// Parses one document; fails on syntax, trailing data or a repeated key.
Result<json> parse_strict(std::string_view bytes);

// Two-space indented text; fails only on text that is not valid UTF-8.
Result<std::string> dump_pretty(const ordered_json& value);

// The member `key` of `obj`; a missing or null member is nullptr, or the
// error "missing field `key`" when `required`.
Result<const json*> field(const json& obj, const char* key, bool required);

Result<std::string> req_string(const json& obj, const char* key);
// A string, or none when the member is missing or null.
Result<std::optional<std::string>> opt_string(const json& obj, const char* key);
Result<uint64_t> req_u64(const json& obj, const char* key);
Result<std::optional<uint64_t>> opt_u64(const json& obj, const char* key);
// With `required`, a missing or null member is the "missing field" error.
Result<std::optional<uint64_t>> opt_u64(const json& obj, const char* key, bool required);
Result<std::optional<int64_t>> opt_i64(const json& obj, const char* key, bool required);
Result<uint32_t> req_u32(const json& obj, const char* key);
Result<bool> req_bool(const json& obj, const char* key);
// An object or array member; nullptr when missing or null and not required.
Result<const json*> opt_object(const json& obj, const char* key, bool required);
Result<const json*> opt_array(const json& obj, const char* key, bool required);

inline ordered_json nullable(const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace virodada::json
