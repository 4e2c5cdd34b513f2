// The paired command channel between two computers paired on loopback: the
// host's `paired-pipe` is our program run as a child, the shared computer is
// a real listener here running our own `serve` (with the test pattern).
// Some tests speak as the host over a connection of their own, to send what
// `paired-pipe` never would.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <future>

#include <nlohmann/json.hpp>

#include "presence/wire.hpp"
#include "testing/paired_computers.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vp = virodada_pairing;
namespace pc = virodada::paired_command;
namespace paired = virodada::paired;
using virodada::sys::Stdio;
using vd_test::PairedComputers;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";

#if defined(__SANITIZE_ADDRESS__)
constexpr auto kServeStart = 60s;
#else
constexpr auto kServeStart = 20s;
#endif

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text_of(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// After the host's goodbye `serve` ends by itself and its wrapper writes
// its status. On a busy machine it can still be ending when the channel's
// grace is over; it is then killed and writes none. Either way it was not
// killed at once: its status is there, or the whole grace went by first.
void expect_serve_ended_after_the_goodbye(const std::vector<std::string>& statuses, size_t earlier,
                                          std::chrono::steady_clock::duration since_goodbye) {
    ASSERT_GE(statuses.size(), earlier);
    for (const auto& s : statuses) EXPECT_EQ(s, "0");
    if (statuses.size() == earlier) {
        EXPECT_GE(since_goodbye, paired::kServeEndWait) << "serve was killed before its grace was over";
    } else {
        EXPECT_EQ(statuses.size(), earlier + 1);
    }
}

std::string bye_line() { return virodada::presence::host_form(virodada::presence::host_to_remote::Bye{}) + "\n"; }

// `paired-pipe` run as the host's remote capture runs it.
class PipeRun {
public:
    PipeRun(const PairedComputers& pair, const std::string& identity, const pc::Request& request, bool input)
        : out_(dir_ / "out"), err_(dir_ / "err") {
        auto started = virodada::sys::Child::start(
            {kVirodada.string(), "paired-pipe", "--peer", identity, "--request", pc::write_request(request)},
            {.in = input ? Stdio::pipe() : Stdio::null(), .out = Stdio::file(out_), .err = Stdio::file(err_),
             .env = {{"VIRODADA_CONFIG_DIR", pair.host_dir().string()},
                     // Discovery finds nothing but this test's listener.
                     {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}}});
        EXPECT_TRUE(started) << started.error().to_string();
        if (started) child_ = std::move(*started);
    }
    std::string out() const { return vd_test::read_file(out_); }
    std::string err() const { return vd_test::read_file(err_); }
    void write(std::string_view text) {
        ASSERT_TRUE(virodada::sys::write_all(child_.stdin_pipe().get(), text));
    }
    void close_input() { child_.stdin_pipe().reset(); }
    // The exit status, or -1 when it did not end in time (a list alone runs
    // several sanitizer-build processes and a key exchange, which on a busy
    // machine took over 30 s).
    int wait(std::chrono::seconds limit = 2 * kServeStart) {
        auto st = child_.wait_for(limit);
        EXPECT_TRUE(st && *st) << "paired-pipe did not end\n" << err();
        return st && *st ? (*st)->shell_code() : -1;
    }

private:
    vd_test::TempDir dir_;
    fs::path out_, err_;
    virodada::sys::Child child_;
};

// The host's end of a direct connection: everything received is kept by a
// thread of its own, so the shared computer is never held up by a full
// socket, and a keepalive goes out every second as the real host sends.
class HostEnd {
public:
    explicit HostEnd(vp::protocol::Connection c) : sender_(std::move(c.sender)) {
        keepalive_ = std::thread([this] {
            std::unique_lock lock(send_mu_);
            while (!send_cv_.wait_for(lock, paired::kKeepaliveEvery, [&] { return done_; })) {
                if (!sender_.send(paired::kKindKeepalive, {})) break;
            }
        });
        thread_ = std::thread([this, receiver = std::move(c.receiver)]() mutable {
            for (;;) {
                auto m = receiver.receive();
                std::lock_guard lock(mu_);
                if (!m) {
                    ended_ = true;
                    break;
                }
                if (m->kind == paired::kKindKeepalive) continue;
                messages_.push_back(std::move(*m));
                if (messages_.back().kind == paired::kKindExit) {
                    ended_ = true;
                    break;
                }
            }
            cv_.notify_all();
        });
    }
    ~HostEnd() {
        {
            std::lock_guard lock(send_mu_);
            done_ = true;
            sender_.shutdown();
        }
        send_cv_.notify_all();
        keepalive_.join();
        thread_.join();
    }
    void send(uint8_t kind, std::string_view payload) {
        std::lock_guard lock(send_mu_);
        ASSERT_TRUE(sender_.send(kind, bytes_of(payload)));
    }
    // Ends the host's side, as paired-pipe does at the end of its input.
    void finish() {
        std::lock_guard lock(send_mu_);
        done_ = true;
        sender_.finish();
        send_cv_.notify_all();
    }
    // Whether some message has arrived.
    bool heard() {
        std::lock_guard lock(mu_);
        return !messages_.empty();
    }
    // Everything, once the shared computer has ended the connection.
    std::vector<vp::protocol::Message> until_end(std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mu_);
        EXPECT_TRUE(cv_.wait_for(lock, limit, [&] { return ended_; })) << "the shared computer did not end";
        return messages_;
    }

private:
    vp::protocol::Sender sender_;
    std::mutex send_mu_;
    std::condition_variable send_cv_;
    bool done_ = false;
    std::thread keepalive_, thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::vector<vp::protocol::Message> messages_;
};

