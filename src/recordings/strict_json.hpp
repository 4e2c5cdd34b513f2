#pragma once
// Reading the JSON files the library and its neighbours keep: one document,
// no key given twice, typed fields with "missing field" and "invalid type"
// errors that name the key.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace virodada::strict_json {

using nlohmann::json;

// nlohmann's text without its "[json.exception.…] " tag.
std::string message(const std::exception& e);

// Parses exactly one JSON document (only white space after it) and refuses a
// key given twice in one object.
Result<json> parse(std::string_view bytes);

// The field's value; absent or null gives nullptr, or "missing field `…`"
// when `required`.
Result<const json*> field(const json& obj, const char* key, bool required);

Result<std::string> req_string(const json& obj, const char* key);
Result<std::optional<std::string>> opt_string(const json& obj, const char* key);
Result<std::optional<uint64_t>> opt_u64(const json& obj, const char* key, bool required);
Result<std::optional<int64_t>> opt_i64(const json& obj, const char* key, bool required);
Result<bool> req_bool(const json& obj, const char* key);
// An object field; nullptr when absent or null and not required.
Result<const json*> opt_object(const json& obj, const char* key, bool required);
Result<const json*> opt_array(const json& obj, const char* key, bool required);

}  // namespace virodada::strict_json
