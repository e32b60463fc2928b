// Device-manager stand-in: features called as the manager calls them,
// periodic tasks on the virtual clock, nodes with their sensors, the device
// tables, refusals per call and the build without the chip/die query.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "cadwenor_ctl.h"

#include <linux/delay.h>
#include <linux/preempt.h>
#include <sim/kernel.h>

namespace {

using namespace cadwenor_test;

// What handler_a and handler_b were last called with. `calls` adds up over a test, while the other
// fields keep only the latest call's values.
struct HandlerSeen {
    int calls = 0;
    std::string caller;
    u32 dev = 0;
    u32 in_len = 0;
    u32 out_len = 0;
};
// Globals because the handlers are plain functions and can't capture a test's locals. SetUp puts
// both back to zero.
HandlerSeen g_seen_a, g_seen_b;

int handler_a(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    auto *ctx = static_cast<dms_feature_ctx *>(feature);
    g_seen_a.calls++;
    // The caller's name is copied, with null stored as an empty string: building a std::string
    // from a null pointer is undefined.
    g_seen_a.caller = ctx->caller != nullptr ? ctx->caller : "";
    g_seen_a.dev = ctx->dev_id;
    g_seen_a.in_len = in_len;
    g_seen_a.out_len = out_len;
    // Echoes four bytes when both buffers can hold them. The guarded calls below pass a null `out`
    // with length 0 and must skip the copy.
    if (out != nullptr && out_len >= 4 && in != nullptr && in_len >= 4)
        memcpy(out, in, 4);
    return 0;
}
int handler_b(void *, char *, u32, char *, u32)
{
    // The count shows that this handler ran. The result it returns is expected to reach the caller
    // unchanged.
    g_seen_b.calls++;
    return -95;
}

class CadwenorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        g_seen_a = HandlerSeen{};
        g_seen_b = HandlerSeen{};
        // DeviceQuestionsAnswerFromTheTables relies on this dev_num of 2. A failed ASSERT here
        // makes gtest skip the test's body.
        ASSERT_EQ(0, sim_module_load("cadwenor", "dev_num=2"));
    }
    // Runs as well when an ASSERT cut the body short, so the next test doesn't start from this
    // one's leftovers.
    void TearDown() override { sim_reset(); }
};

