/*
 * Builds TOML text by appending to one string, in the order of the calls. Value methods format
 * their value and end in line(), table names go through header(), and both write a key bare or
 * quoted as key_text() decides. Invalid UTF-8 only sets a flag that stays set, and finish() turns
 * it into an error. A line belongs to the latest header above it, so a table's top-level keys must
 * be written before the first header.
 */
#include "base/toml/writer.hpp"

#include <cmath>

#include "base/utf8.hpp"

namespace virodada::toml_io {

std::string toml_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        // Where char is signed, a byte from 0x80 up would compare as below 0x20 and be escaped,
        // breaking UTF-8 sequences apart.
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            // TOML allows no other control character, nor DEL, in a basic string.
            if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{:04X}", c);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string toml_float(double value) {
    // Both special cases come first: "inf" and "nan" hold neither '.' nor 'e' and would get ".0"
    // added below.
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", value);
    // TOML would read "1" as an integer, so it becomes "1.0"; "1e+30" is already a float and
    // stays.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

namespace {

// A dot is not a bare character, so "a.b" is quoted and stays one key instead of becoming a nested
// path. An empty key must be quoted too.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string key_text(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_quote(key); }

}  // namespace

void TomlWriter::line(std::string_view key, std::string_view value_text) {
    if (!is_valid_utf8(key)) invalid_utf8_ = true;
    out_ += key_text(key);
    out_ += " = ";
    out_ += value_text;
    out_ += '\n';
}

void TomlWriter::header(std::string_view open, std::string_view name, std::string_view close) {
    if (!is_valid_utf8(name)) invalid_utf8_ = true;
    // A blank line separates tables, except when the header opens the document.
    if (!out_.empty()) out_ += '\n';
    out_ += open;
    out_ += key_text(name);
    out_ += close;
    out_ += '\n';
}

void TomlWriter::boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }

void TomlWriter::string(std::string_view key, std::string_view value) {
    if (!is_valid_utf8(value)) invalid_utf8_ = true;
    line(key, toml_quote(value));
}

void TomlWriter::path(std::string_view key, const fs::path& value) { string(key, value.native()); }

void TomlWriter::integer(std::string_view key, int64_t value) { line(key, fmt::format("{}", value)); }

void TomlWriter::float32(std::string_view key, float value) { float64(key, static_cast<double>(value)); }

void TomlWriter::float64(std::string_view key, double value) { line(key, toml_float(value)); }

// TOML has no null, so an empty optional writes no line at all.
void TomlWriter::optional_string(std::string_view key, const std::optional<std::string>& value) {
    if (value) string(key, *value);
}

void TomlWriter::optional_path(std::string_view key, const std::optional<fs::path>& value) {
    if (value) path(key, *value);
}

void TomlWriter::optional_float32(std::string_view key, const std::optional<float>& value) {
    if (value) float32(key, *value);
}

void TomlWriter::table(std::string_view name) { header("[", name, "]"); }

void TomlWriter::array_table(std::string_view name) { header("[[", name, "]]"); }

// Callable only on an rvalue, because the text is moved out and the writer is spent.
Result<std::string> TomlWriter::finish() && {
    if (invalid_utf8_) return fail(std::string(kInvalidUtf8Path));
    return std::move(out_);
}

}  // namespace virodada::toml_io
