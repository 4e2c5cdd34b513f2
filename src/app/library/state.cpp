#include "app/library/state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "base/sys/sys.hpp"
#include "native/core/mp4_extent.hpp"
#include "recordings/library.hpp"
#include "recordings/settle.hpp"

namespace virodada::app::library {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// Following symbolic links; none when the file cannot be looked at.
std::optional<SysTime> modified(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

std::optional<SysTime> created(const recordings::layout::Index& index) {
    using std::chrono::milliseconds;
    using Rep = std::chrono::system_clock::duration::rep;
    // The index counts milliseconds; the clock's finer unit must not overflow.
    constexpr auto per_ms = std::chrono::duration_cast<std::chrono::system_clock::duration>(milliseconds(1)).count();
    if (index.created_at_ms > static_cast<uint64_t>(std::numeric_limits<Rep>::max() / per_ms)) return std::nullopt;
    return SysTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        milliseconds(static_cast<Rep>(index.created_at_ms))));
}

std::string date_part(std::optional<SysTime> t) {
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    constexpr const char* kUnavailable = "Date unavailable";
    if (!t || *t < SysTime{}) return kUnavailable;
    std::time_t secs = std::chrono::system_clock::to_time_t(*t);
    std::tm tm{};
    if (!localtime_r(&secs, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return kUnavailable;
    return fmt::format("{} {} {:04} · {:02}:{:02}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                       tm.tm_min);
}

}  // namespace

namespace presentation {

std::string detail(const fs::path& video, const recordings::layout::Index* index, std::optional<uint64_t> so_far_ms) {
    namespace layout = recordings::layout;
    std::optional<SysTime> t = index ? created(*index) : modified(video);
    std::string out = date_part(t);
    std::optional<uint64_t> ms = index ? index->duration_ms : std::nullopt;
    if (!ms) ms = so_far_ms;
    if (ms) out += fmt::format(" · {}:{:02}", *ms / 60000, (*ms / 1000) % 60);
    if (!index) return out;
    if (index->state == layout::kStateCutShort) {
        out += fmt::format(" · {}", kCutShortWords);
    } else if (index->state == layout::kStateFailed) {
        out += fmt::format(" · {}", kFailedWords);
    } else if (index->state == layout::kStateRecording) {
        const bool elsewhere = recordings::who_records(*index) == recordings::Recorder::elsewhere;
        out += fmt::format(" · {}", elsewhere ? kRecordingElsewhereWords : kRecordingWords);
    }
    return out;
}

}  // namespace presentation

namespace {

namespace layout = recordings::layout;
using recordings::FileMark;

// How long a take still being recorded plays by now, read from its whole
// fragments without touching the file.
std::optional<uint64_t> length_so_far(const fs::path& video) {
    auto extent = media::read_extent(video);
    if (!extent || !extent->video_end_us) return std::nullopt;
    return uint64_t(*extent->video_end_us) / 1000;
}

Entry entry_of(const fs::path& video, const std::optional<layout::Index>& index) {
    Entry e;
    e.path = video;
    const fs::path folder = video.parent_path().filename();
    if (index && !folder.empty()) {
        e.name = replace_invalid_utf8(folder.native());
    } else {
        e.name = replace_invalid_utf8(video.stem().native());
    }
    std::optional<uint64_t> so_far;
    if (index && index->state == layout::kStateRecording) so_far = length_so_far(video);
    e.detail = presentation::detail(video, index ? &*index : nullptr, so_far);
    if (index) e.id = index->id;
    return e;
}

std::optional<layout::Index> counting_index(const fs::path& video) {
    if (!video.has_parent_path()) return std::nullopt;
    auto read = layout::read_index(video.parent_path());
    if (!read || read->video != video.filename().native()) return std::nullopt;
    return std::move(*read);
}

}  // namespace

Entry Entry::read(const fs::path& video) { return entry_of(video, counting_index(video)); }

namespace {

// Marks closer than this to the time of the look may still change within
// the same tick of the file system's clock, so they are not trusted.
constexpr int64_t kRacyNs = 2'000'000'000;

std::optional<FileMark> mark_here(const fs::path& p) {
    auto st = sys::lstat(p);
    if (!st) return std::nullopt;
    auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileMark{uint64_t(st->st_dev), uint64_t(st->st_ino), uint64_t(st->st_size), ns(st->st_mtim),
                    ns(st->st_ctim)};
}

// What a recording's files looked like when it was last read: the library
// entry itself (the bundle folder or the flat video), the bundle's data
// folder, its index and its video.
struct Marks {
    std::optional<FileMark> entry, data, index, video;
    bool operator==(const Marks&) const = default;
};

bool fresh(const std::optional<FileMark>& m, int64_t now_ns) { return m && now_ns - m->modified_ns < kRacyNs; }

bool trusted(const Marks& m, int64_t now_ns) {
    return !fresh(m.entry, now_ns) && !fresh(m.data, now_ns) && !fresh(m.index, now_ns) && !fresh(m.video, now_ns);
}

// One entry of the library folder as the last scan read it.
struct Seen {
    Marks marks;
    bool trusted = false;
    // The recording it lists, if any; an unreadable bundle lists after the others.
    std::optional<Entry> entry;
    bool unreadable = false;
    std::optional<SysTime> time;  // the video's modification time, the sort key
    std::optional<std::string> video_name;  // a bundle's video, as its index names it
    // A take still saying "recording": its index, to ask after its recorder.
    std::optional<layout::Index> recording;
    // Settling was tried and left it as it is: tried again when it changes,
    // or while it is only waiting for its video to have been still long enough.
    bool tried = false;
    bool waiting_for_quiet = false;
};

bool hidden(const std::string& name) { return replace_invalid_utf8(name).starts_with("."); }

}  // namespace

class ScanMemory {
public:
    std::mutex lock;
    fs::path folder;
    std::map<std::string, Seen> seen;
    // Raised by forget_answer, read without the lock.
    std::atomic<uint64_t> generation{0};
    std::optional<uint64_t> answered;  // the generation whose list was answered last
};

std::shared_ptr<ScanMemory> new_scan_memory() { return std::make_shared<ScanMemory>(); }

void forget_answer(ScanMemory& memory) { memory.generation.fetch_add(1); }

namespace {

Marks marks_of(const fs::path& entry, bool folder, const std::optional<std::string>& video_name) {
    Marks m;
    m.entry = mark_here(entry);
    if (!folder) {
        m.video = m.entry;
        return m;
    }
    m.data = mark_here(entry / layout::kDataDirName);
    m.index = mark_here(m.data ? entry / layout::kDataDirName / layout::kIndexName : entry / layout::kIndexName);
    if (video_name) m.video = mark_here(entry / *video_name);
    return m;
}

// Reads one entry of the library folder into what a scan lists, as
// `recordings::list` and `recordings::unreadable` take it.
Seen read_seen(const fs::path& path, bool folder) {
    Seen s;
    if (!folder) {
        s.marks = marks_of(path, false, std::nullopt);
        if (path.extension() != ".mp4" || !s.marks.video) return s;
        s.entry = entry_of(path, counting_index(path));
        s.time = modified(path);
        return s;
    }
    auto index = layout::read_index(path);
    if (index) s.video_name = index->video;
    s.marks = marks_of(path, true, s.video_name);
    if (index) {
        const fs::path video = path / index->video;
        auto st = sys::lstat(video);
        if (!st || !S_ISREG(st->st_mode)) return s;
        if (index->state == layout::kStateRecording) s.recording = *index;
        s.entry = entry_of(video, index->video == video.filename().native() ? std::optional(*index) : std::nullopt);
        s.time = modified(video);
        return s;
    }
    // A bundle whose index cannot be read is still the user's recording:
    // listed after the others with its folder and the reason, never hidden.
    if (auto u = recordings::unreadable_bundle(path)) {
        Entry e;
        e.path = u->video.empty() ? u->folder : u->video;
        e.name = replace_invalid_utf8(u->folder.filename().native());
        e.detail = fmt::format("{} {}: {}", kUnreadable, replace_invalid_utf8(u->folder.native()), u->reason);
        s.entry = std::move(e);
        s.unreadable = true;
    }
    return s;
}

// A take whose recorder is proven gone and whose video has not changed
// since the look before is settled; it is read again when that happened.
bool settle_if_stale(const fs::path& bundle, const Seen& before, Seen& now) {
    if (!now.recording || !now.entry || !now.marks.video) return false;
    if (recordings::who_records(*now.recording) != recordings::Recorder::gone) return false;
    if (!before.recording || before.marks.video != now.marks.video) return false;
    const auto at = std::chrono::system_clock::now();
    now.tried = true;
    const auto since = std::chrono::nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() -
        now.marks.video->modified_ns);
    now.waiting_for_quiet = since < recordings::kQuietBeforeSettling;
    auto settled = recordings::settle_stale_take(now.entry->path, *now.marks.video, at);
    if (!settled) {
        fmt::print(stderr, "virodada: could not settle the take left in {}: {:#}\n", bundle.string(),
                   settled.error());
        return false;
    }
    return settled->has_value();
}

Entries ordered(const std::map<std::string, Seen>& seen) {
    struct Keyed {
        const Seen* s;
        const fs::path* path;
    };
    std::vector<Keyed> listed, unreadable;
    for (const auto& [name, s] : seen) {
        if (!s.entry) continue;
        (s.unreadable ? unreadable : listed).push_back({&s, &s.entry->path});
    }
    // Newest first by the video's time, unknown times last; equal times in
    // the listing's own order, descending path.
    std::sort(listed.begin(), listed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.s->time.has_value() != b.s->time.has_value()) return a.s->time.has_value();
        if (a.s->time && *a.s->time != *b.s->time) return *a.s->time > *b.s->time;
        return a.path->compare(*b.path) > 0;
    });
    std::sort(unreadable.begin(), unreadable.end(),
              [](const Keyed& a, const Keyed& b) { return a.path->parent_path().compare(b.path->parent_path()) > 0; });
    Entries out;
    out.reserve(listed.size() + unreadable.size());
    for (const auto& k : listed) out.push_back(*k.s->entry);
    for (const auto& k : unreadable) out.push_back(*k.s->entry);
    return out;
}

}  // namespace

