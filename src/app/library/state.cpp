#include "app/library/state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/lines.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "base/sys/folder_watch.hpp"
#include "base/sys/sys.hpp"
#include "loudness/normalize.hpp"
#include "recordings/library.hpp"
#include "recordings/names.hpp"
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

std::string dropped_words(uint64_t frames) {
    return fmt::format("{} frame{} dropped (encoder behind)", frames, frames == 1 ? "" : "s");
}

std::string silent_words(std::string_view source, uint64_t ms) {
    return fmt::format("no {} for {:.1f} s", source, double(ms) / 1000.0);
}

namespace presentation {

std::string detail(const fs::path& video, const recordings::layout::Index* index, std::optional<uint64_t> so_far_ms,
                   bool elsewhere) {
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
        out += fmt::format(" · {}", elsewhere ? kRecordingElsewhereWords : kRecordingWords);
    }
    if (index->dropped_frames) out += " · " + dropped_words(*index->dropped_frames);
    if (auto ms = index->sound_gaps.microphone_ms) out += " · " + silent_words("microphone sound", *ms);
    if (auto ms = index->sound_gaps.system_audio_ms) out += " · " + silent_words("system audio", *ms);
    return out;
}

}  // namespace presentation

std::string unreadable_detail(const char* what, std::string_view reason, std::string_view folder) {
    const bool stop = reason.ends_with('.');
    return fmt::format("{}: {}{} Its folder: {}", what, reason, stop ? "" : ".", folder);
}

namespace {

namespace layout = recordings::layout;
using recordings::FileMark;

using recordings::Found;

SysTime time_of(const FileMark& m) {
    return SysTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(m.modified_ns)));
}

// The entry of a recording read once: a bundle's name is its folder's
// when its index names the video, a flat one's is the video's stem.
Entry entry_of(const Found& f) {
    Entry e;
    e.path = f.video;
    const bool bundle = f.kind == Found::Kind::bundle || f.kind == Found::Kind::empty;
    const fs::path folder = f.video.parent_path().filename();
    if (bundle && !folder.empty()) {
        e.name = replace_invalid_utf8(folder.native());
    } else {
        e.name = replace_invalid_utf8(f.video.stem().native());
    }
    const layout::Index* index = bundle && f.index ? &*f.index : nullptr;
    e.detail = presentation::detail(f.video, index, f.so_far_ms, f.recorder == recordings::Recorder::elsewhere);
    if (index) e.id = index->id;
    return e;
}

}  // namespace

Entry Entry::read(const fs::path& video, media::ExtentCache* extents) {
    return entry_of(recordings::read_video(video, extents));
}

// What the scans remember of each entry; named, as the memory that holds
// it is declared in the header.
namespace seen {

// Marks closer than this to the time of the look may still change within
// the same tick of the file system's clock, so they are not trusted.
constexpr int64_t kRacyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(sys::kFileClockSlack).count();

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
    // The recording it lists, if any. A bundle without a video to play (its
    // index unreadable, or a take that left none) lists after the others.
    std::optional<Entry> entry;
    bool unreadable = false;
    std::optional<SysTime> time;  // the video's modification time, the sort key
    std::optional<std::string> video_name;  // a bundle's video, as its index names it
    // A take still saying "recording": its index, to ask after its
    // recorder on later scans, and who recorded it when it was read.
    std::optional<layout::Index> recording;
    std::optional<recordings::Recorder> recorder;
    // Settling it is tried on every scan while its recorder is gone, until
    // a try leaves it as it is for good (then only a change brings it back):
    // a busy lease or a video that changed lately is worth another try.
    bool settle_again = true;
    // A settled take whose index, written by an earlier version, still
    // names its recorder, which is proven gone: what its loudness pass
    // left when it was killed may go.
    bool litter_of_the_gone = false;
    // A bundle beside whose video a loudness pass's folder is left that is
    // not yet proven stale: looked at again on each scan until it goes.
    bool staging_left = false;
    // What the scans found of takes stopped loudness passes had set aside
    // here, as the row's endings: said for as long as the entry is known.
    // A bundle keeps where they are back in its index (`noted`, those still
    // there); `unnoted`, those a scan could not note yet, is tried again.
    std::vector<std::string> found_again;
    std::vector<std::string> noted, unnoted;
    // What the last look left of dead passes' folders here, as the row's
    // endings, each said once on standard error.
    std::vector<std::string> left_alone;
};


