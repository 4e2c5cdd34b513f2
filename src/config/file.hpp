#pragma once
// The settings file apart from the record: its bytes as read, and the hold
// that keeps a run on the defaults from writing over a file it could not
// read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace virodada::config {

// Far beyond any settings file (a few kilobytes); a larger one is refused
// with its size.
inline constexpr uint64_t kMaxSettingsBytes = 1'000'000;

// The bytes of the settings file at `path`; none when nothing is there.
// Fails only when the file cannot be read (its content is not looked at):
// anything but a regular file is refused by its kind ("… is a FIFO, not a
// settings file"), one of more than kMaxSettingsBytes by its size. Opening
// never waits.
Result<std::optional<std::string>> read_file(const fs::path& path);
// Whether the window application may start on the settings file at `path`,
// asked before it takes its one-instance lock: nothing there, a regular file
// or a folder (said in its window) passes; a FIFO, a socket or a device is
// refused by its name and kind.
Result<void> check_settings_file(const fs::path& path);
// The bytes of a settings file into a record: the UTF-8 check, then parse.
Result<Config> parse_file(std::string_view bytes);

// While a hold is on `path`, a save there of a record equal to `unchanged`
// writes nothing and succeeds; the first save of any other record ends the
// hold and writes as usual. For a run that started on the defaults because
// the file could not be read at that moment.
void hold_saves(const fs::path& path, Config unchanged);
bool saves_held(const fs::path& path);

}  // namespace virodada::config
