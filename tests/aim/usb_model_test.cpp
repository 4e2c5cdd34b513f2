/*
 * Runs a table of model texts through `usb_from_model_id`, which reads the decimal vendor and
 * product numbers, or gives nothing when either is missing, out of order or too large.
 */
#include <gtest/gtest.h>

#include "aim/usb_model.hpp"

using virodada::aim::usb_from_model_id;

TEST(UsbFromModelId, ReadsVendorAndProductDigits) {
    using P = std::optional<std::pair<uint16_t, uint16_t>>;
    struct Case {
        const char* text;
        P want;
    };
    // 65535 is the largest number accepted and 65536 is refused, not wrapped. Digits end at the
    // first other character, so `1133x` reads as 1133.
    const Case cases[] = {
        {"UVC Camera VendorID_1133 ProductID_2142", P({1133, 2142})},
        {"VendorID_0ProductID_65535", P({0, 65535})},
        {"VendorID_1133x ProductID_2142y", P({1133, 2142})},
        {"UVC Camera VendorID_1133", std::nullopt},
        {"UVC Camera ProductID_2142", std::nullopt},
        // The product is looked for only after the vendor's digits.
        {"ProductID_2142 VendorID_1133", std::nullopt},
        {"VendorID_ ProductID_2142", std::nullopt},
        {"VendorID_65536 ProductID_1", std::nullopt},
        {"VendorID_1 ProductID_99999999999999999999", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(usb_from_model_id(c.text), c.want) << c.text;
}
