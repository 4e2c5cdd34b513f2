/*
 * Keeps one entry per configured machine, has a thread probe each for its displays, and turns the
 * entries into rows, labels, display lists and recording targets. A probe thread works on copies
 * and only sends its result into the channel; the entry changes when `poll` takes that result out.
 * Results carry a generation number, and one that no longer matches its entry is dropped. A new
 * probe leaves the last state in place, so readers can go on using it meanwhile.
 */
#include "remote/discovery.hpp"

#include <algorithm>
#include <thread>

#include "base/hex.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "libs/virodada-pairing/crypto/crypto.hpp"

namespace virodada::machines::discovery {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

std::string display_id(const std::string& identity, uint64_t index) { return identity + ":" + std::to_string(index); }

// Goes by the error's kind, not its text. A failed command brings the line it printed, which may
// be empty; an error of no known kind gets an empty message, which later shows as no detail.
MachineState outcome(const Result<std::vector<RemoteDisplay>>& r) {
    if (r) return Listed{*r};
    const Error& e = r.error();
    if (e.kind() == probe::kNeedsGrantKind) return NeedsGrant{e.message()};
    if (e.kind() == probe::kTimeoutKind) return Unreachable{std::string(probe::kTimeoutText)};
    if (auto line = probe::command_line_of(e)) return Unreachable{*line};
    return Unreachable{""};
}

// The raw message follows in brackets only where the plain words differ from it: "No route to
// host" becomes "Not reachable on the network (No route to host)".
std::string detail_of(const std::string& message) {
    std::string plain = probe::unreachable_plain_words(message);
    std::string trimmed(trim_white_space(message));
    if (plain.empty()) return {};
    if (trimmed.empty() || lower(trimmed) == lower(plain)) return plain;
    return plain + " (" + trimmed + ")";
}

// What the other computer said is missing, or what is always true there.
std::string grant_detail(const NeedsGrant& g) {
    std::string_view said = trim_white_space(g.message);
    return said.empty() ? std::string(probe::kNeedsGrantText) : std::string(said);
}

}  // namespace

// NUL bytes keep neighbouring fields apart: name "ab" with ssh "c" and name "a" with ssh "bc" give
// different keys. An unset optional and an empty one give the same key, so `set_machines` compares
// the machines too.
std::string machine_key(const config::Machine& m) {
    std::string k = m.name;
    k += '\0';
    k += m.ssh;
    k += '\0';
    k += m.remote_bin.value_or("");
    k += '\0';
    k += m.paired.value_or("");
    return k;
}

// The machine's half of a display id. A paired machine keeps it when renamed; for an ssh machine,
// a new name, login or program path gives a new identity, and older ids stop resolving.
std::string remote_identity(const config::Machine& m) {
    if (m.paired) return *m.paired;
    config::Machine plain = m;
    plain.paired.reset();
    const std::string key = machine_key(plain);
    auto digest = virodada_pairing::sha256(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    return "ssh:" + hex_lower(digest);
}

std::string sanitize_name(std::string_view name) {
    std::string out;
    auto cps = decode_utf8(name);
    if (!cps) {
        for (unsigned char c : name) out += std::isalnum(c) && c < 0x80 ? char(c) : '-';
        return out;
    }
    for (char32_t c : *cps) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += keep ? char(c) : '-';
    }
    return out;
}

std::optional<fs::file_time_type> metadata_mtime(const fs::path& path) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return t;
}

Discovery::Discovery(const std::vector<config::Machine>& machines, fs::path config_path, Prober prober)
    : prober_(prober ? std::move(prober) : Prober([](const config::Machine& m) {
          return probe::list_remote_displays(m);
      })) {
    // The channel must exist before `set_machines` runs, because each probe thread copies the
    // sender.
    auto [tx, rx] = Channel<MachineUpdate>::make();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    config_mtime_ = metadata_mtime(config_path);
    set_machines(machines);
}

// Goes above both the counter and the generations in `entries_`, so an earlier probe's answer
// cannot match. Entries moved out of `entries_` are not seen; `set_machines` raises the counter
// for those itself.
uint64_t Discovery::fresh_generation() {
    uint64_t top = next_generation_;
    for (const auto& e : entries_) top = std::max(top, e.generation);
    next_generation_ = top + 1;
    return next_generation_;
}

