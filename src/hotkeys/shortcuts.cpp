#include "hotkeys/shortcuts.hpp"

namespace virodada::hotkeys {

Result<Shortcuts> read_shortcuts(const toml_io::TomlValue& v) {
    toml_io::TomlRecord r =
        TRY(toml_io::TomlRecord::open(v, "Shortcuts", {"record", "stop", "pause", "display_prev", "display_next"}));
    Shortcuts s;
    s.record = TRY(toml_io::read_string(r.get("record"), std::string(kDefaultRecord)));
    s.stop = TRY(toml_io::read_string(r.get("stop"), std::string(kDefaultStop)));
    s.pause = TRY(toml_io::read_string(r.get("pause"), std::string(kDefaultPause)));
    s.display_prev = TRY(toml_io::read_string(r.get("display_prev"), std::string(kDefaultDisplayPrev)));
    s.display_next = TRY(toml_io::read_string(r.get("display_next"), std::string(kDefaultDisplayNext)));
    return s;
}

void write_shortcuts(toml_io::TomlWriter& w, const Shortcuts& s) {
    w.table("shortcuts");
    w.string("record", s.record);
    w.string("stop", s.stop);
    w.string("pause", s.pause);
    w.string("display_prev", s.display_prev);
    w.string("display_next", s.display_next);
}

}  // namespace virodada::hotkeys
