/*
 * Reads the settings file into a `Config` and writes it back. Loading goes from `read_bytes`
 * through the UTF-8 check to `Config::parse`, and a missing file gives the defaults while a
 * damaged one gives an error. Saving loads the file again, takes over the values that memory does
 * not own, renders the whole as TOML and replaces the file behind any links. The one shared state
 * is the table of held saves: `hold_saves` puts a `Config` there under a path, and a later save to
 * that path is skipped for as long as nothing differs from it.
 */
#include "config/config.hpp"
#include "config/file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>

#include "base/lines.hpp"
#include "base/toml/reader.hpp"
#include "base/toml/writer.hpp"
#include "paths/paths.hpp"
#include "base/sys/sys.hpp"
#include "base/utf8.hpp"
#include "base/fsio/fsio.hpp"

namespace virodada::config {

using namespace toml_io;

namespace {

// The fallbacks are a literal false, not the type's initial values as in the effects readers
// below, so a missing key leaves a feature off whatever `Features` starts with.
Result<Features> read_features(const TomlValue& v) {
    TomlRecord r = TRY(TomlRecord::open(v, "Features", {"persona", "live_avatar"}));
    Features f;
    f.persona = TRY(read_bool(r.get("persona"), false));
    f.live_avatar = TRY(read_bool(r.get("live_avatar"), false));
    return f;
}

Result<effects::AudioEffects> read_audio_effects(const TomlValue& v) {
    TomlRecord r =
        TRY(TomlRecord::open(v, "AudioEffects", {"noise_reduction", "voice_isolation", "auto_level", "loudness"}));
    // `d` is never written: it supplies the type's own initial values as fallbacks, so a missing
    // key means the same here as in a freshly made `AudioEffects`. `read_camera_effects` works the
    // same way.
    effects::AudioEffects d;
    effects::AudioEffects e;
    e.noise_reduction = TRY(read_bool(r.get("noise_reduction"), d.noise_reduction));
    e.voice_isolation = TRY(read_bool(r.get("voice_isolation"), d.voice_isolation));
    e.auto_level = TRY(read_bool(r.get("auto_level"), d.auto_level));
    e.loudness = TRY(read_bool(r.get("loudness"), d.loudness));
    return e;
}

Result<effects::CameraEffects> read_camera_effects(const TomlValue& v) {
    TomlRecord r = TRY(TomlRecord::open(v, "CameraEffects", {"auto_frame", "auto_light", "detail", "background_blur"}));
    effects::CameraEffects d;
    effects::CameraEffects e;
    e.auto_frame = TRY(read_bool(r.get("auto_frame"), d.auto_frame));
    e.auto_light = TRY(read_bool(r.get("auto_light"), d.auto_light));
    e.detail = TRY(read_bool(r.get("detail"), d.detail));
    e.background_blur = TRY(read_bool(r.get("background_blur"), d.background_blur));
    return e;
}

// `name` and `ssh` have no fallback. An entry lacking either fails `read_machines` and with it the
// whole `Config::parse`; the entry is not skipped.
Result<Machine> read_machine(const TomlValue& v) {
    TomlRecord r = TRY(TomlRecord::open(v, "Machine", {"name", "ssh", "remote_bin", "paired"}));
    Machine m;
    m.name = TRY(read_string(TRY(r.required("name")), {}));
    m.ssh = TRY(read_string(TRY(r.required("ssh")), {}));
    m.remote_bin = TRY(read_optional_string(r.get("remote_bin")));
    m.paired = TRY(read_optional_string(r.get("paired")));
    return m;
}

Result<std::vector<Machine>> read_machines(const TomlValue& v) {
    std::vector<Machine> out;
    // No `machines` key is an empty list, which is also what `to_toml` leaves behind when there
    // are no machines. A key of another type is an error. Entries keep the order of the file.
    if (!v.present()) return out;
    const toml::array* a = v.node->as_array();
    if (!a) return std::unexpected(invalid_type(v, "an array of tables"));
    for (size_t i = 0; i < a->size(); ++i) out.push_back(TRY(read_machine(v.element(i))));
    return out;
}

void write_features(TomlWriter& w, const Features& f) {
    w.table("features");
    w.boolean("persona", f.persona);
    w.boolean("live_avatar", f.live_avatar);
}

void write_audio_effects(TomlWriter& w, const effects::AudioEffects& e) {
    w.table("audio_effects");
    w.boolean("noise_reduction", e.noise_reduction);
    w.boolean("voice_isolation", e.voice_isolation);
    w.boolean("auto_level", e.auto_level);
    w.boolean("loudness", e.loudness);
}

void write_camera_effects(TomlWriter& w, const effects::CameraEffects& e) {
    w.table("camera_effects");
    w.boolean("auto_frame", e.auto_frame);
    w.boolean("auto_light", e.auto_light);
    w.boolean("detail", e.detail);
    w.boolean("background_blur", e.background_blur);
}

void write_machine(TomlWriter& w, const Machine& m) {
    // Each call opens a new `[[machines]]` entry, so the keys that follow belong to this machine
    // and not to the one before.
    w.array_table("machines");
    w.string("name", m.name);
    w.string("ssh", m.ssh);
    w.optional_string("remote_bin", m.remote_bin);
    w.optional_string("paired", m.paired);
}

Error too_large_error(const fs::path& path, uint64_t bytes) {
    // Both sizes are in decimal megabytes: 2,500,000 bytes reads as "2.5 MB". The limit is an
    // integer division, so it is shown in whole megabytes.
    return Error(fmt::format("{} is {:.1f} MB, more than a settings file can be ({} MB), so it is not read",
                             path.string(), double(bytes) / 1e6, kMaxSettingsBytes / 1'000'000));
}

// The kind comes before the size because `st_size` is a dependable content length only for a
// regular file. A file of exactly `kMaxSettingsBytes` still passes.
Result<void> check_settings_kind(const fs::path& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        return failf("{} is {}, not a settings file", path.string(), sys::file_kind(st.st_mode));
    }
    if (uint64_t(st.st_size) > kMaxSettingsBytes) return std::unexpected(too_large_error(path, uint64_t(st.st_size)));
    return {};
}

// The whole file as UTF-8 text; errors are the bare I/O errors. Opening
// never waits (a FIFO in its place would hold the program for ever), and
// anything but a regular file is refused by its kind, as is one far larger
// than any settings file, whose extra keys would only be parsed into memory.
Result<std::string> read_bytes(const fs::path& path) {
    sys::Fd fd = TRY(sys::open(path, O_RDONLY | O_NONBLOCK));
    // Asks the open descriptor, not the path, so the file that is checked is the very one read
    // below, even if the path is replaced in between.
    struct stat st = TRY(sys::fstat(fd.get()));
    TRY(check_settings_kind(path, st));
    bool too_large = false;
    std::string text = TRY(sys::read_to_end(fd.get(), kMaxSettingsBytes, &too_large));
    // Grown since the look at its size.
    if (too_large) return std::unexpected(too_large_error(path, kMaxSettingsBytes + 1));
    return text;
}

// Guards `g_holds`. The map's keys are paths as the caller gave them, with no links followed, so a
// hold works only when the save uses the same path as `hold_saves` did.
std::mutex g_holds_lock;
std::map<fs::path, Config> g_holds;

// The file a settings path names once its symbolic links are followed: a
// settings file kept in a dotfiles repository is a link to it, and the
// save is written beside the file itself, the link left as it is. A link
// whose target is missing names that target, which the save then makes.
Result<fs::path> through_links(fs::path path) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit on a path's links
    for (int n = 0; n < kMaxLinks; ++n) {
        auto st = sys::lstat(path);
        // A failed look also ends the walk, and the path is returned without an error. That is how
        // a link to a missing target yields the target; any other trouble with the path is left
        // for the write to meet. Only the last part of the path is followed here, as the system
        // resolves links among the folders itself.
        if (!st || !S_ISLNK(st->st_mode)) return path;
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) {
            return std::unexpected(
                Error::from_errno(ec.value()).add_context(fmt::format("read the link {}", path.string())));
        }
        // A relative target counts from the folder of the link, not from the working directory:
        // `/a/b/conf.toml` linking to `../real.toml` gives `/a/b/../real.toml`. The `..` is left
        // in place for the system to resolve, since cutting it out as text would go wrong where
        // `b` is itself a link.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    // Links that form a circle never reach a plain file, so the count ends the walk, with the same
    // error the system gives for them.
    return std::unexpected(
        Error::from_errno(ELOOP).add_context(fmt::format("follow the links of {}", path.string())));
}

}  // namespace

