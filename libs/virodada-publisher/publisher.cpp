/*
 * Runs the publisher from command line to exit status. Arguments, stream key, URL and TLS settings
 * are checked in turn, and a failure ends the run with a status line and code 2 before any thread
 * is spawned here. After that a reader feeds standard input into the frame queue, the supervisor
 * takes frames from it until it returns a result, and the reporter writes the last status.
 */
#include "libs/virodada-publisher/publisher.hpp"

#include <signal.h>

#include <variant>

#include "libs/virodada-publisher/args.hpp"
#include "libs/virodada-publisher/fatal.hpp"
#include "libs/virodada-publisher/reader.hpp"
#include "libs/virodada-publisher/rtmp/transport.hpp"
#include "libs/virodada-publisher/rtmp/url.hpp"
#include "libs/virodada-publisher/secret.hpp"
#include "libs/virodada-publisher/status.hpp"
#include "libs/virodada-publisher/supervisor.hpp"
#include "base/sys/net.hpp"
#include "base/sys/sys.hpp"

namespace virodada_publisher {

namespace {
constexpr int kStdin = 0;
constexpr int kStderr = 2;
constexpr int kRefused = 2;
constexpr size_t kShortKey = 7;
constexpr auto kStopWait = std::chrono::milliseconds(500);

int refuse(std::string_view text) {
    status::write_early_stop(kStderr, text);
    return kRefused;
}
}  // namespace

int main(int argc, char** argv) {
    // Comes first so that an uncaught exception in any later step ends in the fixed status line.
    install_panic_hook();
    // A vanished ingest or parent must come back as a write error, not kill us.
    ::signal(SIGPIPE, SIG_IGN);
    // Nothing we hold, inherited or our own, is to reach another program.
    virodada::sys::set_cloexec_from(3);

    // With an argc of 0 the range is empty rather than starting past its end.
    std::vector<std::string> argv_list(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = args::parse(argv_list);
    if (std::holds_alternative<args::Help>(parsed)) {
        (void)virodada::sys::write_all(kStderr, std::string(args::kHelpText) + "\n");
        return 0;
    }
    if (auto* r = std::get_if<args::Refusal>(&parsed)) return refuse(r->text);
    auto& a = std::get<args::Args>(parsed);

    auto key = secret::StreamKey::from_fd(a.key_from_fd);
    if (!key) return refuse(key.error().text());

    auto url = rtmp::url::IngestUrl::parse(a.url);
    if (!url) {
        key->wipe();
        return refuse(rtmp::url::text(url.error()));
    }
    const std::string& k = key->str();
    // A key of 8 characters or more is searched for in the whole URL. A shorter one could occur
    // there by chance, so it is refused only when it equals the app name.
    if (k == url->app || (k.size() > kShortKey && a.url.find(k) != std::string::npos)) {
        key->wipe();
        return refuse("ingest URL contains the stream key; pass the server URL only");
    }

    std::shared_ptr<const rtmp::transport::TlsConfig> tls;
    if (url->tls) {
        auto c = rtmp::transport::tls_config(a.ca_file);
        if (!c) {
            key->wipe();
            return refuse(fmt::format("{:#}", c.error()));
        }
        tls = std::move(*c);
    }

    auto counters = std::make_shared<status::Counters>();
    auto redactor = std::make_shared<const secret::Redactor>(k);
    auto reporter = status::Reporter::spawn(kStderr, counters, redactor);
    auto q = std::make_shared<queue::FrameQueue>(counters, a.max_queue);
    reader::spawn(kStdin, q, reporter.notifier());

    supervisor::RunResult result;
    {
        // The inner block destroys the supervisor before the reporter is stopped, so its notifier
        // is no longer in use by then.
        supervisor::Supervisor sup({*url, tls}, *key, a.give_up_after, q, counters, reporter.notifier());
        result = sup.run();
    }
    reporter.stop(result.error, kStopWait);
    // `k` refers to the key's own string, so the wipe comes after the last use of both.
    key->wipe();
    return supervisor::exit_status(result.outcome);
}

}  // namespace virodada_publisher
