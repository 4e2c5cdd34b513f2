/*
 * Checks how displays become listings and how listings travel as JSON. Displays are sorted by id,
 * numbered by position and given sizes in pixels; the writer turns them into one compact line on a
 * file descriptor, and the reader parses such text back. A round trip ties the two sides together,
 * while a table of cases fixes what the reader tolerates and which word its error must contain.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "remote_inventory/remote_inventory.hpp"
#include "testing/temp_dir.hpp"

using namespace virodada;
using remote_inventory::DisplayListing;

namespace {

displays::Display disp(std::string id, float w, float h, float scale, bool primary, std::string label) {
    displays::Display d;
    d.id = std::move(id);
    d.width = w;
    d.height = h;
    d.scale = scale;
    d.primary = primary;
    d.label = std::move(label);
    return d;
}

}  // namespace

TEST(RemoteInventory, ListingsAreSortedByIdWithPixelSizes) {
    // Passed out of order on purpose: the index is the position after sorting, and being primary
    // does not move a display to the front.
    auto l = remote_inventory::listings_from({
        disp("2", 1920, 1080, 1, true, "Display 2 \u00b7 1920\u00d71080 \u00b7 primary"),
        disp("1", 1512, 982, 2, false, "Display 1 \u00b7 3024\u00d71964"),
        disp("10", 1512.5, 1000.7f, 2, false, "ten"),
    });
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], (DisplayListing{0, 3024, 1964, "Display 1 \u00b7 3024\u00d71964"}));
    // The scale is applied before the fraction is cut: 1000.7 x 2 = 2001.4 gives 2001, where
    // cutting first would give 2000.
    EXPECT_EQ(l[1], (DisplayListing{1, 3025, 2001, "ten"}));  // "10" sorts before "2"
    EXPECT_EQ(l[2].index, 2u);
    EXPECT_EQ(l[2].width, 1920u);
    // Cut, not rounded: 1000.7 gives 1000.
    EXPECT_EQ(remote_inventory::listings_from({disp("1", 1000.7f, 10, 1, true, "")})[0].width, 1000u);
}

TEST(RemoteInventory, SizesTruncateIntoThirtyTwoBits) {
    // Values that do not fit are clamped: negative numbers and NaN become 0, and anything too
    // large becomes 2^32 - 1.
    EXPECT_EQ(remote_inventory::to_u32(-3), 0u);
    EXPECT_EQ(remote_inventory::to_u32(std::nan("")), 0u);
    EXPECT_EQ(remote_inventory::to_u32(1e12), 4294967295u);
    EXPECT_EQ(remote_inventory::to_u32(7.99), 7u);
}

TEST(RemoteInventory, WritesCompactJsonWithUtf8Labels) {
    std::vector<DisplayListing> l = {{0, 3024, 1964, "Display 1 \u00b7 3024\u00d71964"},
                                     {1, 1920, 1080, "a \"quoted\" \\ label\n\x01"}};
    std::string want = "[{\"index\":0,\"width\":3024,\"height\":1964,\"label\":\"Display 1 \u00b7 3024\u00d71964\"},"
                       "{\"index\":1,\"width\":1920,\"height\":1080,\"label\":\"a \\\"quoted\\\" \\\\ label\\n\\u0001\"}]";
    EXPECT_EQ(remote_inventory::to_json(l), want);
    EXPECT_EQ(remote_inventory::to_json({}), "[]");

    vd_test::TempDir tmp;
    auto fd = ::open((tmp / "out").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(remote_inventory::write_listings(l, fd));
    ::close(fd);
    EXPECT_EQ(vd_test::read_file(tmp / "out"), want);
    // A newline after the array is accepted, and the escaped label comes back unchanged.
    auto back = remote_inventory::read_listings(want + "\n");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, l);
}

TEST(RemoteInventory, WritingToAClosedPipeFails) {
    // Without this the signal would end the test process before the write could return EPIPE.
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Closing the only read end is what makes the write fail.
    close(p[0]);
    auto r = remote_inventory::write_listings({{0, 1, 1, "x"}}, p[1]);
    close(p[1]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), EPIPE);
}

TEST(RemoteInventory, ReaderAcceptsAndRejects) {
    struct Case {
        std::string text;
        bool ok;
        std::string error_names;  // a word the error must contain
    };
    // Keys may come in any order and unknown ones are skipped; a row may also be a plain array of
    // exactly four values. Missing, repeated, wrongly typed or out-of-range fields are refused, as
    // is text after the array.
    const Case cases[] = {
        {"  []\r\n", true, ""},
        {"[{\"label\":\"x\",\"height\":2,\"width\":1,\"index\":0,\"extra\":[1,{\"a\":2}]}]", true, ""},
        {"[[0,1,2,\"x\"]]", true, ""},
        {"[{\"index\":0,\"width\":1,\"height\":2}]", false, "label"},
        {"[{\"index\":0,\"width\":-1,\"height\":2,\"label\":\"x\"}]", false, "width"},
        {"[{\"index\":0,\"width\":4294967296,\"height\":2,\"label\":\"x\"}]", false, "width"},
        {"[{\"index\":0,\"width\":1.5,\"height\":2,\"label\":\"x\"}]", false, "width"},
        {"[{\"index\":0,\"index\":1,\"width\":1,\"height\":2,\"label\":\"x\"}]", false, "index"},
        {"[{\"index\":0,\"width\":1,\"height\":2,\"label\":3}]", false, "label"},
        {"[{\"index\":0,\"width\":1,\"height\":2,\"label\":\"x\"}]\nvirodada: done\n", false, "JSON"},
        {"{}", false, "array"},
        {"[[0,1,2]]", false, "four"},
        {"", false, "JSON"},
    };
    for (const Case& c : cases) {
        auto r = remote_inventory::read_listings(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!r && !c.ok) EXPECT_NE(r.error().message().find(c.error_names), std::string::npos) << r.error().message();
    }
    // The index is 64 bits wide and takes 2^64 - 1, while a width of 4294967296, one past 32 bits,
    // is refused above.
    auto one = remote_inventory::read_listings("[{\"label\":\"x\",\"height\":2,\"width\":1,\"index\":18446744073709551615}]");
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)[0].index, 18446744073709551615ull);
}
