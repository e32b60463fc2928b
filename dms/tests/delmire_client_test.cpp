// Clients of the message devices: common and VPC receivers and their
// replacement, the sends' checks, the admin receive function, the check
// receiver and unregistration against running receive work.
#include <thread>

#include "delmire_fixture.h"

using namespace delmire_test;

namespace {

template <u8 M>
int tagging_client(u32, u32, struct vmng_msg_rx_info *info)
{
    static_cast<u8 *>(info->data)[0] = M;
    *info->real_out_len = 1;
    return 0;
}

int failing_client(u32, u32, struct vmng_msg_rx_info *) { return -EIO; }

std::atomic<struct vmng_msg_dev *> g_admin_dev{nullptr};
int admin_fn(struct vmng_msg_dev *dev, struct vmng_msg_proc_info *info)
{
    g_admin_dev = dev;
    static_cast<u8 *>(info->data)[0] = 0xAD;
    *info->real_out_len = 1;
    return 0;
}
int admin_fail(struct vmng_msg_dev *, struct vmng_msg_proc_info *) { return -EIO; }

std::atomic<bool> g_entered{false}, g_release{false};
std::atomic<int> g_calls{0};
int blocking_client(u32, u32, struct vmng_msg_rx_info *info)
{
    g_calls++;
    g_entered = true;
    while (!g_release)
        msleep(1);
    *info->real_out_len = 0;
    return 0;
}

}  // namespace

class DelmireClientTest : public DelmireTest {
protected:
    // The guest's request on its channel and the final status; the first
    // answer byte in *first.
    int guest_request(unsigned chan, u32 a, u32 b, const void *req, u32 len, u32 out, std::vector<u8> &ans)
    {
        if (hw_accel_vf_post(owner[0].guest, chan, a, b, req, len, out))
            return -EBUSY;
        return guest_wait(0, chan, ans, out);
    }
    int guest_byte(unsigned chan, u32 a, u32 b, u8 *first)
    {
        u8 req[4] = {0x11, 0x22, 0x33, 0x44};
        std::vector<u8> ans;
        int st = guest_request(chan, a, b, req, 4, 4, ans);
        if (st == ACCEL_VF_ST_DONE && first && !ans.empty())
            *first = ans[0];
        return st;
    }
};

TEST_F(DelmireClientTest, ALaterClientReplacesTheFirstAndAnyRecordOfTheTypeRemovesIt)
{
    ASSERT_EQ(0, create(0));
    u8 first = 0;
    vmngh_common_msg_client a{3, 0, tagging_client<0xA1>}, b{3, 7, tagging_client<0xB1>}, other{3, 0, nullptr};
    ASSERT_EQ(0, DM(vmngh_register_common_msg_client)(kDevId, 1, &a));
    ASSERT_EQ(0, DM(vmngh_register_common_msg_client)(kDevId, 1, &b));
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_byte(1, 1, 3, &first));
    EXPECT_EQ(0xB1, first);
    ASSERT_EQ(0, DM(vmngh_unregister_common_msg_client)(kDevId, 1, &other));
    EXPECT_EQ(ACCEL_VF_ST_NO_PROC, guest_byte(1, 1, 3, nullptr));
    EXPECT_EQ(1u, ring_count("msg_recv is error. (dev_id=2; fid 1; common_type=3)"));
    // A common type above 5 in the message.
    EXPECT_EQ(ACCEL_VF_ST_FAILED, guest_byte(2, 1, 6, nullptr));
    EXPECT_EQ(1u, ring_count("common_type is invalid. (dev_id=2; fid 1; common_type=6)"));

    // VPC type 4 (channel type 6, receive channels 29..32): the group picks
    // the client, whatever the opcodes say.
    vmngh_vpc_client v1{4, 0, tagging_client<0xC1>}, v2{4, 0, tagging_client<0xC2>};
    ASSERT_EQ(0, DM(vmngh_vpc_register_client)(kDevId, 1, &v1));
    ASSERT_EQ(0, DM(vmngh_vpc_register_client)(kDevId, 1, &v2));
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_byte(30, 1, 5, &first));
    EXPECT_EQ(0xC2, first);
    ASSERT_EQ(0, DM(vmngh_vpc_unregister_client)(kDevId, 1, &v1));
    EXPECT_EQ(ACCEL_VF_ST_NO_PROC, guest_byte(30, 6, 0, nullptr));
    EXPECT_EQ(1u, ring_count("vpc_client is invalid. (dev_id=2; fid=1; vpc_type=4)"));
    // A failing client: status 0x334.
    vmngh_vpc_client bad{4, 0, failing_client};
    ASSERT_EQ(0, DM(vmngh_vpc_register_client)(kDevId, 1, &bad));
    EXPECT_EQ(ACCEL_VF_ST_FAILED, guest_byte(29, 6, 0, nullptr));
    EXPECT_EQ(1u, ring_count("Client message recv error. (dev_id=2; fid=1; chan_type=6; ret=-5)"));
}