// The detached thread may outlive this object, so it captures copies and never `this`. The caller
// must store the same generation in the entry, or `poll` drops the answer.
void Discovery::spawn_list_request(const std::string& key, uint64_t generation, const config::Machine& machine) {
    try {
        std::thread t = spawn_named("virodada-machine-" + sanitize_name(machine.name),
                                    [tx = tx_, key, generation, machine, prober = prober_] {
                                        (void)tx.send(MachineUpdate{outcome(prober(machine)), key, generation});
                                    });
        t.detach();
    } catch (const std::system_error&) {
        // The machine stays "checking" until it changes.
    }
}

// Unchanged machines keep their whole entry, including a probe under way; the others start as
// Pending with a new probe. On the first call, two machines get generations 1 and 2.
void Discovery::set_machines(const std::vector<config::Machine>& machines) {
    std::vector<MachineEntry> old = std::move(entries_);
    entries_.clear();
    // An old entry is claimed once, so a machine listed twice does not end up with two entries
    // sharing one generation.
    std::vector<bool> taken(old.size(), false);
    for (const auto& m : machines) {
        std::string key = machine_key(m);
        bool found = false;
        for (size_t i = 0; i < old.size(); ++i) {
            if (taken[i] || old[i].key != key || !(old[i].machine == m)) continue;
            taken[i] = true;
            entries_.push_back(old[i]);
            found = true;
            break;
        }
        if (found) continue;
        // The old entries still count for fresh generations.
        uint64_t top = next_generation_;
        for (const auto& e : old) top = std::max(top, e.generation);
        next_generation_ = top;
        uint64_t g = fresh_generation();
        entries_.push_back(MachineEntry{Pending{}, key, m, g, true});
        spawn_list_request(key, g, m);
    }
}

bool Discovery::set_current_machines(const std::vector<config::Machine>& machines) {
    bool same = machines.size() == entries_.size();
    for (size_t i = 0; same && i < machines.size(); ++i) same = entries_[i].machine == machines[i];
    if (same) return false;
    set_machines(machines);
    return true;
}

bool Discovery::refresh_from_config(config::Config& settings, const fs::path& config_path) {
    auto mtime = metadata_mtime(config_path);
    if (mtime == config_mtime_) return false;
    // Stored before loading, so a file that fails to load is not read again until its time
    // changes.
    config_mtime_ = mtime;
    auto loaded = config::Config::load_at(config_path);
    if (!loaded) return false;
    if (loaded->machines == settings.machines) return false;
    settings.machines = loaded->machines;
    set_machines(settings.machines);
    return true;
}

// Takes results until none is waiting. If `check_again` moved an entry from generation 4 to 7, a
// late answer tagged 4 matches nothing and does not count as a change.
bool Discovery::poll() {
    bool changed = false;
    for (;;) {
        auto got = rx_.try_recv();
        if (got.status != RecvStatus::Got) break;
        for (auto& e : entries_) {
            if (e.key != got.value->key || e.generation != got.value->generation) continue;
            e.state = std::move(got.value->state);
            e.probing = false;
            changed = true;
            break;
        }
    }
    return changed;
}

// False means the key is unknown or already being probed. The state stays as it was, so displays
// listed before remain available until the answer comes.
bool Discovery::check_again(const std::string& key) {
    for (auto& e : entries_) {
        if (e.key != key || e.probing) continue;
        e.probing = true;
        e.generation = fresh_generation();
        spawn_list_request(e.key, e.generation, e.machine);
        return true;
    }
    return false;
}

// Entries sharing a key are all covered: the key is gathered once for each, and `check_again`
// skips those already probing.
void Discovery::probe_idle_machines() {
    std::vector<std::string> keys;
    for (const auto& e : entries_) {
        if (!e.probing) keys.push_back(e.key);
    }
    for (const auto& k : keys) check_again(k);
}

// The fresh generation makes `poll` drop the answer of a probe still running, which would
// otherwise overwrite this message.
void Discovery::mark_unreachable(const std::string& key, const std::string& message) {
    uint64_t g = fresh_generation();
    for (auto& e : entries_) {
        if (e.key != key) continue;
        e.state = Unreachable{message};
        e.probing = false;
        e.generation = g;
        return;
    }
}

std::string Discovery::machine_label(const MachineEntry& entry) const {
    size_t same = 0;
    for (const auto& e : entries_) same += e.machine.name == entry.machine.name;
    if (same <= 1) return entry.machine.name;
    if (!entry.machine.paired) return entry.machine.name + " (" + entry.machine.ssh + ")";
    const std::string& id = *entry.machine.paired;
    std::string suffix = id;
    // Finds the shortest prefix, from 8 characters up, that no other paired machine of this name
    // shares. Of "abcdefgh12" and "abcdefgh34", the first gets "abcdefgh1". Without such a prefix
    // the whole identity is shown.
    for (size_t n = 8; n < id.size(); ++n) {
        bool unique = true;
        for (const auto& e : entries_) {
            if (e.machine.name != entry.machine.name || e.key == entry.key || !e.machine.paired) continue;
            if (e.machine.paired->starts_with(id.substr(0, n))) unique = false;
        }
        if (unique) {
            suffix = id.substr(0, n);
            break;
        }
    }
    return entry.machine.name + " (paired " + suffix + ")";
}

