/*
 * Finds out whether transcripts can be made now by running a helper program, reading the JSON it
 * prints and reducing that to one Readiness answer. probe_with picks the program, capture runs it
 * under a deadline and size caps, and one of two classifiers judges the output, depending on
 * whether a transcriber path was configured. ProbeHandle runs this on a detached thread that
 * shares a mutex-protected Inner with the handle. Each accepted request raises a generation
 * number, and a result is published only if its generation is still current. Shutting down is
 * final: later requests are ignored.
 */
#include "transcript/preflight/probe.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/sys/child.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "transcript/jobs/backend.hpp"

namespace virodada::transcript::preflight {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Output over this cap fails the check, since cut-off JSON could not be judged. The standard error
// cap below only limits the text that an error message can draw on.
constexpr size_t kStdoutCap = 65536;
constexpr size_t kStderrCap = 8192;
constexpr std::string_view kNativeSchema = "virodada.transcriber-capabilities/v1";
constexpr std::string_view kExternalSchema = "zorvic-voice.transcribe-capabilities.v1";

std::string chain(const Error& e) { return fmt::format("{:#}", e); }

// ---- field checks: the first problem ends the check -------------------------

struct Bad {
    // CHECKED turns this text into the reason of a CheckFailed, so it is worded for display.
    std::string text;
};

// Accepts a null or non-object parent and answers null, so lookups can be chained: if provider is
// absent, asking it for name reports that name was missing. A member that is present but JSON null
// is found, and then fails the type check of the caller.
const json* find(const json* obj, const char* key) {
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
}

std::variant<std::string, Bad> req_str(const json* obj, const char* key) {
    const json* v = find(obj, key);
    if (!v) return Bad{fmt::format("{} was missing", key)};
    if (!v->is_string()) return Bad{fmt::format("{} was not a string", key)};
    return v->get<std::string>();
}

std::variant<bool, Bad> req_bool(const json* obj, const char* key) {
    const json* v = find(obj, key);
    if (!v) return Bad{fmt::format("{} was missing", key)};
    if (!v->is_boolean()) return Bad{fmt::format("{} was not a boolean", key)};
    return v->get<bool>();
}

std::variant<const json*, Bad> req_array(const json* obj, const char* key) {
    const json* v = find(obj, key);
    if (!v) return Bad{fmt::format("{} was missing", key)};
    if (!v->is_array()) return Bad{fmt::format("{} was not an array", key)};
    return v;
}

std::variant<std::vector<std::string>, Bad> str_list(const json* obj, const char* key, bool required = true) {
    const json* v = find(obj, key);
    // Being optional covers absence only; a member that is present must still be an array of
    // strings.
    if (!v && !required) return std::vector<std::string>{};
    auto arr = req_array(obj, key);
    if (auto* b = std::get_if<Bad>(&arr)) return *b;
    std::vector<std::string> out;
    size_t i = 0;
    for (const json& e : *std::get<const json*>(arr)) {
        if (!e.is_string()) return Bad{fmt::format("{}[{}] was not a string", key, i)};
        out.push_back(e.get<std::string>());
        ++i;
    }
    return out;
}

// Declares var with the checked value, or returns CheckFailed from the enclosing function. It
// expands to several statements, so it needs a braced scope, and the function must return a type
// that CheckFailed converts to.
#define CHECKED(var, expr)                                            \
    auto var##_r = (expr);                                            \
    if (auto* b = std::get_if<Bad>(&var##_r)) return ready::CheckFailed{b->text}; \
    auto var = std::move(std::get<0>(var##_r))

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// One entry must meet all three conditions; a format from one entry and a rate from another do not
// add up. The integer tests also refuse 16000.0, which JSON reads as a floating-point number.
bool has_wav_format(const json& formats) {
    for (const json& f : formats) {
        if (!f.is_object()) continue;
        const json* format = find(&f, "format");
        const json* rate = find(&f, "sample_rate_hz");
        const json* channels = find(&f, "channels");
        if (format && format->is_string() && *format == "wav_pcm_s16le" && rate && rate->is_number_integer() &&
            *rate == 16000 && channels && channels->is_number_integer() && *channels == 1) {
            return true;
        }
    }
    return false;
}

// The last two lines of standard error, last first.
std::string stderr_tail(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The loop also runs with start equal to the size, which happens after a final newline. For
    // "a\nb\n" the third round starts at 4, finds an empty piece, drops it and ends.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string l = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!l.empty()) lines.push_back(std::move(l));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    std::vector<std::string> last;
    // Walking backwards puts the newest line first: lines a, b and c give "c b".
    for (auto it = lines.rbegin(); it != lines.rend() && last.size() < 2; ++it) last.push_back(*it);
    return fmt::format("{}", fmt::join(last, " "));
}

}  // namespace

// The text for a missing model shows the detail but leaves out the install command, which callers
// can take from the ModelMissing value.
std::string line(const Readiness& r) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ready::Ready>) return fmt::format("Ready · {} {}", v.label, v.model);
            if constexpr (std::is_same_v<T, ready::HelperMissing>) return "Transcriber not found · " + v.detail;
            if constexpr (std::is_same_v<T, ready::ModelMissing>) return "Model not installed · " + v.detail;
            if constexpr (std::is_same_v<T, ready::ProviderUnsupported>) {
                return "Provider cannot make transcripts · " + v.reason;
            }
            if constexpr (std::is_same_v<T, ready::CheckFailed>) return "Could not check the transcriber · " + v.reason;
        },
        r);
}

