// The remote capture's pure parts: where the host's bubble goes over the
// shared computer's preview, the bubble picture it sends, and when a
// placement update is worth sending.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "record/remote.hpp"

#include <csignal>
#include <fstream>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

using namespace virodada;
using namespace std::chrono_literals;
using namespace virodada::record::remote;
namespace pc = virodada::persona::capture;

TEST(RemoteBubble, PreviewRegionFollowsTheRemoteVideoOnTheCanvas) {
    PresenceState p;
    p.bubble_rect = record::RemoteRect{0.5f, 0.5f, 0.1f, 0.1f};
    EXPECT_FALSE(preview_region(p, 1920, 1080)) << "no video size yet";
    for (auto size : {std::pair<uint32_t, uint32_t>{1920, 1080}, {1280, 720}}) {
        p.video_size = size;
        auto r = preview_region(p, 1920, 1080);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (pc::CanvasRect{958, 538, 196, 112}));
    }
    p.bubble_rect->w = 0;
    EXPECT_FALSE(preview_region(p, 1920, 1080));
    p.bubble_rect->w = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(preview_region(p, 1920, 1080));
}

TEST(RemoteBubble, PlacementIsOnTheDisplayUnderTheCentre) {
    std::vector<capture::Rect> displays = {{0, 0, 1000, 500}, {1000, 0, 500, 500}};
    pc::Bubble b{1100, 100, 50, nullptr, {}};
    auto p = placement(b, displays);
    ASSERT_TRUE(p);
    EXPECT_FLOAT_EQ(p->x, 0.2f);
    EXPECT_FLOAT_EQ(p->y, 0.2f);
    EXPECT_FLOAT_EQ(p->side, 0.1f);
    b.x = 5000;
    EXPECT_FALSE(placement(b, displays)) << "centre on no display";
    EXPECT_FALSE(placement(std::nullopt, displays));
}

TEST(RemoteBubble, PresenceUpdatesOnlyWhenTheyChange) {
    auto [tx, rx] = ControlQueue::make(kControlQueue);
    LastSent last;
    auto count = [&rx] { return rx.drain().size(); };
    queue_presence_update(tx, last, presence::Bubble{0.1f, 0.1f, 0.2f}, false, true);
    EXPECT_EQ(count(), 1u);
    queue_presence_update(tx, last, presence::Bubble{0.104f, 0.1f, 0.2f}, false, false);
    EXPECT_EQ(count(), 0u) << "a move under 0.005 sends nothing";
    queue_presence_update(tx, last, presence::Bubble{0.11f, 0.1f, 0.2f}, false, false);
    EXPECT_EQ(count(), 1u);
    queue_presence_update(tx, last, std::nullopt, false, false);
    EXPECT_EQ(count(), 1u) << "gone from the displays";
    queue_presence_update(tx, last, std::nullopt, true, false);
    EXPECT_EQ(count(), 1u) << "pause always sends";
    // A full queue keeps the last accepted one, so the next call tries again.
    for (size_t i = 0; i < kControlQueue; ++i) ASSERT_TRUE(tx.try_send(ControlOutbound(presence::HostToRemote(presence::host_to_remote::Bye{}))));
    queue_presence_update(tx, last, presence::Bubble{0.5f, 0.5f, 0.1f}, true, false);
    EXPECT_EQ(count(), kControlQueue);
    queue_presence_update(tx, last, presence::Bubble{0.5f, 0.5f, 0.1f}, true, false);
    EXPECT_EQ(count(), 1u);
}

struct Decoded {
    int width = -1, height = -1;
    std::vector<uint8_t> rgb;
};

Decoded decode_jpeg(const std::vector<uint8_t>& jpeg) {
    Decoded d;
    tjhandle tj = tjInitDecompress();
    int sub = 0, space = 0;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &space) == 0) {
        d.rgb.resize(size_t(d.width) * d.height * 3);
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0) {
            d = {};
        }
    }
    tjDestroy(tj);
    return d;
}

