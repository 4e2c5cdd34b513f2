// `virodada serve` as the host runs it: a subprocess on a private X server
// with a window manager, its standard output read back with ffprobe, its
// standard error read as presence events, its standard input driven as the
// host would, and the screen itself photographed for the indicator.
#include <signal.h>
#include <turbojpeg.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sys/child.hpp"
#include "base/sys/sys.hpp"
#include "platform/x11/x11.hpp"
#include "presence/wire.hpp"
#include "testing/desktop.hpp"
#include "testing/local_user.hpp"
#include "testing/signed_in_desktop.hpp"
#include "testing/wait.hpp"

namespace {

using namespace std::chrono_literals;
using virodada::sys::Stdio;
namespace presence = virodada::presence;
namespace fs = std::filesystem;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";
constexpr uint8_t kTeal[3] = {0, 211, 178};
constexpr uint8_t kAmber[3] = {244, 184, 71};

vd_test::Desktop* desktop = nullptr;

class ServeProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop = new vd_test::Desktop(); }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    void SetUp() override {
        if (desktop->failure()) GTEST_SKIP() << *desktop->failure();
    }

    // Starts serve with its input on a pipe, its output and error in files.
    void start(std::vector<std::string> args, std::vector<virodada::sys::EnvChange> env = {}) {
        args.insert(args.begin(), {kVirodada.string(), "serve"});
        env.push_back({"DISPLAY", desktop->display()});
        auto c = virodada::sys::Child::start(
            args, {.in = Stdio::pipe(), .out = Stdio::file(dir_.path() / "out.h264"),
                   .err = Stdio::file(dir_.path() / "err"), .env = env});
        ASSERT_TRUE(c) << c.error().to_string();
        child_ = std::move(*c);
    }
    std::string err() const { return vd_test::read_file(dir_.path() / "err"); }
    fs::path video() const { return dir_.path() / "out.h264"; }
    size_t video_bytes() const { return fs::exists(video()) ? fs::file_size(video()) : 0; }

    // The presence events written so far, in order.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(err());
        for (std::string line; std::getline(in, line);) {
            auto d = presence::decode_serve_to_host(line);
            if (d.status == presence::Decoded<presence::ServeToHost>::Status::Event) {
                out.push_back(nlohmann::json::parse(line));
            }
        }
        return out;
    }
    std::optional<nlohmann::json> wait_event(const std::string& tag, size_t nth = 0, std::chrono::milliseconds limit = 30s) {
        std::optional<nlohmann::json> found;
        vd_test::wait_until(
            [&] {
                size_t seen = 0;
                for (auto& e : events()) {
                    if (e["event"] == tag && seen++ == nth) {
                        found = e;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    void send(const std::string& bytes) {
        ASSERT_TRUE(virodada::sys::write_all(child_.stdin_pipe().get(), bytes));
    }
    int finish(std::chrono::milliseconds limit = 30s) {
        auto st = child_.wait_for(limit);
        if (!st || !*st) return -1;
        return (*st)->shell_code();
    }

    vd_test::TempDir dir_;
    virodada::sys::Child child_;
};

// One picture of a root-window rectangle, as B, G, R bytes per pixel.
std::optional<virodada::capture::VideoFrame> shot(int x, int y, int w, int h) {
    auto g = virodada::x11::Grabber::open({desktop->display()});
    if (!g) return std::nullopt;
    virodada::x11::GrabSettings s;
    s.source = {double(x), double(y), double(w), double(h)};
    s.shows_cursor = false;
    auto f = (*g)->grab(s, 0);
    if (!f) return std::nullopt;
    return *f;
}
bool pixel_is(int x, int y, const uint8_t (&rgb)[3]) {
    auto f = shot(x, y, 1, 1);
    return f && f->data[0] == rgb[2] && f->data[1] == rgb[1] && f->data[2] == rgb[0];
}

std::string jpeg(int w, int h, uint8_t grey) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3, grey);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
    std::string bytes(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}
std::string bubble_event(const std::string& payload) {
    return presence::host_form(presence::host_to_remote::Bubble{payload.size()}) + "\n" + payload;
}
std::string presence_event(std::optional<presence::Bubble> b, bool paused) {
    return presence::host_form(presence::host_to_remote::Presence{b, paused}) + "\n";
}

// ffprobe's view of the first video stream of a raw H.264 file.
nlohmann::json probe(const fs::path& file) {
    auto out = vd_test::run_tool({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_streams", "-of",
                                  "json", file.string()});
    if (!out) return {};
    auto j = nlohmann::json::parse(*out, nullptr, false);
    return j.is_object() && !j["streams"].empty() ? j["streams"][0] : nlohmann::json{};
}

TEST_F(ServeProcess, RefusesBadOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--display", "1", "--fps", "0"}, 1, "--fps must be at least 1\n"},
        {{"--list-displays", "--fps", "0", "--max-size", "1x"}, 1, "--fps must be at least 1\n"},
        {{"--display", "0", "--max-size", "1280x0"}, 1, "--max-size must look like 2560x1440\n"},
        {{"--display", "0", "--bitrate", "0"}, 1, "--bitrate must be at least 1\n"},
        {{"--grant", "--display", "0"}, 1, "--list-displays cannot be combined with --display\n"},
        {{}, 1, "--display is required unless --list-displays or --grant is set\n"},
        {{"--display", "0", "--encoder", "libx264"}, 1,
         "{\"event\":\"error\",\"message\":\"This computer uses its built-in libx264 encoder\"}\n"},
        {{"--display", "1"}, 1, "{\"event\":\"error\",\"message\":\"Shared display is unavailable\"}\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kVirodada.string(), "serve"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = virodada::sys::run_to_completion(argv, {.in = Stdio::null()});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status.shell_code(), c.status) << c.args.size();
        // The streaming refusals come after the indicator's own lines.
        std::string last = r->err.substr(r->err.rfind('\n', r->err.size() - 2) == std::string::npos
                                             ? 0
                                             : r->err.rfind('\n', r->err.size() - 2) + 1);
        EXPECT_EQ(last, c.err) << r->err;
        EXPECT_TRUE(r->out.empty());
    }
}

TEST_F(ServeProcess, ListsDisplaysOrAsksForAccess) {
    auto r = virodada::sys::run_to_completion({kVirodada.string(), "serve", "--list-displays"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.shell_code(), 0) << r->err;
    auto list = nlohmann::json::parse(r->out);
    ASSERT_EQ(list.size(), 1u) << r->out;
    EXPECT_EQ(list[0]["index"], 0);
    EXPECT_EQ(list[0]["width"], 1280);
    EXPECT_EQ(list[0]["height"], 800);

    // No other desktop of this user to find: an empty folder of sockets.
    for (const char* mode : {"--list-displays", "--grant"}) {
        auto denied = virodada::sys::run_to_completion(
            {kVirodada.string(), "serve", mode},
            {.env = {{"DISPLAY", ":9999"}, {virodada::x11::kSocketDirEnv, dir_.path().string()}}});
        ASSERT_TRUE(denied);
        EXPECT_EQ(denied->status.shell_code(), 3);
        auto line = nlohmann::json::parse(denied->err.substr(denied->err.rfind('{')));
        EXPECT_EQ(line["event"], "needs-grant");
        // The reason comes with it: the display DISPLAY names does not open.
        EXPECT_NE(line["message"].get<std::string>().find("cannot open X display :9999"), std::string::npos) << line;
        EXPECT_TRUE(denied->out.empty());
    }
    // Inside a Wayland session the X server beside it is no picture of the
    // desktop: serve says so instead of sharing it.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}}) {
        auto wayland = virodada::sys::run_to_completion({kVirodada.string(), "serve", "--list-displays"},
                                                        {.env = {{name, value}}});
        ASSERT_TRUE(wayland);
        EXPECT_EQ(wayland->status.shell_code(), 3) << name;
        auto line = nlohmann::json::parse(wayland->err.substr(wayland->err.rfind('{')));
        EXPECT_EQ(line["event"], "needs-grant");
        EXPECT_NE(line["message"].get<std::string>().find("this build shares X11 desktops only"), std::string::npos)
            << line;
        EXPECT_TRUE(wayland->out.empty());
    }
}

// The whole road of a session: the stream at the asked size and rate, the
// indicator in its place and colours and absent from the stream, the
// preview following the host, refused images that leave the reader in step,
// pause, and the host's goodbye.
// A bare X server (no -noreset, no client of its own, as a headless user
// starts Xvfb) resets when its last client goes, and closes a connection
// being set up in that moment. Every start still lists its display. Before
// the program kept a connection open across its start, about half of such
// starts failed ("connection error 1"), so a handful of starts shows it.
TEST_F(ServeProcess, EveryStartOnABareServerThatResetsListsItsDisplay) {
    constexpr int kStarts = 12;
    vd_test::Desktop bare(vd_test::Desktop::Options{
        .window_manager = false, .width = 320, .height = 240, .sets_display = false, .resets = true});
    ASSERT_FALSE(bare.failure()) << *bare.failure();
    for (int i = 0; i < kStarts; ++i) {
        auto r = virodada::sys::run_to_completion({kVirodada.string(), "serve", "--list-displays"},
                                                  {.in = Stdio::null(), .env = {{"DISPLAY", bare.display()}}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status.shell_code(), 0) << "start " << i + 1 << " of " << kStarts << ": " << r->err;
        EXPECT_NE(r->out.find("\"width\":320"), std::string::npos) << r->out;
    }
}

TEST_F(ServeProcess, StreamsWithIndicatorAndFollowsTheHost) {
    start({"--display", "0", "--fps", "15", "--max-size", "640x480"});
    auto started = wait_event("started");
    ASSERT_TRUE(started) << err();
    EXPECT_EQ(*started, nlohmann::json::parse(R"({"encoder":"libx264","event":"started","fps":15,"height":400,"width":640})"));
    auto hello = wait_event("presence-hello");
    ASSERT_TRUE(hello) << err();
    EXPECT_EQ((*hello)["features"], nlohmann::json::parse(R"(["boundary","bubble"])"));

    // Strips of 3 pixels inside the display's edges, and the label's dot.
    // Each part is a window of its own, which shows its colour once its own
    // picture is on the screen, some time after the one before.
    auto every_part_is = [](const uint8_t (&colour)[3]) {
        return pixel_is(640, 0, colour) && pixel_is(640, 799, colour) && pixel_is(0, 400, colour) &&
               pixel_is(1279, 400, colour) && pixel_is(11 + 10, 11 + 12, colour);
    };
    EXPECT_TRUE(vd_test::wait_until([&] { return every_part_is(kTeal); }))
        << "not every part of the indicator turned teal within 20 s";
    EXPECT_TRUE(pixel_is(640, 797, kTeal));
    EXPECT_FALSE(pixel_is(640, 796, kTeal));
    EXPECT_FALSE(pixel_is(1276, 400, kTeal));

    send(presence::host_form(presence::host_to_remote::Hello{"virodada-presence/v1", "studio", "Display 1"}) + "\n");
    send(presence_event(presence::Bubble{0.75f, 0.70f, 0.2f}, false));
    auto rect = wait_event("bubble-rect");
    ASSERT_TRUE(rect) << err();
    EXPECT_NEAR((*rect)["x"].get<double>(), 0.75, 0.002);
    EXPECT_NEAR((*rect)["y"].get<double>(), 0.70, 0.003);
    EXPECT_NEAR((*rect)["w"].get<double>(), 0.2, 0.002);
    EXPECT_NEAR((*rect)["h"].get<double>(), 0.32, 0.003);

    // A grey picture of the host's bubble fills the preview at 960+128, 560+128.
    send(bubble_event(jpeg(64, 64, 128)));
    EXPECT_TRUE(vd_test::wait_until([] {
        auto f = shot(1088, 688, 1, 1);
        return f && std::abs(f->data[1] - 128) <= 3;
    })) << err();

    // Dragged by the user: one report once the button is up, at the place
    // the preview was dropped.
    ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", "1088", "688", "mousedown", "1", "mousemove", "1050", "650",
                                           "mousemove", "1000", "600", "mouseup", "1"}));
    auto dragged = wait_event("bubble-rect", 1);
    ASSERT_TRUE(dragged) << err();
    EXPECT_NEAR((*dragged)["x"].get<double>(), (960 - 88) / 1280.0, 0.002);
    EXPECT_NEAR((*dragged)["y"].get<double>(), (560 - 88) / 800.0, 0.003);

    // A bubble larger than the display is refused with a line, and the
    // preview stays as it was.
    send(presence_event(presence::Bubble{0.1f, 0.1f, 100000.f}, false));
    EXPECT_TRUE(vd_test::wait_until([&] {
        return err().find("virodada: presence bubble of side 100000 refused: ") != std::string::npos;
    })) << err();
    auto grey = [](int x, int y) {
        auto f = shot(x, y, 1, 1);
        return f && std::abs(f->data[1] - 128) <= 3;
    };
    EXPECT_TRUE(grey(1000, 600)) << "the preview left its place";

    // Refused images: too many pixels (reported once), too many bytes
    // (skipped whole, though full of goodbyes), and serving goes on.
    send(bubble_event(jpeg(4096, 16, 200)));
    send(bubble_event(jpeg(4096, 16, 200)));
    std::string byes;
    while (byes.size() <= presence::kMaxBubbleBytes) byes += "{\"event\":\"bye\"}\n";
    send(bubble_event(byes));
    send(presence_event(presence::Bubble{0.1f, 0.1f, 0.2f}, true));
    auto moved = wait_event("bubble-rect", 2);
    ASSERT_TRUE(moved) << err();
    EXPECT_NEAR((*moved)["x"].get<double>(), 0.1, 0.002);
    EXPECT_NE(err().find("virodada: presence bubble decode failed: "), std::string::npos);
    EXPECT_EQ(err().find("decode failed", err().find("decode failed") + 1), std::string::npos);
    EXPECT_NE(err().find("virodada: presence control parse failed: presence image is too large"), std::string::npos);

    // Paused: every part turns amber, each in its own window.
    EXPECT_TRUE(vd_test::wait_until([&] { return every_part_is(kAmber); }))
        << "not every part of the indicator turned amber within 20 s";

    // No bubble on the host: the preview (now at 128, 80) goes away.
    auto grey_at_preview = [] {
        auto f = shot(256, 208, 1, 1);
        return f && std::abs(f->data[1] - 128) <= 3;
    };
    EXPECT_TRUE(vd_test::wait_until(grey_at_preview));
    send(presence_event(std::nullopt, true));
    EXPECT_TRUE(vd_test::wait_until([&] { return !grey_at_preview(); }));

    // A quick machine gets through the steps above in under a second; the
    // host says goodbye once more than five pictures have reached it.
    const auto pictures = [&] {
        auto got = probe(video());
        return got.is_object() ? std::stoi(got.value("nb_read_frames", "0")) : 0;
    };
    EXPECT_TRUE(vd_test::wait_until([&] { return pictures() > 5; }, 30s)) << err();
    send(presence::host_form(presence::host_to_remote::Bye{}) + "\n");
    EXPECT_EQ(finish(), 0) << err();

    auto s = probe(video());
    EXPECT_EQ(s["codec_name"], "h264") << s.dump();
    EXPECT_EQ(s["width"], 640);
    EXPECT_EQ(s["height"], 400);
    EXPECT_EQ(s["r_frame_rate"], "15/1");
    EXPECT_GT(std::stoi(s.value("nb_read_frames", "0")), 5);

    // The indicator is painted out of the served picture: the last frame's
    // top row and the preview's place show no indicator colour.
    auto frame = vd_test::run_tool({"ffmpeg", "-v", "error", "-f", "h264", "-i", video().string(), "-vf",
                                    "reverse,select=eq(n\\,0)", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                    "rgb24", "-"});
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 640u * 400 * 3);
    auto near = [&](int x, int y, const uint8_t (&c)[3]) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(frame->data()) + (size_t(y) * 640 + x) * 3;
        return std::abs(p[0] - c[0]) < 40 && std::abs(p[1] - c[1]) < 40 && std::abs(p[2] - c[2]) < 40;
    };
    EXPECT_FALSE(near(320, 0, kAmber));
    EXPECT_FALSE(near(639, 200, kAmber));
    EXPECT_FALSE(near(10, 11, kAmber));
}

