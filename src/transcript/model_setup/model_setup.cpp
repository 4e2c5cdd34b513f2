/*
 * Runs one model-store command: it picks the store folder, opens the store, builds the info
 * document and then lets the chosen subcommand act. Result documents go to stdout as JSON, while
 * the info shown before an install or import and the progress lines go to stderr, so stdout can be
 * parsed by a program. Install and verify hold signal handlers for the length of the store call; a
 * signal sets the shared CANCEL flag, which is handed to that call. Failures return to the caller
 * as errors.
 */
#include "transcript/model_setup/model_setup.hpp"

#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "base/utf8.hpp"
#include "paths/paths.hpp"

namespace virodada::model_setup {

namespace {

// The least number of bytes between two progress lines for the same phase and item.
constexpr uint64_t kProgressStep = 8 * models::kMiB;

// The printer replaces invalid bytes, which would show a path that does not exist, so such a path
// is refused here instead.
Result<std::string> path_text(const fs::path& p) {
    if (!is_valid_utf8(p.native())) return fail("path contains invalid UTF-8 characters");
    return p.native();
}

void print(std::FILE* out, const nlohmann::json& doc) {
    // Keys come out sorted: nlohmann's objects are ordered maps.
    std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

// Installs `cancel_signal` for SIGINT and SIGTERM for one scope.
class CancelScope {
public:
    static Result<CancelScope> arm() {
        // Clears a request left from an earlier scope, which would otherwise cancel the next
        // operation at once. It comes before the handlers go in, so a signal caught by them is not
        // wiped.
        CANCEL.store(false);
        CancelScope s;
        struct sigaction sa{};
        sa.sa_handler = &cancel_signal;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGINT, &sa, &s.old_int_) != 0) return fail("cannot set cancellation handler");
        // Started with SIGINT ignored (a script's background job): it stays so.
        if (s.old_int_.sa_handler == SIG_IGN) sigaction(SIGINT, &s.old_int_, nullptr);
        if (sigaction(SIGTERM, &sa, &s.old_term_) != 0) {
            // `armed_` is still false, so the destructor would do nothing; the SIGINT handler has
            // to be put back by hand.
            sigaction(SIGINT, &s.old_int_, nullptr);
            return fail("cannot set cancellation handler");
        }
        s.armed_ = true;
        return s;
    }
    // The source is disarmed so that one object alone restores the old handlers. Otherwise the
    // temporary's destructor could remove them while the scope is still in use.
    CancelScope(CancelScope&& o) noexcept : old_int_(o.old_int_), old_term_(o.old_term_), armed_(o.armed_) {
        o.armed_ = false;
    }
    ~CancelScope() {
        if (!armed_) return;
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGINT, &old_int_, nullptr);
    }

private:
    CancelScope() = default;
    struct sigaction old_int_{};
    struct sigaction old_term_{};
    bool armed_ = false;
};

Result<nlohmann::json> installed(const fs::path& dir, const char* state) {
    nlohmann::json j = nlohmann::json::object();
    j["directory"] = TRY(path_text(dir));
    j["integrity"] = "full_sha256";
    j["state"] = state;
    return j;
}

}  // namespace

std::atomic<bool> CANCEL{false};

// A signal handler may do very little, and setting a flag is enough. Relaxed order suffices
// because no other data is passed along with it.
extern "C" void cancel_signal(int) { CANCEL.store(true, std::memory_order_relaxed); }

Result<fs::path> default_store() {
    // A variable that is set but empty counts as set: it makes a path that is not absolute, so the
    // result is an error and not the default.
    if (const char* v = std::getenv("VIRODADA_MODEL_STORE")) {
        fs::path p(v);
        if (!p.is_absolute()) return fail("VIRODADA_MODEL_STORE must be absolute");
        return p;
    }
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is treated as unset, and then HOME must exist. With
    // XDG_DATA_HOME=data and no HOME, the call fails here.
    bool xdg_usable = xdg && xdg[0] == '/';
    if (!xdg_usable && !std::getenv("HOME")) return fail("HOME is unavailable; pass --store");
    return paths::data_dir() / "transcription" / "models";
}

