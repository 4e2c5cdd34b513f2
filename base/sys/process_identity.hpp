#pragma once
// Which process on which running machine this is, in terms another process
// can check later: the machine's id, the id of its current boot, and the
// process id with the time the process started. A process id alone is
// reused; with its start time and the boot it names one process for good.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace virodada::sys {

struct ProcessIdentity {
    std::string machine;  // /etc/machine-id
    std::string boot;     // the kernel's boot id
    int pid = 0;
    uint64_t start_ticks = 0;  // clock ticks from the boot to the process's start

    bool operator==(const ProcessIdentity&) const = default;
};

// This process's identity; fails when the machine or the boot has no id to read.
Result<ProcessIdentity> this_process();

// The machine's id and the current boot's id, as `this_process` reads them.
Result<std::string> machine_id();
Result<std::string> boot_id();

// The start time of the process `pid` now running, none when no process
// of that id runs (a zombie has ended too). An answer that cannot be read
// (a /proc that hides other users' processes) is an error, never "none".
Result<std::optional<uint64_t>> process_start_ticks(int pid);

// Whether the process `who` names is still running on this boot of this
// machine: false only when that is known, an error when it cannot be told.
Result<bool> still_running(const ProcessIdentity& who);

}  // namespace virodada::sys
