// A take that records "another computer" which is this one: an `ssh` first
// on PATH runs the remote command here, so our own `virodada serve
// --test-pattern` is the child. What the host sent to serve is recorded on
// the way in and read back with serve's own reader; the file the take wrote
// is decoded and looked at.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "native/writer/probe.hpp"
#include "presence/wire.hpp"
#include "record/record.hpp"
#include "testing/remote_take.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "xtest/x_windows.hpp"

using namespace virodada;
using namespace virodada::record;
using namespace std::chrono_literals;
namespace pc = virodada::persona::capture;
namespace h2r = virodada::presence::host_to_remote;

namespace {

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";

std::string text(const Error& e) { return fmt::format("{:#}", e); }

void write_program(const fs::path& path, const std::string& body) {
    vd_test::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// Every `serve` of ours that streams for this process.
std::vector<pid_t> our_serves() {
    std::vector<pid_t> out;
    const std::string owner = std::to_string(::getpid());
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = vd_test::read_file(e.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(" serve ") != std::string::npos && cmd.find("--owner-pid " + owner + " ") != std::string::npos) {
            out.push_back(std::stoi(name));
        }
    }
    return out;
}

struct Sent {
    std::vector<presence::ControlFrame> frames;
    bool complete = false;  // the input ended where a frame ended
};

// What the host wrote to serve, read as serve reads it.
Sent read_sent(const fs::path& file) {
    const std::string bytes = fs::exists(file) ? vd_test::read_file(file) : std::string();
    size_t at = 0;
    presence::ControlReader reader([&](char* buf, size_t len) -> long {
        const size_t n = std::min(len, bytes.size() - at);
        std::copy_n(bytes.data() + at, n, buf);
        at += n;
        return long(n);
    });
    Sent sent;
    for (;;) {
        presence::ControlFrame f;
        auto r = reader.next_frame(f);
        if (r.status != presence::ReadOutcome::Status::Frame) {
            sent.complete = r.status == presence::ReadOutcome::Status::End;
            return sent;
        }
        sent.frames.push_back(std::move(f));
    }
}

template <class E>
std::vector<const presence::ControlFrame*> all_of(const Sent& s) {
    std::vector<const presence::ControlFrame*> out;
    for (const auto& f : s.frames) {
        if (std::holds_alternative<E>(f.event)) out.push_back(&f);
    }
    return out;
}

std::pair<int, int> jpeg_size(const std::vector<uint8_t>& jpeg) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) != 0) w = h = -1;
    tjDestroy(tj);
    return {w, h};
}

// serve's test pattern on the 320 × 180 canvas: green grows from left to
// right, red from top to bottom. The test desktop has nothing of the kind.
bool is_pattern(const vd_test::Picture& p) {
    const uint8_t* right_top = p.at(305, 8);
    const uint8_t* left_bottom = p.at(12, 170);
    return right_top[1] > 180 && right_top[0] < 70 && left_bottom[0] > 180 && left_bottom[1] < 70;
}

bool is_red(const uint8_t* p) { return p[0] > 180 && p[1] < 90 && p[2] < 90; }

