#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <imgui.h>

#include "app/library/state.hpp"
#include "app/view_harness/harness.hpp"
#include "loudness/normalize.hpp"
#include "recordings/bundle.hpp"
#include "recordings/names.hpp"
#include "recordings/organize/rename.hpp"
#include "recordings/settle.hpp"
#include "testing/child_process.hpp"
#include "testing/file_age.hpp"
#include "testing/fuse_view.hpp"
#include "testing/temp_dir.hpp"
#include "base/sys/child.hpp"
#include "base/sys/process_identity.hpp"
#include "base/sys/folder_watch.hpp"
#include "base/thread.hpp"
#include "native/core/mp4_walk.hpp"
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
    // Where each of `labels` begins in the last frame; empty when one is
    // missing.
    std::vector<std::pair<float, float>> places(const std::vector<std::string>& labels) const {
        std::vector<std::pair<float, float>> out;
        for (const auto& label : labels) {
            const trace::Entry* e = v.panel_find(label);
            if (!e) return {};
            out.emplace_back(e->min.x, e->min.y);
        }
        return out;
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
        // What the take lost, and its state.
        std::optional<uint64_t> dropped = std::nullopt;
        recordings::layout::SoundGaps gaps = {};
        const char* state = "complete";
    } cases[] = {
        {1797267900000, std::nullopt, "14 Dec 2026 · 17:05"},
        {1797267900000, 187000, "14 Dec 2026 · 17:05 · 3:07"},
        {1797267900000, 59000, "14 Dec 2026 · 17:05 · 0:59"},
        {1797267900000 + 3599000, 3600000, "14 Dec 2026 · 18:04 · 60:00"},
        // Too far out for the clock: no date, the length still shown.
        {UINT64_MAX, 59000, "Date unavailable · 0:59"},
        // What a take lost stays on its row: the count and the cause.
        {1797267900000, 10000, "14 Dec 2026 · 17:05 · 0:10 · 682 frames dropped (encoder behind)", 682},
        {1797267900000, 10000,
         "14 Dec 2026 · 17:05 · 0:10 · cut short · 1 frame dropped (encoder behind) · no microphone sound for 2.6 s · "
         "no system audio for 10.0 s",
         1, {2560, 10000}, "cut_short"},
    };
    for (const auto& c : cases) {
        index.created_at_ms = *c.created_ms;
        index.duration_ms = c.duration_ms;
        index.dropped_frames = c.dropped;
        index.sound_gaps = c.gaps;
        index.state = c.state;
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

// A take recorded by a process of its own, as `record` or the window
// application would: the process makes the bundle, takes its lease and
// writes `bytes` as its video, then waits. `kill` ends it with SIGKILL.
class RecorderProcess {
public:
    RecorderProcess(const fs::path& bundle, const std::string& bytes) : video_(bundle / "video.mp4") {
        fs::create_directories(bundle);
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            bool ok = recordings::initialize(bundle, "video.mp4").has_value();
            auto take = ok ? recordings::begin_take(video_) : Result<recordings::Take>(fail("no bundle"));
            if (take) {
                std::ofstream out(video_, std::ios::binary);
                out << bytes;
            }
            char c = take ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        started_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~RecorderProcess() { kill(); }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool started() const { return started_; }
    const fs::path& video() const { return video_; }

private:
    fs::path video_;
    pid_t pid_ = -1;
    bool started_ = false;
};

void rewrite_index(const fs::path& video, const std::function<void(recordings::layout::Index&)>& change) {
    auto index = recordings::layout::read_index(video.parent_path());
    ASSERT_TRUE(index) << index.error().to_string();
    change(*index);
    vd_test::write_file(video.parent_path() / ".virodada" / "recording.json", *recordings::layout::to_json(*index));
}

// The bytes of a take's video: `secs` seconds of fragments written by
// ffmpeg's own muxer as the writer writes them, cut to `keep` bytes (all
// when none).
std::string take_bytes(const fs::path& scratch, int secs, std::optional<size_t> keep = std::nullopt) {
    const fs::path made = scratch / fmt::format("take-{}.mp4", secs);
    if (!fs::exists(made)) write_take_video(made, secs);
    std::string bytes = vd_test::read_file(made);
    if (keep) bytes.resize(std::min(*keep, bytes.size()));
    return bytes;
}

// The entries of a scan that shares `memory`, the list before it when
// nothing changed.
struct Scans {
    explicit Scans(fs::path folder) : folder(std::move(folder)) {}
    library::Entries next(size_t* rereads = nullptr) {
        if (auto got = library::scan_folder(folder, *memory, rereads)) last = std::move(*got);
        return last;
    }
    const library::Entry* find(const std::string& name) const {
        for (const auto& e : last)
            if (e.name == name) return &e;
        return nullptr;
    }
    fs::path folder;
    std::shared_ptr<library::ScanMemory> memory = library::new_scan_memory();
    library::Entries last;
};

// Moves `video` into a folder of a loudness pass beside it, as a pass that
// died between its two moves left it: the take out of its name, the
// rewrite not yet in, its folder marked as the pass's on the take. The
// pass's folder; quiet for long unless `fresh`.
fs::path set_aside_by_a_pass(const fs::path& video, bool fresh = false) {
    auto staging = loudness::make_staging(video);
    EXPECT_TRUE(staging) << (staging ? std::string() : staging.error().to_string());
    if (!staging) return {};
    const fs::path pass = staging->parent_path();
    fs::rename(video, pass / "set-aside");
    if (!fresh) vd_test::age_tree(pass, 2min);
    return pass;
}

using StaleTake = LocalTimeUtc;

// Only proof that its recorder has ended lets the scan write into a take
// still saying "recording", and then only into its index: the video's
// bytes never change, whatever the lease, the lock file or the recorder's
// machine says.
TEST_F(StaleTake, OnlyProofThatItsRecorderEndedSettlesItAndOnlyItsIndexChanges) {
    vd_test::TempDir scratch, dir;
    const std::string whole = take_bytes(scratch.path(), 5);
    // Half a fragment at the end: where a kill stopped the writer.
    const std::string partial = whole.substr(0, whole.size() * 3 / 4);
    const std::string header_only = whole.substr(0, 2000);

    struct Case {
        const char* name;
        std::string bytes;
        bool kill;
        std::function<void(const fs::path& video)> then;
        const char* state;  // the index's state after the scans
        double shortest, longest;  // its length, none when both are 0
        const char* words;  // how the detail line ends
    };
    const std::vector<Case> cases = {
        {"killed, its file cut by the kill", partial, true, {}, "cut_short", 1.5, 4.5, "cut short"},
        {"killed after its writer finished the file", whole, true, {}, "complete", 4.8, 5.2, ""},
        {"killed before its first whole fragment", header_only, true, {}, "failed", 0, 0, "failed"},
        {"still recording, its lock file removed", partial, false,
         [](const fs::path& v) { fs::remove(v.parent_path() / ".virodada.lock"); }, "recording", 0, 0,
         "recording"},
        {"killed, its lock file removed", partial, true,
         [](const fs::path& v) { fs::remove(v.parent_path() / ".virodada.lock"); }, "recording", 0, 0,
         "recording"},
        {"recorded on another computer", partial, true,
         [](const fs::path& v) {
             rewrite_index(v, [](auto& i) { i.recorder->machine = "0123456789abcdef0123456789abcdef"; });
         },
         "recording", 0, 0, "recording on another computer"},
        {"naming no recorder", partial, true, [](const fs::path& v) { rewrite_index(v, [](auto& i) { i.recorder.reset(); }); },
         "recording", 0, 0, "recording"},
        // An index of an earlier version named the machine and the boot by their own ids.
        {"killed, its index naming the plain ids", partial, true,
         [](const fs::path& v) {
             rewrite_index(v, [](auto& i) {
                 i.recorder->machine = *sys::machine_id();
                 i.recorder->boot = *sys::boot_id();
             });
         },
         "cut_short", 1.5, 4.5, "cut short"},
        {"killed in an earlier boot, its index naming the plain ids", partial, true,
         [](const fs::path& v) {
             rewrite_index(v, [](auto& i) {
                 i.recorder->machine = *sys::machine_id();
                 i.recorder->boot = "01234567-89ab-4def-8123-456789abcdef";
             });
         },
         "cut_short", 1.5, 4.5, "cut short"},
        {"still recording, its index naming the plain ids", partial, false,
         [](const fs::path& v) {
             fs::remove(v.parent_path() / ".virodada.lock");
             rewrite_index(v, [](auto& i) {
                 i.recorder->machine = *sys::machine_id();
                 i.recorder->boot = *sys::boot_id();
             });
         },
         "recording", 0, 0, "recording"},
    };
    std::vector<std::unique_ptr<RecorderProcess>> takes;
    for (size_t n = 0; n < cases.size(); ++n) {
        takes.push_back(std::make_unique<RecorderProcess>(dir / fmt::format("take {}", n), cases[n].bytes));
        ASSERT_TRUE(takes.back()->started()) << cases[n].name;
        if (cases[n].kill) takes.back()->kill();
        if (cases[n].then) cases[n].then(takes.back()->video());
        vd_test::age_tree(takes.back()->video().parent_path(), 2min);
    }
    Scans scans(dir.path());
    for (int round = 0; round < 3; ++round) scans.next();
    for (size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.name);
        const fs::path video = takes[n]->video();
        EXPECT_EQ(vd_test::read_file(video), c.bytes) << "the video changed";
        auto index = recordings::layout::read_index(video.parent_path());
        ASSERT_TRUE(index) << index.error().to_string();
        EXPECT_EQ(index->state, c.state);
        if (index->state != "recording") EXPECT_FALSE(index->recorder) << "a settled take names no recorder";
        if (c.longest > 0) {
            ASSERT_TRUE(index->duration_ms);
            EXPECT_GE(double(*index->duration_ms) / 1000.0, c.shortest);
            EXPECT_LE(double(*index->duration_ms) / 1000.0, c.longest);
            EXPECT_EQ(index->video_bytes, c.bytes.size());
        } else {
            EXPECT_FALSE(index->duration_ms);
        }
        const library::Entry* entry = scans.find(video.parent_path().filename().string());
        ASSERT_NE(entry, nullptr);
        if (*c.words) {
            EXPECT_TRUE(entry->detail.ends_with(std::string(" · ") + c.words)) << entry->detail;
        } else {
            EXPECT_EQ(entry->detail.find(" · ", 20), entry->detail.rfind(" · ")) << entry->detail;
        }
    }

    // Each take is settled once, the one with nothing to play too: once
    // the settled indexes are older than the file system's clock tick, a
    // scan reads nothing again.
    size_t rereads = 0;
    EXPECT_TRUE(vd_test::wait_until([&] {
        scans.next(&rereads);
        return rereads == 0;
    }, 10s));
    scans.next(&rereads);
    EXPECT_EQ(rereads, 0u);
}

// A take whose recorder is proven gone, but whose video changed within
// the last minute or since the scan before (a copy still arriving, a
// clock far apart), is left as it is until it has been still for a minute.
TEST_F(StaleTake, AVideoThatChangedLatelyIsLeftAloneUntilItHasBeenStill) {
    vd_test::TempDir scratch, dir;
    const std::string whole = take_bytes(scratch.path(), 3);
    RecorderProcess take(dir / "Arriving", whole.substr(0, whole.size() / 2));
    ASSERT_TRUE(take.started());
    take.kill();
    Scans scans(dir.path());
    for (int round = 0; round < 2; ++round) scans.next();
    EXPECT_EQ(recordings::layout::read_index(dir / "Arriving")->state, "recording") << "changed a moment ago";

    // It grows between two scans, with an old time as a copy keeps it.
    {
        std::ofstream more(take.video(), std::ios::binary | std::ios::app);
        more << whole.substr(whole.size() / 2);
    }
    vd_test::age_tree(dir / "Arriving", 2min);
    scans.next();
    EXPECT_EQ(recordings::layout::read_index(dir / "Arriving")->state, "recording") << "it grew since the scan before";
    scans.next();
    EXPECT_EQ(recordings::layout::read_index(dir / "Arriving")->state, "complete");
    EXPECT_EQ(vd_test::read_file(take.video()), whole);
}

// A killed take whose lease is busy when the scan first finds it stale (a
// transcript or a rename at work on it) is settled by a later scan once
// the lease is free, though nothing in it changed meanwhile.
TEST_F(StaleTake, ABusyLeaseOnlyPutsItOff) {
    vd_test::TempDir scratch, dir;
    const std::string whole = take_bytes(scratch.path(), 5);
    RecorderProcess take(dir / "Busy", whole.substr(0, whole.size() * 3 / 4));
    ASSERT_TRUE(take.started());
    take.kill();
    vd_test::age_tree(dir / "Busy", 2min);
    auto busy = recordings::lease(take.video(), false);
    ASSERT_TRUE(busy && *busy) << "the test's own lease";
    Scans scans(dir.path());
    for (int round = 0; round < 3; ++round) scans.next();
    EXPECT_EQ(recordings::layout::read_index(dir / "Busy")->state, "recording") << "its lease is held";
    busy->reset();
    scans.next();
    EXPECT_EQ(recordings::layout::read_index(dir / "Busy")->state, "cut_short");
    EXPECT_TRUE(scans.find("Busy")->detail.ends_with(" · cut short")) << scans.find("Busy")->detail;
    EXPECT_EQ(vd_test::read_file(take.video()), whole.substr(0, whole.size() * 3 / 4));
}

// A take killed in its loudness pass between the pass's two moves: its
// video is only in the pass's folder, which the pass touched a moment
// before it died. Once its recorder is proven gone the scan puts the video
// back without waiting for the folder to be quiet, before the take could
// be settled as one that left no video; it is then settled from its file.
TEST_F(StaleTake, ATakeKilledInItsLoudnessPassIsFoundAgainBeforeItIsSettled) {
    vd_test::TempDir scratch, dir;
    const std::string whole = take_bytes(scratch.path(), 5);
    RecorderProcess take(dir / "Killed", whole);
    ASSERT_TRUE(take.started());
    take.kill();
    const fs::path pass = set_aside_by_a_pass(take.video());
    vd_test::age_tree(dir / "Killed", 2min);
    ASSERT_EQ(::utimensat(AT_FDCWD, pass.c_str(), nullptr, 0), 0);
    Scans scans(dir.path());
    scans.next();
    EXPECT_TRUE(fs::exists(pass / "set-aside")) << "its recorder not yet known gone, and the folder not quiet";
    scans.next();
    EXPECT_TRUE(vd_test::read_file(take.video()) == whole) << "the video is not back whole";
    EXPECT_FALSE(fs::exists(pass));
    EXPECT_EQ(recordings::layout::read_index(dir / "Killed")->state, "recording");
    scans.next();
    EXPECT_EQ(recordings::layout::read_index(dir / "Killed")->state, "complete");
    ASSERT_NE(scans.find("Killed"), nullptr);
    EXPECT_TRUE(scans.find("Killed")->detail.ends_with(" · 0:05 · found again")) << scans.find("Killed")->detail;
    EXPECT_TRUE(vd_test::read_file(take.video()) == whole) << "the video is not back whole";
    // The settle kept what the index said of it, so another run says it too.
    EXPECT_EQ(recordings::layout::read_index(dir / "Killed")->found_again, std::vector<std::string>{"video.mp4"});
    Scans fresh(dir.path());
    fresh.next();
    ASSERT_NE(fresh.find("Killed"), nullptr);
    EXPECT_TRUE(fresh.find("Killed")->detail.ends_with(" · 0:05 · found again")) << fresh.find("Killed")->detail;
}

// A bundle whose data folder is a symbolic link to somewhere else: what it
// points to is neither read as the bundle's nor written.
TEST_F(StaleTake, ADataFolderThatIsALinkIsNeverWrittenThrough) {
    vd_test::TempDir scratch, dir, outside;
    RecorderProcess take(scratch / "Taken", take_bytes(scratch.path(), 3, 30000));
    ASSERT_TRUE(take.started());
    take.kill();
    fs::create_directories(dir / "Linked");
    fs::copy_file(take.video(), dir / "Linked" / "video.mp4");
    fs::copy(scratch / "Taken" / ".virodada", outside / "data", fs::copy_options::recursive);
    fs::copy_file(scratch / "Taken" / ".virodada.lock", dir / "Linked" / ".virodada.lock");
    fs::create_directory_symlink(outside / "data", dir / "Linked" / ".virodada");
    vd_test::age_tree(dir.path(), 2min);
    vd_test::age_tree(outside.path(), 2min);
    const std::string index_before = vd_test::read_file(outside / "data" / "recording.json");

    Scans scans(dir.path());
    for (int round = 0; round < 3; ++round) scans.next();
    EXPECT_EQ(vd_test::read_file(outside / "data" / "recording.json"), index_before);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(outside / "data")) files += e.is_regular_file();
    EXPECT_EQ(files, 2u) << "the index and its reserve, nothing more";
    ASSERT_EQ(scans.last.size(), 1u);
    EXPECT_TRUE(scans.last[0].detail.starts_with(library::kUnreadable)) << scans.last[0].detail;
}

