/*
 * Keeps a per-frame list of what the widgets drew. Widgets call record or record_item, which both
 * go to add; it appends an entry to each live Recording of the current context. Recordings are
 * reached through one shared list of pointers, joined on construction and left on destruction.
 */
#include "ui/trace.hpp"

#include "ui/fonts.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

namespace virodada::ui::trace {

namespace {

// Main thread only, like the toolkit itself.
std::vector<Recording*>& recordings() {
    static std::vector<Recording*> all;
    return all;
}

}  // namespace

std::string_view name(Kind k) {
    switch (k) {
    case Kind::Text: return "text";
    case Kind::Heading: return "heading";
    case Kind::Status: return "status";
    case Kind::Row: return "row";
    case Kind::Toggle: return "toggle";
    case Kind::Slider: return "slider";
    case Kind::PathWell: return "path_well";
    case Kind::Button: return "button";
    case Kind::Shutter: return "shutter";
    case Kind::Pill: return "pill";
    case Kind::Stepper: return "stepper";
    case Kind::Chevron: return "chevron";
    case Kind::Brand: return "brand";
    case Kind::Choice: return "choice";
    case Kind::Image: return "image";
    case Kind::Area: return "area";
    }
    return "?";
}

// The hook and the shared list both hold this object's address. The context must outlive it, since
// the destructor removes the hook there.
Recording::Recording(ImGuiContext* ctx) : ctx_(ctx) {
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_NewFramePre;
    hook.UserData = this;
    // Runs as the context's next frame begins, so entries stay readable after Render until then.
    hook.Callback = [](ImGuiContext*, ImGuiContextHook* h) { static_cast<Recording*>(h->UserData)->entries_.clear(); };
    hook_id_ = ImGui::AddContextHook(ctx_, &hook);
    recordings().push_back(this);
}

Recording::~Recording() {
    ImGui::RemoveContextHook(ctx_, hook_id_);
    std::erase(recordings(), this);
}

std::vector<Entry> Recording::of(Kind k) const {
    std::vector<Entry> out;
    std::ranges::copy_if(entries_, std::back_inserter(out), [k](const Entry& e) { return e.kind == k; });
    return out;
}

// The pointer leads into entries_, so the next widget drawn or the next frame can invalidate it.
const Entry* Recording::find(std::string_view label) const {
    for (const Entry& e : entries_)
        if (e.label == label) return &e;
    return nullptr;
}

void add(Kind kind, std::string_view label, bool selected, bool item) {
    // Every text a kit widget draws passes here.
    note_text(label);
    if (recordings().empty()) return;
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    for (Recording* r : recordings()) {
        if (r->ctx_ != ctx) continue;
        bool enabled = (ctx->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
        // The toolkit hides what follows "##": "Save##2" is kept as "Save", and a label without
        // the mark is kept whole.
        Entry e{kind, std::string(label.substr(0, label.find("##"))), enabled, selected};
        // Only an item has a rectangle of its own; otherwise min and max stay zero.
        if (item) {
            e.min = ImGui::GetItemRectMin();
            e.max = ImGui::GetItemRectMax();
        }
        r->entries_.push_back(std::move(e));
    }
}

void record(Kind kind, std::string_view label, bool selected) { add(kind, label, selected, false); }

void record_item(Kind kind, std::string_view label, bool selected) { add(kind, label, selected, true); }

}  // namespace virodada::ui::trace