Config Config::defaults() {
    Config c;
    // The output folder is asked for at run time; the other fields keep the initial values of the
    // type.
    c.out_dir = paths::default_out_dir();
    return c;
}

Result<Config> Config::parse(std::string_view text) {
    toml::table root = TRY(parse_toml(text));
    TomlRecord doc = TomlRecord::of_document(root);
    // `d` holds the type's initial values and not `defaults()`, so it has no computed output
    // folder to fall back on; `out_dir` is required instead. The first key that fails ends the
    // parse, and the caller gets that error and never a half-filled `Config`.
    Config d;
    Config c;
    c.features = TRY(read_features(doc.get("features")));
    c.out_dir = TRY(read_path(TRY(doc.required("out_dir")), {}));
    c.mic = TRY(read_bool(doc.get("mic"), d.mic));
    c.mic_id = TRY(read_optional_string(doc.get("mic_id")));
    c.system_audio = TRY(read_bool(doc.get("system_audio"), d.system_audio));
    c.bubble = TRY(read_bool(doc.get("bubble"), d.bubble));
    c.camera_only = TRY(read_bool(doc.get("camera_only"), d.camera_only));
    c.camera_id = TRY(read_optional_string(doc.get("camera_id")));
    c.camera_name = TRY(read_optional_string(doc.get("camera_name")));
    c.last_display = TRY(read_optional_string(doc.get("last_display")));
    c.bubble_x = TRY(read_optional_f32(doc.get("bubble_x")));
    c.bubble_y = TRY(read_optional_f32(doc.get("bubble_y")));
    c.hud_x = TRY(read_optional_f32(doc.get("hud_x")));
    c.hud_y = TRY(read_optional_f32(doc.get("hud_y")));
    c.last_file = TRY(read_optional_path(doc.get("last_file")));
    c.frame = TRY(frame::read_frame(doc.get("frame")));
    c.capture_resolution = TRY(frame::read_capture_resolution(doc.get("capture_resolution")));
    c.crop = TRY(frame::read_crop(doc.get("crop")));
    c.audio_effects = TRY(read_audio_effects(doc.get("audio_effects")));
    c.camera_effects = TRY(read_camera_effects(doc.get("camera_effects")));
    c.presentation = TRY(bubble::avatar::read_presentation(doc.get("presentation")));
    c.avatar_asset_id = TRY(read_optional_string(doc.get("avatar_asset_id")));
    c.calibration_id = TRY(read_optional_string(doc.get("calibration_id")));
    c.transcript = TRY(read_bool(doc.get("transcript"), d.transcript));
    c.naming = TRY(naming::read_settings(doc.get("naming")));
    c.transcriber_path = TRY(read_optional_path(doc.get("transcriber_path")));
    c.autostart = TRY(read_bool(doc.get("autostart"), d.autostart));
    c.saw_setup = TRY(read_bool(doc.get("saw_setup"), d.saw_setup));
    c.menu_bar = TRY(read_bool(doc.get("menu_bar"), d.menu_bar));
    c.shortcuts = TRY(hotkeys::read_shortcuts(doc.get("shortcuts")));
    c.machines = TRY(read_machines(doc.get("machines")));
    c.stream = TRY(stream::settings::read_stream_settings(doc.get("stream")));
    return c;
}

