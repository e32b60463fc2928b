// The framework stand-in's contract: argument filters, routing by command
// and filter, privilege masks against the caller's kind, the device-event
// chain and its journal, and the diagnostic stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <linux/errno.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/err.h>
#include <cstring>

#include "grottel.h"

namespace {

#define S(fn) SIM_KSYM(fn)

class Grottel : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        ASSERT_EQ(sim_module_load("grottel"), 0);
    }
    void TearDown() override { sim_reset(); }
};

int g_which;
int handler_a(void *, char *, u32, char *, u32) { return g_which = 1, 0; }
int handler_b(void *, char *, u32, char *, u32) { return g_which = 2, 0; }

TEST_F(Grottel, FilterGrammar)
{
    struct Case {
        const char *text;
        int pairs;
    } cases[] = {
        {"module=0xc,info=0x24", 2}, {"a=1", 1}, {"a=0xFF", 1}, {"", 0},     {"a", -EINVAL},
        {"=1", -EINVAL},             {"a=", -EINVAL}, {"a=1,", -EINVAL}, {"a=xyz", -EINVAL},
        {"a=1,b=2,c=3,d=4,e=5,f=6,g=7,h=8,i=9", -EINVAL},
    };
    dms_filter_pair pairs[DMS_FILTER_MAX_PAIRS];
    for (const auto &c : cases)
        EXPECT_EQ(S(dms_filter_parse)(c.text, pairs, DMS_FILTER_MAX_PAIRS), c.pairs) << c.text;
    EXPECT_TRUE(S(dms_filter_match)("module=0xc", "info=0x24,module=0xC"));
    EXPECT_FALSE(S(dms_filter_match)("module=0xc", "module=0xd"));
    EXPECT_TRUE(S(dms_filter_match)(nullptr, nullptr));
    EXPECT_FALSE(S(dms_filter_match)("module=0xc", nullptr));
}

