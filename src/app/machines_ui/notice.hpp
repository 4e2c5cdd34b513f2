#pragma once
// The short message, with "Check again" and "Open Machines", that the main
// window and the HUD show when a remote machine is out of reach or a remote
// take failed.

#include <string>
#include <string_view>

namespace virodada::app::machines::notice {

struct MachineNotice {
    std::string label;
    std::string key;
    std::string text;

    static MachineNotice not_connected(std::string label, std::string key, std::string_view failure);
    static MachineNotice remote_failure(std::string label, std::string key, std::string_view message);
};

// Whether a failure text deserves help with the screen-recording permission.
bool offers_screen_recording_help(std::string_view text);

}  // namespace virodada::app::machines::notice
