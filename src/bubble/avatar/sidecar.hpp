#pragma once
// The presentation record of a take: whether it showed the camera or a
// generated avatar, and with which asset. Stored beside the recording's
// metadata as "<stem>.presentation.json".

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace virodada::bubble::avatar::sidecar {

inline constexpr std::string_view kSchema = "virodada.presentation/v1";

// The record's JSON text (pretty, two-space indent, no final line end).
Result<std::string> render(const std::filesystem::path& video, bool avatar,
                           const std::optional<std::string>& asset_id,
                           const std::optional<std::string>& provider,
                           const std::optional<std::string>& calibration_id);

// Writes the record atomically, never over an existing file, and gives its
// path; on a file system that can move no file without replacing another,
// it is made at its name exclusively instead. In camera mode the ids are left out whatever the caller passed.
Result<std::filesystem::path> write_take_sidecar(const std::filesystem::path& video, bool avatar,
                                                 const std::optional<std::string>& asset_id,
                                                 const std::optional<std::string>& provider,
                                                 const std::optional<std::string>& calibration_id);

}  // namespace virodada::bubble::avatar::sidecar
