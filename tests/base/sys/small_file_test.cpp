/*
 * Checks read_small_file against one path that the cases fill in different ways, and open_regular
 * on a lock file it has to create. A failure shows either as a named kind, for a wrong type or
 * size, or as an errno with the kind left empty, for an open the system refuses. A fresh TempDir
 * per case keeps what one case left behind from reaching the next.
 */
#include "base/sys/small_file.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace virodada::sys {
namespace {

using vd_test::TempDir;

TEST(SmallFile, ReadsOnlySmallRegularFiles) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string want;          // the content when it reads
        std::string_view kind;     // the error kind otherwise
        // An empty kind together with a zero os_code means the read must succeed, so the empty
        // file is told apart from a failure.
        int os_code = 0;
    };
    const Case cases[] = {
        {"empty", [](auto& p) { vd_test::write_file(p, ""); }, "", ""},
        {"exactly the limit", [](auto& p) { vd_test::write_file(p, "12345678"); }, "12345678", ""},
        {"one byte over", [](auto& p) { vd_test::write_file(p, "123456789"); }, "", kFileTooLarge},
        {"folder", [](auto& p) { fs::create_directory(p); }, "", kNotRegularFile},
        // Opening a FIFO nobody writes to must not wait.
        {"fifo", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "", kNotRegularFile},
        {"symbolic link",
         [](auto& p) {
             // The target is a readable one-byte file, so ELOOP can only come from not following
             // the link.
             vd_test::write_file(p.string() + ".target", "x");
             fs::create_symlink(p.string() + ".target", p);
         },
         "", "", ELOOP},
        {"missing", [](auto&) {}, "", "", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path p = dir / "file";
        c.make(p);
        // The limit is inclusive: with 8, eight bytes read and nine give kFileTooLarge.
        auto got = read_small_file(p, 8);
        if (c.kind.empty() && c.os_code == 0) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, c.want);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_EQ(got.error().os_code(), c.os_code);
        if (c.os_code) {
            EXPECT_EQ(got.error().message(), "open " + p.string());
        }
        if (c.kind == kNotRegularFile) {
            EXPECT_EQ(got.error().message(), "expected a regular file: " + p.string());
        }
    }
}

TEST(SmallFile, OpenRegularLeavesTheDescriptorBlockingAndCanCreate) {
    TempDir dir;
    auto fd = open_regular(dir / "lock", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(fd) << fd.error().to_string();
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    // A usual umask such as 022 takes no bit from 0600, so the mode can be compared exactly.
    EXPECT_EQ(vd_test::file_mode(dir / "lock"), 0600u);
}

}  // namespace
}  // namespace virodada::sys
