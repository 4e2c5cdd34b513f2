#pragma once
// The main panel as the program under test writes it (VD_TEST_PANEL_TRACE):
// one line per widget of its last frame, and a click on one of them.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace vd_test::panel {

// One widget of the panel's last drawn frame.
struct Widget {
    std::string kind, label;
    bool enabled = false;
    int x = 0, y = 0;
    int unglyphed = 0;  // characters of the label drawn as the replacement glyph
    bool selected = false;  // a field: being edited
};

// The kind of the last line, which tells the glyph builds instead of a widget.
inline constexpr std::string_view kGlyphsLine = "glyphs";

inline std::vector<Widget> read(const std::filesystem::path& file) {
    std::vector<Widget> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Widget w;
        std::string enabled, x, y, unglyphed, selected;
        if (std::getline(fields, w.kind, '\t') && std::getline(fields, w.label, '\t') &&
            std::getline(fields, enabled, '\t') && std::getline(fields, x, '\t') && std::getline(fields, y, '\t') &&
            std::getline(fields, unglyphed, '\t') && std::getline(fields, selected)) {
            w.selected = selected == "1";
            w.enabled = enabled == "1";
            w.x = std::stoi(x);
            w.y = std::stoi(y);
            w.unglyphed = std::stoi(unglyphed);
            if (w.kind != kGlyphsLine) out.push_back(std::move(w));
        }
    }
    return out;
}

inline std::optional<Widget> find(const std::filesystem::path& file, const std::string& label) {
    for (auto& w : read(file))
        if (w.label == label) return w;
    return std::nullopt;
}

// The glyph builds as the program's last frame told them (its "glyphs"
// line).
struct Glyphs {
    bool pending = false;
    int placed = 0, turns = 0;
    double worst_ms = 0;
    long boxes = 0;  // widgets drawn with a character that had no glyph, frame after frame
};

inline std::optional<Glyphs> glyphs(const std::filesystem::path& file) {
    std::ifstream in(file);
    const std::string prefix = std::string(kGlyphsLine) + "\t";
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(prefix)) continue;
        Glyphs g;
        int pending = 0;
        if (std::sscanf(line.c_str() + prefix.size(), "pending=%d placed=%d turns=%d worst_ms=%lf boxes=%ld", &pending,
                        &g.placed, &g.turns, &g.worst_ms, &g.boxes) != 5)
            return std::nullopt;
        g.pending = pending != 0;
        return g;
    }
    return std::nullopt;
}

// The panel's window, or another of ours by its title's pattern.
inline std::optional<std::string> window(const std::string& name = "^Virodada$") {
    auto out = vd_test::run_tool({"xdotool", "search", "--onlyvisible", "--name", name});
    if (!out || out->empty()) return std::nullopt;
    return out->substr(0, out->find('\n'));
}

// Waits for an enabled widget and clicks its centre in the panel window (or
// the window `name` matches, whose trace `file` is).
inline void click(const std::filesystem::path& file, const std::string& label,
                  const std::string& name = "^Virodada$") {
    using namespace std::chrono_literals;
    std::optional<Widget> w;
    ASSERT_TRUE(vd_test::wait_until([&] { return (w = find(file, label)) && w->enabled; }, 60s))
        << "no enabled \"" << label << "\" on the panel:\n" << vd_test::read_file(file);
    std::optional<std::string> win;
    ASSERT_TRUE(vd_test::wait_until([&] { return (win = window(name)).has_value(); }, 60s)) << name;
    ASSERT_TRUE(vd_test::Desktop::xdotool(
        {"mousemove", "--window", *win, std::to_string(w->x), std::to_string(w->y), "click", "1"}))
        << label;
}

}  // namespace vd_test::panel