// Between changes a rescan reads nothing again; a change to a recording's
// folder, index or video, by a write in place, a rename or a file renamed
// over another, makes it read that recording and no other. Where the
// kernel reports changes it is told of them; on a FUSE file system, which
// may be changed from elsewhere, it looks at the times of every entry.
void rescan_reads_what_changed(const fs::path& dir) {
    Fixture lib(dir);
    for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta", "Echo"}) lib.complete(name, 60s, 3);
    lib.flat("Flat.mp4", 60s);
    vd_test::age_tree(dir, 10min);
    Scans scans(dir);
    size_t rereads = 0;
    scans.next(&rereads);
    EXPECT_EQ(rereads, 6u);
    auto again = library::scan_folder(dir, *scans.memory, &rereads);
    EXPECT_EQ(rereads, 0u);
    EXPECT_FALSE(again.has_value()) << "nothing changed, so no list is answered";

    const fs::path fresh_video = dir / "another.mp4.part";
    struct Change {
        const char* what;
        std::function<fs::path()> make;  // the folder or file that changed
        std::function<void()> check;
    };
    const std::vector<Change> changes = {
        {"an index replaced by a rename",
         [&] {
             EXPECT_TRUE(recordings::finalized(dir / "Alpha" / "video.mp4", 99, 0));
             return dir / "Alpha";
         },
         [&] { EXPECT_TRUE(scans.find("Alpha")->detail.ends_with(" · 1:39")) << scans.find("Alpha")->detail; }},
        {"an index rewritten in place",
         [&] {
             auto index = *recordings::layout::read_index(dir / "Bravo");
             index.duration_ms = 61000;
             std::ofstream(dir / "Bravo" / ".virodada" / "recording.json", std::ios::in | std::ios::out)
                 << *recordings::layout::to_json(index);
             return dir / "Bravo";
         },
         [&] { EXPECT_TRUE(scans.find("Bravo")->detail.ends_with(" · 1:01")) << scans.find("Bravo")->detail; }},
        {"a video replaced by another renamed over it",
         [&] {
             vd_test::write_file(fresh_video, "another take");
             fs::rename(fresh_video, dir / "Charlie" / "video.mp4");
             return dir / "Charlie";
         },
         [&] { EXPECT_EQ(scans.last.front().name, "Charlie") << "the newest video comes first"; }},
        {"a video grown in place",
         [&] {
             std::ofstream(dir / "Delta" / "video.mp4", std::ios::app) << " and more";
             return dir / "Delta";
         },
         [&] { EXPECT_EQ(scans.last.front().name, "Delta"); }},
        {"a bundle renamed",
         [&] {
             fs::rename(dir / "Echo", dir / "Echo, final");
             return dir / "Echo, final";
         },
         [&] {
             EXPECT_NE(scans.find("Echo, final"), nullptr);
             EXPECT_EQ(scans.find("Echo"), nullptr);
         }},
        {"a flat video replaced",
         [&] {
             vd_test::write_file(fresh_video, "a newer older recording");
             fs::rename(fresh_video, dir / "Flat.mp4");
             return dir / "Flat.mp4";
         },
         [&] { EXPECT_EQ(scans.last.front().name, "Flat"); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        // Older than the file system's clock tick, so the rescan may trust it.
        vd_test::age_tree(c.make(), 1min);
        scans.next(&rereads);
        EXPECT_EQ(rereads, 1u);
        EXPECT_EQ(scans.last.size(), 6u);
        c.check();
        scans.next(&rereads);
        EXPECT_EQ(rereads, 0u);
    }
}

TEST(LibraryRescan, OnlyWhatChangedIsReadAgain) {
    vd_test::TempDir dir;
    rescan_reads_what_changed(dir.path());
}

TEST(LibraryRescan, OnlyWhatChangedIsReadAgainOnAFuseFileSystem) {
    vd_test::TempDir under, view;
    vd_test::FuseView mounted(under.path(), view.path());
    if (mounted.failure()) GTEST_SKIP() << *mounted.failure();
    ASSERT_FALSE(sys::reports_changes(view.path()));
    rescan_reads_what_changed(view.path());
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
    // The reason first, where a line cut at the row's edge still shows it.
    EXPECT_TRUE(entries[1].detail.starts_with(std::string(library::kUnreadable) + ": ")) << entries[1].detail;
    EXPECT_TRUE(entries[1].detail.ends_with(". Its folder: " + torn.parent_path().string())) << entries[1].detail;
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
    if (p.v.app->library.scan) {
        EXPECT_NE(p.v.panel_find("Loading recordings…"), nullptr);
    }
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
    auto [tx, rx] = Channel<library::ScanResult>::make();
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
    auto [tx, rx] = Channel<library::ScanResult>::make();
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
        // The pane stays in its place, with nothing to act on.
        ASSERT_NE(p.v.panel_find("Open video"), nullptr);
        EXPECT_FALSE(p.v.panel_find("Open video")->enabled);
        EXPECT_FALSE(p.v.panel_find("Rename")->enabled);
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
        std::string notice;
    } cases[] = {
        {"bad/name", "A name can't hold \u201c/\u201d. " + std::string(recordings::kNameRuleMessage)},
        {" Demo", "A name can't start or end with a space. " + std::string(recordings::kNameRuleMessage)},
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

// Enter in the name field renames as the Rename button does, and as it
// does nothing while the name is the recording's own.
TEST(LibraryPane, EnterInTheNameFieldRenames) {
    Panel p;
    auto video = p.lib.complete("Demo", 0s, 1);
    p.settle();
    ASSERT_EQ(p.v.app->last_file, video);
    auto enter = [&] {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_Enter] = 300 + ImGuiKey_Enter;
        io.KeysDown[300 + ImGuiKey_Enter] = true;
        p.v.panel_frame();
        io.KeysDown[300 + ImGuiKey_Enter] = false;
        p.v.panel_frame();
    };
    p.v.click_panel(*p.v.panel_find("Recording name"));
    ASSERT_TRUE(p.v.panel_find("Recording name")->selected) << "the field has the keyboard";
    enter();
    EXPECT_FALSE(p.v.app->naming.stop_requested()) << "the name unchanged: no rename";
    EXPECT_EQ(p.v.app->library.notice, "");

    p.v.click_panel(*p.v.panel_find("Recording name"));
    ImGui::GetIO().AddInputCharactersUTF8("/x");
    p.v.panel_frame();
    ASSERT_TRUE(p.v.app->library.name_edit.ends_with("/x")) << p.v.app->library.name_edit;
    enter();
    EXPECT_TRUE(p.v.app->naming.stop_requested()) << "the rename began, as the button's does";
    EXPECT_EQ(p.v.app->library.notice,
              "A name can't hold \u201c/\u201d. " + std::string(recordings::kNameRuleMessage));
    EXPECT_TRUE(fs::exists(video));
}

TEST(LibraryPane, OpenVideoAndFolderGoThroughTheOpener) {
    Panel p;
    auto video = p.lib.complete("Demo", 0s, 1);
    p.settle();
    p.v.click_panel(*p.v.panel_find("Open video"));
    p.v.click_panel(*p.v.panel_find("Folder"));
    EXPECT_EQ(p.v.platform->opened, (std::vector<std::string>{video.native(), video.parent_path().native()}));
}

// A file or folder that cannot be opened says so in the panel, with what is missing.
TEST(LibraryPane, AFailedOpenIsShownWithItsReason) {
    Panel p;
    p.lib.complete("Demo", 0s, 1);
    p.settle();
    p.v.platform->open_fails = "xdg-open is not installed (package xdg-utils)";
    for (const auto& [button, words] : {std::pair{"Open video", "Cannot open the video: xdg-open is not installed (package xdg-utils)"},
                                        std::pair{"Folder", "Cannot open the folder: xdg-open is not installed (package xdg-utils)"}}) {
        p.v.click_panel(*p.v.panel_find(button));
        p.v.panel_frame();
        EXPECT_EQ(p.v.app->library.notice, words);
        EXPECT_NE(p.v.panel_find(words), nullptr) << words;
    }
}

// A notice comes and goes between two clicks: the list and the selected
// recording's controls stay where the pointer left them, and the notice is
// drawn inside the panel, below them.
TEST(LibraryPane, ANoticeComesAndGoesWithoutMovingTheControls) {
    Panel p;
    p.lib.complete("Demo", 0s, 1);
    p.lib.complete("Taken", 60s, 1);
    p.settle();
    const std::vector<std::string> controls = {"Taken", "Demo", "Recording name", "Rename", "Open video", "Folder"};
    auto places = [&] { return p.places(controls); };
    const auto still = places();
    ASSERT_EQ(still.size(), controls.size());

    const std::string failed = "Cannot open the video: xdg-open is not installed (package xdg-utils)";
    const std::string renamed = "Renamed to Demo, but could not remember the selection: a long reason that wraps";
    struct Step {
        const char* what;
        std::function<void()> act;
        std::string shown;  // the notice expected, or empty
    } steps[] = {
        {"a failed open",
         [&] {
             p.v.platform->open_fails = "xdg-open is not installed (package xdg-utils)";
             p.v.click_panel(*p.v.panel_find("Open video"));
         },
         failed},
        {"the same press working",
         [&] {
             p.v.platform->open_fails.reset();
             p.v.click_panel(*p.v.panel_find("Open video"));
         },
         ""},
        {"a rename's outcome of two lines", [&] { p.v.app->library.notice = renamed; }, renamed},
        {"a take that began and was cancelled",
         [&] {
             p.v.app->start();
             ASSERT_EQ(p.v.app->phase, phase::preparing);
             p.v.app->phase = phase::idle;  // as the cancel's end leaves it
             EXPECT_EQ(p.v.app->setup.tab, 0) << "a take shows the Record tab";
             p.v.app->setup.tab = 1;
         },
         ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        p.v.panel_frame();
        p.v.panel_frame();
        EXPECT_EQ(p.v.app->library.notice, s.shown);
        EXPECT_EQ(places(), still) << "nothing moved";
        if (s.shown.empty()) continue;
        const trace::Entry* notice = p.v.panel_find(s.shown);
        ASSERT_NE(notice, nullptr);
        EXPECT_GT(notice->min.y, p.v.panel_find("Folder")->max.y) << "below the buttons";
        EXPECT_LE(notice->max.y, ImGui::GetIO().DisplaySize.y) << "inside the panel";
    }
}

// The opens of files in `folders` that happen while `during` runs, as the
// kernel reports them (it merges repeats of one event that wait unread, so
// this tells none from some, not how many).
int opens_in(const std::vector<fs::path>& folders, const std::function<void()>& during) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    for (const auto& f : folders) EXPECT_GE(inotify_add_watch(fd, f.c_str(), IN_OPEN), 0) << f;
    during();
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(at);
            opens += (e->mask & IN_OPEN) != 0;
            at += sizeof(inotify_event) + e->len;
        }
    }
    ::close(fd);
    return opens;
}

