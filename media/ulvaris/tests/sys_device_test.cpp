// The system device as user processes see it: opens and closes that start
// and stop the stack, the ioctl table, callbacks registered by other
// modules, the proc entry, and the module's load and unload.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sys_fixture.h"
#include "sim_wait.h"

#include <linux/delay.h>
#include <linux/ioctl.h>
#include <linux/mutex.h>
#include <linux/seq_file.h>

namespace {

using systest::SysTest;

// Function types for exports looked up by name through SYST. The callbacks themselves travel as
// void pointers, so the compiler can't check their signatures and each cast must match what the
// driver will call.
typedef void csc_pair_fn(void *set_fn, void *get_fn);
typedef void reg_fn(void *fn);
typedef void unreg_fn(void);

// Plain TEST with no fixture: it compares constants, so no module has to be loaded.
TEST(SysIoctlNumbers, EveryCommandHasTheKernelEncoding)
{
    // An encoded number holds the direction in the top two bits, then 14 bits of size, 8 of magic
    // and 8 of command number. 0x40185908 reads as write, size 0x18 (24 bytes), 'Y' (0x59), number
    // 8.
    struct Case {
        unsigned int cmd;
        unsigned int expect;
    };
    const Case cases[] = {
        {SYS_IOC_NOP, 0x5900},
        {SYS_IOC_NOP_UNCOUNTED, 0x5901},
        {SYS_IOC_SET_CONF, (unsigned)_IOW('Y', 2, u32)},
        {SYS_IOC_GET_CONF, (unsigned)_IOR('Y', 3, u32)},
        {SYS_IOC_SYNC_PTS, (unsigned)_IOW('Y', 4, u64)},
        {SYS_IOC_SYNC_PTS_KEEP, (unsigned)_IOW('Y', 5, u64)},
        {SYS_IOC_GET_PTS, (unsigned)_IOR('Y', 6, u64)},
        {SYS_IOC_DUMP, (unsigned)_IOW('Y', 7, u32)},
        {SYS_IOC_BIND, (unsigned)_IOW('Y', 8, struct sys_bind_pair)},
        {SYS_IOC_UNBIND, (unsigned)_IOW('Y', 9, struct sys_bind_pair)},
        {SYS_IOC_GET_BIND_BY_DEST, (unsigned)_IOWR('Y', 10, struct sys_bind_pair)},
        {SYS_IOC_GET_BIND_BY_SRC, (unsigned)_IOWR('Y', 11, struct sys_bind_src_query)},
        {SYS_IOC_GET_CUSTOM_CODE, (unsigned)_IOR('Y', 14, u32)},
        {SYS_IOC_GET_ZERO, (unsigned)_IOR('Y', 15, u64)},
        {SYS_IOC_REFUSED_19, (unsigned)_IOW('Y', 19, u32)},
        {SYS_IOC_REFUSED_20, (unsigned)_IOR('Y', 20, u32)},
        {SYS_IOC_REFUSED_21, (unsigned)_IOW('Y', 21, struct sys_bind_pair)},
        {SYS_IOC_SET_TIME_ZONE, (unsigned)_IOW('Y', 22, s32)},
        {SYS_IOC_GET_TIME_ZONE, (unsigned)_IOR('Y', 23, s32)},
        {SYS_IOC_SET_GPS, (unsigned)_IOW('Y', 24, struct sys_gps_info)},
        {SYS_IOC_GET_GPS, (unsigned)_IOR('Y', 25, struct sys_gps_info)},
        {SYS_IOC_WRAP_BUF_LINE, (unsigned)_IOC(_IOC_READ | _IOC_WRITE, 'Y', 26, 32)},
        {SYS_IOC_SET_RAW_COMPRESS, (unsigned)_IOW('Y', 27, struct sys_raw_frame_compress)},
        {SYS_IOC_GET_RAW_COMPRESS, (unsigned)_IOR('Y', 28, struct sys_raw_frame_compress)},
        {SYS_IOC_SET_CSC, (unsigned)_IOW('Y', 29, struct qm_csc_conf)},
        {SYS_IOC_GET_CSC, (unsigned)_IOWR('Y', 30, struct qm_csc_conf)},
        {SYS_IOC_FULL_INIT, (unsigned)_IO('Y', 31)},
        {SYS_IOC_GET_CHIP_TYPE, (unsigned)_IOR('Y', 32, u32)},
    };
    // The literal numbers of the command table.
    const unsigned int table[] = {0x5900,     0x5901,     0x40045902, 0x80045903, 0x40085904, 0x40085905, 0x80085906,
                                  0x40045907, 0x40185908, 0x40185909, 0xC018590A, 0xC310590B, 0x8004590E, 0x8008590F,
                                  0x40045913, 0x80045914, 0x40185915, 0x40045916, 0x80045917, 0x40445918, 0x80445919,
                                  0xC020591A, 0x400C591B, 0x800C591C, 0x4190591D, 0xC190591E, 0x591F,     0x80045920};
    // The arrays are compared index by index, so a command added to one must be added at the same
    // place in the other.
    static_assert(sizeof(table) / sizeof(table[0]) == sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        // The two checks catch different changes. The macros take the size of a structure as it is
        // now, so they would follow a structure that grew. The literal table would not, and shows
        // that the number seen by user processes has moved.
        EXPECT_EQ(cases[i].cmd, cases[i].expect) << i;
        EXPECT_EQ(cases[i].cmd, table[i]) << i;
    }
}

class SysDeviceTest : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        // Puts a test module "alpha" with id 20 in slot 0. It logs the calls it receives, which is
        // how these tests see what an open or close does to the registered modules. Later calls
        // name it by the slot number.
        ASSERT_EQ(TM(mtest_register)(0, 20, "alpha", 0), 0);
        // Empties the log so that calls made during registration don't count as part of the first
        // open.
        TM(mtest_log_clear)();
    }
    std::string log() { return TM(mtest_log)(); }
    // The calls of `want` appear in the log in this order.
    bool in_order(const std::vector<std::string> &want)
    {
        std::string l = log();
        size_t at = 0;
        for (const std::string &w : want) {
            size_t p = l.find(w, at);
            if (p == std::string::npos)
                return false;
            // The search goes on after the previous match, so the order matters but other calls
            // may stand in between. Wanting "stop" then "exit" fails on a log that has "exit"
            // first.
            at = p + w.size();
        }
        return true;
    }
};

