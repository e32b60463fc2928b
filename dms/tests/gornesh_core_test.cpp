// The core units of the host device manager: the event configuration and
// device announcements, the timer service, the feature loader, the sysfs
// group, the log-level file, the TS status and the container checks.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "gornesh_fixture.h"

#include <linux/pid_namespace.h>
#include <sim/cgroup.h>
#include <sim/host_nspid.h>

#include "devdrv_container.h"
#include "devdrv_manager.h"
#include "dms_event_config.h"
#include "dms_timer.h"
#include "tsdrv_status.h"

using namespace gornesh_test;

// Exports of the test build (modules/container_hooks.cpp).
int gornesh_test_devpid_container_convert(u32 *pid);
// Takes pid as the current task's pid namespace numbers it and stores the host's number of its
// thread group. Both exports return 0 or a negative errno.
int gornesh_test_get_tgid_by_pid(u32 pid, u32 *tgid);

namespace {

// ---- event configuration ------------------------------------------------------

class EventConfig : public Fixture {
protected:
    // The lookup takes a reference on the module that owns the symbol, so a successful call has to
    // be paired with __symbol_put before the module can be unloaded.
    dms_event_config *table() { return (dms_event_config *)__symbol_get("g_event_configs"); }
    // Copies the loaded table into plain pairs and then gives the symbol back, so the result can
    // still be compared once the module is free to go.
    std::vector<std::pair<u32, u32>> entries()
    {
        std::vector<std::pair<u32, u32>> v;
        dms_event_config *t = table();
        // config_cnt bounds the walk, so stale slots behind the loaded entries don't show up in
        // the result.
        for (u32 i = 0; t && i < t->config_cnt; i++)
            v.push_back({t->event_configs[i].event_code, t->event_configs[i].severity});
        __symbol_put("g_event_configs");
        return v;
    }
};

// The file is parsed while the module loads, so the return code of load() is the parser's verdict
// and the symbol table holds what it accepted.
TEST_F(EventConfig, FileEdgeCases)
{
    using E = std::vector<std::pair<u32, u32>>;
    // "0x1A 2" has 6 characters and 121 blanks make it 127, the longest line that loads. One more
    // blank gives 128, which is refused with -1. The newline isn't counted.
    std::string line127 = "0x1A 2" + std::string(121, ' ');
    std::string line128 = line127 + " ";
    std::string many;
    // Builds the codes 0x00, 0x10, 0x20 up to 0x19990, all different and all ending in 0. The
    // 0x7777 added in the last case therefore repeats no code, and its refusal comes from the
    // count of 2001 alone.
    for (int i = 0; i < 2000; i++)
        many += "0x" + std::to_string(i) + "0 1\n";
    struct Case {
        const char *what;
        // Just the null check matters here; the bytes written to the file come from body.
        const char *text;  // null: no file
        std::string body;
        int rc;
        // Expected table in ascending order of code, compared when rc is 0.
        E expect;
    } cases[] = {
        {"no file", nullptr, "", 0, {}},
        {"last line unterminated", "", "0x10 1", 0, {{0x10, 1}}},
        {"comment and empty lines", "", "0x1A 2 # comment\n# only a comment\n\n\r\n", 0, {{0x1A, 2}}},
        {"leading space", "", " 0x1A 2\n", -ENOMEM, {}},
        {"same entry twice", "", "0x1A 2\n0x1A 2\n", 0, {{0x1A, 2}, {0x1A, 2}}},
        {"same code other severity", "", "0x1A 2\n0x1A 3\n", -EINVAL, {}},
        {"severity 4", "", "0x1A 4\n", -EINVAL, {}},
        {"127 characters", "", line127 + "\n", 0, {{0x1A, 2}}},
        {"128 characters", "", line128 + "\n", -1, {}},
        {"sorted", "", "0x30 1\n0x10 2\n0x20 3\n", 0, {{0x10, 2}, {0x20, 3}, {0x30, 1}}},
        {"unsigned order", "", "0x90000000 1\n0x1 1\n", 0, {{0x1, 1}, {0x90000000u, 1}}},
        {"2001 entries", "", many + "0x7777 1\n", -EFBIG, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case left behind, so that "no file" really finds none and no
        // case reads another's text.
        std::filesystem::remove(root_ / "etc/dms_events_conf.lst");
        if (c.text)
            write_file("etc/dms_events_conf.lst", c.body);
        // Empties the log so that a message found below was written by this load.
        sim_printk_clear();
        int rc = load();
        EXPECT_EQ(rc, c.rc);
        if (!c.text) {
            EXPECT_TRUE(sim_printk_contains("event config file is not exit."));
        }
        // A refused load leaves no module in place, so the table is read and the module unloaded
        // after a success alone. Without the unload the next case couldn't load it again.
        if (rc == 0) {
            EXPECT_EQ(entries(), c.expect);
            ASSERT_EQ(sim_module_unload("gornesh"), 0);
        }
    }
}

// The upper bound from the accepted side: exactly 2000 entries load, while the table above shows
// 2001 refused. The codes run from 0x1 to 0x2000 with decimal digits, and severity 0 is valid.
TEST_F(EventConfig, TwoThousandEntriesAndAnOversizedFile)
{
    std::string many;
    for (int i = 0; i < 2000; i++)
        many += "0x" + std::to_string(i + 1) + " 0\n";
    write_file("etc/dms_events_conf.lst", many);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(entries().size(), 2000u);
    ASSERT_EQ(sim_module_unload("gornesh"), 0);
    // 2 MiB in a single unterminated comment line. The answer is -EFBIG and not the -1 of an
    // overlong line, so the size is judged before the lines are.
    write_file("etc/dms_events_conf.lst", std::string(0x200000, '#'));
    EXPECT_EQ(load(), -EFBIG);
}

// The loaded order equals Python's sort of the codes as unsigned numbers.
TEST_F(EventConfig, OrderEqualsPythonsUnsignedSort)
{
    std::string body;
    std::vector<u32> codes;
    u32 x = 0x9E3779B9u;
    // The arithmetic wraps modulo 2^32. With a multiplier of the form 4k+1 and an odd increment
    // the sequence doesn't repeat within 2^32 steps, so the 300 codes differ. That matters because
    // a repeated code with another severity would make the load fail.
    for (int i = 0; i < 300; i++) {
        x = x * 1664525u + 1013904223u;
        codes.push_back(x);
        char line[32];
        // i % 4 stays within the severities 0 to 3 that the parser accepts.
        snprintf(line, sizeof(line), "0x%x %u\n", x, i % 4);
        body += line;
    }
    write_file("etc/dms_events_conf.lst", body);
    ASSERT_EQ(load(), 0);
    // Python reads the same file, takes the first field of each line as a hexadecimal number and
    // prints the sorted values in decimal. The program sits in double quotes for the shell, so it
    // uses single quotes inside.
    std::string script = "/usr/bin/python3 -c \"import sys; print(' '.join(str(c) for c in sorted(int(l.split()[0], 16) "
                         "for l in open(sys.argv[1]))))\" " +
                         (root_ / "etc/dms_events_conf.lst").string();
    FILE *p = popen(script.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    // The pipe is drained before pclose. Waiting for the child first could block both sides if its
    // output filled the pipe.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    // A zero status also tells that the interpreter was found and the script ran to its end.
    ASSERT_EQ(pclose(p), 0);
    std::istringstream in(out);
    std::vector<u32> expect;
    unsigned long long v;
    // The codes were written from 32-bit values, so the narrowing to u32 loses nothing.
    while (in >> v)
        expect.push_back((u32)v);
    auto got = entries();
    // Must stop the test on a mismatch, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].first, expect[i]) << i;
}

// Registering a device sends 16 to 19 and unregistering sends 35 down to 32, which is the same
// four steps in reverse, each 16 higher. The control block has to follow along, also when one of
// the notices fails.
TEST_F(EventConfig, DeviceUpAndDownEvents)
{
    ASSERT_EQ(load(), 0);
    auto reg = GSYM(dms_device_register);
    auto unreg = GSYM(dms_device_unregister);
    // Returns the recorded events and empties the record, so each comparison below sees just what
    // happened since the previous call.
    auto events = [] {
        std::vector<u64> v;
        for (u32 i = 0; i < GSYM(grottel_event_count)(); i++) {
            grottel_event_rec r{};
            GSYM(grottel_event_get)(i, &r);
            v.push_back(r.event);
        }
        GSYM(grottel_event_clear)();
        return v;
    };
    struct {
        u64 words[128];
    } record{};  // a zeroed device record: device id 0
    // The block's address is fetched once and read again after every change, so registration has
    // to fill this block in place.
    dms_dev_ctrl_block *cb = GSYM(dms_get_dev_cb)(0);
    // Runs before the first valid registration; the exact event list expected next shows that the
    // refused call announced nothing.
    EXPECT_EQ(reg(nullptr), -EINVAL);
    ASSERT_EQ(reg(&record), 0);
    EXPECT_EQ(events(), (std::vector<u64>{16, 17, 18, 19}));
    EXPECT_EQ(cb->state, (u32)DMS_DEV_STATE_PRESENT);
    EXPECT_EQ(cb->dev_info, &record);
    unreg(&record);
    EXPECT_EQ(events(), (std::vector<u64>{35, 34, 33, 32}));
    EXPECT_EQ(cb->state, (u32)DMS_DEV_STATE_ABSENT);
    EXPECT_EQ(cb->dev_info, nullptr);

    // Makes event 18 fail once. It is still recorded, 19 is not sent, and no down events follow
    // for 16 and 17. The error reaches the caller and the block is back to absent with no device
    // attached.
    GSYM(grottel_fail_event)(18, -EIO, 1);
    EXPECT_EQ(reg(&record), -EIO);
    EXPECT_EQ(events(), (std::vector<u64>{16, 17, 18}));
    EXPECT_EQ(cb->state, (u32)DMS_DEV_STATE_ABSENT);
    EXPECT_EQ(cb->dev_info, nullptr);
    // A failed down notice still releases the control block.
    ASSERT_EQ(reg(&record), 0);
    // Called for its side effect: it discards the four up events so that the next list holds down
    // events alone.
    events();
    // The failure at 34 ends the sequence, so 33 and 32 are missing from the list below.
    GSYM(grottel_fail_event)(34, -EIO, 1);
    unreg(&record);
    EXPECT_EQ(events(), (std::vector<u64>{35, 34}));
    EXPECT_EQ(cb->dev_info, nullptr);
}

// ---- timer service ---------------------------------------------------------------

std::atomic<int> g_runs[8];
// data is the index of the counter to raise, so a task using this callback must register with a
// value below the 8 slots of g_runs.
void count_run(u64 data) { g_runs[data]++; }

// Loads the module before each test and keeps the two service entry points, which can be looked up
// only once the module is in.
class Timer : public Fixture {
protected:
    void SetUp() override
    {
        Fixture::SetUp();
        ASSERT_EQ(load(), 0);
        // The counters are shared by the whole program and would otherwise still hold the runs of
        // an earlier test.
        for (auto &r : g_runs)
            r = 0;
        reg_ = GSYM(dms_timer_task_register);
        unreg_ = GSYM(dms_timer_task_unregister);
    }
    // The types are taken from the header's declarations, so a changed signature shows up when the
    // test is compiled.
    decltype(&dms_timer_task_register) reg_;
    decltype(&dms_timer_task_unregister) unreg_;
};

// Periods count in whole steps of 100 ms, rounded down: 150 runs at every step and 250 at every
// second one. An offset brings the first run forward: 1000 with offset 900 runs at tick 1 and is
// next due at tick 11, beyond the test. An offset larger than the period also gives a first run at
// tick 1.
TEST_F(Timer, PeriodsAndFirstRuns)
{
    struct Case {
        u32 expire, offset, mode;
        // Running totals and not runs per tick: 0, 1, 1, 2 means a run at ticks 2 and 4.
        std::vector<int> runs_after_tick;  // total runs after ticks 1..10
    } cases[] = {
        {100, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {150, 0, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {250, 0, 2, {0, 1, 1, 2, 2, 3, 3, 4, 4, 5}},
        {1000, 0, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {1000, 900, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {1000, 5000, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    u32 ids[6];
    for (size_t i = 0; i < 6; i++) {
        // The case index goes in as the callback's data, so task i counts in g_runs[i].
        dms_timer_task t{cases[i].expire, cases[i].offset, i, cases[i].mode, count_run};
        ASSERT_EQ(reg_(&t, &ids[i]), 0) << i;
    }
    for (int tick = 0; tick < 10; tick++) {
        // Moving the clock makes the tasks due, and sim_run_pending then lets the deferred work
        // finish before the counters are read.
        sim_time_advance_ms(100);
        sim_run_pending();
        for (size_t i = 0; i < 6; i++)
            EXPECT_EQ(g_runs[i].load(), cases[i].runs_after_tick[tick]) << "task " << i << " tick " << tick + 1;
    }
    for (u32 id : ids)
        EXPECT_EQ(unreg_(id), 0);
    // Three more steps would raise task 0, which runs at every step, by 3 if its removal had left
    // it in the table.
    int before = g_runs[0];
    sim_time_advance_ms(300);
    sim_run_pending();
    EXPECT_EQ(g_runs[0].load(), before);
}

// One task description is reused and corrected field by field, so each refusal has a single cause.
TEST_F(Timer, RefusalsFullTableAndIdReuse)
{
    dms_timer_task t{99, 0, 0, 1, count_run};
    u32 id = 0;
    EXPECT_EQ(reg_(&t, &id), -EINVAL);
    EXPECT_TRUE(sim_printk_contains("Timer task param invalid. expire_ms(99) < TIMER_STEP_MS."));
    // 100 is the smallest accepted period. With it valid, the next refusal can come from the
    // missing function alone.
    t.expire_ms = 100;
    t.func = nullptr;
    EXPECT_EQ(reg_(&t, &id), -EINVAL);
    t.func = count_run;
    EXPECT_EQ(reg_(nullptr, &id), -EINVAL);
    // Nothing is registered yet, so 7 is an unused id inside the table's range.
    EXPECT_EQ(unreg_(7), -EINVAL);
    // Fills all 1024 slots. Ids are handed out from 0 upwards, and the first being 0 shows that
    // the refused registrations above took no slot.
    std::vector<u32> ids(1024);
    for (u32 i = 0; i < 1024; i++) {
        ASSERT_EQ(reg_(&t, &ids[i]), 0) << i;
        ASSERT_EQ(ids[i], i);
    }
    EXPECT_EQ(reg_(&t, &id), -ENOSPC);
    EXPECT_TRUE(sim_printk_contains("Timer task list is full."));
    // Frees one slot in the middle of the full table. It is the sole free one, so the next
    // registration has to get 517 again.
    ASSERT_EQ(unreg_(517), 0);
    ASSERT_EQ(reg_(&t, &id), 0);
    EXPECT_EQ(id, 517u);
}

// ---- feature loader ------------------------------------------------------------------

std::vector<std::string> unit_calls()
{
    // Collects the names the units printed, in the order of the log. Lines without the marker are
    // skipped, so other messages in between don't disturb the comparison.
    std::vector<std::string> v;
    for (const auto &l : sim_printk_lines()) {
        auto p = l.text.find("loader unit: ");
        // 13 is the length of the marker "loader unit: " including its final blank, so what
        // remains is the bare name.
        if (p != std::string::npos)
            v.push_back(l.text.substr(p + 13));
    }
    return v;
}

TEST_F(Fixture, FeatureLoaderRunsStagesInNameOrder)
{
    using V = std::vector<std::string>;
    sim_printk_clear();
    // This build brings its own units a, b and c, which print their names when called.
    ASSERT_EQ(sim_module_load("gornesh_units"), 0);
    // GPL-only and stage-10 functions are never called.
    EXPECT_EQ(unit_calls(), (V{"early_init", "unit_a_init", "unit_b_init", "unit_c_init"}));
    sim_printk_clear();
    ASSERT_EQ(sim_module_unload("gornesh_units"), 0);
    // The units are torn down in the same forward order in which they were started, and the early
    // stage goes last.
    EXPECT_EQ(unit_calls(), (V{"unit_a_uninit", "unit_b_uninit", "unit_c_uninit", "early_uninit"}));
}

TEST_F(Fixture, FeatureLoaderUndoesAFailingThirdUnit)
{
    using V = std::vector<std::string>;
    sim_printk_clear();
    // The parameter makes unit c return -71. That value comes back unchanged from the load.
    EXPECT_EQ(sim_module_load("gornesh_units", "fail_third=-71"), -71);
    // Unit c was called but didn't succeed, so it gets no uninit. Units a and b are undone, then
    // the early stage.
    EXPECT_EQ(unit_calls(), (V{"early_init", "unit_a_init", "unit_b_init", "unit_c_init", "unit_a_uninit",
                               "unit_b_uninit", "early_uninit"}));
    EXPECT_TRUE(sim_printk_contains("init sub module failed. (ret=-71)"));
    // The failed load must also have withdrawn the module's registration with the outside
    // framework.
    EXPECT_FALSE(GSYM(ravelund_sub_registered)("DEVMNG"));
}

// ---- sysfs, log level, TS status ---------------------------------------------------------

const char *kDms = "/sys/class/torvel_intf/pellary_manager/dms/";

TEST_F(Fixture, SysfsGroupForwardsToTheFramework)
{
    // The files exist only while the module is loaded, so this has to come first.
    ASSERT_EQ(load(), 0);
    std::string text;
    ASSERT_EQ(sim_read_file((std::string(kDms) + "feature_list").c_str(), &text), 0);
    // rfind with position 0 can match nowhere but at the start, which makes this a test for the
    // prefix.
    EXPECT_EQ(text.rfind("features: ", 0), 0u) << text;
    EXPECT_NE(text.find("dms_osc_freq main=0x45 sub=0x17 filter=- privilege=0x7ff"), std::string::npos) << text;
    // The file is read-only. Any negative code will do, as the test doesn't fix which one.
    EXPECT_LT(sim_write_file((std::string(kDms) + "feature_list").c_str(), "x"), 0);
    // An accepted write returns the full length, here 15 characters, whatever the text says.
    EXPECT_EQ(sim_write_file((std::string(kDms) + "sensor_trace").c_str(), "anything at all"), 15);
    ASSERT_EQ(sim_read_file((std::string(kDms) + "sensor_trace").c_str(), &text), 0);
    EXPECT_EQ(text, "");
    // 7 is the length including the newline. The following read shows that the mask was stored and
    // not merely accepted.
    EXPECT_EQ(sim_write_file((std::string(kDms) + "mask_list").c_str(), "0x1a 1\n"), 7);
    ASSERT_EQ(sim_read_file((std::string(kDms) + "mask_list").c_str(), &text), 0);
    EXPECT_EQ(text, "masks: 1\n0x1a\n");
    EXPECT_EQ(sim_write_file((std::string(kDms) + "mask_list").c_str(), "junk"), -EINVAL);
    // For these files the test asks only that the read succeeds; their contents are left open.
    for (const char *a : {"node_list", "sensor_list", "channel_flux", "convergent_diagrams", "event_list",
                          "subscribe_handle", "subscribe_process"})
        EXPECT_EQ(sim_read_file((std::string(kDms) + a).c_str(), &text), 0) << a;
}

TEST_F(Fixture, LogLevelFile)
{
    ASSERT_EQ(load(), 0);
    const char *path = "/proc/torvel_drv/log_level";
    std::string text;
    ASSERT_EQ(sim_read_file(path, &text), 0);
    // The file holds three bytes: digit, newline and NUL. The explicit length is needed because a
    // string built from the literal alone would end before the NUL.
    EXPECT_EQ(text, std::string("3\n\0", 3));
    struct Case {
        std::string data;
        // File position of the write; a write that doesn't start at 0 is refused even if the text
        // is valid.
        loff_t pos;
        ssize_t rc;
    } cases[] = {
        {"8\n", 0, -EINVAL}, {"5", 0, -EINVAL}, {"5\n\n", 0, -EINVAL}, {"5\n", 1, -EINVAL}, {"a\n", 0, -EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sim_write_file(path, c.data, c.pos), c.rc) << c.data;
    // Read again to show that the refused writes left the level at 3.
    ASSERT_EQ(sim_read_file(path, &text), 0);
    EXPECT_EQ(text, std::string("3\n\0", 3));
    EXPECT_EQ(sim_write_file(path, "5\n"), 2);
    // Byte by byte.
    struct file *f = sim_open(path, O_RDONLY);
    ASSERT_NE(f, nullptr);
    char c = 'x';
    // The driver copies to user memory, so the one-byte buffer has to be made known as such before
    // the reads.
    sim_user_map(&c, 1);
    std::string got;
    // Each read moves the file position on by one, so three reads give the digit, the newline and
    // the NUL, and the fourth reports the end of the file with 0.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(sim_read(f, &c, 1), 1);
        got.push_back(c);
    }
    EXPECT_EQ(sim_read(f, &c, 1), 0);
    sim_close(f);
    EXPECT_EQ(got, std::string("5\n\0", 3));
    ASSERT_EQ(sim_module_unload("gornesh"), 0);
    // Unloading removes the directory itself and not just the file in it.
    EXPECT_FALSE(sim_path_exists("/proc/torvel_drv"));
}

TEST_F(Fixture, TsStatus)
{
    ASSERT_EQ(load(), 0);
    auto set = GSYM(tsdrv_set_ts_status);
    auto get = GSYM(tsdrv_get_ts_status);
    // Devices 0 to 63 with index 0 are the valid range, and all of them count as working right
    // after the load.
    for (u32 d = 0; d < 64; d++)
        EXPECT_EQ(GSYM(tsdrv_is_ts_work)(d, 0), 1u);
    // Both the first device past the range and the second index answer 7, a value the getter
    // returns in place of an error.
    EXPECT_EQ(get(64, 0), 7u);
    EXPECT_EQ(get(0, 1), 7u);
    set(0, 0, 8);
    // The value 8 was not accepted, so the status is still the initial 0.
    EXPECT_EQ(get(0, 0), 0u);
    set(0, 0, 1);
    // Status 1 is what the sleep query looks for, and the work query turns to 0 with it.
    EXPECT_EQ(GSYM(tsdrv_is_ts_sleep)(0, 0), 1u);
    EXPECT_EQ(GSYM(tsdrv_is_ts_work)(0, 0), 0u);
    set(3, 0, 6);
    EXPECT_EQ(get(3, 0), 6u);
    // Without the range check an unknown device could pass for a working one.
    EXPECT_EQ(GSYM(tsdrv_is_ts_work)(64, 0), 0u);
}

// ---- containers ----------------------------------------------------------------------

class Container : public Fixture {
protected:
    // Loads the units build in place of the plain one and prepares a mount namespace that stands
    // for a container.
    void SetUp() override
    {
        Fixture::SetUp();
        // The build with exports of the internal pid conversions.
        ASSERT_EQ(load("gornesh_units"), 0);
        ns_ = sim_mnt_ns_create();
        // An administrator container sees a writable memory cgroup.
        sim_mnt_ns_add_mount(ns_, "/sys/fs/cgroup/memory", 0);
    }
    void TearDown() override
    {
        // A test that stops at a failed assertion may leave one of its own tasks as the current
        // one. Null returns to the test's own process before the teardown goes on.
        sim_set_current(nullptr);
        Fixture::TearDown();
        // The namespace goes last, because the tasks and the module may refer to it up to the end
        // of the fixture's teardown.
        sim_mnt_ns_destroy(ns_);
    }
    // Makes a task on the host or in the container's mount namespace. An admin is uid 0 with the
    // description's default capabilities, anyone else is uid 1000 with both capability words
    // cleared. The caller destroys the task.
    struct task_struct *task(bool container, bool admin)
    {
        sim_task_desc d;
        d.mnt_ns = container ? ns_ : nullptr;
        d.uid = admin ? 0 : 1000;
        if (!admin)
            d.cap_effective[0] = d.cap_effective[1] = 0;
        return sim_task_create(d);
    }
    struct mnt_namespace *ns_ = nullptr;
};

TEST_F(Container, Classification)
{
    struct Case {
        bool container, admin;
        // The two answers exclude each other: an administrator container counts as 0 for
        // in_container, and an administrator on the host is in neither.
        int in_container, in_admin;
    } cases[] = {
        {false, false, 0, 0},
        {false, true, 0, 0},
        {true, false, 1, 0},
        {true, true, 0, 1},
    };
    for (const auto &c : cases) {
        struct task_struct *t = task(c.container, c.admin);
        sim_set_current(t);
        EXPECT_EQ(GSYM(devdrv_manager_container_is_in_container)(), c.in_container) << c.container << c.admin;
        EXPECT_EQ(GSYM(devdrv_manager_container_is_in_admin_container)(), c.in_admin) << c.container << c.admin;
        // The task must stop being the current one before it is destroyed, or current would point
        // to a freed task.
        sim_set_current(nullptr);
        sim_task_destroy(t);
    }
    // A task without a namespace set or without a mount namespace is in
    // neither, and says which piece is missing.
    struct Missing {
        // True means that the task has no nsproxy at all, false that it has one whose mount
        // namespace is null.
        bool nsproxy;
        const char *warning;
    } missing[] = {
        {true, "(current == NULL) is 0, (current->nsproxy == NULL) is 1"},
        {false, "(current == NULL) is 0, (current->nsproxy == NULL) is 0"},
    };
    for (const auto &m : missing) {
        sim_task_desc d;
        d.mnt_ns = ns_;
        d.uid = 1000;
        d.no_nsproxy = m.nsproxy;
        struct task_struct *t = sim_task_create(d);
        // Only the second case has an nsproxy to change, so the condition also guards the pointer.
        if (!m.nsproxy)
            t->nsproxy->mnt_ns = nullptr;
        sim_set_current(t);
        EXPECT_EQ(GSYM(devdrv_manager_container_is_in_container)(), 0) << m.warning;
        EXPECT_EQ(GSYM(devdrv_manager_container_is_in_admin_container)(), 0) << m.warning;
        EXPECT_TRUE(ring_contains(m.warning)) << m.warning;
        sim_set_current(nullptr);
        sim_task_destroy(t);
    }
}

// Two devices exist and the container is given one of them, number 4. The checks then have to
// accept 4 and refuse 3 for a task of that container.
TEST_F(Container, DockerIdAndDeviceAccess)
{
    u32 id = 99;
    // The test's own process runs on the host, where there is no container number to report.
    EXPECT_EQ(GSYM(devdrv_manager_container_get_docker_id)(&id), -1);
    u32 ns = 0;
    ASSERT_EQ(GSYM(yorbane_ns_create)(ns_, &ns), 0);
    GSYM(yorbane_dev_add)(3);
    GSYM(yorbane_dev_add)(4);
    GSYM(yorbane_ns_add_dev)(ns, 4);
    struct task_struct *t = task(true, false);
    sim_set_current(t);
    EXPECT_EQ(GSYM(devdrv_manager_container_get_docker_id)(&id), 0);
    EXPECT_EQ(id, ns);
    EXPECT_EQ(GSYM(devdrv_manager_container_check_devid_in_container_ns)(4, t), 0);
    EXPECT_EQ(GSYM(devdrv_manager_container_check_devid_in_container_ns)(3, t), -EINVAL);
    sim_set_current(nullptr);
    // This variant finds the task by its thread group id, so it gives the container's answer
    // although the caller is on the host.
    EXPECT_EQ(GSYM(devdrv_manager_container_check_devid_in_container)(3, t->tgid), -EINVAL);
    // For a process on the host the same device 3 is accepted, as the restriction applies to
    // containers.
    EXPECT_EQ(GSYM(devdrv_manager_container_check_devid_in_container)(3, current->tgid), 0);
    sim_task_destroy(t);
}

// Action 11 in a container stores the container id read from the cpuset
// path (at most 33 characters of it).
TEST_F(Container, ContainerIdFromTheCpusetPath)
{
    // 64 hexadecimal digits as in a full container id. The first 12 make the stored number, here
    // 0x0123456789ab.
    const std::string id64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // `root`: where the process unshared its cgroup namespace (empty:
    // none); the path is read as that namespace shows it.
    struct Case {
        std::string path;
        // Twelve digits fill 48 bits. All 48 bits set stands for a path without a usable id, which
        // includes a path whose id is cut short by the 33-character limit.
        // "/kubepods/docker-0123456789ab" has 29 characters and still fits.
        u64 id;
        std::string root;
    } cases[] = {
        {"/docker/" + id64, 0x0123456789abULL, ""},
        {"/kubepods/docker-0123456789ab", 0x0123456789abULL, ""},
        {"/", 0xFFFFFFFFFFFFULL, ""},
        {"/user.slice/session-1.scope", 0xFFFFFFFFFFFFULL, ""},
        {"/docker/zzzzzzzzzzzz", 0xFFFFFFFFFFFFULL, ""},
        // The marker at the end of the 33 characters read: no id beyond it.
        {"/aaaaaaaaaaaaaaaaaaaaaaaaaa/docker", 0xFFFFFFFFFFFFULL, ""},
        {"/aaaaaaaaaaaaaaaaaaaa/docker/0123456789ab", 0xFFFFFFFFFFFFULL, ""},
        {"/aaaaaaaaaaaaaaaaaaaaa/docker-0123456789ab", 0xFFFFFFFFFFFFULL, ""},
        // Inside its own cgroup namespace a container sees "/" or a path
        // below its root.
        {"/docker/" + id64, 0xFFFFFFFFFFFFULL, "/docker/" + id64},
        {"/kubepods/docker-0123456789ab", 0x0123456789abULL, "/kubepods"},
        {"/kubepods/docker-0123456789ab", 0xFFFFFFFFFFFFULL, "/kubepods/docker-0123456789ab"},
    };
    const uda_dev_type type = {0, 0, 0, 0};
    // Every case uses a new device number, 5 to 15, so an id stored by an earlier case can't pass
    // for the result of this one.
    u32 udevid = 5;
    for (const auto &c : cases) {
        struct task_struct *t = task(true, false);
        // A cgroup namespace takes as its root the group the process is in when it unshares. The
        // task is therefore put there first and moved to its final path afterwards. With root
        // "/kubepods" the path "/kubepods/docker-0123456789ab" is read as "/docker-0123456789ab".
        if (!c.root.empty()) {
            sim_task_set_cgroup_path(t, c.root.c_str());
            ASSERT_EQ(sim_task_unshare(t, CLONE_NEWCGROUP), 0);
        }
        sim_task_set_cgroup_path(t, c.path.c_str());
        sim_set_current(t);
        EXPECT_EQ(GSYM(yorbane_notify)(udevid, &type, UDA_ADD), 0) << c.path;
        sim_set_current(nullptr);
        EXPECT_EQ(GSYM(yorbane_dev_identify)(udevid), c.id) << c.path;
        sim_task_destroy(t);
        udevid++;
    }
    // Outside a container and for a removal nothing is stored.
    EXPECT_EQ(GSYM(yorbane_notify)(50, &type, UDA_ADD), 0);
    EXPECT_EQ(GSYM(yorbane_notify)(50, &type, UDA_REMOVE), 0);
    // 0 means that nothing was stored, unlike the all-ones value for a path that was read but held
    // no id.
    EXPECT_EQ(GSYM(yorbane_dev_identify)(50), 0u);
}

// A container's device namespace gaining a device raises action 11 in the
// container's own task, which stores its container id; giving the device
// back (12) stores nothing and succeeds.
TEST_F(Container, NamespaceChangesThroughTheUnifiedIdModule)
{
    // Gives the container's namespace the chosen number 150, which the calls below use.
    ASSERT_EQ(GSYM(yorbane_ns_create_id)(ns_, 150), 0);
    struct task_struct *t = task(true, false);
    // The first twelve digits are 00000000abcd, so the stored id is 0xabcd; the digits after them
    // are ignored.
    sim_task_set_cgroup_path(t, "/docker/00000000abcd0123456789");
    sim_set_current(t);
    for (u32 udevid : {4u, 130u}) {
        EXPECT_EQ(GSYM(yorbane_ns_add_dev)(150, udevid), 0) << udevid;
        EXPECT_EQ(GSYM(yorbane_dev_identify)(udevid), 0x00000000abcdULL) << udevid;
        // Giving the device back must report success although nothing is stored for it.
        EXPECT_EQ(GSYM(yorbane_ns_remove_dev)(150, udevid), 0) << udevid;
    }
    u32 ns = 0;
    EXPECT_EQ(GSYM(uda_get_cur_ns_id)(&ns), 0);
    EXPECT_EQ(ns, 150u);
    sim_set_current(nullptr);
    sim_task_destroy(t);
}

// Command 1 answers the caller's pid and command 2 its tgid, written through the user pointer in
// the parameter block. Other commands and missing pointers are refused.
TEST_F(Container, ContainerProcessIoctl)
{
    int err = 0;
    struct file *f = sim_open("/dev/pellary_manager", O_RDWR, &err);
    ASSERT_NE(f, nullptr);
    devdrv_container_para para{};
    u32 out = 0;
    // Both the parameter block and the result are copied across the user boundary, so both have to
    // be mapped.
    sim_user_map(&para, sizeof(para));
    sim_user_map(&out, sizeof(out));
    struct Case {
        u32 cmd;
        bool with_out;
        long rc;
        const char *line;
    } cases[] = {
        {0, true, -EINVAL, "not supported cmd: 0."},
        {1, true, 0, nullptr},
        {2, true, 0, nullptr},
        {3, true, -EINVAL, "invalid input container process cmd: 3."},
        {1, false, -EINVAL, "invalid parameter"},
    };
    for (const auto &c : cases) {
        sim_printk_clear();
        // Cleared for each case, so that a number left by command 1 can't satisfy the check of
        // command 2.
        out = 0;
        para.cmd = c.cmd;
        para.out = c.with_out ? (u64)(uintptr_t)&out : 0;
        EXPECT_EQ(sim_ioctl(f, DEVDRV_MANAGER_CMD(58), (unsigned long)&para), c.rc) << c.cmd;
        if (c.line) {
            EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        }
        if (c.rc == 0) {
            EXPECT_EQ(out, (u32)(c.cmd == 1 ? current->pid : current->tgid));
        }
    }
    EXPECT_EQ(sim_ioctl(f, DEVDRV_MANAGER_CMD(58), 0), -EINVAL);
    sim_close(f);
}

// A process chain in nested pid namespaces, as a real chain of
// `unshare --pid --fork` makes it: the test process unshares and forks the
// container process c1 (1 in the first namespace); c1 unshares and forks c2
// (2 there, 1 in the second), which has a thread; `other` is c1's child in
// another mount namespace. Every c2 number is the host's (level 0).
class ContainerPids : public Container {
protected:
    // The order of creation fixes the numbers the tests rely on. In the first namespace c1 is 1,
    // c2 is 2, its thread 3 and `other` 4, so these steps must not be swapped. c2_pid sets c2's
    // host number, and 0 leaves it open.
    void make_chain(pid_t c2_pid = 0)
    {
        other_ns_ = sim_mnt_ns_create();
        // Unsharing a pid namespace affects later children and not the caller. The test process
        // keeps its own numbers, and c1 becomes the first process of the new namespace.
        ASSERT_EQ(sim_task_unshare(current, CLONE_NEWPID), 0);
        sim_task_desc d;
        d.parent = current;
        d.mnt_ns = ns_;
        d.uid = 1000;
        d.cap_effective[0] = d.cap_effective[1] = 0;
        c1_ = sim_task_create(d);
        // Likewise c1 stays in the first namespace while what it forks from here on gets one
        // number more, in the second.
        ASSERT_EQ(sim_task_unshare(c1_, CLONE_NEWPID), 0);
        sim_task_desc d2;
        d2.pid = c2_pid;
        d2.parent = c1_;
        c2_ = sim_task_create(d2);
        sim_task_desc dt;
        // Setting the thread group to c2's is what makes this a thread of c2 and not a process of
        // its own.
        dt.tgid = c2_->tgid;
        c2_thread_ = sim_task_create(dt);
        sim_task_desc dother;
        dother.parent = c1_;
        dother.mnt_ns = other_ns_;
        other_ = sim_task_create(dother);
        // A default description without a parent from the chain: a plain host process.
        host_ = sim_task_create(sim_task_desc{});
    }
    void TearDown() override
    {
        Container::TearDown();
        sim_mnt_ns_destroy(other_ns_);
    }
    // Runs the conversion as the given task and returns to the host afterwards. The number is
    // replaced in place, and the result is the call's own code.
    int convert(struct task_struct *caller, u32 *pid)
    {
        sim_set_current(caller);
        int rc = GSYM(gornesh_test_devpid_container_convert)(pid);
        sim_set_current(nullptr);
        return rc;
    }
    struct mnt_namespace *other_ns_ = nullptr;
    struct task_struct *c1_ = nullptr, *c2_ = nullptr, *c2_thread_ = nullptr, *other_ = nullptr, *host_ = nullptr;
};

TEST_F(ContainerPids, HostPidsInTheContainersView)
{
    make_chain();
    // Checks the chain before using it. c1 sees c2 as 2, yet the conversion below answers 1, which
    // is c2's number in its own innermost namespace.
    ASSERT_EQ(task_pid_nr_ns(c2_, task_active_pid_ns(c1_)), 2);
    struct Case {
        struct task_struct *caller;
        u32 pid;
        int rc;
        // Value of the number after the call. A pid that doesn't exist stays as it was, and so
        // does one that has no nested number, such as that of the host process.
        u32 out;
    } cases[] = {
        {c1_, (u32)c2_->pid, 0, 1},
        {c1_, (u32)c2_thread_->pid, 0, 2},
        {c1_, (u32)c1_->pid, 0, 1},
        {c1_, (u32)host_->pid, 0, (u32)host_->pid},
        {c1_, 999999, -ESRCH, 999999},
        // On the host nothing is converted.
        {host_, (u32)c2_->pid, 0, (u32)c2_->pid},
        {host_, 999999, 0, 999999},
    };
    for (const auto &c : cases) {
        u32 pid = c.pid;
        EXPECT_EQ(convert(c.caller, &pid), c.rc) << c.caller->pid << " " << c.pid;
        EXPECT_EQ(pid, c.out) << c.caller->pid << " " << c.pid;
    }
    sim_printk_clear();
    EXPECT_EQ(convert(c1_, nullptr), -EINVAL);
    EXPECT_TRUE(sim_printk_contains("Parameter invalid."));
}

// The input is the caller's numbering and the output the host's. From c1, pid 3 is c2's thread and
// gives c2's host number. Pid 4 exists there too, but belongs to a task in another mount namespace
// and is refused.
TEST_F(ContainerPids, ThreadGroupOfAPidTheCallerNames)
{
    make_chain();
    struct Case {
        struct task_struct *caller;
        u32 pid;  // as the caller's pid namespace numbers it
        int rc;
        u32 tgid;
        const char *line;
    } cases[] = {
        {c1_, 1, 0, (u32)c1_->pid, nullptr},
        {c1_, 2, 0, (u32)c2_->pid, nullptr},
        {c1_, 3, 0, (u32)c2_->pid, nullptr},  // c2's thread
        {c1_, 4, -EINVAL, 0, "The PID does not exist in the container. (pid=4)"},
        {c1_, 77, -EINVAL, 0, "Failed to find get pid. (pid=77)"},
        {c1_, (u32)c2_->pid, -EINVAL, 0, "Failed to find get pid."},  // host numbers mean nothing inside
        {host_, (u32)c2_thread_->pid, 0, (u32)c2_->pid, nullptr},
        {host_, (u32)other_->pid, 0, (u32)other_->pid, nullptr},
    };
    for (const auto &c : cases) {
        sim_printk_clear();
        // Starts at 0, and the failing cases expect 0 back, which shows that a refusal leaves the
        // result untouched.
        u32 tgid = 0;
        sim_set_current(c.caller);
        EXPECT_EQ(GSYM(gornesh_test_get_tgid_by_pid)(c.pid, &tgid), c.rc) << c.pid;
        sim_set_current(nullptr);
        EXPECT_EQ(tgid, c.tgid) << c.pid;
        if (c.line) {
            EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        }
    }
    sim_printk_clear();
    EXPECT_EQ(GSYM(gornesh_test_get_tgid_by_pid)(1, nullptr), -EINVAL);
    EXPECT_TRUE(sim_printk_contains("The tgid is NULL."));
}

// The container-process ioctl answers the host's numbers to a process deep
// in nested pid namespaces.
TEST_F(ContainerPids, BarePidsOfANestedProcess)
{
    make_chain();
    // The thread is chosen because its pid and tgid differ, so an answer that mixed up the two
    // commands would be noticed.
    sim_set_current(c2_thread_);
    int err = 0;
    struct file *f = sim_open("/dev/pellary_manager", O_RDWR, &err);
    ASSERT_NE(f, nullptr) << err;
    devdrv_container_para para{};
    u32 out = 0;
    sim_user_map(&para, sizeof(para));
    sim_user_map(&out, sizeof(out));
    para.out = (u64)(uintptr_t)&out;
    para.cmd = 1;
    EXPECT_EQ(sim_ioctl(f, DEVDRV_MANAGER_CMD(58), (unsigned long)&para), 0);
    EXPECT_EQ(out, (u32)c2_thread_->pid);
    para.cmd = 2;
    EXPECT_EQ(sim_ioctl(f, DEVDRV_MANAGER_CMD(58), (unsigned long)&para), 0);
    // The group's number is c2's own pid on the host, not the 1 that c2 has in its namespace.
    EXPECT_EQ(out, (u32)c2_->pid);
    sim_user_unmap_all();
    sim_close(f);
    sim_set_current(nullptr);
}

// The same chain on the machine itself: the innermost child's numbers, as
// its status file lists them, convert as the layer's chain does.
TEST_F(ContainerPids, MatchesARealNestedUnshare)
{
    // The numbers run from the outside in: [0] on the host, [1] in the first namespace, [2] in the
    // innermost. An empty list means the machine refused to make the chain.
    std::vector<pid_t> nspid = sim_host_nested_unshare_nspid();
    if (nspid.empty())
        GTEST_SKIP() << "this machine allows no nested pid namespaces";
    // The simulated c2 gets the real process's host number, so the numbers of both chains can be
    // compared directly.
    make_chain(nspid[0]);
    u32 pid = (u32)nspid[0];
    EXPECT_EQ(convert(c1_, &pid), 0);
    EXPECT_EQ(pid, (u32)nspid[2]);
    u32 tgid = 0;
    sim_set_current(c1_);
    // The middle number is how c1 names c2, and it has to lead back to the host number [0].
    EXPECT_EQ(GSYM(gornesh_test_get_tgid_by_pid)((u32)nspid[1], &tgid), 0);
    sim_set_current(nullptr);
    EXPECT_EQ(tgid, (u32)nspid[0]);
}

}  // namespace