// Closing the input ends a session, a terminate request too; a paired host
// gets the stream only once every part of the indicator is on the screen.
TEST_F(ServeProcess, StopsOnEndOfInputAndSignal) {
    start({"--display", "0", "--fps", "10", "--max-size", "320x200"}, {{"VIRODADA_PAIRED_HOST", "Desk Mac"}});
    auto started = wait_event("started");
    ASSERT_TRUE(started) << err();
    auto evs = events();
    ASSERT_GE(evs.size(), 2u);
    EXPECT_EQ(evs[0]["event"], "presence-hello") << err();
    EXPECT_TRUE(vd_test::wait_until([this] { return video_bytes() > 0; }));
    child_.stdin_pipe().reset();
    EXPECT_EQ(finish(), 0) << err();

    // The synthetic picture in place of the screen, stopped by a signal.
    start({"--display", "0", "--fps", "10", "--max-size", "320x200", "--test-pattern"});
    ASSERT_TRUE(wait_event("started")) << err();
    EXPECT_TRUE(vd_test::wait_until([this] { return video_bytes() > 0; }));
    ASSERT_TRUE(child_.signal(SIGTERM));
    EXPECT_EQ(finish(), 0) << err();
    auto s = probe(video());
    EXPECT_EQ(s.value("width", 0), 320) << s.dump();
    EXPECT_EQ(s.value("height", 0), 200);
}

