/*
 * Asks a local language model for a recording's title, through either a bundled command line
 * runtime or an Ollama service. generate prepares the source text once and hands it to one of the
 * two paths. The runtime path writes the prompt to a temporary file, starts a child process and
 * collects its output under a size cap and a deadline; the Ollama path streams a chat reply
 * through ChatReader. Both pass the finished text to parse and return the title with the model's
 * name and hash. Problems with the setup, not with the recording, are marked through unavailable.
 */
#include "naming/inference.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fsio/fsio.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/sys/child.hpp"
#include "base/utf8.hpp"
#include "naming/http.hpp"
#include "paths/paths.hpp"

extern char** environ;

namespace virodada::naming::inference {

namespace {

// One byte above the answer limit. That extra byte is read, but take_line or the check at the end
// of feed then refuses the reply.
constexpr size_t kOllamaReadLimit = kAnswerLimit + 1;
constexpr std::string_view kRuntimeModel = "LiquidAI/LFM3-1.7B Q4_K_M";

// A null flag means the caller cannot cancel.
bool cancelled(const model::Cancel& c) { return c && c->load(); }
std::string chain(const Error& e) { return fmt::format("{:#}", e); }

// Unless the caller names a program, the runtime is looked for beside the running executable,
// whatever the working directory is.
Result<fs::path> runtime_program(const Where& where) {
    if (where.runtime) return *where.runtime;
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context("locate the virodada executable"));
    if (!self.has_parent_path()) return fail("Missing runtime directory");
    return self.parent_path() / kRuntimeName;
}

fs::path store_folder(const Where& where) {
    return where.store ? *where.store : paths::config_dir() / model::kStoreName;
}

// The application's environment without llama.cpp's and ggml's own settings.
std::vector<sys::EnvChange> runtime_environment() {
    std::vector<sys::EnvChange> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // An entry without an equals sign is taken whole as the name, since find then returns
        // npos.
        std::string name = replace_invalid_utf8(entry.substr(0, entry.find('=')));
        if (name.starts_with("LLAMA_") || name.starts_with("GGML_")) out.push_back({name, std::nullopt});
    }
    return out;
}

Result<std::string> nonce() {
    unsigned char bytes[16];
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n != ssize_t(sizeof bytes)) {
        // errno is set only when the call fails, so a short read is reported as EIO. The 16 bytes
        // become 32 hex digits.
        return fail("Prompt nonce: " + Error::from_errno(n < 0 ? errno : EIO).to_string());
    }
    return hex_lower(bytes, sizeof bytes);
}

Result<Titled> run_runtime(std::string_view source, const model::Cancel& cancel, const Where& where) {
    const fs::path program = TRY(runtime_program(where));
    const fs::path store = store_folder(where);
    auto st = sys::stat(program);
    if (!st || !S_ISREG(st->st_mode)) return std::unexpected(unavailable("This build is missing its title runtime; reinstall Virodada"));
    // The lease is a local declared before the child, so it is held until after the child object
    // is gone.
    auto lease = model::acquire(store, cancel, where.pinned);
    if (!lease) return std::unexpected(unavailable(chain(lease.error())));

    std::error_code ec;
    fs::create_directories(store, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context("create " + store.string()));
    const std::string hex = TRY(nonce());
    // The process id and the random part keep prompts of simultaneous runs in the same store from
    // colliding.
    const fs::path prompt_path = store / fmt::format(".prompt-{}-{}.txt", ::getpid(), hex);
    TRY(transcript::fsio::write_new_atomic(prompt_path, runtime_prompt(source)));
    // Takes over the file once it is written, so every return below removes it. It is declared
    // before the child and so destroyed after it.
    Temporary prompt(prompt_path);

    sys::SpawnOptions options;
    // With no input the runtime cannot sit waiting for a user, and its log output is discarded so
    // that the pipe carries just the answer.
    options.in = sys::Stdio::null();
    options.out = sys::Stdio::pipe();
    options.err = sys::Stdio::null();
    options.env = runtime_environment();
    sys::Child child = TRY(sys::Child::start(runtime_arguments(program, lease->path, prompt.path()), options));
    if (!child.stdout_pipe().valid()) return fail("Missing title output");
    auto got = TRY(sys::collect(child, {.out = {.cap = kAnswerLimit},
                                        .deadline = std::chrono::steady_clock::now() + where.limit,
                                        .cancel = cancel.get(),
                                        .end_group = true}));
    // A stop made from this side is reported by its cause before the exit status is looked at,
    // since a child that was ended early would otherwise show up as a plain runtime failure.
    switch (got.stopped) {
        case sys::Stopped::cancelled: return fail("Naming cancelled");
        case sys::Stopped::deadline: return fail("Title generation timed out");
        case sys::Stopped::cap: return fail("Title response exceeds limit");
        case sys::Stopped::refused:
        case sys::Stopped::no: break;
    }
    if (!got.status || !got.status->success()) return fail("Title runtime failed");
    const std::string output = std::move(got.out);
    if (!is_valid_utf8(output)) return fail("title output is not valid UTF-8");
    std::string title = TRY(parse(output));
    return Titled{std::move(title), fmt::format("{} sha256:{}", kRuntimeModel, where.pinned.sha256)};
}

