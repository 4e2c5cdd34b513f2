/*
 * Turns a flat video and the files that go with it into a bundle folder, by renames that can be
 * undone. organize plans the moves under the library lock, builds a staging folder with an index
 * and a journal, moves the files in, and then renames the staging folder to its final name. If a
 * move fails, rollback uses the journal to put the files back; recover_imports does the same for
 * staging folders left by an interrupted run. The order matters: the journal must be written
 * before the first move, since rollback can't work without it. destination is the shared rule for
 * which file goes where, used both to plan moves and to check a journal.
 */
#include "recordings/organize/organize.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/sys/small_file.hpp"
#include "base/utf8.hpp"
#include "recordings/bundle.hpp"
#include "recordings/layout.hpp"
#include "recordings/names.hpp"
#include "recordings/organize/rename.hpp"
#include "base/json.hpp"
#include "base/fsio/fsio.hpp"

namespace virodada::recordings::organize {

namespace {

namespace fsio = transcript::fsio;
using nlohmann::ordered_json;

constexpr mode_t kStagingMode = 0700;
constexpr mode_t kLockMode = 0600;
constexpr const char* kSubfolders[] = {"transcript", "metadata", "renders"};

// Guards `hook`, which set_step_hook may replace while another thread is in step.
std::mutex hook_mutex;
StepHook hook;

struct Suffix {
    std::string_view text;
    std::string_view folder;  // "" for the plain-text transcript
};

// Matched against the whole rest of a file name after the video's stem and an optional revision
// part, so the order of the rows doesn't matter.
constexpr Suffix kSuffixes[] = {
    {".transcript.jsonl", "transcript"}, {".transcript-job.json", "transcript"},
    {".vtt", "transcript"},              {".txt", ""},
    {".presentation.json", "metadata"},  {".persona-input.json", "metadata"},
    {".persona-clock.json", "metadata"},
};

std::string render_folder(std::string_view schema) {
    return schema == layout::kSchemaCurrent ? ".virodada/renders" : "renders";
}

// A revision part ".r<n>" with n a 32-bit number of at least 2; returns the
// rest after it.
std::optional<std::string_view> after_revision(std::string_view rest) {
    // ".r2.txt" gives ".txt" and ".r+3.vtt" gives ".vtt". ".r1.txt" is refused for being below 2,
    // and ".r4294967296.txt" because it doesn't fit in 32 bits.
    if (!rest.starts_with(".r")) return std::nullopt;
    std::string_view digits = rest.substr(2);
    auto dot = digits.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view number = digits.substr(0, dot);
    // std::from_chars takes no leading plus sign, so it is removed first; a plus sign alone then
    // leaves an empty number and is refused.
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // The end check refuses digits followed by something else, as in ".r2x.txt", where from_chars
    // would stop at the "x" and still report success.
    if (ec != std::errc() || end != number.data() + number.size() || n < 2) return std::nullopt;
    return digits.substr(dot);
}

std::string hex_nanos(std::chrono::nanoseconds ns) { return fmt::format("{:x}", static_cast<uint64_t>(ns.count())); }

// A file of another flat video with a longer stem claims `entry` first:
// "Talk.r2.txt" belongs to "Talk.r2.mp4", not to "Talk.mp4".
bool claimed_by_longer(const std::string& video, const std::string& entry, const std::vector<std::string>& videos,
                       const fs::path& library) {
    const std::string_view stem = std::string_view(video).substr(0, video.size() - 4);
    for (const std::string& other : videos) {
        if (other == video || other.size() <= video.size() || !other.starts_with(stem)) continue;
        // A longer stem is not enough: the other video must also have a place for this entry by
        // the same rules.
        if (!destination(other, entry, layout::kSchemaCurrent)) continue;
        // Only a regular file can claim the entry; a folder or link with such a name can't.
        if (auto st = sys::lstat(library / other); st && S_ISREG(st->st_mode)) return true;
    }
    return false;
}

Result<void> sync_folder(const fs::path& folder) {
    sys::Fd fd = TRY(sys::open(folder, O_RDONLY | O_DIRECTORY));
    return sys::fsync(fd.get());
}

Result<bool> is_empty_folder(const fs::path& p) {
    auto names = TRY(sys::read_dir(p));
    return names.empty();
}

// Holds the lock of every render attempt in a flat render store.
Result<void> lock_render_attempts(const fs::path& store, std::vector<sys::Fd>& held) {
    // Stops at the first entry that isn't a folder with a lock it can take, which makes the whole
    // plan fail before anything is moved.
    for (const std::string& attempt : TRY(sys::read_dir(store))) {
        auto st = TRY(sys::lstat(store / attempt));
        if (!S_ISDIR(st.st_mode)) return fail("Unexpected entry in persona renders; left unchanged");
        sys::Fd fd = TRY(sys::open(store / attempt / ".lock", O_RDWR | O_NOFOLLOW | O_NONBLOCK));
        auto lock_st = TRY(sys::fstat(fd.get()));
        if (!S_ISREG(lock_st.st_mode) || !sys::flock(fd.get(), LOCK_EX | LOCK_NB)) {
            return fail("A persona render is active. Wait before renaming this recording.");
        }
        // A flock lasts as long as its open descriptor, so the caller must keep `held` alive until
        // the store has been moved.
        held.push_back(std::move(fd));
    }
    return {};
}

Result<std::vector<Move>> plan_moves(const fs::path& library, const std::string& video, std::vector<sys::Fd>& held) {
    std::vector<std::string> names = TRY(sys::read_dir(library));
    std::vector<std::string> videos;
    for (const std::string& n : names) {
        if (n.ends_with(".mp4") && is_valid_utf8(n)) videos.push_back(n);
    }
    std::vector<Move> moves;
    for (const std::string& entry : names) {
        // Names go into the JSON journal, which holds only UTF-8, so other entries stay where they
        // are.
        if (!is_valid_utf8(entry)) continue;
        auto to = destination(video, entry, layout::kSchemaCurrent);
        if (!to || claimed_by_longer(video, entry, videos, library)) continue;
        const fs::path path = library / entry;
        auto st = TRY(sys::lstat(path));
        // A folder is accepted only as the render store, and its attempts are locked at once. A
        // link, or a folder at the name of a transcript file, ends the plan with an error.
        if (S_ISDIR(st.st_mode) && *to == render_folder(layout::kSchemaCurrent)) {
            TRY(lock_render_attempts(path, held));
        } else if (!S_ISREG(st.st_mode)) {
            return failf("Associated files must be regular files; {} was left unchanged", path.native());
        }
        moves.push_back(Move{entry, *to});
    }
    // The system lists names in no set order; sorting makes the moves and the journal the same for
    // the same files.
    std::sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) { return a.from < b.from; });
    return moves;
}