Result<nlohmann::json> info_document(const models::Store& store) {
    const models::Registry& reg = store.registry();
    nlohmann::json j = nlohmann::json::object();
    j["destination"] = TRY(path_text(store.root()));
    j["download_bytes"] = reg.download_bytes();
    j["installed_asset_bytes"] = reg.installed_bytes();
    j["languages"] = nlohmann::json::array({"en"});
    j["model"] = models::kModelName;
    j["model_revision"] = reg.model_revision();
    j["notices"] = std::string(models::model_notices());
    j["sources"] = nlohmann::json::array({reg.archive_url, reg.vad_url});
    j["staging_space_required_bytes"] = reg.required_space();
    return j;
}

void ProgressPrinter::operator()(const models::InstallProgress& p) {
    bool changed = p.phase != phase_ || p.item != item_;
    // Prints on a new phase or item, at completion, or after 8 MiB more. After a line at 0, a
    // report at 5 MiB is skipped and one at 8 MiB is printed. The `>=` test guards the unsigned
    // subtraction, which would wrap if the count went back.
    if (!(changed || p.done == p.total || (p.done >= done_ && p.done - done_ >= kProgressStep))) return;
    // stdio, not fmt's print, which throws when the terminal has gone.
    std::fputs(fmt::format("{}: {} {}/{} bytes\n", p.phase, p.item, p.done, p.total).c_str(), out_);
    std::fflush(out_);
    phase_ = p.phase;
    item_ = p.item;
    done_ = p.done;
}

Result<void> run(const Args& args, const models::StoreOptions& options) {
    fs::path root = args.store ? *args.store : TRY(default_store());
    models::Store store = TRY(models::Store::create(root, options));
    // Built for each subcommand, so a store path that is not valid UTF-8 stops them all before any
    // work starts.
    nlohmann::json info = TRY(info_document(store));

    switch (args.subcommand) {
    case Subcommand::Info:
        print(stdout, info);
        return {};
    case Subcommand::Status:
        print(stdout, TRY(models::status_json(store.status())));
        return {};
    case Subcommand::Install:
    case Subcommand::Import: {
        print(stderr, info);
        std::fputs("Preparing the local English transcription model.\n", stderr);
        std::fflush(stderr);
        models::InstallSource source = models::source::Download{};
        if (args.subcommand == Subcommand::Import) {
            // An import first looks for an existing model in the folder. If there is none, an
            // absolute folder is checked for a problem, which ends the command; otherwise the
            // folder is used as an offline source.
            if (auto found = models::existing_in(args.directory, store.registry())) {
                source = models::source::Existing{std::move(*found)};
            } else if (auto problem = args.directory.is_absolute()
                                          ? models::import_problem(args.directory, store.registry())
                                          : std::nullopt) {
                return std::unexpected(std::move(*problem));
            } else {
                source = models::source::Offline{args.directory};
            }
        }
        ProgressPrinter printer(stderr);
        // The callback refers to the printer instead of copying it, so the record of the last
        // printed line stays in one object.
        models::ProgressFn progress = [&](const models::InstallProgress& p) { printer(p); };
        fs::path dir;
        {
            // The inner block restores the old handlers before the result is printed, and also
            // when TRY returns early with an error.
            CancelScope scope = TRY(CancelScope::arm());
            dir = TRY(store.install(std::move(source), CANCEL, progress));
        }
        print(stdout, TRY(installed(dir, "installed")));
        return {};
    }
    case Subcommand::Verify: {
        fs::path dir;
        {
            // Verification takes the same CANCEL flag as an install, so it is armed in the same
            // way.
            CancelScope scope = TRY(CancelScope::arm());
            dir = TRY(store.verify(CANCEL));
        }
        print(stdout, TRY(installed(dir, "verified")));
        return {};
    }
    case Subcommand::Remove: {
        TRY(store.remove());
        print(stdout, nlohmann::json{{"state", "removed"}});
        return {};
    }
    case Subcommand::Cleanup: {
        auto removed = TRY(store.cleanup());
        nlohmann::json list = nlohmann::json::array();
        // One path that is not valid UTF-8 makes the command return an error without a list,
        // although cleanup() has already run.
        for (const auto& p : removed) list.push_back(TRY(path_text(p)));
        print(stdout, nlohmann::json{{"removed", list}});
        return {};
    }
    }
    return {};
}

}  // namespace virodada::model_setup
