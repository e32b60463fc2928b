// Tests of the low-power DDR vote over the device manager's low-power
// message stand-in, with the 3-second period in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cadwenor_ctl.h"
#include "kaspind_ddr.h"
#include "media_fixture.h"
#include "ulvaris.h"

// Checks which low-power commands the DDR vote sends, to which device and when. A test starts the
// vote, moves virtual time across its 3000 ms periods, votes or changes the active-core count, and
// reads the new messages with sent(). The traces show command 3 at start, 2 when a period ends
// without need, 1 when a vote raises a lowered device and 4 at stop. The fixture sets two devices
// before the start and stops the vote in TearDown() if the test has not.
void kaspind_ddr_tmod_start(void);
void kaspind_ddr_tmod_stop(void);

namespace {

#define K(sym) SIM_EXPORT(sym)

// Atomic because the callback may read it from timer context while a test sets it.
std::atomic<u32> g_active{0};
// Only device 0 has active cores; device 1 can stay raised through votes alone.
u32 active_vpu(u32 dev) { return dev == 0 ? g_active.load() : 0; }

class DdrTest : public mediatest::MediaTest {
protected:
    DdrTest() { pre_modules_ = {"cadwenor"}; }
    void SetUp() override
    {
        g_active = 0;
        mediatest::MediaTest::SetUp();
        gate_all(7);
        ASSERT_EQ(sim_module_load("kaspind_ddr_tmod"), 0);
        loaded_.push_back("kaspind_ddr_tmod");
        set_devices(2);
    }
    void TearDown() override
    {
        // The timer must be stopped before the base class takes the kernel state down, also when a
        // test ended early.
        if (started_)
            K(kaspind_ddr_tmod_stop)();
        mediatest::MediaTest::TearDown();
        EXPECT_EQ(simtest::g_bugs, 0);
    }
    void set_devices(u32 n)
    {
        auto *set = media_slot(QM_ID_SYS, SYS_SET_DEVICE_NUM, (int (*)(u32)) nullptr);
        // A failed ASSERT leaves only this helper, but it keeps the null pointer from being
        // called.
        ASSERT_NE(set, nullptr);
        set(n);
    }
    void start()
    {
        K(kaspind_ddr_tmod_start)();
        started_ = true;
    }
    // Commands sent since the last call, as "device:command".
    std::vector<std::string> sent()
    {
        // Each message must be in the low-power group with a one-byte payload. Command 2 to device
        // 1 becomes "1:2".
        std::vector<std::string> out;
        std::vector<cadwenor_lp_send> all = cadwenor_test::lp_sends();
        for (size_t i = seen_; i < all.size(); i++) {
            EXPECT_EQ(all[i].cmd_type, DVPP_LP_CMD_GROUP);
            EXPECT_EQ(all[i].sub_cmd, DVPP_LP_SUB_CMD);
            EXPECT_EQ(all[i].len, 1u);
            out.push_back(std::to_string(all[i].dev_id) + ":" + std::to_string(all[i].payload[0]));
        }
        // Taken from the same snapshot as the loop, so a message that arrives meanwhile is left
        // for the next call.
        seen_ = all.size();
        return out;
    }
    using V = std::vector<std::string>;
    size_t seen_ = 0;
    bool started_ = false;
};

TEST_F(DdrTest, StartLowerAndRaise)
{
    start();
    EXPECT_EQ(sent(), (V{"0:3", "1:3"}));
    // Stops 1 ms short of the period, so that an early timer would be caught.
    sim_time_advance_ms(2999);
    EXPECT_EQ(sent(), V{});
    sim_time_advance_ms(1);
    EXPECT_EQ(sent(), (V{"0:2", "1:2"}));
    // Two votes on a lowered device raise it once.
    K(dvpp_lp_up_ddr)(0);
    K(dvpp_lp_up_ddr)(0);
    EXPECT_EQ(sent(), V{"0:1"});
    // Lowered devices are not lowered again.
    sim_time_advance_ms(3000);
    EXPECT_EQ(sent(), V{});  // device 0 voted in that period
    // The vote counted for one period only, so device 0 is lowered now; device 1 is low already
    // and gets nothing.
    sim_time_advance_ms(3000);
    EXPECT_EQ(sent(), V{"0:2"});
    K(kaspind_ddr_tmod_stop)();
    started_ = false;
    EXPECT_EQ(sent(), (V{"0:4", "1:4"}));
    sim_time_advance_ms(9000);
    EXPECT_EQ(sent(), V{});  // no timer left
}

TEST_F(DdrTest, VotesAndActiveCoresKeepDdrRaised)
{
    K(dvpp_comm_register_vpu_num_callback)(1, active_vpu);  // only index 0 is a slot
    K(dvpp_comm_register_vpu_num_callback)(0, active_vpu);
    start();
    sent();
    g_active = 1;
    for (int period = 0; period < 3; period++) {
        // Device 1 needs a fresh vote in each period, while device 0 is held by its active count
        // without any vote.
        K(dvpp_lp_up_ddr)(1);
        sim_time_advance_ms(3000);
        EXPECT_EQ(sent(), V{}) << period;
    }
    g_active = 0;
    sim_time_advance_ms(3000);
    EXPECT_EQ(sent(), (V{"0:2", "1:2"}));
    // The callback is a function of this test, so the module should not keep it.
    K(dvpp_comm_unregister_vpu_num_callback)(0);
}

TEST_F(DdrTest, FailedMessagesLeaveTheStateForTheNextTry)
{
    start();
    sent();
    // A refused message does not appear in sent(). The device still counts as raised, so the next
    // period sends the lowering again; a refused raise is likewise repeated by the next vote.
    cadwenor_test::inject(CADWENOR_SEND_IPC_LP, 0, 1, -5);
    sim_printk_clear();
    sim_time_advance_ms(3000);
    EXPECT_EQ(sent(), V{"1:2"});  // device 0's lowering was refused
    EXPECT_TRUE(sim_printk_contains("device 0, cmd is 2, send ipc to low power fail."));
    sim_time_advance_ms(3000);
    EXPECT_EQ(sent(), V{"0:2"});
    cadwenor_test::inject(CADWENOR_SEND_IPC_LP, 0, 1, -5);
    K(dvpp_lp_up_ddr)(0);
    EXPECT_EQ(sent(), V{});
    K(dvpp_lp_up_ddr)(0);
    EXPECT_EQ(sent(), V{"0:1"});
}

TEST_F(DdrTest, BadDevicesAndOtherChipsSendNothing)
{
    start();
    sent();
    // 2 is the first id past the count of two, 7 one well beyond it.
    for (u32 dev : {2u, 7u}) {
        sim_printk_clear();
        K(dvpp_lp_up_ddr)(dev);
        EXPECT_TRUE(sim_printk_contains(("device id " + std::to_string(dev) + " should smaller than device num 2.").c_str()));
    }
    // Device counts past the vote table take part with two devices.
    set_devices(3);
    sim_time_advance_ms(3000);
    EXPECT_EQ(sent(), (V{"0:2", "1:2"}));
    // Id 2 is now below the device count but still past the two-entry vote table, so nothing may
    // be sent.
    K(dvpp_lp_up_ddr)(2);
    EXPECT_EQ(sent(), V{});
}

class DdrOtherChipTest : public DdrTest {
protected:
    DdrOtherChipTest() { chip_info_ = SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 2); }  // chip type 2
};

// The service is loaded and three periods pass, yet start, votes, timer and stop send no command
// on this chip type.
TEST_F(DdrOtherChipTest, OnlyTheVoteIsSet)
{
    start();
    K(dvpp_lp_up_ddr)(0);
    sim_time_advance_ms(9000);
    K(dvpp_lp_up_ddr)(1);
    K(kaspind_ddr_tmod_stop)();
    started_ = false;
    EXPECT_EQ(sent(), V{});
}

class DdrNoServiceTest : public DdrTest {
protected:
    DdrNoServiceTest() { pre_modules_.clear(); }
};

TEST_F(DdrNoServiceTest, WithoutTheLowPowerServiceNothingStarts)
{
    start();
    sim_time_advance_ms(9000);
    K(dvpp_lp_up_ddr)(0);
    // Looks for failed sends instead of messages: without the service no send may even be tried.
    // TearDown() still calls the stop, which must cope with a vote that never started.
    EXPECT_EQ(sim_printk_count("send ipc to low power fail"), 0u);
}

}  // namespace
