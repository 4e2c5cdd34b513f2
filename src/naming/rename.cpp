/*
 * Moves a recording through automatic naming: `admit` writes its title journal as pending, `apply`
 * gives the bundle folder its dated title, and `skip` or `recover` end or undo an attempt. Disk is
 * the shared state: functions that change it load the journal again under the exclusive lease, so
 * a decision made earlier is checked against what is there now. `apply` records both folder names
 * before it renames, then updates the settings, and clears the record last. While that record
 * exists, `recover_locked` can tell from the current folder name which steps to undo.
 */
#include "naming/rename.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/fsio/fsio.hpp"
#include "base/sys/sys.hpp"
#include "base/utf8.hpp"
#include "naming/title.hpp"
#include "recordings/bundle.hpp"
#include "recordings/layout.hpp"
#include "recordings/library.hpp"
#include "recordings/names.hpp"
#include "recordings/organize/organize.hpp"
#include "recordings/organize/rename.hpp"
#include "transcript/identity/identity.hpp"
#include "transcript/manifest.hpp"
#include "transcript/placement.hpp"
#include "transcript/sidecars.hpp"

namespace virodada::naming::state {

namespace {

namespace manifest = transcript::manifest;

// Uses lstat, so a dangling symbolic link still counts as an entry. An error other than "not
// found" goes to the caller, because reading it as "free" could let a name be taken that is in
// use.
Result<bool> entry_exists(const fs::path& p) {
    auto st = sys::lstat(p);
    if (st) return true;
    if (st.error().is_not_found()) return false;
    return std::unexpected(std::move(st.error()));
}

std::string chain(const Error& e) { return fmt::format("{:#}", e); }

Result<void> save_settings(const config::Config& settings, const fs::path& settings_path) {
    return settings.save_to_inner(settings_path, false);
}

}  // namespace

Result<std::string> capture_date(uint64_t created_at_ms) {
    const auto secs = static_cast<std::time_t>(created_at_ms / 1000);
    std::tm tm{};
    // The range test runs first and short-circuits, so a value that `time_t` cannot hold never
    // reaches `localtime_r`; this matters where `time_t` has 32 bits.
    if (created_at_ms / 1000 > uint64_t(std::numeric_limits<std::time_t>::max()) || !localtime_r(&secs, &tm)) {
        return fail("Invalid capture time");
    }
    // `tm` counts years from 1900 and months from 0: a `tm_year` of 125 and a `tm_mon` of 2 print
    // as 2025-03. Milliseconds were dropped by the division, so 1999 ms counts as second 1.
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

Result<void> admit(const fs::path& video) {
    auto held = TRY(recordings::lease(video, true));
    const fs::path path = TRY(file(video));
    // An existing journal is success, not an error, so admitting twice keeps the first status,
    // date and original name.
    if (TRY(entry_exists(path))) return {};
    auto bundle = recordings::layout::root(video);
    if (!bundle) return fail("Missing recording");
    auto index = TRY(recordings::layout::read_index(*bundle));
    if (index.schema != recordings::layout::kSchemaCurrent) {
        return fail("Automatic naming requires a current recording bundle");
    }
    State s;
    s.id = index.id;
    s.original = recordings::name(video);
    s.date = TRY(capture_date(index.created_at_ms));
    s.status = "pending";
    s.model = std::string(kAdmittedModel);
    std::string bytes = TRY(to_json(s));
    return transcript::fsio::write_new_atomic(path, bytes);
}

Result<void> skip(const fs::path& video, std::string_view detail) {
    auto held = TRY(recordings::lease(video, true));
    State s = TRY(load(video));
    // Does nothing, and still succeeds, once the title is generated, skipped or manual, or while a
    // rename is recorded. A late skip therefore cannot overwrite a finished outcome or drop the
    // names recovery needs.
    if (s.status != "pending" || s.journal) return {};
    s.status = "skipped";
    s.detail = std::string(detail);
    return save(video, s);
}

Result<Transcript> transcript(const fs::path& video) {
    auto held = TRY(recordings::lease(video, false));
    return transcript_locked(video);
}

// The caller must already hold a lease; `apply` calls this under its exclusive one, `transcript`
// under a shared one.
Result<Transcript> transcript_locked(const fs::path& video) {
    const fs::path manifest_path = manifest::SidecarPaths::for_revision(video, 1).manifest;
    manifest::Manifest m = TRY(manifest::Manifest::load(manifest_path));
    if (m.status != manifest::Status::complete) return fail("Transcript is not complete");
    if (!transcript::worker::queue::record_belongs_on_path(manifest_path, m)) return fail("Transcript identity changed");
    auto text_path = m.artifact_path(m.job, recordings::transcript_dir(video), ".txt");
    if (!text_path) return fail("No committed text");
    std::string bytes = TRY(read(*text_path, kTranscriptLimit));
    // The digest comes from the bytes just read, not from the manifest, so the returned text and
    // digest belong together. `apply` later compares this digest with the one the title was made
    // from.
    std::string digest = transcript::identity::sha256_hex(bytes);
    const std::string name = text_path->filename().string();
    bool matches = false;
    for (const auto& a : m.artifacts) {
        // Name, hash and size must agree on the same artifact entry; a match spread over two
        // entries does not count.
        if (a.name == name && a.sha256 == digest && a.size_bytes == bytes.size()) matches = true;
    }
    if (!matches) return fail("Transcript digest changed");
    if (!is_valid_utf8(bytes)) return fail("invalid utf-8 sequence in the committed transcript");
    return Transcript{std::move(bytes), std::move(digest)};
}

Result<fs::path> apply(const fs::path& video, std::string_view digest, std::string_view title,
                       std::string_view model, config::Config& settings, const fs::path& settings_path) {
    TRY(inference::validate(title));
    auto held = TRY(recordings::lease(video, true));
    State s = TRY(load(video));
    // Generating the title ran without this lease, so the user may have renamed the recording or
    // another attempt may have finished meanwhile. Either case ends here, before anything is
    // written.
    if (s.status != "pending" || s.journal || recordings::name(video) != s.original) {
        return fail("Naming was superseded");
    }
    Transcript t = TRY(transcript_locked(video));
    if (t.digest != digest) return fail("Transcript changed during naming");
    // With date "2025-03-04_09-05-07" and title "Fix the login form" the folder becomes
    // "2025-03-04_09-05-07 — Fix the login form". The joined name is validated as a whole, since
    // `validate` saw only the title.
    const std::string new_name = s.date + std::string(kTitleSeparator) + std::string(title);
    TRY(recordings::validate_name(new_name));
    auto bundle = recordings::layout::root(video);
    if (!bundle) return fail("Missing recording");
    if (!bundle->has_parent_path()) return fail("Missing library");
    const fs::path target = bundle->parent_path() / new_name;
    if (TRY(entry_exists(target))) return fail("A recording already has this name");

    s.model = std::string(model);
    s.digest = std::string(digest);
    s.title = std::string(title);
    s.journal = Journal{s.original, new_name};
    // Must reach the disk before the rename: without both names in the journal, a crash after the
    // rename would leave nothing to roll back from.
    TRY(save(video, s));
    recordings::organize::step("title journal written");

    const fs::path new_video = target / video.filename();
    auto commit = [&]() -> Result<fs::path> {
        fs::path moved = TRY(recordings::rename::rename_locked(video, new_name));
        if (settings.last_file && *settings.last_file == video) {
            settings.last_file = moved;
            TRY(save_settings(settings, settings_path));
            recordings::organize::step("title settings saved");
        }
        // The journal is cleared on a copy and saved under the moved path, because the data folder
        // has moved with the bundle. Until this save succeeds, the file on disk still describes an
        // unfinished rename.
        State done = s;
        done.status = "generated";
        done.journal.reset();
        TRY(save(moved, done));
        recordings::organize::step("title committed");
        return moved;
    };
    auto committed = commit();
    if (committed) return committed;
    const Error& why = committed.error();
    // A failure may come before or after the folder moved. Finding the video as a regular file at
    // its new place decides which path recovery starts from.
    auto st = sys::lstat(new_video);
    const bool moved = st && S_ISREG(st->st_mode);
    // Calls the locked variant because this function still holds the lease. After a successful
    // rollback the caller gets the original error, not a success.
    auto back = recover_locked(moved ? new_video : video, settings, settings_path);
    if (!back) return fail("Naming did not commit; recovery pending: " + chain(back.error()));
    return std::unexpected(why);
}

Result<fs::path> recover(const fs::path& video, config::Config& settings, const fs::path& settings_path) {
    auto held = TRY(recordings::lease(video, true));
    return recover_locked(video, settings, settings_path);
}

Result<fs::path> recover_locked(const fs::path& video, config::Config& settings, const fs::path& settings_path) {
    State s = TRY(load(video));
    if (!s.journal) return video;
    if (s.status == "manual") return fail("A manual name supersedes this recovery");
    const std::string current = recordings::name(video);
    // The folder must carry one of the two recorded names. A third name means someone renamed it
    // since, and undoing would override that choice.
    if (current != s.journal->old_name && current != s.journal->new_name) {
        return fail("External rename supersedes automatic recovery");
    }
    const fs::path bundle = video.parent_path();
    if (!bundle.has_parent_path()) return fail("Missing library");
    const fs::path library = bundle.parent_path();
    const fs::path old_video = library / s.journal->old_name / video.filename();
    const fs::path new_video = library / s.journal->new_name / video.filename();
    // If the folder still has its old name, the attempt stopped before the rename, or an earlier
    // recovery already undid it; only the remaining steps run then.
    if (current == s.journal->new_name) {
        TRY(recordings::rename::rename_locked(video, s.journal->old_name));
        recordings::organize::step("title rename undone");
    }
    if (settings.last_file && *settings.last_file == new_video) {
        settings.last_file = old_video;
        TRY(save_settings(settings, settings_path));
    } else {
        // Covers a retry: an earlier recovery set `last_file` back in memory but failed to save
        // it, so memory holds the old path while the file still holds the new one. Settings
        // pointing at some other recording are left alone.
        config::Config on_disk = TRY(config::Config::load_at(settings_path));
        if (on_disk.last_file && *on_disk.last_file == new_video && settings.last_file &&
            *settings.last_file == old_video) {
            TRY(save_settings(settings, settings_path));
        }
    }
    // Clearing the journal comes last, so a failure in any step above leaves it in place and the
    // next call can resume. The status returns to pending, which lets `apply` try again.
    s.status = "pending";
    s.journal.reset();
    TRY(save(old_video, s));
    return old_video;
}

}  // namespace virodada::naming::state