TEST_F(CadwenorTest, FeaturesAreChosenByCommandAndFilterAndCallerChecked)
{
    dms_feature_def plain{"owner", 0x6003f, 0, nullptr, nullptr, 0x7ff, 0, handler_a};
    // Same command as `plain`, told apart only by its filter. It is registered later, so being
    // chosen for "main_cmd=0x9" shows that a matching filter beats an earlier record without one.
    dms_feature_def filtered{"owner", 0x6003f, 0, "main_cmd=0x9", nullptr, 0x7ff, 0, handler_b};
    dms_feature_def guarded{"owner", 0x60082, 0, nullptr, "quastel,other_d", 0x19, 0, handler_a};
    auto reg = CADWENOR_SYM(dms_feature_register);
    auto unreg = CADWENOR_SYM(dms_feature_unregister);
    ASSERT_EQ(0, reg(&plain));
    ASSERT_EQ(0, reg(&filtered));
    ASSERT_EQ(0, reg(&guarded));
    // A repeated registration is refused and not counted: the total below stays at three.
    EXPECT_EQ(-EEXIST, reg(&plain));
    EXPECT_EQ(3U, registered().features);

    u32 in = 0x12345678, out = 0;
    EXPECT_EQ(-95, feature_call(0x6003f, "main_cmd=0x9", "app", &in, 4, &out, 4));
    EXPECT_EQ(1, g_seen_b.calls);
    EXPECT_EQ(0, g_seen_a.calls);
    // A filter that no record carries falls to the record without one, and so does a null filter
    // in the next call.
    EXPECT_EQ(0, feature_call(0x6003f, "main_cmd=0x3", "app", &in, 4, &out, 4, 1));
    EXPECT_EQ(0, feature_call(0x6003f, nullptr, "app", &in, 4, &out, 4));
    EXPECT_EQ(2, g_seen_a.calls);
    EXPECT_EQ(in, out);
    // These come from the second of the two calls, as handler_a overwrites its fields each time.
    EXPECT_EQ("app", g_seen_a.caller);
    EXPECT_EQ(4U, g_seen_a.in_len);

    // The refused names are near misses: "quaste" is a listed name cut short and "quastelx" is one
    // with a letter added, so a prefix or substring comparison would fail here. A caller without a
    // name is refused too.
    struct {
        const char *caller;
        int want;
    } callers[] = {{"quastel", 0}, {"other_d", 0}, {"quaste", -EPERM}, {"quastelx", -EPERM}, {nullptr, -EPERM}};
    for (const auto &c : callers) {
        int before = g_seen_a.calls;
        EXPECT_EQ(c.want, feature_call(0x60082, nullptr, c.caller, &in, 4, nullptr, 0)) << (c.caller ? c.caller : "null");
        // A refused call must not reach the handler. The count goes from 2 to 3 for "quastel", to
        // 4 for "other_d", then stays at 4 for the remaining three.
        EXPECT_EQ(before + (c.want == 0 ? 1 : 0), g_seen_a.calls);
    }
    EXPECT_EQ(-EOPNOTSUPP, feature_call(0x1f, nullptr, "app", &in, 4, &out, 4));

    EXPECT_EQ(0, unreg(&filtered));
    // The second removal finds nothing, so a record can't be taken out twice.
    EXPECT_EQ(-ENOENT, unreg(&filtered));
    EXPECT_EQ(0, feature_call(0x6003f, "main_cmd=0x9", "app", &in, 4, &out, 4));  // falls to the plain one
    EXPECT_EQ(0, unreg(&plain));
    EXPECT_EQ(0, unreg(&guarded));
    EXPECT_EQ(0U, registered().features);
    dms_feature_def no_handler{"owner", 1, 0, nullptr, nullptr, 0, 0, nullptr};
    EXPECT_EQ(-EINVAL, reg(&no_handler));
    EXPECT_EQ(-EINVAL, reg(nullptr));
}

// Atomic because the test reads them while the task may run in another thread.
std::atomic<int> g_task_runs{0};
std::atomic<bool> g_task_atomic{false};
std::atomic<u64> g_task_data{0};
int counting_task(u64 data)
{
    // The flag is set but not cleared here, so a single run in the wrong context is enough to fail
    // the test.
    if (!in_task() || in_atomic())
        g_task_atomic = true;
    g_task_data = data;
    g_task_runs++;
    return 0;
}

TEST_F(CadwenorTest, TimerTasksAreCheckedAndRunEveryPeriodInProcessContext)
{
    auto reg = CADWENOR_SYM(dms_timer_task_register);
    auto unreg = CADWENOR_SYM(dms_timer_task_unregister);
    u32 id = 0;
    // A period of 99 is just too short. The next record uses 100, which
    // UnloadDropsWhatWasLeftRegistered registers successfully, so that one is refused for its
    // missing function alone.
    dms_timer_task bad_period{99, 0, 0, 1, 0, counting_task};
    dms_timer_task no_fn{100, 0, 0, 1, 0, nullptr};
    EXPECT_EQ(-EINVAL, reg(&bad_period, &id));
    EXPECT_EQ(-EINVAL, reg(&no_fn, &id));
    EXPECT_EQ(-EINVAL, reg(nullptr, &id));
    dms_timer_task good{200, 0, 0xabcdef, 1, 0, counting_task};
    // The record itself is valid. What is refused is having nowhere to store the id, without which
    // the task could not be unregistered.
    EXPECT_EQ(-EINVAL, reg(&good, nullptr));

    // SetUp doesn't reset the task's globals, so each test that counts runs has to.
    g_task_runs = 0;
    g_task_atomic = false;
    ASSERT_EQ(0, reg(&good, &id));
    EXPECT_EQ(1U, registered().timer_tasks);
    sim_time_advance_ms(1000);
    sim_run_pending();
    int runs = g_task_runs;
    // 1000 ms holds five periods of 200 ms. Four runs are accepted too, as the last may not have
    // come due yet.
    EXPECT_GE(runs, 4);
    EXPECT_LE(runs, 5);
    EXPECT_EQ(0xabcdefULL, g_task_data.load());
    EXPECT_FALSE(g_task_atomic);
    EXPECT_EQ(0, unreg(id));
    EXPECT_EQ(-EINVAL, unreg(id));
    sim_time_advance_ms(1000);
    sim_run_pending();
    // Five more periods would have fitted into the second 1000 ms, so an unchanged count shows
    // that the task has really stopped.
    EXPECT_EQ(runs, g_task_runs);
    EXPECT_EQ(0U, registered().timer_tasks);
}