TEST(RemoteBubble, BubblePictureKeepsItsSizeAndIsUnpremultiplied) {
    pc::Image big;
    big.width = 1500;
    big.height = 1000;
    big.pixels.assign(size_t(big.width) * big.height * 4, 0);
    for (size_t i = 0; i < big.pixels.size(); i += 4) {
        big.pixels[i] = 64;  // red 128 at half alpha
        big.pixels[i + 3] = 128;
    }
    auto jpeg = encode_bubble_jpeg(big);
    ASSERT_TRUE(jpeg) << jpeg.error().to_string();
    EXPECT_LE(jpeg->size(), presence::kMaxBubbleBytes);
    auto d = decode_jpeg(*jpeg);
    ASSERT_EQ(d.width, 1500);
    ASSERT_EQ(d.height, 1000);
    EXPECT_NEAR(d.rgb[(size_t(d.height / 2) * d.width + d.width / 2) * 3], 128, 6);

    pc::Image empty;
    EXPECT_EQ(encode_bubble_jpeg(empty).error().message(), "presence bubble has zero size");
}

// Noise does not compress: this picture's JPEG is far over what serve
// takes (2 MiB), so it is refused here rather than sent.
TEST(RemoteBubble, ABubbleJpegOverTheLimitIsRefused) {
    pc::Image noise;
    noise.width = noise.height = 2048;
    noise.pixels.resize(size_t(noise.width) * noise.height * 4);
    uint32_t state = 1;
    for (size_t i = 0; i < noise.pixels.size(); i += 4) {
        for (int k = 0; k < 3; ++k) {
            state = state * 1664525u + 1013904223u;
            noise.pixels[i + k] = uint8_t(state >> 24);
        }
        noise.pixels[i + 3] = 255;
    }
    auto jpeg = encode_bubble_jpeg(noise);
    ASSERT_FALSE(jpeg);
    EXPECT_EQ(jpeg.error().message(), presence::kImageTooLarge);
}

// The greeting's name is the computer's pretty host name, as systemd 252's
// `hostnamectl --pretty` prints it ("%s\n"; an empty line when none is
// set, exit status 1 and a message when hostnamed cannot be reached), else
// the system's host name without ".local".
TEST(RemoteGreeting, HostNameIsThePrettyNameElseTheSystemsOwn) {
    char buf[256] = {};
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    std::string system = buf;
    while (system.ends_with(".local")) system.resize(system.size() - 6);
    if (system.empty()) system = "Linux";
    struct Case {
        std::string name, script, expected;
    } cases[] = {
        {"a pretty name", "printf '%s\\n' \"Ada's Desk \"\n", "Ada's Desk"},
        {"none set", "printf '\\n'\n", system},
        {"no hostnamed",
         "echo 'Failed to connect to bus: Host is down' >&2\nexit 1\n", system},
        {"not valid UTF-8", "printf '\\377\\n'\n", system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vd_test::TempDir bin;
        vd_test::write_file(bin / "hostnamectl", "#!/bin/sh\n[ \"$1\" = --pretty ] || exit 2\n" + c.script);
        std::filesystem::permissions(bin / "hostnamectl", std::filesystem::perms::owner_all);
        vd_test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
        EXPECT_EQ(host_name(), c.expected);
    }
}

}  // namespace

namespace {

// A test may make the remote take's waits shorter, never longer, and a
// stall limit must still come after its notice.
TEST(RemoteWaits, ATestMayOnlyShortenThem) {
    struct Case {
        std::optional<std::string> value;
        std::chrono::seconds first_frame, stall;
    };
    const std::vector<Case> cases = {
        {std::nullopt, kFirstFrameWait, kStallLimit},
        {"4", 4s, kStallLimit},  // not after the notice
        {"8", 8s, 8s},
        {"0", kFirstFrameWait, kStallLimit},
        {"-3", kFirstFrameWait, kStallLimit},
        {"600", kFirstFrameWait, kStallLimit},
        {"8 s", kFirstFrameWait, kStallLimit},
        {"", kFirstFrameWait, kStallLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        vd_test::ScopedEnv first(kTestFirstFrameWait, c.value);
        vd_test::ScopedEnv stall(kTestStallLimit, c.value);
        EXPECT_EQ(first_frame_wait(), std::min(c.first_frame, kFirstFrameWait));
        EXPECT_EQ(stall_limit(), c.stall);
    }
}

}  // namespace