ScanResult scan_folder(const fs::path& folder, ScanMemory& memory, size_t* rereads) {
    std::lock_guard held(memory.lock);
    const uint64_t generation = memory.generation.load();
    if (memory.folder != folder) {
        memory.seen.clear();
        memory.answered.reset();
        memory.folder = folder;
    }
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    size_t read = 0;
    bool changed = false;
    std::map<std::string, Seen> next;
    auto names = sys::read_dir(folder);
    for (const std::string& name : names ? *names : std::vector<std::string>{}) {
        if (hidden(name)) continue;
        const fs::path path = folder / name;
        auto st = sys::lstat(path);
        if (!st || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) continue;
        const bool is_folder = S_ISDIR(st->st_mode);
        auto before = memory.seen.find(name);
        if (before != memory.seen.end() && before->second.trusted) {
            const Seen& had = before->second;
            // An unchanged index still names the same video, so the marks
            // are read as before. A take whose recorder has ended is looked
            // at again each time until it is settled.
            const bool ended = had.recording && (!had.tried || had.waiting_for_quiet) &&
                               recordings::who_records(*had.recording) == recordings::Recorder::gone;
            if (!ended && marks_of(path, is_folder, had.video_name) == had.marks) {
                next.emplace(name, had);
                continue;
            }
        }
        Seen s = read_seen(path, is_folder);
        ++read;
        if (before != memory.seen.end() && settle_if_stale(path, before->second, s)) {
            s = read_seen(path, is_folder);
            ++read;
        }
        s.trusted = trusted(s.marks, now_ns);
        if (before == memory.seen.end() || before->second.entry != s.entry || before->second.time != s.time) {
            changed = true;
        }
        next.emplace(name, std::move(s));
    }
    if (next.size() != memory.seen.size()) changed = true;
    memory.seen = std::move(next);
    if (rereads) *rereads = read;
    if (!changed && memory.answered == generation) return std::nullopt;
    memory.answered = generation;
    return ordered(memory.seen);
}

Entries scan_folder(const fs::path& folder) {
    ScanMemory memory;
    return std::move(*scan_folder(folder, memory));
}

Result<ScanReceiver> start_scan(fs::path folder, std::shared_ptr<ScanMemory> memory) {
    auto [tx, rx] = Channel<ScanResult>::make(1);
    try {
        // Nobody waits for the thread: a dropped scan's result goes nowhere.
        spawn_named(kScanThread, [tx = std::move(tx), folder = std::move(folder), memory = std::move(memory)]() mutable {
            (void)tx.send(scan_folder(folder, *memory));
        }).detach();
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }
    return std::move(rx);
}

void Library::rescan() {
    scan.reset();
    scanned_folder.reset();
    rescan_at.reset();
    forget_answer(*memory);
}

void Library::refresh() {
    rescan();
    memory = new_scan_memory();
}

void Library::remember(const fs::path& video) { remembered = Entry::read(video); }

}  // namespace virodada::app::library
