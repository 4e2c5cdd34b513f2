#pragma once
// The microphones the user can choose: the sound server's input sources
// (monitors of outputs are not microphones), the default one first.

#include <string>
#include <vector>

namespace virodada::mics {

struct Microphone {
    std::string id;    // the PulseAudio source name
    std::string name;  // its description; "Microphone" when it has none
    bool is_default = false;
};

// The ids that stand for the server's default input at capture time.
bool is_default_id(const std::string& id);

// Default first, then by name byte by byte; equal ones keep their order.
std::vector<Microphone> sort(std::vector<Microphone> list);

// Asks the sound server afresh; a server that cannot be reached gives an
// empty list after a line on standard error.
std::vector<Microphone> list();

}  // namespace virodada::mics