// Reads the NDJSON reply line by line as it streams in.
class ChatReader {
public:
    explicit ChatReader(const model::Cancel& cancel) : cancel_(cancel) {}

    // Pieces may split a line anywhere, so an unfinished line stays in line_ for the next call:
    // {"done": followed by true} and a newline is parsed as one object. Once done is seen, further
    // data is ignored.
    Result<void> feed(std::string_view data) {
        if (done_) return {};
        for (char c : data) {
            ++total_;
            if (total_ > kOllamaReadLimit) return fail("Title response exceeds limit");
            line_ += c;
            if (c != '\n') continue;
            TRY(take_line());
            if (done_) return {};
        }
        if (total_ > kAnswerLimit) return fail("Title response exceeds limit");
        return {};
    }

    Result<Titled> finish(const std::string& revision) {
        // A last line without its newline is never parsed, so a reply cut off there also ends up
        // here.
        if (!done_) return fail("Local model response ended before completion");
        std::string title = TRY(parse(content_));
        return Titled{std::move(title), "Ollama lfm3:1.7b sha256:" + revision};
    }

private:
    Result<void> take_line() {
        if (total_ > kAnswerLimit) return fail("Title response exceeds limit");
        // Takes the line and leaves line_ empty for the next one in a single step, even if parsing
        // then fails.
        std::string line = std::exchange(line_, {});
        auto doc = json::parse_strict(line);
        if (!doc) return std::unexpected(std::move(doc.error()));
        if (doc->is_object() && doc->contains("error")) return fail("Local title model failed");
        if (doc->is_object()) {
            auto m = doc->find("message");
            if (m != doc->end() && m->is_object()) {
                auto c = m->find("content");
                // Each message holds a fragment, so the title is parsed from the joined text at
                // the end. Objects without a message or content add nothing.
                if (c != m->end() && c->is_string()) content_ += c->get<std::string>();
            }
            auto d = doc->find("done");
            if (d != doc->end() && d->is_boolean() && d->get<bool>()) {
                // Checked before done_ is set, so a cancelled reply does not count as complete.
                if (cancelled(cancel_)) return fail("Naming cancelled");
                done_ = true;
                return {};
            }
        }
        if (cancelled(cancel_)) return fail("Naming cancelled");
        return {};
    }

    // Held by reference, so the caller's flag must outlive the reader.
    const model::Cancel& cancel_;
    size_t total_ = 0;
    std::string line_;
    std::string content_;
    bool done_ = false;
};

