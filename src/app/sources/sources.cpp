// The display and camera choice: the offered displays and how the chosen one
// survives a rebuild, the displays a take may switch among, and the camera a
// take would use. Selection is kept by id, never by position.

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/utf8.hpp"

namespace virodada::app {

namespace {

std::optional<size_t> index_of(const std::vector<displays::Display>& list, const std::string& id) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].id == id) return i;
    }
    return std::nullopt;
}

}  // namespace

void VirodadaApp::rebuild_displays(std::optional<std::string> preferred) {
    std::optional<displays::Display> kept;
    if (phase != phase::idle && selected_display < displays.size()) kept = displays[selected_display];
    auto list = discovery.combined_displays(local_displays);
    if (kept) {
        // The recorded display stays in the picker during a take, listed or not.
        preferred = kept->id;
        if (!index_of(list, kept->id)) list.push_back(*kept);
    } else if (!preferred && selected_display < displays.size()) {
        preferred = displays[selected_display].id;
    }
    displays = std::move(list);
    if (preferred && displays.empty()) {
        selected_display = 0;
    } else if (auto i = preferred ? index_of(displays, *preferred) : std::nullopt) {
        selected_display = *i;
    } else {
        selected_display = 0;
        for (size_t j = 0; j < displays.size(); ++j) {
            if (displays[j].primary) {
                selected_display = j;
                break;
            }
        }
    }
}

void VirodadaApp::remember_committed_display(size_t index) {
    if (index >= displays.size()) return;
    if (index_of(committed_displays, displays[index].id)) return;
    committed_displays.push_back(displays[index]);
}

std::optional<cameras::Camera> VirodadaApp::selected_camera() const {
    if (!config.bubble && !config.camera_only) return std::nullopt;
    if (config.camera_id) {
        for (const auto& c : cameras) {
            if (replace_invalid_utf8(c.id) == *config.camera_id) return c;
        }
        if (config.camera_only) return std::nullopt;
    }
    if (cameras.empty()) return std::nullopt;
    return cameras.front();
}

std::string VirodadaApp::camera_label() const {
    if (auto c = selected_camera()) return c->name;
    if (auto gone = gone_camera()) return fmt::format("{} is not connected", *gone);
    return config.camera_only ? "Choose a camera" : "Off";
}

std::optional<std::string> VirodadaApp::gone_camera() const {
    if (config.camera_only || !config.bubble || !config.camera_id || !cameras.empty()) return std::nullopt;
    if (auto known = camera_names.find(*config.camera_id); known != camera_names.end()) return known->second;
    // Not seen in this run: by the name it had when it was chosen; settings
    // from before names were kept name it by its id, as a camera that gives
    // no name of its own is.
    if (config.camera_name && !config.camera_name->empty()) return *config.camera_name;
    std::string_view bare = *config.camera_id;
    if (bare.starts_with(cameras::kV4l2Prefix)) bare.remove_prefix(cameras::kV4l2Prefix.size());
    return std::string(bare);
}

void VirodadaApp::set_cameras(std::vector<cameras::Camera> list) {
    cameras = std::move(list);
    for (const auto& c : cameras) camera_names[replace_invalid_utf8(c.id)] = c.name;
}

}  // namespace virodada::app