// Without a window: a paired host is refused; others are served headless
// after a line that says the indicator is unavailable.
TEST_F(ServeProcess, NoWindowNoStreamForAPairedHost) {
    // Mesa finds no GL driver, so no window can open; the screen can still
    // be captured.
    std::vector<virodada::sys::EnvChange> broken{{"LIBGL_DRIVERS_PATH", "/nonexistent"}};
    {
        auto env = broken;
        env.push_back({"VIRODADA_PAIRED_HOST", "Desk"});
        start({"--display", "0", "--max-size", "320x200"}, env);
        EXPECT_EQ(finish(), 1) << err();
        auto last = events().back();
        EXPECT_EQ(last["event"], "error");
        EXPECT_TRUE(last["message"].get<std::string>().starts_with("Cannot share without a visible recording indicator: "))
            << last.dump();
        EXPECT_EQ(video_bytes(), 0u);
    }
    start({"--display", "0", "--max-size", "320x200"}, broken);
    ASSERT_TRUE(wait_event("started")) << err();
    EXPECT_NE(err().find("virodada: presence unavailable: "), std::string::npos);
    EXPECT_TRUE(vd_test::wait_until([this] { return video_bytes() > 0; }));
    EXPECT_EQ(wait_event("presence-hello", 0, 0ms), std::nullopt);
    send(presence::host_form(presence::host_to_remote::Bye{}) + "\n");
    EXPECT_EQ(finish(), 0) << err();
}