TEST_F(SysDeviceTest, TwoProcessesShareOneStartAndTheLastCloseStops)
{
    sim_set_current(process("first"));
    struct file *a = open_sys();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(in_order({"ref_get:alpha", "bind:alpha"})) << log();
    EXPECT_TRUE(sim_printk_contains("sys init ok!"));
    // With the log emptied here, the empty log after the second open shows that it started nothing
    // again and just raised the count to 2.
    TM(mtest_log_clear)();
    sim_set_current(process("second"));
    struct file *b = open_sys();
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(sim_printk_contains("sys already inited ref_count:2"));
    EXPECT_EQ(log(), "");
    // The process that started the stack closes first, yet alpha gets no call: the stop depends on
    // the count and not on who opened.
    EXPECT_EQ(close_sys(a), 0);
    EXPECT_TRUE(sim_printk_contains("sys is in use"));
    EXPECT_EQ(log(), "");
    EXPECT_EQ(close_sys(b), 0);
    EXPECT_TRUE(in_order({"stop:alpha", "query:alpha", "exit:alpha", "ref_put:alpha"})) << log();
    EXPECT_TRUE(sim_printk_contains("sys exit ok!"));
    // A running stack holds one reference on its module, and the last close gives it back.
    EXPECT_EQ(sim_module_refcount("ulvaris"), 0);
}