std::optional<int> exit_status(const std::vector<vp::protocol::Message>& ms) {
    if (ms.empty() || ms.back().kind != paired::kKindExit || ms.back().payload.size() != 1) return std::nullopt;
    return ms.back().payload[0];
}

std::string joined(const std::vector<vp::protocol::Message>& ms, uint8_t kind) {
    std::string out;
    for (const auto& m : ms) {
        if (m.kind == kind) out += text_of(m.payload);
    }
    return out;
}

// The test pattern's H.264 stream starts with an Annex B start code.
bool is_annex_b(const std::string& s) { return s.starts_with(std::string("\0\0\0\1", 4)) || s.starts_with(std::string("\0\0\1", 3)); }

class PairedChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A write to a child that has gone fails instead of ending the test.
        ::signal(SIGPIPE, SIG_IGN);
    }
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "needs an X server: run under scripts/test (DISPLAY is unset)";
        if (pair.failure()) FAIL() << *pair.failure();
    }

    // A connection to the shared computer's channel, served on a thread of
    // its own; what the channel returned comes out of the future.
    struct Served {
        std::unique_ptr<HostEnd> host;
        std::future<virodada::Result<void>> outcome;
    };
    Served serve_direct(const std::string& hello) {
        auto link = pair.link();
        EXPECT_TRUE(link) << "no direct paired connection";
        if (!link) return {};
        Served s;
        s.host = std::make_unique<HostEnd>(std::move(link->host));
        s.host->send(paired::kKindHello, hello);
        s.outcome = std::async(std::launch::async, [shared = std::move(link->shared), peer = link->host_peer,
                                                    h = paired::handler(pair.wrapper())]() mutable {
            return h(std::move(shared), peer, std::make_shared<std::atomic<bool>>(false));
        });
        return s;
    }
    static std::string error_of(Served& s) {
        if (s.outcome.wait_for(2 * kServeStart) != std::future_status::ready) return "(still running)";
        auto r = s.outcome.get();
        return r ? "" : r.error().message();
    }

    PairedComputers pair{kVirodada};
};

TEST_F(PairedChannel, PairedPipeListsTheSharedDisplays) {
    PipeRun run(pair, pair.identity(), pc::List{}, false);
    ASSERT_EQ(run.wait(), 0) << run.err();
    auto list = nlohmann::json::parse(run.out(), nullptr, false);
    ASSERT_TRUE(list.is_array() && !list.empty()) << run.out();
    EXPECT_EQ(list[0]["index"], 0);
    EXPECT_EQ(pair.serve_runs(), (std::vector<std::string>{"serve --list-displays|unset"}));
}

// The host's goodbye reaches `serve`, which ends by itself after the host
// has closed its side, rather than being killed at once.
TEST_F(PairedChannel, StreamEndsWithTheHostsGoodbye) {
    PipeRun run(pair, pair.identity(), pc::Stream{0, 10, std::pair{320u, 180u}}, true);
    ASSERT_TRUE(vd_test::wait_until([&] { return run.out().size() > 1000; }, kServeStart)) << run.err();
    EXPECT_TRUE(is_annex_b(run.out()));
    // serve says it started before its first picture, but its two streams
    // come over by two relay threads: the line may follow the pictures.
    EXPECT_TRUE(vd_test::wait_until([&] { return run.err().find(R"("event":"started")") != std::string::npos; },
                                    kServeStart))
        << run.err();
    const auto goodbye = std::chrono::steady_clock::now();
    run.write(bye_line());
    run.close_input();
    EXPECT_EQ(run.wait(), 0) << run.err();
    expect_serve_ended_after_the_goodbye(pair.serve_statuses(), 0, std::chrono::steady_clock::now() - goodbye);
    EXPECT_EQ(pair.serve_runs(), (std::vector<std::string>{"serve --display 0 --fps 10 --max-size 320x180|host-box"}));
}

