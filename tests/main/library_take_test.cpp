// The library of the window application beside takes it does not record:
// real `virodada record` takes into the folder that the real program shows
// on its Recordings tab, on a private X server. What a take writes is only
// ever the take's own: the video grows and is never cut, its bytes never
// change, its index never says "failed" while it records, whatever the
// lock file or the file system says, and only a take whose process is
// really gone is settled.

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "base/sys/process_identity.hpp"
#include "cli/media.hpp"
#include "main/panel_trace.hpp"
#include "native/core/mp4_extent.hpp"
#include "recordings/layout.hpp"
#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/fuse_view.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace layout = virodada::recordings::layout;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(VD_BUILD_DIR) / "tests/main/virodada-app-under-test";
const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";

enum class Library { lock_removed, fuse_mount };

std::string state_of(const fs::path& video) {
    auto index = layout::read_index(video.parent_path());
    return index ? index->state : "unreadable: " + index.error().to_string();
}

double whole_seconds(const fs::path& video) {
    auto extent = virodada::media::read_extent(video);
    return extent && extent->video_end_us ? double(*extent->video_end_us) / 1e6 : 0;
}

// The length fields of the movie header blanked: the recorder itself
// states the take's length there when it finishes it.
void without_length_fields(std::string& bytes, const fs::path& video) {
    auto extent = virodada::media::read_extent(video);
    if (!extent) return;
    auto blank = [&](virodada::media::Mp4LengthField f) {
        if (f.bytes > 0 && f.at + f.bytes <= bytes.size()) bytes.replace(f.at, f.bytes, size_t(f.bytes), '\0');
    };
    blank(extent->mvhd_duration);
    blank(extent->mehd_duration);
    for (const auto& t : extent->tracks) {
        blank(t.tkhd_duration);
        blank(t.mdhd_duration);
    }
}

// A take's video looked at again and again: it only ever grows, and what
// was there stays byte for byte, but for the length its recorder states.
struct Growth {
    fs::path video;
    std::string seen;
    std::string fault;
    int calls = 0;
    // Called as often as a wait checks; reads the file every tenth time.
    void look(bool now_anyway = false) {
        if (!now_anyway && calls++ % 10 != 0) return;
        std::string now = vd_test::read_file(video);
        without_length_fields(now, video);
        if (now.size() < seen.size()) {
            fault = fmt::format("the video went from {} to {} bytes", seen.size(), now.size());
        } else if (now.compare(0, seen.size(), seen) != 0) {
            fault = fmt::format("bytes within the first {} changed", seen.size());
        }
        if (fault.empty()) seen = std::move(now);
    }
};

class LibraryBesideTakes : public ::testing::TestWithParam<Library> {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
        ASSERT_FALSE(desk.failure()) << *desk.failure();
        fs::create_directories(recordings());
        if (GetParam() == Library::fuse_mount) {
            // Another computer's view of the same folder: bindfs passes no
            // lock through, so the take's lease is not seen there.
            fs::create_directories(view());
            mounted_.emplace(recordings(), view());
            if (mounted_->failure()) GTEST_SKIP() << *mounted_->failure();
        }
        fs::create_directories(tmp / "config");
        vd_test::write_file(tmp / "config" / "config.toml",
                            "out_dir = \"" + view().string() +
                                "\"\nmenu_bar = false\nautostart = false\n"
                                "[audio_effects]\nnoise_reduction = false\nvoice_isolation = false\n"
                                "auto_level = false\nloudness = false\n");
    }

    // Where `record` writes (its default folder), and the folder the
    // application shows: the same, or a FUSE view of it.
    fs::path recordings() const { return tmp / "videos" / "Recordings"; }
    fs::path view() const { return GetParam() == Library::fuse_mount ? tmp / "view" : recordings(); }
    fs::path panel_file() const { return tmp / "panel.txt"; }

    std::vector<std::string> env() const {
        return {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                "XDG_CONFIG_HOME=" + (tmp / "xdg").string(), "XDG_VIDEOS_DIR=" + (tmp / "videos").string(),
                "VIRODADA_DIAG_DIR", "VD_TEST_PANEL_TRACE=" + panel_file().string(),
                "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
    }

    std::unique_ptr<vd_test::Child> start_app() {
        fs::create_directories(tmp / "app");
        auto app = std::make_unique<vd_test::Child>(kProgram, std::vector<std::string>{}, env(), tmp / "app");
        vd_test::panel::click(panel_file(), "Recordings");
        return app;
    }

    std::unique_ptr<vd_test::Child> record(const std::string& name, int secs) {
        fs::create_directories(tmp / name);
        return std::make_unique<vd_test::Child>(
            kVirodada, std::vector<std::string>{"record", "--secs", std::to_string(secs), "--no-mic"}, env(),
            tmp / name);
    }

    // The video of the one bundle in the folder that is not in `known`,
    // once it holds `secs` of whole fragments.
    std::optional<fs::path> take_past(const std::vector<fs::path>& known, double secs) const {
        std::optional<fs::path> found;
        vd_test::wait_until(
            [&] {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(recordings(), ec)) {
                    const fs::path v = e.path() / "video.mp4";
                    if (std::find(known.begin(), known.end(), v) != known.end()) continue;
                    if (fs::exists(v) && whole_seconds(v) >= secs) found = v;
                }
                return found.has_value();
            },
            90s);
        return found;
    }

    // The application lists the bundle: its scans read it.
    void expect_listed(const fs::path& video) {
        const std::string name = video.parent_path().filename().string();
        EXPECT_TRUE(vd_test::wait_until([&] { return vd_test::panel::find(panel_file(), name).has_value(); }, 30s))
            << name << " is not listed:\n" << vd_test::read_file(panel_file());
    }

    vd_test::Desktop desk{vd_test::Desktop::Options{.window_manager = true, .width = 1280, .height = 800}};
    vd_test::TempDir tmp;
    // Unmounted before its folders go.
    std::optional<vd_test::FuseView> mounted_;
};

