#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/library/state.hpp"
#include "app/view_harness/harness.hpp"
#include "recordings/bundle.hpp"
#include "recordings/names.hpp"
#include "recordings/organize/rename.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "base/sys/child.hpp"
#include "testing/wait.hpp"

namespace virodada::app {
namespace {

using namespace std::chrono_literals;
namespace trace = ui::trace;
using trace::Kind;
using vd_test::views::Views;
using SysTime = std::chrono::system_clock::time_point;

constexpr SysTime kDec14 = SysTime{} + std::chrono::seconds(1797267900);  // 14 Dec 2026 17:05 UTC

// A library folder of bundles made by our own bundle code, each with the
// video's modification time given so the order is known.
struct Fixture {
    explicit Fixture(fs::path folder) : out(std::move(folder)) { fs::create_directories(out); }

    fs::path bundle(const std::string& name, std::chrono::seconds age) {
        fs::path dir = out / name;
        fs::create_directories(dir);
        EXPECT_TRUE(recordings::initialize_at(dir, "video.mp4", kDec14 - age).has_value()) << name;
        fs::path video = dir / "video.mp4";
        vd_test::write_file(video, "not really a video");
        touch(video, age);
        return video;
    }
    fs::path complete(const std::string& name, std::chrono::seconds age, uint64_t secs) {
        auto video = bundle(name, age);
        EXPECT_TRUE(recordings::finalized(video, secs, 0).has_value());
        touch(video, age);
        return video;
    }
    fs::path failed(const std::string& name, std::chrono::seconds age) {
        auto video = bundle(name, age);
        { recordings::UnfinishedTake guard(video); }
        touch(video, age);
        return video;
    }
    fs::path flat(const std::string& file, std::chrono::seconds age) {
        fs::path video = out / file;
        vd_test::write_file(video, "an older recording");
        touch(video, age);
        return video;
    }
    static void touch(const fs::path& p, std::chrono::seconds age) {
        auto t = kDec14 - age;
        fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
    }

    fs::path out;
};

// The main panel on its Recordings tab, tall enough for the list.
struct Panel {
    Panel() {
        ImGui::SetCurrentContext(v.root->context());
        ImGui::GetIO().DisplaySize = ImVec2(380, 780);
        v.app->setup.tab = 1;
    }
    // Frames until a scan started now has been applied and no other is due
    // (a new selection asks for one more at once).
    void settle() {
        v.panel_frame();
        ASSERT_TRUE(vd_test::wait_until([&] {
            v.panel_frame();
            return !v.app->library.scan.has_value() && v.app->library.rescan_at.has_value();
        })) << "the library scan never answered";
        v.panel_frame();
    }
    // A scan after the rescan delay.
    void rescan() {
        v.clock->advance(library::kRescanEvery);
        settle();
    }
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (const auto& e : v.panel())
            if (e.kind == Kind::Choice) out.push_back(e.label);
        return out;
    }
    const trace::Entry* row(std::string_view name) const {
        for (const auto& e : v.panel())
            if (e.kind == Kind::Choice && e.label == name) return &e;
        return nullptr;
    }
    std::optional<fs::path> stored_last_file() const {
        auto c = config::Config::load_at(v.app->config_path);
        EXPECT_TRUE(c.has_value());
        return c ? c->last_file : std::nullopt;
    }
    Views v;
    Fixture lib{v.app->config.out_dir};
};

// Local time is UTC for the length of a test.
class LocalTimeUtc : public ::testing::Test {
protected:
    LocalTimeUtc() : tz(std::in_place, "TZ", "UTC") { tzset(); }
    ~LocalTimeUtc() override {
        tz.reset();
        tzset();
    }
    std::optional<vd_test::ScopedEnv> tz;
};

using LibraryEntries = LocalTimeUtc;

TEST_F(LibraryEntries, DetailLinesFromTheIndexOrTheFile) {
    recordings::layout::Index index;
    index.created_at_ms = 1797267900000;
    struct Case {
        std::optional<uint64_t> created_ms;
        std::optional<uint64_t> duration_ms;
        const char* want;
    } cases[] = {
        {1797267900000, std::nullopt, "14 Dec 2026 · 17:05"},
        {1797267900000, 187000, "14 Dec 2026 · 17:05 · 3:07"},
        {1797267900000, 59000, "14 Dec 2026 · 17:05 · 0:59"},
        {1797267900000 + 3599000, 3600000, "14 Dec 2026 · 18:04 · 60:00"},
        // Too far out for the clock: no date, the length still shown.
        {UINT64_MAX, 59000, "Date unavailable · 0:59"},
    };
    for (const auto& c : cases) {
        index.created_at_ms = *c.created_ms;
        index.duration_ms = c.duration_ms;
        EXPECT_EQ(library::presentation::detail("/nowhere/video.mp4", &index), c.want);
    }
    // Without an index the file's own time counts; without a file, none.
    vd_test::TempDir dir;
    auto video = Fixture(dir.path()).flat("Old.mp4", 0s);
    EXPECT_EQ(library::presentation::detail(video, nullptr), "14 Dec 2026 · 17:05");
    EXPECT_EQ(library::presentation::detail(dir / "gone.mp4", nullptr), "Date unavailable");
}

TEST_F(LibraryEntries, NamedByTheirBundleOnlyWhenTheIndexNamesTheVideo) {
    vd_test::TempDir dir;
    Fixture lib(dir.path());
    auto done = lib.complete("Product demo", 0s, 187);
    auto flat = lib.flat("Old take.mp4", 0s);
    auto stray = done.parent_path() / "other.mp4";
    vd_test::write_file(stray, "x");
    Fixture::touch(stray, 0s);

    auto e = library::Entry::read(done);
    EXPECT_EQ(e.name, "Product demo");
    EXPECT_TRUE(e.id.has_value());
    EXPECT_EQ(e.detail, "14 Dec 2026 · 17:05 · 3:07");

    for (const auto& p : {flat, stray}) {
        auto plain = library::Entry::read(p);
        EXPECT_EQ(plain.name, p.stem().string());
        EXPECT_FALSE(plain.id.has_value());
        EXPECT_EQ(plain.detail, "14 Dec 2026 · 17:05") << "the file's time, no length";
    }
}

// A fragmented file of `secs` seconds, as a take writes, made by ffmpeg.
void write_take_video(const fs::path& video, int secs) {
    auto made = sys::run_to_completion(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=30", "-t", std::to_string(secs),
         "-c:v", "libx264", "-movflags", "empty_moov+default_base_moof", "-frag_duration", "2000000", video.string()},
        {.err = sys::Stdio::as_stdout()});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->out : made.error().to_string());
}

