/*
 * Checks the steps behind a diagnostics report one by one: making file names from stages, capping
 * sampled facts, numbering images and writing the JSON. The functions are called directly on a
 * temporary folder, without a recorder handle. One test also runs the writer loop against a real
 * channel and passes what it collected on to the report, so that the loss counts are followed
 * through to the file.
 */
#include "diag/writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "diag/png_read.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::diag::writer {
namespace {

using nlohmann::json;
using vd_test::TempDir;

// Each character other than an ASCII letter, digit, '-' or '_' becomes one '_', counted by
// character and not by byte: the two-byte é gives a single one. The result stops at 80 characters,
// so 79 letters and two é keep just the first '_'. An empty stage still gets a name.
TEST(StageSlug, FileNameSafe) {
    const std::pair<std::string, std::string> cases[] = {
        {"camera.source", "camera_source"},
        {"...", "___"},
        {"", "_"},
        {"a-b_C9", "a-b_C9"},
        {"caf\u00e9/x", "caf__x"},
        {std::string(100, 'a'), std::string(80, 'a')},
        {std::string(79, 'a') + "\u00e9\u00e9", std::string(79, 'a') + "_"},
    };
    for (auto& [stage, slug] : cases) EXPECT_EQ(stage_slug(stage), slug) << stage;
}

TEST(WriteReport, EmptyTakeLayout) {
    TempDir dir;
    auto path = write_report(dir.path(), Collected{}, 0, std::nullopt);
    ASSERT_TRUE(path) << fmt::format("{:#}", path.error());
    EXPECT_EQ(*path, dir / "diag.json");
    // Compared as text, because parsing would hide the order of the keys and the indentation.
    EXPECT_EQ(vd_test::read_file(*path),
              "{\n  \"schema\": \"virodada.diag/v1\",\n  \"facts\": [],\n  \"frames\": [],\n  \"drops\": 0,\n"
              "  \"truncated_samples\": {}\n}");
}

TEST(WriteReport, NeverReplacesAnExistingReport) {
    TempDir dir;
    vd_test::write_file(dir / "diag.json", "earlier");
    Collected c;
    c.facts.push_back(Fact{"display", 1});
    auto path = write_report(dir.path(), c, 2, std::string("failed"));
    ASSERT_TRUE(path);
    EXPECT_EQ(vd_test::read_file(dir / "diag.json"), "earlier");
    EXPECT_EQ(path->parent_path(), dir.path());
    EXPECT_TRUE(path->filename().native().starts_with(fmt::format("diag-{}-", ::getpid())));
    json report = json::parse(vd_test::read_file(*path));
    // The outcome is added as a fact after the collected ones.
    EXPECT_EQ(report["facts"].back(), (json{{"key", "session.outcome"}, {"value", "failed"}}));
    EXPECT_EQ(report["drops"], 2);
    for (auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().native().starts_with(".diag.json.tmp-")) << e.path();
    }
}

TEST(Facts, SampledKeysAreCapped) {
    Facts facts;
    // The loop runs kSampleCap + 1 times, so one value is discarded.
    for (uint32_t i = 0; i <= kSampleCap; ++i) facts.push("camera.age", i);
    facts.push("camera.profile.capture", 1);
    for (int i = 0; i < 3; ++i) facts.push("display", i);
    // The 4 are one camera.profile.capture, which has a count of its own, and three display facts,
    // which are not sampled.
    EXPECT_EQ(facts.list.size(), size_t{kSampleCap} + 4);
    EXPECT_EQ(facts.discarded["camera.age"], 1u);

    TempDir dir;
    auto [tx, rx] = Channel<Message>::make(kQueueCapacity);
    // The sender moves into the thread and is destroyed with it. That closes the channel, which is
    // what lets writer_loop return; a sender left out here would keep it waiting.
    std::thread feeder([&, tx = std::move(tx)]() mutable {
        for (uint32_t i = 0; i <= kSampleCap + 1; ++i) tx.send(FactMsg{"camera.age", i});
    });
    Collected c = writer_loop(dir.path(), rx);
    feeder.join();
    EXPECT_EQ(c.facts.size(), size_t{kSampleCap});
    EXPECT_EQ(c.truncated, (std::map<std::string, uint64_t>{{"camera.age", 2}}));
    auto path = write_report(dir.path(), std::move(c), 5, std::nullopt);
    ASSERT_TRUE(path);
    json report = json::parse(vd_test::read_file(*path));
    // The 5 drops passed in plus the 2 samples cut off by the loop.
    EXPECT_EQ(report["drops"], 7);
    EXPECT_EQ(report["truncated_samples"], (json{{"camera.age", 2}}));
}

TEST(PushFrame, AFailedImageUsesUpItsNumber) {
    TempDir dir;
    const fs::path frames = dir / "frames";
    fs::create_directories(frames);
    vd_test::write_file(frames / "camera_source-1.png", "in the way");
    std::map<std::string, uint32_t, std::less<>> counts;
    std::vector<FrameRec> list;
    // Image 0 is written, 1 meets the existing file and fails, 2 is written, and 3 is over the
    // limit of three. The failed one is not retried under another number, so the list holds 0 and
    // 2.
    for (uint8_t i = 0; i < 4; ++i) push_frame(dir.path(), frames, counts, list, "camera.source", vd_test::test_image(5, 3, i));
    // A 2 by 2 RGBA image needs 16 bytes; with 3 it must be refused, not read past its end.
    push_frame(dir.path(), frames, counts, list, "bad", Image{2, 2, std::vector<uint8_t>(3)});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].index, 0u);
    EXPECT_EQ(list[1].index, 2u);
    EXPECT_EQ(vd_test::read_file(frames / "camera_source-1.png"), "in the way");
    auto img = vd_test::read_png(dir / list[1].path);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->rgba, vd_test::test_image(5, 3, 2).rgba);
    for (auto& e : fs::directory_iterator(frames)) {
        EXPECT_FALSE(e.path().filename().native().starts_with(".diag.json.tmp-")) << e.path();
    }
}

}  // namespace
}  // namespace virodada::diag::writer
