#include "naming/settings.hpp"

namespace virodada::naming {

Result<Settings> read_settings(const config::TomlValue& v) {
    config::TomlRecord r = TRY(config::TomlRecord::open(v, "Settings", {"enabled", "ollama"}));
    Settings s;
    s.enabled = TRY(config::read_bool(r.get("enabled"), false));
    s.ollama = TRY(config::read_bool(r.get("ollama"), false));
    return s;
}

void write_settings(config::TomlWriter& w, const Settings& s) {
    w.table("naming");
    w.boolean("enabled", s.enabled);
    w.boolean("ollama", s.ollama);
}

}  // namespace virodada::naming
