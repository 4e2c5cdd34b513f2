/*
 * Draws text, settings rows, switches, path wells, form fields and buttons with Dear ImGui. A
 * widget pushes its font, colours and sizes on the toolkit's stacks, submits its item, pops them
 * again and reports to the trace. Interactive widgets hand back a Response read from the toolkit's
 * last item, so the order of submission matters throughout. setting_row passes its label to the
 * control inside it through row_label and keeps the control's size in the window's storage for the
 * next frame.
 */
#include "ui/widgets.hpp"

#include <algorithm>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/fonts.hpp"
#include "ui/framed.hpp"
#include "ui/trace.hpp"

namespace virodada::ui {

namespace {

constexpr float kRowHeight = 34;
constexpr float kRowLabelSize = 13.5;
constexpr float kButtonLabelSize = 13;

const ImVec2 kToggleSize{36, 20};
constexpr float kToggleRadius = 10;
constexpr float kKnobRadius = 7;
// From the switch's end to the knob's centre: with a radius of 7 this leaves 3 points of track
// around the knob.
constexpr float kKnobInset = 10;
constexpr Color kToggleOff = rgb(66, 66, 66);
constexpr Color kKnob = rgb(244, 246, 250);

constexpr float kPathWellMinWidth = 80;
constexpr float kPathWellHeight = 28;
const ImVec2 kPathWellMargin{10, 5};
constexpr float kPathTextSize = 13;

constexpr float kFieldLabelSize = 12;
constexpr Color kFieldLabel = rgb(139, 139, 147);

constexpr float kQuietRounding = 6;

// The label of the settings row being drawn, so the control in it is traced
// under the row's name.
std::string_view row_label;

}  // namespace

// Call it before another item is submitted, since the rectangle, hover and active state belong to
// whichever item came last. The caller passes clicked and changed because the toolkit reports
// those when the widget is submitted.
Response last_item(bool clicked, bool changed) {
    Response r;
    r.min = ImGui::GetItemRectMin();
    r.max = ImGui::GetItemRectMax();
    r.clicked = clicked;
    r.changed = changed;
    r.hovered = ImGui::IsItemHovered();
    r.active = ImGui::IsItemActive();
    return r;
}

void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

void text(std::string_view s, float size, Color color, bool strong) {
    FontScope font_scope(size, strong);
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    ImGui::PopStyleColor();
    trace::record_item(trace::Kind::Text, s);
}

void muted(std::string_view s) { text(s, kMutedSize, palette::kMutedText); }

void wrapped(std::string_view s, float size, Color color) {
    // A wrap position of 0 means the right end of the content region. It has to be pushed before
    // the text is submitted, as the toolkit reads it then.
    ImGui::PushTextWrapPos(0.0f);
    text(s, size, color);
    ImGui::PopTextWrapPos();
}

void muted_wrapped(std::string_view s) { wrapped(s, kMutedSize, palette::kMutedText); }

float muted_beside_button(std::string_view s) {
    // A font's baseline lies its ascent below the top of its line.
    auto ascent = [] { return ImGui::GetFont()->Ascent * ImGui::GetFontSize() / ImGui::GetFont()->FontSize; };
    float label_top = 0, label_ascent = 0;
    {
        // Frame height and ascent follow the current font, so the button's label and the muted
        // text are each measured in a scope of their own.
        FontScope font(kButtonLabelSize);
        // A button centres its label in its height, as styled_button sets it.
        const float height = std::max(look().min_interact_height, ImGui::GetFrameHeight());
        label_top = (height - ImGui::GetFontSize()) / 2;
        label_ascent = ascent();
    }
    float text_ascent = 0;
    {
        FontScope font(kMutedSize);
        text_ascent = ascent();
    }
    const float top = ImGui::GetCursorPosY();
    // With a label top of 8.5, a label ascent of 12 and a text ascent of 11.5, the text moves down
    // 9 points. The floor of 0 keeps it from rising above the line's top.
    ImGui::SetCursorPosY(top + std::max(0.0f, label_top + label_ascent - text_ascent));
    muted(s);
    return top;
}

void tooltip(std::string_view s) {
    // A tooltip belongs to the pointer: none once it has left the window,
    // though the toolkit counts an item the keyboard focus rests on as
    // hovered still.
    if (!ImGui::IsMousePosValid()) return;
    note_text(s);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The widest tooltip its window holds: the toolkit keeps a tooltip this
    // far inside the display and pads its text by the window padding.
    const float room = ImGui::GetIO().DisplaySize.x - 2 * style.DisplaySafeAreaPadding.x - 2 * style.WindowPadding.x;
    ImGui::BeginTooltip();
    // The wrap position counts from the window's left edge, so the cursor's x is added. The floor
    // of 1 keeps a positive wrap width when the display is narrower than the paddings.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(room, 1.0f));
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    trace::record_item(trace::Kind::Text, s);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

void figures(std::string_view s, float size, Color color) {
    ImGui::PushFont(mono_font(size));
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    trace::record_item(trace::Kind::Text, s);
}

namespace {

// A row's label, centred in the row that starts at `start`; returns its width.
float row_label_text(ImVec2 start, std::string_view label) {
    FontScope font_scope(kRowLabelSize);
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (kRowHeight - ImGui::GetTextLineHeight()) / 2));
    ImGui::PushStyleColor(ImGuiCol_Text, look().text_color.vec4());
    ImGui::TextUnformatted(label.data(), label.data() + label.size());
    ImGui::PopStyleColor();
    return ImGui::GetItemRectSize().x;
}

}  // namespace