Result<Titled> run_ollama(std::string_view source, const model::Cancel& cancel, const Where& where) {
    // Looked up before the chat request, both to find out whether the model can be used and to
    // name its exact hash in the result.
    auto revision = model::ollama_revision(where.pinned);
    if (!revision) return std::unexpected(unavailable(std::string(kOllamaMissing)));
    ChatReader reader(cancel);
    bool checked = false;
    http::Request req{.url = where.pinned.ollama + "/api/chat",
                      .post_json = ollama_request(source),
                      .connect_timeout = std::chrono::seconds(3),
                      .total_timeout = where.limit,
                      .ca_file = {},
                      .cancel = cancel.get()};
    auto answer = http::exchange(req, [&](std::string_view data) -> Result<void> {
        // Tests the flag once before the first piece is parsed; after that the reader tests it
        // line by line.
        if (!checked) {
            checked = true;
            if (cancelled(cancel)) return fail("Naming cancelled");
        }
        return reader.feed(data);
    });
    // Gives the transfer's own cancellation the same message as the other cancel checks.
    if (!answer && answer.error().kind() == http::kCancelled) return fail("Naming cancelled");
    if (!answer) {
        // The service answered its model list a moment ago; a refused
        // connection now means it is restarting or went away, not that this
        // recording cannot be named.
        if (answer.error().kind() == http::kRefused) return std::unexpected(unavailable(std::string(kOllamaMissing)));
        return std::unexpected(std::move(answer.error()));
    }
    // Catches a cancel that came in after the last line was read.
    if (cancelled(cancel)) return fail("Naming cancelled");
    return reader.finish(*revision);
}

}  // namespace

// The kind lets a caller tell a missing runtime, model or service from a failure to name this
// recording.
Error unavailable(std::string text) { return Error(std::move(text)).with_kind(std::string(kUnavailable)); }

Temporary::~Temporary() {
    std::error_code ec;
    // The error code form does not throw for a failed removal, which matters in a destructor; a
    // file that is already gone is no problem either.
    fs::remove(path_, ec);
}

std::vector<std::string> runtime_arguments(const fs::path& runtime, const fs::path& model_file,
                                           const fs::path& prompt_file) {
    return {runtime.string(), "-m",   model_file.string(), "--no-conversation", "--no-display-prompt",
            "--simple-io",    "--no-escape", "-ngl",      "0",                 "-t",
            "4",              "-tb",  "4",                 "-c",                "4096",
            "-n",             "96",   "--temp",            "0.1",               "--seed",
            "42",             "--json-schema", schema_text(), "-f",             prompt_file.string()};
}

std::string runtime_prompt(std::string_view source) {
    std::string content = user_content(source);
    std::string escaped;
    for (char c : content) {
        if (c == '<') {
            escaped += "\\u003c";
        } else {
            escaped += c;
        }
    }
    // Ends with the assistant's turn open and its thinking block already closed, so the model goes
    // straight to the answer, as think set to false asks of Ollama.
    return fmt::format(
        "<|startoftext|><|im_start|>system\n{}<|im_end|>\n<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n"
        "<think>\n</think>\n",
        kSystemPrompt, escaped);
}

std::string ollama_request(std::string_view source) {
    // keep_alive 0 has the service unload the model after the reply. With stream on, the reply
    // comes as one JSON object per line, the form ChatReader expects.
    nlohmann::json body = {
        {"format", schema()},
        {"keep_alive", 0},
        {"messages",
         nlohmann::json::array({{{"content", kSystemPrompt}, {"role", "system"}},
                                {{"content", user_content(source)}, {"role", "user"}}})},
        {"model", model::kOllamaModel},
        {"options", {{"num_ctx", 4096}, {"num_predict", 96}, {"seed", 42}, {"temperature", 0.1}}},
        {"stream", true},
        {"think", false},
    };
    // By default dump throws on invalid UTF-8; this handler puts the replacement character in its
    // place.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Titled> generate(std::string_view transcript, bool ollama, const model::Cancel& cancel, const Where& where) {
    // Checked first, so a request cancelled while it waited costs no work on the transcript.
    if (cancelled(cancel)) return fail("Naming cancelled");
    const std::string source = source_text(transcript);
    return ollama ? run_ollama(source, cancel, where) : run_runtime(source, cancel, where);
}

}  // namespace virodada::naming::inference
