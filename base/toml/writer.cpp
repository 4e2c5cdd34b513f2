#include "base/toml/writer.hpp"

#include <cmath>

namespace virodada::toml_io {

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and code points above U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

std::string toml_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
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
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", value);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

namespace {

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

Result<std::string> TomlWriter::finish() && {
    if (invalid_utf8_) return fail(std::string(kInvalidUtf8Path));
    return std::move(out_);
}

}  // namespace virodada::toml_io
