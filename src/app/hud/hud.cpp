// The recording HUD: the floating window that carries a running take's time,
// stream state and controls, and the display stepping it shares with the
// display shortcuts.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.hpp"
#include "app/hud/rules.hpp"
#include "app/viewport/viewport.hpp"
#include "chrome/chrome.hpp"
#include "portal/portal.hpp"
#include "ui/fonts.hpp"
#include "ui/framed.hpp"
#include "ui/text.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace {

using ui::palette::kDeepAccent;
using ui::palette::kMutedText;
using ui::palette::kText;

constexpr std::string_view kTitle = chrome::kRecordingTitle;
constexpr float kButtonWidth = 52;
constexpr float kButtonHeight = 28;
constexpr float kButtonGap = 5;
constexpr float kPillWidth = 108;
constexpr float kStepperWidth = 160;
constexpr float kRowSpacing = 8;
constexpr auto kRepaint = std::chrono::milliseconds(33);

// What the HUD's controls asked for in one frame.
struct Asked {
    bool pause = false;
    bool stop = false;
    bool mic = false;
    bool system_audio = false;
    std::optional<int> step;
    bool lock = false;
    bool check_again = false;
    bool open_machines = false;
};

constexpr float kButtonText = 12.5f;
constexpr float kButtonPadding = 8;  // at least this much on each side of a label

// A button's width: 52 points, or its label with room on both sides when
// that is wider in the font the HUD draws with.
float button_width(std::string_view label) {
    ui::FontScope font(kButtonText);
    const float text = ImGui::CalcTextSize(label.data(), label.data() + label.size()).x;
    return std::max(kButtonWidth, std::ceil(text + 2 * kButtonPadding));
}

bool hud_button(std::string_view label, ui::Color fill, std::string_view tooltip = {}, float width = 0) {
    if (width <= 0) width = button_width(label);
    ui::FontScope font(kButtonText);
    ImGui::PushStyleColor(ImGuiCol_Text, kText.vec4());
    ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill.with_alpha(std::min(255, fill.a + 40)).vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill.with_alpha(std::min(255, fill.a + 70)).vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 14);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    std::string id(label);
    bool clicked = ImGui::Button(id.c_str(), ImVec2(width, kButtonHeight));
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
    if (!tooltip.empty() && ImGui::IsItemHovered()) {
        std::string tip(tooltip);
        ui::tooltip(tip);
    }
    ui::trace::record_item(ui::trace::Kind::Button, label);
    return clicked;
}

constexpr float kStatusText = 12.5f;

// The status rows a line takes when wrapped at `width`: a line is always
// said whole, never cut.
int status_rows(std::string_view s, float width) {
    ui::FontScope font(kStatusText);
    const float line = ImGui::GetTextLineHeight();
    const float h = ImGui::CalcTextSize(s.data(), s.data() + s.size(), false, std::max(1.0f, width)).y;
    return std::max(1, int(std::ceil(h / line - 0.01f)));
}

// One status line: muted, a row as wide as the HUD's other rows (`width`,
// the frame's inner width), its text wrapped there and whole.
void status_line(std::string_view s, float width) {
    ui::FontScope font(kStatusText);
    const int rows = status_rows(s, width);
    ImVec2 start = ImGui::GetCursorScreenPos();
    // The frame's inner width, not the room to the window's edge: the frame
    // adds its margin after the widest row, and would reach past the window.
    ImRect box(start, ImVec2(start.x + width, start.y + float(rows) * hud::kStatusLineHeight));
    ImGui::ItemSize(box.GetSize());
    if (ImGui::ItemAdd(box, ImGui::GetID(s.data(), s.data() + s.size()))) {
        ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), box.Min, kMutedText.u32(),
                                            s.data(), s.data() + s.size(), width);
    }
    ui::trace::record_item(ui::trace::Kind::Text, s);
}

constexpr float kHostMargin = 12;  // the HUD frame's inner margin on each side
constexpr float kDragWidth = 14, kDotWidth = 10;

