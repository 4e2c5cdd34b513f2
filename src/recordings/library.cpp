#include "recordings/library.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "base/sys/sys.hpp"
#include "recordings/layout.hpp"
#include "recordings/names.hpp"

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

}  // namespace

std::vector<fs::path> list(const fs::path& library) {
    std::vector<fs::path> found;
    auto names = sys::read_dir(library);
    if (!names) return found;
    for (const std::string& entry : *names) {
        if (hidden(entry)) continue;
        const fs::path path = library / entry;
        auto st = sys::lstat(path);
        if (!st) continue;
        fs::path candidate;
        if (S_ISREG(st->st_mode)) {
            if (path.extension() != ".mp4") continue;
            candidate = path;
        } else if (S_ISDIR(st->st_mode)) {
            auto index = layout::read_index(path);
            if (!index) continue;
            candidate = path / index->video;
        } else {
            continue;
        }
        if (regular_file_here(candidate)) found.push_back(std::move(candidate));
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
    if (!is_real_folder(folder) || !layout::has_index(folder)) return std::nullopt;
    auto index = layout::read_index(folder);
    if (index) return std::nullopt;
    Unreadable u{folder, {}, fmt::format("{:#}", index.error())};
    if (regular_file_here(folder / "video.mp4")) {
        u.video = folder / "video.mp4";
    } else if (auto inside = sys::read_dir(folder)) {
        std::vector<fs::path> videos;
        for (const std::string& n : *inside) {
            const fs::path p = folder / n;
            if (!hidden(n) && p.extension() == ".mp4" && regular_file_here(p)) videos.push_back(p);
        }
        if (videos.size() == 1) u.video = videos.front();
    }
    return u;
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
        fs::path dir = index->schema == layout::kSchemaCurrent ? bundle / layout::kDataDirName / "transcript"
                                                               : bundle / "transcript";
        if (is_real_folder(dir)) dirs.push_back(std::move(dir));
    }
    return dirs;
}

fs::path video_for_transcript(const fs::path& transcript_folder, std::string_view stem) {
    const fs::path flat = transcript_folder / (std::string(stem) + ".mp4");
    if (transcript_folder.filename() != "transcript" || !transcript_folder.has_parent_path()) return flat;
    fs::path bundle = transcript_folder.parent_path();
    if (bundle.filename() == layout::kDataDirName && bundle.has_parent_path()) bundle = bundle.parent_path();
    auto index = layout::read_index(bundle);
    if (!index) return flat;
    fs::path video = bundle / index->video;
    if (video.stem().native() != stem) return flat;
    return video;
}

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
