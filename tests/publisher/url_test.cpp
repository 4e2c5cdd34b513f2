/*
 * Pins down which ingest URLs IngestUrl::parse accepts and which strings a parsed URL gives back.
 * Accepted inputs are compared part by part and then through tc_url(), rejected ones by their
 * exact UrlError. display() has its own test because it must hide the application name that
 * tc_url() spells out.
 */
#include <gtest/gtest.h>

#include "libs/virodada-publisher/rtmp/url.hpp"

namespace virodada_publisher::rtmp::url {
namespace {

TEST(IngestUrl, ParseCases) {
    struct Ok {
        const char* in;
        const char* host;
        uint16_t port;
        const char* app;
        const char* tc_url;
    } oks[] = {
        {"rtmp://host/app", "host", 1935, "app", "rtmp://host/app"},
        {"rtmps://host:443/app", "host", 443, "app", "rtmps://host/app"},
        {"rtmp://host:1936/live/", "host", 1936, "live", "rtmp://host:1936/live"},
        {"rtmp://[::1]:1935/app", "::1", 1935, "app", "rtmp://[::1]/app"},
        {"rtmps://[::1]/app", "::1", 443, "app", "rtmps://[::1]/app"},
        {"rtmp://a.b-c_d:+99/x", "a.b-c_d", 99, "x", "rtmp://a.b-c_d:99/x"},
    };
    for (const auto& c : oks) {
        auto u = IngestUrl::parse(c.in);
        ASSERT_TRUE(u) << c.in << ": " << text(u.error());
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->app, c.app);
        EXPECT_EQ(u->tc_url(), c.tc_url);
    }
    struct Bad {
        const char* in;
        // A tab or no-break space in the application counts as NoApp. An unclosed bracket is
        // BadHost, but text after the closing bracket is BadPort.
        UrlError e;
    } bads[] = {
        {"http://host/app", UrlError::BadScheme},
        {"", UrlError::BadScheme},
        {"rtmp://user:pw@host/app", UrlError::Credentials},
        {"rtmp://host/app?x=1", UrlError::QueryOrFragment},
        {"rtmp://host/app#f", UrlError::QueryOrFragment},
        {"rtmp://host", UrlError::NoApp},
        {"rtmp://host/", UrlError::NoApp},
        {"rtmp://host/a\tb", UrlError::NoApp},
        {"rtmp://host/a\u00a0b", UrlError::NoApp},
        {"rtmp://host/app/key", UrlError::TooManySegments},
        {"rtmp://host:0/app", UrlError::BadPort},
        {"rtmp://host:/app", UrlError::BadPort},
        {"rtmp://host:65536/app", UrlError::BadPort},
        {"rtmp://[::1/app", UrlError::BadHost},
        {"rtmp://[::1]x/app", UrlError::BadPort},
        {"rtmp:///app", UrlError::BadHost},
        {"rtmp://h%st/app", UrlError::BadHost},
    };
    for (const auto& c : bads) {
        auto u = IngestUrl::parse(c.in);
        ASSERT_FALSE(u) << c.in;
        EXPECT_EQ(u.error(), c.e) << c.in;
    }
    EXPECT_EQ(text(UrlError::NoApp), "ingest URL needs an application path, as in rtmp://host/app");
}

TEST(IngestUrl, DisplayNeverShowsTheApplication) {
    // Unlike tc_url(), display() writes the port even when it is the default.
    EXPECT_EQ(IngestUrl::parse("rtmps://live.example:443/secretapp")->display(), "rtmps://live.example:443/…");
    EXPECT_EQ(IngestUrl::parse("rtmp://[::1]/a")->display(), "rtmp://::1:1935/…");
}

}  // namespace
}  // namespace virodada_publisher::rtmp::url
