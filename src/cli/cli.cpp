#include "cli/cli.hpp"

#include "stream/cli.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "base/lines.hpp"
#include "base/thread.hpp"
#include "config/file.hpp"
#include "instance/instance.hpp"
#include "paired/paired.hpp"
#include "paths/paths.hpp"

namespace virodada::cli {

namespace {

constexpr int kExitUsage = 2;

struct HelpRequested {
    CLI::App* of;
};

// The `help` subcommand every command with subcommands gets; `help NAME`
// describes that subcommand.
void add_help_subcommand(CLI::App* parent) {
    auto* help = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->allow_extras()->callback([parent, help] {
        CLI::App* of = parent;
        for (const std::string& name : help->remaining()) {
            CLI::App* sub = nullptr;
            try {
                sub = of->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
                break;
            }
            of = sub;
        }
        throw HelpRequested{of};
    });
}

// --secs as whole seconds in its range; a fraction is said as such, and
// what is no number at all ("5x", nothing, "nan") as that, not as a value
// out of range.
CLI::Validator whole_seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const std::string range = fmt::format("Value {} not in range 0 to {}", printable(text), kMaxTakeSecs);
            uint64_t value = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec == std::errc() && end == text.data() + text.size()) return value <= kMaxTakeSecs ? "" : range;
            if (!is_decimal_number(text)) {
                if (names_infinity(text)) return range;
                return fmt::format("takes whole seconds; {} is not a number", quote_text(text));
            }
            const double secs = std::strtod(text.c_str(), nullptr);
            if (!(secs >= 0 && secs <= double(kMaxTakeSecs))) return range;
            if (secs != std::floor(secs)) return fmt::format("takes whole seconds; {} is not a whole number", text);
            // "8.0" or "1e3": the whole number they write.
            text = std::to_string(uint64_t(secs));
            return "";
        },
        // No name of its own: the help shows the option's type alone.
        "");
}

// The times of the schedule as decimal seconds ("2", "2.5", "1e3"), never
// the C reader's hexadecimal.
CLI::Validator decimal_seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return is_decimal_number(text) ? "" : fmt::format("{} is not a number of seconds", quote_text(text));
        },
        "");
}

// The inputs of the take are checked in a fixed order before anything is
// recorded: stream, remote window, switches, pause window.
// One window application per user: a second start shows the first one's
// panel and ends with status 0. The lock is held until the window loop ends.
Result<void> run_app(const Hooks& hooks) {
    const auto dir = paths::config_dir();
    // Refused before the lock: a settings file that would hold the start
    // would hold the lock too, and every later start would only show it.
    TRY(config::check_settings_file(paths::config_path()));
    auto lock = TRY(instance::take(dir));
    if (!lock) {
        instance::request_show(dir);
        return {};
    }
    if (!hooks.app) return fail("the window application is not part of this build; run a subcommand (see --help)");
    return hooks.app();
}

Result<void> run_record(const RecordOptions& o, const Hooks& hooks) {
    stream::cli::StreamArgs stream_args{o.stream_url, o.stream_key_file};
    RecordArgs args;
    args.stream = TRY(stream_args.to_config());
    const config::Config settings = config::Config::load();
    args.remote =
        TRY(parse_remote_window(o.remote, o.remote_from, o.remote_until, settings, paired::recordable_machines));
    args.switches = TRY(schedule::parse_switches(o.switch_));
    args.pause = TRY(parse_pause_window(o.pause_from, o.pause_until, o.secs));
    if (o.out) {
        if (o.out->empty()) return fail("--out needs a file name");
        // A bare name is the current folder's, for the take and for every
        // file beside it.
        std::error_code ec;
        args.out = fs::absolute(fs::path(*o.out), ec);
        if (ec) return failf("--out {}: {}", *o.out, ec.message());
    }
    args.secs = o.secs;
    args.mic = !o.no_mic;
    args.system_audio = o.system_audio;
    args.synthetic_bubble = o.synthetic_bubble;
    if (!hooks.engine) return fail("the recording engine is not part of this build yet");
    return cli_record(args, hooks.engine);
}

}  // namespace

