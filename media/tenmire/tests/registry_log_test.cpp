// The registry, the log gate and the module entry of the media base module,
// through its exports, its proc and device files and the test modules that
// play media modules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "media_fixture.h"
#include "mtest_media.h"
#include "tenmire.h"

namespace {

// Calls go through the modules' exported symbols, for the base module and the test module
// mtest_media alike.
#define TM(fn) SIM_EXPORT(fn)

// Registers made-up media modules through mtest_media, whose callbacks write their names to a call
// log that the tests compare as text.
class RegistryTest : public mediatest::MediaTest {
protected:
    // slot picks one of the test module's own records, while id is the module id being registered.
    // The behaviour bits decide which callbacks a record has and which of them fail.
    int reg(u32 slot, u32 id, const char *name, u32 behaviour = 0)
    {
        return TM(mtest_register)(slot, id, name, behaviour);
    }
    std::string calls()
    {
        // The text is copied before the log is cleared, and clearing it means that each check sees
        // just the calls made since the previous one.
        std::string s = TM(mtest_log)();
        TM(mtest_log_clear)();
        return s;
    }
};

TEST_F(RegistryTest, RegistrationChecksIdsMagicAndDuplicates)
{
    // Ids run from 0 to 69, so 70 is the first refused and 69 the last accepted.
    EXPECT_EQ(reg(0, 70, "m70"), -1);
    EXPECT_TRUE(sim_printk_contains("mod_id = 70, is out of range[0, 70)"));
    EXPECT_EQ(reg(0, 69, "m69"), 0);
    EXPECT_STREQ(TM(cmpi_get_module_name)(69), "m69");

    EXPECT_EQ(reg(1, 69, "dup"), -1);
    EXPECT_TRUE(sim_printk_contains("MOD[dup] already registered!"));
    EXPECT_STREQ(TM(cmpi_get_module_name)(69), "m69") << "first record untouched";

    // Drops the init calls of the earlier registrations, so that an empty log proves the bad magic
    // was noticed before any callback ran.
    TM(mtest_log_clear)();
    EXPECT_EQ(reg(2, 40, "magic", MTEST_BAD_MAGIC), -1);
    EXPECT_TRUE(sim_printk_contains("MOD[magic] version doesn't match!"));
    EXPECT_EQ(calls(), "") << "refused before pfn_init";

    // pfn_init runs before the record is entered. When it fails, the id stays free and a lookup
    // finds no functions.
    EXPECT_EQ(reg(3, 41, "badinit", MTEST_INIT_FAILS), -1);
    EXPECT_TRUE(sim_printk_contains("MOD[badinit] pfn_init failed!"));
    EXPECT_EQ(TM(cmpi_get_module_func_by_id)(41), nullptr) << "nothing registered";

    cmpi_module_info nullinit{};
    // The id is in range and unused, so what gets this record refused is its empty pointers.
    nullinit.mod_id = 42;
    EXPECT_EQ(TM(cmpi_register_module)(&nullinit), -1);
    EXPECT_EQ(TM(cmpi_register_module)(nullptr), -1);
    EXPECT_TRUE(sim_printk_contains("null ptr!"));
}

TEST_F(RegistryTest, LookupsOfUnregisteredAndOutOfRangeIds)
{
    EXPECT_EQ(TM(cmpi_get_module_func_by_id)(30), nullptr);
    // An id in range gives a pointer to its slot even when nothing is registered there, so a
    // caller cannot take a non-null result as proof of a module. The name and the functions are
    // null in that case.
    cmpi_module_info *slot = TM(cmpi_get_module_by_id)(30);
    ASSERT_NE(slot, nullptr);
    cmpi_module_info zero{};
    EXPECT_EQ(memcmp(slot, &zero, sizeof(zero)), 0);
    EXPECT_EQ(TM(cmpi_get_module_name)(30), nullptr);
    // 70 is the first id past the table; all three lookups answer null for it.
    for (u32 id : {70u, 1000u}) {
        EXPECT_EQ(TM(cmpi_get_module_by_id)(id), nullptr);
        EXPECT_EQ(TM(cmpi_get_module_func_by_id)(id), nullptr);
        EXPECT_EQ(TM(cmpi_get_module_name)(id), nullptr);
    }
    // The base module's own record.
    EXPECT_STREQ(TM(cmpi_get_module_name)(1), "vb");
    EXPECT_NE(TM(cmpi_get_module_func_by_id)(1), nullptr);
}

TEST_F(RegistryTest, UnregistrationExitsZeroesAndPoisons)
{
    gate_all(7);
    ASSERT_EQ(reg(0, 20, "alpha"), 0);
    calls();
    TM(mtest_unregister)(0);
    EXPECT_EQ(calls(), "exit:alpha");
    EXPECT_TRUE(sim_printk_contains("MOD[alpha] unregister OK!"));
    EXPECT_EQ(TM(cmpi_get_module_name)(20), nullptr);
    // The record belongs to the module that registered it and is still readable afterwards. 0x100
    // and 0x122 are the kernel's list poison values, which show that it was taken off the list.
    cmpi_module_info *rec = TM(mtest_record)(0);
    EXPECT_EQ((void *)rec->list.next, (void *)0x100);
    EXPECT_EQ((void *)rec->list.prev, (void *)0x122);

    sim_printk_clear();
    // Unregistering an empty slot is harmless: it prints a line and calls nothing.
    TM(cmpi_unregister_module)(20);
    EXPECT_TRUE(sim_printk_contains("MOD[20] already unregister!"));
    TM(cmpi_unregister_module)(70);
    EXPECT_TRUE(sim_printk_contains("mod_id = 70, is out of range[0, 70)"));
}

TEST_F(RegistryTest, SetWalksCallEveryModuleInOrderAndTakeOneReference)
{
    ASSERT_EQ(reg(0, 20, "alpha", MTEST_FULL_INIT), 0);
    ASSERT_EQ(reg(1, 21, "beta", MTEST_STATE_51), 0);
    // This record lacks the query and notify callbacks and has a full init that fails, so each
    // later walk must either skip it or go on after its failure.
    ASSERT_EQ(reg(2, 22, "gamma", MTEST_NO_QUERY | MTEST_NO_NOTIFY | MTEST_FULL_INIT | MTEST_FULL_INIT_FAILS), 0);
    EXPECT_EQ(calls(), "init:alpha init:beta init:gamma");

    // Registered modules are initialised: the set's init only takes
    // references and binds.
    EXPECT_EQ(TM(cmpi_init_modules)(), 0);
    EXPECT_EQ(calls(), "ref_get:alpha bind:alpha ref_get:beta bind:beta ref_get:gamma bind:gamma");
    // All three records live in one kernel module, and each takes its own reference on it.
    EXPECT_EQ(sim_module_refcount("mtest_media"), 3);
    EXPECT_EQ(TM(cmpi_init_modules)(), 0);
    EXPECT_EQ(sim_module_refcount("mtest_media"), 3) << "one reference per record however often";
    calls();

    // The result is 0 although gamma's full init failed; that failure is only logged. beta has no
    // such callback and is passed over.
    EXPECT_EQ(TM(cmpi_full_init_modules)(), 0);
    EXPECT_EQ(calls(), "full_init:alpha full_init:gamma");
    EXPECT_TRUE(sim_printk_contains("MOD[gamma] pfn_full_init exec failed!"));

    TM(cmpi_stop_modules)();
    EXPECT_EQ(calls(), "stop:alpha stop:beta");
    EXPECT_EQ(TM(cmpi_query_modules)(), 0) << "17 and 51 are not busy; gamma has no query";
    EXPECT_EQ(calls(), "query:alpha query:beta");

    // Three references are held, so the unload is refused. Otherwise the callbacks in the list
    // would point into a module that is gone.
    EXPECT_EQ(sim_module_unload("mtest_media"), -EWOULDBLOCK) << "the set holds it";
    // Goes in order of registration and finishes one module before the next: its exit first, then
    // its ref_put.
    TM(cmpi_exit_modules)();
    EXPECT_EQ(calls(), "exit:alpha ref_put:alpha exit:beta ref_put:beta exit:gamma ref_put:gamma");
    EXPECT_EQ(sim_module_refcount("mtest_media"), 0);
    EXPECT_STREQ(TM(cmpi_get_module_name)(20), "alpha") << "the array copy keeps inited";

    // A second exit must not return references again, or the count would drop below what is held.
    TM(cmpi_exit_modules)();
    EXPECT_TRUE(sim_printk_contains("MOD[alpha] already exited!"));
    EXPECT_EQ(calls(), "");

    // Exited modules are initialised again by the next first open.
    EXPECT_EQ(TM(cmpi_init_modules)(), 0);
    // Unlike the first cmpi_init_modules above, this one also calls init, because the exit marked
    // the modules as no longer initialised.
    EXPECT_EQ(calls(), "ref_get:alpha bind:alpha init:alpha ref_get:beta bind:beta init:beta ref_get:gamma "
                       "bind:gamma init:gamma");
    TM(cmpi_exit_modules)();
    EXPECT_EQ(sim_module_refcount("mtest_media"), 0);
}

TEST_F(RegistryTest, BusyModuleStopsTheQuery)
{
    gate_all(6);
    ASSERT_EQ(reg(0, 20, "idle"), 0);
    ASSERT_EQ(reg(1, 21, "worker", MTEST_BUSY), 0);
    ASSERT_EQ(reg(2, 22, "late"), 0);
    calls();
    EXPECT_EQ(TM(cmpi_query_modules)(), -1);
    // The walk ends at the first busy module, so late is never asked.
    EXPECT_EQ(calls(), "query:idle query:worker");
    EXPECT_TRUE(sim_printk_contains("[torvel][QmDvpp][A631] MOD [worker] is busy!"));
    TM(mtest_set_behaviour)(1, 0);
    EXPECT_EQ(TM(cmpi_query_modules)(), 0);
}

TEST_F(RegistryTest, FailedReinitKeepsOneReferenceAndExitReturnsIt)
{
    ASSERT_EQ(reg(0, 20, "alpha"), 0);
    ASSERT_EQ(reg(1, 21, "flaky"), 0);
    ASSERT_EQ(reg(2, 22, "omega"), 0);
    TM(cmpi_init_modules)();
    // Leaves all three registered but not initialised, which is the state in which the next call
    // runs their init again.
    TM(cmpi_exit_modules)();
    ASSERT_EQ(sim_module_refcount("mtest_media"), 0);
    calls();

    // Changed after registration, since a module that fails its first init would not be registered
    // at all.
    TM(mtest_set_behaviour)(1, MTEST_INIT_FAILS);
    EXPECT_EQ(TM(cmpi_init_modules)(), -1);
    EXPECT_TRUE(sim_printk_contains("MOD[flaky] pfn_init check failed!"));
    // omega is missing because the walk stops at the failure. flaky has taken its reference by
    // then and keeps it.
    EXPECT_EQ(calls(), "ref_get:alpha bind:alpha init:alpha ref_get:flaky bind:flaky init:flaky");
    EXPECT_EQ(TM(cmpi_init_modules)(), -1);
    // One reference each for alpha and flaky. The repeated attempt finds them already taken and
    // adds none.
    EXPECT_EQ(sim_module_refcount("mtest_media"), 2) << "a second first open takes none again";
    calls();

    TM(cmpi_exit_modules)();
    // flaky gets its ref_put without an exit, since its init never succeeded. omega took nothing
    // and so returns nothing.
    EXPECT_EQ(calls(), "exit:alpha ref_put:alpha ref_put:flaky");
    EXPECT_EQ(sim_module_refcount("mtest_media"), 0) << "the module can be unloaded";
}

TEST_F(RegistryTest, FullInitOfAnExitedModuleFailsWithTheMutexFree)
{
    ASSERT_EQ(reg(0, 20, "alpha", MTEST_FULL_INIT), 0);
    TM(cmpi_exit_modules)();
    // The module is registered but was exited, so the walk gives up with an error. That path has
    // to release the mutex too, or the next registration would hang.
    EXPECT_EQ(TM(cmpi_full_init_modules)(), -1);
    // The registry is still usable: these take the mutex again.
    EXPECT_EQ(reg(1, 21, "beta"), 0);
    EXPECT_EQ(TM(cmpi_init_modules)(), 0);
    EXPECT_EQ(TM(cmpi_full_init_modules)(), 0);
    TM(cmpi_exit_modules)();
}

// ---------------------------------------------------------------- log gate
class LogGateTest : public RegistryTest {
protected:
    // One write(2) of `text` at `pos` to the proc entry: its result.
    long proc_write(const std::string &text, loff_t pos = 0)
    {
        // Opens the entry anew for every write, so each command starts from its own position.
        struct file *f = sim_open("/proc/umap/logmpp", O_WRONLY);
        EXPECT_NE(f, nullptr);
        if (!f)
            return -999;
        if (pos)
            sim_lseek(f, pos, SEEK_SET);
        long r = sim_write(f, text.data(), text.size());
        sim_close(f);
        return r;
    }
};

TEST_F(LogGateTest, DefaultTableAndChecks)
{
    // The default level is 3: lines of level 3 pass and those of level 4 do not. Ids outside the
    // table never pass.
    EXPECT_EQ(TM(qm_chk_log_level)(3, 5), 1);
    EXPECT_EQ(TM(qm_chk_log_level)(4, 5), 0);
    EXPECT_EQ(TM(qm_chk_log_level)(3, 70), 0);
    EXPECT_EQ(TM(qm_chk_log_level)(3, -1), 0);
    // The checks fit a bit number made by adding both arguments: 16 + 16 is 32, one past the last
    // bit. A -1 becomes a huge unsigned number and is refused in the same way.
    EXPECT_EQ(TM(qm_chk_debug_log_level)(16, 16), 0) << "above bit 31";
    EXPECT_EQ(TM(qm_chk_debug_log_level)(-1, 0), 0) << "unsigned comparison";
}

struct LogWriteCase {
    const char *text;
    int mod_id;
    int expect_level;
    const char *printed;  // a line the write prints, or null
};

TEST_F(LogGateTest, ProcWritesSetLevelsAsTheirTextSays)
{
    // The cases build on one another, since a level stays until the next valid write. After vb=8
    // and vb=x the level is therefore still the 7 set first.
    const LogWriteCase cases[] = {
        {"vb=7\n", 1, 7, nullptr},
        {"vb=8\n", 1, 7, "level: 8 illegal!"},
        {"vb=x\n", 1, 7, "invalid value!"},
        {"vb=0\n", 1, 0, nullptr},
        {"vb=5", 1, 5, nullptr},  // no newline: the last character counts
        {"  vb  =  6 \n", 1, 6, nullptr},
        {"vb\n", 1, 6, nullptr},  // no '=': accepted, nothing happens
        {"nosuch=3\n", 1, 6, "nosuch not found in array!"},
        {"all=-1\n", 33, -1, nullptr},
        {"all = 4\n", 69, 4, nullptr},
    };
    for (const LogWriteCase &c : cases) {
        SCOPED_TRACE(c.text);
        sim_printk_clear();
        // The write reports its full length even when the command is rejected; the only sign of
        // the error is the printed line.
        EXPECT_EQ(proc_write(c.text), (long)strlen(c.text));
        // Checks both sides of the level: all values up to it pass and all above it fail. With
        // level -1 just the value -1 itself passes.
        for (int lv = -1; lv <= 7; lv++)
            EXPECT_EQ(TM(qm_chk_log_level)(lv, c.mod_id), lv <= c.expect_level ? 1 : 0) << lv;
        if (c.printed) {
            EXPECT_TRUE(sim_printk_contains(c.printed));
        }
    }
}

TEST_F(LogGateTest, LongWritesUseAtMost31CharactersAndBadPositionsAreRefused)
{
    // 40 bytes: 32 are taken, the command is cut at 31 characters.
    std::string text = "vb=2" + std::string(27, ' ') + "5" + std::string(8, 'z');
    ASSERT_EQ(text.size(), 40u);
    EXPECT_EQ(proc_write(text), 32);
    EXPECT_EQ(TM(qm_chk_log_level)(2, 1), 1);
    EXPECT_EQ(TM(qm_chk_log_level)(3, 1), 0) << "the 32nd character is not part of the value";

    // The position counts as well as the length: 32 is refused, while 31 is accepted and all 5
    // bytes are still used.
    EXPECT_LT(proc_write("vb=1\n", 32), 0);
    EXPECT_EQ(proc_write("vb=1\n", 31), 5) << "a position below 32 is accepted";
}

TEST_F(LogGateTest, CtrlLogAndWaitKeys)
{
    EXPECT_EQ(proc_write("ctrl_log=255\n"), 13);
    // 255 sets bits 0 to 7, so 3 + 4 = 7 is the highest that passes and 8 + 0 = 8 is just outside.
    EXPECT_EQ(TM(qm_chk_debug_log_level)(3, 4), 1);
    EXPECT_EQ(TM(qm_chk_debug_log_level)(8, 0), 0);
    std::string shown = read_file("/proc/umap/logmpp");
    EXPECT_NE(shown.find("ctrl_log:  255\n"), std::string::npos);

    // With "wait=0" a reader of the empty ring returns at once.
    EXPECT_EQ(proc_write("wait=0\n"), 7);
    struct file *f = sim_open("/dev/logmpp", O_RDONLY);
    ASSERT_NE(f, nullptr);
    char buf[16];
    EXPECT_EQ(sim_read(f, buf, sizeof(buf)), 0);
    sim_close(f);
}

TEST_F(LogGateTest, ProcShowsTheRingAndTheRegisteredModules)
{
    ASSERT_EQ(reg(0, 20, "alpha"), 0);
    ASSERT_EQ(proc_write("alpha=6\n"), 8);
    std::string shown = read_file("/proc/umap/logmpp");
    // Both headings come to 91 characters: 21 + 70 here and 22 + 69 below.
    std::string dash1 = "-----LOG BUFFER STATE" + std::string(70, '-') + "\n";
    std::string dash2 = "-----CURRENT LOG LEVEL" + std::string(69, '-') + "\n";
    // Nothing has been written to the ring, so both positions are 0, and 65536 is its size of 64
    // KB in bytes. The modules follow in order of registration, with alpha showing the level just
    // written.
    std::string expect = dash1 + "MaxLen  ReadPos WritePos ButtPos\n" + " 64(KB)       0        0   65536\n\n" +
                         dash2 +
                         "-1:null, 0:emerg, 1:alert, 2:critical, 3:error(default), 4:warning, 5:notice 6:info, "
                         "7:debug\n" +
                         "vb\t:  3\n" + "sys\t:  3\n" + "alpha\t:  6\n" + "ctrl_log:  0\n";
    EXPECT_EQ(shown, expect);
}

TEST_F(LogGateTest, LinesCarryTheFormatAndFollowTheGate)
{
    sim_printk_clear();
    // A lookup out of range is a simple way to get exactly one error line from the module.
    TM(cmpi_get_module_by_id)(99);
    auto lines = sim_printk_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("[torvel][QmDvpp][A631] [Mkp]:cmpi_get_module_by_id [Line]:"), std::string::npos);
    EXPECT_NE(lines[0].text.find(" mod_id = 99, is out of range[0, 70)"), std::string::npos);
    EXPECT_EQ(lines[0].level, 3);