TEST_P(LibraryBesideTakes, ALiveTakeIsNeverCutAndOnlyAKilledOneIsSettled) {
    auto app = start_app();

    // A take recorded while the library is shown: its lock file removed
    // (a clean-up tool), or the library seen through a mount that does not
    // share locks. Its lease is then free for the application to take.
    auto live = record("live", 7);
    auto video = take_past({}, 2.5);
    ASSERT_TRUE(video) << vd_test::read_file(tmp / "live" / "stderr");
    if (GetParam() == Library::lock_removed) fs::remove(video->parent_path() / ".virodada.lock");
    expect_listed(*video);
    Growth growth{*video};
    bool failed_while_recording = false;
    vd_test::wait_until(
        [&] {
            growth.look();
            if (state_of(*video) != layout::kStateRecording) failed_while_recording = true;
            auto running = virodada::sys::process_start_ticks(live->pid());
            return !growth.fault.empty() || failed_while_recording || !running || !*running;
        },
        120s);
    auto saved = live->wait();
    EXPECT_EQ(growth.fault, "");
    ASSERT_EQ(saved.status, 0) << saved.err;
    growth.look(true);
    EXPECT_EQ(growth.fault, "");
    EXPECT_EQ(vd_cli_test::decode_error(*video), std::nullopt);
    auto index = layout::read_index(video->parent_path());
    ASSERT_TRUE(index) << index.error().to_string();
    EXPECT_EQ(index->state, layout::kStateComplete);
    ASSERT_TRUE(index->duration_ms);
    const double length = vd_cli_test::container_duration(*video);
    EXPECT_NEAR(double(*index->duration_ms) / 1000.0, length, 0.1);
    EXPECT_GT(length, 5.0);

    // A take whose process is killed is settled with what its file holds;
    // the same bundle as another computer's take is left as it is. Their
    // times are set back, as after the minute a settled take waits.
    auto killed = record("killed", 60);
    auto left = take_past({*video}, 2.5);
    ASSERT_TRUE(left) << vd_test::read_file(tmp / "killed" / "stderr");
    ::kill(killed->pid(), SIGKILL);
    (void)killed->wait();
    const fs::path elsewhere = recordings() / "From another computer";
    fs::copy(left->parent_path(), elsewhere, fs::copy_options::recursive);
    {
        auto other = layout::read_index(elsewhere);
        ASSERT_TRUE(other && other->recorder);
        other->recorder->machine = "0123456789abcdef0123456789abcdef";
        vd_test::write_file(elsewhere / ".virodada" / "recording.json", *layout::to_json(*other));
    }
    const std::string left_bytes = vd_test::read_file(*left);
    const std::string elsewhere_index = vd_test::read_file(elsewhere / ".virodada" / "recording.json");
    for (const fs::path& v : {*left, elsewhere / "video.mp4"}) {
        fs::last_write_time(v, fs::file_time_type::clock::now() - 2min);
    }
    EXPECT_TRUE(vd_test::wait_until([&] { return state_of(*left) != layout::kStateRecording; }, 60s))
        << "the killed take was never settled";
    EXPECT_EQ(state_of(*left), layout::kStateCutShort);
    EXPECT_EQ(vd_test::read_file(*left), left_bytes) << "settling changed the video";
    auto settled = layout::read_index(left->parent_path());
    ASSERT_TRUE(settled && settled->duration_ms);
    EXPECT_NEAR(double(*settled->duration_ms) / 1000.0, whole_seconds(*left), 0.01);
    EXPECT_GE(double(*settled->duration_ms) / 1000.0, 2.0);
    expect_listed(elsewhere / "video.mp4");
    EXPECT_EQ(vd_test::read_file(elsewhere / ".virodada" / "recording.json"), elsewhere_index);

    // Bundles copied in slowly, as a throttled copy or an unpacked backup
    // brings them, arrive byte for byte while the library is shown.
    const fs::path source = tmp / "copied";
    fs::create_directories(source);
    fs::copy(elsewhere, source / "Copied from another computer", fs::copy_options::recursive);
    fs::create_directories(source / "Copied killed take");
    fs::copy(left->parent_path() / ".virodada", source / "Copied killed take" / ".virodada",
             fs::copy_options::recursive);
    vd_test::write_file(source / "Copied killed take" / "video.mp4", left_bytes);
    {
        auto was = layout::read_index(source / "Copied killed take");
        ASSERT_TRUE(was);
        was->state = layout::kStateRecording;
        was->duration_ms.reset();
        vd_test::write_file(source / "Copied killed take" / ".virodada" / "recording.json", *layout::to_json(*was));
    }
    fs::create_directories(tmp / "copy");
    vd_test::Child copy("/bin/sh",
                        {"-c", "tar -C \"$1\" -cf - . | pv -q -L 96k | tar -C \"$2\" -xf -", "copy", source.string(),
                         recordings().string()},
                        {}, tmp / "copy");
    std::vector<Growth> arriving = {{recordings() / "Copied from another computer" / "video.mp4"},
                                    {recordings() / "Copied killed take" / "video.mp4"}};
    vd_test::wait_until(
        [&] {
            for (auto& g : arriving)
                if (fs::exists(g.video)) g.look();
            auto running = virodada::sys::process_start_ticks(copy.pid());
            return !running || !*running;
        },
        120s);
    auto copied = copy.wait();
    ASSERT_EQ(copied.status, 0) << copied.err;
    for (auto& g : arriving) EXPECT_EQ(g.fault, "") << g.video;
    EXPECT_EQ(vd_test::read_file(arriving[0].video), left_bytes);
    EXPECT_EQ(vd_test::read_file(arriving[1].video), left_bytes);
    EXPECT_EQ(vd_test::read_file(recordings() / "Copied from another computer" / ".virodada" / "recording.json"),
              elsewhere_index);
    expect_listed(arriving[1].video);

    ::kill(app->pid(), SIGTERM);
    auto ended = app->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

// One MP4 box: its size, its type and its body.
std::string box(std::string_view type, const std::string& body) {
    const uint32_t size = uint32_t(8 + body.size());
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((size >> shift) & 0xff));
    out.append(type);
    return out + body;
}

