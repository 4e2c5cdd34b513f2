/*
 * Parses TOML text and reads typed settings out of the tree, with errors that name the key and its
 * place. A `TomlValue` pairs a node, null when the setting is absent, with its dotted name;
 * `TomlRecord` hands these out by field, and the `read_*` functions turn them into C++ values.
 * Absent settings yield the fallback or an empty optional, while a present value of the wrong type
 * is an error. Values point into the parsed table, which must outlive them and the records.
 */
#include "base/toml/reader.hpp"

#include <cmath>
#include <limits>

#include "base/toml/writer.hpp"

namespace virodada::toml_io {

namespace {

// The form of a value as error texts show it.
std::string describe(const toml::node& n) {
    // The type chosen by the switch guarantees that the matching `as_` call is not null.
    switch (n.type()) {
    case toml::node_type::string: return "string " + toml_quote(n.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", toml_float(n.as_floating_point()->get()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "a value";
    }
}

// Lets an integer stand where a float is expected, so `3` reads as 3.0. Integers beyond 2^53 may
// be rounded.
std::optional<double> number(const toml::node& n) {
    if (auto* f = n.as_floating_point()) return f->get();
    if (auto* i = n.as_integer()) return static_cast<double>(i->get());
    return std::nullopt;
}

// The nearest float, and an infinity beyond the float range, where a plain
// C++ conversion would be undefined.
float narrow_to_f32(double d) {
    // Halfway between the largest float and 2^128: from there on the nearest
    // value (ties to even) is the infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (std::isnan(d)) return static_cast<float>(d);
    if (d >= kOverflow) return kInf;
    if (d <= -kOverflow) return -kInf;
    // Between the largest float and `kOverflow` the nearest float is still the largest one:
    // 3.4028235e38 gives `kMax`, while 1e39 has already become infinity above.
    if (d > kMax) return kMax;
    if (d < -kMax) return -kMax;
    return static_cast<float>(d);
}

}  // namespace

// The returned table owns every node, so it has to be kept for as long as values read from it are
// in use.
Result<toml::table> parse_toml(std::string_view text) {
    toml::parse_result r = toml::parse(text);
    if (!r) {
        const toml::parse_error& e = r.error();
        return failf("TOML parse error at line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                     e.description());
    }
    return std::move(r).table();
}

// A missing value, one that is not an array, or an index past the end gives an absent element. It
// is still named, `rates[2]` say, so that an error can point to it.
TomlValue TomlValue::element(size_t index) const {
    const toml::array* a = node ? node->as_array() : nullptr;
    return TomlValue{a ? a->get(index) : nullptr, fmt::format("{}[{}]", name, index)};
}

Error toml_error(const TomlValue& v, std::string_view message) {
    std::string text(message);
    if (!v.name.empty()) text += fmt::format(" for key `{}`", v.name);
    if (v.node && v.node->source().begin.line > 0) {
        text += fmt::format(" at line {}, column {}", v.node->source().begin.line, v.node->source().begin.column);
    }
    return Error(std::move(text));
}

// Needs a present value, since it describes the node it finds.
Error invalid_type(const TomlValue& v, std::string_view expected) {
    return toml_error(v, fmt::format("invalid type: {}, expected {}", describe(*v.node), expected));
}

Result<bool> read_bool(const TomlValue& v, bool fallback) {
    if (!v.present()) return fallback;
    // Nothing is converted: the integer 1 or the string "true" is an error, not true.
    if (auto* b = v.node->as_boolean()) return b->get();
    return std::unexpected(invalid_type(v, "a boolean"));
}

Result<std::string> read_string(const TomlValue& v, std::string fallback) {
    if (!v.present()) return fallback;
    if (auto* s = v.node->as_string()) return s->get();
    return std::unexpected(invalid_type(v, "a string"));
}

// Keeps absent and empty apart: a missing key gives no value, while `""` gives an empty string.
// The `{}` passed on is never used, as presence is checked first.
Result<std::optional<std::string>> read_optional_string(const TomlValue& v) {
    if (!v.present()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_string(v, {})));
}

Result<fs::path> read_path(const TomlValue& v, fs::path fallback) {
    if (!v.present()) return fallback;
    // The text becomes the path as written; nothing is expanded or made absolute here.
    if (auto* s = v.node->as_string()) return fs::path(s->get());
    return std::unexpected(invalid_type(v, "a path string"));
}

Result<std::optional<fs::path>> read_optional_path(const TomlValue& v) {
    if (!v.present()) return std::optional<fs::path>();
    return std::optional<fs::path>(TRY(read_path(v, {})));
}

Result<double> read_f64(const TomlValue& v, double fallback) {
    if (!v.present()) return fallback;
    if (auto d = number(*v.node)) return *d;
    return std::unexpected(invalid_type(v, "a number"));
}

Result<std::optional<float>> read_optional_f32(const TomlValue& v) {
    if (!v.present()) return std::optional<float>();
    // A number too large for a float becomes an infinity, not an error.
    if (auto d = number(*v.node)) return std::optional<float>(narrow_to_f32(*d));
    return std::unexpected(invalid_type(v, "a number"));
}

Result<uint32_t> read_u32(const TomlValue& v, uint32_t fallback) {
    if (!v.present()) return fallback;
    auto* i = v.node->as_integer();
    if (!i) return std::unexpected(invalid_type(v, "an unsigned 32-bit integer"));
    int64_t n = i->get();
    // Checked in 64 bits before narrowing: 4294967295 passes and 4294967296 is refused. A bare
    // cast would turn -1 into 4294967295.
    if (n < 0 || n > int64_t{std::numeric_limits<uint32_t>::max()}) {
        return std::unexpected(
            toml_error(v, fmt::format("invalid value: integer `{}`, expected an unsigned 32-bit integer", n)));
    }
    return static_cast<uint32_t>(n);
}

namespace detail {

// Words the expected names for an error: a single name gives `fast`, two give one of `fast`,
// `slow`.
std::string variant_list(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// Takes a variant as a string, "fast", or, unless `form` is NameOnly, as a table with one key, {
// fast = {} }. `names` serves only the error text: a name outside it is returned too, so the
// caller must match the result. The value must be present, and the view returned points into the
// document.
Result<std::string_view> variant_name(const TomlValue& v, std::span<const std::string_view> names, VariantForm form) {
    if (auto* s = v.node->as_string()) return std::string_view(s->get());
    const toml::table* t = v.node->as_table();
    if (!t || form == VariantForm::NameOnly) return std::unexpected(invalid_type(v, variant_list(names)));
    if (t->size() != 1) {
        return std::unexpected(toml_error(v, fmt::format("wrong number of keys: expected 1, found {}", t->size())));
    }
    // The iterator owns the pair its dereference refers to.
    auto first = t->begin();
    const toml::key& key = first->first;
    const toml::node& inner = first->second;
    // A bare variant carries no data: its value must be empty.
    const toml::table* it = inner.as_table();
    const toml::array* ia = inner.as_array();
    // An empty array passes as well as an empty table. For `mode`, { fast = 1 } fails with an
    // error that names `mode.fast`.
    if (!(it && it->empty()) && !(ia && ia->empty())) {
        return std::unexpected(toml_error(TomlValue{&inner, fmt::format("{}.{}", v.name, key.str())},
                                          fmt::format("invalid type: {}, expected an empty table", describe(inner))));
    }
    return key.str();
}

}  // namespace detail

Result<TomlRecord> TomlRecord::open(const TomlValue& v, std::string_view type_name,
                                    std::initializer_list<std::string_view> fields) {
    // An absent value opens too: each field is then absent and takes its fallback. A present one
    // may be a table, read by key, or an array, read by position.
    if (v.present() && !v.node->is_table() && !v.node->is_array()) {
        return std::unexpected(invalid_type(v, fmt::format("struct {}", type_name)));
    }
    TomlRecord r;
    r.whole_ = v;
    // Their order matters for an array, where the first element belongs to the first name.
    r.fields_.assign(fields.begin(), fields.end());
    return r;
}

TomlRecord TomlRecord::of_document(const toml::table& root) {
    TomlRecord r;
    // The empty name keeps a prefix off the field names. No field list is needed, because the root
    // is a table and is looked up by key.
    r.whole_ = TomlValue{&root, ""};
    return r;
}

TomlValue TomlRecord::get(std::string_view field) const {
    // Built even when the field turns out absent, so later errors can say `audio.rate` rather than
    // `rate`.
    std::string name = whole_.name.empty() ? std::string(field) : fmt::format("{}.{}", whole_.name, field);
    if (!whole_.node) return TomlValue{nullptr, std::move(name)};
    if (const toml::table* t = whole_.node->as_table()) return TomlValue{t->get(field), std::move(name)};
    // Not null, since `open` lets only tables and arrays through. With fields `a`, `b` and the
    // array [1, 2], `b` gives 2; with [1] it is absent, as is a name not listed.
    const toml::array* a = whole_.node->as_array();
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i] == field) return TomlValue{a->get(i), std::move(name)};
    }
    return TomlValue{nullptr, std::move(name)};
}

Result<TomlValue> TomlRecord::required(std::string_view field) const {
    TomlValue v = get(field);
    if (v.present()) return v;
    std::string message = fmt::format("missing field `{}`", field);
    // The document itself has no name and no useful place.
    if (whole_.name.empty()) return std::unexpected(Error(std::move(message)));
    // The missing field has no node of its own, so the error carries the name and place of the
    // record around it.
    return std::unexpected(toml_error(whole_, message));
}

}  // namespace virodada::toml_io
