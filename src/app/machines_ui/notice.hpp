#pragma once
// The short message, with "Check again" and "Open Machines", that the main
// window and the HUD show when a remote machine is out of reach or a remote
// take failed.

#include <string>
#include <utility>
#include <string_view>

namespace virodada::app::machines::notice {

struct MachineNotice {
    std::string label;
    std::string key;
    std::string text;

    static MachineNotice not_connected(std::string label, std::string key, std::string_view failure);
    static MachineNotice remote_failure(std::string label, std::string key, std::string_view message);
};

// The main window's form: the message as a small grey label, then the
// buttons "Check again" and "Open Machines"; gives whether each was pressed.
std::pair<bool, bool> show_machine_notice(const MachineNotice& notice);
// The HUD's form: the message on one 18-point line of the HUD's width, the
// whole of it as a tooltip, then the same buttons.
std::pair<bool, bool> show_hud_machine_notice(const MachineNotice& notice);
// The row height of the buttons' 13-point text, for the HUD to reserve room.
float hud_notice_height();

// Whether a failure text deserves help with the screen-recording permission.
bool offers_screen_recording_help(std::string_view text);

}  // namespace virodada::app::machines::notice