int idle_task(u64) { return 0; }

TEST_F(CadwenorTest, AtMost1024TimerTasks)
{
    auto reg = CADWENOR_SYM(dms_timer_task_register);
    auto unreg = CADWENOR_SYM(dms_timer_task_unregister);
    // The period is an hour and this test never advances the clock, so it is only about the number
    // of entries.
    dms_timer_task rec{3600000, 0, 0, 1, 0, idle_task};
    std::vector<u32> ids;
    for (u32 i = 0; i < DMS_TIMER_TASK_MAX; i++) {
        u32 id = 0;
        // The same record is registered again and again: unlike features, timer tasks have no
        // duplicate check, and each registration gets its own id.
        ASSERT_EQ(0, reg(&rec, &id)) << i;
        ids.push_back(id);
    }
    u32 extra = 0;
    EXPECT_EQ(-ENOSPC, reg(&rec, &extra));
    // Giving back one id makes room for exactly one more registration. The new id joins the list
    // so that the loop below returns them all.
    ASSERT_EQ(0, unreg(ids.back()));
    ids.pop_back();
    EXPECT_EQ(0, reg(&rec, &extra));
    ids.push_back(extra);
    for (u32 id : ids)
        EXPECT_EQ(0, unreg(id));
}

std::atomic<int> g_node_inits{0}, g_node_uninits{0};
// What node_init returns. A test sets it to an error to make a node's registration fail.
int g_node_init_result = 0;
// Counts failed attempts too, which is why three inits are expected for two registered nodes.
int node_init(dms_node *) { g_node_inits++; return g_node_init_result; }
void node_uninit(dms_node *) { g_node_uninits++; }
// Has static lifetime because the nodes keep a pointer to it, also after make_node has returned.
const dms_node_operations g_ops = {node_init, node_uninit};

int scan_two(u64 priv, dms_sensor_event_data *d)
{
    d->event_count = 2;
    for (u32 i = 0; i < 2; i++) {
        // Ids start at the low 16 bits of the sensor's private data: 0x100 gives events 0x100 and
        // 0x101. Seeing them in a result shows that the private data reached the scan function.
        d->sensor_data[i].event_id = (u32)(priv & 0xffff) + i;
        d->sensor_data[i].data_size = 32;
        snprintf(d->sensor_data[i].event_data, 32, "ev%u", i);
        d->sensor_data[i].pid = 77;
    }
    return 0;
}
int scan_none(u64, dms_sensor_event_data *d)
{
    d->event_count = 0;
    return 0;
}

dms_node make_node(const char *name, u32 idx)
{
    dms_node n{};
    n.node_type = 0x6f;
    // The node was zeroed, so copying at most one byte less than the array leaves a terminating
    // zero even for a long name.
    strncpy(n.node_name, name, sizeof(n.node_name) - 1);
    n.capacity = 1;
    n.permission = 1;
    n.node_id = idx;
    n.ops = &g_ops;
    return n;
}
dms_sensor_object_cfg make_sensor(u8 type, dms_sensor_scan_fn fn, u64 priv)
{
    dms_sensor_object_cfg s{};
    s.sensor_type = type;
    // Every sensor gets the same name. Two types on one node are still accepted, so sensors are
    // told apart by something other than the name.
    strncpy(s.sensor_name, "memory_0_0", sizeof(s.sensor_name) - 1);
    s.node_type = 0x6f;
    s.scan_period = 300;
    s.enable = 1;
    s.scan = fn;
    s.private_data = priv;
    s.assert_mask = 0x1fff;
    s.deassert_mask = 0xfdf;
    return s;
}