std::string ensure_command(const fs::path& program) {
    const std::string p = replace_invalid_utf8(program.native());
    // An empty path does not count as plain, so it becomes a pair of quotes and still stands as
    // one shell word.
    const bool plain = !p.empty() && std::all_of(p.begin(), p.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.' || c == '/' || c == '_';
    });
    std::string quoted = p;
    if (!plain) {
        quoted = "'";
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
        for (char c : p) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
    }
    return quoted + " models ensure --stt --vad";
}

// Compatibility is settled before readiness, so an unsuitable helper is reported as a failed check
// and never as a model to install. The model revision must equal the one passed in exactly.
Readiness classify_native(std::string_view text, const std::string& model_revision) {
    auto parsed = virodada::json::parse_strict(text);
    if (!parsed) return ready::CheckFailed{chain(parsed.error())};
    const json* doc = &*parsed;
    CHECKED(schema, req_str(doc, "schema"));
    if (schema != kNativeSchema) return ready::CheckFailed{"unrecognised native capabilities schema"};
    CHECKED(protocols, str_list(doc, "protocols"));
    CHECKED(timing, str_list(doc, "timing"));
    CHECKED(formats, req_array(doc, "formats"));
    if (!contains(protocols, "virodada-transcript/v1") || !contains(timing, "utterance") || !has_wav_format(*formats)) {
        return ready::CheckFailed{"native helper does not support the recording format"};
    }
    // May be null here; the checks below then report the first missing member.
    const json* provider = find(doc, "provider");
    CHECKED(name, req_str(provider, "name"));
    CHECKED(revision, req_str(provider, "model_revision"));
    CHECKED(languages, str_list(provider, "languages"));
    if (name != "sherpa-parakeet" || revision != model_revision || !contains(languages, "en")) {
        return ready::CheckFailed{"native helper model is incompatible with Virodada"};
    }
    CHECKED(model_id, req_str(provider, "model_id"));
    CHECKED(runtime, req_str(provider, "runtime_revision"));
    if (model_id.empty() || runtime.empty()) return ready::CheckFailed{"native helper provenance is missing"};
    const json* readiness = find(doc, "readiness");
    CHECKED(is_ready, req_bool(readiness, "ready"));
    bool download = false;
    // download_required is read only when the helper claims to be ready, so a document that says
    // it is not ready may leave it out.
    if (is_ready) {
        CHECKED(d, req_bool(doc, "download_required"));
        download = d;
    }
    if (is_ready && !download) return ready::Ready{"Virodada · English", model_id};
    const json* detail = find(readiness, "detail");
    const json* code = find(readiness, "reason_code");
    if (code && code->is_string() && *code == "model_busy") {
        // Another model operation holds the folder: a passing state to check
        // again, not a model to install.
        return ready::CheckFailed{detail && detail->is_string() ? detail->get<std::string>()
                                                                : std::string(virodada_transcript_models::kBusy)};
    }
    // Reached when the helper is not ready, or says it is ready but still needs a download. The
    // helper's own detail is preferred to the general text.
    return ready::ModelMissing{std::string(kInstallCommand), detail && detail->is_string()
                                                                 ? detail->get<std::string>()
                                                                 : std::string("Install or repair the English model")};
}