// A stopped X server accepts a connection and never answers: serve gives it
// up within its deadline, says why, and ends, whether DISPLAY names it or
// the search meets it.
TEST_F(ServeProcess, AStoppedXServerEndsTheListingWithItsReason) {
    vd_test::SignedInDesktop wedged;
    if (wedged.failure()) GTEST_SKIP() << *wedged.failure();
    vd_test::TempDir home;
    ASSERT_TRUE(wedged.write_cookie(home / ".Xauthority"));
    fs::create_directories(home / "sockets");
    wedged.list_in(home / "sockets");
    ASSERT_EQ(::kill(wedged.server_pid(), SIGSTOP), 0);
    struct Cont {
        int pid;
        ~Cont() { ::kill(pid, SIGCONT); }
    } cont{wedged.server_pid()};
    const std::string silent = "the X server on " + wedged.display() + " does not answer";
    for (bool display_set : {true, false}) {
        SCOPED_TRACE(display_set ? "DISPLAY set" : "found by the search");
        std::vector<virodada::sys::EnvChange> env = {{"HOME", home.path().string()},
                                                     {"XAUTHORITY", std::nullopt},
                                                     {virodada::x11::kSocketDirEnv, (home / "sockets").string()},
                                                     {"DISPLAY", std::nullopt}};
        if (display_set) env.back().value = wedged.display();
        const auto began = std::chrono::steady_clock::now();
        auto r = virodada::sys::run_to_completion({kVirodada.string(), "serve", "--list-displays"},
                                                  {.in = Stdio::null(), .env = env});
        // The deadline, twice at most (DISPLAY, then the same server found
        // again is not tried twice), and the program's own start.
        EXPECT_LT(std::chrono::steady_clock::now() - began, virodada::x11::kAnswerDeadline * 2 + 15s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status.shell_code(), 3) << r->err;
        EXPECT_NE(r->err.find(silent), std::string::npos) << r->err;
        EXPECT_TRUE(r->out.empty());
    }
}

