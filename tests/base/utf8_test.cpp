/*
 * Pins down which byte strings count as UTF-8 and what happens to bytes that do not. Ill-formed
 * input is treated in three ways: decode_utf8 refuses the whole string, replace_invalid_utf8 puts
 * U+FFFD in place of the bad bytes, and lower_case leaves them as they are. decode_at is checked
 * on its own, for one sequence at a byte offset. Many inputs sit right at the edges of the legal
 * ranges, where a lax decoder goes wrong first.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace virodada {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += kFffd;
    return out;
}

TEST(Utf8, DecodesOnlyStrictForms) {
    struct Case {
        const char* what;
        std::string in;
        // An empty vector is a success and nullopt a refusal, so the empty string counts as valid.
        std::optional<std::vector<char32_t>> want;
    };
    // A three-byte form carries 4 + 6 + 6 bits: E2 82 AC gives 0x2, 0x02 and 0x2C, and 0x2 << 12 |
    // 0x02 << 6 | 0x2C is 0x20AC. An overlong row spells a value that fits a shorter form, such as
    // C0 AF for the slash, 0x2F.
    const Case cases[] = {
        {"empty", "", std::vector<char32_t>{}},
        {"ascii", "ab", std::vector<char32_t>{'a', 'b'}},
        {"two bytes", "\xC3\xA9", std::vector<char32_t>{0xE9}},
        {"three bytes", "\xE2\x82\xAC", std::vector<char32_t>{0x20AC}},
        {"four bytes", "\xF0\x9F\x8E\xA5", std::vector<char32_t>{0x1F3A5}},
        {"smallest two-byte", "\xC2\x80", std::vector<char32_t>{0x80}},
        {"smallest three-byte", "\xE0\xA0\x80", std::vector<char32_t>{0x800}},
        {"smallest four-byte", "\xF0\x90\x80\x80", std::vector<char32_t>{0x10000}},
        {"last before surrogates", "\xED\x9F\xBF", std::vector<char32_t>{0xD7FF}},
        {"first after surrogates", "\xEE\x80\x80", std::vector<char32_t>{0xE000}},
        {"max code point", "\xF4\x8F\xBF\xBF", std::vector<char32_t>{0x10FFFF}},
        {"overlong two-byte slash", "\xC0\xAF", std::nullopt},
        {"overlong two-byte NUL", "\xC0\x80", std::nullopt},
        {"overlong two-byte 0x7F", "\xC1\xBF", std::nullopt},
        {"overlong three-byte", "\xE0\x80\xAF", std::nullopt},
        {"overlong three-byte 0x7FF", "\xE0\x9F\xBF", std::nullopt},
        {"overlong four-byte", "\xF0\x80\x80\xAF", std::nullopt},
        {"overlong four-byte 0xFFFF", "\xF0\x8F\xBF\xBF", std::nullopt},
        {"first surrogate", "\xED\xA0\x80", std::nullopt},
        {"last surrogate", "\xED\xBF\xBF", std::nullopt},
        {"past max code point", "\xF4\x90\x80\x80", std::nullopt},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", std::nullopt},
        {"lone continuation", "\x80", std::nullopt},
        {"truncated two-byte", "\xC3", std::nullopt},
        {"truncated three-byte", "a\xE2\x82", std::nullopt},
        {"truncated four-byte", "\xF0\x9F\x8E", std::nullopt},
        {"continuation missing mid-sequence", "\xE2\x28\xA1", std::nullopt},
        {"0xFF", "\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_utf8(c.in), c.want);
        // The validity check has to agree with the decoder on each row, or a string could pass the
        // one and be refused by the other.
        EXPECT_EQ(is_valid_utf8(c.in), c.want.has_value());
    }
}

// Each byte where no valid sequence starts becomes one U+FFFD.
TEST(Utf8, ReplacesEveryInvalidByte) {
    // The cut E2 82 gives two marks, because 82 starts no sequence either. Going on just one byte
    // after a failure keeps a good character that follows, as C3 A9 after FF.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},
        {"cut \xE2\x82", "cut " + repeat_fffd(2)},
        {"\xC0\xAF", repeat_fffd(2)},                    // overlong
        {"\xE0\x80\xAF", repeat_fffd(3)},                // overlong
        {"\xF0\x80\x80\xAF", repeat_fffd(4)},            // overlong
        {"\xED\xA0\x80", repeat_fffd(3)},                // surrogate
        {"\xF4\x90\x80\x80", repeat_fffd(4)},            // past U+10FFFF
        {"\x80x", std::string(kFffd) + "x"},
        {"a\xFF\xC3\xA9", "a" + std::string(kFffd) + "\xC3\xA9"},
        {std::string(kFffd), std::string(kFffd)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(replace_invalid_utf8(in), out) << in;
}

TEST(Utf8, DecodesOneSequenceAtAnOffset) {
    // The offsets are bytes: "a" at 0, the euro sign at 1 to 3, a stray continuation byte at 4,
    // and 5 is the size of the string.
    const std::string s = "a\xE2\x82\xAC\x80";
    EXPECT_EQ(utf8::decode_at(s, 0)->length, 1u);
    auto euro = utf8::decode_at(s, 1);
    ASSERT_TRUE(euro);
    EXPECT_EQ(euro->code_point, char32_t(0x20AC));
    EXPECT_EQ(euro->length, 3u);
    EXPECT_FALSE(utf8::decode_at(s, 4));
    EXPECT_FALSE(utf8::decode_at(s, 5));  // past the end
}

}  // namespace
TEST(Utf8, LowerCaseMapsEveryScriptAndKeepsInvalidBytes) {
    // The literals with \xc3 are split because B and b are hex digits and would be read as part of
    // the escape. C3 lacks its continuation there, and the letter after it must still be lowered.
    const std::pair<std::string, std::string> cases[] = {
        {"DEMO Day", "demo day"},
        {"\u00c9T\u00c9", "\u00e9t\u00e9"},                                  // ÉTÉ
        {"\u00c5NGSTR\u00d6M", "\u00e5ngstr\u00f6m"},                        // ÅNGSTRÖM
        {"\u0391\u0398\u0397\u039d\u0391", "\u03b1\u03b8\u03b7\u03bd\u03b1"},  // ΑΘΗΝΑ
        {"\u041c\u041e\u0421\u041a\u0412\u0410", "\u043c\u043e\u0441\u043a\u0432\u0430"},  // МОСКВА
        {"stra\u00dfe", "stra\u00dfe"},
        {"\u6771\u4eac 7", "\u6771\u4eac 7"},
        {"A\xff\xc3" "B", "a\xff\xc3" "b"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(virodada::lower_case(in), want) << in;
}

}  // namespace virodada
