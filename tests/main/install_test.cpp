// The build installed as a desktop application into a private prefix, as
// `cmake --install` (and scripts/install, for ~/.local) does it: the program
// beside its helpers, a desktop entry the menus accept that starts it and
// names its windows' class and its icon, and that icon in the hicolor theme.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "chrome/chrome.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace virodada;

// The width and height a PNG file's header gives; 0 × 0 when it is none.
std::pair<int, int> png_size(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char head[24] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (!in || std::string(reinterpret_cast<char*>(head) + 1, 3) != "PNG") return {0, 0};
    auto be = [&](int at) { return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3]; };
    return {be(16), be(20)};
}

std::string value_of(const std::string& entry, const std::string& key) {
    auto at = entry.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return entry.substr(at, entry.find('\n', at) - at);
}

TEST(Install, ThePrefixHoldsTheProgramItsEntryAndItsIcons) {
    vd_test::TempDir tmp;
    const fs::path prefix = tmp / "prefix";
    auto installed = sys::run_to_completion({"cmake", "--install", VD_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_TRUE(installed) << installed.error().to_string();
    ASSERT_TRUE(installed->status.success()) << installed->out << installed->err;

    for (const char* program : {"virodada", "virodada-transcriber", "virodada-publisher", "virodada-title-runtime"}) {
        const fs::path p = prefix / "bin" / program;
        EXPECT_TRUE(fs::is_regular_file(p)) << p;
        EXPECT_NE(fs::status(p).permissions() & fs::perms::owner_exec, fs::perms::none) << p;
    }

    const std::string name(chrome::kAppId);
    const fs::path entry_file = prefix / "share/applications" / (name + ".desktop");
    auto verdict = sys::run_to_completion({"desktop-file-validate", entry_file.string()});
    ASSERT_TRUE(verdict);
    EXPECT_TRUE(verdict->status.success() && verdict->out.empty() && verdict->err.empty())
        << verdict->out << verdict->err;
    // Everything installed is in the manifest, which is how it is found
    // again to be removed.
    const std::string manifest = vd_test::read_file(fs::path(VD_BUILD_DIR) / "install_manifest.txt");
    EXPECT_NE(manifest.find(entry_file.string() + "\n"), std::string::npos) << manifest;
    const std::string entry = vd_test::read_file(entry_file);
    EXPECT_EQ(value_of(entry, "Exec"), (prefix / "bin/virodada").string());
    EXPECT_EQ(value_of(entry, "Icon"), name);
    // The desktop matches the windows to the entry by their WM_CLASS class.
    EXPECT_EQ(value_of(entry, "StartupWMClass"), name);
    EXPECT_EQ(value_of(entry, "Categories"), "AudioVideo;Recorder;");

    const fs::path theme = prefix / "share/icons/hicolor";
    EXPECT_NE(vd_test::read_file(theme / "scalable/apps" / (name + ".svg")).find("<svg"), std::string::npos);
    for (int side : {16, 24, 32, 48, 64, 128, 256}) {
        const auto dir = std::to_string(side) + "x" + std::to_string(side);
        EXPECT_EQ(png_size(theme / dir / "apps" / (name + ".png")), (std::pair{side, side})) << dir;
    }
}

}  // namespace
