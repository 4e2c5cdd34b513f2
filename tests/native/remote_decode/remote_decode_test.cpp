// The remote stream decoder: the cutting of NAL units and access units on
// hand-made byte strings, and real H.264 from libx264 (through ffmpeg, in
// the layout serve writes: a delimiter and the parameter sets in every unit)
// decoded whole whatever the chunk size.
#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "native/remote_decode/decoder.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace virodada;
using namespace virodada::remote_decode;

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(uint8_t(b));
    return out;
}

TEST(AnnexBSplit, StartCodesAndCuts) {
    EXPECT_EQ(start_codes(bytes({0, 0, 1, 9, 0, 0, 0, 1, 7})), (std::vector<std::pair<size_t, size_t>>{{0, 3}, {4, 4}}));

    AnnexBSplitter s;
    // Leading junk goes; a start code split over two pieces is found; two
    // adjacent start codes give no empty unit; extra zeros stay with the
    // unit before.
    s.append(bytes({5, 5, 0, 0, 1, 9, 0xF0, 0, 0}));
    EXPECT_TRUE(s.take_complete(false).empty());
    s.append(bytes({0, 1, 0, 0, 1, 0x67, 1, 0, 0, 0, 0, 1, 0x68}));
    auto nals = s.take_complete(false);
    ASSERT_EQ(nals.size(), 2u);
    EXPECT_EQ(nals[0], bytes({9, 0xF0}));
    EXPECT_EQ(nals[1], bytes({0x67, 1, 0}));
    auto last = s.take_complete(true);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0], bytes({0x68}));

    AnnexBSplitter none;
    none.append(bytes({1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(none.take_complete(false).empty());
    EXPECT_EQ(none.buffered(), 4u);
    EXPECT_TRUE(none.take_complete(true).empty());
}

// Every way of cutting a stream into pieces gives the same units as the
// whole, and each byte is scanned about once however small the pieces.
TEST(AnnexBSplit, PiecesGiveTheUnitsOfTheWholeInOneScan) {
    std::vector<uint8_t> stream = bytes({7, 0, 0, 0, 1, 9, 0xF0, 0, 0, 1, 0x67, 0, 0, 0, 0, 1, 0x68, 0, 0, 0,
                                         0, 0, 1, 0x65, 1, 0, 0, 2, 0, 0, 0, 1, 0x41, 0, 0, 1});
    for (int i = 0; i < 2000; ++i) stream.push_back(uint8_t(i % 7 == 0 ? 0 : i));
    stream.insert(stream.end(), {0, 0, 0, 1, 0x41, 0, 0});
    auto whole = [&] {
        AnnexBSplitter s;
        s.append(stream);
        auto out = s.take_complete(false);
        auto rest = s.take_complete(true);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }();
    ASSERT_GE(whole.size(), 6u);
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(64)}) {
        SCOPED_TRACE(piece);
        AnnexBSplitter s;
        std::vector<Nal> got;
        for (size_t at = 0; at < stream.size(); at += piece) {
            s.append(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            for (auto& n : s.take_complete(false)) got.push_back(std::move(n));
        }
        for (auto& n : s.take_complete(true)) got.push_back(std::move(n));
        EXPECT_EQ(got, whole);
        EXPECT_LE(s.scanned(), stream.size());
    }
    // One large unit arriving in small pieces is not scanned again per piece.
    AnnexBSplitter big;
    big.append(bytes({0, 0, 0, 1, 0x65}));
    const std::vector<uint8_t> piece(512, 0x11);
    for (int i = 0; i < 4096; ++i) {
        big.append(piece);
        EXPECT_TRUE(big.take_complete(false).empty());
    }
    EXPECT_LE(big.scanned(), 5u + 4096u * piece.size());
}

TEST(AnnexBSplit, AccessUnits) {
    AccessUnitBuilder b;
    // AUD, SPS, PPS and slices form one unit; the next AUD completes it.
    EXPECT_FALSE(b.push_nal(bytes({9, 0xF0})));
    EXPECT_FALSE(b.push_nal(bytes({0x67, 1})));
    EXPECT_FALSE(b.push_nal(bytes({0x68, 1})));
    EXPECT_FALSE(b.push_nal(bytes({0x65, 0x80})));  // first_mb 0
    EXPECT_FALSE(b.push_nal(bytes({0x65, 0x40})));  // first_mb 1: same picture
    auto unit = b.push_nal(bytes({9, 0xF0}));
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->size(), 5u);
    // Without delimiters a slice with first_mb 0 after a slice starts a new
    // picture.
    EXPECT_FALSE(b.push_nal(bytes({0x41, 0x80})));
    auto second = b.push_nal(bytes({0x41, 0x80}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 2u);  // the AUD and the slice
    auto rest = b.finish();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), 1u);
    // A unit with no slice is not decoded at the end.
    EXPECT_FALSE(b.push_nal(bytes({0x67, 1})));
    EXPECT_FALSE(b.finish());
}