// An idle panel opens nothing of the selected recording, on either tab and
// with its transcript card shown: its names are read when it is selected or
// a scan finds the library changed, not once a frame.
TEST(LibraryPane, AnIdlePanelOpensNoIndex) {
    Panel p;
    const auto video = p.lib.complete("Demo", 0s, 1);
    p.settle();
    ASSERT_EQ(p.v.app->last_file, video);
    p.v.app->last_transcript =
        services::TranscriptView{"job", video, *p.v.app->last_file_key, "", 0, 0, transcript::manifest::Status::queued};
    p.v.panel_frame();
    ASSERT_NE(p.v.panel_find("Transcript for Demo"), nullptr);
    const std::vector<fs::path> folders = {video.parent_path(), video.parent_path() / ".virodada"};
    for (int tab : {1, 0}) {
        p.v.app->setup.tab = tab;
        EXPECT_EQ(opens_in(folders, [&] { for (int i = 0; i < 40; ++i) p.v.panel_frame(); }), 0) << "tab " << tab;
    }

    // Renamed by another program: the scan that finds it reads the names
    // again, and the name field and the card follow.
    p.v.app->setup.tab = 1;
    fs::rename(video.parent_path(), p.lib.out / "Demo, final");
    p.rescan();
    EXPECT_EQ(p.v.app->library.name_edit, "Demo, final");
    EXPECT_FALSE(p.v.panel_find("Rename")->enabled) << "the name is the recording's own";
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

// A search that hides the selected recording leaves nothing selected: Rename,
// Open video and Folder act on no hidden row. Typing moves no control and
// asks the window for no other height, even when the selection's
// transcript card goes with it; a row chosen from the matches is selected
// as ever.
TEST(LibrarySearch, ASearchThatHidesTheSelectionClearsItAndMovesNothing) {
    Panel p;
    auto standup = p.lib.complete("Standup", 0s, 1);
    auto demo = p.lib.complete("Product demo", 60s, 1);
    p.settle();
    ASSERT_EQ(p.v.app->last_file, standup) << "the newest is selected first";
    p.v.app->last_transcript = services::TranscriptView{.job_id = "job", .path = standup, .key = recording_path::key(standup)};
    p.v.panel_frame();
    p.v.panel_frame();
    ASSERT_NE(p.v.panel_find("Transcript \u00b7 Preparing"), nullptr) << "the selection's transcript card";

    const std::vector<std::string> controls = {"Search recordings", "Recording name", "Rename", "Open video",
                                               "Folder"};
    auto places = [&] { return p.places(controls); };
    const auto still = places();
    ASSERT_EQ(still.size(), controls.size());
    const size_t sizes_before = p.v.platform->root_sizes.size();
    ASSERT_GT(sizes_before, 0u);
    const float height = p.v.platform->root_sizes.back().height;

    // The count line says how many of them the search shows.
    struct Step {
        const char* search;
        std::vector<std::string> rows;
        std::optional<fs::path> selected;
        const char* count;
    } steps[] = {
        {"stand", {"Standup"}, standup, "1 of 2 recordings \u00b7 Newest first"},
        {"demo", {"Product demo"}, std::nullopt, "1 of 2 recordings \u00b7 Newest first"},
        {"  DEMO ", {"Product demo"}, std::nullopt, "1 of 2 recordings \u00b7 Newest first"},
        {"zzz", {}, std::nullopt, "0 of 2 recordings \u00b7 Newest first"},
        {"   ", {"Standup", "Product demo"}, std::nullopt, "2 recordings \u00b7 Newest first"},
        {"", {"Standup", "Product demo"}, std::nullopt, "2 recordings \u00b7 Newest first"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string("search \"") + s.search + "\"");
        p.v.app->library.search = s.search;
        p.v.panel_frame();
        p.v.panel_frame();
        EXPECT_EQ(p.rows(), s.rows);
        EXPECT_NE(p.v.panel_find(s.count), nullptr);
        EXPECT_EQ(p.v.app->last_file, s.selected);
        EXPECT_EQ(places(), still) << "a control moved";
        for (const char* label : {"Rename", "Open video", "Folder", "Recording name"}) {
            ASSERT_NE(p.v.panel_find(label), nullptr) << label;
            if (!s.selected) {
                EXPECT_FALSE(p.v.panel_find(label)->enabled) << label;
            }
        }
        if (!s.selected) {
            EXPECT_EQ(p.v.app->library.name_edit, "");
            EXPECT_EQ(p.stored_last_file(), std::nullopt) << "the settings file forgets it too";
            EXPECT_FALSE(p.v.app->last_transcript.has_value());
        }
        if (!std::string_view(s.search).empty()) {
            for (size_t i = sizes_before; i < p.v.platform->root_sizes.size(); ++i)
                EXPECT_EQ(p.v.platform->root_sizes[i].height, height) << "the window's height while typing";
        }
    }

    // A row of the matches is chosen as ever.
    p.v.app->library.search = "demo";
    p.v.panel_frame();
    ASSERT_NE(p.row("Product demo"), nullptr);
    p.v.click_panel(*p.row("Product demo"));
    EXPECT_EQ(p.v.app->last_file, demo);
    EXPECT_TRUE(p.v.panel_find("Open video")->enabled);
    EXPECT_EQ(places(), still);
    p.v.platform->open_fails.reset();
    p.v.click_panel(*p.v.panel_find("Open video"));
    ASSERT_FALSE(p.v.platform->opened.empty());
    EXPECT_EQ(p.v.platform->opened.back(), demo.native()) << "Open video opens the row shown";

    // A recording that becomes the selection elsewhere (View, a take, a
    // rename) is shown: a search that would hide it is emptied.
    p.v.app->library.search = "demo";
    p.v.app->select_library_recording(standup);
    p.v.panel_frame();
    EXPECT_EQ(p.v.app->library.search, "");
    EXPECT_EQ(p.v.app->last_file, standup);
    p.v.app->library.search = "stand";
    p.v.app->select_library_recording(standup);
    EXPECT_EQ(p.v.app->library.search, "stand") << "a search that shows it stays";
}

// The panel at its largest on a small monitor, too short for the whole
// list: the list is made shorter, so that the selected recording's pane is
// in view, and a notice of two lines takes room kept for it: the body shows
// as much as before and nothing of it lies under the notice.
TEST(LibraryPane, ANoticeInAWindowThatCannotGrowCoversNothing) {
    Panel p;
    // GNOME's 1280 × 720 virtual monitor: the panel is at most 640 high.
    p.v.viewports->monitor = 720;
    ImGui::GetIO().DisplaySize = ImVec2(380, 640);
    for (int i = 0; i < 8; ++i) p.lib.complete(fmt::format("Take {}", i), std::chrono::seconds(60 * i), 1);
    p.settle();
    // The scrolled body's window and its visible rectangle.
    auto body = [] {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && std::string_view(w->Name).find("/recordings-library") != std::string_view::npos)
                return ImRect(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y));
        return ImRect();
    };
    p.v.panel_frame();
    const ImRect before = body();
    ASSERT_GT(before.GetHeight(), 0);
    EXPECT_LE(p.v.panel_find("Folder")->max.y, before.Max.y) << "the selected recording's buttons are out of view";
    EXPECT_LT(p.v.app->library.list_drawn, 4 * 58.0f) << "the list is as tall as on a large monitor";
    const auto folder = p.v.panel_find("Folder")->min;

    const std::string failed = "Cannot open the video: xdg-open is not installed (package xdg-utils)";
    p.v.platform->open_fails = "xdg-open is not installed (package xdg-utils)";
    p.v.app->library.notice = failed;
    p.v.panel_frame();
    p.v.panel_frame();
    const trace::Entry* notice = p.v.panel_find(failed);
    ASSERT_NE(notice, nullptr);
    EXPECT_GT(notice->max.y - notice->min.y, 20) << "the case wants a notice of two lines";
    const ImRect after = body();
    EXPECT_EQ(after.Min.y, before.Min.y);
    EXPECT_EQ(after.Max.y, before.Max.y) << "the body's view lost room to the notice";
    EXPECT_GE(notice->min.y, after.Max.y) << "the notice lies over the body";
    EXPECT_EQ(p.v.panel_find("Folder")->min.y, folder.y) << "the buttons moved";
    EXPECT_LE(p.v.panel_find("Folder")->max.y, after.Max.y) << "the buttons went out of view";
    EXPECT_LE(notice->max.y, 640) << "inside the window";
    for (const auto& size : p.v.platform->root_sizes) EXPECT_LE(size.height, 640);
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