// A bundle left "recording" by a process that is gone (a kill, a power
// cut) shows what its file holds; one still being recorded does not.
TEST_F(LibraryEntries, ATakeLeftRecordingShowsTheLengthItsFileHolds) {
    vd_test::TempDir dir;
    Fixture lib(dir.path());
    // One still being recorded: its lease is held.
    auto busy = lib.bundle("Being recorded", 0s);
    write_take_video(busy, 3);
    auto held = recordings::begin_take(busy);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(library::Entry::read(busy).detail, "14 Dec 2026 · 17:05") << "a take in progress has no length yet";
    EXPECT_EQ(recordings::layout::read_index(busy.parent_path())->state, "recording");

    // One whose process died mid-write: half a fragment at its end.
    auto left = lib.bundle("Left behind", 0s);
    write_take_video(left, 5);
    const auto whole = fs::file_size(left);
    {
        std::ofstream tail(left, std::ios::app | std::ios::binary);
        const char moof[] = {0, 0, 0x40, 0, 'm', 'o', 'o', 'f', 1, 2, 3};
        tail.write(moof, sizeof moof);
    }
    Fixture::touch(left, 0s);
    EXPECT_EQ(library::Entry::read(left).detail, "14 Dec 2026 · 17:05 · 0:05");
    // Its index is finished with what the file holds, and the file decodes.
    auto index = recordings::layout::read_index(left.parent_path());
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->state, "failed");
    ASSERT_TRUE(index->duration_ms.has_value());
    EXPECT_NEAR(double(*index->duration_ms), 5000.0, 100.0);
    EXPECT_EQ(fs::file_size(left), whole);
    EXPECT_EQ(index->video_bytes, whole);
}