bool hidden(const std::string& name) { return replace_invalid_utf8(name).starts_with("."); }

}  // namespace seen

using seen::Marks;
using seen::Seen;
using seen::fresh;
using seen::trusted;
using seen::hidden;
using recordings::mark_of;

class ScanMemory {
public:
    std::mutex lock;
    fs::path folder;
    std::map<std::string, Seen> seen;
    // Raised by forget_answer, read without the lock.
    std::atomic<uint64_t> generation{0};
    std::optional<uint64_t> answered;  // the generation whose list was answered last
    // Set by read_everything_again, read without the lock.
    std::atomic<bool> read_everything{false};
    // Kept whatever else is forgotten: a video walked once and unchanged
    // since is never walked again.
    media::ExtentCache extents;
    // What the scans of the library's own folder said of what stays set
    // aside there, so each is said once.
    std::set<std::string> said;

    // The scan thread, one at most. Scans asked for while it runs are
    // answered by its next pass, over the folder asked for last.
    struct Passes {
        std::mutex lock;
        bool running = false;
        fs::path next_folder;
        std::vector<Channel<ScanResult>::Sender> next;  // who awaits the next pass
        // The thread of the last scans, joined before the next one starts:
        // one that has said it ends may still be ending.
        std::thread thread;
    } passes;

    ~ScanMemory() {
        // Gone once nothing refers to it, the thread too: this may be that
        // thread, dropping the last reference as it ends.
        if (passes.thread.joinable()) passes.thread.detach();
    }

    // Where the kernel reports the folder's changes, an entry it names no
    // change of is not even looked at; elsewhere each scan looks at the
    // times of every entry.
    std::optional<sys::FolderWatch> watch;
    int library_watch = -1;
    std::map<int, std::string> watched;  // a watch, and the entry whose folder it is
    std::map<std::string, std::vector<int>> watches_of;

    void reset(const fs::path& to) {
        seen.clear();
        answered.reset();
        folder = to;
        watched.clear();
        watches_of.clear();
        watch.reset();
        library_watch = -1;
        if (!sys::reports_changes(to)) return;
        auto opened = sys::FolderWatch::open();
        if (!opened) return;
        watch = std::move(*opened);
        auto added = watch->add(to);
        if (!added) {
            watch.reset();
            return;
        }
        library_watch = *added;
    }
    void stop_watching() {
        watch.reset();
        watched.clear();
        watches_of.clear();
        library_watch = -1;
    }
    // Watches a bundle's folder and its data folder before they are read,
    // so a change made while they are read is reported to the next scan.
    void watch_entry(const std::string& name, const fs::path& path) {
        if (!watch) return;
        for (const fs::path& folder : {path, path / layout::kDataDirName}) {
            auto st = sys::lstat(folder);
            if (!st || !S_ISDIR(st->st_mode)) continue;
            auto added = watch->add(folder);
            if (!added) {
                // Out of watches (a system-wide limit): times from now on.
                stop_watching();
                return;
            }
            watched[*added] = name;
            auto& mine = watches_of[name];
            if (std::find(mine.begin(), mine.end(), *added) == mine.end()) mine.push_back(*added);
        }
    }
    void forget_entry(const std::string& name) {
        auto it = watches_of.find(name);
        if (it == watches_of.end()) return;
        for (int wd : it->second) {
            auto w = watched.find(wd);
            if (w == watched.end() || w->second != name) continue;
            if (watch) watch->remove(wd);
            watched.erase(w);
        }
        watches_of.erase(it);
    }
};

std::shared_ptr<ScanMemory> new_scan_memory() { return std::make_shared<ScanMemory>(); }

void forget_answer(ScanMemory& memory) { memory.generation.fetch_add(1); }

void read_everything_again(ScanMemory& memory) { memory.read_everything.store(true); }

