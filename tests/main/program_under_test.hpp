#pragma once
// The program under test in a folder of the test's own: light settings for
// its takes, and a start whose environment keeps it to that folder and has
// it write the panel's widgets.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test::program {

inline const std::filesystem::path kPath = std::filesystem::path(VD_BUILD_DIR) / "tests/main/virodada-app-under-test";

// Light takes: no audio effects, no tray, no login entry; `extra` adds
// top-level keys. The settings are `folder`/config/config.toml, the library
// `folder`/library.
inline void write_settings(const std::filesystem::path& folder, const std::string& extra = "") {
    std::filesystem::create_directories(folder / "config");
    vd_test::write_file(folder / "config" / "config.toml",
                        "out_dir = \"" + (folder / "library").string() + "\"\nmenu_bar = false\nautostart = false\n" +
                            extra +
                            "[audio_effects]\nnoise_reduction = false\nvoice_isolation = false\n"
                            "auto_level = false\nloudness = false\n");
}

// Started in `folder`/run with the settings above, the panel's widgets
// written to `panel`; `more` adds variables.
inline std::unique_ptr<vd_test::Child> start(const std::filesystem::path& folder, const std::filesystem::path& panel,
                                             const std::vector<std::string>& more = {}) {
    std::filesystem::create_directories(folder / "run");
    std::vector<std::string> env{"VIRODADA_CONFIG_DIR=" + (folder / "config").string(), "HOME=" + folder.string(),
                                 "XDG_CONFIG_HOME=" + (folder / "xdg").string(),
                                 "XDG_DATA_HOME=" + (folder / "data").string(), "XDG_VIDEOS_DIR", "VIRODADA_DIAG_DIR",
                                 "VIRODADA_TEST_CAMERA", "VD_TEST_PANEL_TRACE=" + panel.string(),
                                 // Mesa's GL driver is unloaded before the leak checker runs.
                                 "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
    env.insert(env.end(), more.begin(), more.end());
    return std::make_unique<vd_test::Child>(kPath, std::vector<std::string>{}, env, folder / "run");
}

}  // namespace vd_test::program