TEST_F(CadwenorTest, NodesCallTheirOpsAndSensorsAreScannedOnDemandAndPeriodically)
{
    auto reg_node = CADWENOR_SYM(dms_register_dev_node);
    auto unreg_node = CADWENOR_SYM(dms_unregister_dev_node);
    auto reg_sensor = CADWENOR_SYM(dms_sensor_register);
    auto unreg_sensors = CADWENOR_SYM(dms_sensor_node_unregister);
    g_node_inits = 0;
    g_node_uninits = 0;
    g_node_init_result = 0;

    dms_node n0 = make_node("ddr_0", 0), n1 = make_node("ddr_1", 1);
    dms_sensor_object_cfg s0 = make_sensor(12, scan_two, 0x100), s1 = make_sensor(194, scan_none, 0x10001);
    // A sensor needs its node registered first.
    EXPECT_EQ(-ENODEV, reg_sensor(&n0, &s0));

    g_node_init_result = -5;
    // The init operation's own error comes back to the caller, and the node isn't kept.
    EXPECT_EQ(-5, reg_node(&n0));
    EXPECT_EQ(0U, registered().nodes);
    g_node_init_result = 0;
    ASSERT_EQ(0, reg_node(&n0));
    ASSERT_EQ(0, reg_node(&n1));
    EXPECT_EQ(3, g_node_inits);
    EXPECT_EQ(-EEXIST, reg_node(&n0));
    ASSERT_EQ(0, reg_sensor(&n0, &s0));
    ASSERT_EQ(0, reg_sensor(&n0, &s1));
    EXPECT_EQ(-EEXIST, reg_sensor(&n0, &s0));
    // Duplicates are judged per node: s0 was just refused a second time on n0 but is accepted on
    // n1.
    ASSERT_EQ(0, reg_sensor(&n1, &s0));
    dms_sensor_object_cfg no_scan = make_sensor(3, nullptr, 0);
    EXPECT_EQ(-EINVAL, reg_sensor(&n1, &no_scan));
    EXPECT_EQ(3U, registered().sensors);

    dms_sensor_event_data d{};
    // Starts from a wrong count, so that the scan has to write it. The scan of type 194 further
    // down likewise has to replace the 2 left by this one.
    d.event_count = 9;
    ASSERT_EQ(0, scan("ddr_0", 12, &d));
    ASSERT_EQ(2, d.event_count);
    EXPECT_EQ(0x100U, d.sensor_data[0].event_id);
    EXPECT_EQ("ev1", event_text(d.sensor_data[1]));
    EXPECT_EQ(77U, d.sensor_data[1].pid);
    EXPECT_EQ(0, scan("ddr_0", 194, &d));
    EXPECT_EQ(0, d.event_count);
    EXPECT_EQ(-ENOENT, scan("ddr_0", 13, &d));
    EXPECT_EQ(-ENOENT, scan("ddr_7", 12, &d));

    CADWENOR_SYM(cadwenor_sensor_periodic)(1000);
    sim_time_advance_ms(2000);
    sim_run_pending();
    // Period 0 ends the periodic scans before the events are read.
    CADWENOR_SYM(cadwenor_sensor_periodic)(0);
    auto evs = sensor_events();
    ASSERT_GE(evs.size(), 4U);  // two scans of the two nodes' type-12 sensors at least
    // A type-12 scan adds two events and a type-194 scan none, so an odd total would mean a scan
    // was recorded in part.
    EXPECT_EQ(0, evs.size() % 2);
    EXPECT_EQ(12, evs[0].sensor_type);

    EXPECT_EQ(0, unreg_sensors(&n0));
    EXPECT_EQ(-ENOENT, scan("ddr_0", 12, &d));
    EXPECT_EQ(1U, registered().sensors);
    // Dropping a node's sensors leaves the node itself registered, so it still has to be removed.
    EXPECT_EQ(0, unreg_node(&n0));
    EXPECT_EQ(-ENODEV, unreg_node(&n0));
    EXPECT_EQ(-ENODEV, unreg_sensors(&n0));
    EXPECT_EQ(0, unreg_node(&n1));  // takes its sensor along
    // One for each node that was registered. Neither the failed init nor the refused second
    // removal leads to an uninit.
    EXPECT_EQ(2, g_node_uninits);
    cadwenor_registered r = registered();
    EXPECT_EQ(0U, r.nodes + r.sensors);
}

