/*
 * Shortens paths and labels to display strings by text alone, without looking at the file system.
 */
#include "ui/text.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace virodada::ui {

std::string path_line(const std::filesystem::path& path) {
    const char* home_env = std::getenv("HOME");
    std::string shown = path.native();
    if (home_env && *home_env) {
        std::filesystem::path home = std::filesystem::path(home_env).lexically_normal();
        // A slash at the end of HOME leaves an empty last component; "/home/a/" becomes "/home/a"
        // here.
        if (home.has_filename() == false && home.has_parent_path()) home = home.parent_path();
        std::filesystem::path rel = path.lexically_normal().lexically_relative(home);
        // Empty means no relative path exists, and ".." first means outside home: the full path
        // stays.
        if (!rel.empty() && *rel.begin() != "..") {
            if (rel == ".")
                shown = "~";
            else
                shown = "~/" + rel.native();
        }
    }
    return replace_invalid_utf8(shown);
}

std::string short_display(std::string_view label) {
    constexpr std::string_view kSeparator = " \u00b7 ";
    size_t first = label.find(kSeparator);
    if (first == std::string_view::npos) return std::string(label);
    size_t second = label.find(kSeparator, first + kSeparator.size());
    // "a · b · c" gives "a · b"; with one separator second is npos and the label stays whole.
    return std::string(label.substr(0, second));
}

}  // namespace virodada::ui