TEST_F(SysDeviceTest, StopWaitsUpToTenQueriesAndATimedOutStopRecovers)
{
    struct Case {
        u32 busy_queries;
        bool times_out;
    };
    // With 9 busy answers the tenth query finds the module idle and the exit goes ahead. With 10
    // the tenth is still busy, so the close gives up. Either way ten queries are made.
    const Case cases[] = {{9, false}, {10, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.busy_queries);
        struct file *f = open_sys();
        ASSERT_NE(f, nullptr);
        TM(mtest_set_busy_queries)(0, c.busy_queries);
        TM(mtest_log_clear)();
        sim_printk_clear();
        // The close succeeds for the process even when the stop times out. The unfinished state
        // shows up in the log and at the next open.
        EXPECT_EQ(close_sys(f), 0);
        std::string l = log();
        size_t queries = 0;
        // Restarting one character after each match is enough to count the entries, since the text
        // can't overlap itself.
        for (size_t p = l.find("query:alpha"); p != std::string::npos; p = l.find("query:alpha", p + 1))
            queries++;
        EXPECT_EQ(queries, 10u);
        EXPECT_EQ(sim_printk_contains("module try to stop time out"), c.times_out);
        EXPECT_EQ(l.find("exit:alpha") != std::string::npos, !c.times_out);
        if (!c.times_out)
            continue;
        // Exiting: the module reference stays held, unload cannot happen.
        EXPECT_EQ(sim_module_refcount("ulvaris"), 1);
        // Still busy at the next open: refused with the busy code.
        TM(mtest_set_behaviour)(0, MTEST_BUSY);
        int err = 0;
        // The open queries the modules again before anything else can start, and alpha now answers
        // busy.
        EXPECT_EQ(open_sys(&err), nullptr);
        EXPECT_EQ(err, -1);
        EXPECT_TRUE(sim_printk_contains("sys is busy!"));
        EXPECT_EQ(sim_module_refcount("ulvaris"), 1);
        // Idle now: the open completes the exit and starts afresh.
        TM(mtest_set_behaviour)(0, 0);
        TM(mtest_log_clear)();
        f = open_sys(&err);
        ASSERT_NE(f, nullptr) << err;
        // The exit left over from the timed-out close runs first, and then alpha is bound and
        // initialised as on a fresh start.
        EXPECT_TRUE(in_order({"query:alpha", "exit:alpha", "bind:alpha", "init:alpha"})) << log();
        // The stop was already delivered by the timed-out close, so the recovery doesn't send it a
        // second time.
        EXPECT_EQ(log().find("stop:alpha"), std::string::npos);
        EXPECT_EQ(sim_module_refcount("ulvaris"), 1);
        // A normal close after the recovery brings the reference down to zero, so the one held
        // since the timeout was taken over and not added to.
        EXPECT_EQ(close_sys(f), 0);
        EXPECT_EQ(sim_module_refcount("ulvaris"), 0);
    }
}