TEST_F(CadwenorTest, DeviceQuestionsAnswerFromTheTables)
{
    u32 n = 0;
    ASSERT_EQ(0, CADWENOR_SYM(devdrv_get_devnum)(&n));
    EXPECT_EQ(2U, n);
    set_devnum(5);
    ASSERT_EQ(0, CADWENOR_SYM(devdrv_get_devnum)(&n));
    EXPECT_EQ(5U, n);

    CADWENOR_SYM(cadwenor_set_ecc_statistics)(1, 0, 7, 3);
    devdrv_ecc_statistics st{1, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, CADWENOR_SYM(devdrv_get_ecc_statistics)(&st));
    // Checks the record's byte layout rather than its field names: the values 7 and 3 must lie at
    // offsets 8 and 16.
    u8 raw[24];
    memcpy(raw, &st, sizeof(raw));
    u32 single, multi;
    memcpy(&single, raw + 8, 4);
    memcpy(&multi, raw + 16, 4);
    EXPECT_EQ(7U, single);
    EXPECT_EQ(3U, multi);
    // 4 is refused although the device number was set to 5 above, so that setting doesn't widen
    // what this query accepts.
    devdrv_ecc_statistics bad{4, 0, 0, 0, 0, 0};
    EXPECT_EQ(-EINVAL, CADWENOR_SYM(devdrv_get_ecc_statistics)(&bad));

    CADWENOR_SYM(cadwenor_set_lp_freq)(1, 3200);
    u32 f = 0;
    ASSERT_EQ(0, CADWENOR_SYM(devdrv_get_freq_from_lp_memory)(1, 1, &f));
    EXPECT_EQ(3200U, f);
    EXPECT_EQ(-EINVAL, CADWENOR_SYM(devdrv_get_freq_from_lp_memory)(1, 2, &f));

    u8 ans[32] = {};
    // Each byte differs from the others, so a shifted or shortened copy fails the comparison.
    for (u32 i = 0; i < 32; i++)
        ans[i] = (u8)i;
    ASSERT_EQ(0, CADWENOR_SYM(cadwenor_set_lp_ddr_statistic)(0, 7, ans));
    u8 got[32] = {};
    ASSERT_EQ(0, CADWENOR_SYM(devdrv_query_ddr_statistic_from_lp)(0, 7, got));
    EXPECT_EQ(0, memcmp(ans, got, 32));
    // 5 is refused for its value, not for lack of data: RefusalsAreInjectedPerCall gets an answer
    // for 6 without setting anything.
    EXPECT_EQ(-EINVAL, CADWENOR_SYM(devdrv_query_ddr_statistic_from_lp)(0, 5, got));

    ASSERT_EQ(0, CADWENOR_SYM(cadwenor_add_host_pid)(1234, 0, 2, 9876, 3));
    u32 a = 0, b = 0, host = 0, kind = 0;
    ASSERT_EQ(0, CADWENOR_SYM(devdrv_query_process_host_pid)(1234, &a, &b, &host, &kind));
    EXPECT_EQ(9876U, host);
    EXPECT_EQ(2U, b);
    EXPECT_EQ(3U, kind);
    EXPECT_EQ(-EINVAL, CADWENOR_SYM(devdrv_query_process_host_pid)(4321, &a, &b, &host, &kind));
    EXPECT_EQ(-EINVAL, CADWENOR_SYM(devdrv_query_process_host_pid)(1234, &a, &b, nullptr, &kind));

    CADWENOR_SYM(cadwenor_set_chip_die_id)(1, 0, 1);
    // Preset to 9 because 0 is an expected answer, which an untouched variable could otherwise
    // pass for.
    u32 chip = 9, die = 9;
    ASSERT_EQ(0, CADWENOR_SYM(devdrv_get_chip_die_id)(1, &chip, &die));
    EXPECT_EQ(0U, chip);
    EXPECT_EQ(1U, die);

    const u8 payload[3] = {1, 2, 3};
    ASSERT_EQ(0, CADWENOR_SYM(hal_kernel_send_ipc_to_lp_async)(1, 0x20, 4, payload, 3));
    auto sends = lp_sends();
    ASSERT_EQ(1U, sends.size());
    EXPECT_EQ(1U, sends[0].dev_id);
    EXPECT_EQ(0x20, sends[0].cmd_type);
    EXPECT_EQ(4, sends[0].sub_cmd);
    EXPECT_EQ(3U, sends[0].len);
    EXPECT_EQ(3, sends[0].payload[2]);
    EXPECT_EQ(-EINVAL, CADWENOR_SYM(hal_kernel_send_ipc_to_lp_async)(1, 0x20, 4, nullptr, 3));

    CADWENOR_SYM(cadwenor_set_event_severity)(163, 0x6f, 12, 2);
    u32 sev = 7;
    ASSERT_EQ(0, CADWENOR_SYM(dms_get_event_severity)(163, 0x6f, 12, &sev));
    EXPECT_EQ(2u, sev);
    // No severity was set for event 13. The query still succeeds and must overwrite the earlier 2
    // with 0.
    ASSERT_EQ(0, CADWENOR_SYM(dms_get_event_severity)(163, 0x6f, 13, &sev));
    EXPECT_EQ(0u, sev);
    u8 slot[CADWENOR_DMS_CALL_REC] = {198, 1, 2};
    EXPECT_EQ(0, CADWENOR_SYM(dms_sensor_event_notify)(0, slot));
    EXPECT_EQ(-EINVAL, CADWENOR_SYM(dms_sensor_event_notify)(0, nullptr));
    // Both kinds are kept in call order, refused calls included.
    ASSERT_EQ(2u, CADWENOR_SYM(cadwenor_dms_call_count)(CADWENOR_DMS_SEVERITY));
    ASSERT_EQ(2u, CADWENOR_SYM(cadwenor_dms_call_count)(CADWENOR_DMS_SENSOR_NOTIFY));
    struct cadwenor_dms_call c {};
    // Indexes start at 0, so 1 is the second severity query, the one for event 13.
    ASSERT_EQ(0, CADWENOR_SYM(cadwenor_dms_call_get)(CADWENOR_DMS_SEVERITY, 1, &c));
    EXPECT_EQ(163u, c.arg);
    EXPECT_EQ(0x6f, c.rec[0]);
    EXPECT_EQ(13, c.rec[1]);
    ASSERT_EQ(0, CADWENOR_SYM(cadwenor_dms_call_get)(CADWENOR_DMS_SENSOR_NOTIFY, 0, &c));
    EXPECT_EQ(0, c.result);
    EXPECT_EQ(198, c.rec[0]);
    EXPECT_EQ(2, c.rec[2]);
    ASSERT_EQ(0, CADWENOR_SYM(cadwenor_dms_call_get)(CADWENOR_DMS_SENSOR_NOTIFY, 1, &c));
    EXPECT_EQ(-EINVAL, c.result);
    // Two notifications were kept, so index 2 is one past the end.
    EXPECT_EQ(-ENOENT, CADWENOR_SYM(cadwenor_dms_call_get)(CADWENOR_DMS_SENSOR_NOTIFY, 2, &c));
    CADWENOR_SYM(cadwenor_dms_calls_clear)();
    EXPECT_EQ(0u, CADWENOR_SYM(cadwenor_dms_call_count)(CADWENOR_DMS_SEVERITY));
}

