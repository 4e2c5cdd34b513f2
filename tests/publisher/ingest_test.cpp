// The publisher against a real nginx RTMP ingest on loopback, with the
// recordings read back by ffprobe.

#include <gtest/gtest.h>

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
        nginx_.emplace(tmp_ / "nginx", free_port());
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
    uint16_t tls_port = free_port();
    TlsFront front(tmp_ / "tls", tls_port, nginx_->port());
    ASSERT_TRUE(front.start());
    std::string url = "rtmps://localhost:" + std::to_string(tls_port) + "/live";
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
