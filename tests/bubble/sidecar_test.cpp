// The presentation record beside a take, on a local folder and on a share
// that can move no file without replacing another (sshfs against a server
// without hard links).

#include "bubble/avatar/sidecar.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "testing/sftp_view.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::bubble::avatar::sidecar {
namespace {

namespace fs = std::filesystem;

TEST(PresentationSidecar, IsWrittenOnceBesideTheTakeOnEveryFileSystem) {
    for (bool share : {false, true}) {
        SCOPED_TRACE(share ? "sshfs without hard links" : "a local folder");
        vd_test::TempDir under, view;
        std::optional<vd_test::SftpView> mounted;
        if (share) mounted.emplace(under.path(), view.path());
        if (mounted && mounted->failure()) GTEST_SKIP() << *mounted->failure();
        const fs::path dir = share ? view.path() : under.path();
        auto written = write_take_sidecar(dir / "video.mp4", false, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_TRUE(written) << written.error().to_string();
        EXPECT_EQ(*written, dir / "video.presentation.json");
        const auto record = nlohmann::json::parse(vd_test::read_file(*written));
        EXPECT_EQ(record["schema"], kSchema);
        EXPECT_EQ(record["recording"], "video.mp4");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"video.presentation.json"}) << "a work file stayed";
        // Never over a file already there.
        vd_test::write_file(*written, "the user's");
        auto again = write_take_sidecar(dir / "video.mp4", false, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().to_string(), written->string() + " already exists; it was left as it was");
        EXPECT_EQ(vd_test::read_file(*written), "the user's");
    }
}

}  // namespace
}  // namespace virodada::bubble::avatar::sidecar