// The label is also the id scope: rows with equal labels under the same parent id would share
// stored sizes and control ids, so labels must differ there.
Response setting_row(std::string_view label, const std::function<Response()>& control) {
    ImGui::PushID(label.data(), label.data() + label.size());
    trace::record(trace::Kind::Row, label);
    ImVec2 start = ImGui::GetCursorScreenPos();
    float width = ImGui::GetContentRegionAvail().x;

    row_label_text(start, label);

    // The toolkit lays out left to right only: the control is placed from
    // its size in the previous frame, kept in the window's storage.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    ImGuiID width_key = ImGui::GetID("control-width");
    ImGuiID height_key = ImGui::GetID("control-height");
    float cw = storage->GetFloat(width_key, 0);
    float ch = storage->GetFloat(height_key, 0);
    // A control of 36 by 20 in a row 300 wide starts 264 points in and 7 down. On the first frame
    // the stored size is 0, so the control starts at the right edge and moves into place a frame
    // later; a control that changes size lags by one frame too.
    ImGui::SetCursorScreenPos(ImVec2(start.x + width - cw, start.y + (kRowHeight - ch) / 2));
    // Put back after the control has run, so a row nested inside a control does not leave its own
    // name behind. The view refers to the caller's text and is needed only during the call.
    std::string_view outer_label = row_label;
    row_label = label;
    // The group turns whatever the control draws into one item, whose size can then be read for
    // the next frame.
    ImGui::BeginGroup();
    Response r = control();
    ImGui::EndGroup();
    row_label = outer_label;
    ImVec2 size = ImGui::GetItemRectSize();
    storage->SetFloat(width_key, size.x);
    storage->SetFloat(height_key, size.y);

    // A blank item over the whole row makes the next widget start below it, wherever the label and
    // control left the cursor. It is now the toolkit's last item, so callers must use the returned
    // Response to learn about the control.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, kRowHeight));
    ImGui::PopID();
    return r;
}

Response toggle(bool& value) {
    // The id comes from the value's address. A click spans several frames, so the value must stay
    // at one address between them; a fresh local copy each frame could lose it.
    ImGui::PushID(&value);
    bool clicked = ImGui::InvisibleButton("toggle", kToggleSize);
    ImGui::PopID();
    // Flipped before drawing, so the knob and the trace show the new state in the frame of the
    // click.
    if (clicked) value = !value;
    Response r = last_item(clicked, clicked);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(r.min, r.max, (value ? look().pressed_border : kToggleOff).u32(), kToggleRadius);
    dl->AddRect(r.min, r.max, palette::kHairline.u32(), kToggleRadius, 0, 1.0f);
    float cy = (r.min.y + r.max.y) / 2;
    // For a switch from x 100 to 136 the knob's centre is at 126 when on and at 110 when off.
    float cx = value ? r.max.x - kKnobInset : r.min.x + kKnobInset;
    dl->AddCircleFilled(ImVec2(cx, cy), kKnobRadius, kKnob.u32());
    // Outside a settings row the label is empty.
    trace::record_item(trace::Kind::Toggle, row_label, value);
    return r;
}

Response zoom_row(int& value, int min, int max) {
    constexpr std::string_view kLabel = "Zoom";
    trace::record(trace::Kind::Row, kLabel);
    ImVec2 start = ImGui::GetCursorScreenPos();
    float width = ImGui::GetContentRegionAvail().x;
    float label_width = row_label_text(start, kLabel);
    float spacing = ImGui::GetStyle().ItemSpacing.x;
    ImGui::SetCursorScreenPos(
        ImVec2(start.x + label_width + spacing, start.y + (kRowHeight - ImGui::GetFrameHeight()) / 2));
    // The toolkit gives zero and negative widths other meanings, so a very narrow row still asks
    // for 1 point.
    ImGui::SetNextItemWidth(std::max(1.0f, width - label_width - spacing));
    // AlwaysClamp also holds a number typed into the slider to [min, max], not just a dragged one.
    bool changed = ImGui::SliderInt("##zoom", &value, min, max, "%d", ImGuiSliderFlags_AlwaysClamp);
    // IsItemClicked is true when the mouse goes down on the slider, whereas a button reports its
    // click on release.
    Response r = last_item(ImGui::IsItemClicked(), changed);
    trace::record_item(trace::Kind::Slider, kLabel);
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, kRowHeight));
    return r;
}

