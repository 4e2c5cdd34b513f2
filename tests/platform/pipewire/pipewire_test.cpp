// The PipeWire picture stream against a private PipeWire daemon with
// WirePlumber and a real moving video node: every packed format comes out in
// the program's byte order at the node's size, the pictures move, the cursor
// sent beside the picture is drawn only when asked, and a missing node or a
// node that goes away is told apart clearly.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/pipewire/pipewire.hpp"
#include "testing/pipewire_rig.hpp"
#include "testing/temp_dir.hpp"

using namespace virodada;
using vd_test::PixelFormat;
using vd_test::Rgb;
using vd_test::VideoSource;

namespace {

constexpr auto kPictureLimit = std::chrono::seconds(20);

Rgb pixel(const pipewire::Picture& p, uint32_t x, uint32_t y) {
    const uint8_t* px = p.data + size_t(y) * p.stride + size_t(x) * 4;
    return {px[2], px[1], px[0]};
}


// The bottom quarter of a picture, where the source's square moves.
std::vector<uint8_t> band(const pipewire::Picture& p) {
    std::vector<uint8_t> out;
    for (uint32_t y = p.height * 3 / 4; y < p.height; y++) {
        out.insert(out.end(), p.data + size_t(y) * p.stride, p.data + size_t(y) * p.stride + p.width * 4);
    }
    return out;
}

class PictureStreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.ok()) << rig.failure(); }

    std::unique_ptr<VideoSource> source(vd_test::SourceSpec spec) {
        auto s = VideoSource::start(rig, spec);
        EXPECT_TRUE(s) << fmt::format("{:#}", s.error()) << "\n" << rig.logs();
        return s ? std::move(*s) : nullptr;
    }

    Result<std::unique_ptr<pipewire::PictureStream>> open(uint32_t node, pipewire::StreamOptions options = {}) {
        auto fd = rig.connect();
        if (!fd) return std::unexpected(fd.error());
        return pipewire::PictureStream::open({*fd, node}, options, [this](const Error& e) {
            std::lock_guard lock(mu);
            ends.push_back(e);
        });
    }

    // The first picture newer than `after`, failing the test when none comes.
    std::shared_ptr<const pipewire::Picture> next(const pipewire::PictureStream& s, uint64_t after = 0) {
        auto pic = s.wait_for_picture(after, kPictureLimit);
        EXPECT_TRUE(pic) << fmt::format("{:#}", pic.error()) << "\n" << rig.logs();
        return pic ? *pic : nullptr;
    }

    // The first of the next 30 pictures for which `done` holds, else the
    // last of them; `seen` follows the pictures taken.
    template <class Done>
    std::shared_ptr<const pipewire::Picture> first_where(const pipewire::PictureStream& s, uint64_t& seen, Done done) {
        std::shared_ptr<const pipewire::Picture> pic;
        for (int i = 0; i < 30; i++) {
            pic = next(s, seen);
            if (!pic) return nullptr;
            seen = pic->sequence;
            if (done(*pic)) break;
        }
        return pic;
    }

    vd_test::PipeWireRig rig;
    std::mutex mu;
    std::vector<Error> ends;
};

struct FormatCase {
    PixelFormat format;
    uint32_t width, height;
    uint32_t row_padding = 0;  // the producer's own stride
    friend void PrintTo(const FormatCase& c, std::ostream* os) {
        *os << vd_test::format_name(c.format) << " " << c.width << "x" << c.height << " +" << c.row_padding;
    }
};

// A point in each of the source's four blocks.
std::vector<std::pair<uint32_t, uint32_t>> block_spots(uint32_t w, uint32_t h) {
    uint32_t q = h * 3 / 8;  // a row in each half of the blocks
    return {{w / 4, q / 2}, {w * 3 / 4, q / 2}, {w / 4, q + q / 2 + 1}, {w * 3 / 4, q + q / 2 + 1}};
}

class PictureFormatTest : public PictureStreamTest, public ::testing::WithParamInterface<FormatCase> {};

}  // namespace

TEST_P(PictureFormatTest, ComesOutInTheProgramsByteOrderAtTheNodesSize) {
    const FormatCase& c = GetParam();
    auto src = source({.width = c.width, .height = c.height, .format = c.format, .row_padding = c.row_padding});
    ASSERT_TRUE(src);
    auto stream = open(src->node_id());
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    auto pic = next(**stream);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, c.width);
    EXPECT_EQ(pic->height, c.height);
    EXPECT_GE(pic->stride, c.width * 4);
    for (auto [x, y] : block_spots(c.width, c.height)) {
        EXPECT_EQ(pixel(*pic, x, y), src->colour_at(x, y))
            << "at " << x << "," << y << ": " << describe(pixel(*pic, x, y)) << " where the source shows "
            << describe(src->colour_at(x, y));
    }
}

