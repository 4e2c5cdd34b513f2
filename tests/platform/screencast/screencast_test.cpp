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

// Hands each test the same two streams: 42 is 640 wide at x=0, and 43 starts at x=640, where 42
// ends. The default mask 1 | 2 | 4 = 7 offers hidden, embedded and metadata cursors; a test passes
// a smaller mask to take some away.
DesktopPortal::Options granting(uint32_t cursor_modes = 1 | 2 | 4) {
    DesktopPortal::Options o;
    o.streams = {{.node_id = 42, .position = std::pair{0, 0}, .size = std::pair{640, 480}},
                 {.node_id = 43, .position = std::pair{640, 0}, .size = std::pair{800, 600}}};
    o.cursor_modes = cursor_modes;
    return o;
}

}  // namespace

TEST(ScreenCast, CursorModeIsTheDesktopsOwnDrawingWhereOfferedAndNeverOneNotOffered) {
    using screencast::CursorMode;
    // The masks are bit sets. 7 and 2 hold the embedded bit, so that wins; 5 lacks it and falls to
    // metadata, and 1 leaves only hidden. 8 is not zero but sets no bit known here, so it must
    // give nothing, as 0 does.
    const std::vector<std::pair<uint32_t, std::optional<CursorMode>>> cases = {
        {1 | 2 | 4, CursorMode::Embedded}, {2, CursorMode::Embedded}, {1 | 4, CursorMode::Metadata},
        {4, CursorMode::Metadata},         {1, CursorMode::Hidden},   {0, std::nullopt},
        {8, std::nullopt},
    };
    for (auto [offered, chosen] : cases) EXPECT_EQ(screencast::choose_cursor_mode(offered), chosen) << offered;
}

TEST(ScreenCast, RestoreTokenFileIsTheUsersAloneAndWhatIsNoUuidIsDamage) {
    vd_test::TempDir tmp;
    // The test does not make the settings folder itself, so saving has to cope with a parent that
    // may not be there.
    const auto file = tmp / "settings" / "token";
    auto missing = screencast::load_restore_token(file);
    // Two layers are checked: the Result succeeds because a missing file is no error, and the
    // optional inside it is empty because there is no token.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    ASSERT_TRUE(screencast::save_restore_token(file, std::string("0b1c2d3e-aaaa-4bbb-8ccc-123456789abc")));
    EXPECT_EQ(vd_test::file_mode(file), 0600u);
    auto kept = screencast::load_restore_token(file);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "0b1c2d3e-aaaa-4bbb-8ccc-123456789abc");

    // Printable text the frontend would refuse, and near misses of a UUID.
    for (const std::string& junk :
         {std::string(""), std::string("two words\n"), std::string(600, 'a'), std::string("tab\there"),
          std::string("printable-but-no-uuid"), std::string("0b1c2d3e-aaaa-4bbb-8ccc-123456789abg"),
          std::string("0b1c2d3eaaaa-4bbb-8ccc-123456789abcd"), std::string("0b1c2d3e-aaaa-4bbb-8ccc-123456789ab")}) {
        // The near misses each break one rule: a last character g that is no hex digit, a first
        // hyphen left out with the length still 36, and a last group one digit short (35
        // characters).
        vd_test::write_file(file, junk);
        auto read = screencast::load_restore_token(file);
        // This has to be an ASSERT, because error() may be read only from a Result that failed.
        ASSERT_FALSE(read) << junk;
        EXPECT_EQ(read.error().kind(), screencast::kBadToken) << junk;
    }
    // Upper-case digits and a closing newline are accepted, so the 37 bytes in the file still hold
    // a valid 36-character token.
    vd_test::write_file(file, "0B1C2D3E-AAAA-4BBB-8CCC-123456789ABC\n");
    EXPECT_TRUE(screencast::load_restore_token(file));
    // Saving no token deletes the file instead of leaving an empty one, which the loop above shows
    // would be read as damage.
    ASSERT_TRUE(screencast::save_restore_token(file, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ScreenCast, GrantNamesTheSharedMonitorsAndTheTokenIsSentTheNextTime) {
    DesktopPortal desktop(granting());
    ASSERT_TRUE(desktop.ok()) << desktop.failure();

    auto first = screencast::Session::start({});
    ASSERT_TRUE(first) << fmt::format("{:#}", first.error()) << desktop.logs();
    const auto& streams = (*first)->streams();
    // The size is asserted first because the lines below index both streams.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].node_id, 42u);
    EXPECT_EQ(streams[0].position, (std::pair<int32_t, int32_t>{0, 0}));
    EXPECT_EQ(streams[1].size, (std::pair<int32_t, int32_t>{800, 600}));
    EXPECT_EQ(streams[1].source_type, 1u);
    EXPECT_EQ((*first)->cursor_mode(), screencast::CursorMode::Embedded);
    // Without a token here the second start would have nothing to send, and the restore_data check
    // at the end would fail far from the cause.
    ASSERT_TRUE((*first)->restore_token()) << desktop.logs();

    auto asked = desktop.calls_of("SelectSources");
    ASSERT_EQ(asked.size(), 1u);
    const auto& o = asked[0]["options"];
    // value() gives its default when the key is absent, so an option that was never sent shows up
    // as a failed comparison.
    EXPECT_EQ(o.value("types", 0), 1);  // monitors
    EXPECT_EQ(o.value("multiple", false), true);
    EXPECT_EQ(o.value("cursor_mode", 0), 2);
    EXPECT_EQ(o.value("persist_mode", 0), 2);
    EXPECT_FALSE(o.contains("restore_data"));

    // The frontend turns the token back into what the desktop kept.
    screencast::Options again;
    // The token is taken before the reset below, which empties the smart pointer inside the
    // Result. After that, first still tests true but there is no session behind it to ask.
    again.restore_token = (*first)->restore_token();
    first->reset();
    auto second = screencast::Session::start(again);
    ASSERT_TRUE(second) << fmt::format("{:#}", second.error()) << desktop.logs();
    // The record of calls keeps growing, so the second start's request is entry 1 and the first's
    // is still entry 0.
    asked = desktop.calls_of("SelectSources");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1]["options"]["restore_data"], nlohmann::json::parse(R"(["vdtest", 1, "monitors"])"))
        << desktop.logs();
}

