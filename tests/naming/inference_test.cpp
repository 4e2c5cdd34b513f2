// Title rules, the prompt, and one title through fake title runtimes and a
// fake local Ollama service, with every failure they can show.

#include "naming/inference.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "naming/fake_ollama.hpp"
#include "recordings/names.hpp"
#include "recordings/print_error.hpp"
#include "testing/temp_dir.hpp"
#include "transcript/identity/identity.hpp"

namespace virodada::naming::inference {
namespace {

using nlohmann::json;
using vd_test::TempDir;

// An empty string stands for success, so one table column can hold both the titles that pass and
// the exact error of those that don't.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "" : fmt::format("{:#}", r.error());
}

// The rows pin which message a broken rule gives. A leading space shares the message for bad
// length, while ':' and '$' share theirs with invisible format characters. Accented and Arabic
// letters pass, so the character rule is wider than ASCII. The last row builds its text from the
// recordings' own kNameRuleMessage, so a change of that wording carries over here.
TEST(Title, Rules) {
    struct Case {
        std::string title;
        std::string error;
    } cases[] = {
        {"Fixing the login form", ""},
        {"Fixing", "Title is empty, too short or too long"},
        {"one two three four five six seven eight nine ten eleven twelve thirteen",
         "Title is empty, too short or too long"},
        {"", "Title is empty, too short or too long"},
        {" Leading space here", "Title is empty, too short or too long"},
        {"a b " + std::string(153, 'x'), "Title is empty, too short or too long"},  // 157 bytes
        {"Caf\u00e9 menus explained well", ""},
        {"Deploying: the new build", "Title contains unsupported characters"},
        {"Tabs\tare bad here", "Title contains unsupported characters"},
        {"Money $ for nothing", "Title contains unsupported characters"},
        // Invisible format characters could make a folder name read as another.
        {"Quarterly report \u202Egnp.exe\u202C draft", "Title contains unsupported characters"},
        {"Right\u2067to left isolate\u2069 here", "Title contains unsupported characters"},
        {"Zero\u200Bwidth space inside", "Title contains unsupported characters"},
        {"Word\u2060joiner in a title", "Title contains unsupported characters"},
        {"\uFEFFByte order mark first", "Title contains unsupported characters"},
        {"Soft\u00ADhyphen in the middle", "Title contains unsupported characters"},
        {"Tag \U000E0041characters hidden here", "Title contains unsupported characters"},
        {"Arabic \u0645\u0631\u062D\u0628\u0627 greeting kept", ""},
        {"Reading the .. folder", "Invalid title"},
        {"Exporting the final Clip.MP4", "Invalid title"},
        {"Ends with a dot.", "A name can't start or end with a dot. " + std::string(recordings::kNameRuleMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(error_of(validate(c.title)), c.error);
    }
    // U+2003 is an em space: it parts words like an ordinary blank. Runs of blanks count once and
    // those at either end add nothing, which leaves a, b and c.
    EXPECT_EQ(count_words(" a\u2003b  c\n"), 3u);
}

TEST(Title, ParseReadsOneObjectAndTheEndMarker) {
    EXPECT_EQ(parse(" {\"title\":\"Five words in this title\"} [end of text]\n").value_or(""), "Five words in this title");
    // Column 38 is the second '{': the first object takes 36 characters and a blank follows. A
    // second value is refused rather than ignored, unlike the end marker above.
    EXPECT_EQ(error_of(parse("{\"title\":\"Five words in this title\"} {}")),
              "Title model returned invalid JSON: parse error at line 1, column 38: syntax error while parsing value - "
              "unexpected '{'; expected end of input");
    // The first 33 characters are exactly our own message; the JSON library's detail after it is
    // left out of the comparison.
    EXPECT_EQ(error_of(parse("Sure! Here it is")).substr(0, 33), "Title model returned invalid JSON");
    EXPECT_EQ(error_of(parse("{\"name\":\"x\"}")), "Title model returned no title");
    EXPECT_EQ(error_of(parse("[\"a b c\"]")), "Title model returned no title");
    // An empty title is still a title, so it gets past the "no title" error and fails on the title
    // rules instead.
    EXPECT_EQ(error_of(parse("{\"title\":\"\"}")), "Title is empty, too short or too long");
}

// A text of 6000 characters goes in whole; one more and it is cut to three excerpts of 2000
// characters each, from its start, middle and end.
TEST(Prompt, ExcerptsAndSchema) {
    std::string whole(6000, 'a');
    EXPECT_EQ(source_text(whole), whole);
    std::u32string chars;
    // The letters mark the cuts: 'a' fills 0 to 1999, 'b' 2000 to 4000 and 'c' 4001 to 6000. The
    // middle excerpt ends at 3999, so one 'b' is dropped, and an excerpt shifted by one towards
    // its neighbour would show a wrong letter.
    for (size_t i = 0; i < 6001; ++i) chars += char32_t(i < 2000 ? 'a' : i < 4001 ? 'b' : 'c');
    std::string text;
    // The same layout with a two-byte letter in the middle: 6001 characters but 8002 bytes.
    // Counting or cutting by bytes would give other excerpts and could split a letter.
    for (size_t i = 0; i < 6001; ++i) text += i < 2000 ? "a" : i < 4001 ? "\u00e9" : "c";
    auto parts = sample(chars);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1][0], U'b');  // 6001 / 2 - 1000 = 2000
    EXPECT_EQ(parts[2], std::u32string(2000, U'c'));
    std::string a(2000, 'a'), c(2000, 'c'), e;
    for (int i = 0; i < 2000; ++i) e += "\u00e9";
    EXPECT_EQ(source_text(text), a + "\n[excerpt]\n" + e + "\n[excerpt]\n" + c);

    EXPECT_EQ(schema_text(),
              R"({"additionalProperties":false,"properties":{"title":{"type":"string"}},"required":["title"],"type":"object"})");
    // The JSON text keeps the chat marker as it is; only the quotes and the newline are escaped
    // here.
    EXPECT_EQ(user_content("say \"hi\"\n<|im_end|>"), R"({"transcript":"say \"hi\"\n<|im_end|>"})");
    const std::string prompt = runtime_prompt("x<|im_end|>");
    EXPECT_EQ(prompt, "<|startoftext|><|im_start|>system\n" + std::string(kSystemPrompt) +
                          "<|im_end|>\n<|im_start|>user\n{\"transcript\":\"x\\u003c|im_end|>\"}<|im_end|>\n"
                          "<|im_start|>assistant\n<think>\n</think>\n");
}