class RemoteTake : public ::testing::Test {
protected:
    void SetUp() override {
        VD_REQUIRE_DISPLAY();
        ASSERT_TRUE(fs::exists(kVirodada)) << "build the virodada target";
        fs::create_directories(tmp / "bin");
        // "ssh": the options and the login are dropped, the remote command
        // runs here.
        write_program(tmp / "bin" / "ssh",
                      "while [ \"$#\" -gt 0 ] && [ \"$1\" != \"--\" ]; do shift; done\nshift\n"
                      "exec /bin/sh -c \"$1\"\n");
        // The program "on the other computer": serve, with the host's input
        // copied into a file on its way in.
        write_program(tmp / "recording-serve",
                      "export ASAN_OPTIONS=detect_leaks=0\ntee '" + (tmp / "sent").string() + "' | '" +
                          kVirodada.string() + "' \"$@\"\n");
        // One that stops reading its input after 64 KiB: the host's next
        // write blocks until the child is gone. serve itself gets an input
        // that never ends, so it streams on.
        write_program(tmp / "deaf-serve",
                      "export ASAN_OPTIONS=detect_leaks=0\nexec 3<&0\nhead -c 65536 <&3 > '" +
                          (tmp / "sent").string() + "' &\nsleep 600 | '" + kVirodada.string() + "' \"$@\"\n");
        // One whose greeting lacks the features: its presence-hello never
        // reaches the host.
        write_program(tmp / "featureless-serve",
                      "export ASAN_OPTIONS=detect_leaks=0\n{ tee '" + (tmp / "sent").string() + "' | '" +
                          kVirodada.string() + "' \"$@\" 2>&1 >&3 | grep --line-buffered -v presence-hello >&2; } 3>&1\n");
        path_.emplace("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));
        ::signal(SIGPIPE, SIG_IGN);  // as the application does
        auto content = x11::content();
        ASSERT_TRUE(content) << text(content.error());
        display_ = content->monitors.front();
    }

    Result<Recording> start(std::optional<pc::BubbleSlot> bubble) {
        Audio audio;
        audio.mic = false;
        audio.system_audio = false;
        audio.effects.loudness = false;
        audio.bubble = std::move(bubble);
        auto grant = TRY(portal::grant());
        // A quarter of the display: 320 × 180 on the test screen.
        frame::Framing framing{frame::Frame::Landscape, frame::CaptureResolution::FullHd, {0.5, 0.5, 0.25}};
        return Recording::start_with_stream(std::move(grant), tmp / "video.mp4", std::move(audio), framing, {},
                                            std::nullopt);
    }

    // A take of the local display switched to the display `program` serves.
    Result<Recording> start_remote(std::optional<pc::BubbleSlot> bubble, const char* program) {
        auto rec = TRY(start(std::move(bubble)));
        local_ = rec.current_display();
        TRY(rec.controls().switch_remote(target(program)));
        return rec;
    }

    // Whether `n` more screen frames went by: the take's own clock.
    static bool frames_pass(const Recording& rec, uint64_t n) {
        const uint64_t until = rec.screen()->frames_captured() + n;
        return vd_test::wait_until([&] { return rec.screen()->frames_captured() >= until; });
    }

    void end_bubble() {
        done_ = true;
        if (window_.joinable()) window_.join();
        done_ = false;
    }

    record::remote::RemoteTarget target(const char* program) const {
        return {"box-key", "box", "me@box", "Test display", (tmp / program).string(), std::nullopt, 0};
    }

    // A bubble window that renews its picture every 50 ms, at fractions of
    // the display.
    void keep_bubble(pc::BubbleSlot slot, std::shared_ptr<const pc::Image> image, double fx, double fy, double side) {
        const double x = display_.x + fx * display_.width, y = display_.y + fy * display_.height;
        const double size = side * display_.width;
        window_ = std::thread([this, slot, image, x, y, size] {
            while (!done_) {
                slot.set(pc::Bubble{x, y, size, image, std::chrono::steady_clock::now()});
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    void TearDown() override { end_bubble(); }

    vd_test::TempDir tmp;
    std::optional<vd_test::ScopedEnv> path_;
    vd_test::ScopedEnv pattern_{"VIRODADA_REMOTE_TEST_PATTERN", "1"};
    x11::Monitor display_;
    std::string local_;  // the local display a remote take began on
    std::atomic<bool> done_{false};
    std::thread window_;
};

std::shared_ptr<pc::Image> solid(uint32_t side, std::array<uint8_t, 4> rgba) {
    auto image = std::make_shared<pc::Image>();
    image->width = image->height = side;
    image->pixels.reserve(size_t(side) * side * 4);
    for (size_t i = 0; i < size_t(side) * side; ++i) image->pixels.insert(image->pixels.end(), rgba.begin(), rgba.end());
    return image;
}

// Local, then the other computer with the host's bubble, then local again.
// serve got the greeting, the bubble's place, pictures of it at the size the
// bubble slot holds, the pause state and the goodbye; the remote stretch of the file
// shows the test pattern with the red bubble at its place.
TEST_F(RemoteTake, RemoteStretchCarriesTheHostsBubbleBothWays) {
    pc::BubbleSlot slot;
    // Over the pattern's green and dark red: a red square stands out.
    constexpr double kFx = 0.55, kFy = 0.25, kSide = 0.12;
    keep_bubble(slot, solid(600, {255, 0, 0, 255}), kFx, kFy, kSide);
    auto rec = start(slot);
    ASSERT_TRUE(rec) << text(rec.error());
    const std::string local = rec->current_display();
    ASSERT_TRUE(vd_test::wait_until([&] { return rec->screen()->frames_captured() >= 5; }));

    const auto began = std::chrono::steady_clock::now();
    auto switched = rec->controls().switch_remote(target("recording-serve"));
    ASSERT_TRUE(switched) << text(switched.error());
    // Pictures of the bubble reach serve once it has said it shows them.
    ASSERT_TRUE(vd_test::wait_until([&] { return all_of<h2r::Bubble>(read_sent(tmp / "sent")).size() >= 3; }, 30s))
        << read_sent(tmp / "sent").frames.size() << " events";
    // The other screen (the same X server here) shows the host's picture in
    // serve's preview, at the bubble's place.
    const int sx = int(display_.x + (kFx + kSide / 2) * display_.width);
    const int sy = int(display_.y + kFy * display_.height + kSide / 2 * display_.width);
    EXPECT_TRUE(vd_test::wait_until([&] {
        auto grabber = x11::Grabber::open();
        if (!grabber) return false;
        x11::GrabSettings at;
        at.source = {double(sx), double(sy), 1, 1};
        at.shows_cursor = false;
        auto f = (*grabber)->grab(at, 0);
        return f && f->data[2] > 180 && f->data[1] < 90 && f->data[0] < 90;  // BGRX
    })) << "no red preview at " << sx << "," << sy;
    ASSERT_TRUE(rec->controls().pause());
    ASSERT_TRUE(rec->controls().resume());
    // Long enough on the remote display for the file to hold some of it.
    ASSERT_TRUE(frames_pass(*rec, 45));
    EXPECT_FALSE(rec->poll_remote_status());

    auto back = rec->controls().switch_display(local);
    ASSERT_TRUE(back) << text(back.error());
    const double remote_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // serve ends with the capture; the switch does not wait for it.
    EXPECT_TRUE(vd_test::wait_until([&] { return our_serves().empty(); }, 30s)) << "serve ends with the capture";
    ASSERT_TRUE(frames_pass(*rec, 10));
    EXPECT_FALSE(rec->poll_remote_status()) << "a capture switched away from reports nothing later";
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());

    // What serve was sent, in order.
    Sent sent = read_sent(tmp / "sent");
    EXPECT_TRUE(sent.complete) << "the input ends after a whole event";
    ASSERT_GE(sent.frames.size(), 5u);
    EXPECT_EQ(sent.frames.front().event,
              presence::HostToRemote(h2r::Hello{std::string(presence::kProtocol), record::remote::host_name(), "Test display"}));
    EXPECT_EQ(sent.frames.back().event, presence::HostToRemote(h2r::Bye{}));
    auto presences = all_of<h2r::Presence>(sent);
    ASSERT_GE(presences.size(), 3u) << "the first one, the pause and the resume";
    const auto& first = std::get<h2r::Presence>(presences.front()->event);
    ASSERT_TRUE(first.bubble);
    EXPECT_NEAR(first.bubble->x, kFx, 1e-3);
    EXPECT_NEAR(first.bubble->y, kFy, 1e-3);
    EXPECT_NEAR(first.bubble->side, kSide, 1e-3);
    EXPECT_FALSE(first.paused);
    std::vector<bool> pauses;
    for (auto* f : presences) pauses.push_back(std::get<h2r::Presence>(f->event).paused);
    EXPECT_NE(std::find(pauses.begin(), pauses.end(), true), pauses.end());
    EXPECT_FALSE(pauses.back()) << "resumed";
    auto bubbles = all_of<h2r::Bubble>(sent);
    // At most one picture per 67 ms.
    EXPECT_LE(double(bubbles.size()), remote_secs / 0.067 + 1);
    for (auto* f : bubbles) {
        EXPECT_EQ(std::get<h2r::Bubble>(f->event).bytes, f->payload.size());
        EXPECT_EQ(jpeg_size(f->payload), (std::pair{600, 600})) << "the 600 px bubble is sent at its own size";
    }

    // The file: the remote stretch has the pattern with the bubble over it.
    auto pictures = vd_test::decode_video(tmp / "video.mp4", 0, 1000);
    ASSERT_FALSE(pictures.empty());
    const int cx = int((kFx + kSide / 2) * 320), cy = int(kFy * 180 + kSide * 320 / 2);
    size_t remote = 0, with_bubble = 0;
    for (const auto& p : pictures) {
        if (!is_pattern(p)) continue;
        ++remote;
        if (is_red(p.at(cx, cy))) ++with_bubble;
        EXPECT_FALSE(is_red(p.at(40, 40))) << "away from the bubble at " << p.time;
    }
    EXPECT_GE(remote, 10u);
    // The bubble's first place may miss a frame or two while serve moves
    // its preview there.
    EXPECT_GE(with_bubble, remote * 9 / 10) << with_bubble << " of " << remote;
    EXPECT_FALSE(is_pattern(pictures.back())) << "local at the end";
}

// A serve that stops reading its input: the host's writes block, nothing
// piles up without bound, and leaving the remote display returns at once
// (the main thread calls it): the child's grace time is waited for on a
// thread of its own, and the stop reaps it; the take keeps going and saves.
TEST_F(RemoteTake, ARemoteThatStopsReadingDoesNotHoldTheTake) {
    pc::BubbleSlot slot;
    // Noise does not compress: each picture alone is larger than a pipe
    // holds.
    auto noise = solid(512, {0, 0, 0, 255});
    std::mt19937 random(7);
    for (size_t i = 0; i < noise->pixels.size(); i += 4) {
        for (int k = 0; k < 3; ++k) noise->pixels[i + k] = uint8_t(random());
    }
    keep_bubble(slot, noise, 0.4, 0.4, 0.1);
    auto rec = start_remote(slot, "deaf-serve");
    ASSERT_TRUE(rec) << text(rec.error());
    // The reading end has taken its 64 KiB: a picture is under way and the
    // rest of it has nowhere to go.
    ASSERT_TRUE(vd_test::wait_until(
        [&] { return fs::exists(tmp / "sent") && fs::file_size(tmp / "sent") == 65536; }, 30s));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(rec->controls().pause());
        ASSERT_TRUE(rec->controls().resume());
    }
    EXPECT_FALSE(rec->poll_remote_status()) << "the stream itself goes on";

    auto back = rec->controls().switch_display(local_);
    ASSERT_TRUE(back) << text(back.error());
    // The deaf child lives out its 2 s of grace after the switch returned.
    EXPECT_FALSE(our_serves().empty()) << "the switch waited for the remote child";
    EXPECT_FALSE(rec->poll_remote_status()) << "the killed stream's end is not reported";
    ASSERT_TRUE(frames_pass(*rec, 5));
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());
    EXPECT_TRUE(vd_test::wait_until([&] { return our_serves().empty(); }, 30s)) << "the stop reaps the child";

    // A later capture in the same process still sends pictures: the count
    // of pictures under way was given back when the writer ended.
    pc::BubbleSlot red;
    end_bubble();
    keep_bubble(red, solid(64, {255, 0, 0, 255}), 0.5, 0.5, 0.1);
    fs::remove(tmp / "sent");
    fs::remove(tmp / "video.mp4");
    auto again = start_remote(red, "recording-serve");
    ASSERT_TRUE(again) << text(again.error());
    EXPECT_TRUE(vd_test::wait_until([&] { return !all_of<h2r::Bubble>(read_sent(tmp / "sent")).empty(); }, 30s));
    auto saved = Recording::stop(std::move(*again));
    ASSERT_TRUE(saved) << text(saved.error());
}

// Without a camera bubble serve hears the greeting, the place "none" once
// and at every pause and resume, and the goodbye; never a picture.
TEST_F(RemoteTake, ATakeWithoutABubbleSendsNoPictures) {
    auto rec = start_remote(std::nullopt, "recording-serve");
    ASSERT_TRUE(rec) << text(rec.error());
    ASSERT_TRUE(vd_test::wait_until([&] { return all_of<h2r::Presence>(read_sent(tmp / "sent")).size() == 1; }));
    ASSERT_TRUE(rec->controls().pause());
    ASSERT_TRUE(rec->controls().resume());
    ASSERT_TRUE(rec->controls().switch_display(local_));
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());

    Sent sent = read_sent(tmp / "sent");
    std::vector<presence::HostToRemote> events;
    for (const auto& f : sent.frames) events.push_back(f.event);
    const std::vector<presence::HostToRemote> expected = {
        h2r::Hello{std::string(presence::kProtocol), record::remote::host_name(), "Test display"},
        h2r::Presence{std::nullopt, false}, h2r::Presence{std::nullopt, true}, h2r::Presence{std::nullopt, false},
        h2r::Bye{}};
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(sent.complete);
}

// A serve that has not said it shows the bubble gets its place, never its
// pictures.
TEST_F(RemoteTake, NoPicturesToAServeThatDidNotAskForThem) {
    pc::BubbleSlot slot;
    keep_bubble(slot, solid(64, {255, 0, 0, 255}), 0.5, 0.5, 0.1);
    auto rec = start_remote(slot, "featureless-serve");
    ASSERT_TRUE(rec) << text(rec.error());
    // The remote stretch has passed many chances to send a picture.
    ASSERT_TRUE(frames_pass(*rec, 30));
    ASSERT_TRUE(rec->controls().switch_display(local_));
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());

