#include "recordings/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "loudness/tmpfs.hpp"
#include "recordings/index_fixture.hpp"
#include "recordings/layout.hpp"
#include "testing/temp_dir.hpp"
#include "base/fsio/fsio.hpp"
#include "base/sys/child.hpp"
#include "base/sys/process_identity.hpp"
#include "recordings/recorder.hpp"
#include "base/utf8.hpp"

namespace virodada::recordings {
namespace {

using namespace std::chrono_literals;
using vd_test::TempDir;

// 2025-03-14 09:30:05.5 UTC.
constexpr auto kMarch14 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 30min + 5s + 500ms;

// A fresh current-layout bundle made the way a take makes one.
fs::path new_bundle(const TempDir& dir, const char* name = "rec") {
    fs::path bundle = dir / name;
    fs::create_directories(bundle);
    auto made = initialize(bundle, "video.mp4");
    EXPECT_TRUE(made) << made.error();
    return bundle / "video.mp4";
}

layout::Index index_of(const fs::path& video) {
    auto index = layout::read_index(video.parent_path());
    EXPECT_TRUE(index) << index.error();
    return index.value_or(layout::Index{});
}

TEST(NewIndex, IdAndCreationTimeFromTheClock) {
    auto index = new_index(kMarch14.time_since_epoch(), 4660, "video.mp4");
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->created_at_ms, 1741944605500ULL);
    EXPECT_EQ(index->id, fmt::format("rec-{:x}-1234", 1741944605500000000ULL));
    EXPECT_EQ(index->schema, "virodada.recording/v2");
    EXPECT_EQ(index->state, "recording");
    EXPECT_FALSE(index->duration_ms || index->video_bytes || index->legacy_origin);

    auto early = new_index(-1ns, 1, "video.mp4");
    ASSERT_FALSE(early);
}

TEST(Initialize, MakesThePrivateDataFolderAndFirstIndex) {
    TempDir dir;
    fs::path video = new_bundle(dir);
    fs::path data = dir / "rec" / ".virodada";
    for (auto sub : {"", "transcript", "metadata", "renders"}) {
        EXPECT_TRUE(fs::is_directory(data / sub)) << sub;
        EXPECT_EQ(vd_test::file_mode(data / sub), 0700u) << sub;
    }
    auto index = index_of(video);
    EXPECT_EQ(index.video, "video.mp4");
    EXPECT_EQ(index.state, "recording");
    EXPECT_TRUE(index.id.starts_with("rec-"));
    EXPECT_TRUE(index.id.ends_with(fmt::format("-{:x}", getpid()))) << index.id;
    EXPECT_EQ(layout::data_dir(video), data);
}

// What systemd's own tool prints as this application's id of the machine
// or of the boot (`what` is "machine-id" or "boot-id").
std::string systemd_app_specific(const char* what) {
    auto printed = sys::run_to_completion(
        {"systemd-id128", what, fmt::format("--app-specific={}", kRecorderAppId)});
    EXPECT_TRUE(printed && printed->status.success()) << (printed ? printed->out : printed.error().to_string());
    return printed ? std::string(trim_white_space(printed->out)) : std::string();
}

// The index names the process that records a take, but by ids of the
// machine and the boot that are this application's own: neither id can be
// read from the file, in any of the forms the system writes them, and
// once the take is saved no recorder is named at all.
TEST(Initialize, NamesTheRecorderWithoutTheMachinesIds) {
    TempDir dir;
    fs::path video = new_bundle(dir);
    const std::string machine = *sys::machine_id();
    const std::string boot = *sys::boot_id();
    std::string boot_digits = boot;
    std::erase(boot_digits, '-');
    const std::string bytes = vd_test::read_file(dir / "rec" / ".virodada" / "recording.json");
    for (const std::string& id : {machine, boot, boot_digits}) EXPECT_EQ(bytes.find(id), std::string::npos) << id;

    auto index = index_of(video);
    ASSERT_TRUE(index.recorder);
    EXPECT_EQ(index.recorder->machine, systemd_app_specific("machine-id"));
    EXPECT_EQ(index.recorder->boot, systemd_app_specific("boot-id"));
    EXPECT_EQ(index.recorder->pid, uint64_t(getpid()));

    vd_test::write_file(video, "v");
    ASSERT_TRUE(finalized(video, 1, 0));
    EXPECT_FALSE(index_of(video).recorder) << "a saved take names no recorder";
}

TEST(Initialize, RefusesAnExistingDataFolderOrAMissingBundle) {
    TempDir dir;
    fs::path bundle = dir / "rec";
    fs::create_directories(bundle / ".virodada");
    auto again = initialize(bundle, "video.mp4");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_already_exists());
    EXPECT_TRUE(fs::is_empty(bundle / ".virodada"));

