#include "bubble/vision/analysis.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bubble/fake_clock.hpp"
#include "camera_photos/photos.hpp"
#include "testing/wait.hpp"

namespace {

using namespace virodada::bubble::vision;
using namespace std::chrono_literals;
using vd_bubble_test::FakeClock;
using virodada::effects::CameraEffects;

// Reports one face for every thumbnail and remembers the sizes it saw; it
// can be made to hold each thumbnail until released.
struct Script {
    std::mutex mu;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    std::shared_future<void> gate;
    std::atomic<int> runs{0};
};

// A thread's state letter from /proc ('R' running, 'S' asleep, ...).
char thread_state(pid_t tid) {
    std::ifstream in(std::filesystem::path("/proc/self/task") / std::to_string(tid) / "stat");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

class ScriptedDetector final : public Detector {
public:
    explicit ScriptedDetector(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    Found run(const RgbImage& t) override {
        std::shared_future<void> gate;
        {
            std::lock_guard lock(s_->mu);
            s_->sizes.emplace_back(t.width, t.height);
            gate = s_->gate;
        }
        if (gate.valid()) gate.wait();
        ++s_->runs;
        return {{Face{0.4f, 0.2f, 0.2f, 0.3f}}, std::nullopt, ""};
    }

private:
    std::shared_ptr<Script> s_;
};

DetectorFactory scripted(std::shared_ptr<Script> s) {
    return [s](CameraEffects) { return std::make_unique<ScriptedDetector>(s); };
}

const virodada::diag::Diag kNoDiag;

TEST(Analysis, WithAutoFrameAndBlurOffNothingRuns) {
    auto s = std::make_shared<Script>();
    Analysis a(CameraEffects{false, true, true, false}, FakeClock().fn(), scripted(s));
    EXPECT_FALSE(a.running());
    Sample got = a.sample(RgbImage(64, 48), kNoDiag);
    EXPECT_FALSE(got.handed_off);
    EXPECT_TRUE(got.faces.empty());
}

TEST(Analysis, ThumbnailsHaveALongerSideOf512) {
    EXPECT_EQ(thumbnail_size(1280, 720), (std::pair<uint32_t, uint32_t>{512, 288}));
    EXPECT_EQ(thumbnail_size(320, 240), (std::pair<uint32_t, uint32_t>{512, 384}));
    EXPECT_EQ(thumbnail_size(4000, 3), (std::pair<uint32_t, uint32_t>{512, 1}));
}

TEST(Analysis, HandsOffAtMostEvery100msAndUsesResultsYoungerThanHalfASecond) {
    auto s = std::make_shared<Script>();
    FakeClock clock;
    Analysis a(CameraEffects{true, false, false, false}, clock.fn(), scripted(s));
    RgbImage frame(1280, 720);
    EXPECT_TRUE(a.sample(frame, kNoDiag).handed_off);
    clock.advance(50ms);
    // The detector counts its run before its result is handed back, so the
    // wait is for the result itself.
    Sample soon;
    ASSERT_TRUE(vd_test::wait_until([&] {
        soon = a.sample(frame, kNoDiag);
        EXPECT_FALSE(soon.handed_off) << "only 50 ms after the last hand-off";
        return !soon.faces.empty();
    }));
    EXPECT_EQ(s->runs.load(), 1);
    ASSERT_EQ(soon.faces.size(), 1u);
    EXPECT_EQ(soon.faces[0], (Face{0.4f, 0.2f, 0.2f, 0.3f}));
    {
        std::lock_guard lock(s->mu);
        EXPECT_EQ(s->sizes.front(), (std::pair<uint32_t, uint32_t>{512, 288}));
    }
    // The result was made from the thumbnail sent at 0; at 0.5 s it is too old.
    clock.advance(449ms);
    EXPECT_EQ(a.sample(frame, kNoDiag).faces.size(), 1u);
}

TEST(Analysis, OldResultsAreNotUsed) {
    auto s = std::make_shared<Script>();
    std::promise<void> release;
    s->gate = release.get_future().share();
    FakeClock clock;
    Analysis a(CameraEffects{true, false, false, false}, clock.fn(), scripted(s));
    RgbImage frame(320, 240);
    EXPECT_TRUE(a.sample(frame, kNoDiag).handed_off);
    // The thread holds the first; the channel takes one more; a third waits for neither.
    ASSERT_TRUE(vd_test::wait_until([&] {
        std::lock_guard lock(s->mu);
        return s->sizes.size() == 1;
    }));
    clock.advance(100ms);
    EXPECT_TRUE(a.sample(frame, kNoDiag).handed_off);
    clock.advance(100ms);
    EXPECT_FALSE(a.sample(frame, kNoDiag).handed_off) << "one thumbnail waits at most";
    release.set_value();
    ASSERT_TRUE(vd_test::wait_until([&] { return s->runs.load() == 2; }));
    // Newest result: sent at 100 ms; now 200 ms → young enough.
    clock.advance(50ms);
    EXPECT_EQ(a.sample(frame, kNoDiag).faces.size(), 1u);
    // Hold the next thumbnail so its result cannot arrive during the sample.
    std::promise<void> release_late;
    {
        std::lock_guard lock(s->mu);
        s->gate = release_late.get_future().share();
    }
    clock.advance(400ms);  // 650 ms: 550 ms after the newest send
    Sample late = a.sample(frame, kNoDiag);
    EXPECT_TRUE(late.faces.empty());
    EXPECT_TRUE(late.handed_off);
    release_late.set_value();
}

// The analysis ends with one search under way and a thumbnail waiting: the
// search is finished (it cannot be cut short) but the waiting thumbnail is
// not searched, so a camera's stop waits for one search at most.
TEST(Analysis, AThumbnailStillWaitingWhenTheAnalysisEndsIsNotSearched) {
    auto s = std::make_shared<Script>();
    std::promise<void> release;
    s->gate = release.get_future().share();
    FakeClock clock;
    auto a = std::make_unique<Analysis>(CameraEffects{true, false, false, false}, clock.fn(), scripted(s));
    RgbImage frame(320, 240);
    EXPECT_TRUE(a->sample(frame, kNoDiag).handed_off);
    ASSERT_TRUE(vd_test::wait_until([&] {
        std::lock_guard lock(s->mu);
        return s->sizes.size() == 1;
    }));
    clock.advance(100ms);
    EXPECT_TRUE(a->sample(frame, kNoDiag).handed_off);
    // Released once the end has begun: this thread then sleeps in the join.
    // Released any earlier, the search ends before the analysis does, and
    // the waiting thumbnail is rightly searched.
    const pid_t ending = ::gettid();
    std::thread releaser([&] {
        vd_test::wait_until([&] { return thread_state(ending) == 'S'; });
        release.set_value();
    });
    a.reset();
    releaser.join();
    EXPECT_EQ(s->runs.load(), 1);
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->sizes.size(), 1u) << "the waiting thumbnail was searched after the end";
}

// A person seated a metre from a 720p webcam: the face is 100 px tall in the
// frame and 40 px in the thumbnail the detector gets.
TEST(Analysis, AFaceAtWebcamDistanceIsFoundThroughTheThumbnail) {
    // The astronaut's face is 88 px tall in her 512 px picture.
    const uint32_t side = 582;
    auto person = vd_camera_test::photo("astronaut", "scale=" + std::to_string(side) + ":" + std::to_string(side));
    ASSERT_TRUE(person) << "python3-skimage's astronaut.png is needed";
    auto pasted = vd_camera_test::mirrored(vd_camera_test::pasted(*person, 1280, 720, 500, 138, 90));
    RgbImage frame(pasted.width, pasted.height, std::move(pasted.data));
    // The clock stands still, so the result is young whenever it comes.
    FakeClock clock;
    Analysis a(CameraEffects{true, false, false, false}, clock.fn());
    ASSERT_TRUE(a.sample(frame, kNoDiag).handed_off);
    Sample got;
    ASSERT_TRUE(vd_test::wait_until([&] { return !(got = a.sample(frame, kNoDiag)).faces.empty(); }, 120s))
        << "no face found";
    ASSERT_EQ(got.faces.size(), 1u);
    EXPECT_NEAR(got.faces[0].h * 288, 40.0f, 12.0f);
    EXPECT_NEAR((got.faces[0].x + got.faces[0].w / 2) * 1280, 1280 - (500 + 0.45f * side), 60.0f);
}

TEST(Analysis, TheNativeDetectorReportsFailureAsANote) {
    // A detector made with neither request finds nothing and says nothing.
    auto none = native_detector(CameraEffects{false, false, false, false});
    Found f = none->run(RgbImage(8, 8));
    EXPECT_TRUE(f.faces.empty());
    EXPECT_TRUE(f.note.empty());
    auto faces = native_detector(CameraEffects{true, false, false, false});
    Found g = faces->run(RgbImage(0, 0));
    EXPECT_EQ(g.note, kUnavailable);
}

}  // namespace
