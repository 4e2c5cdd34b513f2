// Installing the model as a new generation: everything is built in a private
// staging folder, checked byte for byte, and made visible by two renames (the
// generation, then the active pointer).

#include <cstdio>

#include "libs/virodada-transcript-models/store.hpp"

namespace virodada_transcript_models {

namespace sys = virodada::sys;
using virodada::fail;
using virodada::failf;

namespace {

// Removes the staging folder on every way out of an installation.
class Stage {
public:
    explicit Stage(fs::path p) : path_(std::move(p)) {}
    // The error_code overload keeps the destructor from throwing. A folder that cannot be removed
    // stays behind for Store::cleanup, which recognises it by its owner.json.
    ~Stage() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still relies on it.
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// An empty ProgressFn is allowed and means that nobody wants reports.
void report(const ProgressFn& progress, std::string item, std::string_view phase, uint64_t done, uint64_t total) {
    if (progress) progress(InstallProgress{std::move(item), phase, done, total});
}

Result<void> flush_file(const sys::Fd& fd, const fs::path& p) {
    TRY_CTX(sys::fsync(fd.get()), "fsync {}", p.string());
    return {};
}

// The sink keeps only the descriptor number and a copy of the path for error text, so the Fd
// behind it must stay open as long as the sink is used.
ByteSink fd_sink(int fd, const fs::path& p) {
    return [fd, p](std::span<const std::byte> data) -> Result<void> {
        TRY_CTX(sys::write_all(fd, data), "write {}", p.string());
        return {};
    };
}

}  // namespace

// A probe given in the options takes the place of the real file system query. Free space exactly
// equal to the need is enough.
Result<void> Store::headroom(uint64_t needed) const {
    u128 free = options_.available_space ? TRY(options_.available_space(root_)) : TRY(available_space(root_));
    if (free < needed) return failf("insufficient space: need {} additional bytes to stage speech model", needed);
    return {};
}

// Fetches one pinned file into dest, checking length and digest during the copy. The source is
// opened before dest is created, so a missing offline file or a refused request leaves no empty
// file behind.
Result<void> Store::transfer(const InstallSource& src, const PinnedFile& asset, const std::string& url,
                             const fs::path& dest, const CancelFlag& cancel, const ProgressFn& progress) const {
    TRY(check_cancel(cancel));
    report(progress, asset.name, "transferring", 0, asset.length);
    ByteSource source;
    // Declared outside the branch because fd_source gets only the number; closing the descriptor
    // at the end of the branch would leave the source unusable.
    sys::Fd offline;
    if (std::holds_alternative<source::Download>(src)) {
        source = TRY(https_get(url, asset.length, options_.ca_file));
    } else if (auto* off = std::get_if<source::Offline>(&src)) {
        if (!off->folder.is_absolute()) return fail("offline import directory must be absolute");
        offline = TRY(sys::open_regular(off->folder / asset.name));
        source = fd_source(offline.get());
    } else {
        return fail("existing models must use verified file import");
    }
    sys::Fd out = TRY(new_file(dest));
    TRY_CTX(digest_copy(source, fd_sink(out.get(), dest), asset.length, asset.sha256, cancel, asset.name,
                        "transferring", &progress),
            "verify {}", asset.name);
    TRY(flush_file(out, dest));
    return {};
}

// Copies the user's files instead of referring to them, so later changes in their folder cannot
// alter the generation. The VAD may live elsewhere, or be downloaded if vad_download is set.
Result<void> Store::fill_existing(const ExistingModel& model, bool vad_download, const fs::path& version,
                                  const CancelFlag& cancel, const ProgressFn& progress) const {
    if (!model.model_dir.is_absolute() || (model.vad && !model.vad->is_absolute())) {
        return fail("existing model paths must be absolute");
    }
    const Registry& reg = *registry_;
    for (size_t i = 0; i < reg.files.size(); ++i) {
        const PinnedFile& pin = reg.files[i];
        // Relies on the VAD being the last entry of reg.files: with four files, index 3 is the
        // VAD.
        bool is_vad = i + 1 == reg.files.size();
        // The empty fallback path is never opened, since the branch below deals with a missing VAD
        // first.
        fs::path from = is_vad ? model.vad.value_or(fs::path()) : model.model_dir / pin.name;
        fs::path dest = version / pin.name;
        if (is_vad && !model.vad) {
            if (!vad_download) {
                return fail("Silero VAD is missing. Add silero_vad.onnx beside the model, or use Virodada's "
                            "setup to download only the VAD (644 KB).");
            }
            TRY(transfer(source::Download{}, pin, reg.vad_url, dest, cancel, progress));
            continue;
        }
        sys::Fd in = TRY(sys::open_regular(from));
        sys::Fd out = TRY(new_file(dest));
        TRY_CTX(digest_copy(fd_source(in.get()), fd_sink(out.get(), dest), pin.length, pin.sha256, cancel,
                            pin.name, "verifying and copying", &progress),
                "verify existing {}; choose the pinned Parakeet v2 int8 model", pin.name);
        TRY(flush_file(out, dest));
    }
    return {};
}

// Returns the path of the new generation. An earlier generation is not deleted here; it stays in
// the versions folder until cleanup finds it unused.
Result<fs::path> Store::install(InstallSource src, const CancelFlag& cancel, const ProgressFn& progress) const {
    const Registry& reg = *registry_;
    TRY(check_cancel(cancel));
    // Held until return. It is declared before the Stage, so the staging folder is deleted while
    // other writers are still kept out.
    sys::Fd writer_lock = TRY(writer());
    bool from_archive = std::holds_alternative<source::Download>(src) || std::holds_alternative<source::Offline>(src);
    TRY(headroom(from_archive ? reg.required_space() : reg.existing_required_space()));

    fs::path versions = root_ / "versions";
    TRY(mkdir(versions));
    std::string n = nonce();
    TRY(mkdir(root_ / (".staging-" + n)));
    Stage stage(root_ / (".staging-" + n));
    // Written and synced before any large file, because cleanup deletes only staging folders that
    // carry this record. One left by a crash can then be recognised.
    TRY(write_json(stage.path() / "owner.json", StagingOwner{kStagingSchema}));
    TRY(sync_dir(stage.path()));
    fs::path version = stage.path() / "version";
    TRY(mkdir(version));

    if (from_archive) {
        fs::path archive = stage.path() / reg.archive.name;
        TRY(transfer(src, reg.archive, reg.archive_url, archive, cancel, progress));
        TRY(transfer(src, reg.vad(), reg.vad_url, version / reg.vad().name, cancel, progress));
        report(progress, reg.archive.name, "extracting", 0, reg.installed_bytes());
        TRY(extract(archive, version, cancel, progress));
    } else if (auto* e = std::get_if<source::Existing>(&src)) {
        TRY(fill_existing(e->model, false, version, cancel, progress));
    } else {
        // std::get throws if src holds another alternative, so a new kind of source needs its own
        // branch above.
        TRY(fill_existing(std::get<source::ExistingWithVadDownload>(src).model, true, version, cancel, progress));
    }
    TRY(check_cancel(cancel));

    {
        fs::path notices = version / "MODEL-NOTICES.txt";
        sys::Fd fd = TRY(new_file(notices));
        TRY_CTX(sys::write_all(fd.get(), model_notices()), "write {}", notices.string());
        TRY(flush_file(fd, notices));
    }
    {
        // The file stays empty and exists to be locked: acquire takes a shared lock on it, while
        // remove and cleanup take an exclusive one.
        fs::path lease = version / ".lease";
        sys::Fd fd = TRY(new_file(lease));
        TRY(flush_file(fd, lease));
    }
    // Written after the model files have been checked and flushed, since validate_marker treats
    // this record as the sign of a finished generation.
    TRY(write_json(version / "complete.json", Marker::make(reg)));
    TRY(sync_dir(version));
    TRY(check_cancel(cancel));

    // From here the installation runs to completion: the generation becomes
    // visible first, then the pointer moves to it in one rename.
    std::string name = "parakeet-v2-" + n;
    // The name is the prefix plus the nonce, for example "parakeet-v2-41-5000000007-0", which fits
    // the alphabet valid_generation_name accepts.
    fs::path generation = versions / name;
    TRY(publish(version, generation));
    // Has to come before the pointer moves; otherwise a power loss could keep the new pointer but
    // lose the folder it names.
    TRY(sync_dir(versions));
    fs::path pointer = stage.path() / "active.json";
    // Written in the staging folder and then renamed, so a reader finds either the old pointer or
    // the whole new one, never a partial file.
    TRY(write_json(pointer, Active{kActiveSchema, name}));
    TRY(publish(pointer, root_ / "active.json"));
    // The new pointer is in place and the model usable: a folder that will
    // not sync now only risks the old pointer coming back after a power
    // loss, which a later install repairs. That is no failed install.
    if (auto synced = sync_dir(root_); !synced) {
        std::fprintf(stderr, "virodada: speech model installed, but %s\n",
                     fmt::format("{:#}", synced.error()).c_str());
    }
    report(progress, kInstalledItem, "installed", reg.installed_bytes(), reg.installed_bytes());
    return generation;
}

}  // namespace virodada_transcript_models