namespace {

Marks marks_of(const fs::path& entry, bool folder, const std::optional<std::string>& video_name) {
    Marks m;
    m.entry = mark_of(entry);
    if (!folder) {
        m.video = m.entry;
        return m;
    }
    m.data = mark_of(entry / layout::kDataDirName);
    m.index = mark_of(m.data ? entry / layout::kDataDirName / layout::kIndexName : entry / layout::kIndexName);
    if (video_name) m.video = mark_of(entry / *video_name);
    return m;
}

// A name within the folder it is read in, nothing above or beside it.
bool plain_name(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

// Reads one entry of the library folder into what a scan lists.
Seen read_seen(const fs::path& path, bool folder, media::ExtentCache& extents) {
    Seen s;
    Found f = recordings::read_entry(path, &extents);
    if (f.index) s.video_name = f.index->video;
    if (folder) {
        s.marks = marks_of(path, true, s.video_name);
        // The video as the entry was read, not as a later look saw it.
        if (f.video_mark) s.marks.video = f.video_mark;
    } else {
        s.marks.entry = s.marks.video = f.video_mark ? f.video_mark : mark_of(path);
    }
    s.recorder = f.recorder;
    if (folder && f.index) {
        for (const std::string& n : f.index->found_again) {
            if (plain_name(n) && sys::lstat(path / n)) s.noted.push_back(n);
        }
    }
    s.litter_of_the_gone = f.index && f.index->state != layout::kStateRecording && f.index->recorder &&
                           recordings::who_records(*f.index) == recordings::Recorder::gone;
    switch (f.kind) {
    case Found::Kind::none:
        break;
    case Found::Kind::flat:
    case Found::Kind::bundle:
        if (f.index && f.index->state == layout::kStateRecording) s.recording = f.index;
        s.entry = entry_of(f);
        s.time = time_of(*f.video_mark);
        break;
    case Found::Kind::empty:
        // A take killed before its first picture: listed by its folder
        // once settled, so the user sees it and can remove it.
        if (f.index->state == layout::kStateRecording) s.recording = f.index;
        // As a bundle that cannot be read, it is no recording to select
        // and follow by its id.
        if (f.index->state == layout::kStateFailed) {
            s.entry = entry_of(f);
            s.entry->path = path;
            s.entry->id.reset();
            s.unreadable = true;
        }
        break;
    case Found::Kind::unreadable: {
        // A bundle whose index cannot be read is still the user's recording:
        // listed after the others with its folder and the reason, never hidden.
        Entry e;
        e.path = f.video.empty() ? path : f.video;
        e.name = replace_invalid_utf8(path.filename().native());
        e.detail = unreadable_detail(f.fault == Found::Fault::video ? kUnreadableVideo : kUnreadable,
                                     replace_invalid_utf8(f.reason), replace_invalid_utf8(path.native()));
        s.entry = std::move(e);
        s.unreadable = true;
        break;
    }
    }
    return s;
}

// Whether a take's recorder is proven gone.
bool recorder_gone(const Seen& s) {
    return s.recording && recordings::who_records(*s.recording) == recordings::Recorder::gone;
}

// Whether `words` is among `said`.
bool among(const std::vector<std::string>& said, const std::string& words) {
    return std::find(said.begin(), said.end(), words) != said.end();
}

// The ending of the row of a take the scan found set aside by a loudness
// pass that died.
std::string found_again_words(const loudness::FoundAgain& f) {
    if (!f.error.empty()) return fmt::format("{} {}", kStillSetAsideWords, (f.pass_folder / sys::kSetAside).string());
    if (f.now_at.filename() == f.was.filename()) return kFoundAgainWords;
    return fmt::format("{} as {}", kFoundAgainWords, replace_invalid_utf8(f.now_at.filename().native()));
}

// The ending of the row of a bundle for a take found again at `name` in it.
std::string found_again_at(const std::string& name, const std::optional<std::string>& video) {
    if (name == video) return kFoundAgainWords;
    return fmt::format("{} as {}", kFoundAgainWords, replace_invalid_utf8(name));
}

// The row's endings for what the scans found set aside: where the index
// says, or a scan is still to note, then what only this run knows.
std::string found_again_ending(const Seen& s) {
    std::vector<std::string> names = s.noted;
    for (const std::string& n : s.unnoted) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    std::string out;
    for (const std::string& n : names) out += fmt::format(" · {}", found_again_at(n, s.video_name));
    for (const std::string& words : s.found_again) out += fmt::format(" · {}", words);
    for (const std::string& words : s.left_alone) out += fmt::format(" · {}", words);
    return out;
}

// A take whose recorder is proven gone and that has not changed since the
// look before is settled; it is read again when that happened. What its
// loudness pass left when it was killed goes with it.
bool settle_if_stale(const fs::path& bundle, const Seen& before, Seen& now) {
    if (!now.recording || now.recorder != recordings::Recorder::gone || !now.marks.entry) return false;
    // A take with no video is seen by its bundle folder, where a video would appear.
    if (!before.recording || before.marks.video != now.marks.video ||
        (!now.marks.video && before.marks.entry != now.marks.entry)) {
        return false;
    }
    const fs::path video = bundle / now.recording->video;
    auto settled = recordings::settle_stale_take(video, {now.marks.video, *now.marks.entry},
                                                 std::chrono::system_clock::now());
    if (!settled) {
        now.settle_again = false;
        line("virodada: " +
             printable(fmt::format("could not settle the take left in {}: {:#}", bundle.string(), settled.error())));
        return false;
    }
    now.settle_again = settled->outcome == recordings::Settling::Outcome::again;
    if (settled->outcome != recordings::Settling::Outcome::settled) return false;
    loudness::clear_leftovers(video);
    return true;
}

Entries ordered(const std::map<std::string, Seen>& seen) {
    struct Keyed {
        const Seen* s;
        const std::string* name;  // the library entry, the path's one differing component
    };
    std::vector<Keyed> listed, unreadable;
    for (const auto& [name, s] : seen) {
        if (!s.entry) continue;
        (s.unreadable ? unreadable : listed).push_back({&s, &name});
    }
    // Newest first by the video's time, unknown times last; equal times in
    // the listing's own order, descending path. Every path lies in the one
    // folder, so it is the order of the entries' names.
    std::sort(listed.begin(), listed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.s->time.has_value() != b.s->time.has_value()) return a.s->time.has_value();
        if (a.s->time && *a.s->time != *b.s->time) return *a.s->time > *b.s->time;
        return *a.name > *b.name;
    });
    std::sort(unreadable.begin(), unreadable.end(), [](const Keyed& a, const Keyed& b) { return *a.name > *b.name; });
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
    if (memory.read_everything.exchange(false) || memory.folder != folder) memory.reset(folder);
    const bool first = memory.seen.empty();
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    // What the kernel reported since the scan before.
    bool every_entry = !memory.watch, names_changed = first || !memory.watch;
    std::set<std::string> changed_entries;
    if (memory.watch) {
        auto reported = memory.watch->take();
        if (!reported || reported->overflowed) {
            every_entry = names_changed = true;
        } else {
            for (const auto& c : reported->changes) {
                if (c.watch == memory.library_watch) {
                    if (c.folder_gone) {
                        memory.reset(folder);
                        every_entry = names_changed = true;
                        break;
                    }
                    if (!c.name.empty()) changed_entries.insert(c.name);
                    names_changed = true;
                } else if (auto w = memory.watched.find(c.watch); w != memory.watched.end()) {
                    changed_entries.insert(w->second);
                    if (c.folder_gone) memory.watched.erase(w);
                }
            }
        }
    }

