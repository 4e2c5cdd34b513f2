// The application's paired-computer helpers.
#include <gtest/gtest.h>

#include "base/sys/net.hpp"
#include "paired/paired.hpp"

// Every raw name must come back cut to 64 characters, with control characters dropped and the
// invalid byte 0xff turned into U+FFFD. When nothing is left, the fallback name is used.
TEST(PairedHelpers, ComputerNameKeepsSixtyFourPrintableCharacters) {
    std::string seventy(70, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {seventy, std::string(64, 'x')},
        {"st\x01ud\tio", "studio"},
        {"caf\xc3\xa9 box", "caf\xc3\xa9 box"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"", "This computer"},
        {std::string("\x01\x02", 2), "This computer"},
    };
    for (const auto& [raw, name] : cases) {
        std::string buf = raw;
        // The zero bytes fill a fixed 128-byte buffer, so the helper has to stop at the first of
        // them. All 70 x's still fit, which means the cut to 64 is the helper's own.
        buf.resize(128, '\0');
        EXPECT_EQ(virodada::paired::computer_name_from(buf), name) << raw;
    }
    EXPECT_FALSE(virodada::paired::computer_name().empty());
}

TEST(PairedHelpers, AnUnreachableComputerIsReportedBeforeTheCodeIsChecked) {
    auto fd = virodada::sys::tcp_listen_any_ipv4(0);
    auto port = virodada::sys::port_of(*virodada::sys::local_address(fd->get()));
    // The kernel picked this port as free. Closing the listener before the attempt leaves nobody
    // to answer on it.
    fd->reset();
    auto r = virodada::paired::pair_at_addresses({"127.0.0.1:" + std::to_string(port)}, "123456", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not connect: Nothing listens on port " + std::to_string(port) + " there"))
        << r.error();
    EXPECT_TRUE(r.error().ends_with("Tried 127.0.0.1:" + std::to_string(port) +
                                    ". The pairing code has not been checked."))
        << r.error();
}

TEST(PairedHelpers, TypedCodesLoseWhiteSpace) {
    struct Case {
        const char* typed;
        std::optional<std::string> code;
    };
    // Once white space is gone, exactly six ASCII digits must remain. The literals are split
    // because a hex escape takes in every hex digit that follows, so "\x83" would otherwise
    // swallow the 3456.
    const Case cases[] = {
        {"123456", "123456"},          {"123 456", "123456"},  {"123\t456", "123456"},
        {" 12\xe2\x80\x83" "3456\n", "123456"},  // an em space
        {"12345", std::nullopt},       {"12345a", std::nullopt}, {"1234567", std::nullopt},
        {"\xef\xbc\x91" "23456", std::nullopt},  // a full-width digit
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(virodada::paired::typed_code(c.typed), c.code) << c.typed;
}

TEST(PairedHelpers, KindTexts) {
    virodada_pairing::Peer p;
    EXPECT_EQ(virodada::paired::kind_text(p), "paired");
    p.can_record = true;
    EXPECT_EQ(virodada::paired::kind_text(p), "paired");
    p.may_record = true;
    EXPECT_EQ(virodada::paired::kind_text(p), "can record each other");
    // Leaves may_record alone set, the last of the four combinations.
    p.can_record = false;
    EXPECT_EQ(virodada::paired::kind_text(p), "may record this screen");
}