INSTANTIATE_TEST_SUITE_P(PackedFormats, PictureFormatTest,
                         ::testing::Values(FormatCase{PixelFormat::BGRx, 320, 240},
                                           FormatCase{PixelFormat::BGRA, 256, 144},
                                           FormatCase{PixelFormat::RGBx, 320, 240},
                                           FormatCase{PixelFormat::RGBA, 200, 120},
                                           // wlroots on a 10-bit output offers only these.
                                           FormatCase{PixelFormat::xRGB_210LE, 320, 240},
                                           FormatCase{PixelFormat::xBGR_210LE, 256, 144},
                                           // Rows padded past the picture.
                                           FormatCase{PixelFormat::BGRx, 300, 200, 64}),
                         [](const auto& info) {
                             return std::string(vd_test::format_name(info.param.format)) +
                                    (info.param.row_padding ? "Padded" : "");
                         });

TEST_F(PictureStreamTest, ATurnedBufferComesOutUprightAtTheSizeTheDesktopMeans) {
    // The buffer's SPA_META_VideoTransform (counter-clockwise quarter turns).
    for (uint32_t transform : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(transform);
        auto src = source({.width = 160, .height = 240, .transform = transform});
        ASSERT_TRUE(src);
        auto stream = open(src->node_id());
        ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
        auto pic = next(**stream);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->width, 160u);
        EXPECT_EQ(pic->height, 240u);
        for (auto [x, y] : block_spots(160, 240)) {
            EXPECT_EQ(pixel(*pic, x, y), src->colour_at(x, y))
                << "at " << x << "," << y << ": " << describe(pixel(*pic, x, y)) << " where the source shows "
                << describe(src->colour_at(x, y));
        }
    }
}

TEST_F(PictureStreamTest, BuffersMarkedCorruptedInTheirHeaderAreNeverShown) {
    // mutter marks a bad buffer in its header alone; each second one here.
    const vd_test::SourceSpec spec{.corrupt_every_other = true, .corrupt_colour = {255, 0, 255}};
    auto src = source(spec);
    ASSERT_TRUE(src);
    auto stream = open(src->node_id());
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    uint64_t seen = 0;
    for (int i = 0; i < 12; i++) {
        auto pic = next(**stream, seen);
        ASSERT_TRUE(pic);
        seen = pic->sequence;
        ASSERT_EQ(pixel(*pic, 40, 20), src->colour_at(40, 20)) << "picture " << i << ": " << describe(pixel(*pic, 40, 20));
    }
    EXPECT_GE(src->pictures_sent(), 12u);
}

// PipeWire 0.3.65 fails the link of two nodes that share no format in the
// daemon alone ("no more input formats") and tells neither stream; so a
// source of a format nobody here reads shows no picture, is never taken for
// the share's end, and a take meets it as a desktop that sent no picture.
TEST_F(PictureStreamTest, AFormatItCannotReadShowsNoPictureAndIsNeverTheSharesEnd) {
    auto src = source({.format = PixelFormat::YUY2});
    ASSERT_TRUE(src);
    auto stream = open(src->node_id());
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    auto pic = (*stream)->wait_for_picture(0, std::chrono::seconds(3));
    EXPECT_FALSE(pic);
    std::lock_guard lock(mu);
    for (const Error& e : ends) {
        EXPECT_EQ(e.kind(), pipewire::kStreamFailed) << fmt::format("{:#}", e);
        EXPECT_EQ(fmt::format("{:#}", e).find("stopped sharing"), std::string::npos) << fmt::format("{:#}", e);
    }
}

TEST_F(PictureStreamTest, PicturesFollowTheMovingSourceUntilItGoesAway) {
    auto src = source({});
    ASSERT_TRUE(src);
    auto stream = open(src->node_id());
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    auto first = next(**stream);
    ASSERT_TRUE(first);
    // The square has moved in some later picture; earlier pictures stay as
    // they were while newer ones come.
    std::vector<uint8_t> first_band = band(*first);
    std::shared_ptr<const pipewire::Picture> moved;
    uint64_t seen = first->sequence;
    for (int i = 0; i < 100 && !moved; i++) {
        auto pic = next(**stream, seen);
        ASSERT_TRUE(pic);
        seen = pic->sequence;
        if (band(*pic) != first_band) moved = pic;
    }
    ASSERT_TRUE(moved) << "the pictures did not change in 100 pictures";
    EXPECT_EQ(band(*first), first_band);
    EXPECT_FALSE((*stream)->ended());

    src->stop();
    auto after = (*stream)->wait_for_picture(UINT64_MAX - 1, kPictureLimit);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), "share-ended") << fmt::format("{:#}", after.error());
    EXPECT_TRUE((*stream)->ended());
    std::lock_guard lock(mu);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].kind(), "share-ended");
    EXPECT_NE(ends[0].message().find("stopped sharing"), std::string::npos) << ends[0].message();
}