TEST_F(SysDeviceTest, FailedInitOfTheModulesFailsTheOpenAndLeavesNothingHeld)
{
    // Registration initialised the record: exit the set so that the first
    // open initialises it again, and make that fail.
    SIM_EXPORT(cmpi_exit_modules)();
    TM(mtest_set_behaviour)(0, MTEST_INIT_FAILS);
    int err = 0;
    EXPECT_EQ(open_sys(&err), nullptr);
    EXPECT_EQ(err, -1);
    EXPECT_TRUE(sim_printk_contains("init modules failed!"));
    // The failed open gives back what it took. A reference left here would keep the module from
    // unloading.
    EXPECT_EQ(sim_module_refcount("ulvaris"), 0);
    TM(mtest_set_behaviour)(0, 0);
    // The same open works once the module can initialise, so the failure left no state that blocks
    // a later start.
    struct file *f = open_sys(&err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(close_sys(f), 0);
}

TEST_F(SysDeviceTest, EveryOpenFailureAnswersAnErrno)
{
    // Fail each allocation an open makes in turn: the open fails with an
    // errno (the per-file record's failure with -ENOMEM) and the stack is
    // stopped again, so a later open starts it afresh.
    bool saw_private_failure = false;
    unsigned long first = sim_alloc_count();
    // A first open without failures counts the allocations, which gives the loop its upper limit.
    // An allocation added to the open path is then covered without changing the test.
    struct file *probe = open_sys();
    ASSERT_NE(probe, nullptr);
    unsigned long allocs = sim_alloc_count() - first;
    EXPECT_EQ(close_sys(probe), 0);
    for (unsigned long n = 1; n <= allocs; n++) {
        sim_printk_clear();
        sim_fail_alloc_after(n);
        int err = 0;
        struct file *f = open_sys(&err);
        // Cleared straight after the open, so that an armed failure can't hit the close or the
        // next round when this open made fewer allocations.
        sim_fail_alloc_clear();
        if (f) {
            // A failure the open does not report (the scaler buffer).
            EXPECT_EQ(close_sys(f), 0);
            continue;
        }
        EXPECT_LT(err, 0) << n;
        // -4095 to -1 is the range the kernel can carry in an error pointer. A value outside it
        // would be taken for a valid result by such callers.
        EXPECT_GE(err, -4095) << n;
        if (sim_printk_contains("cannot malloc memory for sys file private data.")) {
            saw_private_failure = true;
            EXPECT_EQ(err, -ENOMEM);
            // The stack is already running when the private record is allocated, so this failure
            // has to stop it again. The exit message shows that it did.
            EXPECT_TRUE(sim_printk_contains("sys exit ok!"));
        }
        EXPECT_EQ(sim_module_refcount("ulvaris"), 0) << n;
    }
    // Makes sure that the loop really met the private record's failure. Without this, a changed
    // message would let the checks above be skipped unseen.
    EXPECT_TRUE(saw_private_failure);
}

// One row of the command table: the command, its input and the answer expected. The name labels a
// failure.
struct IoctlCase {
    const char *name;
    unsigned int cmd;
    u32 in;  // the first word of the record
    u32 expect;
    const char *line;  // a line the call logs, or null
};

TEST_F(SysDeviceTest, CommandsAnswerAsTheTableGives)
{
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    // The rows run in order on one open file, so what a row sets stays for the ones after it and
    // for the reads below the loop. Keep that in mind when adding or moving rows.
    const IoctlCase cases[] = {
        {"nop", SYS_IOC_NOP, 0, 0, nullptr},
        {"uncounted nop", SYS_IOC_NOP_UNCOUNTED, 0, 0, nullptr},
        {"conf while running", SYS_IOC_SET_CONF, 1024, SYS_ERR_NOT_PERM, "system is busy!"},
        {"conf not set", SYS_IOC_GET_CONF, 0, SYS_ERR_NOT_PERM, "system is not configurated!"},
        {"zone 86400", SYS_IOC_SET_TIME_ZONE, 86400, 0, nullptr},
        {"zone -86400", SYS_IOC_SET_TIME_ZONE, (u32)-86400, 0, nullptr},
        {"zone 86401", SYS_IOC_SET_TIME_ZONE, 86401, SYS_ERR_ILLEGAL_PARAM,
         "time_zone param err, should be in [-86400, 86400] seconds!"},
        {"zone -86401", SYS_IOC_SET_TIME_ZONE, (u32)-86401, SYS_ERR_ILLEGAL_PARAM, "time_zone param err"},
        {"gps set", SYS_IOC_SET_GPS, 77, 0, nullptr},
        {"custom code", SYS_IOC_GET_CUSTOM_CODE, 0, 0, nullptr},
        {"refused 19", SYS_IOC_REFUSED_19, 0, (u32)-1, nullptr},
        {"refused 20", SYS_IOC_REFUSED_20, 0, (u32)-1, nullptr},
        {"refused 21", SYS_IOC_REFUSED_21, 0, (u32)-1, nullptr},
        {"nr 12", _IO('Y', 12), 0, (u32)-1, "ioctl cmd 590c is not supported!"},
        {"nr 13 sized", _IOW('Y', 13, u32), 0, (u32)-1, "is not supported!"},
        {"other magic", _IO('Z', 0), 0, (u32)-1, "is not supported!"},
        {"wrap line", SYS_IOC_WRAP_BUF_LINE, 0, SYS_ERR_NOT_SUPPORT, nullptr},
        {"raw compress while running", SYS_IOC_SET_RAW_COMPRESS, 2000, SYS_ERR_NOT_PERM, "system is busy!"},
        {"full init without fast boot", SYS_IOC_FULL_INIT, 0, SYS_ERR_NOT_PERM, nullptr},
        {"csc module 6", SYS_IOC_SET_CSC, 6, SYS_ERR_ILLEGAL_PARAM, "mode only support QM_ID_VPC or QM_ID_VDEC"},
        {"csc vpc missing", SYS_IOC_SET_CSC, 7, SYS_ERR_NULL_PTR,
         "g_dvpp_set_csc_param.set_vpc_csc_param is null, pleaset insert vpc.ko"},
        {"csc get vdec missing", SYS_IOC_GET_CSC, 5, SYS_ERR_NULL_PTR,
         "g_dvpp_get_csc_param.get_vdec_csc_param is null, pleaset insert istrova.ko"},
        {"dump without callback", SYS_IOC_DUMP, 3, 0, nullptr},
    };
    for (const IoctlCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim_printk_clear();
        TM(mtest_log_clear)();
        // The largest command here is 0xC310590B, whose size field is 0x310, or 784 bytes, so 800
        // bytes hold the record of every row. Bytes beyond the first word are zero.
        u8 rec[800] = {};
        memcpy(rec, &c.in, sizeof(c.in));
        // The return value is compared as unsigned, so a -1 from the driver appears as (u32)-1 in
        // the table.
        EXPECT_EQ(ioc(f, c.cmd, rec), c.expect);
        if (c.line) {
            EXPECT_TRUE(sim_printk_contains(c.line));
        }
    }
    EXPECT_EQ(TM(mtest_log)(), std::string(""));  // full init initialised nothing
    s32 zone = 0;
    EXPECT_EQ(ioc(f, SYS_IOC_GET_TIME_ZONE, &zone), 0u);
    // -86400 was the last zone accepted. The two rows after it were one second out of range, and
    // reading the old value shows that a refused zone isn't stored.
    EXPECT_EQ(zone, -86400);
    sys_gps_info gps;
    // Filled with 0xEE so that a field the command fails to write can't pass for a zero.
    memset(&gps, 0xEE, sizeof(gps));
    EXPECT_EQ(ioc(f, SYS_IOC_GET_GPS, &gps), 0u);
    // The set above was accepted with a record of 77 and zeros, yet the read gives 'N' and 'E'
    // with fractions of 0 over 1. The answer is a default position, not the record that was set.
    EXPECT_EQ(gps.lat_ref, 'N');
    EXPECT_EQ(gps.lon_ref, 'E');
    EXPECT_EQ(gps.alt_ref, 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(gps.latitude[i][0], 0u);
        EXPECT_EQ(gps.latitude[i][1], 1u);
        EXPECT_EQ(gps.longitude[i][1], 1u);
    }
    EXPECT_EQ(gps.altitude[1], 1u);
    // A nonzero start value, so that the zero has to come from the command. The chip type below
    // starts at 99 for the same reason.
    u64 zero = 0xFFFF;
    EXPECT_EQ(ioc(f, SYS_IOC_GET_ZERO, &zero), 0u);
    EXPECT_EQ(zero, 0u);
    u32 chip = 99;
    EXPECT_EQ(ioc(f, SYS_IOC_GET_CHIP_TYPE, &chip), 0u);
    EXPECT_EQ(chip, 0u);
    sys_raw_frame_compress rc{};
    EXPECT_EQ(ioc(f, SYS_IOC_GET_RAW_COMPRESS, &rc), 0u);
    // Setting the ratios was refused while the stack runs, so these are the values in force
    // without a successful set.
    EXPECT_EQ(rc.ratio_10bit, 2000u);
    EXPECT_EQ(rc.ratio_14bit, 2000u);
    // A 32-bit caller's nr 21 goes through the widening path, then is refused.
    u8 rec21[24] = {};
    // This call goes straight to the file operations and not through ioc, so the test has to mark
    // the buffer as user memory itself and unmark it before the array goes out of scope.
    sim_user_map(rec21, sizeof(rec21));
    EXPECT_EQ((long)f->f_op->compat_ioctl(f, SYS_IOC_REFUSED_21, (unsigned long)rec21), -1L);
    sim_user_unmap(rec21);
}

// ---------------------------------------------------------------- callbacks
static std::atomic<int> g_csc_calls;
// Guards no data. Taking it makes the callbacks functions that may sleep, which is a bug if the
// driver calls them with a spinlock held.
static struct mutex g_cb_mutex;
static int csc_set_vdec(struct qm_csc_conf *c)
{
    // The decoder's function waits on its channel's semaphore: it sleeps.
    mutex_lock(&g_cb_mutex);
    mutex_unlock(&g_cb_mutex);
    g_csc_calls++;
    // Channel 3 succeeds and other channels give 0x1234, so the test can tell that the callback's
    // own result reaches the caller and that the record was passed in.
    return c->chn == 3 ? 0 : 0x1234;
}
static int csc_get_vdec(struct qm_csc_conf *c)
{
    mutex_lock(&g_cb_mutex);
    mutex_unlock(&g_cb_mutex);
    // Two fields in different parts of the record are written, so the test can see that the whole
    // record is copied back to the user and not just its start.
    c->mode = 100;
    c->coef0[5] = 0x5A;
    return 0;
}

TEST_F(SysDeviceTest, CscGoesToTheRegisteredModuleAndMaySleep)
{
    // Must come before the callbacks are registered, since they lock it when the first command
    // arrives.
    mutex_init(&g_cb_mutex);
    g_csc_calls = 0;
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    SYST(SYS_SET_VDEC_CSC_CALLBACK, csc_pair_fn)((void *)csc_set_vdec, (void *)csc_get_vdec);
    qm_csc_conf c{};
    c.mod_id = QM_ID_VDEC;
    c.chn = 3;
    EXPECT_EQ(ioc(f, SYS_IOC_SET_CSC, &c), 0u);
    c.chn = 4;
    EXPECT_EQ(ioc(f, SYS_IOC_SET_CSC, &c), 0x1234u);
    EXPECT_EQ(g_csc_calls.load(), 2);
    // The channel is still 4 from the refused set, which doesn't matter here because the get
    // callback doesn't look at it.
    EXPECT_EQ(ioc(f, SYS_IOC_GET_CSC, &c), 0u);
    EXPECT_EQ(c.mode, 100u);
    EXPECT_EQ(c.coef0[5], 0x5A);
    // The VPC's pair is apart from the decoder's.
    c.mod_id = QM_ID_VPC;
    // The decoder's pair is registered at this point, so the null pointer answer shows that the
    // driver doesn't fall back on it for the other module.
    EXPECT_EQ(ioc(f, SYS_IOC_SET_CSC, &c), SYS_ERR_NULL_PTR);
    // Registering a null pair is how these callbacks are removed. The decoder then answers as if
    // none had been set.
    SYST(SYS_SET_VDEC_CSC_CALLBACK, csc_pair_fn)(nullptr, nullptr);
    c.mod_id = QM_ID_VDEC;
    EXPECT_EQ(ioc(f, SYS_IOC_SET_CSC, &c), SYS_ERR_NULL_PTR);
    // Covers the sleeping callbacks: the count stays at zero only if the simulated kernel saw no
    // misuse during the calls.
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

// Set by two threads, hence atomic. g_in_cb lets the clearer start, g_clearer_done says that the
// unregister call returned, and g_done_during_cb keeps what the callback saw of it.
static std::atomic<bool> g_in_cb, g_clearer_done, g_done_during_cb;
static int blocking_proc_dump(u32 arg, void *buf, u32 size)
{
    (void)buf;
    // Raised before the sleep, so the unregister call is made while this callback is certainly in
    // progress.
    g_in_cb = true;
    // The clearer holds the virtual clock from its start, so this sleep
    // ends only once the clearer is parked in a layer wait (or has
    // returned): whichever it is, it is settled when the sleep is over.
    msleep(10);
    // Sampled while the callback is still running. True here would mean that unregister returned
    // with the function in use, and a module could then be unloaded under it.
    g_done_during_cb = g_clearer_done.load();
    // Checks the arguments as well: the command must pass on the user's 1 and a buffer size of
    // 0x40000. Otherwise -5 makes the dump fail, and the test sees a nonzero result.
    return arg == 1 && size == 0x40000 ? 0 : -5;
}

TEST_F(SysDeviceTest, ClearingACallbackWaitsForTheCallInProgress)
{
    g_in_cb = g_clearer_done = g_done_during_cb = false;
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    SYST(SYS_REGIST_DVPP_DUMP_INFO, reg_fn)((void *)blocking_proc_dump);
    // Looked up before the thread starts, so the thread does nothing but wait and call.
    auto *unreg = SYST(SYS_UNREGIST_DVPP_DUMP_INFO, unreg_fn);
    simtest::held_thread clearer([&] {
        while (!g_in_cb)
            std::this_thread::yield();
        unreg();
        g_clearer_done = true;
    });
    u32 arg = 1;
    u32 r = ioc(f, SYS_IOC_DUMP, &arg);
    // Joined before the flags are read, so g_clearer_done is final when it is checked.
    clearer.join();
    EXPECT_EQ(r, 0u);
    EXPECT_FALSE(g_done_during_cb.load());
    EXPECT_TRUE(g_clearer_done.load());
    // Cleared: no callback, so the dump does nothing.
    EXPECT_EQ(ioc(f, SYS_IOC_DUMP, &arg), 0u);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

// The value is one that the driver doesn't return itself, so its log line can be told from the -1
// the user gets.
static int failing_dump(u32, void *, u32) { return -3; }
static int fast_boot_on(void) { return 1; }
static int fast_boot_off(void) { return 0; }
static std::atomic<s32> g_state_in_cb;
// Runs inside the ioctl, the one point where the busy state can be seen from a single thread. By
// the time the ioctl returns, the state is idle again.
static int csc_reports_state(struct qm_csc_conf *)
{
    g_state_in_cb = SysTest::query_sys_state();
    return 0;
}

TEST_F(SysDeviceTest, DumpFullInitAndTheBusyCountFollowTheirCallbacks)
{
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    SYST(SYS_REGIST_DVPP_DUMP_INFO, reg_fn)((void *)failing_dump);
    u32 arg = 0;
    // The user gets a plain -1 whatever the callback returned. The -3 is found in the log line.
    EXPECT_EQ(ioc(f, SYS_IOC_DUMP, &arg), (u32)-1);
    EXPECT_TRUE(sim_printk_contains("sys_dump_info failed. ret:-3"));
    SYST(SYS_UNREGIST_DVPP_DUMP_INFO, unreg_fn)();

    // A second test module in slot 1, registered with the full init flag, so there is something
    // for the full init command to call.
    ASSERT_EQ(TM(mtest_register)(1, 21, "beta", MTEST_FULL_INIT), 0);
    TM(mtest_log_clear)();
    // A callback that answers 0 is refused just like a missing one. The registration of
    // fast_boot_on below replaces it with no unregister in between.
    SYST(SYS_REGIST_DVPP_FAST_BOOT, reg_fn)((void *)fast_boot_off);
    EXPECT_EQ(ioc(f, SYS_IOC_FULL_INIT, nullptr), SYS_ERR_NOT_PERM);
    SYST(SYS_REGIST_DVPP_FAST_BOOT, reg_fn)((void *)fast_boot_on);
    // The command carries no data, its size field being zero, so a null argument is fine.
    EXPECT_EQ(ioc(f, SYS_IOC_FULL_INIT, nullptr), 0u);
    EXPECT_NE(std::string(TM(mtest_log)()).find("full_init:beta"), std::string::npos);
    SYST(SYS_UNREGIST_DVPP_FAST_BOOT, unreg_fn)();
    EXPECT_EQ(ioc(f, SYS_IOC_FULL_INIT, nullptr), SYS_ERR_NOT_PERM);

    // An ioctl in progress makes the system module busy; nr 1 does not count.
    SYST(SYS_SET_VPC_CSC_CALLBACK, csc_pair_fn)((void *)csc_reports_state, (void *)csc_reports_state);
    qm_csc_conf c{};
    c.mod_id = QM_ID_VPC;
    EXPECT_EQ(ioc(f, SYS_IOC_SET_CSC, &c), 0u);
    // Read inside the callback, while the ioctl was being handled. It shows that the counting
    // covers the whole call into another module.
    EXPECT_EQ(g_state_in_cb.load(), QM_MOD_STATE_BUSY);
    EXPECT_EQ(ioc(f, SYS_IOC_NOP_UNCOUNTED, nullptr), 0u);
    EXPECT_EQ(query_sys_state(), QM_MOD_STATE_IDLE);
    // The callback is a function of this test, so it is taken out again before the test ends.
    SYST(SYS_SET_VPC_CSC_CALLBACK, csc_pair_fn)(nullptr, nullptr);
}

// ---------------------------------------------------------------- proc entry
static void proc_show_cb(void *seq) { seq_printf((struct seq_file *)seq, "perf section %d\n", 7); }

// Runs the script that builds the expected text and returns what it prints. If the pipe can't be
// opened the result is empty.
static std::string run_golden(const std::string &args)
{
    std::string cmd = std::string("/usr/bin/python3 ") + SYS_PROC_GOLDEN + " " + args;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p)
        return out;
    char buf[512];
    size_t n;
    // Appended by length and not as a C string, since fread adds no terminator.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST_F(SysDeviceTest, ProcEntryMatchesItsGolden)
{
    // Read before any open, so the entry has to work, and report the exited state, while the stack
    // isn't running.
    EXPECT_EQ(read_file("/proc/umap/sys"), run_golden("exited none"));
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_file("/proc/umap/sys"), run_golden("run none"));
    SYST(SYS_REGIST_DVPP_PROC_SHOW, reg_fn)((void *)proc_show_cb);
    // The third state adds the section printed by the registered callback. The 7 in the argument
    // matches the number that proc_show_cb prints.
    EXPECT_EQ(read_file("/proc/umap/sys"), run_golden("run 7c"));
    SYST(SYS_UNREGIST_DVPP_PROC_SHOW, unreg_fn)();
}

typedef int print_title_fn(void *seq, const char *fmt, ...);
// The callback receives nothing but the sequence file, so the export it has to call is kept here.
// It must be set before the callback is registered.
static print_title_fn *g_print_title;
static void proc_title_cb(void *seq)
{
    g_print_title(seq, "%s", "TITLE");
    // The format gives 81 characters, zeros padded to width 81, and a title that long is refused
    // with -1.
    EXPECT_EQ(g_print_title(seq, "%081d", 0), -1);
}

TEST_F(SysDeviceTest, ProcTitlesAreDrawnIntoADashedLine)
{
    g_print_title = SYST(SYS_PRINT_PROC_TITLE, print_title_fn);
    SYST(SYS_REGIST_DVPP_PROC_SHOW, reg_fn)((void *)proc_title_cb);
    std::string text = read_file("/proc/umap/sys");
    SYST(SYS_UNREGIST_DVPP_PROC_SHOW, unreg_fn)();
    std::string line = std::string(40, '-') + "TITLE" + std::string(75, '-') + "\n";
    EXPECT_NE(text.find("\n" + line), std::string::npos) << text;
}

// ---------------------------------------------------------------- load and unload
class SysLoadTest : public SysTest {
protected:
    // Keeps the fixture from loading the modules in SetUp, so these tests can load the system
    // module themselves, with failures armed and allocations counted.
    SysLoadTest() { load_on_setup_ = false; }
};

TEST_F(SysLoadTest, AFailedAllocationAtAnyStepLeavesNothingBehind)
{
    ASSERT_EQ(sim_module_load("mtest_sysdeps"), 0);
    // Noted right after each successful load, so the list holds just what is really loaded if a
    // later assertion ends the test.
    loaded_.push_back("mtest_sysdeps");
    for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire"}) {
        ASSERT_EQ(sim_module_load(m), 0) << m;
        loaded_.push_back(m);
    }
    // Chip type 0, and chip type 2 whose load runs the partial-good thread.
    for (u32 version : {1u, 2u}) {
        SCOPED_TRACE(version);
        struct hw_chipregs regs = hw_chipregs_create();
        hw_chipregs_set_chip_info(&regs, systest::chip_word(SYS_CHIP_NAME_MODEL_A, version));
        // Taken once the other modules are loaded and the chip is set up, so a difference later
        // comes from the system module alone.
        long before = sim_live_allocations();
        bool loaded = false;
        // Each round lets the load get further before an allocation fails, until one succeeds. The
        // limit of 400 keeps a load that always fails from looping forever.
        for (unsigned long n = 1; n < 400 && !loaded; n++) {
            sim_fail_alloc_after(n);
            int ret = sim_module_load("ulvaris");
            sim_fail_alloc_clear();
            if (ret == 0) {
                loaded = true;
                break;
            }
            // A failed load must undo its steps: memory, device node, proc entry and the entry in
            // the module table. One left behind would also disturb the next round, which loads
            // again from the start.
            EXPECT_EQ(sim_live_allocations(), before) << n;
            EXPECT_FALSE(sim_path_exists("/dev/sys")) << n;
            EXPECT_FALSE(sim_path_exists("/proc/umap/sys")) << n;
            EXPECT_EQ(SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_SYS), nullptr) << n;
        }
        // Fails if the limit was reached without a successful load, in which case the later steps
        // would not have been tried.
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(sim_path_exists("/dev/sys"));
        // Unloading here lets the second chip version start without the module, and checks that a
        // complete load can be undone as fully as a failed one.
        EXPECT_EQ(sim_module_unload("ulvaris"), 0);
        EXPECT_EQ(sim_live_allocations(), before);
    }
}

TEST_F(SysLoadTest, UnloadAfterAStartAndStopIsLeakFree)
{
    for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire"}) {
        ASSERT_EQ(sim_module_load(m), 0) << m;
        loaded_.push_back(m);
    }
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, chip_info_);
    // Counted before the load, so the comparison at the end covers load, start, stop and unload
    // together.
    long before = sim_live_allocations();
    ASSERT_EQ(sim_module_load("ulvaris"), 0);
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    // Running: the module reference keeps it loaded.
    EXPECT_NE(sim_module_unload("ulvaris"), 0);
    EXPECT_EQ(close_sys(f), 0);
    EXPECT_EQ(sim_module_unload("ulvaris"), 0);
    EXPECT_EQ(sim_live_allocations(), before);
}

}  // namespace
