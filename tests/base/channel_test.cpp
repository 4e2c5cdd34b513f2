/*
 * Exercises the channel's limits and its shutdown from both ends: what a full queue does to
 * senders, and what each side learns when the other is gone. Handles are put in optionals or moved
 * into threads so that a test decides the moment at which the last one is destroyed. The blocking
 * cases use a second thread and short sleeps.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace virodada {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedAndClosing) {
    constexpr size_t kCapacity = 64;
    auto [tx, rx] = Channel<int>::make(kCapacity);
    // Items 0 to 63 fill the queue, so 99 is refused; taking out 0 frees one place, which 64 then
    // fills.
    for (size_t i = 0; i < kCapacity; ++i) EXPECT_TRUE(tx.try_send(int(i)));
    EXPECT_FALSE(tx.try_send(99));
    EXPECT_EQ(rx.try_recv().value, 0);
    EXPECT_TRUE(tx.try_send(64));
    {
        auto [tx2, rx2] = Channel<int>::make(1);
        std::optional<Channel<int>::Sender> keep(std::move(tx2));
        keep.reset();
        EXPECT_EQ(rx2.recv().value, std::nullopt);  // every sender gone
    }
    auto [tx3, rx3] = Channel<int>::make(1);
    { auto gone = std::move(rx3); }
    // The queue is empty and has room for one, so the refusals come from the missing receiver
    // alone.
    EXPECT_FALSE(tx3.try_send(1));
    EXPECT_FALSE(tx3.send(1));
}

// A full bounded channel holds a sender until the receiver takes an item,
// and releases it with a refusal when the receiver goes away.
TEST(Channel, SendWaitsForRoomOrForTheReceiverToGo) {
    auto [tx, rx] = Channel<int>::make(1);
    ASSERT_TRUE(tx.send(1));
    std::atomic<bool> sent = false;
    // The init-capture copies the sender, giving the thread a handle of its own.
    std::thread waiting([&, tx = tx] {
        EXPECT_TRUE(tx.send(2));
        sent = true;
    });
    // The pause lets the thread reach the full queue before the flag is read.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent);
    EXPECT_EQ(rx.recv().value, 1);
    waiting.join();
    EXPECT_EQ(rx.recv().value, 2);

    ASSERT_TRUE(tx.send(3));
    std::optional<Channel<int>::Receiver> owner(std::move(rx));
    std::thread refused([&, tx = tx] { EXPECT_FALSE(tx.send(4)); });
    std::this_thread::sleep_for(50ms);
    owner.reset();
    refused.join();
}

TEST(Channel, UnboundedNeverWaits) {
    auto [tx, rx] = Channel<int>::make();
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(tx.try_send(i));
    EXPECT_EQ(rx.drain().size(), 10'000u);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Channel, TimedReceiveTellsEmptyFromDisconnected) {
    struct Case {
        const char* what;
        bool send_one;
        bool drop_senders;
        RecvStatus want;
    };
    // The second row sets the order: an item still queued is delivered before the disconnection is
    // reported.
    const Case cases[] = {
        {"item waiting", true, false, RecvStatus::Got},
        {"item left by a departed sender", true, true, RecvStatus::Got},
        {"nothing before the limit", false, false, RecvStatus::Empty},
        {"every sender gone", false, true, RecvStatus::Disconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [tx, rx] = Channel<int>::make();
        std::optional<Channel<int>::Sender> sender(std::move(tx));
        if (c.send_one) ASSERT_TRUE(sender->send(7));
        if (c.drop_senders) sender.reset();
        const auto start = std::chrono::steady_clock::now();
        auto r = rx.recv_for(30ms);
        EXPECT_EQ(r.status, c.want);
        EXPECT_EQ(r.value.has_value(), c.want == RecvStatus::Got);
        if (c.want == RecvStatus::Empty) EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    }
}

// The last sender leaving wakes a receiver that is waiting without a limit.
TEST(Channel, LastSenderLeavingWakesTheReceiver) {
    auto [tx, rx] = Channel<int>::make();
    auto copy = tx;
    // Both senders move into the thread, leaving none alive in the test. The first leaves after
    // about 30 ms, and the receiver has to go on waiting until the second leaves about 30 ms
    // later.
    std::thread leaving([a = std::move(tx), b = std::move(copy)]() mutable {
        std::this_thread::sleep_for(30ms);
        a.reset();
        std::this_thread::sleep_for(30ms);
        b.reset();
    });
    EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
    leaving.join();
}

}  // namespace
}  // namespace virodada
