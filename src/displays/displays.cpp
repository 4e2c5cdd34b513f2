/*
 * Turns the monitors X11 reports into an ordered, labelled list, and into measurements as JSON.
 * `read_raw` fetches the monitors and `named` picks a name for each; `from_raw` then tells equal
 * names apart, works out scales and leaves order and the primary mark to `finish`. `read` and
 * `read_raw` pass an error up, while `list` and `list_raw` print a line and return an empty list.
 * `metrics_for` works on the raw list, so labels and order do not affect it.
 */
#include "displays/displays.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/lines.hpp"
#include "displays/edid.hpp"
#include "platform/x11/x11.hpp"

namespace virodada::displays {

std::string label_for(std::string_view id, std::string_view name, uint32_t width, uint32_t height) {
    if (name.empty()) return fmt::format("Display {} \u00b7 {}\u00d7{}", id, width, height);
    return fmt::format("Display \u00b7 {} \u00b7 {}\u00d7{}", name, width, height);
}

namespace {

// Two monitors of one model are told apart by where they stand: left and
// right, top and bottom, or their order from the left when more share it.
std::vector<std::string> told_apart(const std::vector<RawDisplay>& raw) {
    // Grouping below compares the untouched names in `raw`; only this copy is changed, and an
    // index means the same display in both.
    std::vector<std::string> names;
    for (const RawDisplay& r : raw) names.push_back(r.name);
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i].name.empty()) continue;
        std::vector<size_t> same;
        for (size_t j = 0; j < raw.size(); ++j) {
            if (raw[j].name == raw[i].name) same.push_back(j);
        }
        // `same` is still in index order here, so a group is handled once, at its first member,
        // and a name that occurs once stays plain.
        if (same.size() < 2 || same.front() != i) continue;
        std::stable_sort(same.begin(), same.end(), [&](size_t a, size_t b) {
            return raw[a].x != raw[b].x ? raw[a].x < raw[b].x : raw[a].y < raw[b].y;
        });
        const RawDisplay& a = raw[same[0]];
        const RawDisplay& b = raw[same[1]];
        const char* first = nullptr;
        const char* second = nullptr;
        // Words are used only for a pair that differs in place. Three monitors at x 0, 1920 and
        // 3840 become "(1)", "(2)" and "(3)", and so do two at the same spot, as "(1)" and "(2)".
        if (same.size() == 2 && a.x != b.x) {
            first = "left", second = "right";
        } else if (same.size() == 2 && a.y != b.y) {
            first = "top", second = "bottom";
        }
        for (size_t k = 0; k < same.size(); ++k) {
            const std::string place = first ? std::string(k == 0 ? first : second) : std::to_string(k + 1);
            names[same[k]] = fmt::format("{} ({})", raw[same[k]].name, place);
        }
    }
    return names;
}

}  // namespace

std::vector<Display> from_raw(const std::vector<RawDisplay>& raw) {
    std::vector<Display> out;
    const std::vector<std::string> names = told_apart(raw);
    for (size_t i = 0; i < raw.size(); ++i) {
        const RawDisplay& r = raw[i];
        Display d;
        d.id = r.id;
        d.label = label_for(r.id, names[i], r.pixel_width, r.pixel_height);
        d.x = r.x;
        d.y = r.y;
        d.width = r.width;
        d.height = r.height;
        // Pixels per point: 3840 pixels over 1920 points give 2. A width of 1 or less counts as
        // scale 1, which also avoids dividing by zero.
        d.scale = r.width > 1 ? float(r.pixel_width) / r.width : 1.0f;
        d.primary = r.primary;
        out.push_back(std::move(d));
    }
    return finish(std::move(out));
}

std::vector<Display> finish(std::vector<Display> list) {
    std::stable_sort(list.begin(), list.end(), [](const Display& a, const Display& b) {
        if (a.primary != b.primary) return a.primary;
        // Text order puts "10" before "9".
        return a.id < b.id;  // std::string compares bytes
    });
    bool any = std::any_of(list.begin(), list.end(), [](const Display& d) { return d.primary; });
    // This has to follow the sort, so that the mark falls on the lowest id and not on whichever
    // display was listed first.
    if (!any && !list.empty()) list.front().primary = true;
    for (Display& d : list) {
        // The search keeps a list that is finished twice from being marked twice.
        if (d.primary && d.label.find("primary") == std::string::npos) d.label += " \u00b7 primary";
    }
    return list;
}

