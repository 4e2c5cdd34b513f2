#pragma once
// What a recording is called, and which names a user may give one.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace virodada::recordings {

inline constexpr size_t kMaxNameBytes = 180;
inline constexpr std::string_view kNameRuleMessage =
    "Use a name of 1\u2013180 bytes without leading/trailing spaces, dots at the ends, or / \\ : * ? \" < > |.";

// The bundle folder's name, or the video's file stem outside a bundle.
std::string name(const std::filesystem::path& video);
// How a recording is shown: its name for a bundle, the video's whole file
// name (extension included) outside one.
std::string display_name(const std::filesystem::path& video);

// Accepts 1 to 180 bytes of UTF-8 with no white space and no full stop at
// either end, no control characters and none of " * / : < > ? \ |.
// A refusal says what is wrong with the name, then kNameRuleMessage.
Result<void> validate_name(std::string_view name);

}  // namespace virodada::recordings