std::unique_ptr<Cli> Cli::command() {
    auto cli = std::make_unique<Cli>();
    CLI::App& app = cli->app;
    app.require_subcommand(0, 1);

    auto* sm = app.add_subcommand("speech-model",
                                  "Install, import, verify, or remove the native worker's English speech model");
    cli->speech_model = sm;
    sm->require_subcommand(1);
    sm->add_option("--store", cli->store_text, "Override the application-data store (absolute path)")
        ->type_name("STORE");
    using model_setup::Subcommand;
    struct Row {
        const char* name;
        const char* help;
        Subcommand sub;
    };
    static constexpr Row kRows[] = {
        {"info", "Show model size, sources, license and destination without writing files", Subcommand::Info},
        {"status", "Inspect local installation metadata without downloading or hashing weights", Subcommand::Status},
        {"install", "Explicitly download and install the pinned English model (about 483 MB)", Subcommand::Install},
        {"import", "Import installed model files or the original Parakeet archive and VAD", Subcommand::Import},
        {"verify", "Check every installed asset's SHA-256 without accessing the network", Subcommand::Verify},
        {"remove", "Remove the active model; refuses while a worker is using it", Subcommand::Remove},
        {"cleanup", "Remove abandoned staging and unused older generations, preserving leases", Subcommand::Cleanup},
    };
    Cli* self = cli.get();
    for (const Row& row : kRows) {
        // speech-model's own --store stands before the subcommand's word
        // only: after it, the parser refuses it, so a mistyped line never
        // starts a real install into the usual store.
        auto* sub = sm->add_subcommand(row.name, row.help);
        if (row.sub == Subcommand::Import) {
            sub->add_option("DIRECTORY", self->directory_text)->required()->type_name("DIRECTORY");
        }
        Subcommand which = row.sub;
        sub->callback([self, which] {
            self->parsed.cmd = Cmd::SpeechModel;
            self->parsed.speech_model.subcommand = which;
        });
    }
    add_help_subcommand(sm);

    auto* rec = app.add_subcommand("record", "Headless take (portal picker, then 3-2-1, then --secs)");
    cli->record = rec;
    RecordOptions& r = cli->record_options;
    // Wide enough for its longest option and value, so every option's words
    // stand apart from its name.
    auto formatter = std::make_shared<CLI::Formatter>();
    formatter->column_width(32);
    rec->formatter(formatter);
    rec->add_option("--out", r.out, "Save the take at this new file instead of in the library; never replaces one")
        ->type_name("OUT");
    rec->add_option("--secs", r.secs, "Whole seconds to record, 8 unless given (0 keeps only the first picture)")
        ->type_name("SECS")
        ->check(whole_seconds());
    rec->add_flag("--no-mic", r.no_mic, "Record without the microphone");
    rec->add_flag("--system-audio", r.system_audio, "Also record what the speakers play");
    rec->add_option("--stream-url", r.stream_url, "Live stream ingest, rtmp[s]://host[:port]/app, without the key")
        ->type_name("STREAM_URL");
    rec->add_option("--stream-key-file", r.stream_key_file, "File holding the stream key, mode 600")
        ->type_name("STREAM_KEY_FILE");
    rec->add_option("--remote", r.remote,
                    "Record this paired or ssh computer's screen, by its name, from --remote-from to --remote-until")
        ->type_name("REMOTE");
    rec->add_option("--remote-from", r.remote_from, "When the other computer's screen takes over, in seconds of the take")
        ->type_name("REMOTE_FROM")
        ->check(decimal_seconds());
    rec->add_option("--remote-until", r.remote_until, "When this computer's screen is back, in seconds of the take")
        ->type_name("REMOTE_UNTIL")
        ->check(decimal_seconds());
    rec->add_flag("--synthetic-bubble", r.synthetic_bubble,
                  "Put a drawn stand-in for the camera bubble on the picture (needs --remote)");
    rec->add_option("--switch", r.switch_,
                    "Move the take to another display at a time: DISPLAY@SECONDS, DISPLAY an id, next or prev; "
                    "may be repeated")
        ->type_name("SWITCH")
        ->allow_extra_args(false);
    rec->add_option("--pause-from", r.pause_from, "Pause the take at this many seconds (with --pause-until)")
        ->type_name("PAUSE_FROM")
        ->check(decimal_seconds());
    rec->add_option("--pause-until", r.pause_until, "Resume it at this many seconds, before --secs ends")
        ->type_name("PAUSE_UNTIL")
        ->check(decimal_seconds());
    rec->callback([self] { self->parsed.cmd = Cmd::Record; });

    // Hidden from the root's help (an empty group), working as usual: the
    // root lists only speech-model, record and help.
    cli->serve = add_serve_command(app, cli->serve_options);
    cli->serve->group("");
    cli->serve->callback([self] { self->parsed.cmd = Cmd::Serve; });

    cli->pair = add_pair_command(app, cli->pair_options);
    cli->pair->group("");
    cli->pair->parse_complete_callback([self] { self->parsed.cmd = Cmd::Pair; });
    add_help_subcommand(cli->pair);
    add_paired_pipe_command(app, cli->paired_pipe_options)
        ->group("")
        ->callback([self] { self->parsed.cmd = Cmd::PairedPipe; });
    // The persona render's child process, started by the application only.
    auto* pw = app.add_subcommand("persona-worker", "Internal, isolated offline renderer. Never starts capture or the app UI")
                   ->group("");
    auto& w = cli->persona_worker;
    pw->add_option("--inputs", w.inputs)->required();
    pw->add_option("--settings", w.settings)->required();
    pw->add_option("--folder", w.folder)->required();
    pw->add_option("--owner-pid", w.owner_pid);
    pw->callback([self] { self->parsed.cmd = Cmd::PersonaWorker; });

    add_help_subcommand(&app);
    return cli;
}