    // Takes beside flat videos that stopped loudness passes had set aside,
    // put back before the names are read, by the name they are listed at.
    // Looked for on every scan: a pass that died changes nothing after.
    std::map<std::string, std::vector<loudness::FoundAgain>> flat_found;
    std::vector<loudness::LeftAlone> flat_left;
    for (auto& f : loudness::find_set_aside_takes(folder, std::chrono::system_clock::now(), &flat_left)) {
        // What was not moved is found again on every scan: said once, and
        // nothing changed for it.
        if (f.now_at.empty() && !memory.said.insert(f.words()).second) continue;
        line("virodada: " + printable(f.words()));
        names_changed = names_changed || !f.now_at.empty();
        const std::string at = (f.now_at.empty() ? f.was : f.now_at).filename().native();
        flat_found[at].push_back(std::move(f));
    }
    for (const auto& l : flat_left) {
        if (memory.said.insert(l.words()).second) line("virodada: " + printable(l.words()));
    }

    size_t read = 0;
    bool changed = false;
    // Looks at one entry again; false when it is no recording's any more.
    auto look_again = [&](const std::string& name, Seen* before) {
        // A take whose recorder has ended is looked at again each time
        // until it is settled; a flat take just put back, at once.
        auto flat = flat_found.find(name);
        const bool ended = flat != flat_found.end() ||
                           (before && ((before->settle_again && recorder_gone(*before)) || before->staging_left ||
                                       !before->unnoted.empty()));
        if (before && before->trusted && !ended && !every_entry && !changed_entries.contains(name)) return true;
        const fs::path path = folder / name;
        auto st = sys::lstat(path);
        if (!st || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) return false;
        const bool is_folder = S_ISDIR(st->st_mode);
        // An unchanged index still names the same video, so the marks are
        // read as before.
        if (before && before->trusted && !ended && marks_of(path, is_folder, before->video_name) == before->marks) {
            return true;
        }
        if (is_folder) memory.watch_entry(name, path);
        // A take a loudness pass that died had set aside is put back before
        // the video is looked for, so it is listed, and settled, as any
        // other. Once its recorder is proven gone, so is the pass it ran:
        // its folder need not be quiet for long first.
        std::vector<loudness::FoundAgain> found;
        std::vector<loudness::LeftAlone> left;
        if (is_folder) {
            const auto now = std::chrono::system_clock::now();
            found = loudness::find_set_aside_takes(
                path, before && recorder_gone(*before) ? now + recordings::kQuietBeforeSettling : now, &left);
        } else if (flat != flat_found.end()) {
            found = std::move(flat->second);
        }
        Seen s = read_seen(path, is_folder, memory.extents);
        ++read;
        if (before && settle_if_stale(path, *before, s)) {
            s = read_seen(path, is_folder, memory.extents);
            ++read;
        }
        if (before) {
            s.found_again = before->found_again;
            s.unnoted = before->unnoted;
        }
        for (const auto& f : found) {
            // Where a take is back in a bundle is kept in its index; what
            // stays set aside is found on every look, and said once.
            if (is_folder && f.error.empty() && s.video_name) {
                s.unnoted.push_back(f.now_at.filename().native());
            } else if (!among(s.found_again, found_again_words(f))) {
                s.found_again.push_back(found_again_words(f));
            } else {
                continue;
            }
            if (is_folder) line("virodada: " + printable(f.words()));
        }
        if (!s.unnoted.empty()) {
            auto noted = recordings::note_found_again(path, s.unnoted);
            if (!noted) {
                line("virodada: " + printable(fmt::format("could not note in {} what was found again: {:#}",
                                                          path.string(), noted.error())));
            }
            if (noted && *noted) {
                for (std::string& n : s.unnoted) {
                    if (std::find(s.noted.begin(), s.noted.end(), n) == s.noted.end()) s.noted.push_back(std::move(n));
                }
                s.unnoted.clear();
            }
        }
        // What a killed or moved loudness pass left goes once no running
        // pass can hold it, settled take or not; what cannot go now is
        // left for a later look, never waited for.
        if (s.litter_of_the_gone && s.video_name) loudness::clear_leftovers(path / *s.video_name);
        if (is_folder && s.video_name) {
            s.staging_left =
                loudness::clear_stale_leftovers(path / *s.video_name, std::chrono::system_clock::now(), &left);
        }
        for (const auto& l : left) {
            const std::string words = fmt::format("{} {}", kLeftAloneWords, replace_invalid_utf8(l.path.native()));
            if (among(s.left_alone, words)) continue;
            s.left_alone.push_back(words);
            if (!before || !among(before->left_alone, words)) line("virodada: " + printable(l.words()));
        }
        if (s.entry) s.entry->detail += found_again_ending(s);
        s.trusted = trusted(s.marks, now_ns);
        if (!before || before->entry != s.entry || before->time != s.time) changed = true;
        memory.seen.insert_or_assign(name, std::move(s));
        return true;
    };
    auto drop = [&](std::map<std::string, Seen>::iterator it) {
        if (it->second.entry) changed = true;
        memory.forget_entry(it->first);
        return memory.seen.erase(it);
    };