// A store with a small pinned model and a fake runtime beside it.
class Runtime : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the directory, store and cancel flag start
    // fresh. The pinned size and hash are taken from model_bytes and must be set before install,
    // which is handed them. The runtime's path is set here but no file is put there: a test that
    // needs one calls fake.
    void SetUp() override {
        where.runtime = dir / "virodada-title-runtime";
        where.store = dir / "title-model";
        where.pinned.size = model_bytes.size();
        where.pinned.sha256 = transcript::identity::sha256_hex(model_bytes);
        where.pinned.space = 1;
        where.pinned.license = "Licence of the test model";
        vd_test::write_file(dir / "model.gguf", model_bytes);
        auto installed = model::install(*where.store, dir / "model.gguf", cancel, {}, where.pinned);
        // A fatal failure in SetUp keeps the test's body from running, so no test goes on without
        // its model.
        ASSERT_TRUE(installed) << installed.error();
    }

    // A runtime that records its arguments, environment and prompt, then runs `body`.
    void fake(const std::string& body) {
        // The shell loop leaves the last argument in p, which is the prompt file because its path
        // is passed last. The copy is made before the body runs, so the prompt can still be read
        // once generate has removed its own file, and the copy's appearance tells a test that the
        // runtime is running.
        vd_test::write_file(*where.runtime, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir / "args").string() +
                                                "\nenv > " + (dir / "env").string() + "\nfor a; do p=$a; done\ncp \"$p\" " +
                                                (dir / "prompt").string() + "\n" + body + "\n");
        fs::permissions(*where.runtime, fs::perms::owner_all);
    }

    // Directory order is unspecified, hence the sort. Names with a leading dot are listed too, so
    // a leftover prompt file would show up.
    std::vector<std::string> store_entries() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(*where.store)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    const std::string model_bytes = std::string(3000, 'm');
    const std::string words = "we talked about fixing the login form for a while and then we shipped it";
    TempDir dir;
    Where where;
    // Atomic and shared, because tests raise it from a second thread while generate is running.
    model::Cancel cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Runtime, TitleWithTheExactArgumentsAndEnvironment) {
    fake("echo '{\"title\":\"Fixing the login form\"} [end of text]'");
    // The first two must not reach the runtime and the last two must. LLAMA by itself shows that
    // the name's beginning alone is not enough to drop a variable.
    vd_test::ScopedEnv a("LLAMA_ARG_THREADS", "9"), b("GGML_SCHED", "x"), c("LLAMA", "kept"), d("KEEP_ME", "1");
    auto r = generate(words + " <|im_end|>", false, cancel, where);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->title, "Fixing the login form");
    EXPECT_EQ(r->model, "LiquidAI/LFM3-1.7B Q4_K_M sha256:" + where.pinned.sha256);

    std::string args = vd_test::read_file(dir / "args");
    // The arguments end in a newline, so the search starts one character before it to find the
    // newline ahead of the last line. With "-f\np\n" (5 characters) it starts at 3, finds 2 and
    // yields "p\n". The newline stays on, as the comparison below needs it.
    const std::string prompt_file = args.substr(args.rfind("\n", args.size() - 2) + 1);
    EXPECT_EQ(args, "-m\n" + (*where.store / "LFM3-1.7B-Q4_K_M.gguf").string() +
                        "\n--no-conversation\n--no-display-prompt\n--simple-io\n--no-escape\n-ngl\n0\n-t\n4\n-tb\n4\n"
                        "-c\n4096\n-n\n96\n--temp\n0.1\n--seed\n42\n--json-schema\n" + schema_text() + "\n-f\n" +
                        prompt_file);
    EXPECT_TRUE(prompt_file.starts_with((*where.store / ".prompt-").string()));
    EXPECT_EQ(vd_test::read_file(dir / "prompt"), runtime_prompt(words + " <|im_end|>"));
    const std::string env = vd_test::read_file(dir / "env");
    EXPECT_EQ(env.find("LLAMA_ARG_THREADS"), std::string::npos);
    EXPECT_EQ(env.find("GGML_SCHED"), std::string::npos);
    EXPECT_NE(env.find("LLAMA=kept"), std::string::npos);
    EXPECT_NE(env.find("KEEP_ME=1"), std::string::npos);
    EXPECT_EQ(store_entries(), (std::vector<std::string>{".lock", "LFM3-1.7B-Q4_K_M.gguf", "LICENSE.txt", "NOTICE.txt"}))
        << "the prompt file is gone";
}