// Two ordinary users: the first has a stale X socket file (its server is
// gone), the second holds the abstract socket name libxcb would try first
// for that display. The first user's serve must not reach the second's
// listener, let alone send it its cookie.
TEST_F(ServeProcess, AnotherUsersNameForAStaleDisplayIsNeverReached) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make two users";
    const std::string tag = std::to_string(::getpid() % 100000);
    vd_test::LocalUser first("vdfirst" + tag), second("vdsecond" + tag);
    if (first.uid == 0 || second.uid == 0) GTEST_SKIP() << "useradd failed";
    const int number = 6000 + ::getpid() % 1000;

    vd_test::TempDir world;
    fs::permissions(world.path(), fs::perms::all);
    // The first user's stale socket file and its cookie for that display.
    fs::create_directories(world / "sockets");
    fs::create_directories(world / "home");
    const fs::path stale = world / "sockets" / ("X" + std::to_string(number));
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    ASSERT_TRUE(vd_test::run_tool({"xauth", "-q", "-f", (world / "home/.Xauthority").string(), "add",
                                   ":" + std::to_string(number), ".", "0123456789abcdef0123456789abcdef"}));
    for (const fs::path& p : {stale, world / "home/.Xauthority", world / "home"}) {
        ASSERT_EQ(::chown(p.c_str(), first.uid, first.gid), 0) << p;
    }
    for (const fs::path& p : {world / "sockets"}) fs::permissions(p, fs::perms::all);

    // The second user's listener on the abstract name, writing down every
    // connection it gets and what was sent.
    const fs::path log = world / "listener.log";
    auto listener = virodada::sys::Child::start(
        [&] {
            auto argv = second.as();
            argv.insert(argv.end(),
                        {"/usr/bin/python3", "-c",
                         "import socket, sys\n"
                         "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                         "s.bind('\\0' + sys.argv[1])\n"
                         "s.listen(8)\n"
                         "open(sys.argv[2], 'w').write('ready\\n')\n"
                         "while True:\n"
                         "    c, _ = s.accept()\n"
                         "    c.settimeout(2)\n"
                         "    try:\n"
                         "        n = len(c.recv(4096))\n"
                         "    except OSError:\n"
                         "        n = 0\n"
                         "    open(sys.argv[2], 'a').write('connection %d\\n' % n)\n"
                         "    c.close()\n",
                         "/tmp/.X11-unix/X" + std::to_string(number), log.string()});
            return argv;
        }(),
        {.in = Stdio::null(), .out = Stdio::null(), .err = Stdio::file(world / "listener.err")});
    ASSERT_TRUE(listener) << listener.error().to_string();
    ASSERT_TRUE(vd_test::wait_until([&] { return fs::exists(log); }, 20s)) << vd_test::read_file(world / "listener.err");

    auto argv = first.as();
    argv.insert(argv.end(), {kVirodada.string(), "serve", "--list-displays"});
    auto r = virodada::sys::run_to_completion(
        argv, {.in = Stdio::null(),
               .env = {{"HOME", (world / "home").string()},
                       {"USER", first.name},
                       {"XAUTHORITY", std::nullopt},
                       {"DISPLAY", std::nullopt},
                       {"XDG_RUNTIME_DIR", (world / "run").string()},
                       {"ASAN_OPTIONS", "detect_leaks=0"},
                       {virodada::x11::kSocketDirEnv, (world / "sockets").string()}}});
    listener->kill_and_reap();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.shell_code(), 3) << r->err;
    EXPECT_NE(r->err.find("cannot open X display :" + std::to_string(number)), std::string::npos) << r->err;
    EXPECT_EQ(vd_test::read_file(log), "ready\n") << "a connection reached the other user's listener";
}

}  // namespace
