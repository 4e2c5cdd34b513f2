/*
 * Parses the command line and runs one job: a JSON report on the models, or a transcription that
 * writes events to standard output. A transcription checks the request, the input file and the
 * models in that order, then creates the engine, and the first failure ends the run. Failures
 * before the request is read go to standard error, later ones become a terminal event. The stop
 * flag is read again after each long step, and a cancelled run counts as a success.
 */
#include "libs/virodada-transcriber/transcriber.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

#include "libs/virodada-transcriber/cancel.hpp"
#include "libs/virodada-transcriber/engine.hpp"
#include "libs/virodada-transcriber/events.hpp"
#include "libs/virodada-transcriber/input.hpp"
#include "libs/virodada-transcriber/models.hpp"
#include "base/sys/small_file.hpp"
#include "base/sys/sys.hpp"

namespace virodada_transcriber {

namespace {

// Status 0 also covers a cancelled run. Status 1 means that the engine could not be created or
// that decoding failed; refused requests, bad usage and failed writes give 2.
constexpr int kOk = 0;
constexpr int kRuntime = 1;
constexpr int kOther = 2;
constexpr const char* kMismatch = "Request does not match native English transcription capabilities";

void report(const virodada::Error& e) {
    std::string line = fmt::format("virodada-transcriber: {:#}\n", e);
    (void)virodada::sys::write_all(STDERR_FILENO, line);
}

// Holds stdio's lock on standard output for the whole run, so nothing else in
// the process can interleave with the event lines.
struct StdoutLock {
    StdoutLock() { flockfile(stdout); }
    ~StdoutLock() { funlockfile(stdout); }
};

// Writes a terminal event; a refused or failed write is reported instead and
// the run ends with status 2.
int terminal(virodada::Result<void> written, int status) {
    if (!written) {
        report(written.error());
        return kOther;
    }
    return status;
}

}  // namespace

int run_capabilities(const Capabilities& args, const Registry& registry) {
    auto doc = models::capabilities(args.model_dir, registry);
    if (!doc) {
        report(doc.error());
        return kOther;
    }
    // An indent of -1 keeps the report on one line. By default dump throws on a string that is not
    // valid UTF-8; with replace, U+FFFD is written in its place.
    std::string text = doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (auto w = virodada::sys::write_all(STDOUT_FILENO, text); !w) {
        report(std::move(w).error().add_context("write capabilities"));
        return kOther;
    }
    return kOk;
}

int run_transcribe(const Transcribe& args, const Registry& registry) {
    // Listening begins before anything else, so a cancel can be noticed while the checks below are
    // still running.
    auto stop_flag = cancel::listen(args.cancel_stdin);
    if (!stop_flag) {
        report(stop_flag.error());
        return kOther;
    }
    const std::atomic<bool>& stop = **stop_flag;

    auto request = input::Request::read(args.request);
    if (!request) {
        report(request.error());
        return kOther;
    }

    StdoutLock lock;
    events::Identity identity{registry.model_revision(), registry.vad_revision()};
    std::optional<events::Events> ev;
    // The length is not known yet, so the total is 0. Until the WAV is open this object can only
    // write a failure that ends the run.
    ev.emplace(STDOUT_FILENO, request->job_id, 0, identity);

    if (auto code = request->validate(registry.model_revision())) {
        return terminal(ev->failed(*code, kMismatch), kOther);
    }

    const std::filesystem::path input_path(request->input.path);
    if (!input_path.is_absolute()) {
        return terminal(ev->failed("input_unreadable", "expected an absolute path"), kOther);
    }
    // Opened only as a test, so that a missing or special file is told apart as input_unreadable;
    // what Wav::open refuses below is a format mismatch.
    if (!virodada::sys::open_regular(input_path)) {
        return terminal(ev->failed("input_unreadable", "open regular input file"), kOther);
    }

    auto wav = input::Wav::open(input_path);
    if (!wav) return terminal(ev->failed("input_format_mismatch", wav.error().message()), kOther);

    // Replaces the first object under the same job id, now with the real total, before any event
    // has been written.
    ev.emplace(STDOUT_FILENO, request->job_id, wav->total(), identity);

    models::CheckResult checked = models::check(request->model_dir, true, stop, registry);
    if (auto* f = std::get_if<models::Failure>(&checked)) {
        // The check also fails when it is broken off by a cancel, so the flag is read before the
        // failure is believed.
        if (stop.load()) return terminal(ev->cancelled(), kOk);
        return terminal(ev->failed(f->code, f->message, f->code == models::kBusyCode), kOther);
    }
    // Held until the program ends, so no removal can delete the files in use.
    virodada_transcript_models::Lease lease = std::move(std::get<virodada_transcript_models::Lease>(checked));

    // A cancel may arrive just as the check succeeds; testing again here avoids loading the engine
    // for nothing.
    if (stop.load()) return terminal(ev->cancelled(), kOk);

    auto engine = engine::Engine::create(request->model_dir);
    if (!engine) return terminal(ev->failed("runtime_unavailable", engine.error().message()), kRuntime);

    // Sent only once every check has passed and the engine exists, so a run refused earlier has a
    // terminal event but no accepted event.
    if (auto a = ev->accepted(); !a) {
        report(a.error());
        return kOther;
    }

    auto ran = engine->run(*wav, *ev, stop);
    // The flag comes before the result: a cancelled run may return an error, and one that finished
    // all the same is still reported as cancelled.
    if (stop.load()) return terminal(ev->cancelled(), kOk);
    if (!ran) {
        // The decode failure decides the status even when its event cannot
        // be written.
        (void)ev->failed("decode_failed", ran.error().message());
        return kRuntime;
    }
    return terminal(ev->completed(), kOk);
}

int main(int argc, char** argv, const Registry& registry) {
    // A reader that went away must give a write error, not kill the helper.
    ::signal(SIGPIPE, SIG_IGN);

    CLI::App app{"Virodada private local transcription worker", "virodada-transcriber"};
    app.set_version_flag("--version,-V", "virodada-transcriber 0.1.0");
    app.require_subcommand(1);

    Capabilities caps;
    auto* caps_cmd = app.add_subcommand("capabilities", "Report the helper's capabilities and model readiness");
    caps_cmd->add_option("--model-dir", caps.model_dir, "The model folder whose readiness is reported")
        ->option_text("<MODEL_DIR>")
        ->required();
    caps_cmd->add_flag("--json", caps.json, "Write the report as JSON")->required();

    Transcribe tr;
    auto* tr_cmd = app.add_subcommand("transcribe", "Transcribe one canonical WAV named by a request file");
    // An empty group name keeps the flag out of the help text while it is still parsed.
    tr_cmd->add_flag("--cancel-stdin", tr.cancel_stdin)->group("");
    tr_cmd->add_option("--request", tr.request, "The request file")->option_text("<REQUEST>")->required();
    tr_cmd->add_flag("--jsonl", tr.jsonl, "Write events as JSON lines")->required();

    std::vector<std::string> help_topic;
    auto* help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand");
    help_cmd->add_option("subcommand", help_topic);

    // Handled before parsing, which would answer a bare call with an error about the absent
    // subcommand instead of the full help.
    if (argc <= 1) {
        std::cerr << app.help();
        return kOther;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help and --version, and exit then prints the text and returns 0.
        // Its other codes are folded into one: a missing required option gives 106 there and 2
        // here.
        int rc = app.exit(e);
        return rc == 0 ? kOk : kOther;
    }
    if (*help_cmd) {
        CLI::App* topic = &app;
        if (!help_topic.empty()) {
            try {
                topic = app.get_subcommand(help_topic.front());
            } catch (const CLI::OptionNotFound&) {
                std::cerr << "virodada-transcriber: no such subcommand: " << help_topic.front() << "\n";
                return kOther;
            }
        }
        std::cout << topic->help() << std::flush;
        return kOk;
    }
    if (*caps_cmd) return run_capabilities(caps, registry);
    // Exactly one subcommand is required, so with help and capabilities ruled out it must be
    // transcribe.
    return run_transcribe(tr, registry);
}

}  // namespace virodada_transcriber
