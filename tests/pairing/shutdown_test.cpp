// The listener ending while one of its connections is still in an exchange.
// The connection thread finishes on its own after the service has gone; its
// last steps must touch nothing the shutdown tears down. The thread-checked
// build runs this test too (pairing_races), which is where a shared member
// reset under the running thread shows.
#include "pairing/listener_fixture.hpp"
#include "testing/wait.hpp"

using namespace listener_fixture;
using namespace std::chrono_literals;

TEST(ListenerShutdown, AnExchangeThatFailsAfterTheServiceEndedEndsCleanly) {
    OpenCode t;
    sys::Fd host = connect_from("127.0.0.1", t.svc->port());
    send_bytes(host.get(), host_spake2_message(t.code));
    ASSERT_TRUE(vd_test::wait_until([&] { return t.svc->pairing_in_progress(); }, 20s));

    t.svc.reset();
    // Only now does the host give up, so the exchange fails, and is counted
    // as a failed connection, after the service ended.
    host.reset();
    // The connection thread holds the listener's state, and the store with
    // it, until it ends.
    EXPECT_TRUE(vd_test::wait_until([&] { return t.remote.shared.use_count() == 1; }, 20s))
        << "the connection thread did not end";
}
