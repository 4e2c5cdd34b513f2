// The publisher against a real nginx RTMP ingest on loopback, with the
// recordings read back by ffprobe.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness/harness.hpp"
#include "libs/virodada-publisher/secret.hpp"
#include "testing/temp_dir.hpp"

namespace vd_pub_test {
namespace {

using namespace std::chrono_literals;
using virodada_stream_pipe::FrameKind;

const std::string kKey = "Vd+Key=Zx9:Q";

std::string base64(std::string_view s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(t[(v >> k) & 63]);
    }
    if (s.size() - i == 1) {
        uint32_t v = uint32_t(uint8_t(s[i])) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (s.size() - i == 2) {
        uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// Every form in which a stream key could leak into a message.
void expect_no_key(const std::string& output, const std::string& key) {
    namespace secret = virodada_publisher::secret;
    for (const std::string& form :
         {key, secret::percent_encode(key, true), secret::percent_encode(key, false), base64(key)}) {
        EXPECT_EQ(output.find(form), std::string::npos) << "found \"" << form << "\" in:\n" << output;
    }
}

nlohmann::json last_json(const Publisher& p) {
    auto lines = p.lines();
    if (lines.empty()) return {};
    return nlohmann::json::parse(lines.back(), nullptr, false);
}

uint64_t max_counter(const Publisher& p, const char* name) {
    uint64_t best = 0;
    for (const auto& l : p.lines()) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_object() && j.contains(name)) best = std::max(best, j[name].get<uint64_t>());
    }
    return best;
}

Frame end_frame() {
    Frame f;
    f.kind = FrameKind::End;
    f.raw_kind = 4;
    return f;
}

class IngestTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"nginx", "ffmpeg", "ffprobe"}) {
            if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps adds it)";
        }
        if (!std::filesystem::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so")) {
            GTEST_SKIP() << "libnginx-mod-rtmp is not installed (scripts/install-deps adds it)";
        }
        nginx_.emplace(tmp_ / "nginx");
        ASSERT_TRUE(nginx_->start()) << nginx_->error_log();
    }

    static const Media& media() {
        static std::optional<Media> m = [] {
            static vd_test::TempDir dir;
            return make_media(dir.path(), 3, 320, 240, 30);
        }();
        if (!m) throw std::runtime_error("could not make the test media with ffmpeg");
        return *m;
    }

    vd_test::TempDir tmp_;
    std::optional<Nginx> nginx_;
};

TEST_F(IngestTest, PublishedStreamIsRecordedWhole) {
    const Media& m = media();
    Publisher p({{"--url", nginx_->url(), "--key-from-fd", "3", "--max-queue-ms", "60000"}, kKey + "\n"});
    ASSERT_TRUE(p.write_frames(m.frames, false));
    // An end while still connecting ends the run at once, unsent.
    ASSERT_TRUE(p.wait_for("\"state\":\"live\"", 20s)) << p.stderr_text();
    ASSERT_TRUE(p.write_frame(end_frame()));
    p.close_input();
    auto status = p.wait(60s);
    ASSERT_EQ(status, 0) << p.stderr_text();

    auto lines = p.lines();
    ASSERT_GE(lines.size(), 3u);
    auto first = nlohmann::json::parse(lines.front());
    EXPECT_EQ(first["state"], "connecting");
    EXPECT_EQ(first["protocol"], 1);
    EXPECT_TRUE(first["rtt_ms"].is_null());
    EXPECT_NE(p.stderr_text().find("\"state\":\"live\""), std::string::npos);
    auto last = last_json(p);
    EXPECT_EQ(last["state"], "stopped");
    EXPECT_FALSE(last.contains("error")) << lines.back();
    EXPECT_EQ(last["video_sent"], m.video_frames);
    EXPECT_EQ(last["audio_sent"], m.audio_frames);
    EXPECT_EQ(last["dropped"], 0);
    EXPECT_GT(last["kbps"].get<int>() + 1, 0);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("protocol"), std::string::npos) << lines[i];
    expect_no_key(p.stderr_text(), kKey);

    auto rec = nginx_->recording();
    ASSERT_TRUE(rec) << nginx_->error_log();
    auto probe = ffprobe(*rec);
    ASSERT_TRUE(probe) << "no readable recording\n" << nginx_->error_log();
    EXPECT_EQ(probe->video_codec, "h264") << probe->raw;
    EXPECT_EQ(probe->width, 320);
    EXPECT_EQ(probe->height, 240);
    EXPECT_EQ(probe->video_frames, m.video_frames) << probe->raw;
    EXPECT_EQ(probe->audio_codec, "aac") << probe->raw;
    EXPECT_GE(probe->audio_frames, m.audio_frames - 2) << probe->raw;
}