float text_width(std::string_view s, float size) {
    ui::FontScope font(size);
    return ImGui::CalcTextSize(s.data(), s.data() + s.size()).x;
}

// The width of the right-hand controls: the buttons from Stop leftwards,
// their gaps, and the stream pill.
float controls_width(bool camera_only, bool streaming, bool lock_applies) {
    float right = button_width("Stop") + std::max(button_width("Pause"), button_width("Resume")) + button_width("Mic");
    int buttons = 3;
    if (!camera_only) {
        right += button_width("Sys");
        ++buttons;
    }
    if (lock_applies) {
        right += std::max(button_width("Lock"), button_width("Adjust"));
        ++buttons;
    }
    right += float(buttons - 1) * kButtonGap;
    if (streaming) right += kPillWidth + kButtonGap;
    return right;
}

// The controls row at its narrowest, as it is laid out below.
float row_width(std::string_view time, bool gen, bool camera_only, bool streaming, bool lock_applies) {
    float time_width = 0;
    {
        ImGui::PushFont(ui::mono_font(18));
        time_width = ImGui::CalcTextSize(time.data(), time.data() + time.size()).x;
        ImGui::PopFont();
    }
    float left = kDragWidth + kRowSpacing + kDotWidth + kRowSpacing + time_width + kRowSpacing;
    if (gen) left += text_width("Gen", 12) + kRowSpacing;
    left += camera_only ? text_width("Camera only", 13) : ui::hud_stepper_width(kStepperWidth);
    return left + kRowSpacing + controls_width(camera_only, streaming, lock_applies);
}

// Six dots in two columns; returns its rectangle, the window's drag area.
ImRect drag_handle() {
    ImGui::InvisibleButton("##drag", ImVec2(14, 28));
    ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImVec2 c = r.GetCenter();
    auto* dl = ImGui::GetWindowDrawList();
    for (float dx : {-2.2f, 2.2f})
        for (float dy : {-5.0f, 0.0f, 5.0f}) dl->AddCircleFilled(ImVec2(c.x + dx, c.y + dy), 1.2f, kMutedText.u32());
    return r;
}

void recording_dot(bool paused) {
    ImGui::Dummy(ImVec2(10, 10));
    ImVec2 c = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()).GetCenter();
    ImGui::GetWindowDrawList()->AddCircleFilled(c, 4, (paused ? hud::kPauseOrange : ui::palette::kAccent).u32());
}

// Draws an item of height `h` centred on a row of the button height, from
// the row's top. In a group of its own: an item moved down within a row
// would count the row's whole height below itself, and the row, with the
// bar's frame around it, would grow by the move.
template <class Draw>
void centred_on_row(float h, Draw&& draw) {
    ImGui::BeginGroup();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (kButtonHeight - h) / 2);
    draw();
    ImGui::EndGroup();
}

}  // namespace

void VirodadaApp::open_hud_hidden() {
    viewport::of(viewports).open_hidden(
        {.title = kTitle, .size = {hud::width(false, false), 64}, .overlay = viewport::Level::floating});
}

