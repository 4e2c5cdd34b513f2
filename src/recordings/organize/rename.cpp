/*
 * Gives a recording its new name by one of two routes, chosen by whether the video already sits in
 * a bundle. For a bundle, the exclusive lease is taken first, then the paths and the transcript
 * job are checked, and only then does the folder move. Any other video is handed to organize,
 * unless its folder holds an index. Either way the caller gets the video's new path back.
 */
#include "recordings/organize/rename.hpp"

#include <sys/stat.h>

#include "recordings/bundle.hpp"
#include "recordings/layout.hpp"
#include "recordings/names.hpp"
#include "recordings/organize/organize.hpp"
#include "base/fsio/fsio.hpp"
#include "transcript/manifest.hpp"
#include "transcript/sidecars.hpp"

namespace virodada::recordings::rename {

namespace {

// lstat does not follow links, so a symlink fails both type tests, even one pointing at a real
// folder or video.
Result<void> require_real(const fs::path& p, bool folder) {
    auto st = TRY(sys::lstat(p));
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return fail("Recording folders and videos must not be symlinks");
    }
    return {};
}

}  // namespace

Result<void> check_transcript_idle(const fs::path& video) {
    namespace manifest = transcript::manifest;
    // Only ENOENT means there is no job. Any other lstat error, or a manifest that fails to load,
    // stops the rename.
    const fs::path path = manifest::SidecarPaths::for_revision(video, 1).manifest;
    if (auto st = sys::lstat(path); !st) {
        if (st.error().os_code() == ENOENT) return {};
        return std::unexpected(std::move(st.error()));
    }
    manifest::Manifest job = TRY(manifest::Manifest::load(path));
    if (manifest::is_active(job.status)) return fail(std::string(organize::kTranscriptBusyMessage));
    return {};
}

Result<fs::path> rename(const fs::path& video, std::string_view new_name) {
    TRY(validate_name(new_name));
    if (layout::root(video)) {
        // Held in a named variable so the lease lasts until rename_locked has returned.
        auto held = TRY(lease(video, true));
        return rename_locked(video, new_name);
    }
    const fs::path folder = transcript::fsio::folder_of(video);
    if (layout::has_index(folder)) {
        return fail("This recording has an unreadable or unsupported index; its files were left unchanged");
    }
    return organize::organize(video, new_name);
}

Result<fs::path> rename_locked(const fs::path& video, std::string_view new_name) {
    TRY(validate_name(new_name));
    auto bundle = layout::root(video);
    if (!bundle) return fail("This older recording needs to be organized before renaming");
    TRY(require_real(*bundle, true));
    TRY(require_real(video, false));
    TRY(check_transcript_idle(video));
    if (!bundle->has_parent_path()) return fail("recording has no library folder");
    const fs::path library = bundle->parent_path();
    const fs::path target = library / std::string(new_name);
    // The unchanged name must return here, because rename_new refuses a target that exists.
    if (target == *bundle) return video;
    TRY_CTX(transcript::fsio::rename_new(*bundle, target), "rename recording folder (existing names are never replaced)");
    organize::step("folder renamed");
    transcript::fsio::sync_dir(target);
    if (video.filename().empty()) return fail("recording has no filename");
    return target / video.filename();
}

}  // namespace virodada::recordings::rename