TEST_F(IngestTest, RtmpsThroughTlsFrontWithCaFile) {
    if (!have_program("socat") || !have_program("openssl")) GTEST_SKIP() << "socat and openssl are needed";
    TlsFront front(tmp_ / "tls", nginx_->port());
    ASSERT_TRUE(front.start());
    std::string url = "rtmps://localhost:" + std::to_string(front.port()) + "/live";
    const Media& m = media();
    {
        // The test CA is not among the system's roots: no session, and the
        // run gives up.
        Publisher p({{"--url", url, "--key-from-fd", "3", "--give-up-after", "1"}, kKey});
        EXPECT_EQ(p.wait(30s), 1) << p.stderr_text();
        EXPECT_NE(p.stderr_text().find("TLS handshake failed"), std::string::npos) << p.stderr_text();
        EXPECT_EQ(p.stderr_text().find("\"state\":\"live\""), std::string::npos);
    }
    Publisher p({{"--url", url, "--key-from-fd", "3", "--ca-file", front.ca_file().string(), "--max-queue-ms",
                  "60000"},
                 kKey});
    ASSERT_TRUE(p.write_frames(m.frames, false));
    // An end while still connecting ends the run at once, unsent.
    ASSERT_TRUE(p.wait_for("\"state\":\"live\"", 20s)) << p.stderr_text();
    ASSERT_TRUE(p.write_frame(end_frame()));
    p.close_input();
    ASSERT_EQ(p.wait(60s), 0) << p.stderr_text();
    auto last = last_json(p);
    EXPECT_EQ(last["video_sent"], m.video_frames);
    expect_no_key(p.stderr_text(), kKey);
    auto rec = nginx_->recording();
    ASSERT_TRUE(rec) << nginx_->error_log();
    auto probe = ffprobe(*rec);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->video_codec, "h264");
    EXPECT_EQ(probe->video_frames, m.video_frames) << probe->raw;
    EXPECT_EQ(probe->audio_codec, "aac");
}

TEST_F(IngestTest, SecondPublisherOfTheSameStreamIsRejected) {
    const Media& m = media();
    Publisher first({{"--url", nginx_->url(), "--key-from-fd", "3"}, kKey});
    ASSERT_TRUE(first.write_frames(m.frames, false, 0, 40));
    ASSERT_TRUE(first.wait_for("\"state\":\"live\"", 20s)) << first.stderr_text();

    Publisher second({{"--url", nginx_->url(), "--key-from-fd", "3"}, kKey});
    auto status = second.wait(30s);
    EXPECT_EQ(status, 3) << second.stderr_text();
    auto last = last_json(second);
    EXPECT_EQ(last["state"], "stopped");
    std::string error = last.value("error", "");
    EXPECT_EQ(error.rfind("publish: NetStream.Publish.BadName", 0), 0u) << error;
    EXPECT_EQ(second.stderr_text().find("reconnecting"), std::string::npos);
    expect_no_key(second.stderr_text(), kKey);

    first.write_frame(end_frame());
    first.close_input();
    EXPECT_EQ(first.wait(30s), 0) << first.stderr_text();
}

}  // namespace
}  // namespace vd_pub_test

namespace vd_pub_test {
namespace {

// Every descriptor the publisher holds beyond the standard streams is
// close-on-exec, and the key's descriptor is gone once it was read.
std::vector<std::string> inheritable_fds(pid_t pid) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo")) {
        int fd = std::stoi(e.path().filename().string());
        if (fd <= 2) continue;
        std::ifstream in(e.path());
        std::string word, flags;
        while (in >> word) {
            if (word == "flags:") {
                in >> flags;
                break;
            }
        }
        if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) {
            std::error_code ec;
            out.push_back(std::to_string(fd) + " -> " +
                          std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string());
        }
    }
    return out;
}

