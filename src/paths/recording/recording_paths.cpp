// The next free recording and showing paths and links to the user.

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "base/lines.hpp"
#include "naming/state.hpp"
#include "paths/paths.hpp"
#include "paths/recording/recording_paths.hpp"
#include "base/sys/sys.hpp"
#include "recordings/layout.hpp"

namespace virodada::paths {

namespace {

constexpr const char* kOpener = "xdg-open";
// Debian's package of the opener, named to the user who lacks it.
constexpr const char* kOpenerPackage = "xdg-utils";
// Owner-only access. The umask can take bits away from this mode but never add group or other
// access.
constexpr mode_t kBundleMode = 0700;

// Names of the older flat layout that would clash with a bundle of this stem.
constexpr const char* kFlatSuffixes[] = {
    ".mp4", ".transcript.jsonl", ".txt", ".vtt", ".transcript-job.json",
    ".presentation.json", ".persona-input.json", ".persona-clock.json",
};

// Tests only the flat-layout names and the hidden renders folder. The bundle folder itself is left
// to the mkdir in claim, which tests and reserves it in one step.
Result<bool> candidate_taken(const fs::path& out_dir, const std::string& stem) {
    for (const char* suffix : kFlatSuffixes) {
        if (TRY(path_taken(out_dir / (stem + suffix)))) return true;
    }
    return path_taken(out_dir / ("." + stem + ".mp4.persona-renders"));
}

// mkdir either creates the folder or fails, so of two processes trying the same name just one gets
// it. Its error is passed on unchanged because next_file_at looks for "already exists" in it.
Result<void> claim(const fs::path& bundle, std::chrono::system_clock::time_point now) {
    TRY(sys::mkdir(bundle, kBundleMode));
    if (auto made = recordings::initialize_at(bundle, "video.mp4", now); !made) {
        std::error_code ignored;
        // The folder was created by this call, so it may be removed whole. An error from the
        // removal is dropped in favour of the one that caused it.
        fs::remove_all(bundle, ignored);
        return made;
    }
    return {};
}

// The opener parses options; a relative path starting with "-" must not be
// taken for one.
std::string as_argument(const fs::path& path) {
    // "-a.mp4" becomes "./-a.mp4", which names the same file.
    if (path.native().starts_with("-")) return (fs::path(".") / path).native();
    return path.native();
}

// Success means only that the opener was started, not that it could show the argument. A missing
// program gets its own message; other errors pass through as they are.
Result<void> launch(const std::string& argument) {
    auto started = sys::spawn_detached(kOpener, {argument});
    if (!started && started.error().is_not_found())
        return failf("{} is not installed (package {})", kOpener, kOpenerPackage);
    return started;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The scheme of a link as RFC 3986 spells it, or empty.
std::string scheme_of(std::string_view link) {
    auto colon = link.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string_view scheme = link.substr(0, colon);
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(scheme.front())) return {};
    for (char c : scheme) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    }
    return lower(scheme);
}

}  // namespace

Result<bool> path_taken(const fs::path& path) {
    auto st = sys::lstat(path);
    if (st) return true;
    // Only ENOENT counts as free. Any other failure, such as a folder that may not be searched, is
    // returned as an error, so an unknown state is never reported as a free name.
    if (st.error().os_code() == ENOENT) return false;
    return std::unexpected(std::move(st.error()).add_context(fmt::format("inspect {}", path.string())));
}

Result<fs::path> next_file(const fs::path& out_dir) { return next_file_at(out_dir, std::chrono::system_clock::now()); }

Result<fs::path> next_file_at(const fs::path& out_dir, std::chrono::system_clock::time_point now) {
    // Must come first: the mkdir in claim makes a single level and needs the parent to be there.
    TRY_CTX(make_folder(out_dir), "make the recordings folder");
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 give "202503".
    const std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // The first try has no number, so a second take within the same second gets "-2", and the last
    // try is "-999".
    for (unsigned n = 1; n <= kNameTries; ++n) {
        const std::string stem = n == 1 ? "rec-" + stamp : fmt::format("rec-{}-{}", stamp, n);
        if (TRY(candidate_taken(out_dir, stem))) continue;
        const fs::path bundle = out_dir / stem;
        if (auto claimed = claim(bundle, now); !claimed) {
            // The name is in use, perhaps claimed by another process just now, so the next number
            // is tried. Other errors end the search at once.
            if (claimed.error().is_already_exists()) continue;
            return std::unexpected(std::move(claimed.error()).add_context("create recording folder"));
        }
        return bundle / "video.mp4";
    }
    return failf("no free name for rec-{} in {} after {} tries", stamp, out_dir.string(), kNameTries);
}

Result<recordings::Take> begin_take(const fs::path& out_dir) {
    fs::path video = TRY(next_file(out_dir));
    return recordings::begin_take(video, true);
}

Result<void> open_path(const fs::path& path) {
    std::optional<fs::path> video;
    // stat follows links, so a link to a bundle is treated as the bundle. A folder without a
    // readable index is opened with no name to protect; anything else, even a path that stat fails
    // on, is taken as the video itself.
    if (auto st = sys::stat(path); st && S_ISDIR(st->st_mode)) {
        if (auto index = recordings::layout::read_index(path)) video = path / index->video;
    } else {
        video = path;
    }
    if (video) {
        if (auto kept = naming::state::protect(*video); !kept) {
            linef("virodada: could not preserve recording name before opening: {:#}", kept.error());
            return std::unexpected(std::move(kept.error()).add_context("keep the recording's name before opening it"));
        }
    }
    return launch(as_argument(path));
}

void open_url(std::string_view link) {
    const std::string scheme = scheme_of(link);
    // scheme_of has lowercased the scheme, so "HTTP:" passes here too. A link without a scheme
    // yields an empty string and is refused.
    if (scheme != "https" && scheme != "http") {
        linef("virodada: refusing to open link: {}", link);
        return;
    }
    // No as_argument is needed: a link that got this far starts with a letter, so it cannot be
    // read as an option.
    if (auto opened = launch(std::string(link)); !opened) linef("virodada: cannot open link {}: {:#}", link, opened.error());
}

}  // namespace virodada::paths
