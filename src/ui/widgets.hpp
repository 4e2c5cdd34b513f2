#pragma once
// The widgets every view draws with. Each is a free function drawn into the
// current window at the layout cursor, once per frame, keeping nothing of
// its own between frames.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "ui/palette.hpp"
#include "ui/style.hpp"

namespace virodada::ui {

// What an interactive area reported this frame.
struct Response {
    ImVec2 min;
    ImVec2 max;
    bool clicked = false;
    bool hovered = false;
    bool changed = false;
    bool active = false;
};

// The response of the toolkit's last item.
Response last_item(bool clicked = false, bool changed = false);

// Room below the previous item, on top of the usual item spacing.
void add_space(float points);
// One line of text at a size and colour, bold when strong.
void text(std::string_view s, float size, Color color, bool strong = false);
// Secondary text: 12.5 points in the muted colour.
inline constexpr float kMutedSize = 12.5f;
void muted(std::string_view s);
// Text wrapped at the right edge of the region, so the whole of it shows
// however long it is: notices and failures the user must read.
void wrapped(std::string_view s, float size, Color color);
void muted_wrapped(std::string_view s);
// Muted text on the line of a button that follows it, with the button's
// label on the same baseline (a button is taller than the text). Returns the
// line's top: the caller puts the button there after SameLine.
float muted_beside_button(std::string_view s);
// The width a button of the kit (action, quiet) takes for `label`.
float button_width(std::string_view label);
// The height of a button of the kit.
float button_height();
// A tooltip of `s` for the item just drawn, wrapped so that it fits inside
// the window it is drawn in (a tooltip never leaves its window), and only
// while the pointer is in that window. Call it
// while that item is hovered.
void tooltip(std::string_view s);
// Text in the monospace face: figures that change (a running clock) keep
// their places.
void figures(std::string_view s, float size, Color color);

// One settings row as wide as the space left: the label on the left, the
// control drawn by `control` at the right end; returns the control's response.
Response setting_row(std::string_view label, const std::function<Response()>& control);
// An on/off switch bound to the caller's value; a click flips it at once.
Response toggle(bool& value);
// The camera zoom row: a whole-number slider over [min, max].
Response zoom_row(int& value, int min, int max);
// A framed one-line path display, at least 80 wide; the hover text shows
// while the pointer is on it.
void path_well(std::string_view text, std::string_view hover);
// A labelled form field around `contents`.
void field(std::string_view label, const std::function<void()>& contents);

// A drop-down list's closed box showing `preview`; true while its list is
// open (end it with ImGui::EndCombo).
bool begin_list(const char* id, const char* preview);

// Outlines the toolkit's last item in the region's border colour for its
// state: pressed, hovered or at rest.
void state_border(float rounding);

// While alive, text fields are filled as the region fills them; at its end
// the field drawn in it gets the border of its state.
class [[nodiscard]] FieldScope {
public:
    FieldScope();
    ~FieldScope();
    FieldScope(const FieldScope&) = delete;
    FieldScope& operator=(const FieldScope&) = delete;
};

// The two button looks: the action button in the region's resting widget
// fill and outline, and the quiet one without fill or outline.
Response action_button(std::string_view label);
Response quiet_button(std::string_view label);

// The round record button.
Response shutter(std::string_view hover);
// The floating recording HUD's panel frame around `contents`.
void hud_host(const std::function<void()>& contents);
// A status pill `width` wide.
Response hud_pill(std::string_view text, Color fill, Color text_color, float width);
// Arrows around a label; -1 or +1 on the frame an enabled arrow is clicked.
std::optional<int> hud_stepper(std::string_view label, float width, bool enabled);
// The stepper's whole width for a label box `width` wide.
float hud_stepper_width(float width);
// One arrow of the stepper.
Response chevron(bool forward);

namespace settings {
// The icon and the name, inside a row.
void brand();
void section(std::string_view title, std::string_view subtitle);
// A status line with a dot, green when ok.
void status(std::string_view text, bool ok);
// The rounded card around one group of controls, as wide as the space left.
void card(const std::function<void()>& contents);
}  // namespace settings

}  // namespace virodada::ui
