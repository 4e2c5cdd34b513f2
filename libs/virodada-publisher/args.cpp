/*
 * Turns the argument list into settings, a request for help, or a refusal with a message for the
 * user. One left-to-right pass accepts both "--name value" and "--name=value", and the first bad
 * argument ends it. Numbers go through strict helpers that reject anything left over, and the two
 * required options are checked once the pass is over.
 */
#include "libs/virodada-publisher/args.hpp"

#include <charconv>

#include "libs/virodada-publisher/text.hpp"
#include "base/utf8.hpp"

namespace virodada_publisher::args {

const char* const kHelpText =
    "usage: virodada-publisher --url <rtmp|rtmps>://host[:port]/<app> --key-from-fd <n>\n"
    "                          [--max-queue-ms <ms>] [--give-up-after <s>] [--ca-file <pem>]\n"
    "\n"
    "Reads live-stream frames on stdin (see docs/frame-pipe.md) and\n"
    "publishes them. Status is written to stderr as one JSON object per line.\n"
    "\n"
    "  --url             ingest server and application, without the stream key\n"
    "  --key-from-fd     inherited descriptor holding the stream key; read to EOF\n"
    "  --max-queue-ms    media held while the network is slow (default 2000)\n"
    "  --give-up-after   stop after this many seconds without a connection\n"
    "                    (default: never; the app decides)\n"
    "  --ca-file         extra PEM trust anchors, for self-hosted ingests\n";

namespace {
// The refusal text and the help text spell out limits and defaults as literals, so a change here
// must be made there too.
constexpr uint64_t kMinQueueMs = 100;
constexpr uint64_t kMaxQueueMs = 60000;

std::optional<uint64_t> parse_unsigned(std::string_view s) {
    if (s.starts_with("+")) s.remove_prefix(1);
    // One leading plus is allowed and a second sign is not, so "+5" is 5 while "+-5" and "-5" are
    // refused.
    if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Catches overflow as well as trailing text: "200ms" stops at the "m" and is refused rather
    // than read as 200.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int32_t> parse_signed(std::string_view s) {
    if (s.starts_with("+")) s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return std::nullopt;
    int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}
}  // namespace

Parsed parse(const std::vector<std::string>& argv) {
    Args a;
    // Presence is tracked apart from the fields, which hold defaults. A repeated option overwrites
    // the earlier value.
    bool have_url = false, have_fd = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (!virodada::is_valid_utf8(arg)) return Refusal{"arguments must be valid UTF-8"};
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (arg.starts_with("--")) {
            // Splits at the first equals sign only, so a value may contain more of them:
            // "--ca-file=a=b" gives "a=b".
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                inline_value = arg.substr(eq + 1);
            }
        }
        // The value of an option: inline, or the next argument.
        auto value = [&]() -> std::optional<std::string> {
            if (inline_value) return inline_value;
            if (i + 1 >= argv.size()) return std::nullopt;
            // Moves the loop's own index on, so the value is not read again as an option. It must
            // therefore be called at most once per option, and it takes the next argument even if
            // that begins with dashes.
            return argv[++i];
        };
        // Wins at once, even with required options missing, but an earlier bad argument has
        // already been refused. "--help=x" falls through to the unknown-argument refusal.
        if ((name == "-h" || name == "--help") && !inline_value) return Help{};
        std::optional<std::string> v;
        if (name == "--url" || name == "--key-from-fd" || name == "--max-queue-ms" ||
            name == "--give-up-after" || name == "--ca-file") {
            v = value();
            // A value taken from the next argument skips the check at the top of the loop, so it
            // is checked here.
            if (v && !virodada::is_valid_utf8(*v)) return Refusal{"arguments must be valid UTF-8"};
        }
        if (name == "--url") {
            if (!v) return Refusal{"--url needs a value"};
            a.url = *v;
            have_url = true;
        } else if (name == "--key-from-fd") {
            // A missing value and a malformed one end in the same refusal.
            auto n = v ? parse_signed(*v) : std::nullopt;
            if (!n) return Refusal{"--key-from-fd needs a descriptor number"};
            a.key_from_fd = *n;
            have_fd = true;
        } else if (name == "--max-queue-ms") {
            if (!v) return Refusal{"--max-queue-ms needs a number"};
            auto n = parse_unsigned(*v);
            if (!n || *n < kMinQueueMs || *n > kMaxQueueMs) return Refusal{"--max-queue-ms must be 100 to 60000"};
            a.max_queue = std::chrono::milliseconds(*n);
        } else if (name == "--give-up-after") {
            if (!v) return Refusal{"--give-up-after needs seconds"};
            // Zero is refused rather than taken as "never"; leaving the option out is how to ask
            // for that.
            auto n = parse_unsigned(*v);
            // Beyond a century of seconds is no different from never.
            if (!n || *n == 0 || *n > 3'153'600'000ull) return Refusal{"--give-up-after must be a positive number"};
            a.give_up_after = std::chrono::seconds(*n);
        } else if (name == "--ca-file") {
            if (!v) return Refusal{"--ca-file needs a path"};
            a.ca_file = *v;
        } else {
            return Refusal{"unknown argument (see --help)"};
        }
    }
    if (!have_url) return Refusal{"missing --url"};
    if (!have_fd) return Refusal{"missing --key-from-fd"};
    return a;
}

}  // namespace virodada_publisher::args
