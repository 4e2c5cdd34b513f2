// The setup worker: one run at a time and the snapshot it leaves, a failed
// verification included.

#include "naming/setup.hpp"

#include <gtest/gtest.h>

#include "recordings/print_error.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "transcript/identity/identity.hpp"

namespace virodada::naming::setup {
namespace {

// Gives each test a fresh folder, a model file outside the store and a worker whose pinned size
// and hash match that file.
class SetupRuns : public ::testing::Test {
protected:
    SetupRuns() { vd_test::write_file(dir / "good.gguf", content); }
    inference::Where make_where() {
        inference::Where w;
        w.store = dir / "title-model";
        w.pinned.size = content.size();
        w.pinned.sha256 = transcript::identity::sha256_hex(content);
        w.pinned.space = 1;
        w.pinned.license = "Licence of the test model";
        w.pinned.ollama = "http://127.0.0.1:1";
        return w;
    }
    // start() hands the work over and returns, so the snapshot is taken once running() is false;
    // before that it could show a run still under way.
    Snapshot run(Request r) {
        worker.start(std::move(r), [] {});
        EXPECT_TRUE(vd_test::wait_until([&] { return !worker.running(); }));
        return worker.snapshot();
    }

    // Two whole chunks and 3 bytes, so the length is no multiple of kChunk.
    const std::string content = std::string(2 * model::kChunk + 3, 'g');
    vd_test::TempDir dir;
    // Members are built in the order they are declared: make_where() reads content and dir, and
    // worker takes where, so moving one up would use it before it exists.
    inference::Where where = make_where();
    ::virodada::naming::setup::Setup worker{where};
};

TEST_F(SetupRuns, InstallVerifyDamageRepairRemove) {
    auto s = run({Request::Kind::Inspect, std::nullopt});
    EXPECT_FALSE(s.failed || s.installed || s.ollama || s.existing);

    s = run({Request::Kind::Install, dir / "good.gguf"});
    EXPECT_FALSE(s.failed) << s.text;
    EXPECT_TRUE(s.installed);
    EXPECT_FALSE(s.fraction);

    s = run({Request::Kind::Verify, std::nullopt});
    EXPECT_FALSE(s.failed) << s.text;

    // Same length, other bytes: the size check still passes and only the SHA-256 can show the
    // damage.
    vd_test::write_file(*where.store / "LFM3-1.7B-Q4_K_M.gguf", std::string(content.size(), 'x'));
    s = run({Request::Kind::Verify, std::nullopt});
    EXPECT_TRUE(s.failed);
    EXPECT_TRUE(s.installed) << "the size still matches";
    EXPECT_EQ(s.text, "Model verification failed; existing model was preserved");

    s = run({Request::Kind::Install, dir / "good.gguf"});
    EXPECT_FALSE(s.failed) << s.text;

    s = run({Request::Kind::Remove, std::nullopt});
    EXPECT_FALSE(s.failed || s.installed);
}

TEST_F(SetupRuns, OneRunAtATimeAndCancel) {
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    // This job holds the worker until release is set, so the start below is sure to meet a run in
    // progress.
    worker.spawn([&]() -> Result<void> {
        ++runs;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return fail("Import cancelled");
    }, [] {});
    worker.start({Request::Kind::Install, dir / "good.gguf"}, [] {});
    EXPECT_TRUE(worker.running());
    EXPECT_EQ(worker.snapshot().text, "Checking local title model\u2026");
    release = true;
    ASSERT_TRUE(vd_test::wait_until([&] { return !worker.running(); }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(worker.snapshot().text, "Import cancelled");
    EXPECT_FALSE(worker.snapshot().installed) << "the second start was dropped";

    // Cancelling inside the job, ahead of run(), fixes the order; from the test thread it could
    // come after the install had ended.
    worker.spawn([&]() -> Result<void> {
        worker.cancel();
        return worker.run({Request::Kind::Install, dir / "good.gguf"}, {});
    }, [] {});
    ASSERT_TRUE(vd_test::wait_until([&] { return !worker.running(); }));
    EXPECT_EQ(worker.snapshot().text, "Model setup cancelled");

    // An exception must not escape the job: the run still ends, and the snapshot shows a general
    // text instead of "boom".
    worker.spawn([]() -> Result<void> { throw std::runtime_error("boom"); }, [] {});
    ASSERT_TRUE(vd_test::wait_until([&] { return !worker.running(); }));
    EXPECT_EQ(worker.snapshot().text, "Title model setup stopped. Try again.");
}

}  // namespace
}  // namespace virodada::naming::setup
