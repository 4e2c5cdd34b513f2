#pragma once
// Texts the views show for paths and display labels (no drawing).

#include <filesystem>
#include <string>
#include <string_view>

namespace virodada::ui {

// A path with the home folder (from HOME, read at each call) shortened to
// "~"; bytes that are not UTF-8 become the replacement character.
std::string path_line(const std::filesystem::path& path);

// The first two parts of a " · "-separated display label.
std::string short_display(std::string_view label);

}  // namespace virodada::ui