std::string u32(uint32_t v) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
    return out;
}

// A fragmented video of well under a kilobyte whose one fragment claims
// `samples` samples and lists none of them: a track run with no
// per-sample fields, a sample count as large as its field holds.
std::string claiming_video(uint32_t samples) {
    const std::string tkhd = box("tkhd", u32(0) + u32(0) + u32(0) + u32(1) + std::string(68, '\0'));
    const std::string mdhd = box("mdhd", u32(0) + u32(0) + u32(0) + u32(90000) + u32(0) + u32(0));
    const std::string hdlr = box("hdlr", u32(0) + u32(0) + "vide" + std::string(12, '\0') + std::string(1, '\0'));
    const std::string trak = box("trak", tkhd + box("mdia", mdhd + hdlr));
    const std::string mvex = box("mvex", box("trex", u32(0) + u32(1) + u32(1) + u32(3000) + u32(0) + u32(0)));
    const std::string moov = box("moov", box("mvhd", u32(0) + std::string(96, '\0')) + trak + mvex);
    const std::string traf = box("traf", box("tfhd", u32(0) + u32(1)) + box("trun", u32(0) + u32(samples)));
    return box("ftyp", "isom" + u32(512) + "isomiso6") + moov + box("moof", traf) + box("mdat", "");
}