// A bundle whose index is damaged is listed as a recording that cannot be
// read, with its folder, after the others; never left out.
TEST_F(LibraryEntries, ADamagedIndexIsListedWithItsFolder) {
    vd_test::TempDir dir;
    Fixture lib(dir.path());
    lib.complete("Fine", 0s, 3);
    auto torn = lib.complete("Torn", 10s, 4);
    vd_test::write_file(torn.parent_path() / ".virodada" / "recording.json", "{\"schema\": \"virodada.reco");
    const auto entries = library::scan_folder(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "Fine");
    EXPECT_EQ(entries[1].name, "Torn");
    EXPECT_EQ(entries[1].path, torn);
    EXPECT_TRUE(entries[1].detail.starts_with(std::string(library::kUnreadable) + " " + torn.parent_path().string() +
                                              ": "))
        << entries[1].detail;
}

// A damaged bundle without any video is listed by its folder, and the list
// it is in is applied like any other, scan after scan.
TEST(LibraryScan, ADamagedBundleWithoutAVideoIsListedAndTheListStillApplies) {
    Panel p;
    p.lib.complete("Fine", 0s, 3);
    auto torn = p.lib.complete("Torn", 10s, 4);
    fs::remove(torn);
    vd_test::write_file(torn.parent_path() / ".virodada" / "recording.json", "{\"schema\": \"virodada.reco");
    p.settle();
    EXPECT_EQ(p.rows(), (std::vector<std::string>{"Fine", "Torn"}));
    p.lib.complete("Newer", 0s, 1);
    p.rescan();
    EXPECT_EQ(p.rows(), (std::vector<std::string>{"Newer", "Fine", "Torn"}));
}

TEST(LibraryScan, EveryKindOfRecordingNewestFirst) {
    Panel p;
    // A take being recorded holds its lease; an unfinished one was left
    // behind by a process that ended.
    auto recording = p.lib.bundle("Being recorded", 10s);
    auto take = recordings::begin_take(recording);
    ASSERT_TRUE(take.has_value());
    p.lib.complete("Complete", 5s, 187);
    p.lib.failed("Failed", 20s);
    p.lib.bundle("Unfinished", 30s);
    p.lib.flat("Older flat.mp4", 100s);
    // Equal times keep the listing's order (descending names).
    p.lib.flat("Same b.mp4", 200s);
    p.lib.flat("Same a.mp4", 200s);

    p.v.panel_frame();
    // Unless the scan was answered within its first frame, it is loading.
    if (p.v.app->library.scan) EXPECT_NE(p.v.panel_find("Loading recordings…"), nullptr);
    p.settle();
    std::vector<std::string> names;
    for (const auto& e : p.v.app->library.entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Complete", "Being recorded", "Failed", "Unfinished", "Older flat",
                                               "Same b", "Same a"}));
    // The rows in view, in that order.
    auto rows = p.rows();
    ASSERT_GE(rows.size(), 3u);
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), names.begin()));
    EXPECT_NE(p.v.panel_find("7 recordings · Newest first"), nullptr);
    EXPECT_NE(p.v.panel_find("Selected recording"), nullptr);
}

TEST(LibraryScan, EmptyAndSingularStates) {
    Panel p;
    p.v.panel_frame();
    // The scan of an empty folder can be answered within the frame that
    // started it; until it is, the panel says it is loading.
    if (p.v.app->library.scan) {
        EXPECT_NE(p.v.panel_find("Loading recordings…"), nullptr);
    } else {
        EXPECT_NE(p.v.panel_find("No recordings yet. Make your first recording in Record."), nullptr);
    }
    p.settle();
    EXPECT_NE(p.v.panel_find("No recordings yet. Make your first recording in Record."), nullptr);
    EXPECT_EQ(p.v.panel_find("Search recordings"), nullptr);

    p.lib.complete("Only one", 0s, 3);
    p.rescan();
    EXPECT_NE(p.v.panel_find("1 recording · Newest first"), nullptr);
}