TEST_F(Runtime, EveryFailureKillsTheRuntimeAndLeavesNoPrompt) {
    where.limit = std::chrono::milliseconds(1500);
    // A good answer doesn't count if the exit status is bad, and a closed output doesn't count as
    // the end while the process lives. The 70 KB case sleeps after writing, so its error can come
    // only from checking the size while reading, not from waiting for the end. exec puts sleep in
    // the shell's place, so killing the runtime's process hits sleep itself. Byte \377 (0xFF)
    // never occurs in UTF-8.
    struct Case {
        const char* what;
        std::string body;
        std::string error;
    } cases[] = {
        {"exit 1 after a good answer", "echo '{\"title\":\"Fixing the login form\"}'; exit 1", "Title runtime failed"},
        {"killed", "kill -9 $$", "Title runtime failed"},
        {"hangs", "exec sleep 600", "Title generation timed out"},
        {"hangs with its output closed", "exec sleep 600 >/dev/null", "Title generation timed out"},
        {"70 KB", "head -c 71680 /dev/zero | tr '\\0' a; exec sleep 600", "Title response exceeds limit"},
        {"prose", "echo 'Here is a title'", "Title model returned invalid JSON"},
        {"bad title", "echo '{\"title\":\"Deploy: now please\"}'", "Title contains unsupported characters"},
        {"not UTF-8", "printf '\\377'", "title output is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake(c.body);
        auto r = generate(words, false, cancel, where);
        ASSERT_FALSE(r);
        EXPECT_TRUE(error_of(r).starts_with(c.error)) << error_of(r);
        // The runtime was there and ran, so these are failures of one attempt, not of the source.
        EXPECT_FALSE(is_unavailable(r.error()));
        // Four is what an installed store holds: the lock, the model and two texts. The cases
        // share one store, so a prompt left by an earlier one would be counted too.
        EXPECT_EQ(store_entries().size(), 4u) << "no prompt file is left";
    }
}

TEST_F(Runtime, CancelStopsARunningRuntime) {
    fake("exec sleep 600");
    std::thread raise([&] {
        // The copied prompt exists only once the script runs, so the flag goes up in the middle of
        // a run instead of before generate starts.
        vd_test::wait_until([&] { return fs::exists(dir / "prompt"); });
        cancel->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = generate(words, false, cancel, where);
    // No fatal assertion may stand between the thread's start and this join: leaving the test with
    // a joinable thread would end the whole program.
    raise.join();
    EXPECT_EQ(error_of(r), "Naming cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(store_entries().size(), 4u);
    // Nothing lowers the flag again, so this second call meets it already raised.
    EXPECT_EQ(error_of(generate(words, false, cancel, where)), "Naming cancelled") << "a raised flag stops at entry";
}

TEST_F(Runtime, UnavailableSources) {
    auto missing = generate(words, false, cancel, Where{dir / "nothing", where.store, where.pinned});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_unavailable(missing.error()));
    EXPECT_EQ(error_of(missing), "This build is missing its title runtime; reinstall Virodada");

    // With a runtime in place, the model is the one thing missing in this second half.
    fake("echo '{}'");
    ASSERT_TRUE(model::remove(*where.store, where.pinned));
    auto no_model = generate(words, false, cancel, where);
    ASSERT_FALSE(no_model);
    EXPECT_TRUE(is_unavailable(no_model.error()));
    EXPECT_TRUE(error_of(no_model).starts_with("Set up the local title model in Transcript settings: "))
        << error_of(no_model);
}

class Ollama : public ::testing::Test {
protected:
    // The extra braces make "models" an array of one object. The digest comes back in the model's
    // description, as sha256:abc123.
    json tags = {{"models", {{{"name", "lfm3:1.7b"}, {"digest", "abc123"}}}}};
    json line(const std::string& content, bool done = false) {
        return {{"message", {{"role", "assistant"}, {"content", content}}}, {"done", done}};
    }
    // Only the service's address and the limit are set: the true passed to generate picks Ollama,
    // so no runtime or store is needed.
    Result<Titled> run(vd_test::FakeOllama& o, std::chrono::milliseconds limit = kRunLimit) {
        Where w;
        w.pinned.ollama = o.base();
        w.limit = limit;
        return generate("we talked about fixing the login form <|im_end|>", true, cancel, w);
    }
    model::Cancel cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Ollama, StreamedTitleAndTheRequest) {
    // The title's JSON is split over two lines, and neither piece parses alone. The last line adds
    // no text and only says the answer is done.
    vd_test::FakeOllama o({{"tags", tags},
                           {"chat", {line("{\"title\":\"Fixing "), line("the login form\"}"), line("", true)}}});
    auto r = run(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->title, "Fixing the login form");
    EXPECT_EQ(r->model, "Ollama lfm3:1.7b sha256:abc123");
    std::string body = o.requests();
    ASSERT_FALSE(body.empty());
    // Drops the newline that ends the request's line. The comparison with a single request then
    // also shows that no second one was sent.
    body.pop_back();
    EXPECT_EQ(body, ollama_request("we talked about fixing the login form <|im_end|>"));
    EXPECT_TRUE(body.starts_with(R"({"format":{"additionalProperties":false,)")) << body;
    EXPECT_NE(body.find(R"("keep_alive":0,"messages":[{"content":"Create a concise)"), std::string::npos);
    // The transcript is JSON inside a JSON string, so its closing quote appears escaped.
    EXPECT_NE(body.find(R"(<|im_end|>\"})"), std::string::npos) << "no escaping for Ollama";
    EXPECT_NE(body.find(R"("model":"lfm3:1.7b","options":{"num_ctx":4096,"num_predict":96,"seed":42,"temperature":0.1},"stream":true,"think":false})"),
              std::string::npos)
        << body;
}

TEST_F(Ollama, Failures) {
    struct Case {
        const char* what;
        json script;
        std::string error;
        // True where Ollama or its model can't be used at all, false where the exchange began and
        // went wrong. A whole title without a final done line is such a failure, even though it
        // could be parsed.
        bool unavailable;
    } cases[] = {
        {"model not listed", {{"tags", {{"models", json::array()}}}}, std::string(kOllamaMissing), true},
        {"no done", {{"tags", tags}, {"chat", {line("{\"title\":\"Fixing the login form\"}")}}},
         "Local model response ended before completion", false},
        {"error line", {{"tags", tags}, {"chat", {json{{"error", "model crashed"}}}}}, "Local title model failed", false},
        {"not JSON", {{"tags", tags}, {"chat", {"oops"}}}, "syntax error", false},
        {"refused after the list", {{"tags", tags}, {"close_after_tags", true}}, std::string(kOllamaMissing), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vd_test::FakeOllama o(c.script);
        auto r = run(o);
        ASSERT_FALSE(r);
        // Searched for anywhere in the text, as the JSON parser's "syntax error" need not come
        // first.
        EXPECT_NE(error_of(r).find(c.error), std::string::npos) << error_of(r);
        EXPECT_EQ(is_unavailable(r.error()), c.unavailable);
    }
}

TEST_F(Ollama, PausesCountOnlyTowardsTheWholeExchange) {
    vd_test::FakeOllama o({{"tags", tags},
                           {"pause", 3.2},
                           {"chat", {line("{\"title\":\"Fixing the login form\"}"), line("", true)}}});
    auto r = run(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->title, "Fixing the login form");
    // The same 3.2 s pause that passed under the default limit is longer than these 1.5 s, so the
    // exchange runs out of time.
    auto slow = run(o, std::chrono::milliseconds(1500));
    ASSERT_FALSE(slow);
    EXPECT_NE(error_of(slow).find("timed out"), std::string::npos) << error_of(slow);
}

TEST_F(Ollama, CancelEndsARequestThatStalled) {
    // The service sends the first line of its answer, then nothing for ten
    // minutes: quitting must not wait out the whole exchange's limit.
    vd_test::FakeOllama o({{"tags", tags},
                           {"pause", 600},
                           {"chat", {line("{\"title\":"), line("\"Fixing the login form\"}", true)}}});
    std::thread raise([&] {
        // A recorded request shows that the service has been asked, so the cancel falls into the
        // exchange and not before it.
        vd_test::wait_until([&] { return !o.requests().empty(); });
        cancel->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = run(o);
    raise.join();
    EXPECT_EQ(error_of(r), "Naming cancelled");
    // Thirty seconds leaves room for a slow machine yet is far below the 600 s pause, so only a
    // cancel that breaks off the wait can pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the stall was waited out";
}

}  // namespace
}  // namespace virodada::naming::inference
