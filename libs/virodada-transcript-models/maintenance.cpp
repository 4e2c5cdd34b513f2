// Reading and shrinking the store: the model check, status, verification,
// removal of the active model and clean-up of what installations leave.

#include <sys/file.h>

#include "libs/virodada-transcript-models/store.hpp"
#include "base/utf8.hpp"

namespace virodada_transcript_models {

namespace sys = virodada::sys;
using virodada::fail;
using virodada::failf;

namespace {

// Checks, reports on and shrinks the store. Reading paths take a shared lease through active() and
// pass the folder to check_model, which compares sizes only or also digests. Deleting paths hold
// the writer lock first and then the exclusive lock of a generation, so a folder still leased by a
// reader is not removed. Removal takes the pointer away before the files, and cleanup deletes only
// folders whose own record identifies them.
Result<void> remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) {
        return std::unexpected(
            Error::from_errno(ec.value()).add_context(fmt::format("remove {}", p.string())).add_context("remove model generation"));
    }
    return {};
}

}  // namespace

// Stops at the first problem. Without full, a file with the right length but altered content
// passes.
Result<void> check_model(const fs::path& folder, bool full, const CancelFlag& cancel, const Registry& reg) {
    TRY(check_registry(reg));
    TRY(directory(folder));
    TRY(validate_marker(folder, reg));
    for (const PinnedFile& pin : reg.files) {
        TRY(check_cancel(cancel));
        sys::Fd fd = TRY(sys::open_regular(folder / pin.name));
        struct stat st = TRY(sys::fstat(fd.get()));
        // The cheap test comes first, so a truncated file is reported by size without hashing it.
        if (uint64_t(st.st_size) != pin.length) {
            return failf("model asset {} has the wrong size: it {}", pin.name, size_mismatch(uint64_t(st.st_size), pin.length));
        }
        if (full) {
            // The empty sink means the bytes are only measured and hashed, not copied.
            TRY_CTX(digest_copy(fd_source(fd.get()), {}, pin.length, pin.sha256, cancel), "verify model asset {}",
                    pin.name);
        }
    }
    return {};
}

// Puts each failure into the returned state instead of an error. Only an absent pointer counts as
// Missing; a pointer whose generation is gone is Damaged.
Status Store::status() const {
    auto st = sys::lstat(root_ / "active.json");
    if (!st) {
        if (st.error().is_not_found()) return status::Missing{};
        return status::Damaged{st.error().message()};
    }
    // The lease lasts only until this function returns, so a Ready result does not keep the
    // generation from being removed afterwards.
    auto lease = active();
    if (!lease) return status::Damaged{fmt::format("{:#}", lease.error())};
    CancelFlag never{false};
    auto ok = check_model(lease->directory, false, never, *registry_);
    if (!ok) return status::Damaged{fmt::format("{:#}", ok.error())};
    return status::Ready{lease->directory, registry_->model_revision(), "metadata_only"};
}

Result<nlohmann::json> status_json(const Status& s) {
    nlohmann::json j = nlohmann::json::object();
    if (std::holds_alternative<status::Missing>(s)) {
        j["state"] = "missing";
    } else if (auto* r = std::get_if<status::Ready>(&s)) {
        // Serialising a JSON string that is not valid UTF-8 throws later in dump(), so such a path
        // is refused here.
        if (!virodada::is_valid_utf8(r->directory.native())) return fail("path contains invalid UTF-8 characters");
        j["state"] = "ready";
        j["directory"] = r->directory.native();
        j["model_revision"] = r->model_revision;
        j["integrity"] = r->integrity;
    } else {
        const auto& d = std::get<status::Damaged>(s);
        j["state"] = "damaged";
        j["detail"] = d.detail;
    }
    return j;
}

Result<Active> read_active(const fs::path& pointer) {
    auto a = read_json<Active>(pointer);
    // The open's own words first, then what they mean for the store.
    if (!a && a.error().is_not_found()) {
        return std::unexpected(
            Error::from_errno(ENOENT, fmt::format("{} ({})", Error::from_errno(ENOENT).message(), kNotInstalled))
                .add_context(fmt::format("open {}", pointer.string())));
    }
    return a;
}

// Hashes all pinned files while the lease is held, so the generation cannot be deleted midway.
Result<fs::path> Store::verify(const CancelFlag& cancel) const {
    Lease lease = TRY(active());
    TRY(check_model(lease.directory, true, cancel, *registry_));
    return lease.directory;
}

