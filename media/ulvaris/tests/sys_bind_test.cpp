// The bind manager: bindings made through the system device by user
// processes, data and resets pushed by sources through the export table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "sys_fixture.h"

namespace {

using systest::SysTest;

// Receivers record their deliveries as "mod:dev:chn:flag:type".
static std::vector<std::string> g_delivered;
static std::vector<std::string> g_resets;
// Indexed by destination channel, so that two receivers of one source can give different answers
// in one send. SetUp puts the entries back to zero.
static std::atomic<int> g_result_by_chn[8];

static int recv_cb(u32 dev, u32 chn, u32 flag, u32 type, void *data)
{
    (void)data;
    // Four fields go in: device, channel, flag and type. A delivery to device 0, channel 1 with
    // flag 0 and type 0 reads "0:1:0:0".
    g_delivered.push_back(std::to_string(dev) + ":" + std::to_string(chn) + ":" + std::to_string(flag) + ":" +
                          std::to_string(type));
    // The table has 8 entries but BindingEdgeCases registers 64 channels per device, so a channel
    // from 8 up answers 0 instead of reading past the end.
    return chn < 8 ? g_result_by_chn[chn].load() : 0;
}
static void reset_cb(u32 dev, u32 chn, void *data)
{
    (void)data;
    g_resets.push_back(std::to_string(dev) + ":" + std::to_string(chn));
}
static std::vector<std::string> g_sender_calls;
static int sender_cb(u32 dev, u32 chn, struct sys_bind_dest_list *dests)
{
    // The list may be null, as it is for a decoder source at bind time, so it is tested before num
    // is read. "0:7:null" and "0:1:2" are the two forms the tests compare.
    g_sender_calls.push_back(std::to_string(dev) + ":" + std::to_string(chn) + ":" +
                             (dests ? std::to_string(dests->num) : std::string("null")));
    return 0;
}
// The value is nonzero and easily told from the driver's own error codes, so a test can see that
// bind returns the callback's answer unchanged.
static int refusing_sender_cb(u32, u32, struct sys_bind_dest_list *) { return 0x77; }

class SysBindTest : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        // The records are globals that outlive a test. Left uncleared, one test's entries would
        // upset the exact sizes and lists the next one compares.
        g_delivered.clear();
        g_resets.clear();
        g_sender_calls.clear();
        for (auto &r : g_result_by_chn)
            r = 0;
        f_ = open_sys();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use f_ without
        // checking it.
        ASSERT_NE(f_, nullptr);
    }
    u32 add_sender(u32 mod, u32 devs, u32 chns, int (*cb)(u32, u32, struct sys_bind_dest_list *) = sender_cb)
    {
        sys_bind_sender_info s{mod, devs, chns, cb};
        return SYS(SYS_BIND_REGISTER_SENDER, sys_bind_register_sender)(&s);
    }
    // Support defaults to 0, which makes the receiver one that the delivery filter of
    // sys_bind_send_data can pass over.
    u32 add_receiver(u32 mod, u32 devs, u32 chns, u32 support = 0)
    {
        sys_bind_receiver_info r{mod, devs, chns, recv_cb, reset_cb, support};
        return SYS(SYS_BIND_REGISTER_RECEIVER, sys_bind_register_receiver)(&r);
    }
    // The file is a parameter because a binding belongs to the file it was made through and goes
    // away when that file closes.
    u32 bind(struct file *f, media_chn s, media_chn d)
    {
        sys_bind_pair p{s, d};
        return ioc(f, SYS_IOC_BIND, &p);
    }
    u32 unbind(media_chn s, media_chn d)
    {
        sys_bind_pair p{s, d};
        return ioc(f_, SYS_IOC_UNBIND, &p);
    }
    u32 send(u32 mod, u32 dev, u32 chn, u32 flags, u32 type = 0)
    {
        // The receivers here ignore the data, so a local int serves: the pointer just has to be
        // non-null, as null is refused.
        int data = 1;
        return SYS(SYS_BIND_SEND_DATA, sys_bind_send_data)(mod, dev, chn, flags, type, &data);
    }
    struct file *f_ = nullptr;
};