    auto missing = initialize(dir / "absent", "video.mp4");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

// A lease held by a forked child until `release` is called.
class ChildLease {
public:
    ChildLease(const fs::path& video, bool exclusive) {
        int ready[2], hold[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(hold), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            auto held = lease(video, exclusive);
            char c = held && *held ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(hold[0], &c, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        release_fd_ = hold[1];
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        held_ = c == 'y';
    }
    ~ChildLease() { release(); }
    bool held() const { return held_; }
    void release() {
        if (release_fd_ < 0) return;
        ::close(release_fd_);
        release_fd_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool held_ = false;
};

void expect_busy(const fs::path& video, bool exclusive) {
    auto l = lease(video, exclusive);
    ASSERT_FALSE(l) << (exclusive ? "exclusive" : "shared") << " lease was granted";
    EXPECT_EQ(fmt::format("{:#}", l.error()), kBusyMessage);
}

TEST(Lease, ExclusiveInAnotherProcessKeepsEveryoneOut) {
    TempDir dir;
    fs::path video = new_bundle(dir);
    ChildLease child(video, true);
    ASSERT_TRUE(child.held());
    expect_busy(video, false);
    expect_busy(video, true);
    child.release();
    auto mine = lease(video, true);
    ASSERT_TRUE(mine && *mine) << (mine ? "no lease" : fmt::format("{:#}", mine.error()));
    EXPECT_TRUE((*mine)->exclusive());
}

TEST(Lease, SharedLeasesCoexistAcrossProcesses) {
    TempDir dir;
    fs::path video = new_bundle(dir);
    ChildLease child(video, false);
    ASSERT_TRUE(child.held());
    auto mine = lease(video, false);
    ASSERT_TRUE(mine && *mine);
    expect_busy(video, true);
    mine->reset();
    expect_busy(video, true);  // the child still holds its shared lease
    child.release();
    EXPECT_TRUE(lease(video, true));
}

TEST(Lease, TwoLeasesOfOneProcessConflictLikeTwoProcesses) {
    TempDir dir;
    fs::path video = new_bundle(dir);
    {
        auto a = lease(video, false);
        auto b = lease(video, false);
        ASSERT_TRUE(a && *a && b && *b);
        expect_busy(video, true);
    }
    auto ex = lease(video, true);
    ASSERT_TRUE(ex && *ex);
    expect_busy(video, false);
    expect_busy(video, true);

    // A lease may move to another thread; dropping it there releases the lock.
    std::thread([held = std::move(*ex)]() mutable { auto gone = std::move(held); }).join();
    auto after = lease(video, true);
    EXPECT_TRUE(after && *after);

    fs::path lock = dir / "rec" / ".virodada.lock";
    EXPECT_TRUE(fs::is_regular_file(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);
    EXPECT_EQ(vd_test::file_mode(lock) & 0077, 0u);
}

TEST(Lease, OddLockFilesAndFlatVideos) {
    TempDir dir;
    fs::path video = new_bundle(dir);
    fs::create_directory(dir / "rec" / ".virodada.lock");
    auto folder = lease(video, false);
    ASSERT_FALSE(folder);
    EXPECT_EQ(fmt::format("{:#}", folder.error()), "recording lock is not a regular file");

    fs::path linked = new_bundle(dir, "linked");
    vd_test::write_file(dir / "target", "");
    fs::create_symlink(dir / "target", dir / "linked" / ".virodada.lock");
    auto link = lease(linked, true);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().os_code(), ELOOP);

    fs::path piped = new_bundle(dir, "piped");
    ASSERT_EQ(::mkfifo((dir / "piped" / ".virodada.lock").c_str(), 0600), 0);
    auto fifo = lease(piped, true);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fmt::format("{:#}", fifo.error()), "recording lock is not a regular file");

    fs::path flat_dir = dir / "flat";
    fs::create_directories(flat_dir);
    vd_test::write_file(flat_dir / "Talk.mp4", "x");
    auto none = lease(flat_dir / "Talk.mp4", true);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(std::distance(fs::directory_iterator(flat_dir), fs::directory_iterator()), 1);
}

TEST(Finalized, RecordsLengthAndSize) {
    TempDir dir;
    fs::path video = new_bundle(dir);
    vd_test::write_file(video, std::string(1234, 'v'));
    ASSERT_TRUE(finalized(video, 1, 999'900'000));
    auto index = index_of(video);
    EXPECT_EQ(index.state, "complete");
    EXPECT_EQ(index.duration_ms, 1999u);
    EXPECT_EQ(index.video_bytes, 1234u);

    // A failed take that was saved after all becomes complete.
    index.state = "failed";
    ASSERT_TRUE(transcript::fsio::write_atomic(dir / "rec" / ".virodada" / "recording.json", *layout::to_json(index)));
    ASSERT_TRUE(finalized(video, 3, 0));
    EXPECT_EQ(index_of(video).state, "complete");
    EXPECT_EQ(index_of(video).duration_ms, 3000u);

    auto huge = finalized(video, UINT64_MAX / 1000 + 1, 0);
    ASSERT_FALSE(huge);
    EXPECT_EQ(index_of(video).duration_ms, 3000u);
}

TEST(Finalized, MissingVideoLeavesTheIndexAloneAndFlatVideosAreSkipped) {
    TempDir dir;
    fs::path video = new_bundle(dir);
    auto before = vd_test::read_file(dir / "rec" / ".virodada" / "recording.json");
    auto r = finalized(video, 1, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
    EXPECT_EQ(vd_test::read_file(dir / "rec" / ".virodada" / "recording.json"), before);

    vd_test::write_file(dir / "Talk.mp4", "x");
    EXPECT_TRUE(finalized(dir / "Talk.mp4", 1, 0));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(UnfinishedTake, MarksOnlyUnfinishedTakesFailed) {
    TempDir dir;
    std::string finalized_text;
    {
        fs::path video = new_bundle(dir, "saved");
        vd_test::write_file(video, "abc");
        UnfinishedTake guard(video);
        ASSERT_TRUE(finalized(video, 2, 0));
        finalized_text = vd_test::read_file(dir / "saved" / ".virodada" / "recording.json");
    }
    EXPECT_EQ(vd_test::read_file(dir / "saved" / ".virodada" / "recording.json"), finalized_text);
    auto saved = index_of(dir / "saved" / "video.mp4");
    EXPECT_EQ(saved.state, "complete");
    EXPECT_EQ(saved.duration_ms, 2000u);

    { UnfinishedTake guard(new_bundle(dir, "novideo")); }
    auto novideo = index_of(dir / "novideo" / "video.mp4");
    EXPECT_EQ(novideo.state, "failed");
    EXPECT_FALSE(novideo.video_bytes);
    EXPECT_FALSE(novideo.duration_ms);

    {
        fs::path video = new_bundle(dir, "partial");
        vd_test::write_file(video, std::string(77, 'p'));
        UnfinishedTake guard(video);
        UnfinishedTake moved(std::move(guard));  // only the new owner acts
    }
    EXPECT_EQ(index_of(dir / "partial" / "video.mp4").state, "failed");
    EXPECT_EQ(index_of(dir / "partial" / "video.mp4").video_bytes, 77u);

    {
        fs::path video = new_bundle(dir, "linked");
        vd_test::write_file(dir / "real.mp4", "12345");
        fs::create_symlink(dir / "real.mp4", video);
        UnfinishedTake guard(video);
    }
    EXPECT_FALSE(index_of(dir / "linked" / "video.mp4").video_bytes);
}

TEST(UnfinishedTake, ReportsAFailedWriteOnStandardError) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir dir;
    vd_test::Tmpfs disk(dir / "disk", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << ")";
    // A bundle that set no room aside, on a disk with none left.
    fs::path video = new_bundle(dir, "disk/rec");
    const std::string before = vd_test::read_file(video.parent_path() / ".virodada" / "recording.json");
    {
        std::ofstream filler(dir / "disk" / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
        }
    }
    testing::internal::CaptureStderr();
    { UnfinishedTake guard(video); }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("virodada: failed recording metadata: the disk is full, so the recording's index "
                                "was left as it was"))
        << err;
    EXPECT_EQ(vd_test::read_file(video.parent_path() / ".virodada" / "recording.json"), before);
}

TEST(BeginTake, HoldsASharedLeaseAndGuardsTheBundle) {
    TempDir dir;
    {
        auto take = begin_take(new_bundle(dir, "ok"));
        ASSERT_TRUE(take) << take.error();
        ASSERT_TRUE(take->lease);
        EXPECT_FALSE(take->lease->exclusive());
        expect_busy(take->video, true);
        vd_test::write_file(take->video, "data");
        ASSERT_TRUE(finalized(take->video, 1, 0));
    }
    EXPECT_EQ(index_of(dir / "ok" / "video.mp4").state, "complete");
    EXPECT_TRUE(lease(dir / "ok" / "video.mp4", true));

    { auto dropped = begin_take(new_bundle(dir, "dropped")); }
    EXPECT_EQ(index_of(dir / "dropped" / "video.mp4").state, "failed");
}

// The end of a take is recorded in the bundle it made wherever that is
// now, naming the take's own file where it is in the bundle (renamed there,
// another file at its old name); a video moved out of it, or removed with
// another file in its place, leaves the index "failed" (the bundle holds
// nothing of the take's), and an index
// that cannot be read where the bundle is fails instead of passing for a
// flat video.
TEST(FinishTake, FindsItsBundleByTheFolderItMade) {
    struct Case {
        const char* what;
        // Changes the bundle "rec"; where the video is then.
        std::function<fs::path(const fs::path& bundle)> change;
        std::string error;  // a part of the error; empty: it succeeds
        // The bundle's name then and the state its index says, when it has one.
        std::optional<std::pair<std::string, std::string>> index;
        const char* named = "video.mp4";  // the video the index names then
        // Whether the take's own file is known: one that is not is looked
        // for nowhere, what has its name may be anyone's.
        bool file_known = true;
    };
    using Index = std::pair<std::string, std::string>;
    const Case cases[] = {
        {"left where it was", [](const fs::path& b) { return b / "video.mp4"; }, "", Index{"rec", "complete"}},
        {"renamed",
         [](const fs::path& b) {
             fs::rename(b, b.string() + "-renamed");
             return fs::path(b.string() + "-renamed") / "video.mp4";
         },
         "", Index{"rec-renamed", "complete"}},
        {"the video moved out",
         [](const fs::path& b) {
             fs::rename(b / "video.mp4", b.parent_path() / "clip.mp4");
             return b.parent_path() / "clip.mp4";
         },
         "", Index{"rec", "failed"}},
        {"another file in the video's place",
         [](const fs::path& b) {
             fs::rename(b / "video.mp4", b / "mine.mp4");
             vd_test::write_file(b / "video.mp4", "the user's own");
             return b / "mine.mp4";
         },
         "", Index{"rec", "complete"}, "mine.mp4"},
        {"renamed in its bundle",
         [](const fs::path& b) {
             fs::rename(b / "video.mp4", b / "renamed.mp4");
             return b / "renamed.mp4";
         },
         "", Index{"rec", "complete"}, "renamed.mp4"},
        {"removed, another file in its place",
         [](const fs::path& b) {
             fs::remove(b / "video.mp4");
             vd_test::write_file(b / "video.mp4", "the user's own");
             return b / "video.mp4";
         },
         "", Index{"rec", "failed"}},
        {"left where it was, its file not known", [](const fs::path& b) { return b / "video.mp4"; }, "",
         Index{"rec", "failed"}, "video.mp4", false},
        {"another file in its place, its file not known",
         [](const fs::path& b) {
             fs::remove(b / "video.mp4");
             vd_test::write_file(b / "video.mp4", "the user's own");
             return b / "video.mp4";
         },
         "", Index{"rec", "failed"}, "video.mp4", false},
        {"a file in place of the data folder",
         [](const fs::path& b) {
             fs::rename(b / ".virodada", b.parent_path() / "moved-data");
             vd_test::write_file(b / ".virodada", "not a folder");
             return b / "video.mp4";
         },
         "/rec/.virodada is a regular file, not a folder", std::nullopt},
        {"the folder removed",
         [](const fs::path& b) {
             fs::remove_all(b);
             return b / "video.mp4";
         },
         "the recording's folder was removed or moved to another file system during the take", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto take = begin_take(new_bundle(dir, "rec"));
        ASSERT_TRUE(take) << take.error();
        vd_test::write_file(take->video, "data");
        // Held open as the writer holds it, so its inode is never another's.
        auto held = sys::open(take->video, O_PATH);
        ASSERT_TRUE(held);
        const sys::FileId file = sys::file_id(*sys::fstat(held->get()));
        const fs::path video = c.change(dir / "rec");
        auto done = finish_take(*take, video, c.file_known ? std::optional(file) : std::nullopt,
                                layout::kStateComplete, 2, 500'000'000);
        if (c.error.empty()) {
            EXPECT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_NE(fmt::format("{:#}", done.error()).find(c.error), std::string::npos) << done.error();
        }
        if (!c.index) continue;
        const fs::path in_bundle = dir / c.index->first / "video.mp4";
        EXPECT_EQ(fs::weakly_canonical(take->unfinished.video_now()), fs::weakly_canonical(in_bundle));
        EXPECT_EQ(index_of(in_bundle).state, c.index->second);
        EXPECT_EQ(index_of(in_bundle).video, c.named);
        if (c.index->second == "complete") EXPECT_EQ(index_of(in_bundle).duration_ms, 2500u);
        if (c.index->second == "failed") {
            EXPECT_FALSE(index_of(in_bundle).duration_ms);
            EXPECT_FALSE(index_of(in_bundle).video_bytes);
        }
    }
}

// A guard whose bundle is gone (removed, or moved to another file system)
// leaves alone whatever now has the bundle's old name: another bundle of
// the same name, still "recording", is not the take's.
TEST(UnfinishedTake, NeverWorksOnWhatNowHasTheBundlesOldName) {
    TempDir dir;
    {
        auto take = begin_take(new_bundle(dir, "rec"), true);
        ASSERT_TRUE(take) << take.error();
        vd_test::write_file(take->video, "data");
        fs::remove_all(dir / "rec");
        fs::path other = new_bundle(dir, "rec");
        vd_test::write_file(other, "someone else's take");
        EXPECT_TRUE(take->unfinished.video_now().empty());
    }
    EXPECT_EQ(index_of(dir / "rec" / "video.mp4").state, "recording");
    EXPECT_EQ(vd_test::read_file(dir / "rec" / "video.mp4"), "someone else's take");
}

// A take that never began (no display, a refused screen share, no sound)
// leaves no empty bundle behind in the library; one holding anything
// else, or one it did not make, is marked failed as before.
TEST(BeginTake, ABundleMadeForATakeThatNeverBeganGoesAgain) {
    TempDir dir;
    { auto take = begin_take(new_bundle(dir, "never"), true); }
    EXPECT_FALSE(fs::exists(dir / "never"));

    struct Case {
        const char* name;
        bool made;
        std::function<void(const fs::path&)> add;
    };
    const std::vector<Case> kept = {
        {"not-ours", false, [](const fs::path&) {}},
        {"with-video", true, [](const fs::path& b) { vd_test::write_file(b / "video.mp4", "data"); }},
        {"with-notes", true, [](const fs::path& b) { vd_test::write_file(b / "notes.txt", "mine"); }},
        {"with-transcript", true,
         [](const fs::path& b) { vd_test::write_file(b / ".virodada" / "transcript" / "job.json", "{}"); }},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.name);
        const fs::path video = new_bundle(dir, c.name);
        c.add(video.parent_path());
        { auto take = begin_take(video, c.made); }
        ASSERT_TRUE(fs::exists(video.parent_path()));
        EXPECT_EQ(index_of(video).state, "failed");
    }
}

// The last index of a take on a full disk: written from the room the take
// set aside when it began, renamed over the old one; without that room the
// old index stays whole and the failure says so. It is never torn.
TEST(BeginTake, TheLastIndexOnAFullDiskIsNeverTorn) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir dir;
    vd_test::Tmpfs disk(dir / "disk", 256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << ")";
    for (const bool reserved : {true, false}) {
        SCOPED_TRACE(reserved ? "with its reserve" : "without one");
        const fs::path video = new_bundle(dir, reserved ? "disk/kept" : "disk/bare");
        auto take = begin_take(video);
        ASSERT_TRUE(take) << take.error();
        vd_test::write_file(video, "the whole fragments");
        if (!reserved) fs::remove(video.parent_path() / ".virodada" / "recording.json.reserve");
        const std::string before = vd_test::read_file(video.parent_path() / ".virodada" / "recording.json");
        {
            // Fill the disk to its last byte.
            std::ofstream filler(dir / "disk" / "filler", std::ios::binary | std::ios::app);
            const std::string block(4096, 'f');
            while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
            }
        }
        auto done = cut_short(video, 12, 0);
        if (reserved) {
            ASSERT_TRUE(done) << done.error();
            auto index = index_of(video);
            EXPECT_EQ(index.state, "cut_short");
            EXPECT_EQ(index.duration_ms, 12000u);
        } else {
            ASSERT_FALSE(done);
            EXPECT_TRUE(fmt::format("{:#}", done.error()).starts_with(
                "the disk is full, so the recording's index was left as it was"))
                << done.error();
            EXPECT_EQ(vd_test::read_file(video.parent_path() / ".virodada" / "recording.json"), before);
        }
        fs::remove(dir / "disk" / "filler");
    }
}

TEST(BeginTake, AFailingLeaseLeavesNoBundleRecording) {
    TempDir dir;
    fs::path video = new_bundle(dir);
    fs::create_directory(dir / "rec" / ".virodada.lock");
    auto take = begin_take(video);
    ASSERT_FALSE(take);
    EXPECT_EQ(fmt::format("{:#}", take.error()), "recording lock is not a regular file");
    auto index = index_of(video);
    EXPECT_EQ(index.state, "failed");
    EXPECT_FALSE(index.video_bytes);
}

}  // namespace
}  // namespace virodada::recordings

namespace virodada::recordings {
namespace {

// A take whose process is killed while it records: the index keeps saying
// "recording", and the killed process's lease goes with it, so the bundle
// can be renamed.
TEST(UnfinishedTake, AKilledRecorderLeavesItsBundleRecordingAndFree) {
    TempDir dir;
    fs::path video = new_bundle(dir);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        auto take = begin_take(video);
        char c = take ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    // Recording now: a rename is turned away.
    auto while_recording = lease(video, true);
    ASSERT_FALSE(while_recording);
    EXPECT_EQ(while_recording.error().message(), kBusyMessage);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(layout::read_index(dir.path() / "rec")->state, layout::kStateRecording);
    auto after = lease(video, true);
    EXPECT_TRUE(after && *after) << after.error();
}

}  // namespace
}  // namespace virodada::recordings
