#include "displays/displays.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/lines.hpp"
#include "platform/x11/x11.hpp"

namespace virodada::displays {

std::string label_for(std::string_view id, std::string_view name, uint32_t width, uint32_t height) {
    if (name.empty()) return fmt::format("Display {} \u00b7 {}\u00d7{}", id, width, height);
    return fmt::format("Display \u00b7 {} \u00b7 {}\u00d7{}", name, width, height);
}

std::vector<Display> from_raw(const std::vector<RawDisplay>& raw) {
    std::vector<Display> out;
    for (const RawDisplay& r : raw) {
        Display d;
        d.id = r.id;
        d.label = label_for(r.id, r.name, r.pixel_width, r.pixel_height);
        d.x = r.x;
        d.y = r.y;
        d.width = r.width;
        d.height = r.height;
        d.scale = r.width > 1 ? float(r.pixel_width) / r.width : 1.0f;
        d.primary = r.primary;
        out.push_back(std::move(d));
    }
    return finish(std::move(out));
}

std::vector<Display> finish(std::vector<Display> list) {
    std::stable_sort(list.begin(), list.end(), [](const Display& a, const Display& b) {
        if (a.primary != b.primary) return a.primary;
        return a.id < b.id;  // std::string compares bytes
    });
    bool any = std::any_of(list.begin(), list.end(), [](const Display& d) { return d.primary; });
    if (!any && !list.empty()) list.front().primary = true;
    for (Display& d : list) {
        if (d.primary && d.label.find("primary") == std::string::npos) d.label += " \u00b7 primary";
    }
    return list;
}

Result<std::vector<RawDisplay>> read_raw() {
    auto mons = TRY(x11::monitors());
    std::vector<RawDisplay> raw;
    for (const x11::Monitor& m : mons) {
        raw.push_back({m.id, float(m.x), float(m.y), float(m.width), float(m.height), m.width, m.height, m.primary,
                       m.name});
    }
    return raw;
}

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
    if (!id.empty() && id.front() == '+') id.remove_prefix(1);
    if (id.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return uint32_t(v);
}

std::optional<nlohmann::json> metrics_for(std::string_view id, const std::vector<RawDisplay>& raw) {
    auto n = parse_id(id);
    if (!n) return std::nullopt;
    RawDisplay found;
    for (const RawDisplay& r : raw) {
        if (parse_id(r.id) == n) {
            found = r;
            break;
        }
    }
    float scale = found.width > 0 ? float(found.pixel_width) / found.width : 0.0f;
    return nlohmann::json{
        {"id", std::string(id)},
        {"points", {{"x", found.x}, {"y", found.y}, {"width", found.width}, {"height", found.height}}},
        {"pixels", {{"width", found.pixel_width}, {"height", found.pixel_height}}},
        {"scale", scale},
    };
}

std::optional<nlohmann::json> metrics_for_id(std::string_view id) {
    if (!parse_id(id)) return std::nullopt;
    return metrics_for(id, list_raw());
}

}  // namespace virodada::displays