TEST_F(CadwenorTest, RefusalsAreInjectedPerCall)
{
    // Each call fails once with the armed error and then works again.
    u32 n = 0;
    // Lets one call pass, then fails two: the four calls below give 0, -EIO, -EIO, 0. Refused
    // calls are counted as well.
    ASSERT_EQ(0, inject(CADWENOR_GET_DEVNUM, 1, 2, -EIO));
    EXPECT_EQ(0, CADWENOR_SYM(devdrv_get_devnum)(&n));
    EXPECT_EQ(-EIO, CADWENOR_SYM(devdrv_get_devnum)(&n));
    EXPECT_EQ(-EIO, CADWENOR_SYM(devdrv_get_devnum)(&n));
    EXPECT_EQ(0, CADWENOR_SYM(devdrv_get_devnum)(&n));
    EXPECT_EQ(4U, calls(CADWENOR_GET_DEVNUM));

    dms_feature_def def{"owner", 5, 0, nullptr, nullptr, 0, 0, handler_a};
    dms_node node = make_node("ddr_0", 0);
    dms_sensor_object_cfg s = make_sensor(12, scan_none, 0);
    dms_timer_task task{1000, 0, 0, 1, 0, idle_task};
    u32 id = 0;
    // The order matters, as each entry ends with a call that succeeds and later ones build on it.
    // Timer unregistering uses the id stored by timer registering, the sensor needs its node, and
    // the node goes last. The lambdas capture by reference to see those changes.
    struct {
        u32 call;
        std::function<int()> fn;
    } cases[] = {
        {CADWENOR_FEATURE_REGISTER, [&] { return CADWENOR_SYM(dms_feature_register)(&def); }},
        {CADWENOR_FEATURE_UNREGISTER, [&] { return CADWENOR_SYM(dms_feature_unregister)(&def); }},
        {CADWENOR_TIMER_REGISTER, [&] { return CADWENOR_SYM(dms_timer_task_register)(&task, &id); }},
        {CADWENOR_TIMER_UNREGISTER, [&] { return CADWENOR_SYM(dms_timer_task_unregister)(id); }},
        {CADWENOR_REGISTER_DEV_NODE, [&] { return CADWENOR_SYM(dms_register_dev_node)(&node); }},
        {CADWENOR_SENSOR_REGISTER, [&] { return CADWENOR_SYM(dms_sensor_register)(&node, &s); }},
        {CADWENOR_SENSOR_NODE_UNREGISTER, [&] { return CADWENOR_SYM(dms_sensor_node_unregister)(&node); }},
        {CADWENOR_UNREGISTER_DEV_NODE, [&] { return CADWENOR_SYM(dms_unregister_dev_node)(&node); }},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(0, inject(c.call, 0, 1, -EBUSY));
        EXPECT_EQ(-EBUSY, c.fn()) << c.call;
        EXPECT_EQ(0, c.fn()) << c.call;  // the refused call changed nothing
    }
    cadwenor_registered r = registered();
    // Each registration in the table is undone by a later entry, so nothing may remain.
    EXPECT_EQ(0U, r.features + r.timer_tasks + r.nodes + r.sensors);

    devdrv_ecc_statistics st{0, 0, 0, 0, 0, 0};
    u32 v = 0, a, b, c, d;
    u8 buf[CADWENOR_DMS_CALL_REC] = {};
    // The host pid query below asks for pid 1. Without this entry its second call would give
    // -EINVAL instead of 0.
    ASSERT_EQ(0, CADWENOR_SYM(cadwenor_add_host_pid)(1, 0, 0, 2, 0));
    struct {
        u32 call;
        std::function<int()> fn;
    } questions[] = {
        {CADWENOR_GET_ECC_STATISTICS, [&] { return CADWENOR_SYM(devdrv_get_ecc_statistics)(&st); }},
        {CADWENOR_GET_FREQ, [&] { return CADWENOR_SYM(devdrv_get_freq_from_lp_memory)(0, 1, &v); }},
        {CADWENOR_QUERY_DDR_STAT, [&] { return CADWENOR_SYM(devdrv_query_ddr_statistic_from_lp)(0, 6, buf); }},
        {CADWENOR_QUERY_HOST_PID, [&] { return CADWENOR_SYM(devdrv_query_process_host_pid)(1, &a, &b, &c, &d); }},
        {CADWENOR_SEND_IPC_LP, [&] { return CADWENOR_SYM(hal_kernel_send_ipc_to_lp_async)(0, 1, 1, buf, 4); }},
        {CADWENOR_GET_CHIP_DIE_ID, [&] { return CADWENOR_SYM(devdrv_get_chip_die_id)(0, &a, &b); }},
        {CADWENOR_SENSOR_EVENT_NOTIFY, [&] { return CADWENOR_SYM(dms_sensor_event_notify)(0, buf); }},
        {CADWENOR_GET_EVENT_SEVERITY, [&] { return CADWENOR_SYM(dms_get_event_severity)(0, 1, 1, buf); }},
    };
    for (const auto &q : questions) {
        ASSERT_EQ(0, inject(q.call, 0, 1, -ETIMEDOUT));
        EXPECT_EQ(-ETIMEDOUT, q.fn()) << q.call;
        EXPECT_EQ(0, q.fn()) << q.call;
    }
    EXPECT_EQ(1U, lp_sends().size());  // the refused send is not recorded

    // Neither a call number outside the table nor a failure count of zero can be armed.
    EXPECT_EQ(-EINVAL, inject(CADWENOR_CALL_COUNT, 0, 1, -EIO));
    EXPECT_EQ(-EINVAL, inject(CADWENOR_GET_DEVNUM, 0, 0, -EIO));
    ASSERT_EQ(0, inject(CADWENOR_GET_DEVNUM, 0, 5, -EIO));
    clear_faults();
    // None of the five armed failures was used up, so success here shows that clearing dropped
    // them all.
    EXPECT_EQ(0, CADWENOR_SYM(devdrv_get_devnum)(&n));
}