TEST_F(SysBindTest, BindingEdgeCases)
{
    ASSERT_EQ(add_sender(30, 1, 4), 0u);
    // With 64 channels per device, device 0 alone can hold a full set of destinations, and device
    // 1 supplies a valid, free one for the 65th attempt.
    ASSERT_EQ(add_receiver(40, 2, 64), 0u);
    const media_chn s0{30, 0, 0}, s1{30, 0, 1};
    // A destination takes one source, and the refusal names it.
    ASSERT_EQ(bind(f_, s0, {40, 0, 0}), 0u);
    sim_printk_clear();
    EXPECT_EQ(bind(f_, s1, {40, 0, 0}), SYS_ERR_NOT_PERM);
    EXPECT_TRUE(sim_printk_contains("dest have bind src:(unknow mod,0,0) !"));
    // The source goes in as zeros, so the 30 read back below must have been written by the query.
    sys_bind_pair q{{0, 0, 0}, {40, 0, 0}};
    EXPECT_EQ(ioc(f_, SYS_IOC_GET_BIND_BY_DEST, &q), 0u);
    EXPECT_EQ(q.src.mod_id, 30u);
    // 64 destinations per source; the 65th is refused.
    for (int c = 1; c < 64; c++)
        ASSERT_EQ(bind(f_, s0, {40, 0, c}), 0u) << c;
    sim_printk_clear();
    // Channel 0 was bound at the top and the loop added 63 more, making 64. Device 1, channel 0 is
    // in range and unbound, so the limit is what refuses it.
    EXPECT_EQ(bind(f_, s0, {40, 1, 0}), SYS_ERR_NOT_PERM);
    EXPECT_TRUE(sim_printk_contains("src bind max(64) err!"));
    sys_bind_src_query all{};
    all.src = s0;
    EXPECT_EQ(ioc(f_, SYS_IOC_GET_BIND_BY_SRC, &all), 0u);
    // Fatal on purpose, since the loop below indexes 64 entries. That loop also checks the order:
    // destinations are listed as they were bound.
    ASSERT_EQ(all.dests.num, 64u);
    for (int c = 0; c < 64; c++)
        EXPECT_EQ(all.dests.dest[c].chn_id, c);
    u32 n = 0;
    EXPECT_EQ(SYS(SYS_GET_BIND_NUM_BY_SRC, sys_get_bind_num_by_src)(&s0, &n), 0u);
    EXPECT_EQ(n, 64u);
    // Unbinding: not bound is quiet success, the wrong source a refusal.
    sim_printk_clear();
    EXPECT_EQ(unbind(s0, {40, 1, 5}), 0u);
    EXPECT_TRUE(sim_printk_contains("src and dest is not bound!"));
    // Channel 3 belongs to s0, so s1 may not release it. The next line shows that the refused
    // attempt left the binding in place for its real source.
    EXPECT_EQ(unbind(s1, {40, 0, 3}), SYS_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(unbind(s0, {40, 0, 3}), 0u);
    // A destination without a source is reported as an illegal parameter, not as an empty answer.
    // Later tests use this code to show that a destination is free.
    q.dest = {40, 0, 3};
    EXPECT_EQ(ioc(f_, SYS_IOC_GET_BIND_BY_DEST, &q), SYS_ERR_ILLEGAL_PARAM);

    struct Refusal {
        media_chn s, d;
        u32 expect;
    };
    // The first two rows aim at {40, 0, 0}, which s0 already holds. They still expect the source's
    // own error and not SYS_ERR_NOT_PERM, so the source is checked before the destination's owner.
    const Refusal refusals[] = {
        {{256, 0, 0}, {40, 0, 0}, SYS_ERR_ILLEGAL_PARAM},  // module id past 255
        {{31, 0, 0}, {40, 0, 0}, SYS_ERR_NULL_PTR},        // not a sender
        {{30, 1, 0}, {40, 1, 9}, SYS_ERR_ILLEGAL_PARAM},   // device past the sender's
        {{30, 0, -1}, {40, 1, 9}, SYS_ERR_ILLEGAL_PARAM},  // negative channel
        {{30, 0, 2}, {40, 2, 0}, SYS_ERR_ILLEGAL_PARAM},   // device past the receiver's
        {{30, 0, 2}, {30, 0, 0}, SYS_ERR_NULL_PTR},        // a sender is no receiver
    };
    for (const Refusal &r : refusals)
        EXPECT_EQ(bind(f_, r.s, r.d), r.expect) << r.s.mod_id << " " << r.d.dev_id;
}

TEST_F(SysBindTest, SendingFansOutAndCombinesResults)
{
    ASSERT_EQ(add_sender(30, 1, 2), 0u);
    ASSERT_EQ(add_receiver(40, 1, 8), 0u);
    // Channels 1 and 2 pick entries 1 and 2 of g_result_by_chn, which the cases below fill with r1
    // and r2.
    ASSERT_EQ(bind(f_, {30, 0, 0}, {40, 0, 1}), 0u);
    ASSERT_EQ(bind(f_, {30, 0, 0}, {40, 0, 2}), 0u);
    struct Case {
        int r1, r2;
        u32 flags;
        u32 expect;
    };
    // Bit 0 of the flags chooses how results combine. In the second row 6 & 5 is 110 & 101 in
    // binary, which gives 100, or 4. In the last row 0 | 5 gives 5.
    const Case cases[] = {
        {0, 5, 0, 0u},  // AND: any zero gives zero
        {6, 5, 0, 4u},
        {0, 0, 1, 0u},  // OR: zero only when all are zero
        {0, 5, 1, 5u},
    };
    for (const Case &c : cases) {
        g_result_by_chn[1] = c.r1;
        g_result_by_chn[2] = c.r2;
        g_delivered.clear();
        EXPECT_EQ(send(30, 0, 0, c.flags), c.expect);
        ASSERT_EQ(g_delivered.size(), 2u);
        // Channel 1 was bound first and is delivered to first. The receiver is handed bit 0 of the
        // flags.
        EXPECT_EQ(g_delivered[0], "0:1:" + std::to_string(c.flags & 1) + ":0");
    }
    // Type 9 is the highest accepted and 10 the first refused. The last case left the results at 0
    // and 5, so the AND here gives 0.
    EXPECT_EQ(send(30, 0, 0, 0, 9), 0u);
    EXPECT_EQ(send(30, 0, 0, 0, 10), SYS_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(send(256, 0, 0, 0), SYS_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(send(30, 0, 1, 0), SYS_ERR_NOT_PERM);  // never bound
    EXPECT_EQ(send(31, 0, 0, 0), SYS_ERR_NOT_PERM);  // not a sender
    EXPECT_EQ(SYS(SYS_BIND_SEND_DATA, sys_bind_send_data)(30, 0, 0, 0, 0, nullptr), SYS_ERR_NULL_PTR);
    // The delivery filter by flags bits 1-2 and the receiver's support flag.
    g_delivered.clear();
    // Bits 1-2 hold 1 here and both receivers registered with support 0, so neither runs. With no
    // result to combine, the answer stays at all ones, the neutral value of an AND.
    EXPECT_EQ(send(30, 0, 0, 1u << 1), 0xFFFFFFFFu);  // support needed, none called
    EXPECT_TRUE(g_delivered.empty());
    // Filter value 2 does reach receivers with support 0, and their results 0 and 5 combine to 0
    // again.
    EXPECT_EQ(send(30, 0, 0, 2u << 1), 0u);
    EXPECT_EQ(g_delivered.size(), 2u);
    // Resets reach the reset callbacks; a source unbound after binding
    // has no destinations left.
    int data = 0;
    EXPECT_EQ(SYS(SYS_BIND_RESET_DATA, sys_bind_reset_data)(30, 0, 0, &data), 0u);
    EXPECT_EQ(g_resets, (std::vector<std::string>{"0:1", "0:2"}));
    ASSERT_EQ(unbind({30, 0, 0}, {40, 0, 1}), 0u);
    ASSERT_EQ(unbind({30, 0, 0}, {40, 0, 2}), 0u);
    EXPECT_EQ(send(30, 0, 0, 0), SYS_ERR_NOT_PERM);
    EXPECT_TRUE(sim_printk_contains("have not binder !"));
}

TEST_F(SysBindTest, DecoderSourcesIgnoreTheDeviceAndAnswerTheBind)
{
    ASSERT_EQ(add_sender(5, 1, 256), 0u);
    ASSERT_EQ(add_receiver(40, 1, 8), 0u);
    ASSERT_EQ(bind(f_, {5, 0, 7}, {40, 0, 3}), 0u);
    // The decoder's callback runs during the bind and gets its own device and channel with a null
    // list, unlike the sources in the next test, which are handed the list.
    EXPECT_EQ(g_sender_calls, (std::vector<std::string>{"0:7:null"}));
    EXPECT_EQ(send(5, 3, 7, 0), 0u);  // device 3 taken as 0
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0], "0:3:0:0");
    // Unbinding a decoder source resets the destination.
    ASSERT_EQ(unbind({5, 0, 7}, {40, 0, 3}), 0u);
    EXPECT_EQ(g_resets, (std::vector<std::string>{"0:3"}));
    // A refusing decoder callback undoes the binding.
    ASSERT_EQ(SYS(SYS_BIND_UNREGISTER_SENDER, sys_bind_unregister_sender)(5), 0u);
    ASSERT_EQ(add_sender(5, 1, 256, refusing_sender_cb), 0u);
    EXPECT_EQ(bind(f_, {5, 0, 7}, {40, 0, 3}), 0x77u);
    sys_bind_pair q{{0, 0, 0}, {40, 0, 3}};
    // The query fails as it does for a free destination, so the refused bind left no half-made
    // link behind.
    EXPECT_EQ(ioc(f_, SYS_IOC_GET_BIND_BY_DEST, &q), SYS_ERR_ILLEGAL_PARAM);
}

TEST_F(SysBindTest, ListedSourcesAreToldTheirDestinations)
{
    ASSERT_EQ(add_sender(16, 1, 2), 0u);
    ASSERT_EQ(add_receiver(40, 1, 8), 0u);
    ASSERT_EQ(bind(f_, {16, 0, 1}, {40, 0, 3}), 0u);
    ASSERT_EQ(bind(f_, {16, 0, 1}, {40, 0, 4}), 0u);
    ASSERT_EQ(unbind({16, 0, 1}, {40, 0, 3}), 0u);
    // The callback sees the list after the change: one destination after the first bind, two after
    // the second, and one again after the unbind.
    EXPECT_EQ(g_sender_calls, (std::vector<std::string>{"0:1:1", "0:1:2", "0:1:1"}));
}

TEST_F(SysBindTest, RegistrationChecks)
{
    EXPECT_EQ(SYS(SYS_BIND_REGISTER_SENDER, sys_bind_register_sender)(nullptr), SYS_ERR_NULL_PTR);
    EXPECT_EQ(add_sender(256, 1, 1), SYS_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(add_sender(30, 0, 4), SYS_ERR_ILLEGAL_PARAM);
    ASSERT_EQ(add_sender(30, 1, 4), 0u);
    EXPECT_EQ(add_sender(30, 1, 4), SYS_ERR_NOT_PERM);
    // Both callbacks are null, and the registration is refused with the null pointer code even
    // though the numbers are in range.
    sys_bind_receiver_info r{40, 1, 1, nullptr, nullptr, 0};
    EXPECT_EQ(SYS(SYS_BIND_REGISTER_RECEIVER, sys_bind_register_receiver)(&r), SYS_ERR_NULL_PTR);
    EXPECT_EQ(SYS(SYS_BIND_UNREGISTER_RECEIVER, sys_bind_unregister_receiver)(41), SYS_ERR_NOT_PERM);
    EXPECT_EQ(SYS(SYS_BIND_UNREGISTER_SENDER, sys_bind_unregister_sender)(31), SYS_ERR_NOT_PERM);
}

TEST_F(SysBindTest, CloseRemovesTheFilesBindings)
{
    ASSERT_EQ(add_sender(30, 1, 2), 0u);
    ASSERT_EQ(add_receiver(40, 1, 8), 0u);
    ASSERT_EQ(add_receiver(41, 1, 8), 0u);
    struct file *g = open_sys();
    ASSERT_NE(g, nullptr);
    // Two bindings go through g and one through f_, all from the same source, so the close has to
    // pick its own out of a shared destination list.
    ASSERT_EQ(bind(g, {30, 0, 0}, {40, 0, 1}), 0u);
    ASSERT_EQ(bind(g, {30, 0, 0}, {41, 0, 1}), 0u);
    ASSERT_EQ(bind(f_, {30, 0, 0}, {40, 0, 2}), 0u);
    // The receiver of one binding goes away before the close.
    ASSERT_EQ(SYS(SYS_BIND_UNREGISTER_RECEIVER, sys_bind_unregister_receiver)(41), 0u);
    EXPECT_EQ(close_sys(g), 0);
    sys_bind_src_query all{};
    all.src = {30, 0, 0};
    EXPECT_EQ(ioc(f_, SYS_IOC_GET_BIND_BY_SRC, &all), 0u);
    // One of three bindings is left, the one made through f_.
    ASSERT_EQ(all.dests.num, 1u);
    EXPECT_EQ(all.dests.dest[0].chn_id, 2);
    // The destination freed by the close binds again.
    EXPECT_EQ(bind(f_, {30, 0, 0}, {40, 0, 1}), 0u);
}

TEST_F(SysBindTest, AnUnregisteredSenderLeavesNoNodeInTheFiles)
{
    ASSERT_EQ(add_sender(30, 1, 2), 0u);
    ASSERT_EQ(add_receiver(40, 1, 8), 0u);
    struct file *g = open_sys();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(bind(g, {30, 0, 0}, {40, 0, 1}), 0u);
    ASSERT_EQ(bind(g, {30, 0, 1}, {40, 0, 2}), 0u);
    ASSERT_EQ(SYS(SYS_BIND_UNREGISTER_SENDER, sys_bind_unregister_sender)(30), 0u);
    // The destinations are free again and the close walks no freed node.
    sys_bind_pair q{{0, 0, 0}, {40, 0, 1}};
    EXPECT_EQ(ioc(f_, SYS_IOC_GET_BIND_BY_DEST, &q), SYS_ERR_ILLEGAL_PARAM);
    ASSERT_EQ(add_sender(30, 1, 2), 0u);
    // The pair that g had bound is now made through f_ while g is still open, so that the close of
    // g meets a live binding to a destination it once held.
    EXPECT_EQ(bind(f_, {30, 0, 0}, {40, 0, 1}), 0u);
    EXPECT_EQ(close_sys(g), 0);
    q.dest = {40, 0, 1};
    // The binding made through f_ survives the close of g.
    EXPECT_EQ(ioc(f_, SYS_IOC_GET_BIND_BY_DEST, &q), 0u);
}

TEST_F(SysBindTest, ARegistrationWithMoreChannelsBindsThemAll)
{
    ASSERT_EQ(add_sender(30, 1, 2), 0u);
    ASSERT_EQ(add_receiver(40, 1, 8), 0u);
    ASSERT_EQ(bind(f_, {30, 0, 1}, {40, 0, 1}), 0u);
    ASSERT_EQ(SYS(SYS_BIND_UNREGISTER_SENDER, sys_bind_unregister_sender)(30), 0u);
    ASSERT_EQ(add_sender(30, 2, 8), 0u);
    // The new registration has 2 devices of 8 channels where the old had 1 of 2. Device 1, channel
    // 7 is its last one and lies outside the old range both ways.
    ASSERT_EQ(bind(f_, {30, 1, 7}, {40, 0, 5}), 0u);
    EXPECT_EQ(send(30, 1, 7, 0), 0u);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0], "0:5:0:0");
    EXPECT_EQ(send(30, 0, 1, 0), SYS_ERR_NOT_PERM);  // its old binding went with the old registration
}

}  // namespace