namespace {

int run_command(int argc, char** argv, const Hooks& hooks) {
    auto cli = Cli::command();
    CLI::App& app = cli->app;
    try {
        app.parse(argc, argv);
    } catch (const HelpRequested& h) {
        // App::help would describe the selected `help` subcommand itself.
        std::cout << h.of->get_formatter()->make_help(h.of, h.of->get_name(), CLI::AppFormatMode::Normal);
        return 0;
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::ParseError& e) {
        // The parser's words quote what was typed, which is shown, never obeyed.
        line(std::string("error: ") + e.what());
        // A command that needs one of its own subcommands describes them.
        CLI::App* sm = cli->speech_model;
        CLI::App* pair = cli->pair;
        if (sm->parsed() && sm->get_subcommands().empty()) {
            std::cerr << sm->help();
        } else if (pair->parsed() && pair->get_subcommands().empty()) {
            std::cerr << pair->help();
        } else {
            std::cerr << "Run with --help for more information.\n";
        }
        return kExitUsage;
    }

    Result<void> result;
    switch (cli->parsed.cmd) {
    case Cmd::None:
        result = run_app(hooks);
        break;
    case Cmd::SpeechModel: {
        model_setup::Args args = cli->parsed.speech_model;
        if (cli->speech_model->count("--store") > 0) args.store = std::filesystem::path(cli->store_text);
        args.directory = cli->directory_text;
        result = model_setup::run(args, hooks.store);
        break;
    }
    case Cmd::Record:
        result = run_record(cli->record_options, hooks);
        break;
    case Cmd::Serve:
        return cli_serve(cli->serve_options);
    case Cmd::Pair:
        result = cli_pair(cli->pair_options);
        break;
    case Cmd::PersonaWorker:
        result = persona::render::run_worker(cli->persona_worker);
        break;
    case Cmd::PairedPipe: {
        auto status = cli_paired_pipe(cli->paired_pipe_options);
        if (status) return *status;
        result = std::unexpected(std::move(status).error());
        break;
    }
    }
    if (!result) {
        std::string report = result.error().report();
        if (report.ends_with('\n')) report.pop_back();
        line(report);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv, const Hooks& hooks) {
    const int status = run_command(argc, argv, hooks);
    // What still runs on its own (a stream draining after its take) ends
    // before the program does, not while it exits.
    join_unwaited_threads();
    return status;
}

}  // namespace virodada::cli