// Unlike the native check, this accepts any provider name and model, but a claim to be ready is
// compared with the rest of the document. The program path is used only to build the command that
// the user is shown.
Readiness classify_external(std::string_view text, const fs::path& program) {
    auto parsed = virodada::json::parse_strict(text);
    if (!parsed) return ready::CheckFailed{"the capabilities output was not JSON"};
    const json* doc = &*parsed;
    CHECKED(schema, req_str(doc, "schema"));
    if (schema != kExternalSchema) return ready::CheckFailed{"the capabilities schema was not recognised"};
    CHECKED(protocols, str_list(doc, "protocols"));
    if (!contains(protocols, "zorvic-transcript/v1")) {
        return ready::CheckFailed{"the capabilities output listed no supported protocol"};
    }
    CHECKED(timing, str_list(doc, "timing"));
    if (!contains(timing, "utterance")) return ready::CheckFailed{"the capabilities output listed no supported timing"};
    CHECKED(formats, req_array(doc, "formats"));
    if (!has_wav_format(*formats)) return ready::CheckFailed{"the capabilities output listed no supported input format"};
    CHECKED(download, req_bool(doc, "download_required"));
    // This list and models_dir below must be present with the right type, though their values play
    // no part in the answer.
    CHECKED(diagnostics, req_array(doc, "diagnostics"));
    (void)diagnostics;
    CHECKED(providers, req_array(doc, "providers"));
    const json* readiness = find(doc, "readiness");
    if (!readiness || !readiness->is_object()) return ready::CheckFailed{"the capabilities output had no readiness"};
    CHECKED(is_ready, req_bool(readiness, "ready"));
    CHECKED(missing, str_list(readiness, "missing", false));
    CHECKED(models_dir, req_str(readiness, "models_dir"));
    (void)models_dir;
    std::optional<std::string> reason;
    // The reason may be absent, but if present it must be a string; JSON null fails the check.
    if (find(readiness, "reason")) {
        CHECKED(r, req_str(readiness, "reason"));
        reason = std::move(r);
    }
    const json* selected = nullptr;
    size_t n_selected = 0;
    // Goes through the whole list instead of stopping at the first hit, so that a second selected
    // provider is noticed and an entry without a boolean selected fails.
    for (const json& p : *providers) {
        CHECKED(sel, req_bool(&p, "selected"));
        if (sel) {
            ++n_selected;
            selected = &p;
        }
    }
    // No selection is a matter of the provider setup, while several contradict each other and make
    // the document unusable, hence the two different answers.
    if (n_selected == 0) return ready::ProviderUnsupported{"no provider is selected"};
    if (n_selected > 1) return ready::CheckFailed{"more than one provider is selected"};
    CHECKED(name, req_str(selected, "name"));
    if (name.empty()) return ready::CheckFailed{"provider name was empty"};
    CHECKED(timed, req_bool(selected, "segment_decode"));
    if (!timed) return ready::ProviderUnsupported{fmt::format("{} has no timed transcription", name)};
    CHECKED(models, req_array(selected, "models"));
    bool any_missing = false;
    std::optional<std::string> first_installed;
    // A single model that is not installed is enough to contradict a ready claim later; the first
    // installed one supplies the model name for Ready.
    for (const json& m : *models) {
        CHECKED(id, req_str(&m, "id"));
        if (id.empty()) return ready::CheckFailed{"model id was empty"};
        CHECKED(installed, req_bool(&m, "installed"));
        if (!installed) any_missing = true;
        if (installed && !first_installed) first_installed = id;
    }
    const std::string command = ensure_command(program);
    // A ready claim must agree with the missing list, the download flag and the installed flags.
    // Any contradiction gives CheckFailed, not ModelMissing, because the document cannot be relied
    // on either way.
    if (is_ready) {
        if (!missing.empty()) return ready::CheckFailed{"readiness claimed ready while assets are missing"};
        if (download) return ready::CheckFailed{"readiness claimed ready while a download is required"};
        if (any_missing) return ready::CheckFailed{"readiness claimed ready while a model is not installed"};
        if (!first_installed) return ready::CheckFailed{"readiness claimed ready without an installed model"};
        return ready::Ready{name, *first_installed};
    }
    if (!missing.empty()) {
        // The helper's own reason wins; without one, provider x missing a and b gives "x needs a,
        // b".
        std::string detail = reason && !reason->empty() ? *reason
                                                        : fmt::format("{} needs {}", name, fmt::join(missing, ", "));
        return ready::ModelMissing{command, std::move(detail)};
    }
    if (!reason || reason->empty()) return ready::CheckFailed{fmt::format("{} is not ready", name)};
    // With no list of missing assets, the wording of the reason decides. "missing" is looked for
    // first, so a reason with both phrases counts as a missing model.
    if (reason->find("missing") != std::string::npos) return ready::ModelMissing{command, *reason};
    if (reason->find("cannot transcribe") != std::string::npos) return ready::ProviderUnsupported{*reason};
    return ready::CheckFailed{*reason};
}

