#pragma once
// All user settings, kept as `config.toml` in the settings folder. Every key
// has a default except `out_dir`; unknown keys are skipped; a value of the
// wrong form rejects the whole file. A file that cannot be read or parsed is
// never overwritten: every save re-reads it first and gives up on an error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bubble/avatar/presentation.hpp"
#include "effects/effects.hpp"
#include "frame/framing.hpp"
#include "hotkeys/shortcuts.hpp"
#include "naming/settings.hpp"
#include "stream/settings.hpp"

namespace virodada::config {

namespace fs = std::filesystem;

// Switches set only by editing the file; saves keep the values on disk.
struct Features {
    bool persona = false;
    bool live_avatar = false;

    bool operator==(const Features&) const = default;
};

// One remote machine offered as a recording source.
struct Machine {
    std::string name;
    // "user@host"; empty for a paired computer.
    std::string ssh;
    std::optional<std::string> remote_bin;
    // Lower-case hex identity of the paired computer this entry stands for.
    std::optional<std::string> paired;

    bool operator==(const Machine&) const = default;
};

struct Config {
    Features features;
    fs::path out_dir;
    bool mic = true;
    std::optional<std::string> mic_id;
    bool system_audio = false;
    bool bubble = false;
    bool camera_only = false;
    std::optional<std::string> camera_id;
    // The chosen camera's name when it was chosen, to name it while it is not connected.
    std::optional<std::string> camera_name;
    std::optional<std::string> last_display;
    std::optional<float> bubble_x;
    std::optional<float> bubble_y;
    std::optional<float> hud_x;
    std::optional<float> hud_y;
    std::optional<fs::path> last_file;
    frame::Frame frame = frame::Frame::Native;
    frame::CaptureResolution capture_resolution = frame::CaptureResolution::Auto;
    frame::Crop crop;
    effects::AudioEffects audio_effects;
    effects::CameraEffects camera_effects;
    bubble::avatar::PresentationMode presentation = bubble::avatar::PresentationMode::Camera;
    std::optional<std::string> avatar_asset_id;
    std::optional<std::string> calibration_id;
    bool transcript = false;
    naming::Settings naming;
    // Set only by editing the file; saves keep the value on disk.
    std::optional<fs::path> transcriber_path;
    bool autostart = true;
    bool saw_setup = false;
    bool menu_bar = true;
    hotkeys::Shortcuts shortcuts;
    std::vector<Machine> machines;
    stream::settings::StreamSettings stream;

    // Every default; `out_dir` is the default recordings folder at the time
    // of the call.
    static Config defaults();

    // The framing parts of the record as one value.
    frame::Framing framing() const { return frame::Framing{frame, capture_resolution, crop}; }

    // A TOML document into a record, or the reader's error.
    static Result<Config> parse(std::string_view text);
    // The record as a fresh document; fails only for text that is not valid
    // UTF-8 ("path contains invalid UTF-8 characters").
    Result<std::string> to_toml() const;

    // The settings at config_path(); the defaults on any failure.
    static Config load();
    // The defaults when nothing is at `path`; any other failure to read or
    // parse is returned.
    static Result<Config> load_at(const fs::path& path);
    // Writes this record to `path`, keeping the file's `features`,
    // `transcriber_path` and (unless `with_machines`) `machines`. A file that
    // cannot be read or parsed is left untouched and its error returned.
    Result<void> save_to_inner(const fs::path& path, bool with_machines) const;
    // save_to_inner at config_path() without machines; a failure is printed
    // on standard error and dropped.
    void save() const;

    bool operator==(const Config&) const = default;
};

}  // namespace virodada::config
