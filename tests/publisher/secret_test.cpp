/*
 * Checks how a stream key and the URLs around it are cut out of text, and how a key is taken in
 * from a descriptor. The redaction tables pair an input with its expected output, where `…` stands
 * for what was removed. The intake cases send their bytes through a pipe in key_from and compare
 * the accepted text or the kind of error.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "libs/virodada-publisher/secret.hpp"
#include "libs/virodada-stream-pipe/redact_url.hpp"

namespace virodada_publisher::secret {
namespace {

TEST(Redactor, KeyFormsAreRemovedEverywhere) {
    struct Case {
        const char* key;
        std::string in;
        std::string out;
    } cases[] = {
        {"live_abc123", "publish: Denied (live_abc123)", "publish: Denied (…)"},
        {"live_abc123", "live_abc123 and live_abc123", "… and …"},
        {"a+b/c", "name a%2Bb%2Fc refused", "name … refused"},
        // Lower-case hexadecimal is as much the key as upper case.
        {"a+b/c", "name a%2bb%2fc refused", "name … refused"},
        {"a+b/c", "raw a+b/c", "raw …"},
        {"plain-key.1~", "plain-key.1~ / plain-key.1%7E", "… / plain-key.1%7E"},
    };
    for (const auto& c : cases) EXPECT_EQ(Redactor(c.key).scrub(c.in), c.out) << c.in;
    // These characters need no percent-encoding, so the encoded forms equal the raw key and
    // collapse into one. That is why `%7E` survives in the last row above.
    EXPECT_EQ(Redactor("plain-key.1~").forms().size(), 1u);
    EXPECT_EQ(Redactor("a+b").forms(), (std::vector<std::string>{"a+b", "a%2Bb", "a%2bb"}));
}

// A space, closing bracket, comma or quote ends a URL and is kept, as is the wide space U+3000. A
// scheme with no host after it is left alone.
TEST(Redactor, UrlsAreCutToSchemeAndHost) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"connecting to rtmp://user:pw@ingest.example:1935/app/key timed out",
         "connecting to rtmp://ingest.example:1935/… timed out"},
        {"(see rtmps://h/a/b) done", "(see rtmps://h/…) done"},
        {"rtmp://h/x, then", "rtmp://h/…, then"},
        {"'rtmp://h/x'; \"rtmp://h/y\"", "'rtmp://h/…'; \"rtmp://h/…\""},
        {"no url here", "no url here"},
        {"rtmpfoo rtmp:/x", "rtmpfoo rtmp:/x"},
        {"rtmp://h/a\u3000b", "rtmp://h/…\u3000b"},
        {"start with rtmp:// or rtmps://", "start with rtmp:// or rtmps://"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_urls(c.in), c.out) << c.in;
    EXPECT_EQ(virodada_stream_pipe::redact_url("no scheme"), "…");
    EXPECT_EQ(virodada_stream_pipe::redact_url("rtmp://host"), "rtmp://host/…");
    // User info reaches to the last `@`, so `a@b` goes as a whole, and `?` ends the host even
    // without a slash.
    EXPECT_EQ(virodada_stream_pipe::redact_url("rtmp://a@b@host?x"), "rtmp://host/…");
}

std::expected<StreamKey, KeyError> key_from(const std::string& data) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // The read end above 2, as a real carrier is.
    int fd = dup2(p[0], 40);
    close(p[0]);
    EXPECT_EQ(write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // Closed before the read, so that from_fd meets the end of the data instead of waiting for
    // more.
    close(p[1]);
    auto k = StreamKey::from_fd(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the key's descriptor stays open";
    return k;
}

// One line ending is stripped, not two. The limit of 4096 applies to what remains: 4096 bytes plus
// a newline pass, 4097 bytes without one do not.
TEST(StreamKey, IntakeCases) {
    struct Case {
        std::string data;
        std::optional<std::string> key;
        KeyErrorKind error = KeyErrorKind::Empty;
    } cases[] = {
        {"abc\r\n", "abc"},
        {"abc\n", "abc"},
        {"abc\n\n", std::nullopt, KeyErrorKind::BadCharacters},
        {std::string(4096, 'k') + "\n", std::string(4096, 'k')},
        {std::string(4097, 'k'), std::nullopt, KeyErrorKind::TooLong},
        {std::string(5000, 'k'), std::nullopt, KeyErrorKind::TooLong},
        {"", std::nullopt, KeyErrorKind::Empty},
        {"\n", std::nullopt, KeyErrorKind::Empty},
        {"k\u2003y", std::nullopt, KeyErrorKind::BadCharacters},
        {"k\u0085y", std::nullopt, KeyErrorKind::BadCharacters},
        {"k\xc3", std::nullopt, KeyErrorKind::BadCharacters},
        {"schl\u00fcssel", "schl\u00fcssel"},
    };
    for (const auto& c : cases) {
        auto k = key_from(c.data);
        if (c.key) {
            ASSERT_TRUE(k) << k.error().text();
            EXPECT_EQ(k->str(), *c.key);
        } else {
            ASSERT_FALSE(k);
            EXPECT_EQ(k.error().kind, c.error) << c.data.substr(0, 20);
        }
    }
    EXPECT_EQ(StreamKey::from_fd(2).error().kind, KeyErrorKind::LowDescriptor);
    // Relies on the test process having nothing open at 77.
    EXPECT_EQ(StreamKey::from_fd(77).error().kind, KeyErrorKind::NotOpen);
}

TEST(StreamKey, WipeReachesEveryHolder) {
    StreamKey a = StreamKey::from_text("secret");
    StreamKey b = a;
    a.wipe();
    // Copies share their storage, so wiping `a` empties `b` too.
    EXPECT_EQ(b.str(), "");
}

}  // namespace
}  // namespace virodada_publisher::secret