    if (names_changed) {
        std::set<std::string> present;
        for (const std::string& name : sys::read_dir(folder).value_or(std::vector<std::string>{})) {
            if (hidden(name)) continue;
            auto before = memory.seen.find(name);
            if (look_again(name, before == memory.seen.end() ? nullptr : &before->second)) present.insert(name);
        }
        for (auto it = memory.seen.begin(); it != memory.seen.end();) {
            it = present.contains(it->first) ? std::next(it) : drop(it);
        }
    } else {
        // The same entries as before: only those reported changed, not yet
        // trusted, or waiting to be settled are looked at.
        for (auto it = memory.seen.begin(); it != memory.seen.end();) {
            it = look_again(it->first, &it->second) ? std::next(it) : drop(it);
        }
    }
    if (rereads) *rereads = read;
    if (!changed && memory.answered == generation) return std::nullopt;
    memory.answered = generation;
    return ordered(memory.seen);
}

Entries scan_folder(const fs::path& folder) {
    ScanMemory memory;
    return std::move(*scan_folder(folder, memory));
}

namespace {

// The scan thread's passes, until none is asked for. Whatever ends it,
// the next scan asked for starts a thread of its own.
void run_passes(ScanMemory& memory, fs::path folder, std::vector<Channel<ScanResult>::Sender> to) {
    auto& passes = memory.passes;
    try {
        for (;;) {
            const ScanResult result = scan_folder(folder, memory);
            // A receiver dropped meanwhile (a Refresh) is no matter.
            for (const auto& tx : to) (void)tx.send(result);
            std::lock_guard held(passes.lock);
            if (passes.next.empty()) {
                passes.running = false;
                return;
            }
            folder = std::move(passes.next_folder);
            to = std::move(passes.next);
            passes.next.clear();
        }
    } catch (...) {
        std::lock_guard held(passes.lock);
        passes.running = false;
        passes.next.clear();
        throw;
    }
}

}  // namespace