// Ten pictures as serve writes them.
std::vector<uint8_t> test_stream(const vd_test::TempDir& dir, const std::string& size = "320x240") {
    auto path = dir.path() / ("s" + size + ".h264");
    auto r = sys::run_to_completion({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=30",
                                     "-frames:v", "10", "-c:v", "libx264", "-bf", "0", "-x264-params",
                                     "repeat-headers=1:aud=1", "-f", "h264", path.string()});
    if (!r || !r->status.success()) return {};
    std::string s = vd_test::read_file(path);
    return {s.begin(), s.end()};
}

TEST(RemoteDecoder, DecodesEveryPictureWhateverTheChunks) {
    vd_test::TempDir dir;
    auto stream = test_stream(dir);
    ASSERT_FALSE(stream.empty());
    for (size_t chunk : {size_t(1), size_t(7), size_t(4096), size_t(65536)}) {
        RemoteDecoder d(30);
        size_t frames = 0, seen = 0;
        int width = 0;
        auto consumer = [&](const media::SampleRef& s) {
            ++seen;
            width = s->image->width();
            EXPECT_EQ(s->image->format(), media::PixelFormat::BGRA);
        };
        for (size_t at = 0; at < stream.size(); at += chunk) {
            auto n = d.push_bytes(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)), consumer);
            ASSERT_TRUE(n) << n.error().to_string();
            frames += *n;
        }
        // One unit behind: the last one comes with the flush.
        EXPECT_LE(frames, 9u);
        EXPECT_GE(frames, 8u) << "frames wait for the end of the stream";
        auto rest = d.flush(consumer);
        ASSERT_TRUE(rest) << rest.error().to_string();
        frames += *rest;
        EXPECT_EQ(frames, 10u) << "chunk " << chunk;
        EXPECT_EQ(seen, frames);
        EXPECT_EQ(width, 320);
    }
}

TEST(RemoteDecoder, NewParameterSetsChangeThePictureSize) {
    vd_test::TempDir dir;
    auto a = test_stream(dir, "320x240");
    auto b = test_stream(dir, "160x96");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    RemoteDecoder d(30);
    std::vector<int> widths;
    auto consumer = [&](const media::SampleRef& s) { widths.push_back(s->image->width()); };
    ASSERT_TRUE(d.push_bytes(a, consumer));
    ASSERT_TRUE(d.push_bytes(b, consumer));
    ASSERT_TRUE(d.flush(consumer));
    ASSERT_EQ(widths.size(), 20u);
    EXPECT_EQ(widths.front(), 320);
    EXPECT_EQ(widths.back(), 160);
}

TEST(RemoteDecoder, APictureLargerThanAskedForEndsTheStream) {
    vd_test::TempDir dir;
    auto stream = test_stream(dir, "320x240");
    ASSERT_FALSE(stream.empty());
    struct Case {
        PictureLimit limit;
        bool decodes;
    };
    const Case cases[] = {{{320, 240}, true}, {{1920, 1080}, true}, {{319, 240}, false}, {{320, 200}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.width * 10000 + c.limit.height);
        RemoteDecoder d(30, nullptr, c.limit);
        size_t frames = 0;
        auto consumer = [&](const media::SampleRef&) { ++frames; };
        auto n = d.push_bytes(stream, consumer);
        if (n) n = d.flush(consumer);
        if (c.decodes) {
            ASSERT_TRUE(n) << n.error().to_string();
            EXPECT_EQ(frames, 10u);
        } else {
            ASSERT_FALSE(n);
            EXPECT_EQ(frames, 0u) << "no picture of the larger size is handed on";
            EXPECT_EQ(n.error().message(), fmt::format("Remote video is 320x240, larger than the {}x{} asked for",
                                                       c.limit.width, c.limit.height));
        }
    }
}

TEST(RemoteDecoder, UnitsBeforeParameterSetsAreDroppedAndLimitsHold) {
    RemoteDecoder d(30);
    auto consumer = [](const media::SampleRef&) {};
    auto n = d.push_bytes(bytes({0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 9, 0xF0}), consumer);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_FALSE(d.has_session());

    // 1025 NAL units in one pending unit.
    RemoteDecoder many(30);
    std::vector<uint8_t> s;
    for (int i = 0; i < 1026; ++i) {
        for (int b : {0, 0, 0, 1, 6, 5}) s.push_back(uint8_t(b));
    }
    auto over = many.push_bytes(s, consumer);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), kTooLarge);

    // One unit of more than 16 MiB still arriving.
    RemoteDecoder big(30);
    std::vector<uint8_t> huge(kMaxBytes + 16, 0x11);
    huge[0] = 0, huge[1] = 0, huge[2] = 1, huge[3] = 0x65;
    auto too = big.push_bytes(huge, consumer);
    ASSERT_FALSE(too);
    EXPECT_EQ(too.error().message(), kTooLarge);
}

}  // namespace
