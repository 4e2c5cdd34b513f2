// `record` on an X display whose server does not let this user in says so
// once, in its own words: libxcb would write the server's reason on
// standard error itself, as a line of no program's.

#include <gtest/gtest.h>

#include <sstream>

#include "testing/child_process.hpp"
#include "testing/signed_in_desktop.hpp"

namespace vd_cli_test {
namespace {

namespace fs = std::filesystem;
using vd_test::Child;
using vd_test::Outcome;
const fs::path kProgram = fs::path(VD_BUILD_DIR) / "src/main/virodada";

TEST(RecordDesktop, AnXServerThatRefusesIsSaidOnceInTheProgramsWords) {
    vd_test::SignedInDesktop desk;
    if (desk.failure()) GTEST_SKIP() << *desk.failure();
    vd_test::SignedInDesktop other;
    if (other.failure()) GTEST_SKIP() << *other.failure();
    vd_test::TempDir tmp;
    vd_test::write_file(tmp / "none", "");
    ASSERT_TRUE(other.write_cookie(tmp / "wrong", desk.display()));
    const std::pair<std::string, std::string> cases[] = {
        {"none", "its server lets in only clients with its cookie, and no authority file of this user's holds one"},
        {"wrong", "its server refused the cookie from " + (tmp / "wrong").string()},
    };
    for (const auto& [file, says] : cases) {
        SCOPED_TRACE(file);
        Outcome r = Child(kProgram, {"record", "--secs", "1", "--no-mic"},
                          {"DISPLAY=" + desk.display(), "XAUTHORITY=" + (tmp / file).string(),
                           "VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                           "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"},
                          tmp.path())
                        .wait();
        EXPECT_EQ(r.status, 1) << r.err;
        std::istringstream lines(r.err);
        int refusals = 0;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.starts_with("virodada: ") || line.starts_with("Error: ")) << line;
            if (line.find("cannot open X display " + desk.display() + ": " + says) != std::string::npos) ++refusals;
        }
        EXPECT_EQ(refusals, 1) << r.err;
    }
}

}  // namespace
}  // namespace vd_cli_test