// The first scan of a run selects the newest recording, with or without a
// last file kept in the settings from the run before; later scans keep
// the user's choice.
TEST(LibrarySelection, TheFirstScanPicksTheNewestEvenOverAStoredOne) {
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "an older last file in the settings" : "no last file");
        Panel p;
        auto newest = p.lib.complete("Newest", 0s, 1);
        auto older = p.lib.complete("Older", 60s, 1);
        if (stored) {
            p.v.app->config.last_file = older;
            ASSERT_TRUE(p.v.app->config.save_to_inner(p.v.app->config_path, false));
            p.v.app->last_file = older;
            p.v.app->last_file_key = recording_path::key(older);
        }
        p.settle();
        EXPECT_EQ(p.v.app->last_file, newest);
        EXPECT_EQ(p.v.app->last_file_key, recording_path::key(newest));
        EXPECT_EQ(p.stored_last_file(), newest);
        ASSERT_NE(p.row("Newest"), nullptr);
        EXPECT_TRUE(p.row("Newest")->selected);
        EXPECT_FALSE(p.row("Older")->selected);
        EXPECT_EQ(p.v.app->library.name_edit, "Newest");

        // Chosen by hand, the older one stays chosen when a newer one arrives.
        p.v.click_panel(*p.row("Older"));
        p.v.panel_frame();
        p.lib.complete("Newer still", 0s, 1);
        p.rescan();
        EXPECT_EQ(p.v.app->last_file, older);
        EXPECT_EQ(p.stored_last_file(), older);
    }
}

TEST(LibrarySelection, AClickSelectsAndStoresTheRecording) {
    Panel p;
    p.lib.complete("Newest", 0s, 1);
    auto older = p.lib.complete("Older", 60s, 1);
    p.settle();
    ASSERT_NE(p.row("Older"), nullptr);
    p.v.click_panel(*p.row("Older"));
    p.v.panel_frame();
    EXPECT_EQ(p.v.app->last_file, older);
    EXPECT_EQ(p.v.app->last_file_key, recording_path::key(older));
    EXPECT_EQ(p.stored_last_file(), older);
    EXPECT_EQ(p.v.app->library.name_edit, "Older");
    EXPECT_TRUE(p.row("Older")->selected);
}

TEST(LibrarySelection, AStaleResultIsDroppedWholeAndTheNextScanComesAtTheUsualTime) {
    Panel p;
    auto kept = p.lib.complete("Kept", 0s, 1);
    p.settle();
    // A result naming a video that vanished before it was applied.
    auto [tx, rx] = Channel<library::Entries>::make();
    library::Entries found{library::Entry::read(kept), library::Entry{.path = p.lib.out / "Gone" / "video.mp4",
                                                                        .name = "Gone"}};
    ASSERT_TRUE(tx.send(found));
    p.v.app->library.scan = std::move(rx);
    p.v.panel_frame();
    EXPECT_EQ(p.rows(), std::vector<std::string>{"Kept"});
    EXPECT_EQ(p.v.app->library.entries.size(), 1u) << "nothing of the stale list is applied";
    EXPECT_EQ(p.v.app->last_file, kept);
    EXPECT_FALSE(p.v.app->library.scan.has_value());
    ASSERT_TRUE(p.v.app->library.rescan_at.has_value());
    EXPECT_EQ(*p.v.app->library.rescan_at, p.v.clock->now() + library::kRescanEvery);
    // The next frames do not scan again before the delay.
    p.v.panel_frame();
    p.v.panel_frame();
    EXPECT_FALSE(p.v.app->library.scan.has_value());
    p.v.clock->advance(library::kRescanEvery);
    p.v.panel_frame();
    // A scan started: still running, or already done and applied in the same
    // frame, which sets the next rescan one delay from now.
    const auto& lib = p.v.app->library;
    EXPECT_TRUE(lib.scan.has_value() ||
                (lib.rescan_at && *lib.rescan_at == p.v.clock->now() + library::kRescanEvery));
}

// The folder is read, then another program moves the selected bundle before
// the result is applied: the selection waits for the next scan and follows
// the bundle there, with no notice.
TEST(LibrarySelection, ABundleMovedByAnotherProgramDuringAScanKeepsItsSelection) {
    Panel p;
    auto video = p.lib.complete("Demo", 0s, 1);
    p.lib.complete("Other", 60s, 1);
    p.settle();
    ASSERT_EQ(p.v.app->last_file, video);

    library::Entries listed = library::scan_folder(p.lib.out);
    ASSERT_EQ(listed.size(), 2u);
    const fs::path moved_to = p.lib.out / "Demo, final";
    vd_test::TempDir logs;
    auto mv = vd_test::Child("/bin/mv", {video.parent_path().string(), moved_to.string()}, {}, logs.path()).wait();
    ASSERT_EQ(mv.status, 0) << mv.err;
    auto [tx, rx] = Channel<library::Entries>::make();
    ASSERT_TRUE(tx.send(std::move(listed)));
    p.v.app->library.scan = std::move(rx);
    p.v.panel_frame();
    EXPECT_EQ(p.v.app->last_file, video) << "the stale list cleared the selection";
    EXPECT_EQ(p.stored_last_file(), video);
    EXPECT_EQ(p.v.app->library.notice, "");

    p.rescan();
    EXPECT_EQ(p.v.app->last_file, moved_to / "video.mp4");
    EXPECT_EQ(p.stored_last_file(), moved_to / "video.mp4");
    EXPECT_EQ(p.v.app->library.notice, "");
    EXPECT_EQ(p.rows(), (std::vector<std::string>{"Demo, final", "Other"}));
    ASSERT_NE(p.row("Demo, final"), nullptr);
    EXPECT_TRUE(p.row("Demo, final")->selected);
}