TEST_F(DelmireClientTest, RegistrationAndSendChecks)
{
    ASSERT_EQ(0, create(0));
    vmngh_common_msg_client c_type6{6, 0, tagging_client<1>}, c_nofn{2, 0, nullptr}, c_ok{2, 0, tagging_client<1>};
    vmngh_vpc_client v_type11{11, 0, tagging_client<1>}, v_nofn{2, 0, nullptr}, v_ok{2, 0, tagging_client<1>};
    struct {
        int ret;
        const char *line;
    } cases[] = {
        {DM(vmngh_register_common_msg_client)(kDevId, 1, nullptr), "Input parameter is error. (dev_id=2; fid=1)"},
        {DM(vmngh_register_common_msg_client)(kDevId, 1, &c_type6),
         "Input parameter is error. (dev_id=2; fid=1; client_type=6)"},
        {DM(vmngh_register_common_msg_client)(kDevId, 1, &c_nofn),
         "Input parameter is error. (dev_id=2; fid=1; client_type=2)"},
        {DM(vmngh_register_common_msg_client)(9, 1, &c_ok), "Get msg_dev failed. (dev_id=9, fid=1)"},
        {DM(vmngh_vpc_register_client)(kDevId, 1, nullptr), "Input parameter is error."},
        {DM(vmngh_vpc_register_client)(kDevId, 1, &v_type11), "Input parameter is error. (vpc_type=11)"},
        {DM(vmngh_vpc_register_client)(kDevId, 1, &v_nofn), "Input parameter is error. (vpc_type=2)"},
        {DM(vmngh_vpc_unregister_client)(kDevId, 1, &v_nofn), "Input parameter is error. (vpc_type=2)"},
        {DM(vmngh_vpc_register_client)(kDevId, 5, &v_ok), "Get msg_dev failed. (dev_id=2, fid=5)"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(-EINVAL, c.ret) << c.line;
        EXPECT_GE(ring_count(c.line), 1u) << c.line;
    }
    // Unregistration needs no callback.
    EXPECT_EQ(0, DM(vmngh_unregister_common_msg_client)(kDevId, 1, &c_nofn));

    u8 buf[16] = {};
    vmng_msg_tx_info tx{buf, 16, 16, 0};
    EXPECT_EQ(-EINVAL, DM(vmngh_common_msg_send)(kDevId, 1, 6, &tx));
    EXPECT_EQ(2u, ring_count("Parameter check failed. (dev_id=2; fid=1; cmn_type=6)"));
    EXPECT_EQ(-EINVAL, DM(vmngh_common_msg_send)(kDevId, 1, 1, nullptr));
    EXPECT_EQ(-EINVAL, DM(vmngh_common_msg_send)(kDevId, 3, 1, &tx));
    EXPECT_GE(ring_count("Get msg_dev failed. (dev_id=2, fid=3)"), 1u);
    EXPECT_EQ(-EINVAL, DM(vmngh_vpc_msg_send)(kDevId, 1, 11, &tx, 1000));
    EXPECT_EQ(1u, ring_count("Parameter check failed. (dev_id=2; fid=1; vpc=11)"));
    // The aliases answer as their twins.
    EXPECT_EQ(0, DM(vpc_common_msg_send)(kDevId, 1, 1, &tx));
    EXPECT_EQ(0, DM(vpc_msg_send)(kDevId, 1, 0, &tx, 1000000));
    EXPECT_EQ(0, DM(vpc_register_client)(kDevId, 1, &v_ok));
    EXPECT_EQ(0, DM(vpc_unregister_client)(kDevId, 1, &v_ok));
    EXPECT_EQ(0, DM(vpc_register_common_msg_client)(kDevId, 1, &c_ok));
    EXPECT_EQ(0, DM(vpc_unregister_common_msg_client)(kDevId, 1, &c_ok));

    // A device whose groups were never set up.
    ASSERT_EQ(0, create(1, false));
    EXPECT_EQ(-EINVAL, DM(vmngh_common_msg_send)(kDevId, 2, 1, &tx));
    EXPECT_EQ(1u, ring_count("Cluster status error. (dev_id=2; fid=2; cmn=1; status=0)"));
}

TEST_F(DelmireClientTest, TheAdminFunction)
{
    ASSERT_EQ(0, create(0));
    EXPECT_EQ(-EINVAL, DM(vmngh_register_admin_rx_func)(1, admin_fn));
    EXPECT_EQ(1u, ring_count("opcode is invalid. (opcode=1)"));
    // No function yet: the guest's admin request fails.
    EXPECT_EQ(ACCEL_VF_ST_FAILED, guest_byte(0, 0, 0, nullptr));
    EXPECT_EQ(1u, ring_count("Got an admin opcode, but no process function. (devid=2; fid=1; opcode=0)"));

    ASSERT_EQ(0, DM(vmngh_register_admin_rx_func)(0, admin_fn));
    EXPECT_EQ(-EINVAL, DM(vmngh_register_admin_rx_func)(0, admin_fail));
    EXPECT_EQ(1u, ring_count("opcode has registered. (opcode=0)"));
    u8 first = 0;
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_byte(0, 0, 0, &first));
    EXPECT_EQ(0xAD, first);
    EXPECT_EQ(dev(0), g_admin_dev.load());
    EXPECT_EQ(ACCEL_VF_ST_NO_PROC, guest_byte(0, 0, 1, nullptr));

    DM(vmngh_unregister_admin_rx_func)(0);
    ASSERT_EQ(0, DM(vmngh_register_admin_rx_func)(0, admin_fail));
    EXPECT_EQ(ACCEL_VF_ST_FAILED, guest_byte(0, 0, 0, nullptr));
    EXPECT_EQ(1u, ring_count("Admin func ops error. (devid=2; fid=1; ret=-5)"));
    DM(vmngh_unregister_admin_rx_func)(0);
    DM(vmngh_unregister_admin_rx_func)(3);
    EXPECT_EQ(1u, ring_count("opcode is invalid. (opcode=3)"));
}

