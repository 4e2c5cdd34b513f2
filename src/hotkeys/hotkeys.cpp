/*
 * Keeps the global registrations in step with the shortcut settings and turns incoming events back
 * into actions. Applying drops the old registrations, registers slot by slot and records each id
 * with its action; take_pressed looks events up in that list. Both need a facility, which a
 * moved-from object no longer has.
 */
#include "hotkeys/hotkeys.hpp"

#include <algorithm>

namespace virodada::hotkeys {

Result<Hotkeys> Hotkeys::open() { return Hotkeys(TRY(x11::open_facility())); }

Hotkeys::Hotkeys(std::unique_ptr<Facility> facility) : facility_(std::move(facility)) {}

Hotkeys& Hotkeys::operator=(Hotkeys&& other) {
    if (this != &other) {
        // The old ids belong to the old facility, so they are released before it is replaced.
        unregister_all();
        facility_ = std::move(other.facility_);
        ids_ = std::move(other.ids_);
        held_ = std::move(other.held_);
    }
    return *this;
}

Hotkeys::~Hotkeys() { unregister_all(); }

void Hotkeys::unregister_all() {
    // A moved-from object has no facility, and its destructor still comes through here.
    if (facility_) {
        for (const auto& [id, action] : ids_) facility_->unregister(id);
    }
    ids_.clear();
}

std::vector<Error> Hotkeys::apply(const Shortcuts& shortcuts) {
    unregister_all();
    held_.clear();
    std::vector<Error> problems;
    for (Slot slot : kSlots) {
        const std::string what = fmt::format("register the {} shortcut", slot_key(slot));
        Chord chord = shortcuts.chord(slot);
        if (!chord.has_modifier()) {
            Chord fallback = default_chord(slot);
            problems.push_back(Error(fmt::format("\"{}\" has no modifier and would take that key from every "
                                                 "program; {} is used instead",
                                                 chord.canonical(), fallback.canonical()))
                                   .add_context(what));
            chord = std::move(fallback);
        }
        auto id = facility_->register_hotkey(chord.hotkey_string());
        if (!id) {
            // Only this kind of failure is remembered by slot; other failures show up just in the
            // returned errors.
            if (id.error().kind() == kHeldElsewhere) held_.push_back(slot);
            problems.push_back(std::move(id.error()).add_context(what));
            continue;
        }
        ids_.emplace_back(*id, action_of(slot));
    }
    return problems;
}

std::optional<Action> Hotkeys::take_pressed() {
    std::optional<Action> last;
    // The loop runs through the whole batch, so a later press replaces an earlier one and releases
    // are skipped.
    for (const HotkeyEvent& e : facility_->drain()) {
        if (!e.pressed) continue;
        // The search takes the first match in registration order, which gives the earlier slot
        // precedence if an id is listed twice.
        auto it = std::ranges::find(ids_, e.id, &std::pair<uint32_t, Action>::first);
        if (it != ids_.end()) last = it->second;
    }
    return last;
}

}  // namespace virodada::hotkeys
