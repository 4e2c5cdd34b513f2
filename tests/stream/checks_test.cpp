// The ingest URL, the key and the stream settings' checks, the secret
// buffer's scrubbing and the record command's key file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "secrets/redacted.hpp"
#include "stream/cli.hpp"
#include "stream/config.hpp"
#include "stream/settings.hpp"
#include "stream/url.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace virodada;
namespace fs = std::filesystem;
using stream::url::UrlError;

TEST(IngestUrl, GivesTheApplicationPathOrTheFirstProblem) {
    struct Row {
        const char* url;
        std::variant<const char*, UrlError> want;
    };
    // The port rows mark the limits: 0 and 65536 are refused, as are an empty port and a lone plus
    // sign, while +1935 is read as a number. Text after the closing bracket of an IPv6 host counts
    // as a port problem, a missing bracket as a host problem.
    const Row rows[] = {
        {"rtmp://host/app", "app"},
        {"rtmps://a.example.com:443/live2/", "live2"},
        {"rtmp://host:+1935/app", "app"},
        {"rtmp://[::1]:1935/app", "app"},
        {"rtmp://host", UrlError::NoApp},
        {"rtmp://host/", UrlError::NoApp},
        {"rtmp://host/app/key", UrlError::KeyInPath},
        {"rtmp://host/app?x=1", UrlError::QueryOrFragment},
        {"rtmp://host/app#x", UrlError::QueryOrFragment},
        {"rtmp://user:pw@host/app", UrlError::UserInfo},
        {"RTMP://host/app", UrlError::Scheme},
        {"http://host/app", UrlError::Scheme},
        {"rtmp://host:0/app", UrlError::Port},
        {"rtmp://host:/app", UrlError::Port},
        {"rtmp://host:65536/app", UrlError::Port},
        {"rtmp://host:+/app", UrlError::Port},
        {"rtmp://[::1/app", UrlError::Host},
        {"rtmp://[::1]x/app", UrlError::Port},
        {"rtmp:///app", UrlError::Host},
        {"rtmp://ho st/app", UrlError::Host},
        {"rtmp://host/a\tb", UrlError::NoApp},
    };
    for (const Row& r : rows) {
        auto got = stream::url::app(r.url);
        // The variant's type decides which result is expected. The ASSERTs stop the test before a
        // missing value or error is read.
        if (auto* app = std::get_if<const char*>(&r.want)) {
            ASSERT_TRUE(got) << r.url << ": " << stream::url::text(got.error());
            EXPECT_EQ(*got, *app) << r.url;
        } else {
            ASSERT_FALSE(got) << r.url;
            EXPECT_EQ(got.error(), std::get<UrlError>(r.want)) << r.url;
        }
    }
}

TEST(StreamKeyCheck, RefusesBadKeysAndKeysThatShowInTheUrl) {
    const std::string in_url = "ingest URL contains the stream key; enter the server URL only";
    struct Row {
        std::string url, key;
        std::optional<std::string> want;
    };
    // Length is counted in bytes: 4096 pass, 4097 do not. Bytes outside ASCII get the same message
    // as whitespace. An application name of 20 letters is refused even though the key is a
    // different text, and 19 letters pass. The short key "app" is refused because it equals the
    // whole path segment, and "abcdefgh-rest" because its first eight bytes are the segment.
    const Row rows[] = {
        {"rtmp://host/app", "abc123", std::nullopt},
        {"rtmp://host/app", "", "stream key is empty"},
        {"rtmp://host/app", std::string(4096, 'k'), std::nullopt},
        {"rtmp://host/app", std::string(4097, 'k'), "stream key is longer than 4096 bytes"},
        {"rtmp://host/app", "ab c", "stream key contains whitespace or control characters"},
        {"rtmp://host/app", "ab\x7f", "stream key contains whitespace or control characters"},
        {"rtmp://host/app", "ab\xff", "stream key contains whitespace or control characters"},
        {"rtmp://host/app", "ab\xc2\xa0", "stream key contains whitespace or control characters"},
        {"rtmp://host/" + std::string(20, 'a'), "key", in_url},
        {"rtmp://host/" + std::string(19, 'a'), "key", std::nullopt},
        {"rtmp://host/app", "app", in_url},
        // A 7-byte key in the host is allowed; an 8-byte one is not.
        {"rtmp://hostkey1/app", "hostkey", std::nullopt},
        {"rtmp://hostkey12/app", "hostkey1", in_url},
        {"rtmp://host/abcdefgh", "abcdefgh-rest", in_url},
    };
    for (const Row& r : rows) {
        // The key is cut to 20 bytes in the failure text, so the 4096-byte rows stay readable.
        EXPECT_EQ(stream::check(r.url, secrets::RedactedText(r.key)), r.want) << r.url << " / " << r.key.substr(0, 20);
    }
}

