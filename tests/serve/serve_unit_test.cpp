// The parts of `serve` that need no screen: option values, capture sizes,
// the indicator's geometry, the bubble's circle mask and JPEG limits, the
// presence gate and the Annex B access units.
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "native/serve_encoder/annexb.hpp"
#include "serve/bubble_preview.hpp"
#include "serve/control.hpp"
#include "serve/options.hpp"
#include "serve/presence_ui.hpp"
#include "serve/state.hpp"

namespace {

using namespace virodada;
using namespace virodada::serve;
using namespace std::chrono_literals;

// A plus sign, outer spaces and either case of x are accepted, while a zero, negative, missing or
// third side is refused. 4294967296 is 2^32, one more than a 32-bit unsigned number holds, so that
// size is refused too.
TEST(ServeOptions, MaxSizeText) {
    struct Case {
        const char* text;
        std::optional<Size> size;
    } cases[] = {
        {" 1280 X 720 ", Size{1280, 720}}, {"2560x1440", Size{2560, 1440}}, {"+3x+1", Size{3, 1}},
        {"1280x0", std::nullopt},          {"x720", std::nullopt},          {"+", std::nullopt},
        {"-1x2", std::nullopt},            {"1280", std::nullopt},          {"1280x720x2", std::nullopt},
        {"4294967296x1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_max_size(c.text), c.size) << c.text;
}

// The scale is the smaller of the two side ratios, with no enlarging, and the sides come out even.
// 2560x1600 into 1280x720 gives ratios 0.5 and 0.45, so 0.45 wins: 1152x720. 1024x640 could grow
// by 1.125 but is left alone. 1920x1080 into 3x1 would shrink to about 1.8x1, and the result stops
// at 2x2.
TEST(ServeOptions, CaptureSize) {
    struct Case {
        double w, h;
        std::optional<Size> max;
        Size want;
    } cases[] = {
        {1919, 1079, std::nullopt, {1918, 1078}}, {2560, 1600, Size{1280, 720}, {1152, 720}},
        {1024, 768, Size{1280, 720}, {960, 720}}, {1024, 640, Size{1280, 720}, {1024, 640}},
        {1920, 1080, Size{3, 1}, {2, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(capture_size(c.w, c.h, c.max), c.want) << c.w << "x" << c.h;
}

TEST(IndicatorGeometry, BottomAndRightStripsAreTwiceAsThick) {
    using presence_ui::RectF;
    // The order is top, bottom, left, right. With T = 3 the side strips run from 3 to 897 and so
    // meet the other two without overlapping them: 900 - 3 - 3 = 894.
    auto s = presence_ui::strips({0, 0, 1440, 900});
    EXPECT_EQ(s[0].rect, (RectF{0, 0, 1440, 3}));
    EXPECT_EQ(s[1].rect, (RectF{0, 897, 1440, 6}));
    EXPECT_EQ(s[2].rect, (RectF{0, 3, 3, 894}));
    EXPECT_EQ(s[3].rect, (RectF{1437, 3, 6, 894}));
    // They reach T beyond the display's bottom and right edges.
    auto right = presence_ui::strips({1440, 0, 1280, 800});
    // The display's own origin counts: 1440 + 1280 + 3 = 2723.
    EXPECT_EQ(right[3].rect.x + right[3].rect.width, 2723);
    EXPECT_EQ(right[1].rect.y + right[1].rect.height, 803);
    // Two strips of 3 would overlap on a display 4 points high, so the thickness drops to 2. A 1x1
    // display still gets 1, not 0.
    EXPECT_EQ(presence_ui::strip_thickness({0, 0, 1440, 4}), 2);
    EXPECT_EQ(presence_ui::strip_thickness({0, 0, 1, 1}), 1);
}

TEST(IndicatorGeometry, Label) {
    DisplayBounds d{0, 0, 1440, 900};
    auto plain = presence_ui::label_rect(d, presence_ui::label_text(std::nullopt));
    EXPECT_EQ(plain, (presence_ui::RectF{11, 11, 140, 24}));
    auto named = presence_ui::label_text(std::string(60, 'n'));
    // 60 letters would need (15 + 60) * 9 + 28 = 703 points, so the width stops at 520.
    EXPECT_EQ(presence_ui::label_rect(d, named).width, 520);
    // The name is 8 characters but 9 bytes in UTF-8. The expected 235 holds when characters are
    // counted; bytes would give 244.
    EXPECT_EQ(presence_ui::label_rect(d, presence_ui::label_text("Désk Mac")).width, (15 + 8) * 9 + 28);
}

TEST(BubblePreview, CircleMask) {
    control::Image img{4, 4, std::vector<uint8_t>(64, 255)};
    // The expected values fit an edge one pixel wide: coverage is radius + 0.5 - distance from the
    // centre, held between 0 and 1. Here the centre is (2, 2) and the radius 2. Pixel (0, 0) has
    // its middle 2.121 away, so 0.379 * 255 gives 96; pixel (1, 0) is 1.581 away, so 0.919 * 255
    // gives 234.
    bubble_preview::circle_mask(img);
    auto alpha = [&](int x, int y) { return img.rgba[size_t(y * 4 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(1, 1), 255);
    EXPECT_EQ(alpha(0, 0), 96);
    EXPECT_EQ(img.rgba[0], 96);  // premultiplied white
    EXPECT_EQ(alpha(1, 0), 234);
    control::Image one{1, 1, {10, 20, 30, 255}};
    bubble_preview::circle_mask(one);
    EXPECT_EQ(one.rgba, (std::vector<uint8_t>{10, 20, 30, 255}));
}

TEST(BubblePreview, WindowPlace) {
    // The side is a fraction of the display's width, not its height: 0.2 * 1440 = 288. A side of 0
    // still yields a diameter of 1, so the window has a size.
    auto p = bubble_preview::place_for({0.75f, 0.70f, 0.2f}, {0, 0, 1440, 900});
    EXPECT_FLOAT_EQ(p.x, 1080);
    EXPECT_FLOAT_EQ(p.y, 630);
    EXPECT_FLOAT_EQ(p.diameter, 288);
    EXPECT_EQ(bubble_preview::place_for({0, 0, 0}, {0, 0, 1440, 900}).diameter, 1);
}

// A preview fits while it is no wider or taller than the display; the X
// server would end serve on a window past its sizes.
TEST(BubblePreview, ASideLargerThanTheDisplayIsRefused) {
    // The side is scaled by the width and must fit the height too: 0.625 * 1280 = 800 just fits,
    // 0.63 * 1280 = 806.4 does not.
    struct Case {
        float side;
        bool fits;
    };
    const Case cases[] = {
        {0.2f, true}, {0.625f, true}, {0.63f, false}, {1.f, false}, {100000.f, false},
        {0.f, true},  {-1.f, true},   {NAN, true},    {INFINITY, true},
    };
    const serve::DisplayBounds display{0, 0, 1280, 800};
    for (const Case& c : cases) {
        EXPECT_EQ(bubble_preview::fits({0.1f, 0.1f, c.side}, display), c.fits) << c.side;
    }
    EXPECT_EQ(bubble_preview::refusal_text({0.1f, 0.1f, 100000.f}, display),
              "virodada: presence bubble of side 100000 refused: 128000000 points across, larger than the shared "
              "display of 1280x800 points");
}

// Makes a plain grey JPEG of the given size. TurboJPEG allocates the output because `out` starts
// null, so the bytes are copied out before tjFree releases them.
std::vector<uint8_t> jpeg(int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3, 128);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
    std::vector<uint8_t> bytes(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

TEST(BubbleDecode, JpegOnlyWithinLimits) {
    auto ok = control::decode_bubble(jpeg(64, 48));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->width, 64u);
    EXPECT_EQ(ok->rgba.size(), 64u * 48 * 4);
    // JPEG carries no alpha, so decoding has to fill it in as opaque.
    EXPECT_EQ(ok->rgba[3], 255);
    // 2048 is accepted as a side; 2049 and 4096 are refused, whichever side they are on.
    EXPECT_TRUE(control::decode_bubble(jpeg(2048, 16)));
    EXPECT_FALSE(control::decode_bubble(jpeg(4096, 16)));
    EXPECT_FALSE(control::decode_bubble(jpeg(16, 2049)));
    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
    EXPECT_FALSE(control::decode_bubble(png));
    EXPECT_FALSE(control::decode_bubble({}));
}

// wait(false) is satisfied by `rendered` alone, while wait(true) needs the four strips and the
// label. The threads may act before or during the wait, and either order gives the same outcome.
// They hold references to the gate, so they are joined before it goes out of scope.
TEST(PresenceGate, WaitOutcomes) {
    {
        PresenceGate never;
        auto r = never.wait(false, 50ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Cannot share without a visible recording indicator: rendering timed out");
    }
    {
        PresenceGate closing;
        std::thread t([&] { closing.closed.store(true); });
        auto r = closing.wait(false, 10s);
        t.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Cannot share without a visible recording indicator: UI closed");
    }
    {
        PresenceGate parts;
        parts.rendered.store(true);
        EXPECT_TRUE(parts.wait(false, 50ms));
        parts.parts.fetch_or(kTop | kBottom | kLeft | kRight);
        // The label's bit is still unset, so four strips are not enough and the wait runs out.
        EXPECT_FALSE(parts.wait(true, 50ms));
        std::thread t([&] { parts.parts.fetch_or(kLabel); });
        EXPECT_TRUE(parts.wait(true, 10s));
        t.join();
    }
}

// The installed state belongs to the process, so the first expectation holds only if nothing ran
// the installer earlier in it.
TEST(ServeSignals, InstalledOnce) {
    EXPECT_TRUE(install_signal_handlers());
    EXPECT_FALSE(install_signal_handlers());
}

TEST(AnnexB, AccessUnits) {
    using media::annexb::access_unit;
    const std::vector<uint8_t> sps{0x67, 1, 2}, pps{0x68, 3};
    // An access unit delimiter, the SPS and the PPS, each behind a four-byte start code. The low
    // five bits of a NAL's first byte give its type: 0x67 is 7 (SPS), 0x68 is 8 (PPS).
    const std::vector<uint8_t> head{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3};
    auto with = [&](std::vector<uint8_t> tail) {
        auto v = head;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    // The payload's four-byte big-endian length, 3, is replaced by a start code and the three
    // bytes follow unchanged.
    auto seven = access_unit(sps, pps, std::vector<uint8_t>{0, 0, 0, 3, 0x65, 9, 9});
    ASSERT_TRUE(seven);
    EXPECT_EQ(*seven, with({0, 0, 0, 1, 0x65, 9, 9}));
    // Parameter sets are told apart by their type, not by argument position, and an empty payload
    // leaves just the head.
    auto swapped = access_unit(pps, sps, {});
    ASSERT_TRUE(swapped);
    EXPECT_EQ(*swapped, head);
    // The length claims 9 bytes where one follows.
    auto past = access_unit(sps, pps, std::vector<uint8_t>{0, 0, 0, 9, 0x65});
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "invalid AVCC payload length");
    // The length of 1 uses up 0x65, and the two bytes left are too few for another length.
    auto trailing = access_unit(sps, pps, std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0, 0});
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message(), "trailing AVCC payload bytes");
}

}  // namespace

namespace {

// The control reader over a real pipe: what each line becomes, when a bad
// line stops serving (a paired host, or input that ends inside an image)
// and when it is only skipped.
std::vector<control::ControlSignal> read_all(const std::string& input, std::optional<std::string> paired) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Writing from a second thread lets the reader drain the pipe meanwhile. Closing the write end
    // gives the reader its end of input; the read end stays open until the writer is joined, so a
    // reader that stops early cannot turn the write into a broken pipe.
    std::thread writer([&] {
        (void)::write(fds[1], input.data(), input.size());
        ::close(fds[1]);
    });
    auto [tx, rx] = control::ControlChannel::make();
    control::read_loop(fds[0], std::move(tx), paired);
    writer.join();
    ::close(fds[0]);
    std::vector<control::ControlSignal> out;
    for (auto& s : rx.drain()) out.push_back(std::move(s));
    return out;
}

TEST(ControlReader, SignalsAndStops) {
    const std::string hello = R"({"event":"hello","protocol":"p","host":"studio","display_label":"Display 1"})" "\n";
    const std::string bad = "{not json}\n";
    const std::string presence = R"({"event":"presence","bubble":{"x":0.5,"y":0.25,"side":0.1},"paused":true})" "\n";
    const std::string bye = R"({"event":"bye"})" "\n";

    // Both bad lines are skipped, and the presence line after bye yields nothing.
    auto alone = read_all(hello + bad + presence + bad + bye + presence, std::nullopt);
    ASSERT_EQ(alone.size(), 3u);
    EXPECT_EQ(std::get<control::HostHello>(alone[0]).host, "studio");
    auto& placed = std::get<control::Placement>(alone[1]);
    EXPECT_TRUE(placed.paused);
    EXPECT_EQ(placed.bubble, (presence::Bubble{0.5f, 0.25f, 0.1f}));
    EXPECT_TRUE(std::holds_alternative<control::Stop>(alone[2]));

    // The paired name replaces the one in the hello, and the bad line becomes the Stop.
    auto paired = read_all(hello + bad + presence, std::string("Desk Mac"));
    ASSERT_EQ(paired.size(), 2u);
    EXPECT_EQ(std::get<control::HostHello>(paired[0]).host, "Desk Mac");
    EXPECT_TRUE(std::holds_alternative<control::Stop>(paired[1]));

    // Ten image bytes are announced but three arrive, so a Stop comes out and no bubble.
    auto cut = read_all(R"({"event":"bubble","bytes":10})" "\n" "abc", std::nullopt);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<control::Stop>(cut[0]));

    // Input that ends cleanly between lines yields a Stop of its own.
    auto ended = read_all(presence, std::nullopt);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<control::Stop>(ended[1]));
}

// Serve returns with its reader ended even while the host keeps the input
// open: the thread is not left reading while the program exits.
TEST(ControlReader, StoppingEndsTheReaderThoughTheInputStaysOpen) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto [tx, rx] = control::ControlChannel::make();
    auto reader = control::spawn_reader(std::move(tx), fds[0]);
    ASSERT_TRUE(reader) << reader.error().to_string();
    const std::string hello = R"({"event":"hello","protocol":"p","host":"studio","display_label":"Display 1"})" "\n";
    ASSERT_EQ(::write(fds[1], hello.data(), hello.size()), ssize_t(hello.size()));
    // Receiving the hello proves the reader is running before it is told to stop.
    auto got = rx.recv_for(20s);
    ASSERT_EQ(got.status, RecvStatus::Got);
    EXPECT_EQ(std::get<control::HostHello>(*got.value).host, "studio");

    reader->stop();
    // Joined: its end of the channel is gone, and nothing more is read.
    std::vector<control::ControlSignal> rest;
    // With the thread joined, whatever it sent is already queued, so no waiting is needed.
    // Disconnected, unlike an empty queue, shows that the sender is gone.
    for (;;) {
        auto next = rx.recv_for(0s);
        if (next.status != RecvStatus::Got) {
            EXPECT_EQ(next.status, RecvStatus::Disconnected);
            break;
        }
        rest.push_back(std::move(*next.value));
    }
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<control::Stop>(rest[0]));
    ::close(fds[1]);
    ::close(fds[0]);
}

}  // namespace