// Fills the staging folder without touching the recording, so organize may simply delete the
// folder if a step here fails.
Result<void> prepare(const fs::path& staging, const fs::path& video, const Journal& journal) {
    TRY(initialize(staging, journal.video));
    step("staging initialized");
    layout::Index index = TRY(layout::read_index(staging));
    index.state = layout::kStateImported;
    index.video_bytes = static_cast<uint64_t>(TRY(sys::stat(video)).st_size);
    // Marks the folder as an import from this library: recover_imports passes over staging folders
    // without this field or with another parent folder in it.
    index.legacy_origin = video;
    TRY(fsio::write_atomic(staging / layout::kDataDirName / layout::kIndexName, TRY(layout::to_json(index))));
    step("index imported");
    // Comes last, so that a journal on disk means the index beside it is already complete.
    TRY(fsio::write_new_atomic(staging / kJournalName, TRY(to_json(journal))));
    step("journal written");
    return {};
}

Result<void> perform(const fs::path& library, const fs::path& staging, const fs::path& target, const Journal& journal) {
    for (const Move& move : journal.moves) {
        if (move.to == render_folder(layout::kSchemaCurrent)) {
            // The store is renamed to this very name, and the target of the rename has to be free,
            // so the empty folder made by initialize goes first. rmdir fails if it holds anything.
            TRY(sys::rmdir(staging / move.to));
            step("renders folder removed");
        }
        TRY(fsio::rename_new(library / move.from, staging / move.to));
        step(fmt::format("moved {}", move.from));
    }
    // Until this rename the bundle exists only under its staging name, so the library gets it
    // under the new name in one step, with its files already inside.
    TRY(fsio::rename_new(staging, target));
    step("staging published");
    return {};
}