Result<std::string> Config::to_toml() const {
    TomlWriter w;
    // Plain values first: TOML puts every key after a table header into
    // that table.
    w.path("out_dir", out_dir);
    w.boolean("mic", mic);
    w.optional_string("mic_id", mic_id);
    w.boolean("system_audio", system_audio);
    w.boolean("bubble", bubble);
    w.boolean("camera_only", camera_only);
    w.optional_string("camera_id", camera_id);
    w.optional_string("camera_name", camera_name);
    w.optional_string("last_display", last_display);
    w.optional_float32("bubble_x", bubble_x);
    w.optional_float32("bubble_y", bubble_y);
    w.optional_float32("hud_x", hud_x);
    w.optional_float32("hud_y", hud_y);
    w.optional_path("last_file", last_file);
    w.string("frame", frame::name(frame));
    w.string("capture_resolution", frame::name(capture_resolution));
    w.string("presentation", bubble::avatar::name(presentation));
    w.optional_string("avatar_asset_id", avatar_asset_id);
    w.optional_string("calibration_id", calibration_id);
    w.boolean("transcript", transcript);
    w.optional_path("transcriber_path", transcriber_path);
    w.boolean("autostart", autostart);
    w.boolean("saw_setup", saw_setup);
    w.boolean("menu_bar", menu_bar);

    // From here on the writers open tables, so a new plain key belongs above this line. A
    // `menu_bar` written after this call would land inside `[features]`, and `parse`, which looks
    // for it at the top level, would miss it.
    write_features(w, features);
    frame::write_crop(w, crop);
    write_audio_effects(w, audio_effects);
    write_camera_effects(w, camera_effects);
    naming::write_settings(w, naming);
    hotkeys::write_shortcuts(w, shortcuts);
    for (const Machine& m : machines) write_machine(w, m);
    stream::settings::write_stream_settings(w, stream);
    return std::move(w).finish();
}

