// Item operations from several processes at once, on one device and on both.
#include "yarlow_fixture.h"

#include <thread>

namespace {

using namespace yarlow_test;

// Four processes share one open descriptor here, so the module's own locking is what keeps their
// sets and gets apart.
class YarlowConcurrencyTest : public YarlowFixture {};

// Processes 0 and 2 work on device 0, 1 and 3 on device 1, and all four also write "shared" on
// device 0. An own item has a single writer, so it must read back exactly within the round;
// "shared" has four and is judged after the join.
TEST_F(YarlowConcurrencyTest, ProcessesSetAndGetItemsOnBothDevices)
{
    const int kProcs = 4, kRounds = 6;
    std::vector<struct task_struct *> tasks;
    for (int i = 0; i < kProcs; i++) {
        sim_task_desc d;
        d.comm = "quastel";
        d.exe = "/var/quastel";
        d.uid = 1101;
        d.cap_effective[0] = d.cap_effective[1] = 0;
        tasks.push_back(sim_task_create(d));
    }
    struct file *f = sim_open("/dev/user_config", O_RDWR);
    ASSERT_NE(nullptr, f);
    std::vector<int> errors(kProcs, 0);
    std::vector<std::thread> th;
    sim_time_hold(false);
    for (int i = 0; i < kProcs; i++) {
        th.emplace_back([&, i] {
            sim_set_current(tasks[i]);
            u32 dev = (u32)(i % 2);
            std::string own = "proc" + std::to_string(i);
            for (int r = 0; r < kRounds; r++) {
                // The size goes up by one byte a round, from 40 to 45, so after the first round an
                // own set has to move its record instead of overwriting it in place.
                std::vector<u8> data = bytes(40 + r, (u8)(i * 16 + r));
                std::vector<u8> shared = bytes(64, (u8)(i + r));
                user_cfg_para p = para(dev, USER_CFG_CMD_SET, own.c_str(), (u32)data.size(), data.data());
                user_cfg_para s = para(0, USER_CFG_CMD_SET, "shared", 64, shared.data());
                sim_user_map(&p, sizeof(p));
                sim_user_map(&s, sizeof(s));
                sim_user_map(data.data(), data.size());
                sim_user_map(shared.data(), shared.size());
                if (sim_ioctl(f, USER_CFG_IOC_ITEM, (unsigned long)&p) != 0)
                    errors[i]++;
                if (sim_ioctl(f, USER_CFG_IOC_ITEM, (unsigned long)&s) != 0)
                    errors[i]++;
                std::vector<u8> back(data.size());
                user_cfg_para g = para(dev, USER_CFG_CMD_GET, own.c_str(), (u32)back.size(), back.data());
                sim_user_map(&g, sizeof(g));
                sim_user_map(back.data(), back.size());
                if (sim_ioctl(f, USER_CFG_IOC_ITEM, (unsigned long)&g) != 0 || back != data)
                    errors[i]++;
                // The mapped buffers are locals of this round, so the mappings have to go before
                // the next round can get the same addresses again.
                sim_user_unmap_all();
            }
            sim_set_current(nullptr);
        });
    }
    for (auto &t : th)
        t.join();
    sim_time_hold(true);
    sim_close(f);
    for (int i = 0; i < kProcs; i++)
        EXPECT_EQ(0, errors[i]) << i;
    std::vector<u8> out;
    for (int i = 0; i < kProcs; i++) {
        ASSERT_EQ(0, kget((u32)(i % 2), ("proc" + std::to_string(i)).c_str(), &out, 100)) << i;
        EXPECT_EQ(bytes(40 + kRounds - 1, (u8)(i * 16 + kRounds - 1)), out) << i;
    }
    ASSERT_EQ(0, kget(0, "shared", &out, 64));
    // A process writes round 5 after its earlier rounds, so the very last write of "shared" has
    // seed i + 5, between 5 and 8, whichever process made it.
    bool one_of = false;
    for (int i = 0; i < kProcs; i++)
        one_of = one_of || out == bytes(64, (u8)(i + kRounds - 1));
    EXPECT_TRUE(one_of);
    // Blocks 32 and 34 are the backups of head block 0 and content block 2; interleaved sets must
    // still leave both pairs equal.
    for (u32 dev = 0; dev < 2; dev++) {
        EXPECT_EQ(block(dev, 0), block(dev, 32)) << dev;
        EXPECT_EQ(block(dev, 2), block(dev, 34)) << dev;
    }
}

}  // namespace
