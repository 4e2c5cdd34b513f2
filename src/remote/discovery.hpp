#pragma once
// The interface's model of the remote machines a take can record: the
// settings' machines and the paired computers, each probed for its displays
// on a thread of its own. Main thread only; results cross one channel and
// are applied in `poll`, and generation numbers drop superseded ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "config/config.hpp"
#include "displays/displays.hpp"
#include "record/standin.hpp"
#include "remote/probe.hpp"

namespace virodada::machines::discovery {

namespace fs = std::filesystem;
using probe::RemoteDisplay;

struct Pending {};
struct Listed {
    std::vector<RemoteDisplay> displays;
};
// The remote program runs but cannot reach a desktop to share there;
// `message` is its own reason, one line.
struct NeedsGrant {
    std::string message;
};
struct Unreachable {
    std::string message;
};
using MachineState = std::variant<Pending, Listed, NeedsGrant, Unreachable>;

struct MachineEntry {
    MachineState state;
    std::string key;
    config::Machine machine;
    uint64_t generation = 0;
    bool probing = false;
};

struct MachineUpdate {
    MachineState state;
    std::string key;
    uint64_t generation = 0;
};

struct MachineRow {
    enum class Status { Checking, Ready, NeedsConsent, Unreachable };
    std::string key, name, ssh;
    std::optional<std::string> paired;
    std::vector<std::string> displays;
    std::string detail;
    Status status = Status::Checking;
};

std::string machine_key(const config::Machine& m);
std::string remote_identity(const config::Machine& m);
// ASCII letters and digits kept, every other character "-".
std::string sanitize_name(std::string_view name);
std::optional<fs::file_time_type> metadata_mtime(const fs::path& path);
// Paired identity → its status text for the pairing page.
std::vector<std::pair<std::string, std::string>> paired_statuses(const std::vector<MachineRow>& rows);

// How a probe thread runs the probe; tests give their own.
using Prober = std::function<Result<std::vector<RemoteDisplay>>(const config::Machine&)>;

class Discovery {
public:
    Discovery(const std::vector<config::Machine>& machines, fs::path config_path, Prober prober = {});

    void set_machines(const std::vector<config::Machine>& machines);
    bool set_current_machines(const std::vector<config::Machine>& machines);
    bool refresh_from_config(config::Config& settings, const fs::path& config_path);
    bool poll();
    bool check_again(const std::string& key);
    void probe_idle_machines();
    void mark_unreachable(const std::string& key, const std::string& message);

    std::vector<MachineRow> rows() const;
    // (message, machine key, machine label) of every offline machine.
    std::vector<std::tuple<std::string, std::string, std::string>> offline_machines() const;
    std::string machine_label(const MachineEntry& entry) const;
    std::vector<displays::Display> combined_displays(const std::vector<displays::Display>& local) const;
    std::optional<std::string> key_for_display(std::string_view id) const;
    std::optional<remote::RemoteTarget> remote_target_for_id(std::string_view id) const;

    const std::vector<MachineEntry>& entries() const { return entries_; }

private:
    uint64_t fresh_generation();
    void spawn_list_request(const std::string& key, uint64_t generation, const config::Machine& machine);

    Channel<MachineUpdate>::Sender tx_;
    Channel<MachineUpdate>::Receiver rx_;
    std::vector<MachineEntry> entries_;
    std::optional<fs::file_time_type> config_mtime_;
    uint64_t next_generation_ = 0;
    Prober prober_;
};

}  // namespace virodada::machines::discovery
