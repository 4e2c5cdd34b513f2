/*
 * Registers the hidden `serve` subcommand and turns its parsed options into one request for
 * `serve::run`. The options are bound to the caller's `ServeOptions` by reference, so that object
 * must still exist when the command line is parsed, and `cli_serve` is called after that. Option
 * values are checked first, then the choice between listing and streaming, so a refused command
 * line never reaches `serve::run`.
 */
#include "cli/serve.hpp"

#include <CLI/CLI.hpp>

#include "presence/presence.hpp"
#include "serve/serve.hpp"

namespace virodada::cli {

namespace {

constexpr int kExitFailed = 1;
// A status of its own, so that a missing grant can be told from any other failure by the exit
// status alone.
constexpr int kExitNeedsGrant = 3;

void refuse(std::string_view text) { presence::log_line(text); }

}  // namespace

CLI::App* add_serve_command(CLI::App& app, ServeOptions& o) {
    auto* s = app.add_subcommand("serve");
    s->group("");  // hidden: the host starts it
    s->add_flag("--list-displays", o.list_displays);
    s->add_flag("--grant", o.grant,
                "Check that this desktop can be shared, then list displays (an X11 desktop shows no consent dialog)");
    s->add_option("--display", o.display)->type_name("DISPLAY");
    // The default is taken from the struct as text (30 becomes "30"), so changing the field's
    // initial value changes the option with it.
    s->add_option("--fps", o.fps)->type_name("FPS")->default_val(std::to_string(o.fps))->capture_default_str();
    s->add_option("--bitrate", o.bitrate_kbit)->type_name("BITRATE_KBIT");
    s->add_option("--encoder", o.encoder)->type_name("ENCODER");
    s->add_flag("--test-pattern", o.test_pattern);
    s->add_option("--max-size", o.max_size, "Scale the stream to fit WxH before encoding (the host's canvas)")
        ->type_name("MAX_SIZE");
    s->add_option("--owner-pid", o.owner_pid)->type_name("OWNER_PID");
    return s;
}

int cli_serve(const ServeOptions& o) {
    if (o.fps == 0) {
        refuse("--fps must be at least 1");
        return kExitFailed;
    }
    // Stays empty when the option is absent; a text that does not parse is refused here, not
    // treated as absent. Like the other value checks, this also applies when only listing.
    std::optional<serve::Size> max_size;
    if (o.max_size) {
        max_size = serve::parse_max_size(*o.max_size);
        if (!max_size) {
            refuse("--max-size must look like 2560x1440");
            return kExitFailed;
        }
    }
    if (o.bitrate_kbit && *o.bitrate_kbit == 0) {
        refuse("--bitrate must be at least 1");
        return kExitFailed;
    }
    // `--grant` lists too, so both flags take the same path and the one `ListOptions` value tells
    // them apart.
    bool listing = o.list_displays || o.grant;
    serve::Options request;
    if (listing) {
        if (o.display) {
            refuse("--list-displays cannot be combined with --display");
            return kExitFailed;
        }
        request = serve::ListOptions{o.grant};
    } else {
        if (!o.display) {
            refuse("--display is required unless --list-displays or --grant is set");
            return kExitFailed;
        }
        request = serve::StreamOptions{.encoder = o.encoder,
                                       .bitrate_kbit = o.bitrate_kbit,
                                       .display = *o.display,
                                       .max_size = max_size,
                                       .fps = o.fps,
                                       .test_pattern = o.test_pattern};
    }
    auto r = serve::run(request);
    if (r) return 0;
    std::string text = r.error().to_string();
    // Tested before the split below, because a missing grant is reported the same way for a
    // listing and for a stream.
    if (serve::is_needs_grant(r.error())) {
        presence::write_to_host(presence::serve_to_host::NeedsGrant{text});
        return kExitNeedsGrant;
    }
    if (listing) {
        presence::log_line(text);
    } else {
        presence::write_to_host(presence::serve_to_host::Error{text});
    }
    return kExitFailed;
}

}  // namespace virodada::cli