void VirodadaApp::show_hud(ImGuiContext& ctx) {
    auto& views = viewport::of(viewports);
    const float zoom = platform().zoom();
    const bool paused = phase == phase::paused;
    const bool camera_only = camera_monitor.has_value();
    const bool streaming = stream_page.live.has_value();
    const auto lock = area_lock();
    const bool lock_applies = lock != crop_guide::AreaLock::not_applicable;
    const bool editing = lock == crop_guide::AreaLock::editing;
    // The button shows what the take records; a microphone that could not
    // be opened is off there while the setting stays on.
    const bool mic_on = config.mic && mic_unavailable.empty();
    const bool system_audio_on = config.system_audio && system_audio_unavailable.empty();
    const displays::Display* display = selected_display < displays.size() ? &displays[selected_display] : nullptr;

    std::optional<hud::StreamLook> stream;
    if (stream_page.live) stream = hud::stream_look(*stream_page.live);
    std::vector<std::string> lines;
    // The camera feed's own status ("Camera processing is slow…") comes first.
    if (camera_feed) {
        if (std::string camera = camera_feed->feed().status(); !camera.empty()) lines.push_back(std::move(camera));
    }
    if (!mic_unavailable.empty()) lines.push_back(std::string(kWithoutMicNow) + mic_unavailable);
    if (!system_audio_unavailable.empty())
        lines.push_back(std::string(kWithoutSystemAudioNow) + system_audio_unavailable);
    if (!status.empty()) lines.push_back(status);
    if (stream && !stream->status_line.empty()) lines.push_back(stream->status_line);
    const bool notice = machine_notice && services::Discovery::available();

    const ImGuiStyle& style = ctx.Style;
    const std::string time = hud::elapsed_text(take_elapsed.elapsed(clock().now()));
    const bool gen = config.features.live_avatar && config.presentation == bubble::avatar::PresentationMode::Avatar &&
                     !camera_only;
    // The bar's set width, or the controls' row in the app's own font when
    // that is wider: a button is never cut off by the window's edge.
    const float w = std::max(hud::width(streaming, lock_applies),
                             row_width(time, gen, camera_only, streaming, lock_applies) + 2 * kHostMargin);
    float preview = 0;
    if (camera_only) preview = hud::preview_height(w, views.monitor_height(chrome::kMainTitle));
    float notice_height = 0;
    if (notice) {
        // The message's one line, then the buttons' row.
        notice_height = 18 + style.ItemSpacing.y + machines::notice::hud_notice_height() + 2 * style.FramePadding.y +
                        style.ItemSpacing.y;
    }
    // The status lines wrap at the frame's inner width.
    const float text_width = w - 2 * kHostMargin;
    int rows = 0;
    for (const auto& line : lines) rows += status_rows(line, text_width);
    const float h = hud::height(int(lines.size()), rows, style.ItemSpacing.y, preview, notice_height);

    const ImVec2 screen = ctx.IO.DisplaySize;
    hud::Point at = hud::position(hud_position, display, hud::default_position(display, w, zoom, 0, 0, screen.x), w,
                                  zoom);
    if (camera_only && hud_needs_placement) {
        placement::Point p{at.x, at.y};
        const displays::Display* holder = placement::display_containing(local_displays, p);
        if (!holder) {
            for (const auto& d : local_displays)
                if (d.primary) holder = &d;
        }
        if (holder) p = placement::clamp_panel_in_display(*holder, p, {w * zoom, h * zoom});
        at = {p.x, p.y};
    }
    const bool placing = hud_needs_placement;
    views.prepare(kTitle, placing ? std::optional<overlay::Vec2>(overlay::Vec2{at.x, at.y}) : std::nullopt,
                  {w * zoom, h * zoom});
    hud_needs_placement = false;

    Asked asked;
    ImRect drag;
    // On a Wayland desktop XWayland hears the shortcuts only while a window
    // of ours has the focus, and the panel has left the screen: the bar asks
    // for it. An X11 desktop's key grabs need none, and the user goes back
    // to what they were doing.
    const bool keys_need_focus = portal::capture_path() == portal::CapturePath::Portal;
    views.show({.title = kTitle, .size = {w, h}, .takes_keyboard = keys_need_focus, .overlay = viewport::Level::floating},
               [&] {
        ui::hud_host([&] {
            for (const auto& line : lines) status_line(line, text_width);
            if (notice) {
                auto [check, open] = machines::notice::show_hud_machine_notice(*machine_notice);
                asked.check_again = asked.check_again || check;
                asked.open_machines = asked.open_machines || open;
            }

            ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kRowSpacing, style.ItemSpacing.y));
            const float row_y = ImGui::GetCursorPosY();
            drag = drag_handle();
            ImGui::SameLine();
            ImGui::SetCursorPosY(row_y);
            centred_on_row(10, [&] { recording_dot(paused); });
            ImGui::SameLine();
            ImGui::SetCursorPosY(row_y);
            float time_height = 0;
            {
                ImGui::PushFont(ui::mono_font(18));
                time_height = ImGui::GetTextLineHeight();
                ImGui::PopFont();
            }
            centred_on_row(time_height, [&] { ui::figures(time, 18, kText); });
            if (gen) {
                ImGui::SameLine();
                ImGui::SetCursorPosY(row_y);
                centred_on_row(ImGui::GetTextLineHeight(), [] { ui::text("Gen", 12, hud::kOnGreen); });
            }
            ImGui::SameLine();
            ImGui::SetCursorPosY(row_y);
            if (camera_only) {
                centred_on_row(ImGui::GetTextLineHeight(), [] { ui::text("Camera only", 13, kText); });
            } else {
                std::string label = display ? ui::short_display(display->label) : std::string("Display");
                bool can_step = displays.size() >= 2 || !discovery.offline_machines().empty();
                if (auto s = ui::hud_stepper(label, kStepperWidth, can_step)) asked.step = *s;
            }

            // From the right end: Stop, Pause, Sys, Mic, the lock, the pill.
            // Pause keeps one width for both its labels, so the row does not
            // move as the take pauses.
            const float pause_width = std::max(button_width("Pause"), button_width("Resume"));
            const float lock_width = std::max(button_width("Lock"), button_width("Adjust"));
            const float right = controls_width(camera_only, stream.has_value(), lock_applies);
            ImGui::SameLine();
            // The host's frame keeps its 12-point margin on the right too.
            float end = ImGui::GetContentRegionMax().x - kHostMargin;
            ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), end - right));
            ImGui::SetCursorPosY(row_y);
            ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kButtonGap, style.ItemSpacing.y));
            if (stream) {
                ui::hud_pill(stream->pill, stream->fill, stream->text, kPillWidth);
                if (ImGui::IsItemHovered()) ui::tooltip(stream->tooltip);
                ImGui::SameLine();
            }
            if (lock_applies) {
                bool clicked = editing ? hud_button("Lock", hud::kOnGreen, "Lock the capture area and use the screen again", lock_width)
                                       : hud_button("Adjust", hud::kNeutral, "Unlock the capture area to move or resize it", lock_width);
                if (clicked) asked.lock = true;
                ImGui::SameLine();
            }
            if (hud_button("Mic", mic_on ? hud::kOnGreen : hud::kNeutral)) asked.mic = true;
            ImGui::SameLine();
            if (!camera_only) {
                if (hud_button("Sys", system_audio_on ? hud::kOnGreen : hud::kNeutral)) asked.system_audio = true;
                ImGui::SameLine();
            }
            if (hud_button(paused ? "Resume" : "Pause", hud::kNeutral, {}, pause_width)) asked.pause = true;
            ImGui::SameLine();
            if (hud_button("Stop", kDeepAccent)) asked.stop = true;
            ImGui::PopStyleVar(2);

            if (camera_only) {
                if (camera_monitor) {
                    camera_monitor->show(text_width, preview, platform());
                } else {
                    ImGui::Dummy(ImVec2(text_width, preview));
                }
            }
        });

        // The HUD's own keys.
        if (viewport::key_pressed(ImGuiKey_Escape, false)) asked.stop = true;
        if (viewport::key_pressed(ImGuiKey_Space, false)) asked.pause = true;
        const bool repeat = displays.size() >= 2;
        if (viewport::key_pressed(ImGuiKey_LeftArrow, repeat)) asked.step = -1;
        if (viewport::key_pressed(ImGuiKey_RightArrow, repeat)) asked.step = +1;
        if (editing && (viewport::key_pressed(ImGuiKey_Enter, false) || viewport::key_pressed(ImGuiKey_KeyPadEnter, false)))
            asked.lock = true;
    });
    platform().request_repaint_after(kRepaint);

    overlay::Region region{drag.Min.x, drag.Min.y, drag.Max.x, drag.Max.y};
    views.configure(kTitle, region, zoom);
    views.set_level(kTitle, editing ? viewport::Level::above_cover : viewport::Level::floating);

    // A drag is remembered as it goes and written to the settings file once,
    // when the pointer lets go of the window.
    auto now_at = views.position(kTitle);
    std::optional<hud::Point> seen;
    if (now_at) seen = hud::Point{now_at->x, now_at->y};
    auto step = hud::observe_position(hud_position_unsaved, seen, hud_position, placing, views.dragging(kTitle));
    using Step = hud::PositionStep;
    if (step == Step::remember || step == Step::remember_and_save) {
        hud_position = *seen;
        config.hud_x = seen->x;
        config.hud_y = seen->y;
    }
    if (step == Step::save || step == Step::remember_and_save) save_config();

    // The controls' actions, in a fixed order; a worker that has gone away
    // drops them.
    auto send = [&](session::Cmd c) { (void)session.commands.send(std::move(c)); };
    if (asked.pause) {
        if (paused)
            send(session::cmd::Resume{});
        else
            send(session::cmd::Pause{});
    }
    if (asked.stop) send(session::cmd::Stop{});
    if (asked.mic) send(session::cmd::SetMic{!mic_on});
    if (asked.system_audio && !camera_only) send(session::cmd::SetSystemAudio{!system_audio_on});
    if (asked.step) cycle_display(*asked.step);
    if (asked.lock) {
        if (editing) {
            lock_area();
        } else if (lock == crop_guide::AreaLock::locked) {
            if (!crop_editor) edit_crop();
            if (crop_editor) {
                crop_editor->framing = config.framing();
                crop_editor->locked = false;
                crop_editor->last_sent = config.crop;
            }
        }
    }
    if (asked.check_again && machine_notice) discovery.check_again(machine_notice->key);
    if (asked.open_machines) {
        settings_open = true;
        show_machines = true;
        if (phase < phase::recording)
            show_panel();
        else
            exclusion_refreshes = 0;
    }
}

