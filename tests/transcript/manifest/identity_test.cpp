// A recording's identity and the names of its job and runs.

#include "transcript/identity/identity.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace virodada::transcript::identity {
namespace {

using vd_test::TempDir;

TEST(RecordingIdentity, PinsTheFileAndNoticesChanges) {
    TempDir dir;
    vd_test::write_file(dir / "empty.mp4", "");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "empty.mp4", dir / "link.mp4");
    // The path takes a detour through a folder and a link, yet the identity must hold the
    // canonical path of the file itself.
    auto empty = RecordingIdentity::of(dir / "sub" / ".." / "link.mp4");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(empty->size_bytes, 0u);
    EXPECT_EQ(empty->path, fs::canonical(dir / "empty.mp4"));

    // A folder resolves but cannot be read as a file, while a missing name already fails at
    // resolving, so the two errors start with different words.
    EXPECT_EQ(RecordingIdentity::of(dir / "sub").error().message(), "read " + fs::canonical(dir / "sub").native());
    EXPECT_EQ(RecordingIdentity::of(dir / "none").error().message(), "resolve " + (dir / "none").native());

    vd_test::write_file(dir / "v.mp4", "abcd");
    auto id = *RecordingIdentity::of(dir / "v.mp4");
    EXPECT_TRUE(RecordingIdentity::verify_unchanged(id));
    vd_test::write_file(dir / "v.mp4", "abcde");
    EXPECT_EQ(RecordingIdentity::verify_unchanged(id).error().message(),
              fmt::format("source changed: {} is 5 bytes, was 4", id.path.native()));
    // The size is back to the four bytes first recorded, so only the digest can show this change.
    vd_test::write_file(dir / "v.mp4", "abce");
    auto now = *RecordingIdentity::of(dir / "v.mp4");
    EXPECT_EQ(RecordingIdentity::verify_unchanged(id).error().message(),
              fmt::format("source changed: {} has a different digest ({} now, {} before)", id.path.native(),
                          now.sha256.substr(0, 12), id.sha256.substr(0, 12)));
}

// Each character is three bytes in UTF-8, so a cut at an offset that is not a multiple of three
// would split one.
std::string euros(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xe2\x82\xac";
    return s;
}

TEST(JobNames, StemsJobsAndRuns) {
    // A job id is the stem and the first 12 digits of the digest. This stem itself ends like an
    // attempt suffix, which must not confuse the parsing.
    RecordingIdentity id{"0123456789abcdef" + std::string(48, '0'), 1, "/x/take-a2.mp4"};
    EXPECT_EQ(job_id("take-a2", id), "take-a2-0123456789ab");
    EXPECT_EQ(stem_of("take-a2-0123456789AB"), "take-a2");
    // In order: 11 digits instead of 12, no hyphen before the digest, an empty stem, a stem of two
    // dots, and a stem with a slash.
    for (const char* bad : {"take-0123456789a", "take_0123456789ab", "-0123456789ab", "..-0123456789ab", "a/b-0123456789ab"}) {
        EXPECT_FALSE(stem_of(bad)) << bad;
    }
    EXPECT_EQ(attempt_number(attempt_id("take-a2-0123456789ab", 7)), 7u);

    // The helper takes run ids of at most 128 bytes without control
    // characters; the manifest keeps the full attempt id.
    const std::string short_attempt = attempt_id(job_id("clip", id), 1);
    EXPECT_EQ(run_id(short_attempt), short_attempt);
    // The first and third stems are too long. The second gives an attempt id of only 119 bytes,
    // but it has a control character and stray UTF-8 lead bytes, so it must be rewritten too.
    for (std::string stem : {std::string(200, 'x'), std::string(60, 'x') + std::string(40, '\xc3') + "\x01z",
                             euros(60)}) {
        const std::string attempt = attempt_id(job_id(stem, id), 12);
        const std::string run = run_id(attempt);
        EXPECT_LE(run.size(), kRunIdLimit);
        // Shortening takes from the stem and marks the place with `~`. The digest and attempt
        // number stay whole, so attempts of one job keep different run ids.
        EXPECT_TRUE(run.ends_with("~-0123456789ab-a12")) << run;
        EXPECT_EQ(run.find('\x01'), std::string::npos);
        EXPECT_EQ(run, run_id(attempt)) << "stable";
        if (stem.starts_with("\xe2")) EXPECT_EQ(run.find('~') % 3, 0u) << "cut between characters";
    }
}

}  // namespace
}  // namespace virodada::transcript::identity