    Sent sent = read_sent(tmp / "sent");
    auto presences = all_of<h2r::Presence>(sent);
    ASSERT_FALSE(presences.empty());
    EXPECT_TRUE(std::get<h2r::Presence>(presences.front()->event).bubble);
    EXPECT_TRUE(all_of<h2r::Bubble>(sent).empty());
}

// A picture that cannot be encoded is skipped; the pictures after it still
// go.
TEST_F(RemoteTake, APictureThatCannotBeEncodedIsSkipped) {
    pc::BubbleSlot slot;
    keep_bubble(slot, std::make_shared<pc::Image>(), 0.5, 0.5, 0.1);
    auto rec = start_remote(slot, "recording-serve");
    ASSERT_TRUE(rec) << text(rec.error());
    ASSERT_TRUE(frames_pass(*rec, 30));
    EXPECT_TRUE(all_of<h2r::Bubble>(read_sent(tmp / "sent")).empty());
    end_bubble();
    keep_bubble(slot, solid(64, {255, 0, 0, 255}), 0.5, 0.5, 0.1);
    EXPECT_TRUE(vd_test::wait_until([&] { return !all_of<h2r::Bubble>(read_sent(tmp / "sent")).empty(); }));
    ASSERT_TRUE(rec->controls().switch_display(local_));
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());
    const Sent sent = read_sent(tmp / "sent");
    for (auto* f : all_of<h2r::Bubble>(sent)) EXPECT_EQ(jpeg_size(f->payload), (std::pair{64, 64}));
}