    // Level 2 lies below the error level 3, so the same lookup now prints nothing.
    ASSERT_EQ(proc_write("all=2\n"), 6);
    sim_printk_clear();
    TM(cmpi_get_module_by_id)(99);
    EXPECT_TRUE(sim_printk_lines().empty()) << "level 3 lines are gated off";
}

// ---------------------------------------------------------------- entry
TEST_F(RegistryTest, ProfilingHooksAndRegisterAccess)
{
    dvpp_profile_record rec{};
    rec.data[0] = 42;
    sim_printk_clear();
    EXPECT_EQ(TM(dvpp_venc_profile_func)(rec), -1);
    EXPECT_TRUE(sim_printk_contains("venc g_dvpp_profile_func is null"));
    // Static because the hook must convert to a plain function pointer, which a lambda that
    // captures a local could not do.
    static u8 seen;
    auto hook = [](dvpp_profile_record r) { seen = r.data[0]; return 7; };
    // Hooks have indexes 0 to 4, so 5 is ignored and the caller still reports that it has none.
    TM(dvpp_profile_regist_profile_func)(5, hook);
    EXPECT_EQ(TM(dvpp_venc_profile_func)(rec), -1) << "index 5 changes nothing";
    struct Caller {
        int (*fn)(dvpp_profile_record);
        u32 index;
    };
    const Caller callers[] = {{TM(dvpp_jpegd_profile_func), 0}, {TM(dvpp_jpege_profile_func), 1},
                              {TM(dvpp_vpc_profile_func), 2},   {TM(dvpp_vdec_profile_func), 3},
                              {TM(dvpp_venc_profile_func), 4}};
    for (const Caller &c : callers) {
        // Reset for each caller, so that a 42 left by the one before cannot hide a hook that was
        // not called.
        seen = 0;
        TM(dvpp_profile_regist_profile_func)(c.index, hook);
        // The 7 is the hook's own result, passed through unchanged. After the hook is removed the
        // answer is -1 again.
        EXPECT_EQ(c.fn(rec), 7);
        EXPECT_EQ(seen, 42);
        TM(dvpp_profile_unregist_profile_func)(c.index);
        EXPECT_EQ(c.fn(rec), -1);
    }

    // A null register address reads as 0, and a write to it is dropped.
    EXPECT_EQ(TM(reg_rd)(nullptr), 0u);
    TM(reg_wr)(nullptr, 5);
    volatile u32 word = 0x1234;
    EXPECT_EQ(TM(reg_rd)(&word), 0x1234u);
    TM(reg_wr)(&word, 0xBEEF);
    EXPECT_EQ(word, 0xBEEFu);
}

TEST_F(RegistryTest, LoadCreatesTheFilesAndUnloadRemovesThem)
{
    for (const char *path : {"/dev/logmpp", "/dev/vb", "/proc/umap/logmpp", "/proc/umap/vb"})
        EXPECT_TRUE(sim_path_exists(path)) << path;
    // The pool device accepts every request and does nothing.
    struct file *f = sim_open("/dev/vb", O_RDWR);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(sim_ioctl(f, 0x1234, 0), 0);
    // Closed before the unload below, so that no open file still refers to the device.
    EXPECT_EQ(sim_close(f), 0);
    unload_stack();
    for (const char *path : {"/dev/logmpp", "/dev/vb", "/proc/umap/logmpp", "/proc/umap/vb"})
        EXPECT_FALSE(sim_path_exists(path)) << path;
}

}  // namespace
