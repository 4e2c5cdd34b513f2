#pragma once
// The `naming` table of the settings: automatic recording titles.

#include "base/error.hpp"
#include "base/toml/reader.hpp"
#include "base/toml/writer.hpp"

namespace virodada::naming {

struct Settings {
    bool enabled = false;
    // Titles come from a local Ollama service instead of the title runtime.
    bool ollama = false;

    bool operator==(const Settings&) const = default;
};

// The settings key `naming`: a table, or an array (`enabled`, `ollama`).
Result<Settings> read_settings(const toml_io::TomlValue& v);
// Writes the `[naming]` table.
void write_settings(toml_io::TomlWriter& w, const Settings& s);

}  // namespace virodada::naming