Config Config::load() {
    auto r = load_at(paths::config_path());
    // The error is dropped, so callers cannot tell a damaged file from a missing one. The damaged
    // file still survives a later `save`, which loads it again and stops at the same error.
    if (!r) return defaults();
    return std::move(*r);
}

// Keeps three outcomes apart: the text, empty for a file that does not exist, and an error for
// anything else. A link whose target is missing counts as not existing, because opening follows
// it.
Result<std::optional<std::string>> read_file(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) {
        if (bytes.error().is_not_found()) return std::nullopt;
        return std::unexpected(std::move(bytes).error());
    }
    return std::move(*bytes);
}

Result<void> check_settings_file(const fs::path& path) {
    // `stat` follows links, so a link is judged by what it points to, and nothing is opened, so a
    // FIFO cannot make this wait. A missing file passes, as loading then uses the defaults.
    auto st = sys::stat(path);
    if (!st && st.error().is_not_found()) return {};
    if (!st) return std::unexpected(std::move(st.error()).add_context(fmt::format("inspect {}", path.string())));
    // A folder opens at once and is said in the window; the other kinds
    // could hold the program before it has one.
    if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) return {};
    return failf("{} is {}, not a settings file", path.string(), sys::file_kind(st->st_mode));
}

Result<Config> parse_file(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::unexpected(Error::from_errno(EILSEQ, "stream did not contain valid UTF-8"));
    return Config::parse(bytes);
}

Result<Config> Config::load_at(const fs::path& path) {
    auto bytes = TRY(read_file(path));
    // Only a missing file gives defaults. An empty file is present, so it goes on to the parser,
    // which asks for `out_dir`.
    if (!bytes) return defaults();
    return parse_file(*bytes);
}

void hold_saves(const fs::path& path, Config unchanged) {
    std::lock_guard lock(g_holds_lock);
    // A second hold on the same path replaces the first.
    g_holds.insert_or_assign(path, std::move(unchanged));
}

bool saves_held(const fs::path& path) {
    std::lock_guard lock(g_holds_lock);
    return g_holds.contains(path);
}

Result<void> Config::save_to_inner(const fs::path& path, bool with_machines) const {
    {
        // Defaults nobody changed must not replace a file that was only
        // unreadable for a moment.
        std::lock_guard lock(g_holds_lock);
        if (auto held = g_holds.find(path); held != g_holds.end()) {
            // Equal to the held settings means nobody changed anything, so the save reports
            // success without touching the file. The first save that differs removes the hold, and
            // later saves to this path go ahead even if the settings return to the held values.
            // The block ends before the file is read, so the lock is not kept during file access.
            if (held->second == *this) return {};
            g_holds.erase(held);
        }
    }
    Config copy = *this;
    // Re-read first: a damaged file must never be replaced, and the values
    // only a person edits come from the file, not from memory.
    Config disk = TRY(load_at(path));
    // Only the copy takes the file's values; the object in memory keeps its own. When the file
    // does not exist, `disk` is the defaults, so these fields are written with their default
    // values.
    copy.features = disk.features;
    copy.transcriber_path = std::move(disk.transcriber_path);
    // Without `with_machines`, a change to the machine list in memory is not written: the list in
    // the file wins.
    if (!with_machines) copy.machines = std::move(disk.machines);
    // The text is complete before the file is touched, so a failure to render leaves the old file
    // as it was.
    std::string text = TRY(copy.to_toml());
    return transcript::fsio::write_atomic(TRY(through_links(path)), text);
}

void Config::save() const {
    // Passes false, so the machines in the file are kept. A failure is only logged, and the caller
    // is not told.
    auto r = save_to_inner(paths::config_path(), false);
    if (!r) linef("virodada: save config: {:#}", r.error());
}

}  // namespace virodada::config
