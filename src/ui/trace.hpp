#pragma once
// A record of what the kit's widgets drew in a frame, for tests that check a
// view without looking at pixels. Recording costs nothing while it is off.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

namespace virodada::ui::trace {

enum class Kind {
    Text,
    Heading,
    Status,
    Row,
    Toggle,
    Slider,
    PathWell,
    Button,
    Shutter,
    Pill,
    Stepper,
    Chevron,
    Brand,
    // A drop-down's closed text, or one choice of a drop-down or a
    // selectable label.
    Choice,
    // A picture, by what it shows.
    Image,
    // A scrolled area, by its name: where it lies on screen.
    Area,
};

std::string_view name(Kind k);

struct Entry {
    Kind kind = Kind::Text;
    std::string label;
    bool enabled = true;
    bool selected = false;
    // Where an interactive widget is on screen, so a test can click it; not
    // compared.
    ImVec2 min;
    ImVec2 max;

    bool operator==(const Entry& o) const {
        return kind == o.kind && label == o.label && enabled == o.enabled && selected == o.selected;
    }
    ImVec2 centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
};

// While alive, every kit widget drawn in `ctx` adds an entry; each new frame
// of the context starts an empty list.
class Recording {
public:
    explicit Recording(ImGuiContext* ctx);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // What the current (or, after Render, the last) frame drew, in order.
    const std::vector<Entry>& entries() const { return entries_; }
    // The entries of one kind.
    std::vector<Entry> of(Kind k) const;
    // The first entry with this label; a failed expectation names it when absent.
    const Entry* find(std::string_view label) const;

private:
    friend void add(Kind, std::string_view, bool, bool);
    ImGuiContext* ctx_;
    unsigned hook_id_ = 0;
    std::vector<Entry> entries_;
};

// Called by the widgets; enabled is read from the toolkit's disabled scope.
void record(Kind kind, std::string_view label, bool selected = false);
// The same, for a widget just added as the toolkit's last item: its
// rectangle is kept.
void record_item(Kind kind, std::string_view label, bool selected = false);

}  // namespace virodada::ui::trace

template <>
struct fmt::formatter<virodada::ui::trace::Entry> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Ctx>
    auto format(const virodada::ui::trace::Entry& e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}(\"{}\"{}{})", virodada::ui::trace::name(e.kind), e.label,
                              e.enabled ? "" : ", disabled", e.selected ? ", selected" : "");
    }
};