// Starts the program without a shell, gives it no input and gathers both outputs until it ends,
// the timeout passes or the token is cancelled. Success means exit status zero and valid UTF-8
// within the cap; everything else comes back as CheckFailed.
std::variant<std::string, ready::CheckFailed> capture(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout,
                                                      const child::CancelToken& cancel) {
    sys::SpawnOptions options;
    options.in = sys::Stdio::null();
    options.out = sys::Stdio::pipe();
    options.err = sys::Stdio::pipe();
    auto spawned = sys::Child::start(argv, options);
    if (!spawned) return ready::CheckFailed{chain(spawned.error())};
    sys::Child child = std::move(*spawned);
    if (!child.stdout_pipe().valid()) return ready::CheckFailed{"no stdout"};
    if (!child.stderr_pipe().valid()) return ready::CheckFailed{"no stderr"};
    // Members the leader left behind go with it.
    auto got = sys::collect(child, {.out = {.cap = kStdoutCap},
                                    .err = {.cap = kStderrCap},
                                    .deadline = SteadyClock::now() + timeout,
                                    .cancel = &cancel.flag(),
                                    .end_group = true});
    if (!got) return ready::CheckFailed{chain(got.error())};
    if (!got->status) return ready::CheckFailed{"lost the probe process"};
    // Whole seconds, rounded down: 5000 ms reads "5s". A cancelled run gets the same text as one
    // that ran out of time.
    const std::string no_answer = fmt::format("no answer in {}s", timeout.count() / 1000);
    if (got->held_open) return ready::CheckFailed{no_answer};
    // The output is judged before the exit status, so an oversized or non-UTF-8 output is reported
    // even if the program also failed.
    if (got->out_over) return ready::CheckFailed{"the capabilities output exceeded the size cap"};
    if (!is_valid_utf8(got->out)) return ready::CheckFailed{"the capabilities output was not UTF-8"};
    if (got->stopped == sys::Stopped::deadline || got->stopped == sys::Stopped::cancelled) {
        return ready::CheckFailed{no_answer};
    }
    if (got->status->success()) return std::move(got->out);
    // Standard error can hold any bytes, so it is made valid UTF-8 before it becomes part of a
    // message.
    std::string tail = stderr_tail(replace_invalid_utf8(got->err));
    return ready::CheckFailed{tail.empty() ? std::string("the transcriber exited with an error") : tail};
}

