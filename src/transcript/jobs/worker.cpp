/*
 * Builds the production services the worker and its jobs run on, and holds two small helpers they
 * share. Deps::real fills a table of callables, so callers reach settings, decoder, helper process
 * and clock only through it. It leaves ready_for_retry empty.
 */
#include "transcript/jobs/worker.hpp"

#include <mutex>

#include "base/sys/sys.hpp"
#include "config/config.hpp"
#include "config/watch.hpp"
#include "paths/paths.hpp"

namespace virodada::transcript {

std::shared_ptr<const Deps> Deps::real(const virodada_transcript_models::Registry& registry) {
    auto d = std::make_shared<Deps>();
    // Kept as a pointer here and in run_child, so the registry must outlive the Deps.
    d->native.registry = &registry;
    // The worker asks at each turn (the application tells an idle one when
    // the file changed); the file is parsed again only when it changed.
    // Helper and job threads ask too.
    struct Watched {
        std::mutex mu;
        std::optional<config::Watch> watch;
    };
    // The watch is shared by all copies of this callable and used under the mutex. It is rebuilt
    // when the configuration path itself changes.
    d->settings = [watched = std::make_shared<Watched>()] {
        std::lock_guard lock(watched->mu);
        const fs::path path = paths::config_path();
        if (!watched->watch || watched->watch->path() != path) watched->watch.emplace(path);
        const Result<config::Config>& c = watched->watch->current();
        // A configuration that cannot be read gives the defaults instead of an error.
        if (!c) {
            const config::Config defaults = config::Config::defaults();
            return Settings{defaults.out_dir, defaults.transcriber_path};
        }
        return Settings{c->out_dir, c->transcriber_path};
    };
    d->decoder = std::make_shared<decode::FfmpegDecoder>();
    d->run_child = [registry = &registry](const fs::path& program, const fs::path& request, const child::OnEvent& on_event,
                              const child::CancelToken& token) {
        return child::run(program, request, on_event, token, {registry->model_revision(), registry->vad_revision()});
    };
    d->clock = manifest::now_ms;
    d->native.helper_dir = []() -> std::optional<fs::path> {
        // Resolves the running program's own path, so the helper is sought beside the real
        // executable.
        auto exe = sys::realpath("/proc/self/exe");
        if (!exe || !exe->has_parent_path()) return std::nullopt;
        return exe->parent_path();
    };
    return d;
}

void state(const EventSender& events, const manifest::Manifest& m, const fs::path& path, std::string detail) {
    events.send(evt::JobState{m.job, path, std::move(detail), m.status});
}

fs::path canon_dir(const fs::path& path) {
    auto c = sys::realpath(path);
    return c ? *c : path;
}

}  // namespace virodada::transcript
