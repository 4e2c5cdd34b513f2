/*
 * Checks that text bound for the terminal has its control characters and invalid UTF-8 bytes
 * turned into visible escapes. The first test compares strings directly, while the second points
 * standard error at an unlinked temporary file, writes two lines and reads the file back.
 */
#include "base/lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using virodada::printable;

TEST(Printable, ControlsAndBytesThatAreNotTextBecomeEscapes) {
    struct Case {
        const char* what;
        std::string text, shown;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: "\x07b"
    // would be the single byte 0x7B, not a bell followed by b.
    const Case cases[] = {
        {"plain text", "/home/ann/Videos/take.mp4", "/home/ann/Videos/take.mp4"},
        {"letters beyond ASCII", "Büro – 録画.mp4", "Büro – 録画.mp4"},
        {"a colour sequence", "/tmp/\x1b[31mred.mp4", "/tmp/\\e[31mred.mp4"},
        {"a line of its own", "a\nvirodada: wrote b", "a\\nvirodada: wrote b"},
        {"tab and carriage return", "a\tb\rc", "a\\tb\\rc"},
        {"the bell and DEL", "a\x07" "b\x7f", "a\\x07b\\x7F"},
        {"a C1 control as UTF-8", "a\xc2\x9b" "31m", "a\\u009B31m"},
        {"a byte that is not UTF-8", "a\x9b" "31m\xff", "a\\x9B31m\\xFF"},
        {"a NUL", std::string("a\0b", 3), "a\\x00b"},
        {"a cut-off sequence", "take\xe5\xbd", "take\\xE5\\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.what;
}

// Every line of the program goes out so: a report keeps its lines, and
// nothing in it reaches the terminal raw.
TEST(Line, WritesControlsAsEscapesAndKeepsTheLinesOfAReport) {
    char name[] = "/tmp/vd-lines-XXXXXX";
    const int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    ::unlink(name);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    // No assertion stands between this redirect and the restore, so a failure cannot leave later
    // messages going to the file.
    ASSERT_EQ(::dup2(file, STDERR_FILENO), STDERR_FILENO);
    virodada::line("Error: cannot record to /tmp/\x1b[31mred.mp4\n\nCaused by:\n    bell\x07");
    virodada::line(std::string(600, 'x') + "\x1b]0;title\x07");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string written(4096, '\0');
    // Writing moved the offset that both descriptors share, so the read names offset 0 explicitly.
    const ssize_t n = ::pread(file, written.data(), written.size(), 0);
    ::close(file);
    ASSERT_GT(n, 0);
    written.resize(size_t(n));
    EXPECT_EQ(written, "Error: cannot record to /tmp/\\e[31mred.mp4\n\nCaused by:\n    bell\\x07\n" +
                           std::string(600, 'x') + "\\e]0;title\\x07\n");
}

}  // namespace
