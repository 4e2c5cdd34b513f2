#pragma once
// Typed reading of a parsed settings document with per-key defaults: a missing
// key takes its default, an unknown key is skipped, and a value of the wrong
// form is an error that names the key and its place in the file. A record may
// be given as a table or positionally, as an array of its values in field
// order.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "base/error.hpp"

namespace virodada::toml_io {

namespace fs = std::filesystem;

// Parses a whole document; malformed TOML (a key given twice included) is an
// error with its line and column.
Result<toml::table> parse_toml(std::string_view text);

// One value of the document: the node (null when the key is absent) and the
// dotted name used in error texts ("stream.bitrate_kbps", "machines[1].ssh").
struct TomlValue {
    const toml::node* node = nullptr;
    std::string name;

    bool present() const { return node != nullptr; }
    TomlValue element(size_t index) const;
};

// "… for key `name` at line L, column C".
Error toml_error(const TomlValue& v, std::string_view message);
Error invalid_type(const TomlValue& v, std::string_view expected);

// Each reader gives `fallback` when the value is absent.
Result<bool> read_bool(const TomlValue& v, bool fallback);
Result<std::string> read_string(const TomlValue& v, std::string fallback);
Result<std::optional<std::string>> read_optional_string(const TomlValue& v);
Result<fs::path> read_path(const TomlValue& v, fs::path fallback);
Result<std::optional<fs::path>> read_optional_path(const TomlValue& v);
// Numbers: an integer is accepted and converted.
Result<double> read_f64(const TomlValue& v, double fallback);
Result<std::optional<float>> read_optional_f32(const TomlValue& v);
// A negative or too large integer is an error, as is a float.
Result<uint32_t> read_u32(const TomlValue& v, uint32_t fallback);

// Whether an enumeration also accepts the one-key table form of a bare
// variant (`{ avatar = {} }`).
enum class VariantForm { NameOnly, NameOrTable };

// Reads an enumeration by its exact, case-sensitive name; an unknown name is
// an error listing the accepted ones.
template <class E>
Result<E> read_enum(const TomlValue& v, std::span<const std::pair<std::string_view, E>> names, E fallback,
                    VariantForm form);

// A record's fields, whether given as a table or as an array in field order.
class TomlRecord {
public:
    // Absent: a record whose every field is absent. Anything but a table or an
    // array is an error "expected struct <type_name>".
    static Result<TomlRecord> open(const TomlValue& v, std::string_view type_name,
                                   std::initializer_list<std::string_view> fields);
    static TomlRecord of_document(const toml::table& root);

    // The field's value; absent when the key (or the array element) is missing.
    TomlValue get(std::string_view field) const;
    // As get, but a missing field is an error "missing field `name`".
    Result<TomlValue> required(std::string_view field) const;

private:
    TomlValue whole_;
    std::vector<std::string_view> fields_;
};

namespace detail {
std::string variant_list(std::span<const std::string_view> names);
Result<std::string_view> variant_name(const TomlValue& v, std::span<const std::string_view> names, VariantForm form);
}  // namespace detail

template <class E>
Result<E> read_enum(const TomlValue& v, std::span<const std::pair<std::string_view, E>> names, E fallback,
                    VariantForm form) {
    if (!v.present()) return fallback;
    std::vector<std::string_view> all;
    for (const auto& [name, _] : names) all.push_back(name);
    std::string_view found = TRY(detail::variant_name(v, all, form));
    for (const auto& [name, value] : names) {
        if (name == found) return value;
    }
    return std::unexpected(
        toml_error(v, fmt::format("unknown variant `{}`, expected {}", found, detail::variant_list(all))));
}

}  // namespace virodada::toml_io