std::vector<MachineRow> Discovery::rows() const {
    std::vector<MachineRow> out;
    for (const auto& e : entries_) {
        MachineRow r{e.key, e.machine.name, e.machine.ssh, e.machine.paired, {}, {}, MachineRow::Status::Checking};
        if (auto* l = std::get_if<Listed>(&e.state)) {
            for (const auto& d : l->displays) r.displays.push_back(fmt::format("{} ({}x{})", d.label, d.width, d.height));
            r.status = MachineRow::Status::Ready;
        } else if (auto* g = std::get_if<NeedsGrant>(&e.state)) {
            r.detail = grant_detail(*g);
            r.status = MachineRow::Status::NeedsConsent;
        } else if (auto* u = std::get_if<Unreachable>(&e.state)) {
            r.detail = detail_of(u->message);
            r.status = MachineRow::Status::Unreachable;
        }
        // Must follow the state checks: a running probe overrides the status, while the last
        // answer's displays and detail stay in the row.
        if (e.probing) r.status = MachineRow::Status::Checking;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> paired_statuses(const std::vector<MachineRow>& rows) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rows) {
        if (!r.paired) continue;
        std::string text;
        switch (r.status) {
        case MachineRow::Status::Checking: text = "Checking connection…"; break;
        case MachineRow::Status::Ready: {
            text = "Ready";
            for (const auto& d : r.displays) text += " · " + d;
            break;
        }
        case MachineRow::Status::NeedsConsent: text = "Cannot share its screen. " + r.detail; break;
        case MachineRow::Status::Unreachable:
            text = r.detail.empty() ? "Not connected. Open Virodada on that computer and check the network."
                                    : "Not connected. " + r.detail;
            break;
        }
        out.emplace_back(*r.paired, std::move(text));
    }
    return out;
}

// Goes by the last state, so a machine being probed again stays listed. Unlike in `rows`, an
// unreachable machine's message is passed on raw.
std::vector<std::tuple<std::string, std::string, std::string>> Discovery::offline_machines() const {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& e : entries_) {
        if (auto* g = std::get_if<NeedsGrant>(&e.state)) {
            out.emplace_back(grant_detail(*g), e.key, machine_label(e));
        } else if (auto* u = std::get_if<Unreachable>(&e.state)) {
            out.emplace_back(u->message, e.key, machine_label(e));
        }
    }
    return out;
}

std::vector<displays::Display> Discovery::combined_displays(const std::vector<displays::Display>& local) const {
    std::vector<displays::Display> out = local;
    for (const auto& e : entries_) {
        auto* l = std::get_if<Listed>(&e.state);
        if (!l) continue;
        const std::string identity = remote_identity(e.machine), label = machine_label(e);
        for (const auto& d : l->displays) {
            displays::Display r{};
            r.id = display_id(identity, d.index);
            r.label = label + " - " + d.label;
            r.scale = 1;
            r.primary = false;
            out.push_back(std::move(r));
        }
    }
    return out;
}

// Splits at the last colon because an ssh identity contains one: "ssh:ab12:2" gives "ssh:ab12".
// The state is not checked, so an offline machine's key is found too.
std::optional<std::string> Discovery::key_for_display(std::string_view id) const {
    const size_t colon = id.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view identity = id.substr(0, colon);
    for (const auto& e : entries_) {
        if (remote_identity(e.machine) == identity) return e.key;
    }
    return std::nullopt;
}

// Ids are rebuilt from the last listings and compared whole, so a display no longer listed, or a
// machine not in the Listed state, gives nothing.
std::optional<remote::RemoteTarget> Discovery::remote_target_for_id(std::string_view id) const {
    for (const auto& e : entries_) {
        auto* l = std::get_if<Listed>(&e.state);
        if (!l) continue;
        const std::string identity = remote_identity(e.machine);
        for (const auto& d : l->displays) {
            if (display_id(identity, d.index) != id) continue;
            return remote::RemoteTarget{e.key, machine_label(e), e.machine.ssh, d.label, e.machine.remote_bin,
                                        e.machine.paired, d.index};
        }
    }
    return std::nullopt;
}

}  // namespace virodada::machines::discovery
