#pragma once
// The avatar assets the user installed in the settings folder (`avatars`,
// one folder with a `manifest.json` each), their rows in the presentation
// settings, and why avatar mode or its calibration cannot be used. No
// provider qualifies on this system, so every valid asset is blocked.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace virodada::bubble::avatar {

namespace fs = std::filesystem;

namespace manifest {

inline constexpr std::string_view kSchema = "virodada.avatar-asset/v1";
inline constexpr uint32_t kMaxOutputSide = 2048;

struct Shapes {
    std::pair<uint32_t, uint32_t> input, output;
};

struct RuntimeCompat {
    std::vector<std::string> os, arch;
    std::string exe;
    std::vector<std::string> args;
};

struct CalibrationMapping {
    std::vector<std::string> expressions;
    std::map<std::string, float> gains;
    std::map<std::string, std::pair<float, float>> ranges;
    std::map<std::string, float> neutral_offsets;
    std::optional<std::string> calibration_id;
};

struct AssetManifest {
    std::string schema, id, provider;
    Shapes shapes;
    RuntimeCompat runtime;
    std::map<std::string, std::string> hashes;
    CalibrationMapping calibration;
    uint64_t disk_bytes = 0;
    std::string source, terms;

    // Reads, parses and validates one manifest.
    static Result<AssetManifest> load(const fs::path& path);
    Result<void> validate() const;
};

Result<AssetManifest> parse(std::string_view text);

using Installed = std::vector<std::pair<fs::path, Result<AssetManifest>>>;
// The assets beside the settings file at `settings_path`, sorted by folder.
Installed installed_assets_at(const fs::path& settings_path);
// The same for the program's own settings file.
Installed installed_assets();

}  // namespace manifest

namespace rows {

inline constexpr const char* kNoProvider = "no qualified provider on this profile";

struct AssetRow {
    enum class Kind : uint8_t { Listed, Invalid };
    Kind kind = Kind::Listed;
    fs::path dir;
    // Listed rows.
    std::string id;
    std::string provider;
    std::optional<std::string> block_reason;
    // Invalid rows: the error's whole chain.
    std::string message;

    static AssetRow from_listed(fs::path dir, const Result<manifest::AssetManifest>& loaded);
    // The folder's last component, or the whole path when it has none.
    static std::string dir_label(const fs::path& dir);
};

std::vector<AssetRow> load_asset_rows_from(manifest::Installed installed);
// The rows of the assets beside the settings file at `settings_path`.
std::vector<AssetRow> installed_rows(const fs::path& settings_path);

std::optional<std::string> avatar_take_block(bool avatar, const std::vector<AssetRow>& rows,
                                             const std::optional<std::string>& selected);

}  // namespace rows

namespace calibration {
std::optional<std::string> calibration_unavailable_reason(bool avatar, bool idle, const std::vector<rows::AssetRow>& rows,
                                                          const std::optional<std::string>& selected);
}  // namespace calibration

}  // namespace virodada::bubble::avatar