// A `serve` that has ended while something still holds its output (one
// still being torn down after a kill, here a child of its own) leaves the
// host waiting on the last of that output: the host must go on hearing
// from us, past its own receive timeout, and get the status in the end.
TEST_F(PairedChannel, OutputHeldPastTheEndStillEndsWithTheStatus) {
    vd_test::write_file(pair.wrapper(), "#!/bin/sh\necho '[]'\nsleep 8 &\nexit 0\n");
    PipeRun run(pair, pair.identity(), pc::List{}, false);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.out(), "[]\n");
}

TEST_F(PairedChannel, ServeEndedBySignalIsStatusOne) {
    PipeRun run(pair, pair.identity(), pc::Stream{0, 10, std::pair{320u, 180u}}, true);
    ASSERT_TRUE(vd_test::wait_until([&] { return !run.out().empty(); }, kServeStart)) << run.err();
    auto serve = pair.serve_processes();
    ASSERT_EQ(serve.size(), 1u);
    ::kill(serve[0], SIGKILL);
    EXPECT_EQ(run.wait(), 1) << run.err();
}

TEST_F(PairedChannel, IdentityIsComparedAsExactText) {
    std::string upper = pair.identity();
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, pair.identity());
    PipeRun run(pair, upper, pc::List{}, false);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.err().find("Computer is no longer paired. Add it again in Machines."), std::string::npos)
        << run.err();
    EXPECT_TRUE(pair.serve_runs().empty());
}

// What the host makes of the shared computer's answers, from fake shared
// computers behind the real listener.
TEST_F(PairedChannel, HostReportsWhatTheSharedComputerAnswers) {
    struct Reply {
        uint8_t kind;
        std::string payload;
    };
    struct Case {
        const char* what;
        std::vector<Reply> replies;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {"another major version",
         {{paired::kKindError, std::string(paired::kVersionMismatch)}, {paired::kKindExit, "\x02"}},
         2, "", std::string(paired::kVersionMismatch)},
        {"output, error, then a status",
         {{paired::kKindOutput, "abc"}, {paired::kKindKeepalive, ""}, {paired::kKindError, "xyz"}, {paired::kKindExit, "\x07"}},
         7, "abc", "xyz"},
        {"an empty exit message", {{paired::kKindExit, ""}}, 1, "", ""},
        {"a message only the host sends", {{paired::kKindInput, "x"}}, 1, "", "Invalid channel from paired computer"},
        {"a refusal without a message", {}, 1, "", ""},
    };
    for (const auto& c : cases) {
        std::promise<std::string> got_hello;
        auto replies = c.replies;
        pair.override_handler([&got_hello, replies](vp::protocol::Connection conn, vp::Peer,
                                                    vp::StopFlag) -> virodada::Result<void> {
            auto first = TRY(conn.receiver.receive());
            got_hello.set_value(first.kind == paired::kKindHello ? text_of(first.payload) : "");
            for (const auto& r : replies) TRY(conn.sender.send(r.kind, bytes_of(r.payload)));
            conn.sender.shutdown();
            return {};
        });
        PipeRun run(pair, pair.identity(), pc::List{}, false);
        EXPECT_EQ(run.wait(), c.status) << c.what << "\n" << run.err();
        EXPECT_EQ(run.out(), c.out) << c.what;
        if (c.err.empty()) continue;
        if (c.status == 1) {
            EXPECT_NE(run.err().find(c.err), std::string::npos) << c.what << "\n" << run.err();
        } else {
            EXPECT_EQ(run.err(), c.err) << c.what;
        }
        auto hello = got_hello.get_future();
        ASSERT_EQ(hello.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(hello.get(), R"({"major":1,"request":{"operation":"list"}})");
    }
    pair.override_handler({});
}

// A greeting `{"major":…,"request":…}` of exactly `size` bytes (white space
// after the object is allowed).
std::string hello_of_size(const std::string& request, size_t size) {
    std::string h = R"({"major":1,"request":)" + request + "}";
    h.resize(std::max(size, h.size()), ' ');
    return h;
}

// The shared computer's checks of the request, in order: the refusals leave
// the capture lock free for the requests that follow.
TEST_F(PairedChannel, RequestChecks) {
    struct Case {
        std::string hello;
        std::string error;                // what the channel returns; empty when served
        std::optional<std::string> run;   // the serve it started
        std::optional<int> status;        // the exit status it sent
    };
    const std::string list = R"({"operation":"list"})";
    const Case cases[] = {
        {hello_of_size(list, 4096), "", "serve --list-displays|unset", 0},
        {hello_of_size(list, 4097), "Invalid request", std::nullopt, std::nullopt},
        {hello_of_size(R"({"operation":"stream","display":65,"fps":30})", 0), "Invalid display or frame rate"},
        {hello_of_size(R"({"operation":"stream","display":0,"fps":0})", 0), "Invalid display or frame rate"},
        {hello_of_size(R"({"operation":"stream","display":0,"fps":61})", 0), "Invalid display or frame rate"},
        {hello_of_size(R"({"operation":"stream","display":0,"fps":30,"max_size":[63,1080]})", 0), "Invalid stream size"},
        {hello_of_size(R"({"operation":"stream","display":0,"fps":30,"max_size":[1920,8193]})", 0), "Invalid stream size"},
        {hello_of_size(R"({"operation":"stream","display":0,"fps":30,"extra":1})", 0),
         "unknown field `extra`, expected one of `display`, `fps`, `max_size`"},
        // Served: there is no 65th display, so serve itself fails with 1.
        {hello_of_size(R"({"operation":"stream","display":64,"fps":60,"max_size":null})", 0), "",
         "serve --display 64 --fps 60|host-box", 1},
        {hello_of_size(R"({"operation":"stream","display":64,"fps":1,"max_size":[64,8192]})", 0), "",
         "serve --display 64 --fps 1 --max-size 64x8192|host-box", 1},
    };
    size_t runs = 0;
    for (const auto& c : cases) {
        Served s = serve_direct(c.hello);
        ASSERT_TRUE(s.host);
        EXPECT_EQ(error_of(s), c.error) << c.hello;
        auto messages = s.host->until_end();
        EXPECT_EQ(exit_status(messages), c.status) << c.hello << "\n" << joined(messages, paired::kKindError);
        auto started = pair.serve_runs();
        if (c.run) {
            ASSERT_EQ(started.size(), runs + 1) << c.hello;
            EXPECT_EQ(started.back(), *c.run);
            ++runs;
        } else {
            EXPECT_EQ(started.size(), runs) << c.hello;
        }
    }
}

TEST_F(PairedChannel, AnotherMajorVersionIsToldAndNothingRuns) {
    Served s = serve_direct(R"({"major":2,"request":{"operation":"list"}})");
    ASSERT_TRUE(s.host);
    EXPECT_EQ(error_of(s), "");
    auto messages = s.host->until_end();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind, paired::kKindError);
    EXPECT_EQ(text_of(messages[0].payload), "Update Virodada on both computers, then check again.\n");
    EXPECT_EQ(messages[0].payload.size(), 53u);
    EXPECT_EQ(exit_status(messages), 2);
    EXPECT_TRUE(pair.serve_runs().empty());
}

