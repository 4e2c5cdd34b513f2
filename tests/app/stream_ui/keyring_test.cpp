// The Stream page's key edit against a real Secret Service: a private bus
// and keyring daemon for this program.

#include <gtest/gtest.h>

#include "app/stream_ui/state.hpp"
#include "secrets/store.hpp"
#include "testing/secret_service.hpp"
#include "testing/wait.hpp"

namespace {

using namespace virodada;
using app::stream_ui::StreamUi;

class PageKey : public ::testing::Test {
protected:
    static void SetUpTestSuite() { daemon_ = vd_test::answering_secret_service().release(); }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(secrets::system_secret_store({})->remove()); }

    static std::optional<std::string> in_keyring() {
        auto got = secrets::system_secret_store({})->load();
        EXPECT_TRUE(got.has_value());
        if (!got || !*got) return std::nullopt;
        return std::string((*got)->view());
    }

    static inline vd_test::SecretServiceDaemon* daemon_ = nullptr;
};

TEST_F(PageKey, CommitsTrimmedKeysAndAnEmptyFieldDeletesTheItem) {
    {
        StreamUi page;
        EXPECT_TRUE(page.key_field().edit.empty());
        EXPECT_FALSE(page.key_message);
        page.key_field().edit = secrets::RedactedText("  live-key-42 ");
        page.commit_key();
        EXPECT_FALSE(page.key_message);
        EXPECT_EQ(in_keyring(), "live-key-42");
        // Leaving the page commits a pending edit.
        page.key_field().edit = secrets::RedactedText("live-key-43");
        page.close();
        EXPECT_EQ(in_keyring(), "live-key-43");
    }
    // The next page (of the next run) finds it.
    StreamUi page;
    EXPECT_EQ(page.key_field().edit.view(), "live-key-43");
    EXPECT_EQ(page.key_field().saved.view(), "live-key-43");
    page.key_field().edit.clear();
    page.commit_key();
    EXPECT_EQ(in_keyring(), std::nullopt);
}

}  // namespace