TEST_F(CadwenorTest, UnloadDropsWhatWasLeftRegistered)
{
    dms_feature_def def{"leaver", 5, 0, nullptr, nullptr, 0, 0, handler_a};
    dms_node node = make_node("ddr_0", 0);
    dms_timer_task task{100, 0, 0, 1, 0, idle_task};
    u32 id = 0;
    ASSERT_EQ(0, CADWENOR_SYM(dms_feature_register)(&def));
    ASSERT_EQ(0, CADWENOR_SYM(dms_register_dev_node)(&node));
    ASSERT_EQ(0, CADWENOR_SYM(dms_timer_task_register)(&task, &id));
    // Unloads with one feature, one node and one timer task still registered. Each must be named
    // in the log, the task by id 0, the first one handed out after loading.
    ASSERT_EQ(0, sim_module_unload("cadwenor"));
    EXPECT_TRUE(sim_printk_contains("feature 0x5 of leaver left registered"));
    EXPECT_TRUE(sim_printk_contains("node ddr_0 left registered"));
    EXPECT_TRUE(sim_printk_contains("timer task 0 left registered"));
}

// Uses no fixture, because CadwenorTest's SetUp would load the other build first. For the same
// reason the test resets the simulation itself, at both ends.
TEST(CadwenorNoDie, SecondBuildLacksTheChipDieQuery)
{
    sim_reset();
    ASSERT_EQ(0, sim_module_load("cadwenor_nodie"));
    EXPECT_EQ(nullptr, __symbol_get("devdrv_get_chip_die_id"));
    u32 n = 0;
    ASSERT_NE(nullptr, CADWENOR_SYM(devdrv_get_devnum));
    EXPECT_EQ(0, CADWENOR_SYM(devdrv_get_devnum)(&n));
    // No dev_num is passed here, so this is the default.
    EXPECT_EQ(1U, n);
    // Both builds export the same names: only one is loaded at a time.
    EXPECT_NE(0, sim_module_load("cadwenor"));
    sim_reset();
    ASSERT_EQ(0, sim_module_load("cadwenor"));
    // The same lookup succeeds in the usual build, so the null result above comes from the build
    // and not from a misspelt name.
    EXPECT_NE(nullptr, CADWENOR_SYM(devdrv_get_chip_die_id));
    sim_reset();
}

}  // namespace
