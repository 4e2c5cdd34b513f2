#pragma once
// The shared style of the window application and the per-region values the
// kit's widgets draw with (text sizes and the widget fills of the region).

#include "ui/palette.hpp"

struct ImGuiContext;

namespace virodada::ui {

inline constexpr float kDropDownWidth = 220;

struct TextSizes {
    float body = 14;
    float button = 13.5;
    float small = 12;
    float heading = 18;
};

// What a region's widgets look like at rest, hovered and pressed.
struct Look {
    TextSizes text;
    Color text_color = palette::kText;
    Color secondary_text = palette::kMutedText;
    Color inactive_fill = palette::kWell;
    Color inactive_border = palette::kHairline;
    Color hovered_fill = palette::kRaised;
    Color hovered_border = palette::kHoverLine;
    Color pressed_fill = palette::kRaised;
    Color pressed_border = palette::kAccent;
    // Behind text fields, and of a selected list row.
    Color field_fill = palette::kWell;
    Color selection_fill = palette::kSelection;
    float rounding = 8;
    float min_interact_height = 0;
};

// Installs the font, colours and spacing on a context; once per context,
// before its first frame. Its drop-down lists pass clicks on as below.
void apply(ImGuiContext& ctx);
// Once per context: a click outside an open drop-down list closes it and
// also does what it was aimed at.
void pass_clicks_past_lists(ImGuiContext& ctx);

// The look of the region being drawn in the current context.
const Look& look();

namespace settings {

// The bluer look of the settings window: replaces the style for everything
// drawn while the scope lives.
class [[nodiscard]] StyleScope {
public:
    StyleScope();
    ~StyleScope();
    StyleScope(const StyleScope&) = delete;
    StyleScope& operator=(const StyleScope&) = delete;

private:
    int colors_ = 0;
    int vars_ = 0;
};

inline StyleScope style() { return {}; }

}  // namespace settings

}  // namespace virodada::ui