Result<void> Store::remove() const {
    sys::Fd writer_lock = TRY(writer());
    fs::path pointer = root_ / "active.json";
    // A pointer that names no model is left as it is: an install or import
    // replaces it.
    const Active a = TRY(read_active(pointer));
    if (!valid_active(a)) {
        return failf("invalid active model pointer: {} names no model generation; install or import the model "
                     "again to repair it",
                     pointer.string());
    }
    fs::path versions = root_ / "versions";
    TRY(directory(versions));
    fs::path generation = versions / a.directory;
    TRY(directory(generation));
    // A folder without the matching marker is not deleted, and the pointer to it stays in place.
    TRY(validate_marker(generation, *registry_));
    {
        sys::Fd gen_lock = TRY(sys::open_regular(generation / ".lease"));
        // Fails at once if a reader still holds its shared lease, before anything has been
        // changed.
        TRY(lock(gen_lock.get(), true));
        // The pointer goes first: a crash below leaves no model active rather
        // than a pointer to a half-deleted folder.
        TRY_CTX(sys::unlink(root_ / "active.json"), "remove {}", (root_ / "active.json").string());
        // Makes the loss of the pointer durable before the first file goes; otherwise a power loss
        // could bring back a pointer to a half-empty folder.
        TRY(sync_dir(root_));
        TRY(remove_tree(generation));
    }
    TRY(sync_dir(versions));
    return {};
}

// Returns the paths it deleted. With the writer lock held no installation is running, so a staging
// folder found here is a leftover. Folders it cannot identify are skipped, but a failed deletion
// ends the run with an error.
Result<std::vector<fs::path>> Store::cleanup() const {
    sys::Fd writer_lock = TRY(writer());
    std::optional<std::string> active_name;
    fs::path pointer = root_ / "active.json";
    if (auto st = sys::lstat(pointer); st) {
        auto a = read_active(pointer);
        // A failure of the system call is passed on as it is. A pointer that could be read but not
        // understood goes on to the message below.
        if (!a && a.error().os_code() != 0) return std::unexpected(std::move(a.error()));
        if (!a || !valid_active(*a)) {
            // Which generation is in use cannot be known, so nothing is
            // deleted; an install or import replaces such a pointer.
            std::string why = a ? std::string("it names no model generation") : a.error().to_string(true);
            return failf("invalid active pointer; repair before cleanup: {} is damaged ({}); install or import the "
                         "model again to repair it, then clean up again",
                         pointer.string(), why);
        }
        active_name = a->directory;
    } else if (!st.error().is_not_found()) {
        return std::unexpected(std::move(st.error()));
    }

    // Collects the entries before anything is deleted, so removals do not disturb a running
    // directory iteration.
    auto list = [](const fs::path& dir) -> Result<std::vector<fs::directory_entry>> {
        std::error_code ec;
        std::vector<fs::directory_entry> out;
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) out.push_back(*it);
        if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context(fmt::format("list {}", dir.string())));
        return out;
    };

    std::vector<fs::path> removed;
    for (const auto& entry : TRY(list(root_))) {
        std::string name = entry.path().filename().string();
        if (name.size() <= 8 || !name.starts_with(".staging-")) continue;
        std::error_code ec;
        // is_directory follows links, so the link test is needed to leave a link to some other
        // folder alone.
        bool is_dir = entry.is_directory(ec) && !entry.is_symlink(ec);
        if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context(fmt::format("inspect {}", entry.path().string())));
        if (!is_dir) continue;
        auto owner = read_json<StagingOwner>(entry.path() / "owner.json");
        // The name alone is not enough: a folder without a readable owner record of the expected
        // schema is kept.
        if (!owner || owner->schema != kStagingSchema) continue;
        fs::remove_all(entry.path(), ec);
        if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context(fmt::format("remove {}", entry.path().string())));
        removed.push_back(entry.path());
    }

    fs::path versions = root_ / "versions";
    if (sys::stat(versions)) {
        TRY(directory(versions));
        for (const auto& entry : TRY(list(versions))) {
            std::string name = entry.path().filename().string();
            if (!valid_generation_name(name)) continue;
            if (!directory(entry.path())) continue;
            // With no pointer active_name is empty, and each complete, unleased generation may go.
            if (active_name && *active_name == name) continue;
            if (!validate_marker(entry.path(), *registry_)) continue;
            auto gen_lock = sys::open_regular(entry.path() / ".lease");
            if (!gen_lock) continue;
            // A reader's shared lease makes this fail, and the generation is left for a later
            // cleanup. When it succeeds, the lock is held through the deletion below.
            if (!lock(gen_lock->get(), true)) continue;
            TRY(remove_tree(entry.path()));
            removed.push_back(entry.path());
        }
        TRY(sync_dir(versions));
    }
    TRY(sync_dir(root_));
    return removed;
}

}  // namespace virodada_transcript_models