// The CPU time a process has used so far, from its /proc/PID/stat.
std::chrono::duration<double> cpu_of(pid_t pid) {
    const std::string stat = vd_test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // After the command: state is the 3rd field of the line, utime the 14th, stime the 15th.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
    }
    return std::chrono::duration<double>(double(utime + stime) / double(::sysconf(_SC_CLK_TCK)));
}

// A good take, made by ffmpeg's muxer as a take's writer makes it, and
// complete.
void write_good_take(const fs::path& good) {
    fs::create_directories(good / ".virodada");
    for (const char* sub : {"transcript", "metadata", "renders"}) fs::create_directories(good / ".virodada" / sub);
    auto made = virodada::sys::run_to_completion(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=30", "-t", "2", "-c:v",
         "libx264", "-movflags", "empty_moov+default_base_moof", "-frag_duration", "1000000",
         (good / "video.mp4").string()},
        {.err = virodada::sys::Stdio::as_stdout()});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->out : made.error().to_string());
    layout::Index index{.schema = std::string(layout::kSchemaCurrent),
                        .id = "rec-1-1",
                        .created_at_ms = 1797267900000,
                        .video = "video.mp4",
                        .state = std::string(layout::kStateComplete),
                        .duration_ms = 2000,
                        .video_bytes = fs::file_size(good / "video.mp4"),
                        .transcript = ".virodada/transcript",
                        .metadata = ".virodada/metadata",
                        .renders = ".virodada/renders"};
    vd_test::write_file(good / ".virodada" / "recording.json", *layout::to_json(index));
}

// A bundle of another computer's take, still "recording", whose video
// `write_video` writes: the application walks it for its length so far.
void write_elsewhere(const fs::path& bundle, const std::function<void(const fs::path&)>& write_video) {
    for (const char* sub : {"transcript", "metadata", "renders"}) fs::create_directories(bundle / ".virodada" / sub);
    write_video(bundle / "video.mp4");
    layout::Index index{.schema = std::string(layout::kSchemaCurrent),
                        .id = "rec-2-2",
                        .created_at_ms = 1797267900000,
                        .video = "video.mp4",
                        .state = std::string(layout::kStateRecording),
                        .transcript = ".virodada/transcript",
                        .metadata = ".virodada/metadata",
                        .renders = ".virodada/renders",
                        .recorder = layout::Recorder{"0123456789abcdef0123456789abcdef",
                                                     "fedcba9876543210fedcba9876543210", 4242, 1}};
    vd_test::write_file(bundle / ".virodada" / "recording.json", *layout::to_json(index));
}

// The share of one core the process used over `window`, the count of its
// threads looked at all along; `during` runs at its start.
struct Busy {
    double share = 0;
    size_t threads_before = 0, threads_most = 0;
    uint64_t read_bytes = 0;  // what its reads took in, file or pipe
};
// Bytes the process has taken in through read calls (rchar): counted by
// the kernel, so the same on an idle or a busy machine.
uint64_t read_of(pid_t pid) {
    std::istringstream io(vd_test::read_file(fs::path("/proc") / std::to_string(pid) / "io"));
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}
size_t threads_of(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}
Busy busy_over(pid_t pid, std::chrono::seconds window, const std::function<void()>& during = [] {}) {
    Busy b;
    b.threads_before = b.threads_most = threads_of(pid);
    const auto cpu_before = cpu_of(pid);
    const uint64_t read_before = read_of(pid);
    const auto wall_before = std::chrono::steady_clock::now();
    during();
    vd_test::wait_until(
        [&] {
            b.threads_most = std::max(b.threads_most, threads_of(pid));
            return std::chrono::steady_clock::now() - wall_before >= window;
        },
        window + 10s);
    b.share = (cpu_of(pid) - cpu_before) / (std::chrono::steady_clock::now() - wall_before);
    b.read_bytes = read_of(pid) - read_before;
    return b;
}

