#include "app/library/state.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/lines.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "native/writer/fragments.hpp"
#include "recordings/bundle.hpp"
#include "recordings/library.hpp"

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

std::string detail(const fs::path& video, const recordings::layout::Index* index) {
    std::optional<SysTime> t = index ? created(*index) : modified(video);
    std::string out = date_part(t);
    if (index && index->duration_ms) {
        uint64_t ms = *index->duration_ms;
        out += fmt::format(" · {}:{:02}", ms / 60000, (ms / 1000) % 60);
    }
    return out;
}

}  // namespace presentation

namespace {

// A take that still says "recording" while nobody holds its lease was
// ended by a kill or a power cut. Under the exclusive lease its file is cut
// back to its whole fragments and its index finished with what they hold,
// so the take does not say "recording" for ever.
void settle_stale_take(const fs::path& video, recordings::layout::Index& index) {
    if (index.duration_ms || index.state != recordings::layout::kStateRecording) return;
    auto held = recordings::lease(video, true);
    if (!held || !*held) return;
    if (!media::cut_to_whole_fragments(video.string())) return;
    auto end = media::video_end_us(video.string());
    if (!end || *end <= 0) return;
    const uint64_t us = uint64_t(*end);
    if (auto settled = recordings::settle_abandoned(video, **held, us / 1'000'000, uint32_t(us % 1'000'000) * 1000);
        !settled) {
        linef("virodada: could not finish the index of {}: {:#}", video.string(), settled.error());
    }
    index.duration_ms = us / 1000;
}

}  // namespace

Entry Entry::read(const fs::path& video) {
    std::optional<recordings::layout::Index> index;
    if (video.has_parent_path()) {
        if (auto read = recordings::layout::read_index(video.parent_path());
            read && read->video == video.filename().native()) {
            index = std::move(*read);
            settle_stale_take(video, *index);
        }
    }
    Entry e;
    e.path = video;
    const fs::path folder = video.parent_path().filename();
    if (index && !folder.empty()) {
        e.name = replace_invalid_utf8(folder.native());
    } else {
        e.name = replace_invalid_utf8(video.stem().native());
    }
    e.detail = presentation::detail(video, index ? &*index : nullptr);
    if (index) e.id = index->id;
    return e;
}

Entries scan_folder(const fs::path& folder) {
    std::vector<fs::path> videos = recordings::list(folder);
    if (videos.size() >= 2) {
        // Each time is read once; the sort works on the keys.
        struct Keyed {
            std::optional<SysTime> time;
            size_t at;
        };
        std::vector<Keyed> keys;
        keys.reserve(videos.size());
        for (size_t i = 0; i < videos.size(); ++i) keys.push_back({modified(videos[i]), i});
        std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
            if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
            if (a.time && *a.time != *b.time) return *a.time > *b.time;
            return a.at < b.at;
        });
        std::vector<fs::path> sorted;
        sorted.reserve(videos.size());
        for (const auto& k : keys) sorted.push_back(std::move(videos[k.at]));
        videos = std::move(sorted);
    }
    Entries out;
    out.reserve(videos.size());
    for (const auto& v : videos) out.push_back(Entry::read(v));
    // A bundle whose index cannot be read is still the user's recording:
    // listed after the others with its folder and the reason, never hidden.
    for (const auto& u : recordings::unreadable(folder)) {
        Entry e;
        e.path = u.video.empty() ? u.folder : u.video;
        e.name = replace_invalid_utf8(u.folder.filename().native());
        e.detail = fmt::format("{} {}: {}", kUnreadable, replace_invalid_utf8(u.folder.native()), u.reason);
        out.push_back(std::move(e));
    }
    return out;
}

Result<ScanReceiver> start_scan(fs::path folder) {
    auto [tx, rx] = Channel<Entries>::make(1);
    try {
        // Nobody waits for the thread: a dropped scan's result goes nowhere.
        spawn_named(kScanThread, [tx = std::move(tx), folder = std::move(folder)]() mutable {
            (void)tx.send(scan_folder(folder));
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
}

void Library::remember(const fs::path& video) { remembered = Entry::read(video); }

}  // namespace virodada::app::library