TEST(LibrarySelection, ARecordingRenamedElsewhereIsFollowedByItsBundleId) {
    Panel p;
    auto video = p.lib.complete("Demo", 0s, 1);
    p.lib.complete("Taken", 60s, 1);
    p.settle();
    ASSERT_EQ(p.v.app->last_file, video);
    // Another program renames it; a taken name is refused and changes nothing.
    EXPECT_FALSE(recordings::rename::rename(video, "Taken").has_value());
    p.rescan();
    EXPECT_EQ(p.v.app->last_file, video);
    auto renamed = recordings::rename::rename(video, "Demo, final");
    ASSERT_TRUE(renamed.has_value());
    p.rescan();
    EXPECT_EQ(p.v.app->last_file, *renamed);
    EXPECT_EQ(p.stored_last_file(), *renamed);
    EXPECT_EQ(p.v.app->library.notice, "");
    EXPECT_EQ(p.v.app->library.name_edit, "Demo, final");
}

TEST(LibrarySelection, ADeletedOrDuplicatedSelectionIsForgottenWithANotice) {
    const char* moved = "The selected recording was moved or removed. Choose a recording from the list.";
    {
        Panel p;
        auto video = p.lib.complete("Demo", 0s, 1);
        p.lib.complete("Other", 60s, 1);
        p.settle();
        ASSERT_EQ(p.v.app->last_file, video);
        p.v.app->setup.saved_take = setup::SavedTake{video, p.v.clock->wall()};
        fs::remove_all(video.parent_path());
        p.rescan();
        EXPECT_EQ(p.rows(), std::vector<std::string>{"Other"});
        EXPECT_FALSE(p.v.app->last_file.has_value());
        EXPECT_FALSE(p.v.app->setup.saved_take.has_value());
        EXPECT_EQ(p.stored_last_file(), std::nullopt);
        EXPECT_NE(p.v.panel_find(moved), nullptr);
        EXPECT_EQ(p.v.panel_find("Selected recording"), nullptr);
    }
    {
        // Moved, and its bundle copied: two bundles carry the id.
        Panel p;
        auto video = p.lib.complete("Demo", 0s, 1);
        p.settle();
        fs::copy(video.parent_path(), p.lib.out / "Copy A", fs::copy_options::recursive);
        fs::rename(video.parent_path(), p.lib.out / "Copy B");
        p.rescan();
        EXPECT_EQ(p.rows().size(), 2u);
        EXPECT_FALSE(p.v.app->last_file.has_value());
        EXPECT_EQ(p.v.app->library.notice, moved);
    }
}

TEST(LibraryPane, RenameIsCheckedBeforeItIsSent) {
    Panel p;
    auto video = p.lib.complete("Demo", 0s, 1);
    p.lib.complete("Taken", 60s, 1);
    p.settle();
    ASSERT_EQ(p.v.app->last_file, video);
    ASSERT_NE(p.v.panel_find("Rename"), nullptr);
    EXPECT_FALSE(p.v.panel_find("Rename")->enabled) << "the name is unchanged";

    struct Case {
        const char* name;
        std::string_view notice;
    } cases[] = {
        {"bad/name", recordings::kNameRuleMessage},
        {" Demo", recordings::kNameRuleMessage},
        // A taken name is the worker's to refuse; without a worker nothing is sent.
        {"Taken", "Recording worker is unavailable. Reopen Virodada and try again."},
    };
    for (const auto& c : cases) {
        p.v.app->naming = {};  // a fresh title worker, not yet stopped
        p.v.app->library.name_edit = c.name;
        p.v.panel_frame();
        ASSERT_TRUE(p.v.panel_find("Rename")->enabled) << c.name;
        p.v.click_panel(*p.v.panel_find("Rename"));
        EXPECT_EQ(p.v.app->library.notice, c.notice) << c.name;
        EXPECT_TRUE(p.v.app->naming.stop_requested()) << "a title in progress stops: " << c.name;
        EXPECT_FALSE(p.v.app->library.rename_pending.has_value()) << c.name;
        EXPECT_EQ(p.v.app->last_file, video) << c.name;
        EXPECT_TRUE(fs::exists(video)) << c.name;
    }

    // While a rename is pending the list and the pane are disabled.
    p.v.app->library.rename_pending = recording_path::key(video);
    p.v.panel_frame();
    EXPECT_FALSE(p.row("Demo")->enabled);
    EXPECT_FALSE(p.v.panel_find("Open video")->enabled);
}

