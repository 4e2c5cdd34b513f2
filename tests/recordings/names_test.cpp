/*
 * Checks which names a recording may be given, the exact words of each refusal, and how the
 * present name is derived from a path. Accepted and refused names stand in tables, and the rule
 * text closes every refusal, so a change of wording has to be made here too.
 */
#include "recordings/names.hpp"

#include <gtest/gtest.h>

#include "recordings/index_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::recordings {
namespace {

TEST(ValidateName, TheOneRule) {
    // Exactly the longest length allowed; one more byte is refused below.
    const std::string max(180, 'a');
    const std::string accepted[] = {
        "Weekly sync", "Caf\u00e9 \u2014 notes", "v1.2 final", max, "a", "x\u00a0y", "2025-03-04_09-05-07 \u2014 Demo",
    };
    for (const auto& n : accepted) EXPECT_TRUE(validate_name(n)) << n;

    // Each refusal says what is wrong, then the rule.
    const std::string empty = "A name can't be empty.", dot = "A name can't start or end with a dot.",
                      space = "A name can't start or end with a space.",
                      control = "A name can't hold control characters.";
    // Each row pairs a name with the first problem to be reported: a leading tab counts as a
    // control character, not as a space. Length is counted in bytes, so the last row, 90 + 30 + 2
    // + 59, is refused at 181 bytes although it has 180 characters. The row with a NUL gives its
    // length, since the string would otherwise end there.
    const std::pair<std::string, std::string> refused[] = {
        {"", empty},
        {max + "a", "This name is 181 bytes long."},
        {" lead", space},
        {"trail ", space},
        {"\tlead", control},
        {"trail\t", control},
        {".hidden", dot},
        {"notes.", dot},
        {"Q4: plan", "A name can't hold \u201c:\u201d."},
        {"a/b", "A name can't hold \u201c/\u201d."},
        {"a\\b", "A name can't hold \u201c\\\u201d."},
        {"line\nfeed", control},
        {"next\u0085line", control},
        {"del\x7f", control},
        {"a*b", "A name can't hold \u201c*\u201d."},
        {"a?b", "A name can't hold \u201c?\u201d."},
        {"a<b", "A name can't hold \u201c<\u201d."},
        {"a>b", "A name can't hold \u201c>\u201d."},
        {"a|b", "A name can't hold \u201c|\u201d."},
        {"say \"hi\"", "A name can't hold \u201c\"\u201d."},
        {"nbsp\u00a0", space},
        {"\u3000ideographic", space},
        {"bad\xff" "utf8", "This name holds bytes that aren't UTF-8 text."},
        {std::string("nul\0byte", 8), control},
        // 180 bytes of text but a trailing space beyond it is still refused for length.
        {std::string(90, 'a') + std::string(30, 'b') + "\u00e9" + std::string(59, 'c'), "This name is 181 bytes long."},
    };
    for (const auto& [n, problem] : refused) {
        auto r = validate_name(n);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().message(), problem + " " + std::string(kNameRuleMessage)) << n;
    }
    // Characters above U+FFFF are names' own.
    EXPECT_TRUE(validate_name("Demo \U0001F3AC \u2705 ok"));
    // The literal is split after the dash's last byte because a hex escape would swallow the
    // digits of 180.
    EXPECT_EQ(kNameRuleMessage,
              "Use a name of 1\xe2\x80\x93"
              "180 bytes without leading/trailing spaces, dots at the ends, or / \\ : * ? \" < > |.");
}

TEST(Name, BundleFolderOrFileStem) {
    vd_test::TempDir dir;
    vd_test::put_current(dir / "rec-20250314-093005", vd_test::current_index().dump());
    EXPECT_EQ(name(dir / "rec-20250314-093005" / "video.mp4"), "rec-20250314-093005");
    EXPECT_EQ(name(dir / "Talk.mp4"), "Talk");
    // A lone 0xe9 is not UTF-8, so it is replaced. Neither flat file exists; the path alone is
    // enough.
    EXPECT_EQ(name(dir / "Caf\xe9.mp4"), "Caf\uFFFD");
}

}  // namespace
}  // namespace virodada::recordings