Result<Journal> read_journal(const fs::path& staging) {
    auto bytes = sys::read_small_file(staging / kJournalName, kJournalLimit);
    // Errors that carry a kind are replaced by one plain message. Those without one pass through
    // unchanged, so that recover_imports can still ask whether the journal was simply not found.
    if (!bytes && !bytes.error().kind().empty()) return fail("invalid organization journal");
    return journal_from_json(TRY(std::move(bytes)));
}

}  // namespace

void set_step_hook(StepHook h) {
    std::lock_guard lock(hook_mutex);
    hook = std::move(h);
}

// Copies the hook under the lock and calls it outside, so a hook may itself call set_step_hook
// without waiting forever on the mutex.
void step(std::string_view name) {
    StepHook h;
    {
        std::lock_guard lock(hook_mutex);
        h = hook;
    }
    if (h) h(name);
}

Result<std::string> to_json(const Journal& journal) {
    ordered_json out = ordered_json::object();
    out["video"] = journal.video;
    out["moves"] = ordered_json::array();
    for (const Move& m : journal.moves) {
        ordered_json item = ordered_json::object();
        item["from"] = m.from;
        item["to"] = m.to;
        out["moves"].push_back(std::move(item));
    }
    // dump throws on text that isn't valid UTF-8; here that becomes an ordinary error result.
    try {
        return out.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(virodada::json::error_text(e));
    }
}

// Checks the form only. Whether the moves fit the video is decided in rollback, which works each
// destination out again.
Result<Journal> journal_from_json(std::string_view bytes) {
    auto doc = TRY(virodada::json::parse_strict(bytes));
    if (!doc.is_object()) return fail("invalid type: expected an organization journal object");
    Journal journal;
    journal.video = TRY(virodada::json::req_string(doc, "video"));
    const auto* moves = TRY(virodada::json::opt_array(doc, "moves", true));
    for (const auto& item : *moves) {
        if (!item.is_object()) return fail("invalid type: expected a move object");
        Move m;
        m.from = TRY(virodada::json::req_string(item, "from"));
        m.to = TRY(virodada::json::req_string(item, "to"));
        journal.moves.push_back(std::move(m));
    }
    return journal;
}

// For video "Talk.mp4" and entry "Talk.r2.vtt" the rest is ".r2.vtt", then ".vtt", which gives
// ".virodada/transcript/Talk.r2.vtt" in the current layout and "transcript/Talk.r2.vtt" in the
// first. "Talk 2.vtt" leaves " 2.vtt", which matches no suffix, so it isn't part of this
// recording.
std::optional<std::string> destination(std::string_view video, std::string_view entry, std::string_view schema) {
    const bool current = schema == layout::kSchemaCurrent;
    if (entry == video) return std::string(entry);
    if (entry == fmt::format(".{}.persona-renders", video)) return render_folder(schema);
    if (!video.ends_with(".mp4")) return std::nullopt;
    const std::string_view stem = video.substr(0, video.size() - 4);
    if (!entry.starts_with(stem)) return std::nullopt;
    std::string_view rest = entry.substr(stem.size());
    if (auto after = after_revision(rest)) rest = *after;
    for (const Suffix& s : kSuffixes) {
        if (rest != s.text) continue;
        // Plain text sits beside the video in the current layout but with the other transcripts in
        // the first.
        if (s.folder.empty()) return current ? std::string(entry) : fmt::format("transcript/{}", entry);
        return current ? fmt::format(".virodada/{}/{}", s.folder, entry) : fmt::format("{}/{}", s.folder, entry);
    }
    return std::nullopt;
}

LibraryLock::~LibraryLock() {
    // A lock that was moved from has no descriptor left to unlock. Unlocking by hand frees the
    // lock even if a duplicate of the descriptor is still open elsewhere, which closing alone
    // would not.
    if (fd_.valid()) (void)sys::flock(fd_.get(), LOCK_UN);
}

