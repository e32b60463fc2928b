// The framework stand-in's contract: argument filters, routing by command
// and filter, privilege masks against the caller's kind, the device-event
// chain and its journal, and the diagnostic stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <linux/errno.h>
#include <linux/module.h>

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

}  // namespace