TEST(StreamSettings, ProblemStorableAndConfig) {
    using stream::settings::problem;
    using stream::settings::storable;
    // A blank URL, empty or only spaces, is no problem here, although config() refuses an empty
    // one further down.
    EXPECT_EQ(problem("", "key"), std::nullopt);
    EXPECT_EQ(problem("   ", "key"), std::nullopt);
    EXPECT_EQ(problem("http://host/app", ""), "ingest URL must start with rtmp:// or rtmps://");
    // Spaces around the URL are ignored and an empty key is accepted, so a URL can be checked
    // before a key has been entered.
    EXPECT_EQ(problem(" rtmp://host/app ", ""), std::nullopt);
    EXPECT_EQ(problem("rtmp://host/app", "a b"), "stream key contains whitespace or control characters");

    const std::string key11 = "abcdefghijk";
    EXPECT_TRUE(storable("rtmp://host/app", ""));
    EXPECT_TRUE(storable("rtmp://host/app", key11));
    // Refused without any key to compare with: the 20-letter segment is enough. The next two rows
    // fail for the key itself, first by its leading eight bytes, then by the whole key as a second
    // path segment.
    EXPECT_FALSE(storable("rtmp://host/" + std::string(20, 'a'), ""));
    EXPECT_FALSE(storable("rtmp://host/abcdefgh", key11));
    EXPECT_FALSE(storable("rtmp://host/app/" + key11, key11));
    EXPECT_FALSE(storable("rtmp://host:x/app", ""));

    // config() trims the URL and clamps the numbers instead of refusing them: 100 kbps becomes
    // 500, 100000 becomes 20000, and a height of 4000 becomes 2160.
    stream::settings::StreamSettings s;
    s.ingest_url = "  rtmp://host/app\n";
    s.bitrate_kbps = 100;
    s.max_height = 4000;
    auto c = s.config(secrets::RedactedText("key"));
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->url, "rtmp://host/app");
    EXPECT_EQ(c->key.view(), "key");
    EXPECT_EQ(c->bitrate_kbps, 500u);
    EXPECT_EQ(c->max_height, 2160u);
    s.bitrate_kbps = 100000;
    EXPECT_EQ(s.config(secrets::RedactedText("key"))->bitrate_kbps, 20000u);

    struct Row {
        std::string url, key, want;
    };
    // The order of the checks shows here. With both fields empty the URL is reported first, and a
    // key placed as a second path segment gets the message about segments, not the one about the
    // key.
    const Row failing[] = {
        {"", "", "no server URL; add one in Settings → Stream"},
        {"rtmp://host/app", "", "no stream key; add one in Settings → Stream"},
        {"rtmp://host/app/key", "key", "ingest URL has more than one path segment; enter the server URL without the stream key"},
        {"rtmp://host/app", "app", "ingest URL contains the stream key; enter the server URL only"},
    };
    for (const Row& r : failing) {
        s.ingest_url = r.url;
        auto got = s.config(secrets::RedactedText(r.key));
        ASSERT_FALSE(got) << r.url;
        EXPECT_EQ(got.error().to_string(), r.want);
    }
}