Result<LibraryLock> lock_library(const fs::path& library) {
    auto opened = sys::open(library / kLibraryLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kLockMode);
    // Linux refuses to open a folder for writing before we could look at it.
    if (!opened && opened.error().os_code() == EISDIR) return fail("library lock is not a regular file");
    sys::Fd fd = TRY(std::move(opened));
    auto st = TRY(sys::fstat(fd.get()));
    // Checked on the open descriptor, so the file tested is the one that gets locked. LOCK_NB
    // makes a busy library fail at once instead of waiting.
    if (!S_ISREG(st.st_mode)) return fail("library lock is not a regular file");
    if (!sys::flock(fd.get(), LOCK_EX | LOCK_NB)) return fail(std::string(kLibraryBusyMessage));
    return LibraryLock(std::move(fd));
}

Result<fs::path> organize(const fs::path& video_in, std::string_view new_name) {
    TRY(validate_name(new_name));
    if (!video_in.has_parent_path()) return fail("video has no folder");
    // The resolved folder ends up in the index as part of legacy_origin, and recover_imports
    // compares it with the library's resolved path; an unresolved one would not match.
    const fs::path library = TRY(sys::realpath(video_in.parent_path()));
    if (video_in.filename().empty()) return fail("video has no name");
    const std::string video_name = video_in.filename().native();
    const fs::path video = library / video_name;
    if (!S_ISREG(TRY(sys::lstat(video)).st_mode)) return fail("Video must be a regular file");

    LibraryLock lock = TRY(lock_library(library));
    const fs::path target = library / std::string(new_name);
    // lstat also sees a dangling link, which takes the name as well. Only ENOENT shows that the
    // name is free; any other error is returned rather than read as "free".
    if (auto st = sys::lstat(target); st) {
        return failf("A recording named {} already exists", new_name);
    } else if (st.error().os_code() != ENOENT) {
        return std::unexpected(std::move(st.error()));
    }
    TRY(rename::check_transcript_idle(video));
    if (!is_valid_utf8(video_name)) return fail("video name must be UTF-8");
    // Declared here so that the render locks last until organize returns, through the moves and a
    // possible rollback.
    std::vector<sys::Fd> render_locks;
    Journal journal{video_name, TRY(plan_moves(library, video_name, render_locks))};

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // hex_nanos casts the count to an unsigned number, so a time before the epoch has to be
    // refused first. One second after it would give "3b9aca00".
    if (since_epoch < std::chrono::system_clock::duration::zero()) return fail("system clock is set before the Unix epoch");
    const fs::path staging =
        library / fmt::format("{}{}", kStagingPrefix, hex_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)));
    // mkdir fails if the name is taken, so a staging folder is never shared with an earlier run.
    TRY(sys::mkdir(staging, kStagingMode));
    step("staging folder created");

    if (auto prepared = prepare(staging, video, journal); !prepared) {
        std::error_code ignored;
        // Deleting everything is allowed only because prepare moves none of the recording's files.
        // After perform has started, the folder may hold originals and rollback is needed instead.
        fs::remove_all(staging, ignored);
        return std::unexpected(std::move(prepared.error()).add_context("prepare recording organization"));
    }
    if (auto moved = perform(library, staging, target, journal); !moved) {
        // If the way back fails too, the staging folder and its contents stay, and the message
        // carries both errors.
        if (auto back = rollback(library, staging, journal); !back) {
            return std::unexpected(std::move(back.error()).add_context(
                fmt::format("organizing failed ({:#}); restore interrupted move", moved.error())));
        }
        return std::unexpected(std::move(moved.error()).add_context("organize recording; original files restored"));
    }
    (void)fsio::remove_if_exists(target / kJournalName);
    step("journal removed");
    (void)sync_folder(library);
    // Only the folder takes the new name: "Talk.mp4" organized as "Demo" becomes "Demo/Talk.mp4".
    return target / video_name;
}