std::vector<RawDisplay> named(const std::vector<x11::Monitor>& monitors, const DesktopNames& desktop_names,
                              const std::filesystem::path& pnp_ids) {
    std::vector<RawDisplay> raw;
    bool unnamed = false;
    for (const x11::Monitor& m : monitors) {
        // Points and pixels get the same numbers here. The server's own name goes in first and
        // stays when neither the EDID nor the desktop offers another.
        RawDisplay r{m.id, float(m.x), float(m.y), float(m.width), float(m.height), m.width, m.height, m.primary,
                     m.name};
        if (auto identity = parse_edid(m.edid)) {
            r.name = monitor_name(*identity, pnp_ids);
        } else {
            unnamed = true;
        }
        raw.push_back(std::move(r));
    }
    if (!unnamed || !desktop_names) return raw;
    // XWayland gives no EDID: the compositor's names, matched by place (its
    // outputs are "XWAYLAND0"…, no connector of the compositor's), or the
    // one monitor to the one display.
    auto given = desktop_names();
    if (!given || given->empty()) return raw;
    for (size_t i = 0; i < raw.size(); ++i) {
        // `raw` was filled in the order of `monitors`, so the index fits both. Monitors already
        // named by their EDID are left alone.
        if (parse_edid(monitors[i].edid)) continue;
        const platform::dbus::NamedMonitor* match = nullptr;
        for (const auto& g : *given) {
            // The loop runs on after a hit, so among desktop entries at the same place the last
            // one counts.
            if (float(g.x) == raw[i].x && float(g.y) == raw[i].y) match = &g;
        }
        if (!match && raw.size() == 1 && given->size() == 1) match = &given->front();
        if (match && !match->display_name.empty()) raw[i].name = match->display_name;
    }
    return raw;
}

namespace {

// GNOME's compositor's names, where it answers on the session bus.
std::optional<std::vector<platform::dbus::NamedMonitor>> gnome_names() {
    auto names = platform::dbus::mutter_monitors(kDesktopAnswerMs);
    if (!names) {
        linef("virodada: display names unavailable from GNOME: {:#}", names.error());
        return std::nullopt;
    }
    return std::move(*names);
}

}  // namespace

// Only an X11 failure is returned as an error; a desktop that does not answer merely leaves the
// names as they are.
Result<std::vector<RawDisplay>> read_raw() { return named(TRY(x11::monitors()), gnome_names); }

std::vector<RawDisplay> list_raw() {
    auto raw = read_raw();
    if (!raw) {
        linef("virodada: displays unavailable from X11: {}", fmt::format("{:#}", raw.error()));
        return {};
    }
    return std::move(*raw);
}

Result<std::vector<Display>> read() { return from_raw(TRY(read_raw())); }

std::vector<Display> list() { return from_raw(list_raw()); }

std::optional<uint32_t> parse_id(std::string_view id) {
    // One plus sign is dropped; "+" alone is then empty and refused, and so is "++5", at its
    // second sign.
    if (!id.empty() && id.front() == '+') id.remove_prefix(1);
    if (id.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        // Checked after each digit, so `v` is at most 4294967295 before the next multiplication
        // and cannot wrap 64 bits however long the text is. "4294967296" is refused, leading zeros
        // are accepted.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return uint32_t(v);
}

std::optional<nlohmann::json> metrics_for(std::string_view id, const std::vector<RawDisplay>& raw) {
    auto n = parse_id(id);
    if (!n) return std::nullopt;
    RawDisplay found;
    for (const RawDisplay& r : raw) {
        // Ids are compared as numbers, so "+63" or "063" finds display "63", while the result
        // repeats the id as the caller wrote it. `n` holds a value here, so a raw id that does not
        // parse cannot match.
        if (parse_id(r.id) == n) {
            found = r;
            break;
        }
    }
    // `found` keeps its zeros when nothing matched; the test then gives scale 0 instead of a
    // division by zero.
    float scale = found.width > 0 ? float(found.pixel_width) / found.width : 0.0f;
    return nlohmann::json{
        {"id", std::string(id)},
        {"points", {{"x", found.x}, {"y", found.y}, {"width", found.width}, {"height", found.height}}},
        {"pixels", {{"width", found.pixel_width}, {"height", found.pixel_height}}},
        {"scale", scale},
    };
}

std::optional<nlohmann::json> metrics_for_id(std::string_view id) {
    // Checked before `list_raw`, so a malformed id causes no query to the X server.
    if (!parse_id(id)) return std::nullopt;
    return metrics_for(id, list_raw());
}

}  // namespace virodada::displays