// A library holding a good take and a "recording" bundle of another
// computer whose video claims billions of samples: the Recordings tab
// lists the good take, and the application stays nearly idle while it
// shows them.
TEST_P(LibraryBesideTakes, AVideoClaimingBillionsOfSamplesNeverStallsTheList) {
    write_good_take(recordings() / "Good take");
    write_elsewhere(recordings() / "From another computer",
                    [](const fs::path& video) { vd_test::write_file(video, claiming_video(0xffffffff)); });

    auto app = start_app();
    EXPECT_TRUE(vd_test::wait_until([&] { return vd_test::panel::find(panel_file(), "Good take").has_value(); }, 60s))
        << "the good take is not listed:\n" << vd_test::read_file(panel_file());
    // Rescans come every 2 s while the tab is shown; over a window of
    // several of them the program is mostly idle.
    const Busy busy = busy_over(app->pid(), 10s);
    EXPECT_LT(busy.share, 0.5) << "the program was busy for " << busy.share * 100 << " % of the window";
    EXPECT_TRUE(vd_test::panel::find(panel_file(), "From another computer").has_value())
        << vd_test::read_file(panel_file());

    ::kill(app->pid(), SIGTERM);
    auto ended = app->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

// Another computer's "recording" whose video is a movie header and then
// 40 million empty boxes of eight bytes (320 MB), more than a take of a
// year holds: the Recordings tab lists it after the good take, as a
// recording it cannot read, and 25 presses of Refresh cost next to
// nothing: the video is walked once, and one scan runs at a time on one
// thread, which the presses never multiply.
TEST_P(LibraryBesideTakes, CountlessBoxesAndRefreshAfterRefreshCostNextToNothing) {
    write_good_take(recordings() / "Good take");
    const fs::path hostile = recordings() / "From another computer";
    write_elsewhere(hostile, [](const fs::path& video) {
        std::ofstream out(video, std::ios::binary);
        const std::string head = claiming_video(1);
        out << head.substr(0, head.find("moof") - 4);
        std::string block;
        while (block.size() < (1u << 20)) block += box("free", "");
        for (uint64_t left = 40'000'000ull * 8; left > 0; left -= std::min<uint64_t>(left, block.size()))
            out.write(block.data(), std::streamsize(std::min<uint64_t>(left, block.size())));
    });
    ASSERT_EQ(fs::file_size(hostile / "video.mp4"), 320'000'000u + claiming_video(1).find("moof") - 4);
    // Older than the file clock's slack, so its first walk is kept.
    ASSERT_TRUE(vd_test::wait_until(
        [&] {
            struct stat st {};
            return ::stat((hostile / "video.mp4").c_str(), &st) == 0 && ::time(nullptr) - st.st_ctime > 3;
        },
        10s));

    auto app = start_app();
    std::optional<vd_test::panel::Widget> good, other;
    EXPECT_TRUE(vd_test::wait_until(
        [&] {
            good = vd_test::panel::find(panel_file(), "Good take");
            other = vd_test::panel::find(panel_file(), "From another computer");
            return good && other;
        },
        60s))
        << vd_test::read_file(panel_file());
    // Its video is the newer: listed after the good take, it is listed as unreadable.
    if (good && other) EXPECT_GT(other->y, good->y) << vd_test::read_file(panel_file());

    const Busy busy = busy_over(app->pid(), 25s, [&] {
        for (int press = 0; press < 25; ++press) vd_test::panel::click(panel_file(), "Refresh");
    });
    // One walk of the video reads its 320 MB; the presses read next to
    // nothing more. The processor time only shows that nothing spins: idle,
    // the app's own frames cost 7 to 12 % of a core in this build, by the
    // machine's load.
    EXPECT_LT(busy.read_bytes, 32u << 20) << "the presses read " << busy.read_bytes << " bytes";
    EXPECT_LT(busy.share, 0.5) << "the program was busy for " << busy.share * 100 << " % of a core";
    std::printf("busy for %.1f %% of a core, %llu bytes read over the presses\n", busy.share * 100,
                static_cast<unsigned long long>(busy.read_bytes));
    EXPECT_LE(busy.threads_most, busy.threads_before + 1)
        << busy.threads_before << " threads before the presses, " << busy.threads_most << " at most";
    EXPECT_TRUE(vd_test::panel::find(panel_file(), "From another computer").has_value())
        << vd_test::read_file(panel_file());

    ::kill(app->pid(), SIGTERM);
    auto ended = app->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

INSTANTIATE_TEST_SUITE_P(Libraries, LibraryBesideTakes, ::testing::Values(Library::lock_removed, Library::fuse_mount),
                         [](const auto& info) {
                             return info.param == Library::lock_removed ? "LockFileRemoved" : "FuseMount";
                         });

}  // namespace