// A configured path selects the external command and its document; without one the native helper
// runs on the active model folder. The two routes differ in arguments, schema and classifier.
Readiness probe_with(const std::optional<fs::path>& transcriber_path, std::chrono::milliseconds timeout,
                     const child::CancelToken& cancel, const NativeSetup& native) {
    auto program = resolve_transcriber(transcriber_path, native);
    if (!program) {
        return ready::HelperMissing{"Reinstall Virodada to restore its helper, or correct the explicit transcriber_path"};
    }
    if (transcriber_path) {
        auto got = capture({program->native(), "transcribe", "capabilities", "--json"}, timeout, cancel);
        if (auto* f = std::get_if<ready::CheckFailed>(&got)) return *f;
        return classify_external(std::get<std::string>(got), *program);
    }
    auto store = backend::store(native);
    if (!store) return ready::CheckFailed{chain(store.error())};
    // The lease stays in scope until the function returns, so it is held for as long as the helper
    // runs on its directory.
    auto lease = store->active();
    if (!lease) {
        if (lease.error().root_message() == virodada_transcript_models::kBusy) {
            // Held by a removal or clean-up for now; checking again later helps.
            return ready::CheckFailed{chain(lease.error())};
        }
        return ready::ModelMissing{std::string(kInstallCommand),
                                   "Install or repair the English model. " + chain(lease.error())};
    }
    auto got = capture({program->native(), "capabilities", "--model-dir", lease->directory.native(), "--json"}, timeout,
                       cancel);
    if (auto* f = std::get_if<ready::CheckFailed>(&got)) return *f;
    return classify_native(std::get<std::string>(got), store->registry().model_revision());
}

// ---- the handle -------------------------------------------------------------

struct ProbeHandle::Inner {
    // Protects the other members; both the handle's methods and the probe thread take it before
    // touching them.
    std::mutex mu;
    std::condition_variable changed;
    // Empty from the moment a request comes in until its answer is published.
    std::optional<Readiness> latest;
    std::optional<fs::path> transcriber_path;
    // Identifies the latest request. A run keeps the number it started with, and a difference at
    // the end shows that its result is stale.
    uint64_t generation = 0;
    // Calls refused after shutdown are not counted; configuration_error counts, since it goes
    // through request.
    int requests = 0;
    // The token of the current run, null when no probe thread is active.
    std::shared_ptr<child::CancelToken> cancel;
    bool enabled = false;
    bool shut_down = false;
    // Set before the thread is started and cleared in its last locked step, which keeps it to one
    // probe thread at a time.
    bool running = false;
    // Set by a request that arrives during a run. Several such requests merge into one further run
    // with the newest path.
    bool rerun = false;

    struct Run {
        // Copies taken under the lock, so the probe can work from them without holding it.
        std::optional<fs::path> path;
        uint64_t generation;
        std::shared_ptr<child::CancelToken> token;
    };
    // Call with mu held. Each run gets a new token, because the previous one may have been
    // cancelled by a request that turned probing off.
    Run reserve() {
        cancel = child::CancelToken::make();
        return Run{transcriber_path, generation, cancel};
    }
    void bump() {
        // Stops at the maximum instead of wrapping round to 0.
        if (generation != UINT64_MAX) ++generation;
    }
};

namespace {

// The thread owns a share of Inner and a copy of the probe function, so it can outlive the handle
// if shutdown stops waiting for it.
void probe_loop(std::shared_ptr<ProbeHandle::Inner> inner, ProbeFn probe, ProbeHandle::Inner::Run run) {
    for (;;) {
        // Runs without the lock, so snapshot and request are not held up for the seconds a probe
        // may take.
        Readiness r = probe(run.path, 5s, *run.token);
        std::unique_lock lock(inner->mu);
        // Say run 3 is busy when a request for another path raises the generation to 4: the result
        // of run 3 is dropped here, and the rerun below takes number 4.
        if (run.generation == inner->generation && inner->enabled && !inner->shut_down &&
            run.path == inner->transcriber_path) {
            inner->latest = std::move(r);
        }
        if (inner->rerun && inner->enabled && !inner->shut_down) {
            inner->rerun = false;
            run = inner->reserve();
            continue;
        }
        // Cleared under the same lock as the rerun test. A new request therefore either is seen by
        // that test or finds running false and starts a thread; it cannot fall between the two.
        inner->running = false;
        inner->rerun = false;
        inner->cancel.reset();
        inner->changed.notify_all();
        return;
    }
}

}  // namespace

