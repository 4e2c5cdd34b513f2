/*
 * Runs the diagnostics recorder from start to finish: a take begins from an environment variable,
 * facts and images go to a writer thread, and the report is parsed back from disk. Copies of a
 * handle feed the same take. The report may be read once finish_logged has returned or the last
 * handle is gone, so the tests end the take before they open diag.json. Most tests point the
 * variable at a temporary folder of their own, and one starts this test program again to act as a
 * second process.
 */
#include "diag/diag.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/sys/child.hpp"
#include "diag/png_read.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::diag {
namespace {

using nlohmann::json;
using vd_test::ScopedEnv;
using vd_test::TempDir;

json report_at(const fs::path& dir) { return json::parse(vd_test::read_file(dir / "diag.json")); }

// Goes by the thread names Linux lists for the whole process, so it finds a writer of any take,
// not of one given handle. The kernel ends comm with a newline, which is why the compared text has
// one.
bool writer_thread_running() {
    for (auto& task : fs::directory_iterator("/proc/self/task")) {
        if (vd_test::read_file(task.path() / "comm") == "vd-diag\n") return true;
    }
    return false;
}

// The thread names itself once it runs; wait for that rather than race it.
bool writer_thread_appears() {
    // 500 tries 10 ms apart: a thread that does not start fails the test after about five seconds
    // instead of hanging it.
    for (int i = 0; i < 500; ++i) {
        if (writer_thread_running()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Diag, OffWithoutTheVariable) {
    TempDir dir;
    // An unset variable and an empty one must both leave diagnostics off. Every call on such a
    // handle has to be accepted and do nothing, so callers need not ask on() first.
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv env("VIRODADA_DIAG_DIR", value);
        Diag d = Diag::from_env();
        EXPECT_FALSE(d.on());
        EXPECT_FALSE(writer_thread_running());
        d.fact("display", 1);
        d.set_outcome("saved");
        EXPECT_FALSE(d.wants_image(0, "camera.source"));
        d.save_image(0, "camera.source", vd_test::test_image(2, 2, 0));
        Diag::finish_logged(d);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Diag, FactsFramesAndOutcomeLandInTheReport) {
    TempDir dir;
    // Neither folder exists yet, so from_env has to create the whole path before it can leave its
    // marker there.
    const fs::path base = dir / "reports" / "nested";
    ScopedEnv env("VIRODADA_DIAG_DIR", base.native());
    Diag d = Diag::from_env();
    ASSERT_TRUE(d.on());
    EXPECT_EQ(*d.take_dir(), base);
    EXPECT_TRUE(fs::exists(base / ".owned"));
    EXPECT_TRUE(writer_thread_appears());

    // The copy belongs to the same take: its fact lands in the one report, in the order of
    // sending.
    Diag clone = d;
    d.fact("session.kind", "cli");
    clone.fact("display", json{{"id", "0"}, {"width", 640}});
    std::vector<Image> sent;
    // A stage gets three images. All five are handed to save_image whatever wants_image said, so
    // the limit has to hold there too. The widths run from 3 to 7, which tells the frames apart
    // when they are read back.
    for (uint8_t i = 0; i < 5; ++i) {
        const bool wanted = d.wants_image(0, "camera.source");
        EXPECT_EQ(wanted, i < 3) << int(i);
        sent.push_back(vd_test::test_image(3 + i, 2, i));
        d.save_image(0, "camera.source", sent.back());
    }
    d.save_image(7, "camera.presented", vd_test::test_image(2, 2, 9));  // not the gate's owner
    d.clear_frame_owner();
    // This stage has no images yet, so the refusal comes from the missing owner and not from a
    // used-up count.
    EXPECT_FALSE(d.wants_image(0, "camera.cropped"));
    d.save_image(0, "camera.cropped", vd_test::test_image(2, 2, 9));
    d.set_frame_owner(7);
    EXPECT_TRUE(d.wants_image(7, "camera.presented"));
    EXPECT_FALSE(d.wants_image(7, "camera.source"));  // counts stay with the stage
    d.save_image(7, "camera.presented", vd_test::test_image(4, 4, 1));
    d.set_outcome("saved");
    // The first outcome stands: the report is expected to say "saved".
    d.set_outcome("failed");
    // Finishing through one copy writes the report although d is still alive; d is kept to send a
    // message after the end.
    Diag::finish_logged(std::move(clone));

    json report = report_at(base);
    EXPECT_EQ(report["schema"], "virodada.diag/v1");
    std::vector<std::string> keys;
    for (auto& f : report["facts"]) keys.push_back(f["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"session.kind", "display", "session.outcome"}));
    EXPECT_EQ(report["facts"][2]["value"], "saved");
    EXPECT_EQ(report["facts"][1]["value"]["width"], 640);
    // Images turned away by the owner or the limit are not drops; the count is for messages that
    // were lost.
    EXPECT_EQ(report["drops"], 0);
    // Three of the five source images and one presented image.
    ASSERT_EQ(report["frames"].size(), 4u);
    for (int i = 0; i < 3; ++i) {
        const auto& f = report["frames"][i];
        EXPECT_EQ(f["stage"], "camera.source");
        EXPECT_EQ(f["index"], i);
        EXPECT_EQ(f["path"], fmt::format("frames/camera_source-{}.png", i));
        auto img = vd_test::read_png(base / f["path"].get<std::string>());
        ASSERT_TRUE(img) << f["path"];
        EXPECT_EQ(f["width"], img->width);
        EXPECT_EQ(img->width, sent[i].width);
        EXPECT_EQ(img->rgba, sent[i].rgba);
    }
    EXPECT_EQ(report["frames"][3]["path"], "frames/camera_presented-0.png");
    EXPECT_FALSE(fs::exists(base / "frames" / "camera_source-3.png"));

    // Messages after the report are counted but go nowhere.
    d.fact("late", 1);
    EXPECT_EQ(d.dropped(), 1u);
}

TEST(Diag, LaterTakesGetFreshFolders) {
    TempDir dir;
    ScopedEnv env("VIRODADA_DIAG_DIR", dir.path().native());
    {
        Diag first = Diag::from_env();
        EXPECT_EQ(*first.take_dir(), dir.path());
        first.fact("n", 1);
    }  // the last handle going away writes the report
    ASSERT_TRUE(fs::exists(dir / "diag.json"));
    const int pid = ::getpid();
    // The base folder already holds a report, so both takes move into subfolders. The number after
    // the process id starts at 0 and goes up by one for each.
    for (int n = 0; n < 2; ++n) {
        Diag d = Diag::from_env();
        EXPECT_EQ(*d.take_dir(), dir / fmt::format("take-{}-{}", pid, n));
        Diag::finish_logged(std::move(d));
        EXPECT_TRUE(fs::exists(dir / fmt::format("take-{}-{}", pid, n) / "diag.json"));
    }

    // A crashed take left only the marker: the next one still moves aside.
    TempDir crashed;
    ScopedEnv env2("VIRODADA_DIAG_DIR", crashed.path().native());
    vd_test::write_file(crashed / ".owned", "");
    Diag d = Diag::from_env();
    EXPECT_EQ(d.take_dir()->parent_path(), crashed.path());
    EXPECT_TRUE(d.take_dir()->filename().native().starts_with("take-"));

    // Another process claims the base folder while this one holds it.
    TempDir shared;
    ScopedEnv env3("VIRODADA_DIAG_DIR", shared.path().native());
    // Has to stay alive until the child has ended, since the test is about a base folder that is
    // in use.
    Diag mine = Diag::from_env();
    ASSERT_EQ(*mine.take_dir(), shared.path());
    // The other process is a fresh one: a plain fork taken while this
    // process's diagnostics threads run may inherit a held allocator lock.
    ScopedEnv child("VD_DIAG_CHILD_BASE", shared.path().native());
    // /proc/self/exe is this test program, and the filter picks the one child test. The child
    // inherits both variables: one switches its diagnostics on, the other tells it that it is the
    // child.
    auto status = virodada::sys::run_and_wait({"/proc/self/exe", "--gtest_filter=DiagChild.MovesAsideFromAClaimedBase"});
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_TRUE(status->success()) << "child ended with " << status->shell_code();
}

// The child half of the shared-base case above; it runs only when started by it.
TEST(DiagChild, MovesAsideFromAClaimedBase) {
    const char* base = std::getenv("VD_DIAG_CHILD_BASE");
    if (!base) GTEST_SKIP() << "runs only as the child of Diag.LaterTakesGetFreshFolders";
    Diag other = Diag::from_env();
    // The result reaches the parent as an exit code alone, so all conditions are folded into one
    // value: 0 means a take was started below the base and not in it.
    const bool aside = other.on() && other.take_dir()->parent_path() == fs::path(base) && *other.take_dir() != fs::path(base);
    // Must come before _exit, which runs no destructors and so would not let the handle finish its
    // report.
    Diag::finish_logged(std::move(other));
    ::_exit(aside ? 0 : 1);
}

TEST(Diag, ABurstLosesMessagesButCountsThem) {
    TempDir dir;
    ScopedEnv env("VIRODADA_DIAG_DIR", dir.path().native());
    Diag d = Diag::from_env();
    constexpr int kSent = 5000;
    // How many messages are lost depends on how fast the writer runs, so the test checks the sum:
    // if 4900 facts arrive, drops must be 100. No outcome is set, so no extra fact disturbs the
    // count.
    for (int i = 0; i < kSent; ++i) d.fact("burst", i);
    // Read before the handle is moved away, and compared with the number the report gives.
    const uint64_t dropped = d.dropped();
    Diag::finish_logged(std::move(d));
    json report = report_at(dir.path());
    EXPECT_EQ(report["facts"].size() + report["drops"].get<uint64_t>(), static_cast<uint64_t>(kSent));
    EXPECT_EQ(report["drops"].get<uint64_t>(), dropped);
}

}  // namespace
}  // namespace virodada::diag
