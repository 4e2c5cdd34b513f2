/*
 * Decides whether a transcript job manifest belongs to the recording it lies beside, and finds and
 * loads such manifests. Candidates gathered by file name are loaded one at a time, and the name,
 * the job and the recorded source path are then compared with what is on disk. The lookup also
 * runs the other way, from a recording and a job to the manifest, and ends in the same ownership
 * check. The functions share no state.
 */
#include "transcript/placement.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "base/fsio/fsio.hpp"
#include "base/lines.hpp"
#include "base/sys/sys.hpp"
#include "base/utf8.hpp"
#include "recordings/library.hpp"

namespace virodada::transcript::worker::queue {

namespace {

using identity::stem_is_safe;
using identity::stem_of;
using identity::utf8_prefix;

Result<fs::path> canonical_of(const fs::path& p) { return sys::realpath(p); }

void print_source_error(const fs::path& manifest_path, const fs::path& video, const Error& e) {
    linef("virodada: transcript manifest {} source {}: {:#}; left unchanged", manifest_path.string(), video.string(),
          e);
}

}  // namespace

// The job must be the stem, a dash and the first 12 characters of the source's SHA-256: stem talk
// and a hash starting 0123456789abcdef give talk-0123456789ab. Two different contents recorded
// under one stem therefore have different jobs.
bool job_matches_record(std::string_view job, const Manifest& m) {
    if (m.job != job) return false;
    auto stem = stem_of(job);
    if (!stem) return false;
    return job == fmt::format("{}-{}", *stem, utf8_prefix(m.source.sha256, 12));
}

std::optional<Error> require_sibling_source(const fs::path& path, const RecordingIdentity& id) {
    const fs::path parent = fsio::folder_of(path);
    auto folder = canonical_of(parent);
    if (!folder) return std::move(folder).error();
    if (!path.has_filename()) return Error("recording has no name");
    // Only the folder is resolved; the file name is added as it stands, so a link in the last part
    // of the path is not followed before the comparison.
    if (*folder / path.filename() != id.path) return Error("recording source must be a regular sibling in the save folder");
    auto st = sys::lstat(path);
    // A failed lstat passes, so a recording that is gone is no error here; record_belongs_on_path
    // handles that case itself.
    if (st && !S_ISREG(st->st_mode)) return Error("recording source must be a regular file, not a symlink");
    return std::nullopt;
}

bool record_belongs_on_path(const fs::path& manifest_path, const Manifest& m) {
    const std::string name = manifest_path.filename().native();
    // A name that is just the suffix is refused, so the stem cut off below has at least one byte.
    if (!is_valid_utf8(name) || name.size() <= kManifestSuffix.size() || !name.ends_with(kManifestSuffix)) return false;
    const std::string stem = name.substr(0, name.size() - kManifestSuffix.size());
    if (!stem_is_safe(stem)) return false;
    auto job_stem = stem_of(m.job);
    // File name, job and source hash must all agree before the recording itself is looked up.
    if (!job_stem || *job_stem != stem || !job_matches_record(m.job, m)) return false;
    const fs::path folder = fsio::folder_of(manifest_path);
    const fs::path video = recordings::video_for_transcript(folder, stem);
    if (require_sibling_source(video, m.source)) return false;
    auto st = sys::lstat(video);
    if (!st) {
        if (st.error().os_code() == ENOENT) {
            // The manifest of a deleted recording is still recognised.
            auto canon = canonical_of(folder);
            return canon && recordings::video_for_transcript(*canon, stem) == m.source.path;
        }
        // Any error other than ENOENT leaves it unknown whether the recording exists, so the
        // manifest is not accepted.
        print_source_error(manifest_path, video, st.error());
        return false;
    }
    auto canon = canonical_of(video);
    if (!canon) {
        print_source_error(manifest_path, video, canon.error());
        return false;
    }
    if (*canon != m.source.path) {
        linef("virodada: transcript manifest {} is for {}, not {}; left unchanged", manifest_path.string(),
              m.source.path.string(), canon->string());
        return false;
    }
    return true;
}

std::optional<Manifest> load_if_regular(const fs::path& path) {
    // The lambda joins the lstat, file type and load errors into one Result, so a single message
    // below covers them.
    auto loaded = [&]() -> Result<Manifest> {
        auto st = TRY(sys::lstat(path));
        if (!S_ISREG(st.st_mode)) return fail("not a regular file (left in place)");
        return Manifest::load(path);
    }();
    if (!loaded) {
        linef("virodada: transcript manifest {}: {:#}", path.string(), loaded.error());
        return std::nullopt;
    }
    return std::move(*loaded);
}

Result<std::pair<fs::path, Manifest>> load_for_job(const fs::path& recording, std::string_view job) {
    auto stem = stem_of(job);
    const fs::path dir = recordings::transcript_dir(recording);
    // The recording path is rebuilt from the job's stem and must come out identical, which ties
    // both arguments together before the disk is read.
    if (!stem || recordings::video_for_transcript(dir, *stem) != recording) {
        return failf("recording path does not match transcript job {}", job);
    }
    fs::path path = dir / (*stem + std::string(kManifestSuffix));
    auto st = TRY(sys::lstat(path));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file (left in place)");
    Manifest m = TRY(Manifest::load(path));
    // The first check uses the job stored in the manifest, the second the job asked for. Both are
    // needed: jobs with the same stem but different hashes share one manifest file name.
    if (!record_belongs_on_path(path, m) || !job_matches_record(job, m)) {
        return failf("transcript record does not belong to {}", recording.native());
    }
    return std::pair{std::move(path), std::move(m)};
}

std::vector<fs::path> manifest_paths(const std::vector<fs::path>& transcript_folders) {
    std::vector<fs::path> out;
    for (const fs::path& folder : transcript_folders) {
        auto names = sys::read_dir(folder);
        // A folder that cannot be read is skipped, and the others are still listed.
        if (!names) continue;
        for (const std::string& n : *names) {
            // The suffix is tested on a copy made valid UTF-8, but the path returned keeps the
            // name's own bytes so that it still opens the file.
            const std::string shown = replace_invalid_utf8(n);
            if (shown.size() > 19 && shown.ends_with(kManifestSuffix)) out.push_back(folder / n);
        }
    }
    return out;
}

}  // namespace virodada::transcript::worker::queue
