// The screen-cast portal client against the real xdg-desktop-portal frontend
// on a private bus, with a desktop backend of the tests' own: what it asks
// for, what it makes of each answer, the kept token and the desktop's end of
// the share.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/screencast/screencast.hpp"
#include "testing/desktop_portal.hpp"
#include "testing/wait.hpp"

using namespace virodada;
using namespace std::chrono_literals;
using vd_test::DesktopPortal;

namespace {

DesktopPortal::Options granting(uint32_t cursor_modes = 1 | 2 | 4) {
    DesktopPortal::Options o;
    o.streams = {{.node_id = 42, .position = std::pair{0, 0}, .size = std::pair{640, 480}},
                 {.node_id = 43, .position = std::pair{640, 0}, .size = std::pair{800, 600}}};
    o.cursor_modes = cursor_modes;
    return o;
}

}  // namespace

TEST(ScreenCast, CursorModeIsTheDesktopsOwnDrawingWhereOffered) {
    using screencast::CursorMode;
    const std::vector<std::pair<uint32_t, CursorMode>> cases = {
        {1 | 2 | 4, CursorMode::Embedded}, {2, CursorMode::Embedded},  {1 | 4, CursorMode::Metadata},
        {4, CursorMode::Metadata},         {1, CursorMode::Hidden},    {0, CursorMode::Hidden},
    };
    for (auto [offered, chosen] : cases) EXPECT_EQ(screencast::choose_cursor_mode(offered), chosen) << offered;
}

TEST(ScreenCast, RestoreTokenFileIsTheUsersAloneAndIgnoresWhatIsNoToken) {
    vd_test::TempDir tmp;
    const auto file = tmp / "settings" / "token";
    auto missing = screencast::load_restore_token(file);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    ASSERT_TRUE(screencast::save_restore_token(file, std::string("0b1c2d3e-aaaa-4bbb-8ccc-123456789abc")));
    EXPECT_EQ(vd_test::file_mode(file), 0600u);
    auto kept = screencast::load_restore_token(file);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "0b1c2d3e-aaaa-4bbb-8ccc-123456789abc");

    for (const std::string& junk : {std::string(""), std::string("two words\n"), std::string(600, 'a'),
                                    std::string("tab\there")}) {
        vd_test::write_file(file, junk);
        auto read = screencast::load_restore_token(file);
        ASSERT_TRUE(read);
        EXPECT_FALSE(*read) << junk;
    }
    ASSERT_TRUE(screencast::save_restore_token(file, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ScreenCast, GrantNamesTheSharedMonitorsAndTheTokenIsSentTheNextTime) {
    DesktopPortal desktop(granting());
    ASSERT_TRUE(desktop.ok()) << desktop.failure();

    auto first = screencast::Session::start({});
    ASSERT_TRUE(first) << fmt::format("{:#}", first.error()) << desktop.logs();
    const auto& streams = (*first)->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].node_id, 42u);
    EXPECT_EQ(streams[0].position, (std::pair<int32_t, int32_t>{0, 0}));
    EXPECT_EQ(streams[1].size, (std::pair<int32_t, int32_t>{800, 600}));
    EXPECT_EQ((*first)->cursor_mode(), screencast::CursorMode::Embedded);
    ASSERT_TRUE((*first)->restore_token()) << desktop.logs();

    auto asked = desktop.calls_of("SelectSources");
    ASSERT_EQ(asked.size(), 1u);
    const auto& o = asked[0]["options"];
    EXPECT_EQ(o.value("types", 0), 1);  // monitors
    EXPECT_EQ(o.value("multiple", false), true);
    EXPECT_EQ(o.value("cursor_mode", 0), 2);
    EXPECT_EQ(o.value("persist_mode", 0), 2);
    EXPECT_FALSE(o.contains("restore_data"));

    // The frontend turns the token back into what the desktop kept.
    screencast::Options again;
    again.restore_token = (*first)->restore_token();
    first->reset();
    auto second = screencast::Session::start(again);
    ASSERT_TRUE(second) << fmt::format("{:#}", second.error()) << desktop.logs();
    asked = desktop.calls_of("SelectSources");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1]["options"]["restore_data"], nlohmann::json::parse(R"(["vdtest", 1, "monitors"])"))
        << desktop.logs();
}

TEST(ScreenCast, CursorIsSentBesideThePictureWhereTheDesktopCannotDrawIt) {
    DesktopPortal desktop(granting(1 | 4));
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto s = screencast::Session::start({});
    ASSERT_TRUE(s) << fmt::format("{:#}", s.error()) << desktop.logs();
    EXPECT_EQ((*s)->cursor_mode(), screencast::CursorMode::Metadata);
    EXPECT_EQ(desktop.calls_of("SelectSources").at(0)["options"].value("cursor_mode", 0), 4);
}

TEST(ScreenCast, RefusedAndCancelledDialogsEndTheStart) {
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"refuse", screencast::kRefused},
        {"cancel", screencast::kCancelled},
    };
    DesktopPortal desktop(granting());
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    for (const auto& [answer, kind] : cases) {
        desktop.set_answer(answer);
        auto s = screencast::Session::start({});
        ASSERT_FALSE(s) << answer;
        EXPECT_EQ(s.error().kind(), kind) << answer << ": " << fmt::format("{:#}", s.error());
    }
    EXPECT_EQ(desktop.calls_of("Start").size(), cases.size());
}

TEST(ScreenCast, ADialogLeftOpenEndsWhenTheCallerGivesUp) {
    DesktopPortal::Options o = granting();
    o.answer = "hold";
    DesktopPortal desktop(o);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    screencast::Options asked;
    asked.cancelled = [&] { return !desktop.calls_of("Start").empty(); };
    auto s = screencast::Session::start(asked);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), screencast::kStopped) << fmt::format("{:#}", s.error());
    // The dialog is withdrawn, not left on the user's screen.
    EXPECT_TRUE(vd_test::wait_until([&] { return !desktop.calls_of("RequestClose").empty(); }, 20s))
        << desktop.logs();
}

TEST(ScreenCast, ADesktopWithoutTheScreenCastPortalIsToldApart) {
    const std::vector<std::pair<std::string, DesktopPortal::Options>> cases = {
        {"no portal at all", {.frontend = false}},
        {"a portal without screen casting", {.screencast = false}},
    };
    for (const auto& [name, options] : cases) {
        DesktopPortal desktop(options);
        ASSERT_TRUE(desktop.ok()) << name << ": " << desktop.failure();
        auto s = screencast::Session::start({.step_limit = 20s});
        ASSERT_FALSE(s) << name;
        EXPECT_EQ(s.error().kind(), screencast::kNoPortal) << name << ": " << fmt::format("{:#}", s.error());
    }
}

TEST(ScreenCast, TheDesktopEndingTheShareIsReportedOnce) {
    DesktopPortal desktop(granting());
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto s = screencast::Session::start({});
    ASSERT_TRUE(s) << fmt::format("{:#}", s.error()) << desktop.logs();
    std::atomic<int> ended{0};
    (*s)->on_closed([&] { ++ended; });
    EXPECT_FALSE((*s)->closed());
    auto n = desktop.end_sessions();
    ASSERT_TRUE(n) << fmt::format("{:#}", n.error());
    EXPECT_EQ(*n, 1u);
    ASSERT_TRUE(vd_test::wait_until([&] { return ended.load() > 0; }, 20s)) << desktop.logs();
    EXPECT_TRUE((*s)->closed());
    // A handler set afterwards hears of it at once.
    int late = 0;
    (*s)->on_closed([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_EQ(ended.load(), 1);
}
