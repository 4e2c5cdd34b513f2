#pragma once
// Writes a settings document in a fixed order of keys and tables. toml++
// sorts keys when it prints, but the settings file has a defined order, so
// the text is built here line by line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace virodada::toml_io {

namespace fs = std::filesystem;

inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// A TOML basic string with quotes and escapes.
std::string toml_quote(std::string_view text);
// The shortest text that reads back as `value`, always in float form
// ("1.0", not "1").
std::string toml_float(double value);

class TomlWriter {
public:
    // Key-and-value lines. Text that is not valid UTF-8 cannot be written:
    // the first such value makes finish() fail.
    void boolean(std::string_view key, bool value);
    void string(std::string_view key, std::string_view value);
    void path(std::string_view key, const fs::path& value);
    void integer(std::string_view key, int64_t value);
    // A 32-bit float is written as the same value widened to 64 bits.
    void float32(std::string_view key, float value);
    void float64(std::string_view key, double value);

    void optional_string(std::string_view key, const std::optional<std::string>& value);
    void optional_path(std::string_view key, const std::optional<fs::path>& value);
    void optional_float32(std::string_view key, const std::optional<float>& value);

    // "[name]" and "[[name]]" headers; the lines that follow belong to them.
    void table(std::string_view name);
    void array_table(std::string_view name);

    Result<std::string> finish() &&;

private:
    void line(std::string_view key, std::string_view value_text);
    void header(std::string_view open, std::string_view name, std::string_view close);

    std::string out_;
    bool invalid_utf8_ = false;
};

}  // namespace virodada::toml_io
