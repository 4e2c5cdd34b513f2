/*
 * Sorts the entries of a library folder into flat videos, bundles and things that are neither, and
 * maps between a video and its transcript folder. what_is applies the rules to one path with
 * lstat, so a symbolic link there counts as neither file nor folder; classify adds the hidden-name
 * rule, and describe adds the progress of a take still being recorded. list and unreadable go over
 * a folder's entries, while read_entry and read_video report one recording in full. The transcript
 * functions look the bundle's index up themselves. Nothing is remembered between calls, but a
 * caller may pass an ExtentCache to save repeated walks.
 */
#include "recordings/library.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "base/sys/sys.hpp"
#include "recordings/layout.hpp"
#include "recordings/names.hpp"
#include "native/core/mp4_extent.hpp"

namespace virodada::recordings {

namespace {

bool regular_file_here(const fs::path& p) {
    auto st = sys::lstat(p);
    return st && S_ISREG(st->st_mode);
}

bool is_real_folder(const fs::path& p) {
    auto st = sys::lstat(p);
    return st && S_ISDIR(st->st_mode);
}

bool hidden(const std::string& name) { return replace_invalid_utf8(name).starts_with("."); }

// The video of a bundle whose index cannot be read: its "video.mp4", else
// its one ".mp4" file, else none.
fs::path guessed_video(const fs::path& folder) {
    // A folder or link called "video.mp4" does not count, and the search then goes on through the
    // other names.
    if (regular_file_here(folder / "video.mp4")) return folder / "video.mp4";
    std::vector<fs::path> videos;
    for (const std::string& n : sys::read_dir(folder).value_or(std::vector<std::string>{})) {
        const fs::path p = folder / n;
        if (!hidden(n) && p.extension() == ".mp4" && regular_file_here(p)) videos.push_back(p);
    }
    // With two or more candidates nothing tells which one is the recording, so the path stays
    // empty rather than naming a wrong one.
    return videos.size() == 1 ? videos.front() : fs::path();
}

// The one place the rules for an entry of a library folder are said,
// but for its name.
Found what_is(const fs::path& path) {
    Found f;
    auto st = sys::lstat(path);
    if (!st) return f;
    if (S_ISREG(st->st_mode)) {
        if (path.extension() != ".mp4") return f;
        f.kind = Found::Kind::flat;
        f.video = path;
        f.video_mark = mark_of(*st);
        return f;
    }
    if (!S_ISDIR(st->st_mode)) return f;
    auto index = layout::read_index(path);
    if (!index) {
        // A failed read means one of two things: with an index file present the bundle is damaged
        // and gets reported, without one this is an ordinary folder and stays Kind::none.
        if (!layout::has_index(path)) return f;
        f.kind = Found::Kind::unreadable;
        f.reason = fmt::format("{:#}", index.error());
        f.video = guessed_video(path);
        return f;
    }
    // Must come before the next line, which moves the index into f; from then on the name is
    // reached through f.index.
    f.video = path / index->video;
    f.index = std::move(*index);
    auto video = sys::lstat(f.video);
    if (video && S_ISREG(video->st_mode)) {
        f.kind = Found::Kind::bundle;
        f.video_mark = mark_of(*video);
    } else if (video) {
        // A FIFO, a device, a folder or a link at the video's name is never
        // opened (a FIFO would wait for a writer), but the bundle is listed,
        // so the user sees it and can remove it.
        f.kind = Found::Kind::unreadable;
        f.fault = Found::Fault::video;
        f.reason = fmt::format("{} is {}, not a regular file", f.index->video, sys::file_kind(video->st_mode));
        f.video.clear();
    } else {
        f.kind = Found::Kind::empty;
    }
    return f;
}

Found classify(const fs::path& path) {
    if (hidden(path.filename().native())) return Found{};
    return what_is(path);
}

// What the library shows of a take still saying "recording": how long it
// plays so far, unless its video is past any take's bounds.
void describe(Found& f, media::ExtentCache* extents) {
    if (!f.index || f.index->state != layout::kStateRecording) return;
    f.recorder = who_records(*f.index);
    // An empty bundle has no mark, so there is no file to walk; the recorder set just above is
    // still reported.
    if (!f.video_mark) return;
    auto extent = extents ? extents->read(f.video) : media::read_extent(f.video);
    // Rounded down to whole milliseconds: 1234567 microseconds give 1234.
    if (extent && extent->video_end_us) f.so_far_ms = uint64_t(*extent->video_end_us) / 1000;
    // Only this kind of error changes what the entry is. After any other failed read the bundle
    // keeps its kind and merely lacks so_far_ms.
    if (!extent && extent.error().kind() == media::kPastAnyTake) {
        f.kind = Found::Kind::unreadable;
        f.fault = Found::Fault::video;
        f.reason = fmt::format("{:#}", extent.error());
    }
}

}  // namespace

Found read_entry(const fs::path& path, media::ExtentCache* extents) {
    Found f = classify(path);
    describe(f, extents);
    return f;
}

Found read_video(const fs::path& video, media::ExtentCache* extents) {
    if (video.has_parent_path() && video.has_filename()) {
        // Calls what_is and not classify, so a video asked for by its path is matched to its
        // bundle even when the folder's name starts with a dot.
        Found f = what_is(video.parent_path());
        // The paths are compared as written, without resolving links, so `video` must be spelled
        // as its folder plus the name in the index. Another video lying in the same bundle folder
        // fails this test and is treated as flat.
        if ((f.kind == Found::Kind::bundle || f.kind == Found::Kind::empty) && f.video == video) {
            describe(f, extents);
            return f;
        }
    }
    Found f;
    auto st = sys::lstat(video);
    f.kind = Found::Kind::flat;
    f.video = video;
    // A path with no regular file at it is still returned as flat; the absent mark is how a caller
    // can tell.
    if (st && S_ISREG(st->st_mode)) f.video_mark = mark_of(*st);
    return f;
}

std::vector<fs::path> list(const fs::path& library) {
    std::vector<fs::path> found;
    auto names = sys::read_dir(library);
    if (!names) return found;
    for (const std::string& entry : *names) {
        Found f = classify(library / entry);
        if (f.kind == Found::Kind::flat || f.kind == Found::Kind::bundle) found.push_back(std::move(f.video));
    }
    // path::compare goes component by component, bytes as unsigned values.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) > 0; });
    return found;
}

std::vector<Unreadable> unreadable(const fs::path& library) {
    std::vector<Unreadable> found;
    auto names = sys::read_dir(library);
    if (!names) return found;
    for (const std::string& entry : *names) {
        if (hidden(entry)) continue;
        if (auto u = unreadable_bundle(library / entry)) found.push_back(std::move(*u));
    }
    std::sort(found.begin(), found.end(),
              [](const Unreadable& a, const Unreadable& b) { return a.folder.compare(b.folder) > 0; });
    return found;
}

std::optional<Unreadable> unreadable_bundle(const fs::path& folder) {
    if (!is_real_folder(folder)) return std::nullopt;
    Found f = classify(folder);
    // `fault` starts out as index, so it means something only together with Kind::unreadable.
    // Bundles whose video is at fault are left out here.
    if (f.kind != Found::Kind::unreadable || f.fault != Found::Fault::index) return std::nullopt;
    return Unreadable{folder, std::move(f.video), std::move(f.reason)};
}

fs::path transcript_dir(const fs::path& video) {
    if (auto data = layout::data_dir(video)) return *data / "transcript";
    fs::path parent = video.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::vector<fs::path> transcript_dirs(const fs::path& library) {
    std::vector<fs::path> dirs{library};
    auto names = sys::read_dir(library);
    if (!names) return dirs;
    for (const std::string& entry : *names) {
        if (hidden(entry)) continue;
        const fs::path bundle = library / entry;
        if (!is_real_folder(bundle)) continue;
        auto index = layout::read_index(bundle);
        if (!index) continue;
        // The schema decides the place: a bundle "Talk" has "Talk/.virodada/transcript" in the
        // current layout and "Talk/transcript" in the first one.
        fs::path dir = index->schema == layout::kSchemaCurrent ? bundle / layout::kDataDirName / "transcript"
                                                               : bundle / "transcript";
        if (is_real_folder(dir)) dirs.push_back(std::move(dir));
    }
    return dirs;
}

// Walks up from the transcript folder to the bundle. For "Talk/.virodada/transcript" and stem "a",
// the parent is the data folder, so one more step up gives "Talk"; if its index names "a.mp4" the
// answer is "Talk/a.mp4". Each check that fails gives the flat answer, the stem plus ".mp4" in the
// folder itself.
fs::path video_for_transcript(const fs::path& transcript_folder, std::string_view stem) {
    const fs::path flat = transcript_folder / (std::string(stem) + ".mp4");
    if (transcript_folder.filename() != "transcript" || !transcript_folder.has_parent_path()) return flat;
    fs::path bundle = transcript_folder.parent_path();
    if (bundle.filename() == layout::kDataDirName && bundle.has_parent_path()) bundle = bundle.parent_path();
    auto index = layout::read_index(bundle);
    if (!index) return flat;
    fs::path video = bundle / index->video;
    // The index names one video; files with another stem must not be credited to it.
    if (video.stem().native() != stem) return flat;
    return video;
}

// For "Talk/.virodada/transcript", "a.txt" becomes "Talk/a.txt" while "a.vtt" stays in the
// transcript folder. The index is read only once the file name and both folder names fit, and its
// schema has the last word.
fs::path transcript_artifact_path(const fs::path& transcript_folder, std::string_view file_name) {
    const fs::path in_folder = transcript_folder / std::string(file_name);
    if (!file_name.ends_with(".txt") || transcript_folder.filename() != "transcript") return in_folder;
    const fs::path data = transcript_folder.parent_path();
    if (data.filename() != layout::kDataDirName || !data.has_parent_path()) return in_folder;
    const fs::path bundle = data.parent_path();
    auto index = layout::read_index(bundle);
    if (!index || index->schema != layout::kSchemaCurrent) return in_folder;
    return bundle / std::string(file_name);
}

}  // namespace virodada::recordings
