/*
 * Reads and writes the two naming switches of the settings; both directions must use the same key
 * names, or a saved choice would not be found on loading.
 */
#include "naming/settings.hpp"

namespace virodada::naming {

Result<Settings> read_settings(const toml_io::TomlValue& v) {
    toml_io::TomlRecord r = TRY(toml_io::TomlRecord::open(v, "Settings", {"enabled", "ollama"}));
    Settings s;
    s.enabled = TRY(toml_io::read_bool(r.get("enabled"), false));
    s.ollama = TRY(toml_io::read_bool(r.get("ollama"), false));
    return s;
}

void write_settings(toml_io::TomlWriter& w, const Settings& s) {
    w.table("naming");
    w.boolean("enabled", s.enabled);
    w.boolean("ollama", s.ollama);
}

}  // namespace virodada::naming
