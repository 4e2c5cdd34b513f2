// The stream settings' connection test: against the real publisher and a
// real nginx ingest, a port that refuses, and small publisher programs that
// never answer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "publisher/harness/harness.hpp"
#include "stream/probe.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace virodada::stream;
using probe::Probe;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The scripted publisher below prints this same text in its error. The two must stay equal, or the
// masking row would no longer test anything.
const std::string kKey = "probe-key-123";

StreamConfig real(const std::string& url) {
    StreamConfig c;
    c.url = url;
    c.key = StreamKey(kKey);
    c.publisher = vd_pub_test::publisher_binary();
    return c;
}

class ProbeTest : public ::testing::Test {
protected:
    // Replaces the publisher with a shell script, marked executable for its owner. Every call
    // writes the same path, so a test can have only one script in use at a time. The scripts open
    // no connection; the URL only has to pass the checks.
    StreamConfig scripted(const std::string& body) {
        fs::path script = tmp / "publisher";
        vd_test::write_file(script, "#!/bin/sh\n" + body + "\n");
        ::chmod(script.c_str(), 0700);
        StreamConfig c = real("rtmp://127.0.0.1:1/live");
        c.publisher = script;
        return c;
    }
    vd_test::TempDir tmp;
};

TEST_F(ProbeTest, ConnectsToARealIngest) {
    if (!vd_pub_test::have_program("nginx") || !fs::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so")) {
        GTEST_SKIP() << "nginx with the RTMP module is not installed (scripts/install-deps adds it)";
    }
    vd_pub_test::Nginx nginx(tmp / "nginx");
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    Probe p = probe::run(real(nginx.url()), 5s, std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(std::holds_alternative<probe::Connected>(p)) << probe::text(p);
    EXPECT_TRUE(probe::text(p).starts_with("Connected"));
}

TEST_F(ProbeTest, FailuresSayWhy) {
    vd_pub_test::RefusingPort refusing;
    const std::string refused_url = "rtmp://127.0.0.1:" + std::to_string(refusing.port()) + "/live";
    auto refused = probe::run(real(refused_url), 5s, nullptr);
    ASSERT_TRUE(std::holds_alternative<probe::Failed>(refused));
    EXPECT_TRUE(probe::text(refused).starts_with("Could not stream: ")) << probe::text(refused);
    // The failure text is shown to the user, so it must not carry the key.
    EXPECT_EQ(probe::text(refused).find(kKey), std::string::npos);

    struct Row {
        std::string publisher;
        std::string want;
    };
    // The first script reports that it is connecting and then hangs, so the 1 s limit decides. The
    // second reports an error but keeps running, so the result comes from its status line and not
    // from its exit. The third gives only an exit code. With exec, sleep takes over the shell's
    // process instead of becoming a child that could outlive it.
    const Row rows[] = {
        {"echo '{\"protocol\":1,\"state\":\"connecting\"}' >&2\nexec sleep 30", "no answer from the server within 1 s"},
        {"echo '{\"protocol\":1,\"state\":\"stopped\",\"error\":\"refused by probe-key-123\"}' >&2\nexec sleep 30",
         "refused by •••"},
        {"exit 3", "stream key or server rejected"},
    };
    for (const Row& r : rows) {
        Probe p = probe::run(scripted(r.publisher), 1s, nullptr);
        EXPECT_EQ(p, Probe(probe::Failed{r.want}));
    }
    auto bad = real("rtmp://host/app/extra");
    EXPECT_EQ(probe::text(probe::run(std::move(bad), 1s, nullptr)),
              "Could not stream: ingest URL has more than one path segment; enter the server URL without the stream key");
}

TEST_F(ProbeTest, ATestOnItsOwnThreadSendsItsOneResult) {
    auto running = probe::start(scripted("exit 3"), 5s);
    ASSERT_TRUE(running) << running.error().to_string();
    // The wait is longer than the test's own 5 s limit, so a slow publisher still leaves time for
    // the result to arrive.
    auto got = running->result.recv_for(20s);
    ASSERT_EQ(got.status, virodada::RecvStatus::Got);
    EXPECT_EQ(*got.value, Probe(probe::Failed{"stream key or server rejected"}));
    // One message, then the thread is gone with its end of the channel.
    EXPECT_EQ(running->result.recv_for(20s).status, virodada::RecvStatus::Disconnected);
}

TEST_F(ProbeTest, ACancelledTestEndsWithinAFewSlices) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Set from outside while the test waits, as closing the page does.
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        cancel->store(true);
    });
    const auto began = Clock::now();
    // The limit of 20 s and the script's 30 s sleep both lie well beyond the 5 s allowed below, so
    // only the cancel flag can end the test in time.
    Probe p = probe::run(scripted("echo '{\"protocol\":1,\"state\":\"connecting\"}' >&2\nexec sleep 30"), 20s, cancel);
    // Joined before the checks, since destroying a thread that is still joinable ends the program.
    setter.join();
    EXPECT_EQ(p, Probe(probe::Failed{"test cancelled"}));
    EXPECT_LT(Clock::now() - began, 5s);
}

}  // namespace