// A serve that stays connected and stops sending pictures for 10 s: the
// take says so as the silence grows, says nothing more once pictures come
// again, and its video is as long as the time it recorded: a stalled pipe
// never stretches it.
TEST_F(RemoteTake, AStalledRemoteIsNoticedAndTheNoticeClearsWhenItResumes) {
    const auto begun = std::chrono::steady_clock::now();
    auto rec = start_remote(std::nullopt, "recording-serve");
    ASSERT_TRUE(rec) << text(rec.error());
    std::vector<pid_t> serves;
    ASSERT_TRUE(vd_test::wait_until([&] { return !(serves = our_serves()).empty(); }));
    EXPECT_FALSE(rec->poll_remote_notice()) << "pictures arrive";
    struct Resumed {
        const std::vector<pid_t>& pids;
        ~Resumed() {
            for (pid_t p : pids) ::kill(p, SIGCONT);
        }
    } resumed{serves};
    for (pid_t p : serves) ::kill(p, SIGSTOP);
    std::vector<std::string> said;
    auto until_said = [&](const std::string& text, std::chrono::seconds limit) {
        return vd_test::wait_until(
            [&] {
                if (auto n = rec->poll_remote_notice()) said.push_back(*n);
                return !said.empty() && said.back() == text;
            },
            limit);
    };
    const bool noticed = until_said("No picture from box for 5 s", 20s) && until_said("No picture from box for 10 s", 20s);
    for (pid_t p : serves) ::kill(p, SIGCONT);
    ASSERT_TRUE(noticed) << (said.empty() ? "nothing" : said.back());
    EXPECT_TRUE(until_said("", 20s)) << said.back();
    EXPECT_FALSE(rec->poll_remote_status()) << "a stall shorter than the limit does not end the remote part";
    // The take ends when it is asked to; the way back from the remote
    // display comes after.
    rec->mark_end();
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_TRUE(rec->controls().switch_display(local_));
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());
    const double length = double(stats->duration.secs) + stats->duration.nanos / 1e9;
    EXPECT_LE(length, recorded + 0.1);
    // Less only the take's start, before its first picture.
    EXPECT_GE(length, recorded - 3.0);
    EXPECT_NEAR(vd_test::duration_of(stats->path), length, 0.1);
}