TEST_F(Grottel, RoutingAndPrivilege)
{
    dms_feature_def a{"unit", 0x45, 1, "module=0x1", nullptr, DMS_PRIV_HOST_ROOT, 0, handler_a};
    dms_feature_def b{"unit", 0x45, 1, "module=0x2", nullptr, DMS_PRIV_ALL, 0, handler_b};
    ASSERT_EQ(S(dms_feature_register)(&a), 0);
    ASSERT_EQ(S(dms_feature_register)(&b), 0);
    EXPECT_EQ(S(dms_feature_register)(&a), -EEXIST);
    auto req = S(dms_feature_request);
    EXPECT_EQ(req(0x45, 1, "module=0x1", nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(g_which, 1);
    EXPECT_EQ(req(0x45, 1, "module=0x2", nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(g_which, 2);
    EXPECT_EQ(req(0x45, 1, "module=0x3", nullptr, 0, nullptr, 0), -EOPNOTSUPP);
    EXPECT_EQ(req(0x45, 2, "module=0x1", nullptr, 0, nullptr, 0), -EOPNOTSUPP);
    // Caller kinds: an ordinary user, a container, a marked VM process.
    struct mnt_namespace *ns = sim_mnt_ns_create();
    struct Kind {
        uid_t uid;
        bool caps, container, vm;
        long expect_a;
    } kinds[] = {
        {0, true, false, false, 0}, {1000, false, false, false, -EPERM}, {0, true, true, false, -EPERM},
        {1000, false, true, false, -EPERM}, {0, true, false, true, -EPERM},
    };
    for (const auto &k : kinds) {
        sim_task_desc d;
        d.uid = k.uid;
        if (!k.caps)
            d.cap_effective[0] = d.cap_effective[1] = 0;
        d.mnt_ns = k.container ? ns : nullptr;
        struct task_struct *t = sim_task_create(d);
        S(grottel_set_vm_caller)(t->tgid, k.vm);
        sim_set_current(t);
        EXPECT_EQ(req(0x45, 1, "module=0x1", nullptr, 0, nullptr, 0), k.expect_a) << k.uid << k.container << k.vm;
        EXPECT_EQ(req(0x45, 1, "module=0x2", nullptr, 0, nullptr, 0), 0);
        sim_set_current(nullptr);
        sim_task_destroy(t);
    }
    EXPECT_EQ(S(dms_feature_unregister)(&a), 0);
    EXPECT_EQ(S(dms_feature_unregister)(&a), -ENOENT);
    EXPECT_EQ(S(dms_feature_unregister)(&b), 0);
    sim_reset();
    sim_mnt_ns_destroy(ns);
}

int block_ok(struct notifier_block *, unsigned long, void *) { return 0; }
int block_busy(struct notifier_block *, unsigned long, void *) { return -EBUSY; }
int block_late(struct notifier_block *, unsigned long, void *) { return -EIO; }

TEST_F(Grottel, EventChainAnswersTheFirstNonZeroResult)
{
    notifier_block ok{block_ok, nullptr, 10};
    notifier_block busy{block_busy, nullptr, 5};
    notifier_block late{block_late, nullptr, 1};
    ASSERT_EQ(S(dms_register_notifier)(&late), 0);
    ASSERT_EQ(S(dms_register_notifier)(&ok), 0);
    EXPECT_EQ(S(dms_notifyer_call)(16, nullptr), -EIO);
    ASSERT_EQ(S(dms_register_notifier)(&busy), 0);
    EXPECT_EQ(S(dms_notifyer_call)(17, nullptr), -EBUSY);
    S(grottel_fail_event)(18, -ENODEV, 1);
    EXPECT_EQ(S(dms_notifyer_call)(18, nullptr), -ENODEV);
    ASSERT_EQ(S(dms_unregister_notifier)(&busy), 0);
    ASSERT_EQ(S(dms_unregister_notifier)(&late), 0);
    EXPECT_EQ(S(dms_notifyer_call)(18, nullptr), 0);
    ASSERT_EQ(S(grottel_event_count)(), 4u);
    grottel_event_rec r{};
    S(grottel_event_get)(2, &r);
    EXPECT_EQ(r.event, 18u);
    EXPECT_EQ(r.result, -ENODEV);
    EXPECT_EQ(S(dms_check_device_id)(63), 0);
    EXPECT_EQ(S(dms_check_device_id)(64), -EINVAL);
    EXPECT_EQ(S(dms_get_dev_cb)(64), nullptr);
}

TEST_F(Grottel, DiagnosticStores)
{
    char page[4096];
    auto store = S(dms_event_dfx_mask_list_store);
    EXPECT_EQ(store("0x10 1\n", 7), 7);
    EXPECT_EQ(store("16 1", 4), 4);  // the same code, once
    EXPECT_EQ(store("0x20 1", 6), 6);
    EXPECT_EQ(store("0x10 0", 6), 6);
    EXPECT_EQ(store("0x10 2", 6), -EINVAL);
    EXPECT_EQ(store("0x10", 4), -EINVAL);
    EXPECT_EQ(store("", 0), -EINVAL);
    ssize_t n = S(dms_event_dfx_mask_list_show)(page);
    EXPECT_EQ(std::string(page, n), "masks: 1\n0x20\n");
    EXPECT_EQ(S(dms_event_dfx_convergent_diagrams_store)("1\n", 2), 2);
    EXPECT_EQ(S(dms_event_dfx_convergent_diagrams_store)("2", 1), -EINVAL);
    n = S(dms_event_dfx_convergent_diagrams_show)(page);
    EXPECT_EQ(std::string(page, n), "convergent diagrams: on\n");
    S(dms_notifyer_call)(16, nullptr);
    EXPECT_EQ(S(dms_event_dfx_channel_flux_store)("0", 1), 1);
    n = S(dms_event_dfx_channel_flux_show)(page);
    EXPECT_EQ(std::string(page, n), "no flux\n");
}

dms_event_para Event(u32 id, u16 dev, u8 assertion = 1)
{
    dms_event_para e{};
    e.event_id = id;
    e.deviceid = dev;
    e.assertion = assertion;
    return e;
}

std::vector<std::pair<u32, u32>> g_black;
int black(u32 dev, u32 code, u64, u32)
{
    g_black.push_back({dev, code});
    return 0;
}

TEST_F(Grottel, DistributionToSubscribersAndTheExceptionQueue)
{
    g_black.clear();
    S(dms_event_set_add_exception_handle)(black);
    ASSERT_EQ(S(grottel_subscribe)(100, GROTTEL_ALL_DEVICES), 0);
    ASSERT_EQ(S(grottel_subscribe)(200, 3), 0);
    EXPECT_EQ(S(grottel_subscribe)(200, 4), -EEXIST);
    EXPECT_EQ(S(grottel_subscribe)(300, 64), -EINVAL);

    // Serial numbers count per device from 1.
    EXPECT_EQ(S(dms_event_get_notify_serial_num)(3), 1u);
    EXPECT_EQ(S(dms_event_get_notify_serial_num)(3), 2u);
    EXPECT_EQ(S(dms_event_get_notify_serial_num)(4), 1u);
    EXPECT_EQ(S(dms_event_get_notify_serial_num)(64), 0u);

    dms_event_para a = Event(0x80E01801, 3), b = Event(0x80E01802, 5, 0);
    a.notify_serial_num = 7;
    a.rest[10] = 0x42;
    ASSERT_EQ(S(dms_event_distribute_handle)(&a, 0), 0);
    ASSERT_EQ(S(dms_event_distribute_handle)(&b, 1), 0);
    dms_event_para bad = Event(1, 64);
    EXPECT_EQ(S(dms_event_distribute_handle)(&bad, 0), -EINVAL);
    EXPECT_EQ(S(dms_event_distribute_handle)(nullptr, 0), -EINVAL);

    EXPECT_EQ(S(grottel_subscriber_pending)(100), 2u);
    EXPECT_EQ(S(grottel_subscriber_pending)(200), 1u) << "the device filter admits device 3 only";
    dms_event_para got{};
    ASSERT_EQ(S(grottel_subscriber_get)(200, &got), 0);
    EXPECT_EQ(memcmp(&got, &a, sizeof(got)), 0) << "the record travels whole";
    EXPECT_EQ(S(grottel_subscriber_get)(200, &got), -EAGAIN);
    EXPECT_EQ(S(grottel_subscriber_get)(999, &got), -ENOENT);

    // The queue behind dms_event_get_exception, oldest first.
    ASSERT_EQ(S(dms_event_get_exception)(&got, 100), 0);
    EXPECT_EQ(got.event_id, a.event_id);
    ASSERT_EQ(S(dms_event_get_exception)(&got, 100), 0);
    EXPECT_EQ(got.event_id, b.event_id);
    EXPECT_EQ(S(dms_event_get_exception)(&got, 100), -ETIMEDOUT);
    EXPECT_EQ(S(dms_event_get_exception)(nullptr, 100), -EINVAL);

    // Only raised events reach the black box.
    EXPECT_EQ(g_black, (std::vector<std::pair<u32, u32>>{{3, 0x80E01801}}));
    S(dms_event_set_add_exception_handle)(nullptr);
    ASSERT_EQ(S(dms_event_distribute_handle)(&a, 0), 0);
    EXPECT_EQ(g_black.size(), 1u);

    ASSERT_EQ(S(grottel_distribute_count)(), 3u);
    grottel_distribute_rec r{};
    ASSERT_EQ(S(grottel_distribute_get)(1, &r), 0);
    EXPECT_EQ(r.event_id, 0x80E01802u);
    EXPECT_EQ(r.mode, 1u);

    // A released process's subscription goes with its queue.
    char page[4096];
    ASSERT_GT(S(dms_event_dfx_subscribe_process_show)(page), 0);
    EXPECT_EQ(std::string(page), "subscribe processes: 2\n100\n200\n");
    S(dms_event_release_proc)(100);
    EXPECT_EQ(S(grottel_subscriber_get)(100, &got), -ENOENT);
    ASSERT_GT(S(dms_event_dfx_subscribe_handle_show)(page), 0);
    EXPECT_EQ(std::string(page), "subscribe handles: 1\npid 200 dev 3 pending 1 dropped 0\nexception queue 1 dropped 0\n");
}

TEST_F(Grottel, MasksPerDeviceAndByList)
{
    ASSERT_EQ(S(grottel_subscribe)(1, GROTTEL_ALL_DEVICES), 0);
    ASSERT_EQ(S(dms_event_mask_by_phyid)(2, 0x11, 1), 0);
    struct Case {
        u32 code;
        u16 dev;
        bool delivered;
    } cases[] = {
        {0x11, 2, false},
        {0x11, 3, true},
        {0x12, 2, true},
    };
    for (const Case &c : cases) {
        dms_event_para e = Event(c.code, c.dev);
        ASSERT_EQ(S(dms_event_distribute_handle)(&e, 0), 0);
        dms_event_para got{};
        EXPECT_EQ(S(grottel_subscriber_get)(1, &got), c.delivered ? 0 : -EAGAIN) << c.code << "/" << c.dev;
    }
    // Only the low 8 bits of a mask count: 0x100 unmasks.
    ASSERT_EQ(S(dms_event_mask_by_phyid)(2, 0x11, 0x100), 0);
    dms_event_para e = Event(0x11, 2);
    ASSERT_EQ(S(dms_event_distribute_handle)(&e, 0), 0);
    EXPECT_EQ(S(grottel_subscriber_pending)(1), 1u);
    // The diagnostic mask list masks a code on every device.
    const char line[] = "0x12 1";
    ASSERT_GT(S(dms_event_dfx_mask_list_store)(line, sizeof(line) - 1), 0);
    e = Event(0x12, 9);
    ASSERT_EQ(S(dms_event_distribute_handle)(&e, 0), 0);
    EXPECT_EQ(S(grottel_subscriber_pending)(1), 1u);
    grottel_distribute_rec r{};
    ASSERT_EQ(S(grottel_distribute_get)(S(grottel_distribute_count)() - 1, &r), 0);
    EXPECT_TRUE(r.masked);

    EXPECT_EQ(S(dms_event_mask_by_phyid)(64, 1, 1), -EINVAL);
    for (u32 code = 0; code < DMS_EVENT_MASK_MAX; code++)
        ASSERT_EQ(S(dms_event_mask_by_phyid)(5, 0x1000 + code, 1), 0);
    EXPECT_EQ(S(dms_event_mask_by_phyid)(5, 0x2000, 1), -ENOSPC);
    EXPECT_EQ(S(dms_event_mask_by_phyid)(5, 0x1000, 2), 0) << "changing a mask needs no room";
}

// The exception queue keeps the newest events when nobody reads it, and a
// reader waiting for one gets it as it is distributed.
TEST_F(Grottel, ExceptionQueueBoundAndWait)
{
    for (u32 i = 0; i < DMS_EVENT_QUEUE_MAX + 3; i++) {
        dms_event_para e = Event(i, 0);
        ASSERT_EQ(S(dms_event_distribute_handle)(&e, 0), 0);
    }
    EXPECT_EQ(S(grottel_exception_dropped)(), 3u);
    dms_event_para got{};
    ASSERT_EQ(S(dms_event_get_exception)(&got, 0), 0);
    EXPECT_EQ(got.event_id, 3u);
    while (S(dms_event_get_exception)(&got, 0) == 0) {
    }

    struct Ctx {
        dms_event_para got{};
        int ret = 1;
    } ctx;
    struct task_struct *t = kthread_run(
        [](void *p) -> int {
            Ctx *c = static_cast<Ctx *>(p);
            c->ret = SIM_KSYM(dms_event_get_exception)(&c->got, 10000);
            return 0;
        },
        &ctx, "reader");
    ASSERT_FALSE(IS_ERR(t));
    sim_time_advance_ms(50);  // the reader is waiting, nothing queued yet
    dms_event_para e = Event(0x77, 1);
    ASSERT_EQ(S(dms_event_distribute_handle)(&e, 0), 0);
    kthread_stop(t);
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_EQ(ctx.got.event_id, 0x77u);
}

int adapt_subscribe(u32 phyid) { return (int)phyid + 1; }
int call_subscribe(dms_event_adapt *ops, void *arg) { return ops->subscribe_from_device(*static_cast<u32 *>(arg)); }

TEST_F(Grottel, AdapterTableAndEventStores)
{
    u32 dev = 4;
    EXPECT_EQ(S(grottel_adapt_call)(call_subscribe, &dev), -ENODEV);
    dms_event_adapt ops{};
    ops.subscribe_from_device = adapt_subscribe;
    ASSERT_EQ(S(smf_event_adapt_init)(&ops), 0);
    EXPECT_TRUE(S(grottel_adapt_set)());
    EXPECT_EQ(S(grottel_adapt_call)(call_subscribe, &dev), 5);
    S(smf_event_adapt_uninit)();
    EXPECT_EQ(S(grottel_adapt_call)(call_subscribe, &dev), -ENODEV);
    EXPECT_EQ(S(smf_event_adapt_init)(nullptr), -EINVAL);

    dms_dev_event_holder *h = S(dms_get_device_event)(63);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(list_empty(&h->head));
    EXPECT_EQ(h->event_num, 0u);
    EXPECT_NE(S(dms_get_device_event)(0), h);
    EXPECT_EQ(S(dms_get_device_event)(64), nullptr);
}

}  // namespace
