// The heartbeat's checks on the kernel's workers while callers on other
// threads run the exported queries: each over its own session, binding the
// TEE client on first use from whichever thread comes first.
#include "wistorn_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using wistorn_test::WistornTest;

TEST_F(WistornTest, QueriesBesideTheHeartbeat)
{
    answer(TEE_CLIENT_CMD_STATE, TEEC_SUCCESS, 0, 0x7F);
    load();
    std::atomic<int> failures{0};
    auto caller = [&](u32 dev) {
        for (int i = 0; i < 40; i++) {
            hsm_qmss_status st{};
            u32 out = 0;
            u64 map = 0;
            if (SIM_EXPORT(hsm_get_qmss_status)(dev, &st) != 0 || st.value != 0x7F)
                failures++;
            if (SIM_EXPORT(check_rootkey_status)(dev, 1, &out) != 0)
                failures++;
            if (SIM_EXPORT(sec_read_pg_info)(dev, (u64)i, &map) != 0)
                failures++;
        }
    };
    std::vector<std::thread> ts;
    for (u32 d = 0; d < 2; d++)
        ts.emplace_back(caller, d);
    for (int i = 0; i < 5; i++)
        next_check();
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, reports());
    EXPECT_EQ(1, open_sessions());  // the heartbeat's own
    ASSERT_EQ(0, sim_module_unload("wistorn"));
    EXPECT_EQ(0, open_sessions());
    EXPECT_EQ(0, open_contexts());
}

}  // namespace
