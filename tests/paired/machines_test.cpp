// The paired computers offered as machines to record: only those this
// computer may record, in store order, and none before anything was paired.
#include <gtest/gtest.h>

#include "paired/paired.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace vp = virodada_pairing;

TEST(PairedMachines, OnlyComputersThisOneMayRecord) {
    vd_test::TempDir dir;
    // Set before the first call, because recordable_machines takes no path. The store opened below
    // by hand lies in this same directory, which is how the two meet.
    vd_test::ScopedEnv config("VIRODADA_CONFIG_DIR", dir.path().string());
    auto none = virodada::paired::recordable_machines();
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "paired-computers.json")) << "looking created a store";

    auto store = vp::Store::open(dir / "paired-computers.json");
    ASSERT_TRUE(store) << store.error().to_string();
    struct Row {
        const char* name;
        bool may_record, can_record;
    };
    // The four combinations of the two flags. Only may_record without can_record keeps a computer
    // out. With both false it is still offered, so a filter on can_record alone would lose the
    // last row.
    const Row rows[] = {
        {"typed its code", false, true},
        {"may only record this one", true, false},
        {"both ways", true, true},
        {"from before the flag", false, false},
    };
    uint8_t n = 0;
    for (const Row& r : rows) {
        vp::Peer p;
        // Gives the peers distinct keys, starting with 1, 2, 3 and 4. Address and discovery id are
        // the same for all four, and the store must still take them.
        p.key[0] = ++n;
        p.name = r.name;
        p.address = "127.0.0.1:45839";
        p.discovery_id = std::string(32, 'a');
        p.may_record = r.may_record;
        p.can_record = r.can_record;
        ASSERT_TRUE(store->add(p));
    }
    // Called while the store is still open, so peers must be visible to this call as soon as add
    // has returned.
    auto machines = virodada::paired::recordable_machines();
    ASSERT_TRUE(machines) << machines.error().to_string();
    std::vector<std::string> names;
    for (const auto& m : *machines) {
        names.push_back(m.name);
        EXPECT_EQ(m.ssh, "");
        EXPECT_EQ(m.remote_bin, std::nullopt);
    }
    // Compares order as well as membership: the names come in the order they were added, with the
    // second row gone.
    EXPECT_EQ(names, (std::vector<std::string>{"typed its code", "both ways", "from before the flag"}));
    // Calling front on an empty vector is undefined, so the test stops here first.
    ASSERT_FALSE(machines->empty());
    EXPECT_EQ(machines->front().paired, store->data().peers.front().identity());
}

}  // namespace
