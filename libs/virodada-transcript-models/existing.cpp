// Finding model folders that other tools already unpacked, by name and size
// only; digests are compared later, while the files are copied in.

#include <cstdlib>

#include <fmt/ranges.h>

#include "libs/virodada-transcript-models/store.hpp"

namespace virodada_transcript_models {

namespace sys = virodada::sys;

namespace {

// lstat does not follow links, so a symbolic link is refused even if its target has the right
// size.
bool fits(const fs::path& p, const PinnedFile& pin) {
    auto st = sys::lstat(p);
    return st && S_ISREG(st->st_mode) && uint64_t(st->st_size) == pin.length;
}

}  // namespace

// Accepts the folder itself or its archive_root subfolder, whichever first holds all the
// transducer files at their pinned sizes. The VAD file is optional and leaves found.vad empty when
// absent.
std::optional<ExistingModel> existing_in(const fs::path& folder, const Registry& reg) {
    if (!folder.is_absolute()) return std::nullopt;
    for (const fs::path& candidate : {folder, folder / reg.archive_root}) {
        bool all = true;
        for (const PinnedFile& pin : reg.transducer()) {
            if (!fits(candidate / pin.name, pin)) {
                all = false;
                break;
            }
        }
        if (!all) continue;
        ExistingModel found{candidate, std::nullopt};
        fs::path parent = candidate.has_parent_path() ? candidate.parent_path() : candidate;
        // The VAD file may lie beside the model folder: for a model in /a/m, /a/m is searched
        // first and then /a.
        for (const fs::path& vad : {candidate / reg.vad().name, parent / reg.vad().name}) {
            if (fits(vad, reg.vad())) {
                found.vad = vad;
                break;
            }
        }
        return found;
    }
    return std::nullopt;
}

// Explains why a folder cannot be imported; no value means that the release archive is there at
// its pinned length. A complete unpacked model would still produce an error, so existing_in has to
// be asked first.
std::optional<Error> import_problem(const fs::path& folder, const Registry& reg) {
    auto size_of = [](const fs::path& p) -> std::optional<uint64_t> {
        auto st = sys::stat(p);
        if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
        return uint64_t(st->st_size);
    };
    const fs::path archive = folder / reg.archive.name;
    if (auto got = size_of(archive)) {
        // An archive of the wrong size settles the answer, and the unpacked files are not looked
        // at.
        if (*got == reg.archive.length) return std::nullopt;
        return Error(fmt::format("{} {}", archive.string(), size_mismatch(*got, reg.archive.length)));
    }
    // The model's files where an unpacked model keeps them; the first folder
    // that holds any of them is described.
    for (const fs::path& candidate : {folder, folder / reg.archive_root}) {
        std::vector<std::string> wrong;
        std::vector<std::string> missing;
        for (const PinnedFile& pin : reg.transducer()) {
            const fs::path p = candidate / pin.name;
            if (auto got = size_of(p)) {
                if (*got != pin.length) wrong.push_back(fmt::format("{} {}", p.string(), size_mismatch(*got, pin.length)));
            } else {
                missing.push_back(pin.name);
            }
        }
        // Nothing of the model is here, so the next candidate gets its chance. A single file, even
        // of the wrong size, is enough to have this folder described.
        if (missing.size() == reg.transducer().size()) continue;
        std::string text = fmt::format("{} does not hold the speech model", candidate.string());
        if (!wrong.empty()) text += ": " + fmt::format("{}", fmt::join(wrong, "; "));
        // The first reason follows a colon and the next a semicolon; absent files share one word,
        // as in "a, b missing".
        if (!missing.empty()) text += fmt::format("{}{} missing", wrong.empty() ? ": " : "; ", fmt::join(missing, ", "));
        return Error(text);
    }
    std::vector<std::string> names;
    for (const PinnedFile& pin : reg.transducer()) names.push_back(pin.name);
    return Error(fmt::format("{} holds neither the speech model's files ({}) nor its release archive {}",
                             folder.string(), fmt::join(names, ", "), reg.archive.name));
}

// Searches the roots in order and returns the first model that has a VAD file; failing that, the
// first one found without it.
std::optional<ExistingModel> discover_existing(const Registry& reg) {
    std::vector<fs::path> roots;
    // A relative or empty XDG_CACHE_HOME is ignored. The home folder needs no such test, since
    // existing_in refuses relative paths.
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && fs::path(x).is_absolute()) roots.emplace_back(x);
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    if (home) {
        roots.push_back(fs::path(home) / ".cache");
        roots.push_back(fs::path(home) / "Library/Caches");
    }
    std::optional<ExistingModel> without_vad;
    for (const fs::path& root : roots) {
        for (const char* sub : {"tamberly-voice/models", "zorvic-voice/models", "sherpa-onnx/models"}) {
            auto found = existing_in(root / sub, reg);
            if (!found) continue;
            if (found->vad) return found;
            // Kept as a fallback while the search goes on, because a later folder may hold both
            // parts; only the first such find is remembered.
            if (!without_vad) without_vad = std::move(found);
        }
    }
    return without_vad;
}

}  // namespace virodada_transcript_models
