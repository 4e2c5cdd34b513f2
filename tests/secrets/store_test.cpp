// The stream key in a real Secret Service: a private bus and keyring daemon.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/secret_service/secret_service.hpp"
#include "secrets/store.hpp"
#include "testing/secret_service.hpp"
#include "testing/wait.hpp"

namespace {

using namespace virodada;
using secrets::RedactedText;

class KeyStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { daemon_ = vd_test::answering_secret_service().release(); }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(store_->remove()); }

    static std::optional<std::string> loaded(secrets::SecretStore& store) {
        auto got = store.load();
        EXPECT_TRUE(got) << got.error().to_string();
        if (!got || !*got) return std::nullopt;
        return std::string((*got)->view());
    }

    static inline vd_test::SecretServiceDaemon* daemon_ = nullptr;
    std::unique_ptr<secrets::SecretStore> store_ = secrets::system_secret_store({});
};

TEST_F(KeyStore, StoresReplacesAndDeletesTheKey) {
    EXPECT_EQ(loaded(*store_), std::nullopt);
    EXPECT_TRUE(store_->remove());  // a missing item is no error

    ASSERT_TRUE(store_->save(RedactedText("first-key")));
    EXPECT_EQ(loaded(*store_), "first-key");
    ASSERT_TRUE(store_->save(RedactedText("second-key")));
    EXPECT_EQ(loaded(*store_), "second-key");
    // Another store of the same account sees the same item.
    EXPECT_EQ(loaded(*secrets::system_secret_store({})), "second-key");

    // An empty key deletes the item.
    ASSERT_TRUE(store_->save(RedactedText("")));
    EXPECT_EQ(loaded(*store_), std::nullopt);
}

TEST_F(KeyStore, KeysUpToTheirLimitAndAnEmptyStoredPassword) {
    const std::string longest(secrets::kMaxSecretBytes, 'k');
    ASSERT_TRUE(store_->save(RedactedText(longest)));
    EXPECT_EQ(loaded(*store_), longest);
    auto refused = store_->save(RedactedText(longest + "k"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "stream key is longer than 4096 bytes");
    EXPECT_EQ(loaded(*store_), longest);

    // An item whose password is empty, as another program could leave it.
    ASSERT_TRUE(platform::secret_service::store(
        {secrets::kStreamKeyService, secrets::kStreamKeyAccount, "stream key"}, ""));
    EXPECT_EQ(loaded(*store_), std::nullopt);
    // Other accounts are other items.
    secrets::KeyringSecretStore other("another-account");
    ASSERT_TRUE(other.save(RedactedText("other")));
    EXPECT_EQ(loaded(other), "other");
    EXPECT_EQ(loaded(*store_), std::nullopt);
    EXPECT_TRUE(other.remove());
}

// Without a Secret Service to reach, every operation says so in its own
// words. The check runs in a fresh process: the service connection of the
// tests above is kept by the library.
TEST(KeyStoreDeathTest, WithoutAKeyringEachOperationSaysItCouldNotOpenIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/virodada-test-bus", 1);
            auto store = secrets::system_secret_store({});
            auto loaded = store->load();
            auto saved = store->save(RedactedText("key"));
            auto removed = store->remove();
            auto opened = [](const auto& r) {
                return !r && r.error().to_string().starts_with("open system credential store: ");
            };
            std::_Exit(opened(loaded) && opened(saved) && opened(removed) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