TEST(ScreenCast, CursorIsSentBesideThePictureWhereTheDesktopCannotDrawIt) {
    // 1 | 4 = 5 has no embedded bit, so the choice falls to metadata, and the request must carry
    // that mode's bit, 4.
    DesktopPortal desktop(granting(1 | 4));
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto s = screencast::Session::start({});
    ASSERT_TRUE(s) << fmt::format("{:#}", s.error()) << desktop.logs();
    EXPECT_EQ((*s)->cursor_mode(), screencast::CursorMode::Metadata);
    EXPECT_EQ(desktop.calls_of("SelectSources").at(0)["options"].value("cursor_mode", 0), 4);
}

TEST(ScreenCast, EachDesktopsAnswerIsReadAsItGivesIt) {
    // KDE: no place, the output's mode pixels, a virtual output; wlroots:
    // (0,0) and one stream a session, cursor modes hidden and embedded.
    struct Case {
        std::string desktop;
        std::vector<screencast::SharedStream> want;
        uint32_t cursor_sent;
    };
    // All three desktops get the same two outputs below, and the first is 1280x720 in layout but
    // 2560x1440 in pixels, so the size shows which measure was reported. The gnome row has the
    // layout place and size, with type 1 even for the virtual output. The kde row has pixels and
    // no position, with type 4 for the virtual one. The wlroots row keeps only the first stream,
    // moved from x=1280 to 0.
    const std::vector<Case> cases = {
        {"gnome", {{42, std::pair{1280, 0}, std::pair{1280, 720}, 1}, {43, std::pair{0, 0}, std::pair{1280, 720}, 1}}, 2},
        {"kde", {{42, std::nullopt, std::pair{2560, 1440}, 1}, {43, std::nullopt, std::pair{1920, 1080}, 4}}, 2},
        {"wlroots", {{42, std::pair{0, 0}, std::pair{2560, 1440}, 1}}, 2},
    };
    for (const Case& c : cases) {
        DesktopPortal::Options o;
        o.desktop = c.desktop;
        o.streams = {{.node_id = 42, .place = std::array{1280, 0, 1280, 720}, .pixels = std::pair{2560, 1440}},
                     {.node_id = 43, .place = std::array{0, 0, 1280, 720}, .kind = "virtual"}};
        DesktopPortal desktop(o);
        ASSERT_TRUE(desktop.ok()) << desktop.failure();
        // The session is declared after the desktop, so each round destroys it first, while its
        // desktop still exists.
        auto s = screencast::Session::start({});
        ASSERT_TRUE(s) << c.desktop << ": " << fmt::format("{:#}", s.error()) << desktop.logs();
        const auto& got = (*s)->streams();
        // The loop below indexes the expected streams by the count received, so the counts must
        // match before it runs.
        ASSERT_EQ(got.size(), c.want.size()) << c.desktop;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].node_id, c.want[i].node_id) << c.desktop << " " << i;
            EXPECT_EQ(got[i].position, c.want[i].position) << c.desktop << " " << i;
            EXPECT_EQ(got[i].size, c.want[i].size) << c.desktop << " " << i;
            EXPECT_EQ(got[i].source_type, c.want[i].source_type) << c.desktop << " " << i;
        }
        EXPECT_EQ(desktop.calls_of("SelectSources").at(0)["options"].value("cursor_mode", 0), c.cursor_sent);
        // wlroots keeps no choice.
        EXPECT_EQ((*s)->restore_token().has_value(), c.desktop != "wlroots") << c.desktop << desktop.logs();
    }
}