// A bundle of another computer's take, still "recording", whose video
// `fill` writes: the library walks such a video for its length so far.
fs::path from_elsewhere(Fixture& lib, const std::string& name, const std::function<void(const fs::path&)>& fill) {
    auto video = lib.bundle(name, 0s);
    fill(video);
    rewrite_index(video, [](recordings::layout::Index& i) {
        i.recorder = recordings::layout::Recorder{"0123456789abcdef0123456789abcdef",
                                                  "fedcba9876543210fedcba9876543210", 4242, 1};
    });
    return video;
}

// A take of two seconds and then `count` empty boxes of eight bytes.
void take_and_empty_boxes(const fs::path& video, uint64_t count) {
    write_take_video(video, 2);
    std::string block;
    for (int i = 0; i < (1 << 17); ++i) block += std::string("\0\0\0\x08" "free", 8);
    std::ofstream out(video, std::ios::binary | std::ios::app);
    for (uint64_t left = count * 8; left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, block.size()));
        out.write(block.data(), std::streamsize(n));
        left -= n;
    }
}

// Waits until the file has not changed for the file clock's slack, after
// which a walk of it is kept.
void until_still(const fs::path& file) {
    ASSERT_TRUE(vd_test::wait_until(
        [&] {
            auto st = sys::lstat(file);
            const auto changed = std::chrono::seconds(st->st_ctim.tv_sec) + std::chrono::nanoseconds(st->st_ctim.tv_nsec);
            return std::chrono::system_clock::now().time_since_epoch() - changed > sys::kFileClockSlack;
        },
        10s));
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A video of more boxes than any take holds (320 MB of empty boxes after
// a real take) is listed after the others as a recording whose video
// cannot be read, with why; read again by a Refresh, it is not walked again.
TEST(LibraryScan, AVideoOfMoreBoxesThanAnyTakeIsListedAsUnreadableAndWalkedOnce) {
    vd_test::TempDir dir;
    Fixture lib(dir.path());
    lib.complete("Fine", 60s, 3);
    auto video = from_elsewhere(lib, "From another computer",
                                [](const fs::path& v) { take_and_empty_boxes(v, 40'000'000); });
    until_still(video);
    Scans scans(dir.path());
    double before = thread_cpu_seconds();
    scans.next();
    const double walked = thread_cpu_seconds() - before;
    ASSERT_EQ(scans.last.size(), 2u);
    EXPECT_EQ(scans.last[0].name, "Fine") << scans.last[0].detail;
    EXPECT_EQ(scans.last[1].name, "From another computer");
    EXPECT_EQ(scans.last[1].path, video);
    EXPECT_EQ(scans.last[1].detail, std::string(library::kUnreadableVideo) +
                                        ": the recording has more boxes than a take of a year holds. Its folder: " +
                                        video.parent_path().string());

    library::read_everything_again(*scans.memory);
    size_t rereads = 0;
    before = thread_cpu_seconds();
    scans.next(&rereads);
    const double again = thread_cpu_seconds() - before;
    EXPECT_EQ(rereads, 2u);
    EXPECT_EQ(scans.last.size(), 2u);
    EXPECT_LT(again, walked / 10) << "read again in " << again << " s of the processor, walked in " << walked;
}

// A bundle whose video is no regular file (a FIFO, a folder, a link to a
// device or to a FIFO) is listed after the others with its folder and what
// is there, so the user sees it and can remove it; a FIFO is never opened.
TEST(LibraryScan, AVideoThatIsNoFileIsListedAsUnreadableWithWhatItIs) {
    Panel p;
    vd_test::TempDir elsewhere;
    ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);
    p.lib.complete("Fine", 0s, 3);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* what;
    } cases[] = {
        {"A FIFO", [](const fs::path& v) { ASSERT_EQ(::mkfifo(v.c_str(), 0600), 0); }, "a FIFO"},
        {"A folder", [](const fs::path& v) { fs::create_directory(v); }, "a folder"},
        {"A link to a device", [](const fs::path& v) { fs::create_symlink("/dev/null", v); }, "a symbolic link"},
        {"A link to a FIFO", [&](const fs::path& v) { fs::create_symlink(elsewhere / "fifo", v); }, "a symbolic link"},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        auto video = p.lib.complete(c.name, 10s, 3);
        fs::remove(video);
        c.make(video);
        names.push_back(c.name);
    }
    p.settle();
    std::sort(names.begin(), names.end(), std::greater<>());
    names.insert(names.begin(), "Fine");
    std::vector<std::string> listed;
    for (const auto& e : p.v.app->library.entries) listed.push_back(e.name);
    EXPECT_EQ(listed, names);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = std::find_if(p.v.app->library.entries.begin(), p.v.app->library.entries.end(),
                               [&](const library::Entry& e) { return e.name == c.name; });
        ASSERT_NE(it, p.v.app->library.entries.end());
        EXPECT_EQ(it->path, p.lib.out / c.name) << "its folder, where a video would be";
        EXPECT_EQ(it->detail, fmt::format("{}: video.mp4 is {}, not a regular file. Its folder: {}",
                                          library::kUnreadableVideo, c.what, (p.lib.out / c.name).string()));
    }
}

