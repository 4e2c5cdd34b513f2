// The publisher's process contract: start-up refusals, help, the end of the
// input before any connection, and pipe faults, judged by exit status and
// status lines.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/harness.hpp"
#include "libs/virodada-publisher/args.hpp"
#include "testing/temp_dir.hpp"

namespace vd_pub_test {
namespace {

using namespace std::chrono_literals;

// An address where nothing listens: attempts fail at once and are retried.
std::string dead_url(const std::string& app = "live") {
    static RefusingPort port;
    return "rtmp://127.0.0.1:" + std::to_string(port.port()) + "/" + app;
}

TEST(PublisherProcess, StartUpRefusalsWriteOneStoppedLineAndExit2) {
    vd_test::TempDir tmp;
    vd_test::write_file(tmp / "key.pem",
                        "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n"
                        "-----END PRIVATE KEY-----\n");
    const std::string url = dead_url();
    struct Case {
        std::vector<std::string> args;
        std::string key;
        std::string error;
    } cases[] = {
        {{"-h=1"}, "k", "unknown argument (see --help)"},
        {{"--url=", "--key-from-fd=3"}, "k", "ingest URL must start with rtmp:// or rtmps://"},
        {{"--url"}, "k", "--url needs a value"},
        {{"--key-from-fd", "3"}, "k", "missing --url"},
        {{"--url", url}, "k", "missing --key-from-fd"},
        {{"--url", url, "--key-from-fd", "three"}, "k", "--key-from-fd needs a descriptor number"},
        {{"--url", url, "--key-from-fd", "3", "--max-queue-ms", "99"}, "k", "--max-queue-ms must be 100 to 60000"},
        {{"--url", url, "--key-from-fd", "3", "--max-queue-ms", "60001"}, "k", "--max-queue-ms must be 100 to 60000"},
        {{"--url", url, "--key-from-fd", "3", "--max-queue-ms"}, "k", "--max-queue-ms needs a number"},
        {{"--url", url, "--key-from-fd", "3", "--give-up-after", "0"}, "k", "--give-up-after must be a positive number"},
        {{"--url", url, "--key-from-fd", "2"}, "k", "--key-from-fd must name a descriptor above 2"},
        {{"--url", url, "--key-from-fd", "9"}, "k", "--key-from-fd names a descriptor that is not open"},
        {{"--url", url, "--key-from-fd", "3"}, "", "stream key is empty"},
        {{"--url", url, "--key-from-fd", "3"}, "abc\n\n", "stream key contains whitespace or control characters"},
        {{"--url", url, "--key-from-fd", "3"}, "a b", "stream key contains whitespace or control characters"},
        {{"--url", url, "--key-from-fd", "3"}, "ab\xff", "stream key contains whitespace or control characters"},
        {{"--url", url, "--key-from-fd", "3"}, std::string(4097, 'k'), "stream key is longer than 4096 bytes"},
        {{"--url", "rtmp://h/app/key", "--key-from-fd", "3"}, "k",
         "ingest URL has more than one path segment; pass the server URL without the stream key and send the key "
         "on --key-from-fd"},
        {{"--url", dead_url("mykey1"), "--key-from-fd", "3"}, "mykey1",
         "ingest URL contains the stream key; pass the server URL only"},
        {{"--url", "rtmp://abcdefgh.example/app", "--key-from-fd", "3"}, "abcdefgh",
         "ingest URL contains the stream key; pass the server URL only"},
        {{"--url", "rtmps://localhost/app", "--key-from-fd", "3", "--ca-file", (tmp / "key.pem").string()}, "k",
         "--ca-file holds no certificates"},
        {{"--url", "rtmps://localhost/app", "--key-from-fd", "3", "--ca-file", (tmp / "missing.pem").string()}, "k",
         "reading --ca-file: No such file or directory"},
    };
    for (const auto& c : cases) {
        Publisher p({c.args, c.key});
        auto status = p.wait(20s);
        auto lines = p.lines();
        std::string where = ::testing::PrintToString(c.args) + "\n" + p.stderr_text();
        EXPECT_EQ(status, 2) << where;
        ASSERT_EQ(lines.size(), 1u) << where;
        auto j = nlohmann::json::parse(lines[0]);
        EXPECT_EQ(j["state"], "stopped") << where;
        EXPECT_EQ(j["protocol"], 1) << where;
        EXPECT_EQ(j["error"], c.error) << where;
        EXPECT_TRUE(j["rtt_ms"].is_null());
        EXPECT_EQ(j["kbps"], 0);
    }
}

TEST(PublisherProcess, HelpIsPrintedWithStatus0) {
    Publisher p({{"--help"}, "k"});
    EXPECT_EQ(p.wait(20s), 0);
    EXPECT_EQ(p.stderr_text(), std::string(virodada_publisher::args::kHelpText) + "\n");
    EXPECT_EQ(p.lines().size(), 13u);
    EXPECT_EQ(p.lines()[0].rfind("usage: virodada-publisher --url", 0), 0u);
}

TEST(PublisherProcess, InputEndingBeforeAnyConnectionEndsCleanly) {
    // A 6-byte key inside the host is no reason to refuse.
    Publisher p({{"--url=" + dead_url(), "--key-from-fd=3"}, "abcdef\r\n"});
    ASSERT_TRUE(p.wait_for("\"state\":\"connecting\"", 20s));
    p.close_input();
    EXPECT_EQ(p.wait(20s), 0) << p.stderr_text();
    auto lines = p.lines();
    auto last = nlohmann::json::parse(lines.back());
    EXPECT_EQ(last["state"], "stopped");
    EXPECT_FALSE(last.contains("error")) << lines.back();
}

TEST(PublisherProcess, UnknownFrameKindsAreSkippedWithOneNotice) {
    Publisher p({{"--url", dead_url(), "--key-from-fd", "3"}, "key"});
    for (uint8_t kind : {9, 200}) {
        Frame unknown;
        unknown.raw_kind = kind;
        unknown.payload.resize(5);
        ASSERT_TRUE(p.write_frame(unknown));
    }
    Frame end;
    end.kind = virodada_stream_pipe::FrameKind::End;
    ASSERT_TRUE(p.write_frame(end));
    EXPECT_EQ(p.wait(20s), 0) << p.stderr_text();
    std::string text = p.stderr_text();
    size_t first = text.find("\"notice\":\"skipping unknown frame kind 9\"");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("skipping unknown frame kind", first + 40), std::string::npos) << text;
}

TEST(PublisherProcess, TruncatedFrameEndsWithStatus2AndItsText) {
    Publisher p({{"--url", dead_url(), "--key-from-fd", "3"}, "key"});
    ASSERT_TRUE(p.write_bytes(std::string(7, '\x01')));
    p.close_input();
    EXPECT_EQ(p.wait(20s), 2) << p.stderr_text();
    auto last = nlohmann::json::parse(p.lines().back());
    EXPECT_EQ(last["state"], "stopped");
    EXPECT_EQ(last["error"], "pipe: stream ended inside a frame");
}

}  // namespace
}  // namespace vd_pub_test