TEST_F(DelmireClientTest, TheCheckReceiver)
{
    ASSERT_EQ(0, create(0));
    DM(vmngh_register_extended_common_msg_client)(dev(0));
    struct {
        u32 cmd;
        u32 len;
        int status;
    } cases[] = {
        {0, 16, ACCEL_VF_ST_DONE},
        {1, 16, ACCEL_VF_ST_FAILED},
        {0, 8, ACCEL_VF_ST_FAILED},
    };
    for (auto &c : cases) {
        vmng_msg_cmn_verify req{};
        u32 check[3];
        vmng_msg_tx_info tx{};
        req.value = 0x12345678;
        DM(vmng_msg_cmn_verify_send_prepare)(&req, check, &tx);
        EXPECT_EQ(16u, tx.in_data_len);
        req.cmd = c.cmd;
        std::vector<u8> ans;
        ASSERT_EQ(c.status, guest_request(1, 1, 0, &req, c.len, c.len, ans)) << c.cmd << " " << c.len;
        if (c.status != ACCEL_VF_ST_DONE)
            continue;
        ASSERT_EQ(16u, ans.size());
        u32 w[4];
        memcpy(w, ans.data(), 16);
        vmng_msg_cmn_verify_rule(&check[0], &check[1], &check[2]);
        EXPECT_EQ(0u, w[0]);
        EXPECT_EQ(check[0], w[1]);
        EXPECT_EQ(check[1], w[2]);
        EXPECT_EQ(check[2], w[3]);
    }
    EXPECT_EQ(1u, ring_count("cmd is invalid. (dev_id=2; fid=1; cmd=1)"));
    DM(vmngh_unregister_extended_common_msg_client)(dev(0));
    EXPECT_EQ(ACCEL_VF_ST_NO_PROC, guest_byte(1, 1, 0, nullptr));
}

TEST_F(DelmireClientTest, UnregistrationWaitsForTheReceiveWorkRunningTheClient)
{
    ASSERT_EQ(0, create(0));
    g_entered = false;
    g_release = false;
    g_calls = 0;
    vmngh_vpc_client vc{0, 0, blocking_client};
    ASSERT_EQ(0, DM(vmngh_vpc_register_client)(kDevId, 1, &vc));
    u8 req[4] = {};
    // VPC type 0: receive channel 9.
    ASSERT_EQ(0, hw_accel_vf_post(owner[0].guest, 9, 2, 0, req, 4, 4));
    for (simtest::deadline d; d.running() && !g_entered;)
        msleep(1);
    ASSERT_TRUE(g_entered.load());
    std::atomic<bool> unregistered{false};
    // Holds the clock from its start: the sleep below ends only once the
    // unregistration is parked in its wait for the work.
    simtest::held_thread t([&] {
        DM(vmngh_vpc_unregister_client)(kDevId, 1, &vc);
        unregistered = true;
    });
    msleep(100);
    EXPECT_FALSE(unregistered.load());
    g_release = true;
    t.join();
    EXPECT_TRUE(unregistered.load());
    std::vector<u8> ans;
    EXPECT_EQ(ACCEL_VF_ST_DONE, guest_wait(0, 9, ans, 4));
    // Gone for good: the next request finds no client.
    EXPECT_EQ(ACCEL_VF_ST_NO_PROC, guest_byte(9, 2, 0, nullptr));
    EXPECT_EQ(1, g_calls.load());
}