void path_well(std::string_view text, std::string_view hover) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImVec2 start = ImGui::GetCursorScreenPos();
    ImVec2 size(std::max(ImGui::GetContentRegionAvail().x, kPathWellMinWidth), kPathWellHeight);
    ImRect box(start, ImVec2(start.x + size.x, start.y + size.y));
    // Takes up the layout room before the visibility test, so a well scrolled out of view still
    // holds its place. It is traced before the early return for the same reason: the record
    // includes clipped wells.
    ImGui::ItemSize(size);
    // The id is made from the shown text, so two wells with the same path in one id scope share
    // it.
    ImGuiID id = window->GetID(text.data(), text.data() + text.size());
    bool visible = ImGui::ItemAdd(box, id);
    trace::record_item(trace::Kind::PathWell, text);
    if (!visible) return;

    ImDrawList* dl = window->DrawList;
    dl->AddRectFilled(box.Min, box.Max, palette::kWell.u32(), 8);
    dl->AddRect(box.Min, box.Max, palette::kHairline.u32(), 8, 0, 1.0f);
    FontScope font_scope(kPathTextSize);
    ImVec2 inner_min(box.Min.x + kPathWellMargin.x, box.Min.y + kPathWellMargin.y);
    ImVec2 inner_max(box.Max.x - kPathWellMargin.x, box.Max.y - kPathWellMargin.y);
    float line = ImGui::GetTextLineHeight();
    // The margins cancel out: in a well 28 high, a 13-point line starts 7.5 below the top.
    ImVec2 text_min(inner_min.x, (inner_min.y + inner_max.y - line) / 2);
    ImVec2 text_max(inner_max.x, text_min.y + line);
    ImGui::PushStyleColor(ImGuiCol_Text, palette::kText.vec4());
    ImGui::RenderTextEllipsis(dl, text_min, text_max, inner_max.x, inner_max.x, text.data(),
                              text.data() + text.size(), nullptr);
    ImGui::PopStyleColor();
    // The text above was drawn straight to the draw list, so the last item is still the well. An
    // empty hover text means no tooltip.
    if (!hover.empty() && ImGui::IsItemHovered()) {
        tooltip(hover);
    }
}

void field(std::string_view label, const std::function<void()>& contents) {
    text(label, kFieldLabelSize, kFieldLabel);
    // The label sits 3 points above the contents, not a full item spacing.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 3);
    contents();
    add_space(8);
}

void state_border(float rounding) {
    if (ImGui::GetStyle().FrameBorderSize <= 0) return;
    const Look& l = look();
    // Pressed is tested first, because an item held down is usually hovered as well.
    const Color line = ImGui::IsItemActive()    ? l.pressed_border
                       : ImGui::IsItemHovered() ? l.hovered_border
                                                : l.inactive_border;
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), line.u32(), rounding, 0,
                                        ImGui::GetStyle().FrameBorderSize);
}

// All three states get the same fill, so hovering or editing shows in the border alone.
FieldScope::FieldScope() {
    const Color fill = look().field_fill;
    ImGui::PushStyleColor(ImGuiCol_FrameBg, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, fill.vec4());
}

// The border goes around the toolkit's last item, so the field must be the last thing drawn before
// the scope ends.
FieldScope::~FieldScope() {
    ImGui::PopStyleColor(3);
    state_border(ImGui::GetStyle().FrameRounding);
}

namespace {

Response styled_button(std::string_view label, Color text_color, Color fill, std::optional<Color> border,
                       float rounding) {
    const Look& l = look();
    FontScope font_scope(kButtonLabelSize);
    ImGui::PushStyleColor(ImGuiCol_Text, text_color.vec4());
    ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, l.hovered_fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, l.pressed_fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, border.value_or(Color{}).vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, rounding);
    // state_border reads this size, so it has to run before the style variables are popped;
    // without a border the size is 0 and no outline appears.
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, border ? 1.0f : 0.0f);
    std::string id(label);
    float height = std::max(l.min_interact_height, ImGui::GetFrameHeight());
    // A width of 0 fits the button to its label, which is what button_width predicts.
    bool clicked = ImGui::Button(id.c_str(), ImVec2(0, height));
    if (border) state_border(rounding);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(5);
    trace::record_item(trace::Kind::Button, label);
    return last_item(clicked);
}

}  // namespace

// Repeats the height computed in styled_button and muted_beside_button; the three must change
// together or buttons and the text beside them no longer line up.
float button_height() {
    FontScope font_scope(kButtonLabelSize);
    return std::max(look().min_interact_height, ImGui::GetFrameHeight());
}

float button_width(std::string_view label) {
    FontScope font_scope(kButtonLabelSize);
    // The last argument leaves out what follows "##", as the button does. A label 40 wide with
    // padding of 10 gives 60.
    return ImGui::CalcTextSize(label.data(), label.data() + label.size(), true).x +
           2 * ImGui::GetStyle().FramePadding.x;
}

Response action_button(std::string_view label) {
    const Look& l = look();
    return styled_button(label, palette::kText, l.inactive_fill, l.inactive_border, 8);
}

Response quiet_button(std::string_view label) {
    // Only the resting fill is transparent; hovered and pressed still use the region's fills.
    return styled_button(label, palette::kMutedText, Color{0, 0, 0, 0}, std::nullopt, kQuietRounding);
}

}  // namespace virodada::ui