// A take a loudness pass that died had set aside is put back by the scan,
// byte for byte: at its name when that is free, else beside it under a
// plain new name, never in place of anything; the row says so. A folder a
// running pass still holds is left until the pass lets it go.
TEST(LibraryScan, ATakeSetAsideByAPassThatDiedIsFoundAgain) {
    vd_test::TempDir dir;
    Fixture lib(dir.path());
    struct Case {
        const char* name;  // the row
        fs::path video;    // where the take was
        fs::path back;     // where it is found again
        std::string users;  // a file of the user's that took its name meanwhile
        const char* words;  // how the row ends
    };
    const fs::path taken_back = dir / "Taken" / "video (set aside).mp4";
    const std::vector<Case> cases = {
        {"Back", lib.complete("Back", 10s, 3), dir / "Back" / "video.mp4", "", " · 0:03 · found again"},
        {"Taken", lib.complete("Taken", 20s, 4), taken_back, "the user's own",
         " · 0:04 · found again as video (set aside).mp4"},
        {"Talk", lib.flat("Talk.mp4", 30s), dir / "Talk.mp4", "", " · found again"},
    };
    std::vector<std::string> bytes;
    for (const auto& c : cases) {
        bytes.push_back(vd_test::read_file(c.video));
        set_aside_by_a_pass(c.video);
        if (!c.users.empty()) vd_test::write_file(c.video, c.users);
    }
    // Passes that still run hold their folders' locks, beside a bundle's
    // video and beside a flat one.
    const std::vector<fs::path> held = {lib.complete("Held", 40s, 5), lib.flat("Held talk.mp4", 50s)};
    std::vector<std::string> held_bytes;
    std::vector<sys::Fd> locks;
    for (const fs::path& video : held) {
        held_bytes.push_back(vd_test::read_file(video));
        const fs::path pass = set_aside_by_a_pass(video);
        // Still for long: only what the scan knows of the pass brings it back.
        if (video.parent_path() != dir.path()) vd_test::age_tree(video.parent_path(), 2min);
        locks.emplace_back(::open(pass.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(sys::flock(locks.back().get(), LOCK_EX | LOCK_NB));
    }

    // Work on a bundle (a transcript, say) holds its lease: what was found
    // there is said, and noted in its index once that lets go.
    auto busy = recordings::lease(dir / "Taken" / "video.mp4", false);
    ASSERT_TRUE(busy && *busy);

    Scans scans(dir.path());
    scans.next();
    EXPECT_TRUE(recordings::layout::read_index(dir / "Taken")->found_again.empty()) << "written under another's lease";
    for (size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vd_test::read_file(c.back), bytes[n]);
        if (!c.users.empty()) EXPECT_EQ(vd_test::read_file(c.video), c.users);
        const library::Entry* entry = scans.find(c.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->path, c.video);
        EXPECT_TRUE(entry->detail.ends_with(c.words)) << entry->detail;
        for (const auto& e : fs::directory_iterator(c.video.parent_path())) {
            EXPECT_FALSE(e.path().filename().string().starts_with("." + c.video.filename().string() + ".loudness-"))
                << e.path();
        }
    }
    for (const fs::path& video : held) EXPECT_FALSE(fs::exists(video)) << video;
    EXPECT_EQ(scans.find("Held"), nullptr) << "a bundle without its video";
    EXPECT_EQ(scans.find("Held talk"), nullptr);

    // Once the passes let go, and with nothing else changing since a scan
    // read what the first one did, the next scan looks again.
    scans.next();
    locks.clear();
    scans.next();
    for (size_t n = 0; n < held.size(); ++n) EXPECT_EQ(vd_test::read_file(held[n]), held_bytes[n]);
    ASSERT_NE(scans.find("Held"), nullptr);
    EXPECT_TRUE(scans.find("Held")->detail.ends_with(" · 0:05 · found again")) << scans.find("Held")->detail;
    ASSERT_NE(scans.find("Held talk"), nullptr);
    EXPECT_TRUE(scans.find("Held talk")->detail.ends_with(" · found again")) << scans.find("Held talk")->detail;
    // Said for as long as the scans know the recording.
    busy->reset();
    scans.next();
    EXPECT_TRUE(scans.find("Back")->detail.ends_with(" · found again"));
    // And, for a bundle, for good: its index keeps where the take is back,
    // so a scan that knows nothing of the others' (another run) says it too.
    Scans fresh(dir.path());
    fresh.next();
    const std::pair<const char*, const char*> kept[] = {
        {"Back", " · 0:03 · found again"},
        {"Taken", " · 0:04 · found again as video (set aside).mp4"},
        {"Held", " · 0:05 · found again"},
    };
    for (const auto& [name, words] : kept) {
        SCOPED_TRACE(name);
        ASSERT_NE(fresh.find(name), nullptr);
        EXPECT_TRUE(fresh.find(name)->detail.ends_with(words)) << fresh.find(name)->detail;
    }
    EXPECT_EQ(recordings::layout::read_index(dir / "Taken")->found_again,
              std::vector<std::string>{"video (set aside).mp4"});
    // A flat video has no index: only the run that found it says it.
    EXPECT_FALSE(fresh.find("Talk")->detail.ends_with("found again")) << fresh.find("Talk")->detail;
}

// What dead loudness passes left in bundles: a folder whose mark a kill cut
// short goes at the scan; one that cannot be removed now (it holds a file
// FUSE keeps under a hidden name) holds up no scan, stays, and its row
// says where; an earlier version's folder, without a mark, holding a whole
// take set aside is named on its row with its path, never moved; an empty
// folder of the user's with a pass's name is left, and said nothing of.
TEST(LibraryScan, WhatDeadPassesLeftInABundleGoesOrIsSaidAndHoldsUpNoScan) {
    vd_test::TempDir dir;
    Fixture lib(dir.path());
    // The boxes of a small take, whole: `ftyp`, then `mdat` to the end.
    const std::string take_boxes =
        std::string("\0\0\0\x14" "ftypisom\0\0\x02\0" "isom" "\0\0\0\x10" "mdat", 28) + "12345678";
    struct Case {
        const char* name;
        std::function<void(const fs::path& pass)> arrange;
        bool stays;
        std::string ends;  // after the row's length, what its detail ends with; PASS: the pass's folder
    };
    const std::vector<Case> cases = {
        {"Cut",
         [](const fs::path& pass) {
             const std::string mark = vd_test::read_file(pass / "pass");
             fs::remove(pass / "pass");
             vd_test::write_file(pass / "marking", mark.substr(0, mark.size() / 2));
         },
         false, ""},
        {"Stuck", [](const fs::path& pass) { vd_test::write_file(pass / ".fuse_hidden0000002a00000001", "held"); },
         true, " · left as it is at PASS"},
        {"Older",
         [&](const fs::path& pass) {
             fs::remove(pass / "pass");
             vd_test::write_file(pass / "set-aside", take_boxes);
         },
         true, " · still set aside at PASS/set-aside"},
        {"Empty",
         [](const fs::path& pass) {
             fs::remove(pass / "pass");
         },
         true, ""},
    };
    std::vector<fs::path> passes;
    std::vector<std::string> videos;
    for (const auto& c : cases) {
        const fs::path video = lib.complete(c.name, 10s, 3);
        videos.push_back(vd_test::read_file(video));
        auto staging = loudness::make_staging(video);
        ASSERT_TRUE(staging) << staging.error().to_string();
        passes.push_back(staging->parent_path());
        c.arrange(passes.back());
        vd_test::age_tree(video.parent_path(), 2min);
    }
    Scans scans(dir.path());
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    scans.next();
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string err = testing::internal::GetCapturedStderr();
    // Far below the five seconds a folder that could not go held a scan.
    EXPECT_LT(took, 2s) << std::chrono::duration<double>(took).count() << " s";
    for (size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(passes[n]), c.stays);
        const library::Entry* entry = scans.find(c.name);
        ASSERT_NE(entry, nullptr);
        std::string ends = " · 0:03" + c.ends;
        if (auto at = ends.find("PASS"); at != std::string::npos) ends.replace(at, 4, passes[n].string());
        EXPECT_TRUE(entry->detail.ends_with(ends)) << entry->detail;
        EXPECT_EQ(vd_test::read_file(dir / c.name / "video.mp4"), videos[n]);
        if (c.ends.empty()) {
            EXPECT_EQ(err.find(passes[n].string()), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(passes[n].string()), std::string::npos) << err;
        }
    }
    EXPECT_EQ(vd_test::read_file(passes[2] / "set-aside"), take_boxes);
    // Said once on standard error, on the row for as long as it is there.
    testing::internal::CaptureStderr();
    scans.next();
    const std::string again = testing::internal::GetCapturedStderr();
    EXPECT_EQ(again.find(passes[1].string()), std::string::npos) << again;
    EXPECT_TRUE(scans.find("Stuck")->detail.ends_with(" · left as it is at " + passes[1].string()))
        << scans.find("Stuck")->detail;
}