Result<ScanReceiver> start_scan(fs::path folder, std::shared_ptr<ScanMemory> memory) {
    auto [tx, rx] = Channel<ScanResult>::make(1);
    auto& passes = memory->passes;
    std::thread ended;
    {
        std::lock_guard held(passes.lock);
        if (passes.running) {
            // Who asked for another folder before is not answered with this one's list.
            if (passes.next_folder != folder) passes.next.clear();
            passes.next_folder = std::move(folder);
            passes.next.push_back(std::move(tx));
            return std::move(rx);
        }
        passes.running = true;
        ended = std::move(passes.thread);
    }
    // It has no pass left, and ends in a moment.
    if (ended.joinable()) ended.join();
    try {
        // Nobody waits for a pass: a dropped scan's result goes nowhere.
        std::vector<Channel<ScanResult>::Sender> to;
        to.push_back(std::move(tx));
        std::thread started =
            spawn_named(kScanThread, [memory, folder = std::move(folder), to = std::move(to)]() mutable {
                run_passes(*memory, std::move(folder), std::move(to));
            });
        std::lock_guard held(passes.lock);
        passes.thread = std::move(started);
    } catch (const std::system_error& e) {
        std::lock_guard held(passes.lock);
        passes.running = false;
        passes.next.clear();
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
    read_everything_again(*memory);
}

bool search_shows(std::string_view search, std::string_view name) {
    const std::string query = lower_case(trim_white_space(search));
    return query.empty() || lower_case(name).find(query) != std::string::npos;
}

void Library::remember(const fs::path& video) {
    remembered = Entry::read(video, &memory->extents);
    if (!search_shows(search, remembered->name)) search.clear();
}

const Library::Names& Library::names_of(const fs::path& video) {
    if (!names || names->video != video) names = Names{video, recordings::name(video), recordings::display_name(video)};
    return *names;
}

}  // namespace virodada::app::library