// What the other side says before it goes away is what the switch reports,
// whatever the order in which its two streams end.
TEST_F(RemoteTake, ASwitchThatFailsSaysWhatTheOtherSideReported) {
    struct Case {
        const char* says;  // serve's standard error, then it exits
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"event":"error","message":"display 3 not found"}\n{"event":"needs-grant","message":"later"}\n)",
         "Remote stream from box failed: display 3 not found"},
        {R"({"event":"needs-grant","message":"screen sharing is off"}\n)",
         "Remote stream from box needs grant: screen sharing is off"},
        {"error: unexpected argument '--owner-pid' found\n",
         "Remote stream from box failed: Virodada on box is an older version than this one. Update it there, then "
         "check again."},
        {"", "Remote stream from box ended before first frame"},
    };
    auto rec = start(std::nullopt);
    ASSERT_TRUE(rec) << text(rec.error());
    for (const auto& c : cases) {
        write_program(tmp / "failing-serve", std::string("printf '") + c.says + "' >&2\n");
        // A few times each: the end of its output and of its standard error
        // race on every run.
        for (int i = 0; i < 3; ++i) {
            auto switched = rec->controls().switch_remote(target("failing-serve"));
            ASSERT_FALSE(switched);
            EXPECT_EQ(switched.error().message(), c.expected);
            EXPECT_FALSE(rec->poll_remote_status());
        }
    }

    // A line far over the limit (and more than a pipe holds) is skipped,
    // and what follows it is still read.
    write_program(tmp / "failing-serve",
                  "head -c 100000 /dev/zero | tr '\\0' x >&2\n"
                  "printf '\\n%s\\n' '{\"event\":\"error\",\"message\":\"after the long line\"}' >&2\n");
    {
        auto switched = rec->controls().switch_remote(target("failing-serve"));
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error().message(), "Remote stream from box failed: after the long line");
    }

    // No `ssh` to run at all.
    {
        fs::create_directories(tmp / "empty");
        vd_test::ScopedEnv no_ssh("PATH", (tmp / "empty").string());
        auto switched = rec->controls().switch_remote(target("failing-serve"));
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error().message(), "connect to box");
        EXPECT_NE(text(switched.error()), "connect to box") << "the system's reason comes with it";
    }
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());
}