// How many scan threads this process runs now.
size_t scan_threads() {
    const std::string name = short_thread_name(library::kScanThread) + "\n";
    size_t n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line + "\n" == name) ++n;
    }
    return n;
}

// Scans asked for while one runs, Refresh among them, are answered by one
// more pass of the thread that runs, never by another thread; it ends when
// no pass is left.
TEST(LibraryScan, ScansAskedForWhileOneRunsAreOneMorePassOfItsThread) {
    vd_test::TempDir dir;
    Fixture lib(dir.path());
    lib.complete("Fine", 60s, 3);
    // Changed a moment ago, its walk is not kept: each pass walks its
    // millions of boxes again, and takes a while.
    from_elsewhere(lib, "Slow to read", [](const fs::path& v) { take_and_empty_boxes(v, 4'000'000); });
    auto memory = library::new_scan_memory();
    std::vector<library::ScanReceiver> asked;
    size_t most = 0;
    for (int i = 0; i < 25; ++i) {
        if (i % 5 == 0) library::read_everything_again(*memory);
        auto started = library::start_scan(dir.path(), memory);
        ASSERT_TRUE(started) << started.error().to_string();
        asked.push_back(std::move(*started));
        most = std::max(most, scan_threads());
    }
    std::vector<bool> answered(asked.size(), false);
    EXPECT_TRUE(vd_test::wait_until(
        [&] {
            most = std::max(most, scan_threads());
            for (size_t i = 0; i < asked.size(); ++i) {
                if (answered[i]) continue;
                auto got = asked[i].try_recv();
                EXPECT_NE(got.status, RecvStatus::Disconnected) << "scan " << i << " was dropped";
                answered[i] = got.status != RecvStatus::Empty;
            }
            return std::all_of(answered.begin(), answered.end(), [](bool a) { return a; });
        },
        120s));
    EXPECT_EQ(most, 1u);
    EXPECT_TRUE(vd_test::wait_until([] { return scan_threads() == 0; }, 20s));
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
