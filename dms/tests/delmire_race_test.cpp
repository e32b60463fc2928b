// The host's senders and the guest's senders at once, in real time: host
// requests answered by the guest peer while the guest's requests are
// answered by a host client, on both functions.
#include <random>
#include <thread>

#include "delmire_fixture.h"

using namespace delmire_test;

namespace {

class DelmireRaceTest : public DelmireTest {
protected:
    DelmireRaceTest() { real_time = true; }
};

}  // namespace

TEST_F(DelmireRaceTest, HostAndGuestExchangeAtOnce)
{
    ASSERT_EQ(0, create(0));
    ASSERT_EQ(0, create(1));
    vmngh_common_msg_client cc{2, 0, host_not};
    vmngh_vpc_client vc{3, 0, host_not};
    for (u32 fid = 1; fid <= 2; fid++) {
        ASSERT_EQ(0, DM(vmngh_register_common_msg_client)(kDevId, fid, &cc));
        ASSERT_EQ(0, DM(vmngh_vpc_register_client)(kDevId, fid, &vc));
    }
    std::atomic<int> host_bad{0}, guest_bad{0};
    const int kRounds = 60;
    auto host = [&](u32 fid, u32 seed) {
        std::mt19937 rng(seed);
        for (int r = 0; r < kRounds; r++) {
            u32 len = 1 + rng() % 3000;
            std::vector<u8> buf(len);
            for (auto &b : buf)
                b = (u8)rng();
            std::vector<u8> want(buf);
            vmng_msg_tx_info tx{buf.data(), len, len, 0};
            int ret = r % 2 ? DM(vmngh_common_msg_send)(kDevId, fid, 1, &tx)
                            : DM(vmngh_vpc_msg_send)(kDevId, fid, 2, &tx, 5000000);
            if (ret || tx.real_out_len != len) {
                host_bad++;
                continue;
            }
            for (u32 i = 0; i < len; i++)
                if (buf[i] != (u8)(want[i] + 1)) {
                    host_bad++;
                    break;
                }
        }
    };
    // Guest requests: common channels 1..8 (doorbells 2..9), VPC type 3
    // (channels 21..28 in the default table).
    auto guest = [&](unsigned vf, unsigned chan, u32 a, u32 b, u32 seed) {
        std::mt19937 rng(seed);
        for (int r = 0; r < kRounds; r++) {
            u32 len = 1 + rng() % 3000;
            std::vector<u8> req(len);
            for (auto &x : req)
                x = (u8)rng();
            if (hw_accel_vf_post(owner[vf].guest, chan, a, b, req.data(), len, len)) {
                guest_bad++;
                continue;
            }
            std::vector<u8> ans(len);
            u32 real = 0;
            int st = hw_accel_vf_wait(owner[vf].guest, chan, ans.data(), len, &real, 20000);
            if (st != ACCEL_VF_ST_DONE || real != len) {
                guest_bad++;
                continue;
            }
            for (u32 i = 0; i < len; i++)
                if (ans[i] != (u8)~req[i]) {
                    guest_bad++;
                    break;
                }
        }
    };
    std::vector<std::thread> ts;
    ts.emplace_back(host, 1u, 1u);
    ts.emplace_back(host, 2u, 2u);
    ts.emplace_back(guest, 0u, 3u, 1u, 2u, 3u);
    ts.emplace_back(guest, 1u, 22u, 5u, 0u, 4u);
    sim_time_hold(false);
    for (auto &t : ts)
        t.join();
    sim_time_hold(true);
    EXPECT_EQ(0, host_bad.load());
    EXPECT_EQ(0, guest_bad.load());
}

