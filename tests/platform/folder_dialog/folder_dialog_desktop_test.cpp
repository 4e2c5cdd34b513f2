// The real zenity on the test display, driven with xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/sys/child.hpp"
#include "platform/folder_dialog/folder_dialog.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace virodada;
using namespace std::chrono_literals;

// The dialog's window id once it is mapped. The dialog is polled meanwhile,
// as the frame does: the bus's portal, which has no file chooser here, is
// asked first, and zenity starts once it has said so.
std::string wait_window(platform::FolderDialog& dialog, const std::string& title) {
    std::string id;
    vd_test::wait_until(
        [&] {
            EXPECT_FALSE(dialog.poll()) << "answered before it was shown";
            auto r = sys::run_to_completion({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
            if (r && r->status.success() && !r->out.empty()) id = r->out.substr(0, r->out.find('\n'));
            return !id.empty();
        },
        60s);
    return id;
}

std::optional<Result<std::optional<fs::path>>> wait_answer(platform::FolderDialog& dialog) {
    std::optional<Result<std::optional<fs::path>>> answer;
    vd_test::wait_until([&] { return (answer = dialog.poll()).has_value(); }, 60s);
    return answer;
}

void press(const std::string& window, const std::string& key) {
    auto focus = sys::run_to_completion({"xdotool", "windowfocus", "--sync", window});
    ASSERT_TRUE(focus && focus->status.success());
    auto sent = sys::run_to_completion({"xdotool", "key", "--clearmodifiers", key});
    ASSERT_TRUE(sent && sent->status.success());
}

TEST(FolderDialogOnTheDesktop, PicksTheStartFolderOrCancels) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no test display";
    // The dialog's own bus and no accessibility bus, so nothing it starts
    // outlives the test.
    vd_test::SessionBus bus;
    vd_test::ScopedEnv no_accessibility("NO_AT_BRIDGE", "1");
    vd_test::TempDir tmp;
    fs::create_directory(tmp / "Recordings here");
    struct Case {
        const char* key;
        std::optional<fs::path> folder;
    };
    const Case cases[] = {{"Escape", std::nullopt}, {"Return", tmp / "Recordings here"}};
    for (const auto& c : cases) {
        auto dialog = platform::FolderDialog::open("Save recordings to", tmp / "Recordings here");
        ASSERT_TRUE(dialog) << dialog.error().to_string();
        const std::string window = wait_window(*dialog, "Save recordings to");
        ASSERT_FALSE(window.empty()) << "the dialog never appeared";
        EXPECT_FALSE(dialog->poll());
        press(window, c.key);
        auto answer = wait_answer(*dialog);
        ASSERT_TRUE(answer) << "the dialog never answered after " << c.key;
        ASSERT_TRUE(*answer) << answer->error().to_string();
        EXPECT_EQ(**answer, c.folder) << c.key;
    }
}

}  // namespace
