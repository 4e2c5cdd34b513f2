/*
 * Turns the sound server's inventory into the list of microphones offered to the user, leaving out
 * monitors and putting the default first.
 */
#include "mics/mics.hpp"

#include <algorithm>
#include <cstdio>

#include "base/lines.hpp"
#include "platform/sound/system.hpp"

namespace virodada::mics {

bool is_default_id(const std::string& id) { return id.empty() || id == "default"; }

std::vector<Microphone> sort(std::vector<Microphone> list) {
    // Comparing the default flag before the name keeps the default on top whatever it is called;
    // the stable sort keeps equal entries in the server's order.
    std::stable_sort(list.begin(), list.end(), [](const Microphone& a, const Microphone& b) {
        if (a.is_default != b.is_default) return a.is_default;
        return a.name < b.name;
    });
    return list;
}

std::vector<Microphone> list() {
    auto inv = sound::system_server()->inventory();
    if (!inv) {
        linef("virodada: microphones unavailable: {}", fmt::format("{:#}", inv.error()));
        return {};
    }
    std::vector<Microphone> out;
    for (const sound::Source& s : inv->sources) {
        if (s.is_monitor) continue;
        out.push_back({s.name, s.description.empty() ? "Microphone" : s.description, s.name == inv->default_source});
    }
    return sort(std::move(out));
}

}  // namespace virodada::mics