// A serve that starts and then sends nothing: the switch gives up after its
// wait (made short for the test), and the child is gone within its grace
// time after that.
TEST_F(RemoteTake, ARemoteThatSendsNoFrameIsGivenUpAndEnded) {
    write_program(tmp / "silent-serve",
                  "echo $$ > '" + (tmp / "silent.pid").string() +
                      "'\nprintf '%s\\n' '{\"event\":\"started\",\"width\":320,\"height\":180,\"fps\":30,"
                      "\"encoder\":\"x\"}' >&2\nexec sleep 601\n");
    constexpr auto wait = 4s;
    vd_test::ScopedEnv shorter(record::remote::kTestFirstFrameWait, std::to_string(wait.count()));
    ASSERT_EQ(record::remote::first_frame_wait(), wait);
    auto rec = start(std::nullopt);
    ASSERT_TRUE(rec) << text(rec.error());
    const auto began = std::chrono::steady_clock::now();
    auto switched = rec->controls().switch_remote(target("silent-serve"));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().message(), fmt::format("No remote frame arrived within {}s", wait.count()));
    EXPECT_GE(took, wait);
    EXPECT_LT(took, wait + record::remote::kChildExitWait + 8s);
    // The child is waited for off the caller's thread, so it may still be
    // in its grace time when the switch returns. Known by its own id: other
    // runs of this test on the machine have sleeps of their own.
    const std::string pid = vd_test::read_file(tmp / "silent.pid");
    ASSERT_FALSE(pid.empty());
    const auto sleeping = [&] {
        return vd_test::read_file(fs::path("/proc") / pid.substr(0, pid.find('\n')) / "cmdline") ==
               std::string("sleep") + '\0' + "601" + '\0';
    };
    EXPECT_TRUE(vd_test::wait_until([&] { return !sleeping(); }, record::remote::kChildExitWait + 8s))
        << "the child is ended";
    EXPECT_FALSE(rec->poll_remote_status());
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << text(stats.error());
}

}  // namespace