TEST_F(IngestTest, ReconnectsAfterTheIngestRestartsAndGivesUpWhenItStaysAway) {
    static vd_test::TempDir media_dir;
    auto m = make_media(media_dir.path(), 9, 320, 240, 30);
    ASSERT_TRUE(m);
    // Only the start of the input carries the configurations; the session
    // after the restart must still get them.
    Publisher p({{"--url", nginx_->url(), "--key-from-fd", "3", "--give-up-after", "3"}, kKey});
    std::thread feeder([&] { p.write_frames(m->frames, true); });
    ASSERT_TRUE(p.wait_for("\"state\":\"live\"", 20s)) << p.stderr_text();
    EXPECT_EQ(inheritable_fds(p.pid()), std::vector<std::string>{});

    // Some of the stream reaches the first session before the ingest goes.
    ASSERT_TRUE(p.wait_for_counter("video_sent", 15, 20s)) << p.stderr_text();
    nginx_->stop();
    size_t mark = p.lines().size();
    ASSERT_TRUE(p.wait_for("\"state\":\"reconnecting\"", 20s, mark)) << p.stderr_text();
    std::filesystem::remove_all(nginx_->record_dir());
    std::filesystem::create_directories(nginx_->record_dir());
    ASSERT_TRUE(nginx_->start());
    mark = p.lines().size();
    ASSERT_TRUE(p.wait_for("\"state\":\"live\"", 20s, mark)) << p.stderr_text();
    // The second session records more than the test asks of the file below
    // (the frames sent before the restart were counted on earlier lines).
    mark = p.lines().size();
    uint64_t before = max_counter(p, "video_sent");
    ASSERT_TRUE(p.wait_for_counter("video_sent", before + 30, 20s, mark)) << p.stderr_text();
    nginx_->stop();
    auto status = p.wait(30s);
    feeder.join();
    EXPECT_EQ(status, 1) << p.stderr_text();
    auto last = last_json(p);
    EXPECT_EQ(last["state"], "stopped");
    EXPECT_EQ(last.value("error", "").rfind("no connection for ", 0), 0u) << p.lines().back();
    // Frames that came while there was no session were dropped, not queued
    // without bound.
    EXPECT_GT(max_counter(p, "dropped"), 0u);
    expect_no_key(p.stderr_text(), kKey);

    auto rec = nginx_->recording();
    ASSERT_TRUE(rec) << nginx_->error_log();
    auto probe = ffprobe(*rec);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->video_codec, "h264") << probe->raw;
    EXPECT_EQ(probe->width, 320);
    EXPECT_EQ(probe->height, 240);
    EXPECT_GT(probe->video_frames, 10) << probe->raw;
    EXPECT_EQ(probe->audio_codec, "aac") << probe->raw;
}

TEST(PublisherOutput, StreamKeyNeverAppearsInAnyFailure) {
    RefusingPort refusing;
    uint16_t closed = refusing.port();
    namespace secret = virodada_publisher::secret;
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(closed);
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        // connection refused, retried, given up
        {{"--url", base + "/live", "--key-from-fd", "3", "--give-up-after", "1"}},
        // the key, percent-encoded in either case, as the application name
        {{"--url", base + "/" + secret::percent_encode(kKey, false), "--key-from-fd", "3", "--give-up-after", "1"}},
        {{"--url", base + "/" + secret::percent_encode(kKey, true), "--key-from-fd", "3", "--give-up-after", "1"}},
        // the key in the URL: refused before start
        {{"--url", base + "/" + kKey, "--key-from-fd", "3"}},
        {{"--url", base + "/live/" + kKey, "--key-from-fd", "3"}},
        {{"--url", "rtmp://" + kKey + "@127.0.0.1/live", "--key-from-fd", "3"}},
        // a host that does not resolve
        {{"--url", "rtmp://no-such-host.invalid/live", "--key-from-fd", "3", "--give-up-after", "1"}},
    };
    for (const auto& c : cases) {
        Publisher p({c.args, kKey});
        auto status = p.wait(30s);
        EXPECT_TRUE(status == 1 || status == 2) << p.stderr_text();
        EXPECT_FALSE(p.stderr_text().empty());
        expect_no_key(p.stderr_text(), kKey);
    }
}

}  // namespace
}  // namespace vd_pub_test