// More host senders on one group than it has channels, each with its own
// bytes: every answer is its own request's, whoever gave the channel back
// last. Then senders flooding the group while it is released: each send
// ends (answered, or refused once the device goes) and the release waits
// for those inside.
TEST_F(DelmireRaceTest, ManySendersShareTheChannelsOfAGroupAndItsRelease)
{
    ASSERT_EQ(0, create(0));
    const int kSenders = 12, kRounds = 150;  // the common group has 8 channels
    std::atomic<int> bad{0}, sent{0};
    auto exchange = [](u32 seed, u32 round) {
        u32 len = 1 + (seed * 131 + round * 17) % 2000;
        std::vector<u8> buf(len), want(len);
        for (u32 i = 0; i < len; i++)
            want[i] = buf[i] = (u8)(seed * 7 + round + i);
        vmng_msg_tx_info tx{buf.data(), len, len, 0};
        int ret = DM(vmngh_common_msg_send)(kDevId, 1, 1, &tx);
        if (ret)
            return ret;
        if (tx.real_out_len != len)
            return 1;
        for (u32 i = 0; i < len; i++)
            if (buf[i] != (u8)(want[i] + 1))
                return 1;
        return 0;
    };
    sim_time_hold(false);
    {
        std::vector<std::thread> ts;
        for (int s = 0; s < kSenders; s++)
            ts.emplace_back([&, s] {
                for (int r = 0; r < kRounds; r++)
                    if (exchange((u32)s, (u32)r))
                        bad++;
            });
        for (auto &t : ts)
            t.join();
    }
    EXPECT_EQ(0, bad.load());

    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int s = 0; s < 8; s++)
        ts.emplace_back([&, s] {
            for (u32 r = 0; !stop.load(); r++) {
                int ret = exchange((u32)s, r);
                if (ret == 1)
                    bad++;
                if (ret)
                    break;
                sent++;
            }
        });
    bool flowing = simtest::wait_until([&] { return sent.load() >= 200; }, "senders under way");
    destroy(0);
    stop = true;
    for (auto &t : ts)
        t.join();
    sim_time_hold(true);
    EXPECT_TRUE(flowing);
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(nullptr, owner[0].unit.msg_dev);
}

// Lookups walk the device list while another device of the list comes and
// goes: every lookup of the device that stays finds it, one of the other
// finds it or nothing, and none reads a record after its removal (the
// address sanitizer sees that). Sends on the device that stays go on
// throughout.
TEST_F(DelmireRaceTest, LookupsAndSendsRunWhileAnotherDeviceComesAndGoes)
{
    ASSERT_EQ(0, create(0));
    const int kCycles = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, found_other{0};
    sim_time_hold(false);
    {
        // Stops and joins the lookers even when an assertion below ends the
        // test early.
        struct stopper {
            std::atomic<bool> &stop;
            ~stopper() { stop = true; }
        };
        simtest::thread_group lookers;
        stopper st{stop};
        for (int s = 0; s < 4; s++)
            lookers.add([&, s] {
                while (!stop.load()) {
                    struct vmng_msg_dev *d = DM(vmngh_get_msg_dev_by_id)(kDevId, 1);
                    if (!d || d->dev_id != kDevId || d->fid != 1)
                        bad++;
                    DM(vmngh_put_msg_dev)(d);
                    struct vmng_msg_dev *o = DM(vmngh_get_msg_dev_by_id)(kDevId, 2);
                    if (o && (o->dev_id != kDevId || o->fid != 2))
                        bad++;
                    if (o)
                        found_other++;
                    DM(vmngh_put_msg_dev)(o);
                    if (s == 0) {
                        std::vector<u8> buf(32, (u8)s);
                        vmng_msg_tx_info tx{buf.data(), 32, 32, 0};
                        if (DM(vmngh_common_msg_send)(kDevId, 1, 1, &tx) || buf[0] != (u8)(s + 1))
                            bad++;
                    }
                }
            });
        for (int c = 0; c < kCycles; c++) {
            ASSERT_EQ(0, create(1, c % 2 == 0)) << c;
            destroy(1);
        }
        stop = true;
    }
    sim_time_hold(true);
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(nullptr, DM(vmngh_get_msg_dev_by_id)(kDevId, 2));
    EXPECT_EQ(nullptr, owner[1].unit.msg_dev);
}