TEST_F(PictureStreamTest, DrawsTheCursorSentBesideThePictureOnlyWhenAsked) {
    vd_test::SourceSpec spec;
    spec.cursor_at = {{40, 30}};
    auto src = source(spec);
    ASSERT_TRUE(src);
    auto stream = open(src->node_id(), {.draws_cursor = true});
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    // The cursor metadata may follow the first pictures.
    uint64_t seen = 0;
    auto pic = first_where(**stream, seen, [&](const auto& p) { return pixel(p, 45, 35) == spec.cursor_colour; });
    ASSERT_TRUE(pic);
    EXPECT_EQ(pixel(*pic, 45, 35), spec.cursor_colour) << describe(pixel(*pic, 45, 35));
    EXPECT_EQ(pixel(*pic, 40, 30), spec.cursor_colour);
    EXPECT_EQ(pixel(*pic, 39, 30), src->colour_at(39, 30)) << "the cursor reaches left of its hotspot";
    EXPECT_EQ(pixel(*pic, 40 + spec.cursor_side, 30), src->colour_at(40 + spec.cursor_side, 30));

    (*stream)->set_draws_cursor(false);
    // Pictures made before the change may still come; a later one has none.
    pic = first_where(**stream, seen, [&](const auto& p) { return pixel(p, 45, 35) == src->colour_at(45, 35); });
    ASSERT_TRUE(pic);
    EXPECT_EQ(pixel(*pic, 45, 35), src->colour_at(45, 35)) << "the cursor stayed in the pictures";
}

TEST_F(PictureStreamTest, AHalfClearCursorIsBlendedAsThePremultipliedColourItIsSentAs) {
    // Over the top-left block; the desktop sends (128,0,128) at alpha 128.
    vd_test::SourceSpec spec{.cursor_at = std::pair{10, 10}, .cursor_side = 8, .cursor_colour = {255, 0, 255}, .cursor_alpha = 128};
    auto src = source(spec);
    ASSERT_TRUE(src);
    auto stream = open(src->node_id(), {.draws_cursor = true});
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    const Rgb under = src->colour_at(12, 12);
    auto over = [](uint8_t pre, uint8_t d) { return uint8_t(std::min(255, pre + (d * 127 + 127) / 255)); };
    const Rgb want{over(128, under.r), over(0, under.g), over(128, under.b)};
    uint64_t seen = 0;
    auto pic = first_where(**stream, seen, [&](const auto& p) { return pixel(p, 12, 12) != under; });
    ASSERT_TRUE(pic);
    EXPECT_TRUE(near(pixel(*pic, 12, 12), want, 2)) << describe(pixel(*pic, 12, 12)) << " not " << describe(want);
}

TEST_F(PictureStreamTest, ANodeTheRemoteDoesNotHaveFailsAtOnce) {
    auto src = source({});
    ASSERT_TRUE(src);
    auto stream = open(src->node_id() + 1000);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind(), "not-found") << fmt::format("{:#}", stream.error());
    EXPECT_NE(stream.error().to_string().find(std::to_string(src->node_id() + 1000)), std::string::npos)
        << fmt::format("{:#}", stream.error());
}

TEST_F(PictureStreamTest, AClosedRemoteFailsClearly) {
    // A remote whose other end is gone, as when the portal's session closed
    // before the stream was opened.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    auto stream = pipewire::PictureStream::open({pair[0], 42}, {}, {});
    ASSERT_FALSE(stream);
    EXPECT_NE(stream.error().kind(), "not-found") << fmt::format("{:#}", stream.error());
}

TEST_F(PictureStreamTest, WithoutAnFdTheUsersOwnDaemonServes) {
    auto src = source({});
    ASSERT_TRUE(src);
    vd_test::ScopedEnv runtime("PIPEWIRE_RUNTIME_DIR", rig.runtime_dir().string());
    vd_test::ScopedEnv remote("PIPEWIRE_REMOTE", std::nullopt);
    auto stream = pipewire::PictureStream::open({-1, src->node_id()}, {}, {});
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    auto pic = next(**stream);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, src->spec().width);
}