ProbeHandle::ProbeHandle() : ProbeHandle(nullptr) {}

ProbeHandle::ProbeHandle(ProbeFn probe) : inner_(std::make_shared<Inner>()), probe_(std::move(probe)) {
    // An empty function stands for the real probe, which is how the default constructor selects
    // it. The native setup is copied into the lambda and reused for each probe.
    if (!probe_) {
        NativeSetup native = Deps::real()->native;
        probe_ = [native](const std::optional<fs::path>& path, std::chrono::milliseconds timeout,
                          const child::CancelToken& token) { return probe_with(path, timeout, token, native); };
    }
}

ProbeHandle::~ProbeHandle() { shutdown(); }

// Drops the old answer at once, then turns probing off, leaves the work to the running thread or
// starts a new one. An enabled request does not cancel a running probe; that probe finishes and
// its result is discarded.
void ProbeHandle::request(bool enabled, const std::optional<fs::path>& transcriber_path) {
    std::unique_lock lock(inner_->mu);
    if (inner_->shut_down) return;
    ++inner_->requests;
    inner_->bump();
    inner_->transcriber_path = transcriber_path;
    inner_->latest.reset();
    if (!enabled) {
        inner_->enabled = false;
        inner_->rerun = false;
        if (inner_->cancel) inner_->cancel->request(child::StopState::Cancel);
        return;
    }
    inner_->enabled = true;
    if (inner_->running) {
        inner_->rerun = true;
        return;
    }
    inner_->running = true;
    inner_->rerun = false;
    // Reserved before the lock is released, so path, generation and token belong to this request
    // even if another one follows immediately.
    Inner::Run run = inner_->reserve();
    lock.unlock();
    try {
        spawn_named("virodada-transcript-probe", [inner = inner_, probe = probe_, run = std::move(run)]() mutable {
            probe_loop(std::move(inner), std::move(probe), std::move(run));
        }).detach();
    } catch (const std::system_error&) {
        // No thread exists to clear these. If running stayed true, later requests would only set
        // rerun and no probe would start.
        lock.lock();
        inner_->running = false;
        inner_->rerun = false;
        inner_->cancel.reset();
        inner_->changed.notify_all();
    }
}

std::optional<Readiness> ProbeHandle::snapshot() const {
    std::lock_guard lock(inner_->mu);
    return inner_->latest;
}

int ProbeHandle::requests() const {
    std::lock_guard lock(inner_->mu);
    return inner_->requests;
}

bool ProbeHandle::shut_down() const {
    std::lock_guard lock(inner_->mu);
    return inner_->shut_down;
}

void ProbeHandle::configuration_error(const std::string& message) {
    // Turning probing off first raises the generation, so a probe still running cannot replace the
    // message with its own result.
    request(false, std::nullopt);
    std::lock_guard lock(inner_->mu);
    if (inner_->shut_down) return;
    inner_->latest = ready::CheckFailed{message};
}

// May be called again, as the destructor does after an explicit call. The order matters: the flags
// are set first so the thread will not start a rerun, then the token ends the current probe.
void ProbeHandle::shutdown() {
    std::shared_ptr<child::CancelToken> token;
    {
        std::lock_guard lock(inner_->mu);
        inner_->shut_down = true;
        inner_->enabled = false;
        inner_->rerun = false;
        inner_->bump();
        inner_->latest.reset();
        token = inner_->cancel;
    }
    if (token) token->request(child::StopState::Cancel);
    std::unique_lock lock(inner_->mu);
    // The wait gives up the lock so that the thread can finish. After 2 s it ends anyway, and the
    // detached thread goes on with its own share of Inner.
    inner_->changed.wait_for(lock, 2s, [&] { return !inner_->running; });
}

}  // namespace virodada::transcript::preflight