Result<void> rollback(const fs::path& library, const fs::path& staging, const Journal& journal) {
    layout::Index index = TRY(layout::read_index(staging));
    if (index.video != journal.video) return fail("organization journal does not match recording");
    // Undoes the moves last to first, the reverse of perform.
    for (auto it = journal.moves.rbegin(); it != journal.moves.rend(); ++it) {
        const Move& move = *it;
        // Works the destination out again and compares, so a journal entry that doesn't follow the
        // naming rules stops the rollback instead of renaming a file.
        if (destination(journal.video, move.from, index.schema) != move.to) return fail("invalid organization journal");
        const fs::path moved = staging / move.to;
        // Nothing there means the file was never moved, or that an earlier rollback already
        // restored it, so an interrupted rollback can be run again.
        if (!sys::lstat(moved)) continue;
        // The empty renders folder `initialize` made, the store itself not moved yet.
        if (move.to == render_folder(index.schema) && sys::lstat(library / move.from) && TRY(is_empty_folder(moved))) {
            continue;
        }
        TRY_CTX(fsio::rename_new(moved, library / move.from), "restore original recording files");
        step(fmt::format("restored {}", move.from));
    }
    const bool current = index.schema == layout::kSchemaCurrent;
    // Runs once the files are back and before anything is deleted: an unknown entry at the top of
    // the folder leaves the index and journal in place.
    for (const std::string& entry : TRY(sys::read_dir(staging))) {
        const bool known = entry == kJournalName ||
                           (current ? entry == layout::kDataDirName
                                    : (entry == layout::kIndexName || entry == "transcript" || entry == "metadata" ||
                                       entry == "renders"));
        if (!known) {
            return failf("Original files restored, but unrecognized data remains in {}. It was left unchanged.",
                         staging.native());
        }
    }
    const fs::path data = current ? staging / layout::kDataDirName : staging;
    for (const char* sub : kSubfolders) {
        // A missing subfolder is fine, as perform may have removed or moved "renders". One that
        // still holds something makes rmdir fail, and its contents are kept.
        if (auto removed = sys::rmdir(data / sub); !removed && !removed.error().is_not_found()) {
            return std::unexpected(std::move(removed.error()).add_context("remove empty organization folder"));
        }
    }
    // Files go before the folders that hold them, since rmdir needs them empty. If the run stops
    // after this line, the index is still there, and recover_imports will name the folder in its
    // message.
    TRY(sys::unlink(staging / kJournalName));
    TRY(sys::unlink(data / layout::kIndexName));
    if (current) TRY(sys::rmdir(data));
    TRY(sys::rmdir(staging));
    step("staging removed");
    return {};
}

Result<void> recover_imports(const fs::path& library) {
    if (auto st = sys::stat(library); !st || !S_ISDIR(st->st_mode)) return {};
    std::vector<std::string> names = TRY(sys::read_dir(library));
    auto is_staging_name = [](const std::string& n) { return n.size() > 18 && n.starts_with(kStagingPrefix); };
    // Without leftovers the call ends here, so it neither needs the lock nor fails because the
    // library is busy.
    if (std::none_of(names.begin(), names.end(), is_staging_name)) return {};

    LibraryLock lock = TRY(lock_library(library));
    std::vector<std::string> without_journal;
    for (const std::string& entry : names) {
        const fs::path staging = library / entry;
        auto st = TRY(sys::lstat(staging));
        if (!S_ISDIR(st.st_mode) || !is_staging_name(entry)) continue;
        auto index = layout::read_index(staging);
        // A folder with no readable index, or whose index records no origin, can't be tied to an
        // import and is passed over without an error.
        if (!index || !index->legacy_origin || !index->legacy_origin->has_parent_path()) continue;
        const fs::path resolved = TRY(sys::realpath(library));
        // The origin must lie in this very library; a staging folder brought from elsewhere is
        // left alone.
        if (index->legacy_origin->parent_path().compare(resolved) != 0) continue;
        auto journal = read_journal(staging);
        if (!journal && journal.error().is_not_found()) {
            // Moves start only after the journal is on disk, so nothing of the
            // recording is in this folder; it must not hold up the others.
            without_journal.push_back(staging.native());
            continue;
        }
        if (!journal) return std::unexpected(std::move(journal.error()));
        if (journal->video != index->video) return fail("organization journal does not match recording");
        TRY(rollback(library, staging, *journal));
    }
    // Reported only after the loop, so the folders that do have a journal have been rolled back by
    // then.
    if (!without_journal.empty()) {
        std::string list;
        for (const std::string& p : without_journal) list += (list.empty() ? "" : ", ") + p;
        return failf(
            "Left {} unchanged: an interrupted organization wrote no journal there, so no recording files were moved "
            "into it. Check it and remove it by hand.",
            list);
    }
    return {};
}

}  // namespace virodada::recordings::organize