// While one stream is served a second is refused at once; a list is served
// beside it. The first stream then ends with the host's goodbye.
TEST_F(PairedChannel, OneStreamAtATimeWhileListsAreServed) {
    const std::string stream = R"({"major":1,"request":{"operation":"stream","display":0,"fps":10,"max_size":[320,180]}})";
    Served first = serve_direct(stream);
    ASSERT_TRUE(first.host);
    ASSERT_TRUE(vd_test::wait_until([&] { return first.host->heard(); }, kServeStart));

    Served second = serve_direct(stream);
    ASSERT_TRUE(second.host);
    EXPECT_EQ(error_of(second), "This computer is already being recorded");
    EXPECT_EQ(exit_status(second.host->until_end()), std::nullopt);

    Served list = serve_direct(R"({"major":1,"request":{"operation":"list"}})");
    ASSERT_TRUE(list.host);
    EXPECT_EQ(error_of(list), "");
    auto listed = list.host->until_end();
    EXPECT_EQ(exit_status(listed), 0) << joined(listed, paired::kKindError);
    EXPECT_TRUE(nlohmann::json::parse(joined(listed, paired::kKindOutput), nullptr, false).is_array());

    const auto goodbye = std::chrono::steady_clock::now();
    first.host->send(paired::kKindInput, bye_line());
    first.host->finish();
    EXPECT_EQ(error_of(first), "");
    const auto since_goodbye = std::chrono::steady_clock::now() - goodbye;
    auto streamed = first.host->until_end();
    EXPECT_EQ(exit_status(streamed), 0) << joined(streamed, paired::kKindError);
    EXPECT_TRUE(is_annex_b(joined(streamed, paired::kKindOutput)));
    // The list's status first, then the stream's.
    expect_serve_ended_after_the_goodbye(pair.serve_statuses(), 1, since_goodbye);
    // The lock is free again.
    EXPECT_TRUE(paired::CAPTURE.try_lock());
    paired::CAPTURE.unlock();
}

}  // namespace