void VirodadaApp::cycle_display(int step) {
    if (config.camera_only || quitting || phase == phase::preparing || phase == phase::countdown) return;
    if (phase == phase::idle && !panel_visible && !crop_editor) return;
    if (displays.size() < 2) {
        notice_unavailable_machine();
        return;
    }
    const auto n = static_cast<long>(displays.size());
    const long from = static_cast<long>(std::min(selected_display, displays.size() - 1));
    const long to = ((from + step) % n + n) % n;
    if ((step > 0 && to < from) || (step < 0 && to > from)) notice_unavailable_machine();
    const auto index = static_cast<size_t>(to);
    if (phase == phase::recording || phase == phase::paused) {
        const auto& target = displays[index];
        if (auto remote = discovery.remote_target_for_id(target.id)) {
            remember_committed_display(index);
            (void)session.commands.send(session::cmd::SwitchRemote{*remote, target.id});
        } else if (std::any_of(local_displays.begin(), local_displays.end(),
                               [&](const displays::Display& d) { return d.id == target.id; })) {
            remember_committed_display(index);
            (void)session.commands.send(session::cmd::SwitchDisplay{target.id});
        } else {
            notice_unavailable_machine();
        }
        return;
    }
    select_idle_display(index);
}

void VirodadaApp::select_idle_display(size_t index) {
    if (phase != phase::idle || index >= displays.size()) return;
    selected_display = index;
    config.last_display = displays[index].id;
    if (crop_editor) crop_editor->display = displays[index].id;
    if (auto saved = config.save_to_inner(config_path, false); !saved)
        status = fmt::format("Could not remember display: {:#}", saved.error());
}

void VirodadaApp::notice_unavailable_machine() {
    if (machine_notice) return;
    auto offline = discovery.offline_machines();
    if (offline.empty()) return;
    const auto& [message, key, label] = offline.front();
    machine_notice = services::MachineNotice::not_connected(label, key, message);
}

}  // namespace virodada::app