TEST(Redacted, ScrubsThePlainAndThePercentEncodedSecret) {
    struct Row {
        std::string secret, text, want;
    };
    // The mask is three dots whatever the secret's length, so it does not give the length away.
    // The encoded form is matched with upper and lower case hex. An empty secret, or one that is
    // not valid UTF-8, changes nothing. A cut key is masked only when the ellipsis follows it and
    // enough of it is left: live_01234… is masked, liv… is not.
    const Row rows[] = {
        {"k3y", "a k3y and k3y", "a ••• and •••"},
        {"Vd+Key=Zx", "url rtmp://h/app/Vd%2BKey%3DZx end", "url rtmp://h/app/••• end"},
        {"Vd+Key=Zx", "both Vd+Key=Zx Vd%2BKey%3DZx", "both ••• •••"},
        {"", "nothing changes", "nothing changes"},
        {"\xff", "bytes \xff stay", "bytes \xff stay"},
        {"Vd+Key=Zx", "lower hex Vd%2bKey%3dZx", "lower hex •••"},
        // A text the publisher cut inside the key keeps none of its bytes.
        {"live_0123456789abcdef", "refused rtmp://h/app/live_01234…", "refused rtmp://h/app/•••…"},
        {"Vd+Key=Zx", "refused Vd%2BKe…", "refused •••…"},
        {"live_0123456789abcdef", "ends with liv…", "ends with liv…"},
        {"live_0123456789abcdef", "live_0123 not cut", "live_0123 not cut"},
    };
    for (const Row& r : rows) EXPECT_EQ(secrets::RedactedText(r.secret).scrub(r.text), r.want) << r.text;

    // Moving out leaves nothing behind in the source.
    secrets::RedactedText a("secret");
    secrets::RedactedText b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "secret");
}

TEST(StreamArgs, KeyFileMustBePrivateRegularAndNotEmpty) {
    vd_test::TempDir tmp;
    // The explicit chmod sets the exact mode, which the process's umask would otherwise narrow
    // when a file is created.
    auto file = [&](const std::string& name, const std::string& content, mode_t mode) {
        fs::path p = tmp / name;
        vd_test::write_file(p, content);
        ::chmod(p.c_str(), mode);
        return p;
    };
    using stream::cli::StreamArgs;
    const std::string url = "rtmp://127.0.0.1/live";
    // Whitespace around the key is trimmed, including a Windows line ending, so "  the-key\r\n"
    // yields the-key.
    auto ok = StreamArgs{url, file("ok", "  the-key\r\n", 0600)}.to_config();
    ASSERT_TRUE(ok) << ok.error().to_string();
    // The result holds an optional: an error means bad arguments, while success with an empty
    // optional means that no stream was asked for, as with the default arguments below.
    ASSERT_TRUE(*ok);
    EXPECT_EQ((*ok)->key.view(), "the-key");
    EXPECT_EQ((*ok)->url, url);
    EXPECT_EQ((*ok)->bitrate_kbps, 4500u);
    EXPECT_EQ((*ok)->max_height, 1080u);
    EXPECT_FALSE((*ok)->publisher || (*ok)->ca_file || (*ok)->max_queue_ms || (*ok)->give_up_after);

    auto none = StreamArgs{}.to_config();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Read permission for the group alone is enough for the file to be refused.
    const fs::path open_file = file("open", "the-key", 0640);
    const fs::path blank = file("blank", " \n\t ", 0600);
    const fs::path big = file("big", std::string(65537, 'k'), 0600);
    const fs::path missing = tmp / "missing";
    struct Row {
        StreamArgs args;
        std::string want;
    };
    // Giving either option without the other is an error, unlike giving neither. The folder is the
    // temporary directory itself.
    const Row rows[] = {
        {{url, std::nullopt}, "--stream-url and --stream-key-file must be given together"},
        {{std::nullopt, open_file}, "--stream-url and --stream-key-file must be given together"},
        {{url, open_file}, "stream key file " + open_file.string() + " is accessible to other users; run chmod 600 on it"},
        {{url, blank}, "stream key file " + blank.string() + " is empty"},
        {{url, big}, "stream key file " + big.string() + " is too large"},
        {{url, tmp.path()}, "stream key file " + tmp.path().string() + " is not a regular file: it is a folder"},
        {{url, missing}, "open stream key file " + missing.string()},
    };
    for (const Row& r : rows) {
        auto got = r.args.to_config();
        ASSERT_FALSE(got) << r.want;
        // message() is compared in full, so for the missing file it holds only the step that
        // failed, without the system's reason.
        EXPECT_EQ(got.error().message(), r.want);
    }
}

}  // namespace