TEST(ScreenCast, ACursorModeIsSentOnlyWhereOneIsOffered) {
    DesktopPortal desktop(granting(0));
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto s = screencast::Session::start({});
    ASSERT_TRUE(s) << fmt::format("{:#}", s.error()) << desktop.logs();
    EXPECT_FALSE(desktop.calls_of("SelectSources").at(0)["options"].contains("cursor_mode"));
    // With nothing offered, no mode is chosen and the key is left out, yet the session still
    // reports a definite mode, Hidden.
    EXPECT_EQ((*s)->cursor_mode(), screencast::CursorMode::Hidden);
}

TEST(ScreenCast, RefusedAndCancelledDialogsEndTheStart) {
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"refuse", screencast::kRefused},
        {"cancel", screencast::kCancelled},
        {"fail", screencast::kRefused},  // the backend's own failure: the frontend's 2
    };
    DesktopPortal desktop(granting());
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    for (const auto& [answer, kind] : cases) {
        // One desktop serves all the rounds, so the answer has to be changed before each start.
        desktop.set_answer(answer);
        auto s = screencast::Session::start({});
        ASSERT_FALSE(s) << answer;
        EXPECT_EQ(s.error().kind(), kind) << answer << ": " << fmt::format("{:#}", s.error());
    }
    // Three starts must leave exactly three Start calls: each attempt got as far as the dialog,
    // and none was retried.
    EXPECT_EQ(desktop.calls_of("Start").size(), cases.size());
}

TEST(ScreenCast, ADialogLeftOpenEndsWhenTheCallerGivesUp) {
    DesktopPortal::Options o = granting();
    o.answer = "hold";
    DesktopPortal desktop(o);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    screencast::Options asked;
    // This turns true only once the backend has recorded Start, so the caller gives up while the
    // dialog is open and not before it was asked for.
    asked.cancelled = [&] { return !desktop.calls_of("Start").empty(); };
    auto s = screencast::Session::start(asked);
    ASSERT_FALSE(s);
    // The caller giving up has a kind of its own, apart from kCancelled, which stands for the user
    // dismissing the dialog.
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
        // ok() must hold even with the frontend or the screen-cast part switched off, so a failure
        // to set up the test is not mistaken for a missing portal.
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
    // Atomic because the handler may run on another thread while this one polls the count.
    std::atomic<int> ended{0};
    (*s)->on_closed([&] { ++ended; });
    EXPECT_FALSE((*s)->closed());
    auto n = desktop.end_sessions();
    ASSERT_TRUE(n) << fmt::format("{:#}", n.error());
    EXPECT_EQ(*n, 1u);
    ASSERT_TRUE(vd_test::wait_until([&] { return ended.load() > 0; }, 20s)) << desktop.logs();
    // The wait above watches only the handler's count, so closed() has to be true already by the
    // time the handler has run.
    EXPECT_TRUE((*s)->closed());
    // A handler set afterwards hears of it at once.
    int late = 0;
    (*s)->on_closed([&] { ++late; });
    // Read without waiting: the late handler must have run inside on_closed itself, which is why a
    // plain int is enough.
    EXPECT_EQ(late, 1);
    // Setting the second handler must not run the first one again.
    EXPECT_EQ(ended.load(), 1);
}
