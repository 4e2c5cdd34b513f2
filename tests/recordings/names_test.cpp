#include "recordings/names.hpp"

#include <gtest/gtest.h>

#include "recordings/index_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::recordings {
namespace {

TEST(ValidateName, TheOneRule) {
    const std::string max(180, 'a');
    const std::string accepted[] = {
        "Weekly sync", "Caf\u00e9 \u2014 notes", "v1.2 final", max, "a", "x\u00a0y", "2025-03-04_09-05-07 \u2014 Demo",
    };
    for (const auto& n : accepted) EXPECT_TRUE(validate_name(n)) << n;

    const std::string refused[] = {
        "", max + "a", " lead", "trail ", "\tlead", "trail\t", ".hidden", "notes.", "Q4: plan", "a/b", "a\\b",
        "line\nfeed", "next\u0085line", "del\x7f", "a*b", "a?b", "a<b", "a>b", "a|b", "say \"hi\"",
        "nbsp\u00a0", "\u3000ideographic", "bad\xff" "utf8", std::string("nul\0byte", 8),
        // 180 bytes of text but a trailing space beyond it is still refused for length.
        std::string(90, 'a') + std::string(30, 'b') + "\u00e9" + std::string(59, 'c'),
    };
    for (const auto& n : refused) {
        auto r = validate_name(n);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().message(), kNameRuleMessage);
    }
    EXPECT_EQ(kNameRuleMessage,
              "Use a name of 1\xe2\x80\x93"
              "180 bytes without leading/trailing spaces, dots at the ends, or / \\ : * ? \" < > |.");
}

TEST(Name, BundleFolderOrFileStem) {
    vd_test::TempDir dir;
    vd_test::put_current(dir / "rec-20250314-093005", vd_test::current_index().dump());
    EXPECT_EQ(name(dir / "rec-20250314-093005" / "video.mp4"), "rec-20250314-093005");
    EXPECT_EQ(name(dir / "Talk.mp4"), "Talk");
    EXPECT_EQ(name(dir / "Caf\xe9.mp4"), "Caf\uFFFD");
}

}  // namespace
}  // namespace virodada::recordings
