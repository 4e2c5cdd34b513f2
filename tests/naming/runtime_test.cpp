// The real title runtime with a tiny random-weight model written at test
// time, run with the exact arguments of a title generation: it must end
// normally, and its nonsense must go through the title checks.

#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "naming/inference.hpp"
#include "recordings/print_error.hpp"
#include "testing/temp_dir.hpp"
#include "transcript/identity/identity.hpp"

namespace virodada::naming::inference {
namespace {

TEST(TitleRuntime, RunsATinyModelThroughTheTitleChecks) {
    vd_test::TempDir dir;
    const fs::path tools = VD_TITLE_TOOLS;
    auto made = sys::run_to_completion({"/usr/bin/python3", VD_NAMING_TEST_DIR "/tiny_gguf.py",
                                        (tools / "gguf-py").string(), (tools / "ggml-vocab-llama-spm.gguf").string(),
                                        (dir / "tiny.gguf").string()});
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->status.success()) << made->err;

    Where where;
    where.runtime = fs::path(VD_TITLE_RUNTIME);
    where.store = dir / "title-model";
    const std::string bytes = vd_test::read_file(dir / "tiny.gguf");
    where.pinned.size = bytes.size();
    where.pinned.sha256 = transcript::identity::sha256_hex(bytes);
    where.pinned.space = 1;
    where.pinned.license = "Licence of the test model";
    // The program's own limit is for a real machine's speed; the sanitizer
    // build's runtime on a busy test machine can pass it with nothing wrong.
    where.limit = std::chrono::minutes(4);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(model::install(*where.store, dir / "tiny.gguf", cancel, {}, where.pinned));

    auto r = generate("we spent the afternoon fixing the login form validation and shipped it", false, cancel, where);
    if (r) {
        EXPECT_TRUE(validate(r->title)) << "a title that came back passed the checks";
        return;
    }
    const std::string why = fmt::format("{:#}", r.error());
    const bool checked = why.starts_with("Title model returned invalid JSON") ||
                         why.starts_with("Title model returned no title") || why.starts_with("Title is empty") ||
                         why.starts_with("Title contains unsupported characters") || why.starts_with("Invalid title") ||
                         why.starts_with("title output is not valid UTF-8");
    EXPECT_TRUE(checked) << "the runtime ran to its end and its answer was judged: " << why;
}

}  // namespace
}  // namespace virodada::naming::inference
