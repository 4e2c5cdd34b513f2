// The loudness pass on real takes, checked with ffmpeg's own EBU R128
// meter, and every way it can fail leaving the take as the writer made it.

#include "loudness/normalize.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "loudness/killed_pass.hpp"
#include "loudness/take.hpp"
#include "loudness/tmpfs.hpp"
#include "testing/fuse_view.hpp"
#include "testing/sftp_view.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace virodada::loudness {
namespace {

using vd_test::TempDir;
using Action = LoudnessOutcome::Action;

std::string show(const Error& e) { return fmt::format("{:#}", e); }

bool on_disk(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Whether anything of a pass is left beside the take.
bool staged(const fs::path& take) {
    const std::string prefix = "." + take.filename().string() + ".loudness";
    for (const auto& e : fs::directory_iterator(take.parent_path()))
        if (e.path().filename().string().starts_with(prefix)) return true;
    return false;
}

// A 1 kHz tone at `lufs` with short clicks of `click` added four times a second.
std::string clicky(double lufs, double click) {
    double a = std::pow(10.0, lufs / 20);
    std::string ch = fmt::format("{}*sin(2*PI*1000*t)+if(lt(mod(t\\,0.25)\\,0.0003)\\,{}\\,0)", a, click);
    return fmt::format("aevalsrc=exprs={0}|{0}:s=48000:d=3", ch);
}

TEST(LoudnessPass, BringsTakesToTheTargetAsAnIndependentMeterReadsIt) {
    struct Case {
        const char* name;
        double lufs;
        bool noise;
    };
    std::vector<Case> cases = {
        {"tone at -30", -30, false},
        {"tone at -12", -12, false},
        {"noise at -30", -30, true},
        {"noise at -12", -12, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path take = dir / "video.mp4";
        std::string source = c.noise ? vd_test::noise(c.lufs, 3, dir.path()) : vd_test::tone(c.lufs, 3);
        vd_test::make_take(take, {.mixed = source});
        auto before = vd_test::ffmpeg_loudness(take);
        ASSERT_TRUE(before);
        // AAC's low-pass takes a little of the noise's treble.
        EXPECT_NEAR(before->integrated, c.lufs, 1.0);
        std::string screen = vd_test::stream_bytes(take, "0:v:0");
        std::string clean = vd_test::stream_bytes(take, "0:v:1");
        std::string mic = vd_test::stream_bytes(take, "0:a:1");
        mode_t mode = 0640;
        ASSERT_EQ(chmod(take.c_str(), mode), 0);

        auto out = normalize(take);
        ASSERT_TRUE(out) << show(out.error());
        EXPECT_EQ(out->action, Action::Rewritten);
        ASSERT_TRUE(out->measured && out->result);
        EXPECT_NEAR(out->measured->first, before->integrated, 0.2);
        EXPECT_NEAR(out->gain_db, -16 - c.lufs, 1.5);
        EXPECT_GE(out->dry_runs, 1u);
        EXPECT_LE(out->dry_runs, 3u);
        EXPECT_GE(out->encodes, 1u);
        EXPECT_LE(out->encodes, 2u);
        EXPECT_FALSE(out->capped);
        EXPECT_NEAR(static_cast<double>(out->frames) / 48000, 3.0, 0.05);
        EXPECT_GT(out->elapsed.count(), 0);

        auto after = vd_test::ffmpeg_loudness(take);
        ASSERT_TRUE(after);
        EXPECT_LE(std::abs(after->integrated + 16), 0.7) << after->integrated;
        EXPECT_LE(after->true_peak, -1.0);
        EXPECT_LE(out->result->second, -1.0);
        EXPECT_EQ(vd_test::stream_bytes(take, "0:v:0"), screen);
        EXPECT_EQ(vd_test::stream_bytes(take, "0:v:1"), clean);
        EXPECT_EQ(vd_test::stream_bytes(take, "0:a:1"), mic);
        EXPECT_EQ(vd_test::file_mode(take), mode);
        EXPECT_FALSE(staged(take));
        fmt::print("{}: {:.2f} LUFS {:.2f} dBTP -> ours {:.2f} / {:.2f}, ffmpeg {:.1f} / {:.1f}; gain {:.2f}, "
                   "limited {:.1f}%, reduction {:.2f} dB, dry runs {}, encodes {}\n",
                   c.name, out->measured->first, out->measured->second, out->result->first, out->result->second,
                   after->integrated, after->true_peak, out->gain_db, out->limited_share * 100,
                   out->max_reduction_db, out->dry_runs, out->encodes);
    }
}

TEST(LoudnessPass, LeavesTakesItNeedNotTouchAlone) {
    struct Case {
        const char* name;
        vd_test::TakeSpec spec;
        Action action;
    };
    std::vector<Case> cases = {
        {"no audio track", {.audio = false}, Action::NoAudio},
        {"silence", {.mixed = "anullsrc=r=48000:cl=stereo"}, Action::TooQuiet},
        {"below -50 LUFS", {.mixed = vd_test::tone(-55, 3)}, Action::TooQuiet},
        {"on target at -16.8", {.mixed = vd_test::tone(-16.8, 3)}, Action::OnTarget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path take = dir / "video.mp4";
        vd_test::make_take(take, c.spec);
        std::string bytes = vd_test::read_file(take);
        auto out = normalize(take);
        ASSERT_TRUE(out) << show(out.error());
        EXPECT_EQ(out->action, c.action);
        EXPECT_EQ(out->measured.has_value(), c.action != Action::NoAudio);
        EXPECT_FALSE(out->result);
        EXPECT_EQ(out->gain_db, 0);
        EXPECT_EQ(out->dry_runs, 0u);
        EXPECT_EQ(out->encodes, 0u);
        EXPECT_EQ(vd_test::read_file(take), bytes);
        EXPECT_FALSE(staged(take));
    }
}

TEST(LoudnessPass, JustOutsideTheTargetIsRewritten) {
    TempDir dir;
    fs::path take = dir / "video.mp4";
    vd_test::make_take(take, {.mixed = vd_test::tone(-17.2, 3)});
    auto out = normalize(take);
    ASSERT_TRUE(out) << show(out.error());
    EXPECT_EQ(out->action, Action::Rewritten);
}

// Near the target but with clicks reaching about -0.5 dBTP: rewritten, the
// gain search starting from about -2 dB.
TEST(LoudnessPass, HotPeaksAreTurnedDown) {
    TempDir dir;
    fs::path take = dir / "video.mp4";
    vd_test::make_take(take, {.mixed = clicky(-14, 0.75)});
    auto out = normalize(take);
    ASSERT_TRUE(out) << show(out.error());
    ASSERT_EQ(out->action, Action::Rewritten);
    EXPECT_GT(out->measured->second, -1.0);
    EXPECT_NEAR(out->gain_db, -16 - out->measured->first, 0.5);
    EXPECT_LT(out->gain_db, -1.5);
    EXPECT_LE(out->result->second, -1.0);
    auto after = vd_test::ffmpeg_loudness(take);
    ASSERT_TRUE(after);
    EXPECT_LE(after->true_peak, -1.0);
    EXPECT_LE(std::abs(after->integrated + 16), 0.7);
}

// Loud clicks on a quiet tone: the limiter holds the gain down around each
// click, so the first dry run falls short and the search raises the gain.
// The file kept must be the one made with the gain the search ended on (one
// encode, on target), not the encode begun with the first guess.
TEST(LoudnessPass, GainMovedByTheSearchIsTheOneEncoded) {
    TempDir dir;
    fs::path take = dir / "video.mp4";
    vd_test::make_take(take, {.mixed = clicky(-30, 0.9)});
    int rewrites_started = 0;
    PassFaults faults;
    faults.before_rewrite = [&](const fs::path&) { ++rewrites_started; };
    auto out = normalize(take, faults);
    ASSERT_TRUE(out) << show(out.error());
    ASSERT_EQ(out->action, Action::Rewritten);
    EXPECT_GE(out->dry_runs, 2u);
    EXPECT_EQ(out->encodes, 1u);
    EXPECT_GT(out->gain_db, -16 - out->measured->first + 0.5);
    EXPECT_LE(rewrites_started, 2);
    auto after = vd_test::ffmpeg_loudness(take);
    ASSERT_TRUE(after);
    EXPECT_LE(std::abs(after->integrated + 16), 0.7) << after->integrated;
    EXPECT_NEAR(after->integrated, out->result->first, 0.2);
    EXPECT_LE(after->true_peak, -1.0);
    EXPECT_FALSE(staged(take));
}

// Sparse loud clicks: every gain pushes the clicks into the limiter, so the
// loudness hardly rises and the gain ends at its cap.
TEST(LoudnessPass, GainStopsAtItsCap) {
    TempDir dir;
    fs::path take = dir / "video.mp4";
    std::string clicks = "aevalsrc=exprs=if(lt(mod(t\\,0.5)\\,0.0002)\\,0.3\\,0)|"
                         "if(lt(mod(t\\,0.5)\\,0.0002)\\,0.3\\,0):s=48000:d=3";
    vd_test::make_take(take, {.mixed = clicks});
    auto out = normalize(take);
    ASSERT_TRUE(out) << show(out.error());
    fmt::print("capped: measured {:.2f}, result {:.2f} / {:.2f}, gain {:.2f}\n", out->measured->first,
               out->result ? out->result->first : 0.0, out->result ? out->result->second : 0.0, out->gain_db);
    ASSERT_EQ(out->action, Action::Rewritten);
    EXPECT_TRUE(out->capped);
    EXPECT_EQ(out->gain_db, 34);
    EXPECT_LE(out->result->second, -1.0);
}

// What a killed pass left (its private folder) goes at the next pass on
// the take; files of the user's that only look like it stay as they were.
TEST(LoudnessPass, LeftoversOfAnEarlierRunAreRemovedAndNothingElse) {
    TempDir dir;
    fs::path take = dir / "video.mp4";
    vd_test::make_take(take, {.mixed = vd_test::tone(-30, 2)});
    auto staging = make_staging(take);
    ASSERT_TRUE(staging) << show(staging.error());
    const fs::path left = staging->parent_path();
    vd_test::write_file(left / "take.mp4", "half a rewrite");
    // Names an earlier version used, a folder holding something else, and
    // one of the pass's name, private, holding only a pass's file names
    // but no mark of a pass.
    const std::vector<std::pair<fs::path, std::string>> users = {
        {dir / ".video.mp4.loudness.mp4", "mine"},
        {dir / ".video.mp4.loudness.mp4.sb-1234" / "notes.txt", "mine too"},
        {dir / ".video.mp4.loudness-zz99ZZ" / "notes.txt", "and mine"},
        {dir / ".video.mp4.loudness-Evil01" / "take.mp4", "mine as well"},
    };
    for (const auto& [path, text] : users) {
        fs::create_directories(path.parent_path());
        vd_test::write_file(path, text);
    }
    for (const char* folder : {".video.mp4.loudness-zz99ZZ", ".video.mp4.loudness-Evil01"}) {
        fs::permissions(dir / folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    auto out = normalize(take);
    ASSERT_TRUE(out) << show(out.error());
    EXPECT_EQ(out->action, Action::Rewritten);
    EXPECT_FALSE(on_disk(left));
    for (const auto& [path, text] : users) EXPECT_EQ(vd_test::read_file(path), text) << path;
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path() != take;
    EXPECT_EQ(entries, 4u) << "only the user's four entries beside the take";
}

// A take whose name is taken over by another file during the pass (a
// user's movie copied in after the take was moved, renamed with its folder,
// or removed): the rewrite goes only where the take itself is, or beside
// the old name when the take is gone, and the other file keeps its bytes.
TEST(LoudnessPass, ATakeWhoseNameIsTakenOverIsRewrittenOnlyWhereItIs) {
    struct Case {
        const char* what;
        bool after_rewrite;  // the moment: before the rewrite, or after it
        // Changes the take; where the rewrite should be then.
        std::function<fs::path(const fs::path& dir, const fs::path& take)> change;
        bool beside;
    };
    auto moved = [](const fs::path& dir, const fs::path& take) {
        fs::rename(take, dir / "moved.mp4");
        vd_test::write_file(take, "the user's movie");
        return dir / "moved.mp4";
    };
    auto folder_renamed = [](const fs::path& dir, const fs::path& take) {
        fs::rename(dir, dir.string() + "-tidied");
        fs::create_directories(dir);
        vd_test::write_file(take, "the user's movie");
        return fs::path(dir.string() + "-tidied") / take.filename();
    };
    auto removed = [](const fs::path& dir, const fs::path& take) {
        fs::remove(take);
        vd_test::write_file(take, "the user's movie");
        return dir / "video (normalised).mp4";
    };
    const Case cases[] = {
        {"moved, before the rewrite", false, moved, false},
        {"moved, after the rewrite", true, moved, false},
        {"its folder renamed, after the rewrite", true, folder_renamed, false},
        {"removed, before the rewrite", false, removed, true},
        {"removed, after the rewrite", true, removed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path dir = tmp / "bundle";
        fs::create_directories(dir);
        const fs::path take = dir / "video.mp4";
        vd_test::make_take(take, {.mixed = vd_test::tone(-30, 3)});
        fs::path want;
        PassFaults faults;
        auto once = [&](const fs::path&) {
            if (want.empty()) want = c.change(dir, take);
        };
        (c.after_rewrite ? faults.after_rewrite : faults.before_rewrite) = once;
        auto out = normalize(take, faults);
        ASSERT_TRUE(out) << show(out.error());
        EXPECT_EQ(out->action, Action::Rewritten);
        EXPECT_EQ(out->kept_beside, c.beside);
        EXPECT_EQ(fs::weakly_canonical(out->placed), fs::weakly_canonical(want));
        EXPECT_EQ(vd_test::read_file(take), "the user's movie");
        auto after = vd_test::ffmpeg_loudness(want);
        ASSERT_TRUE(after);
        EXPECT_LE(std::abs(after->integrated + 16), 0.7);
        // Nothing of the pass is left, where the take was or is.
        EXPECT_FALSE(staged(take));
        EXPECT_FALSE(staged(want.parent_path() / "video.mp4"));
    }
}

// The user's file that took the take's name cannot go back there (its name
// went, or was taken again, as the pass put the rewrite in): it is moved
// out of the pass's folder beside the take under a plain name the error
// gives, and a second pass, the cleaners of later passes and the library's
// scan all leave it byte for byte. Both ways of placing: by exchange, and on
// a file system without one.
TEST(LoudnessPass, AUsersFileThatCannotGoBackIsKeptBesideAndLeftAlone) {
    struct Case {
        const char* what;
        bool fuse;
        // Makes the putting back fail: `rewrite` is where the rewrite may be.
        std::function<void(const fs::path& take)> spoil;
    };
    const Case cases[] = {
        {"exchanged, and the name gone before it could go back", false,
         [](const fs::path& take) { fs::rename(take, take.parent_path() / "taken away.mp4"); }},
        {"without an exchange, and the name taken again", true,
         [](const fs::path& take) { vd_test::write_file(take, "a third file"); }},
    };
    const std::string users = "the user's movie";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vd_test::FolderView folder(c.fuse);
        if (folder.failure()) GTEST_SKIP() << *folder.failure();
        const fs::path dir = folder.path() / "bundle";
        fs::create_directories(dir);
        const fs::path take = dir / "video.mp4";
        vd_test::make_take(take, {.mixed = vd_test::tone(-30, 3)});
        PassFaults faults;
        faults.placing.before_move = [&, done = false]() mutable {
            if (std::exchange(done, true)) return;
            fs::rename(take, dir / "moved.mp4");
            vd_test::write_file(take, users);
        };
        faults.placing.before_put_back = [&, done = false]() mutable {
            if (!std::exchange(done, true)) c.spoil(take);
        };
        auto out = normalize(take, faults);
        ASSERT_FALSE(out) << "the pass said it replaced the take";
        const fs::path kept = dir / "video (yours).mp4";
        EXPECT_NE(show(out.error()).find("kept at " + kept.string()), std::string::npos) << show(out.error());
        EXPECT_EQ(vd_test::read_file(kept), users);
        EXPECT_FALSE(staged(take));

        // A second pass on the take where it is now, the cleaners, a scan long after.
        auto again = normalize(dir / "moved.mp4");
        ASSERT_TRUE(again) << show(again.error());
        const auto later = std::chrono::system_clock::now() + std::chrono::hours(2);
        clear_leftovers(take);
        clear_stale_leftovers(take, later);
        clear_stale_leftovers_in(dir, later);
        EXPECT_EQ(vd_test::read_file(kept), users);
    }
}

// On a file system that cannot exchange two names, a file that takes the
// take's name once the take was moved out of it is never replaced: the
// rewrite is kept beside under a new name, and nothing of the pass stays.
TEST(LoudnessPass, WithoutAnExchangeAFileThatTakesTheFreedNameIsKept) {
    TempDir under, view;
    vd_test::FuseView mounted(under.path(), view.path());
    if (mounted.failure()) GTEST_SKIP() << *mounted.failure();
    const fs::path dir = view.path() / "bundle";
    fs::create_directories(dir);
    const fs::path take = dir / "video.mp4";
    vd_test::make_take(take, {.mixed = vd_test::tone(-30, 3)});
    PassFaults faults;
    faults.placing.between_moves = [&, done = false]() mutable {
        if (!std::exchange(done, true)) vd_test::write_file(take, "the user's movie");
    };
    auto out = normalize(take, faults);
    ASSERT_TRUE(out) << show(out.error());
    EXPECT_TRUE(out->kept_beside);
    EXPECT_EQ(out->warning, "");
    EXPECT_EQ(out->placed, dir / "video (normalised).mp4");
    EXPECT_EQ(vd_test::read_file(take), "the user's movie");
    auto after = vd_test::ffmpeg_loudness(out->placed);
    ASSERT_TRUE(after);
    EXPECT_LE(std::abs(after->integrated + 16), 0.7);
    // FUSE keeps the replaced take, removed while its last reader closes,
    // under a hidden name until its release, which the kernel sends after
    // the close: the pass's folder goes once that is done, before it ends.
    EXPECT_FALSE(staged(take)) << "the pass's folder stayed";
}

// The pass's own folder beside `take`, while the pass runs.
fs::path pass_folder_of(const fs::path& take) {
    const std::string prefix = "." + take.filename().string() + ".loudness-";
    for (const auto& e : fs::directory_iterator(take.parent_path()))
        if (e.path().filename().string().starts_with(prefix)) return e.path();
    return {};
}

// FUSE keeps a file removed while its last reader closes under a hidden name
// until its release, which the kernel sends after the close: a folder
// emptied so goes at a clean-up after that.
bool pass_folders_go(const fs::path& take, std::chrono::system_clock::time_point now) {
    return vd_test::wait_until([&] {
        clear_stale_leftovers_in(take.parent_path(), now);
        return !staged(take);
    });
}

// A take of a tone at -30 LUFS in a folder of a view through FUSE (bindfs),
// which cannot exchange two names; no take when it cannot be mounted.
struct TakeOnAView {
    TempDir under, view;
    vd_test::FuseView mounted{under.path(), view.path()};
    fs::path dir, take;
    std::string bytes;
    // In `folder` of the view, or at its top.
    explicit TakeOnAView(const std::string& folder = {})
        : dir(folder.empty() ? view.path() : view / folder), take(dir / "video.mp4") {
        if (mounted.failure()) return;
        fs::create_directories(dir);
        vd_test::make_take(take, {.mixed = vd_test::tone(-30, 3)});
        bytes = vd_test::read_file(take);
    }
};

// A pass killed at each step of putting its rewrite in the take's place, on
// a file system that cannot exchange two names: the next sweep of the
// folder (as a take's start or finish, or the library's scan, makes it)
// finds the take again, at its name or beside the rewrite that took it, byte
// for byte, and nothing of the pass is left.
TEST(LoudnessPass, ATakeAKilledPassHadSetAsideIsFoundAgain) {
    using vd_test::PassStep;
    struct Case {
        const char* what;
        PassStep step;
        bool found;      // the take was out of its name
        bool rewritten;  // the rewrite stood at the take's name
    };
    const Case cases[] = {
        {"trying what the file system can do", PassStep::TrialUndo, false, false},
        {"before the take is moved out of its name", PassStep::MoveOut, false, false},
        {"between the two moves", PassStep::MoveIn, true, false},
        {"with the rewrite at the take's name", PassStep::KeepOld, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TakeOnAView on("bundle");
        if (on.mounted.failure()) GTEST_SKIP() << *on.mounted.failure();
        const auto& [dir, take, bytes] = std::tie(on.dir, on.take, on.bytes);
        ASSERT_TRUE(vd_test::kill_pass_at(take, c.step)) << "the pass did not reach that step";
        EXPECT_EQ(on_disk(take), !c.found || c.rewritten) << "the take's name, as the kill left it";

        const auto later = std::chrono::system_clock::now() + std::chrono::minutes(2);
        // Not before the pass has been still for a minute.
        EXPECT_TRUE(find_set_aside_takes(dir, std::chrono::system_clock::now()).empty());
        const std::vector<FoundAgain> found = find_set_aside_takes(dir, later);
        EXPECT_TRUE(pass_folders_go(take, later)) << "a dead pass's folder stayed";
        ASSERT_EQ(found.size(), c.found ? 1u : 0u);
        if (!c.rewritten) {
            EXPECT_EQ(vd_test::read_file(take), bytes);
            if (c.found) {
                EXPECT_EQ(found[0].now_at, take) << found[0].words();
            }
            continue;
        }
        // The rewrite the pass had put in stays; the take beside it.
        auto after = vd_test::ffmpeg_loudness(take);
        ASSERT_TRUE(after);
        EXPECT_LE(std::abs(after->integrated + 16), 0.7);
        EXPECT_EQ(found[0].now_at, dir / "video (set aside).mp4") << found[0].words();
        EXPECT_EQ(vd_test::read_file(dir / "video (set aside).mp4"), bytes);
    }
}

// A trial of what the file system can do that cannot be undone ends the
// pass before anything of the take moves, and says so; the same on a file
// system that exchanges and on one that cannot.
TEST(LoudnessPass, ATrialThatCannotBeUndoneLeavesTheTakeUntouched) {
    struct Case {
        const char* what;
        bool fuse;
        std::function<void(const fs::path& pass)> spoil;
    };
    const Case cases[] = {
        {"an exchange whose way back finds a probe gone", false,
         [](const fs::path& pass) { fs::remove(pass / "probe"); }},
        {"a move whose way back finds its name taken", true,
         [](const fs::path& pass) { vd_test::write_file(pass / "probe", "in the way"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vd_test::FolderView folder(c.fuse);
        if (folder.failure()) GTEST_SKIP() << *folder.failure();
        const fs::path take = folder.path() / "video.mp4";
        vd_test::make_take(take, {.mixed = vd_test::tone(-30, 3)});
        const std::string bytes = vd_test::read_file(take);
        PassFaults faults;
        faults.placing.before_probe_undo = [&, done = false]() mutable {
            if (!std::exchange(done, true)) c.spoil(pass_folder_of(take));
        };
        auto out = normalize(take, faults);
        ASSERT_FALSE(out) << "the pass went on after its trial failed";
        EXPECT_NE(show(out.error()).find("could not be undone"), std::string::npos) << show(out.error());
        EXPECT_EQ(vd_test::read_file(take), bytes);
        EXPECT_TRUE(pass_folders_go(take, std::chrono::system_clock::now() + std::chrono::minutes(2)));
    }
}

// Without an exchange, the rewrite's move to the take's name fails (the
// rewrite gone) and the take cannot go back either (its name taken
// meanwhile): the take is never taken for the user's file. It keeps a
// take's name beside the one that took its own, and the words say where.
TEST(LoudnessPass, ATakeThatCannotGoBackIsNeverKeptAsTheUsers) {
    TakeOnAView on("bundle");
    if (on.mounted.failure()) GTEST_SKIP() << *on.mounted.failure();
    const auto& [dir, take, bytes] = std::tie(on.dir, on.take, on.bytes);
    PassFaults faults;
    faults.placing.between_moves = [&, done = false]() mutable {
        if (std::exchange(done, true)) return;
        fs::remove(pass_folder_of(take) / "take.mp4");
        vd_test::write_file(take, "a third file");
    };
    auto out = normalize(take, faults);
    ASSERT_FALSE(out) << "the pass said it replaced the take";
    const std::string words = show(out.error());
    const fs::path kept = dir / "video (set aside).mp4";
    EXPECT_EQ(words.find("(yours"), std::string::npos) << words;
    EXPECT_NE(words.find("the take, moved out of its name, could not go back to it, so it was kept at " +
                         kept.string()),
              std::string::npos)
        << words;
    EXPECT_EQ(vd_test::read_file(kept), bytes);
    EXPECT_EQ(vd_test::read_file(take), "a third file");
    EXPECT_FALSE(on_disk(dir / "video (yours).mp4"));
    EXPECT_TRUE(pass_folders_go(take, std::chrono::system_clock::now() + std::chrono::minutes(2)));
}

// Without an exchange, the rewrite stands at the take's name when the last
// move within the pass's folder fails: the pass succeeded, and the folder it
// could not remove is a warning beside that.
TEST(LoudnessPass, AFailureAfterTheRewriteStandsIsOnlyAWarning) {
    TakeOnAView on;
    if (on.mounted.failure()) GTEST_SKIP() << *on.mounted.failure();
    const fs::path take = on.take;
    fs::path pass;
    PassFaults faults;
    faults.placing.before_keeping = [&] {
        pass = pass_folder_of(take);
        fs::create_directories(pass / "take.mp4");
        vd_test::write_file(pass / "take.mp4" / "in the way", "");
    };
    auto out = normalize(take, faults);
    ASSERT_TRUE(out) << show(out.error());
    EXPECT_EQ(out->action, Action::Rewritten);
    EXPECT_FALSE(out->kept_beside);
    EXPECT_EQ(out->placed, take);
    EXPECT_EQ(out->warning,
              fmt::format("the loudness pass's folder {} could not be removed; it still holds take.mp4", pass.string()));
    auto after = vd_test::ffmpeg_loudness(take);
    ASSERT_TRUE(after);
    EXPECT_LE(std::abs(after->integrated + 16), 0.7);
}

// On a file system that can neither exchange two names nor move a file
// without replacing another (sshfs against a server without hard links),
// the rewrite is kept beside the take as a copy, which the outcome names,
// and the take stays as it was.
TEST(LoudnessPass, WithNoSafeMoveTheRewriteIsKeptBesideAsACopy) {
    TempDir under, view;
    vd_test::SftpView mounted(under.path(), view.path());
    if (mounted.failure()) GTEST_SKIP() << *mounted.failure();
    const fs::path take = view.path() / "video.mp4";
    vd_test::make_take(take, {.mixed = vd_test::tone(-30, 3)});
    const std::string bytes = vd_test::read_file(take);
    ASSERT_EQ(::chmod(take.c_str(), 0640), 0);
    auto out = normalize(take);
    ASSERT_TRUE(out) << show(out.error());
    EXPECT_EQ(out->action, Action::Rewritten);
    EXPECT_TRUE(out->kept_beside);
    EXPECT_EQ(out->placed, view.path() / "video (normalised).mp4");
    EXPECT_EQ(out->kept_beside_because,
              "this file system can neither exchange two names nor move a file without replacing another here");
    EXPECT_EQ(vd_test::read_file(take), bytes);
    auto after = vd_test::ffmpeg_loudness(out->placed);
    ASSERT_TRUE(after);
    EXPECT_LE(std::abs(after->integrated + 16), 0.7);
    EXPECT_EQ(vd_test::file_mode(out->placed), 0640u);
    EXPECT_EQ(out->warning, "");
    EXPECT_FALSE(staged(take)) << "the pass's folder stayed";
}

// A folder seen through a FUSE file system the tests mount: bindfs, or sshfs
// over sftp-server with or without hard links.
// `Local`: the test's own folder, unmounted.
enum class Mount { Local, Bindfs, SshfsLinks, SshfsNoLinks };
constexpr Mount kEveryMount[] = {Mount::Local, Mount::Bindfs, Mount::SshfsLinks, Mount::SshfsNoLinks};
const char* mount_name(Mount m) {
    return m == Mount::Local    ? "a local folder"
           : m == Mount::Bindfs ? "bindfs"
           : m == Mount::SshfsLinks ? "sshfs with hard links"
                                    : "sshfs without hard links";
}
struct MountedView {
    TempDir under, view;
    std::optional<vd_test::FuseView> bound;
    std::optional<vd_test::SftpView> shared;
    explicit MountedView(Mount m) {
        if (m == Mount::Local) return;
        if (m == Mount::Bindfs) {
            bound.emplace(under.path(), view.path());
        } else {
            shared.emplace(under.path(), view.path(),
                           m == Mount::SshfsLinks ? vd_test::SftpView::Links::On : vd_test::SftpView::Links::Off);
        }
    }
    std::optional<std::string> failure() const {
        return bound ? bound->failure() : shared ? shared->failure() : std::nullopt;
    }
};

// A pass that succeeds removes its folder before it ends on FUSE file
// systems too, where the take it replaced goes only once the writer's
// descriptor of it (held open here, as the writer holds it) was let go; and
// on sshfs with hard links, which gives a moved file a new inode, the
// rewrite takes the take's place. (A local folder, and sshfs without hard
// links, where the rewrite is kept beside, are the cases above.)
TEST(LoudnessPass, ASuccessfulPassLeavesNoFolderOnFuseFileSystems) {
    for (Mount mount : {Mount::Bindfs, Mount::SshfsLinks}) {
        SCOPED_TRACE(mount_name(mount));
        MountedView mounted(mount);
        if (auto failure = mounted.failure()) GTEST_SKIP() << *failure;
        const TempDir& view = mounted.view;
        const fs::path take = view / "video.mp4";
        vd_test::make_take(take, {.mixed = vd_test::tone(-30, 2), .seconds = 2});
        const std::string bytes = vd_test::read_file(take);
        auto held = sys::open(take, O_RDWR);
        ASSERT_TRUE(held) << show(held.error());
        auto out = normalize(*held, take);
        ASSERT_TRUE(out) << show(out.error());
        EXPECT_EQ(out->action, Action::Rewritten);
        EXPECT_EQ(out->warning, "");
        EXPECT_FALSE(staged(take)) << "the pass's folder stayed";
        EXPECT_FALSE(out->kept_beside) << out->kept_beside_because;
        EXPECT_EQ(out->placed, take);
        EXPECT_NE(vd_test::read_file(take), bytes);
        auto after = vd_test::ffmpeg_loudness(out->placed);
        ASSERT_TRUE(after);
        EXPECT_LE(std::abs(after->integrated + 16), 0.7);
        // The descriptor the pass hands back is the rewrite's.
        auto st = sys::fstat(held->get());
        ASSERT_TRUE(st) << show(st.error());
        EXPECT_EQ(uint64_t(st->st_size), fs::file_size(out->placed));
    }
}

// Where a pass that keeps its rewrite beside the take as a copy (sshfs
// without hard links) died during the copy, what it made of the copy goes
// with its folder: never left as a partial take of that name. A file there
// that is no part of the rewrite stays; so does an empty one, which nothing
// the pass wrote tells from one of the user's, and a whole copy: both are
// said.
TEST(LoudnessPass, ACopyBesideCutShortGoesWithThePassFolder) {
    const std::string rewrite(300000, 'r');
    struct Case {
        const char* what;
        std::string beside;
        bool stays;
        bool said;
    };
    const Case cases[] = {
        {"nothing copied yet, or an empty file of the user's", "", true, true},
        {"half copied", rewrite.substr(0, 150000), false, false},
        {"all copied", rewrite, true, true},
        {"a file of the user's", "the user's movie", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir under, view;
        vd_test::SftpView mounted(under.path(), view.path());
        if (mounted.failure()) GTEST_SKIP() << *mounted.failure();
        const fs::path take = view / "video.mp4", copy = view / "video (normalised).mp4";
        vd_test::write_file(take, "the take");
        auto staging = make_staging(take);
        ASSERT_TRUE(staging) << show(staging.error());
        vd_test::write_file(*staging, rewrite);
        vd_test::write_file(staging->parent_path() / "copying", copy.filename().string());
        vd_test::write_file(copy, c.beside);
        vd_test::age_pass_folders(view.path());
        const std::vector<LeftAlone> left =
            clear_stale_leftovers_in(view.path(), std::chrono::system_clock::now() + std::chrono::minutes(2));
        std::string said;
        for (const LeftAlone& l : left) said += "\n" + l.words();
        EXPECT_FALSE(staged(take)) << "the dead pass's folder stayed" << said;
        EXPECT_EQ(on_disk(copy), c.stays);
        ASSERT_EQ(left.size(), c.said ? 1u : 0u) << said;
        if (c.said) {
            EXPECT_EQ(left[0].path, copy) << left[0].words();
        }
        if (c.stays) {
            EXPECT_EQ(vd_test::read_file(copy), c.beside);
        }
        EXPECT_EQ(vd_test::read_file(take), "the take");
    }
}

// Every failure after the take was measured: the take keeps its bytes and
// no staging file stays behind.
class FailedPass : public ::testing::Test {
protected:
    void SetUp() override {
        take_ = dir_ / "video.mp4";
        vd_test::make_take(take_, {.mixed = vd_test::tone(-30, 3)});
        bytes_ = vd_test::read_file(take_);
    }
    void expect_untouched(const fs::path& take) {
        EXPECT_EQ(vd_test::read_file(take), bytes_);
        EXPECT_FALSE(staged(take));
    }
    TempDir dir_;
    fs::path take_;
    std::string bytes_;
};

TEST_F(FailedPass, RewriteThatChangedTheVideoIsRefused) {
    fs::path shorter = dir_ / "shorter.mp4";
    vd_test::make_take(shorter, {.mixed = vd_test::tone(-30, 2)});
    PassFaults faults;
    faults.after_rewrite = [&](const fs::path& staging) {
        fs::copy_file(shorter, staging, fs::copy_options::overwrite_existing);
    };
    auto out = normalize(take_, faults);
    ASSERT_FALSE(out);
    std::string message = show(out.error());
    EXPECT_TRUE(message.starts_with("video track 0 has ") && message.ends_with(" samples, was 90")) << message;
    expect_untouched(take_);
}

TEST_F(FailedPass, RewriteThatLostItsAudioIsRefused) {
    fs::path video_only = dir_ / "video-only.mp4";
    vd_test::make_take(video_only, {.audio = false});
    PassFaults faults;
    faults.after_rewrite = [&](const fs::path& staging) {
        fs::copy_file(video_only, staging, fs::copy_options::overwrite_existing);
    };
    auto out = normalize(take_, faults);
    ASSERT_FALSE(out);
    EXPECT_EQ(show(out.error()), "track count changed: 5 -> 2");
    expect_untouched(take_);
}

// A rewrite that comes out too hot is encoded again under a lower ceiling;
// one that stays too hot is refused.
TEST_F(FailedPass, TruePeakAboveTheLimitTwiceIsRefused) {
    fs::path hot = dir_ / "hot.mp4";
    vd_test::make_take(hot, {.mixed = vd_test::tone(-0.5, 3)});
    int rewrites = 0;
    PassFaults faults;
    faults.after_rewrite = [&](const fs::path& staging) {
        ++rewrites;
        fs::copy_file(hot, staging, fs::copy_options::overwrite_existing);
    };
    auto out = normalize(take_, faults);
    ASSERT_FALSE(out);
    std::string message = show(out.error());
    EXPECT_TRUE(message.starts_with("true peak ") && message.ends_with(" dBTP stays above -1.0 dBTP")) << message;
    EXPECT_EQ(rewrites, 2);
    expect_untouched(take_);
}

// The first rewrite is swapped for one on target but with clicks above
// -1 dBTP: the second encode, under a lower ceiling, is the one kept.
TEST(LoudnessPass, HotFirstEncodeIsEncodedAgain) {
    TempDir dir;
    fs::path take = dir / "video.mp4";
    vd_test::make_take(take, {.mixed = vd_test::tone(-30, 3)});
    fs::path hot = dir / "hot.mp4";
    vd_test::make_take(hot, {.mixed = clicky(-16, 0.78)});
    int rewrites = 0;
    PassFaults faults;
    faults.after_rewrite = [&](const fs::path& staging) {
        if (++rewrites == 1) fs::copy_file(hot, staging, fs::copy_options::overwrite_existing);
    };
    auto out = normalize(take, faults);
    ASSERT_TRUE(out) << show(out.error());
    EXPECT_EQ(out->action, Action::Rewritten);
    EXPECT_EQ(out->encodes, 2u);
    EXPECT_LE(out->result->second, -1.0);
    auto after = vd_test::ffmpeg_loudness(take);
    ASSERT_TRUE(after);
    EXPECT_LE(std::abs(after->integrated + 16), 0.7);
}

TEST_F(FailedPass, NotEnoughFreeSpace) {
    fs::path mnt = dir_ / "disk";
    size_t size = bytes_.size();
    vd_test::Tmpfs disk(mnt, size + size / 2 + 8192);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << "); the free-space case needs one";
    fs::path take = mnt / "video.mp4";
    fs::copy_file(take_, take);
    auto out = normalize(take);
    ASSERT_FALSE(out);
    EXPECT_EQ(show(out.error()), "not enough free space to rewrite the take");
    expect_untouched(take);
}

TEST_F(FailedPass, DiskFillsUpDuringTheRewrite) {
    fs::path mnt = dir_ / "disk";
    vd_test::Tmpfs disk(mnt, bytes_.size() * 4 + 65536);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << "); the full-disk case needs one";
    fs::path take = mnt / "video.mp4";
    fs::copy_file(take_, take);
    PassFaults faults;
    faults.before_rewrite = [&](const fs::path&) {
        // Something else takes the space between the check and the rewrite.
        auto space = fs::space(mnt);
        std::string filler(space.available > 4096 ? space.available - 4096 : 0, 'x');
        vd_test::write_file(mnt / "filler", filler);
    };
    auto out = normalize(take, faults);
    ASSERT_FALSE(out);
    std::string message = show(out.error());
    EXPECT_TRUE(message.starts_with("rewrite take: ")) << message;
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    expect_untouched(take);
}

// Each pass stages its rewrite in a private folder of its own beside the
// take, made new, so it can never be a file of the user's.
TEST(StagingPath, AFolderOfItsOwnBesideTheRecording) {
    TempDir dir;
    auto first = make_staging(dir / "video.mp4");
    auto second = make_staging(dir / "video.mp4");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->parent_path(), second->parent_path());
    for (const auto& stage : {*first, *second}) {
        EXPECT_EQ(stage.parent_path().parent_path(), dir.path());
        EXPECT_TRUE(stage.parent_path().filename().string().starts_with(".video.mp4.loudness-")) << stage;
        EXPECT_EQ(fs::status(stage.parent_path()).permissions(), fs::perms::owner_all);
        EXPECT_FALSE(on_disk(stage));
        remove_staging(stage);
        EXPECT_FALSE(on_disk(stage.parent_path()));
    }
    auto none = make_staging("/rec/Take 1/");
    ASSERT_FALSE(none);
    EXPECT_EQ(show(none.error()), "no file name in /rec/Take 1/");
    auto out = normalize("/rec/");
    ASSERT_FALSE(out);
    EXPECT_EQ(show(out.error()), "no file name in /rec/");
}

// A recording whose name leaves no room for the staging folder's marks
// gets a shorter folder name, still its own: a leftover of it is found
// again, and none of another long name that begins the same.
TEST(StagingPath, ALongRecordingNameGetsAShortFolderOfItsOwn) {
    TempDir dir;
    const fs::path take = dir / (std::string(251, 'n') + ".mp4");
    const fs::path other = dir / (std::string(251, 'n') + ".MP4");
    // A large take (sparse here): its mark, with the longest name, still reads.
    vd_test::write_file(take, "");
    fs::resize_file(take, 20'000'000'000);
    auto stage = make_staging(take);
    auto theirs = make_staging(other);
    ASSERT_TRUE(stage && theirs) << (stage ? show(theirs.error()) : show(stage.error()));
    EXPECT_LE(stage->parent_path().filename().native().size(), size_t(NAME_MAX));
    EXPECT_NE(stage->parent_path(), theirs->parent_path());
    EXPECT_EQ(leftovers(take), std::vector<fs::path>{stage->parent_path()});
    EXPECT_EQ(leftovers(other), std::vector<fs::path>{theirs->parent_path()});
    clear_leftovers(take);
    EXPECT_FALSE(on_disk(stage->parent_path()));
    EXPECT_TRUE(on_disk(theirs->parent_path()));
}

// A running pass's folder is never taken for a leftover: it is locked
// while the pass runs. A scan, which cannot know of a pass on another
// computer whose lock does not reach this one, waits until it has been
// quiet for a minute too.
TEST(StagingPath, OnlyFoldersNoRunningPassHoldsAreLeftovers) {
    TempDir dir;
    const fs::path take = dir / "video.mp4";
    auto stage = make_staging(take);
    ASSERT_TRUE(stage) << show(stage.error());
    const fs::path folder = stage->parent_path();
    {
        auto held = sys::open(folder, O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(held);
        ASSERT_TRUE(sys::flock(held->get(), LOCK_EX | LOCK_NB));
        EXPECT_TRUE(leftovers(take).empty());
        clear_leftovers(take);
        clear_stale_leftovers(take, std::chrono::system_clock::now() + std::chrono::minutes(2));
        EXPECT_TRUE(on_disk(folder)) << "a held folder was removed";
    }
    clear_stale_leftovers(take, std::chrono::system_clock::now());
    EXPECT_TRUE(on_disk(folder)) << "a folder changed just now was removed by a scan";
    clear_stale_leftovers(take, std::chrono::system_clock::now() + std::chrono::minutes(2));
    EXPECT_FALSE(on_disk(folder));
}

// The boxes of a small take, whole: `ftyp`, then `mdat` to the end.
std::string whole_take_boxes() {
    std::string ftyp("\0\0\0\x14" "ftypisom\0\0\x02\0" "isom", 20);
    std::string mdat("\0\0\0\x28" "mdat", 8);
    return ftyp + mdat + std::string(32, 'm');
}

// What a pass that died had set aside in its folder is found again: back
// at its name when that is free, else beside it under a plain new name;
// never out of a folder a running pass holds, one changed just now, one
// that holds anything but what a pass puts there, one no pass marked as its
// own (a user's of the same name), or when the file is not the take the
// mark names.
TEST(FoundAgain, ASetAsideTakeIsPutBackAndNothingElseIsTouched) {
    using Arrange = std::function<void(const fs::path& dir, const fs::path& pass)>;
    struct Case {
        const char* what;
        Arrange arrange;
        std::string want;  // where the take goes in the folder; empty: left where it is
        bool quiet = true;
        bool named = false;  // left where it is, and said with its path
    };
    const Arrange nothing = [](const fs::path&, const fs::path&) {};
    const Arrange name_taken = [](const fs::path& dir, const fs::path&) {
        vd_test::write_file(dir / "video.mp4", "the user's movie");
    };
    std::optional<sys::Fd> held;
    const Case cases[] = {
        {"its name free", nothing, "video.mp4"},
        {"its name free, the rewrite still beside it",
         [](const fs::path&, const fs::path& pass) { vd_test::write_file(pass / "take.mp4", "half a rewrite"); },
         "video.mp4"},
        {"its name taken", name_taken, "video (set aside).mp4"},
        {"its name and the first new one taken",
         [&](const fs::path& dir, const fs::path& pass) {
             name_taken(dir, pass);
             vd_test::write_file(dir / "video (set aside).mp4", "another of the user's");
         },
         "video (set aside 2).mp4"},
        {"changed just now", nothing, "", false},
        {"held by a running pass",
         [&](const fs::path&, const fs::path& pass) {
             held = sys::open(pass, O_RDONLY | O_DIRECTORY).value();
             ASSERT_TRUE(sys::flock(held->get(), LOCK_EX | LOCK_NB));
         },
         ""},
        {"holding a file of the user's too",
         [](const fs::path&, const fs::path& pass) { vd_test::write_file(pass / "notes.txt", "mine"); }, ""},
        {"open to others", [](const fs::path&, const fs::path& pass) { fs::permissions(pass, fs::perms::all); }, ""},
        {"with no mark of a pass", [](const fs::path&, const fs::path& pass) { fs::remove(pass / "pass"); }, ""},
        {"in an earlier version's folder, with no mark, and a whole take by its boxes",
         [](const fs::path&, const fs::path& pass) {
             fs::remove(pass / "pass");
             vd_test::write_file(pass / "set-aside", whole_take_boxes());
         },
         "", true, true},
        {"in an earlier version's folder, with no mark, and a take cut short",
         [](const fs::path&, const fs::path& pass) {
             fs::remove(pass / "pass");
             vd_test::write_file(pass / "set-aside", whole_take_boxes().substr(0, 30));
         },
         ""},
        {"not the take the mark names",
         [](const fs::path&, const fs::path& pass) { vd_test::write_file(pass / "set-aside", "the user's"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // As a pass leaves it: its folder marked with the take, and the take moved in.
        vd_test::write_file(dir / "video.mp4", "the take");
        auto staging = make_staging(dir / "video.mp4");
        ASSERT_TRUE(staging) << show(staging.error());
        const fs::path pass = staging->parent_path();
        fs::rename(dir / "video.mp4", pass / "set-aside");
        c.arrange(dir.path(), pass);
        const std::string aside = vd_test::read_file(pass / "set-aside");
        const auto now = std::chrono::system_clock::now() + (c.quiet ? std::chrono::minutes(2) : std::chrono::minutes(0));
        const std::vector<FoundAgain> found = find_set_aside_takes(dir.path(), now);
        held.reset();
        if (c.want.empty()) {
            ASSERT_EQ(found.size(), c.named ? 1u : 0u);
            if (c.named) {
                EXPECT_TRUE(found[0].now_at.empty());
                EXPECT_EQ(found[0].was, dir / "video.mp4");
                EXPECT_NE(found[0].words().find((pass / "set-aside").string()), std::string::npos)
                    << found[0].words();
            }
            EXPECT_EQ(vd_test::read_file(pass / "set-aside"), aside);
            EXPECT_FALSE(on_disk(dir / "video.mp4"));
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].error, "");
        EXPECT_EQ(found[0].was, dir / "video.mp4");
        EXPECT_EQ(found[0].now_at, dir / c.want);
        EXPECT_EQ(vd_test::read_file(dir / c.want), "the take");
        EXPECT_NE(found[0].words().find((dir / c.want).string()), std::string::npos) << found[0].words();
        if (c.want != "video.mp4") {
            EXPECT_EQ(vd_test::read_file(dir / "video.mp4"), "the user's movie");
        }
        EXPECT_FALSE(on_disk(pass)) << "the dead pass's emptied folder stayed";
    }
}

// A pass folder on a FUSE view (bindfs) as a pass that died between its two
// moves leaves it: marked with the take, and the take moved in, set aside.
struct SetAsideOnAView {
    TempDir under, view;
    vd_test::FuseView mounted{under.path(), view.path()};
    fs::path take = view / "video.mp4", pass;
    SetAsideOnAView() {
        if (mounted.failure()) return;
        vd_test::write_file(take, "the take");
        auto staging = make_staging(take);
        if (!staging) {
            ADD_FAILURE() << show(staging.error());
            return;
        }
        pass = staging->parent_path();
        fs::rename(take, pass / "set-aside");
    }
};

// Folders of the user's with a pass's name, private: one holding a file
// named as a pass sets a take aside, and an empty one, which holds nothing
// a pass wrote. On every file system the sweeps of a take's start and
// finish leave them and what they hold where they are, and say nothing.
TEST(FoundAgain, AFolderOfTheUsersWithAPassesNameIsLeftAloneOnEveryFileSystem) {
    for (Mount mount : kEveryMount) {
        SCOPED_TRACE(mount_name(mount));
        MountedView mounted(mount);
        if (auto failure = mounted.failure()) GTEST_SKIP() << *failure;
        const TempDir& view = mounted.view;
        const fs::path users = view / ".take.mp4.loudness-Evil01", empty = view / ".take.mp4.loudness-Empty1";
        for (const fs::path& folder : {users, empty}) {
            fs::create_directory(folder);
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        }
        vd_test::write_file(users / "set-aside", "the user's own");
        vd_test::age_pass_folders(view.path());
        const auto later = std::chrono::system_clock::now() + std::chrono::minutes(2);
        EXPECT_TRUE(find_set_aside_takes(view.path(), later).empty());
        EXPECT_TRUE(clear_stale_leftovers_in(view.path(), later).empty());
        clear_leftovers(view / "take.mp4");
        EXPECT_EQ(vd_test::read_file(users / "set-aside"), "the user's own");
        EXPECT_TRUE(on_disk(empty)) << "an empty folder of the user's was removed for its name";
        EXPECT_FALSE(on_disk(view / "take.mp4"));
        EXPECT_FALSE(on_disk(view / "take (set aside).mp4"));
    }
}

// A kill while a pass wrote its mark, or, by an earlier version, before its
// mark was whole: once the pass is proven gone, the next sweep (a take's
// start or finish) removes the folder; only an earlier version's empty
// mark, in which nothing the pass wrote proves it the pass's, stays, and
// is said. The take and a file of the user's beside it are left as they
// were, on every file system.
TEST(StagingPath, AFolderWhoseMarkWasCutShortGoesOrIsSaidOnEveryFileSystem) {
    struct Case {
        const char* what;
        const char* name;  // where the mark was being written
        double share;      // how much of it was
        bool said;
    };
    const Case cases[] = {
        {"the mark half written", "marking", 0.5, false},
        {"the mark whole, not yet in place", "marking", 1.0, false},
        {"the mark begun, nothing written", "marking", 0.0, false},
        {"an earlier version's mark half written", "pass", 0.5, false},
        {"an earlier version's mark begun, nothing written", "pass", 0.0, true},
    };
    for (Mount mount : kEveryMount) {
        MountedView mounted(mount);
        if (auto failure = mounted.failure()) GTEST_SKIP() << *failure;
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", mount_name(mount), c.what));
            const fs::path dir = mounted.view / fmt::format("case {}", ++n), take = dir / "video.mp4";
            fs::create_directory(dir);
            vd_test::write_file(take, "the take");
            vd_test::write_file(dir / "notes.txt", "mine");
            auto staging = make_staging(take);
            ASSERT_TRUE(staging) << show(staging.error());
            const fs::path pass = staging->parent_path();
            const std::string mark = vd_test::read_file(pass / "pass");
            fs::remove(pass / "pass");
            vd_test::write_file(pass / c.name, mark.substr(0, size_t(double(mark.size()) * c.share)));
            vd_test::age_pass_folders(dir);
            const auto later = std::chrono::system_clock::now() + std::chrono::minutes(2);
            EXPECT_TRUE(find_set_aside_takes(dir, later).empty());
            const std::vector<LeftAlone> left = clear_stale_leftovers_in(dir, later);
            EXPECT_EQ(on_disk(pass), c.said);
            ASSERT_EQ(left.size(), c.said ? 1u : 0u);
            if (c.said) {
                EXPECT_EQ(left[0].path, pass) << left[0].words();
            }
            EXPECT_EQ(vd_test::read_file(take), "the take");
            EXPECT_EQ(vd_test::read_file(dir / "notes.txt"), "mine");
            size_t entries = 0;
            for (const auto& e : fs::directory_iterator(dir)) entries += e.path() != pass;
            EXPECT_EQ(entries, 2u);
        }
    }
}

// Dead passes' folders that cannot be removed now (a file FUSE keeps under
// a hidden name, or one put there as if it were one, in each): every
// sweep tries once and goes on at once, far below the five seconds each
// such folder held a sweep before, and says each; what is in them stays.
TEST(StagingPath, FoldersThatCannotGoHoldUpNoSweepAndAreSaid) {
    constexpr auto kBound = std::chrono::seconds(2);
    for (Mount mount : kEveryMount) {
        SCOPED_TRACE(mount_name(mount));
        MountedView mounted(mount);
        if (auto failure = mounted.failure()) GTEST_SKIP() << *failure;
        const fs::path dir = mounted.view.path();
        std::vector<fs::path> passes;
        for (const char* take : {"a.mp4", "b.mp4", "c.mp4"}) {
            vd_test::write_file(dir / take, "the take");
            auto staging = make_staging(dir / take);
            ASSERT_TRUE(staging) << show(staging.error());
            passes.push_back(staging->parent_path());
            vd_test::write_file(passes.back() / ".fuse_hidden0000002a00000001", "held");
        }
        vd_test::age_pass_folders(dir);
        for (int sweep = 0; sweep < 2; ++sweep) {
            const auto started = std::chrono::steady_clock::now();
            const auto later = std::chrono::system_clock::now() + std::chrono::minutes(2);
            EXPECT_TRUE(find_set_aside_takes(dir, later).empty());
            const std::vector<LeftAlone> left = clear_stale_leftovers_in(dir, later);
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_LT(took, kBound) << std::chrono::duration<double>(took).count() << " s";
            ASSERT_EQ(left.size(), passes.size()) << "sweep " << sweep;
            for (const LeftAlone& l : left) {
                EXPECT_NE(std::ranges::find(passes, l.path), passes.end()) << l.words();
                EXPECT_NE(l.words().find(".fuse_hidden0000002a00000001"), std::string::npos) << l.words();
            }
        }
        for (const fs::path& pass : passes) {
            EXPECT_EQ(vd_test::read_file(pass / ".fuse_hidden0000002a00000001"), "held");
        }
    }
}

// Where the lock on a pass's folder reaches no other computer (NFS mounted
// `nolock`: taken here, it sees no pass elsewhere), a pass running on
// another computer holds its folder all the same: no sweep removes or moves
// anything of it while it is quiet by the file server's times for less
// than a minute, whatever this computer's clock says; once it is, it goes.
TEST(StagingPath, WhereLocksReachNoOtherComputerALivePassIsLeftWhateverTheClockSays) {
    struct Shape {
        const char* what;
        bool set_aside;
    };
    const std::chrono::minutes skews[] = {std::chrono::minutes(0), std::chrono::minutes(5),
                                          std::chrono::minutes(60 * 24)};
    for (const Shape shape : {Shape{"its rewrite under way", false}, Shape{"the take set aside", true}}) {
        for (const auto skew : skews) {
            SCOPED_TRACE(fmt::format("{}, this computer's clock {} min ahead", shape.what, skew.count()));
            TempDir dir;
            const fs::path take = dir / "video.mp4";
            vd_test::write_file(take, "the take");
            auto staging = make_staging(take);
            ASSERT_TRUE(staging) << show(staging.error());
            const fs::path pass = staging->parent_path();
            vd_test::write_file(*staging, "half a rewrite");
            if (shape.set_aside) fs::rename(take, pass / "set-aside");
            keep_folder_locks_here_for_tests(true);
            const auto now = std::chrono::system_clock::now() + skew;
            EXPECT_TRUE(leftovers(take).empty());
            clear_leftovers(take);
            (void)clear_stale_leftovers(take, now);
            EXPECT_TRUE(clear_stale_leftovers_in(dir.path(), now).empty());
            EXPECT_TRUE(find_set_aside_takes(dir.path(), now).empty());
            EXPECT_EQ(vd_test::read_file(*staging), "half a rewrite") << "a live pass's rewrite was removed";
            EXPECT_EQ(vd_test::read_file(shape.set_aside ? pass / "set-aside" : take), "the take");
            // Quiet for two minutes by the server's own times: the pass is gone.
            vd_test::age_pass_folders(dir.path());
            const std::vector<FoundAgain> found = find_set_aside_takes(dir.path(), now);
            (void)clear_stale_leftovers_in(dir.path(), now);
            keep_folder_locks_here_for_tests(false);
            EXPECT_EQ(found.size(), shape.set_aside ? 1u : 0u);
            EXPECT_EQ(vd_test::read_file(take), "the take");
            EXPECT_FALSE(on_disk(pass)) << "a dead pass's folder stayed";
        }
    }
}

// Where a put-back, made as a link and an unlink on FUSE, was stopped
// between the two, the take is at its name and its second name in the pass's
// folder: the next sweep removes only that, and says the take is back. On
// sshfs, which numbers the two names apart, it knows them by what they hold.
TEST(FoundAgain, APutBackCutBetweenItsLinkAndUnlinkLosesOnlyItsSecondName) {
    for (Mount mount : {Mount::Bindfs, Mount::SshfsLinks}) {
        SCOPED_TRACE(mount_name(mount));
        MountedView mounted(mount);
        if (auto failure = mounted.failure()) GTEST_SKIP() << *failure;
        const TempDir& view = mounted.view;
        const fs::path take = view / "video.mp4";
        vd_test::write_file(take, "the take");
        auto staging = make_staging(take);
        ASSERT_TRUE(staging) << show(staging.error());
        const fs::path pass = staging->parent_path();
        fs::rename(take, pass / "set-aside");
        ASSERT_EQ(::link((pass / "set-aside").c_str(), take.c_str()), 0) << std::strerror(errno);
        vd_test::age_pass_folders(view.path());
        const auto found = find_set_aside_takes(view.path(), std::chrono::system_clock::now() + std::chrono::minutes(2));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].error, "");
        EXPECT_EQ(found[0].now_at, take);
        EXPECT_EQ(found[0].words(),
                  fmt::format("a loudness pass that was stopped had set the take {} aside; it is back at its name",
                              take.string()));
        EXPECT_EQ(vd_test::read_file(take), "the take");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(view.path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"video.mp4"}) << "a second copy, or the pass's folder, stayed";
    }
}

// Two sweeps of one folder at once (the library's scan and a take's start),
// with locks that work and with locks that fail: the take is put back once,
// and no sweep says anything untrue of it (that it is still set aside, or
// that another file has its name).
TEST(FoundAgain, TwoSweepsAtOnceSayNothingFalse) {
    for (int lock_error : {0, ENOLCK}) {
        SCOPED_TRACE(lock_error ? "locks failing" : "locks working");
        for (int round = 0; round < 10; ++round) {
            SetAsideOnAView on;
            if (on.mounted.failure()) GTEST_SKIP() << *on.mounted.failure();
            fail_folder_locks_for_tests(lock_error);
            vd_test::age_pass_folders(on.view.path());
            const auto later = std::chrono::system_clock::now() + std::chrono::minutes(2);
            std::vector<FoundAgain> first, second;
            std::atomic<int> ready{0};
            auto sweep = [&](std::vector<FoundAgain>& into) {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                into = find_set_aside_takes(on.view.path(), later);
            };
            std::thread other([&] { sweep(second); });
            sweep(first);
            other.join();
            fail_folder_locks_for_tests(0);
            first.insert(first.end(), second.begin(), second.end());
            EXPECT_GE(first.size(), 1u);
            for (const FoundAgain& f : first) EXPECT_EQ(f.now_at, on.take) << f.words();
            EXPECT_EQ(vd_test::read_file(on.take), "the take");
            EXPECT_FALSE(on_disk(on.view / "video (set aside).mp4"));
            // A sweep waits for nothing: where FUSE still kept the take the
            // other read under a hidden name, the emptied folder goes at the
            // next sweep after its release.
            EXPECT_TRUE(pass_folders_go(on.take, later)) << "the dead pass's emptied folder stayed";
        }
    }
}

// Where locks on the pass's folder fail (NFS without its lock service), a
// take a killed pass had set aside is still found again, once its folder has
// been as quiet as no running pass's is; nothing before.
TEST(FoundAgain, WhereLocksFailASetAsideTakeIsFoundOnceItsFolderIsQuiet) {
    TakeOnAView on;
    if (on.mounted.failure()) GTEST_SKIP() << *on.mounted.failure();
    fail_folder_locks_for_tests(ENOLCK);
    const bool killed = vd_test::kill_pass_at(on.take, vd_test::PassStep::MoveIn);
    EXPECT_TRUE(find_set_aside_takes(on.dir, std::chrono::system_clock::now()).empty());
    // Quiet by the file system's own times: a clock of this computer's
    // that runs ahead proves nothing.
    EXPECT_TRUE(find_set_aside_takes(on.dir, std::chrono::system_clock::now() + std::chrono::minutes(2)).empty());
    vd_test::age_pass_folders(on.dir);
    const auto found = find_set_aside_takes(on.dir, std::chrono::system_clock::now() + std::chrono::minutes(2));
    fail_folder_locks_for_tests(0);
    ASSERT_TRUE(killed) << "the pass did not reach that step";
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].now_at, on.take) << found[0].words();
    EXPECT_EQ(vd_test::read_file(on.take), on.bytes);
    EXPECT_TRUE(pass_folders_go(on.take, std::chrono::system_clock::now() + std::chrono::minutes(2)));
}

TEST(LoudnessPass, MissingTakeIsAnErrorNamingTheMeasurement) {
    TempDir dir;
    auto out = normalize(dir / "gone.mp4");
    ASSERT_FALSE(out);
    EXPECT_TRUE(show(out.error()).starts_with("measure take: Cannot open the take: ")) << show(out.error());
    auto nul = normalize(fs::path(std::string("a\0b.mp4", 7)));
    EXPECT_FALSE(nul);
}

native::Inspection base_inspection() {
    native::Inspection i;
    i.tracks = {
        {native::kVideo, true, 90, 0, 15360, 46080, 15360},
        {native::kVideo, false, 90, 0, 15360, 46080, 15360},
        {native::kSound, true, 142, 0, 48000, 145408, 48000},
        {native::kSound, false, 142, 0, 48000, 145408, 48000},
        {0x73627466, false, 3, 0, 1000, 3000, 1000},
    };
    i.duration = 145408.0 / 48000;
    return i;
}

TEST(Verify, NamesTheFirstDifference) {
    using Change = std::function<void(native::Inspection&)>;
    struct Case {
        const char* name;
        Change change;
        std::string message;  // empty: accepted
    };
    std::vector<Case> cases = {
        {"identical", [](auto&) {}, ""},
        {"audio a frame shorter", [](auto& i) { i.tracks[2].duration_value -= 1024; }, ""},
        {"audio two frames longer", [](auto& i) { i.tracks[2].duration_value += 2048; },
         "track 2 duration 3.072000s, was 3.029333s"},
        {"track dropped", [](auto& i) { i.tracks.pop_back(); }, "track count changed: 5 -> 4"},
        {"kind changed", [](auto& i) { i.tracks[1].media_type = native::kSound; }, "track 1 changed kind or enabled flag"},
        {"enabled changed", [](auto& i) { i.tracks[3].enabled = true; }, "track 3 changed kind or enabled flag"},
        {"uncountable", [](auto& i) { i.tracks[0].samples = -1; }, "track 0 has no readable timing"},
        {"no timescale", [](auto& i) { i.tracks[4].duration_timescale = 0; }, "track 4 has no readable timing"},
        {"video frame lost", [](auto& i) { i.tracks[1].samples = 89; }, "video track 1 has 89 samples, was 90"},
        {"video shifted", [](auto& i) { i.tracks[0].start_value = 1; }, "video track 0 timing changed"},
        {"other track longer", [](auto& i) { i.tracks[4].duration_value = 3001; },
         "track 4 duration 3.001000s, was 3.000000s"},
        {"file longer", [](auto& i) { i.duration += 0.002; }, "take duration changed"},
        {"file duration unknown", [](auto& i) { i.duration = std::numeric_limits<double>::quiet_NaN(); },
         "take duration changed"},
    };
    for (const auto& c : cases) {
        auto rewritten = base_inspection();
        c.change(rewritten);
        auto r = verify(base_inspection(), rewritten);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << show(r.error());
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(show(r.error()), c.message) << c.name;
        }
    }
}

TEST(Adapters, TreatNonFiniteSamplesAsSilenceAndFlushTheLookAhead) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> frames(600 * 2, 0.25f);
    frames[0] = nan;
    frames[1] = inf;
    frames[3] = -inf;

    dsp::Limiter limiter(0, -2);
    const float* out = nullptr;
    ASSERT_EQ(native::rewrite_block(&limiter, frames.data(), 600, &out), 600 - 252);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 0.25f);
    EXPECT_EQ(out[3], 0.0f);
    ASSERT_EQ(native::rewrite_block(&limiter, nullptr, 0, &out), 252);
    EXPECT_EQ(out[0], 0.25f);

    // Through the meter, the same frames read like the clean ones.
    auto reading = [&](std::vector<float> input, bool with_limiter) {
        Metered m{*dsp::Meter::create(false), std::nullopt, std::nullopt};
        if (with_limiter) m.limiter.emplace(0, -2);
        for (int i = 0; i < 40; ++i) EXPECT_EQ(native::decode_block(&m, input.data(), 600), 1);
        if (m.limiter) {
            EXPECT_TRUE(m.meter.add(m.limiter->flush()));
        }
        EXPECT_FALSE(m.error);
        return m.meter.finish()->first;
    };
    std::vector<float> clean(600 * 2, 0.25f);
    clean[0] = clean[1] = clean[3] = 0.0f;
    EXPECT_NEAR(reading(frames, true), reading(clean, false), 1e-6);
}

}  // namespace
}  // namespace virodada::loudness