TEST(LibraryPane, OpenVideoAndFolderGoThroughTheOpener) {
    Panel p;
    auto video = p.lib.complete("Demo", 0s, 1);
    p.settle();
    p.v.click_panel(*p.v.panel_find("Open video"));
    p.v.click_panel(*p.v.panel_find("Folder"));
    EXPECT_EQ(p.v.platform->opened, (std::vector<std::string>{video.native(), video.parent_path().native()}));
}

TEST(LibraryList, SearchFiltersByNameAndOnlyVisibleRowsAreBuilt) {
    Panel p;
    p.lib.complete("Product demo", 0s, 1);
    p.lib.complete("Standup", 60s, 1);
    p.settle();
    p.v.app->library.search = "  DEMO ";
    p.v.panel_frame();
    EXPECT_EQ(p.rows(), std::vector<std::string>{"Product demo"});
    EXPECT_NE(p.v.panel_find("Clear"), nullptr);
    // Case is folded beyond ASCII.
    p.lib.complete("\u00e9t\u00e9 \u00e0 Paris", 120s, 1);
    p.rescan();
    p.v.app->library.search = "\u00c9T\u00c9";
    p.v.panel_frame();
    EXPECT_EQ(p.rows(), std::vector<std::string>{"\u00e9t\u00e9 \u00e0 Paris"});
    p.v.app->library.search = "zzz";
    p.v.panel_frame();
    EXPECT_TRUE(p.rows().empty());
    EXPECT_NE(p.v.panel_find("No recordings match your search."), nullptr);
    p.v.click_panel(*p.v.panel_find("Clear"));
    EXPECT_EQ(p.v.app->library.search, "");
    EXPECT_EQ(p.rows().size(), 3u);

    // A thousand entries: only the rows in view are built.
    library::Entries many;
    for (int i = 0; i < 1000; ++i)
        many.push_back(library::Entry{.path = p.lib.out / fmt::format("r{:04}.mp4", i), .name = fmt::format("r{:04}", i)});
    p.v.app->library.entries = many;
    p.v.panel_frame();
    EXPECT_GT(p.rows().size(), 0u);
    EXPECT_LT(p.rows().size(), 10u);
}

TEST(LibraryList, RefreshAndANewFolderScanAtOnce) {
    Panel p;
    p.settle();
    // Refresh drops the pending scan and starts one on the next frame.
    p.v.panel_frame();
    EXPECT_FALSE(p.v.app->library.scan.has_value());
    p.v.click_panel(*p.v.panel_find("Refresh"));
    EXPECT_FALSE(p.v.app->library.scanned_folder.has_value());
    p.v.panel_frame();
    EXPECT_TRUE(p.v.app->library.scan.has_value() || p.v.app->library.rescan_at.has_value());
    p.settle();
    // A changed folder is scanned without waiting for the delay.
    Fixture other(p.v.dir / "elsewhere");
    other.complete("Elsewhere", 0s, 1);
    p.v.app->config.out_dir = other.out;
    p.settle();
    EXPECT_EQ(p.rows(), std::vector<std::string>{"Elsewhere"});
}

TEST(LibraryList, NothingHappensDuringATake) {
    Panel p;
    p.lib.complete("Demo", 0s, 1);
    p.v.app->phase = phase::recording;
    p.v.root->frame([&] { p.v.app->show_library(); });
    EXPECT_FALSE(p.v.app->library.scan.has_value());
    EXPECT_FALSE(p.v.app->library.scanned_folder.has_value());
    EXPECT_EQ(p.v.panel_find("Saved recordings"), nullptr);
}

}  // namespace
}  // namespace virodada::app
