// Low-power management module: probe and its table, the sleep notifier,
// the management features with their statistics, and the shared-memory
// records with the profiler's sampling.
#include "ilvaron_fixture.h"

namespace {

using namespace ilvaron_test;

// Gives the position of the first matching log line, or SIZE_MAX when there is none. Two positions
// are comparable only while the log is not cleared in between.
size_t line_index(const char *needle)
{
    auto lines = sim_printk_lines();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].text.find(needle) != std::string::npos)
            return i;
    return SIZE_MAX;
}

// ---------------------------------------------------------------- probe and table

TEST_F(IlvaronTest, ProbeRunsTheTableRegistersTheFeaturesAndNamesTheDevice)
{
    ASSERT_EQ(load(2), 0);
    EXPECT_TRUE(sim_printk_contains("[ILVARON] lpm devmng driver probe success, dev_num=2, dev name=lpmdevmng."));
    // The ids come from load, which gives device d the chip id 10 + d and the die id 20 + d, so a
    // mix-up between the devices would show here.
    EXPECT_TRUE(sim_printk_contains("lpm common dev init success, dev_id=0, chip_id=10, die_id=20"));
    EXPECT_TRUE(sim_printk_contains("lpm common dev init success, dev_id=1, chip_id=11, die_id=21"));
    EXPECT_TRUE(sim_printk_contains("remap memory space success, dev_id=1, cache_flag=0, base_phy_addr=0x8000a00000"));
    // The commands called in this file add up to the same number: 20 in the table of
    // FeaturesAnswerAndCountIntoTheirSlots and 0x9 in the reduction-cause tests.
    EXPECT_EQ(cadwenor_test::registered().features, 21u);
    EXPECT_EQ(hw_regbank_map_count(hw_lp_sharemem_bank(mem_[0])), 1);
    EXPECT_EQ(hw_regbank_map_count(hw_lp_sharemem_bank(mem_[1])), 1);
}

TEST_F(IlvaronTest, ADeviceCountAboveTwoFailsBeforeAnySubModule)
{
    EXPECT_EQ(sim_module_load("cadwenor", "dev_num=2"), 0);
    // The count has to change after the manager has loaded and before the driver probes, which is
    // why the two loads are written out instead of calling load.
    CADWENOR_SYM(cadwenor_set_devnum)(3);
    ASSERT_EQ(sim_module_load("ilvaron"), 0) << "a failed probe leaves the driver registered";
    EXPECT_TRUE(sim_printk_contains("dev_num is out of range, dev_num=3"));
    EXPECT_TRUE(sim_printk_contains("get devnum failed, ret=-1"));
    // The count is judged before the first row of the table runs, so there is nothing to undo and
    // no feature is left registered.
    EXPECT_FALSE(sim_printk_contains("lpm common init success"));
    EXPECT_FALSE(probed());
    EXPECT_EQ(cadwenor_test::registered().features, 0u);
}

TEST_F(IlvaronTest, AFailingRowUndoesOnlyTheRowsBeforeIt)
{
    // Device 1's window is missing: row 2 fails after mapping device 0.
    hw_lp_sharemem_destroy(mem_[1]);
    // Keeps TearDown from destroying this window a second time.
    mem_[1] = nullptr;
    ASSERT_EQ(load(2), 0);
    EXPECT_FALSE(probed());
    EXPECT_TRUE(sim_printk_contains("remap memory space failed, dev_id=1"));
    EXPECT_TRUE(sim_printk_contains("lpm init sharemem module init failed, ret=-1"));
    EXPECT_TRUE(sim_printk_contains("lpm devmng module probe failed, ret=-1, table_num=24"));
    EXPECT_TRUE(sim_printk_contains("lpm common remove success"));
    EXPECT_FALSE(sim_printk_contains("lpm sharemem remove success")) << "the failing row's exit is not called";
    EXPECT_FALSE(sim_printk_contains("lpm statistics"));
    // The exit of the failing row is skipped, so its init has to release what it had already
    // mapped. A row added to the table must likewise clean up after itself when it fails halfway.
    EXPECT_EQ(hw_regbank_map_count(hw_lp_sharemem_bank(mem_[0])), 0) << "device 0's window is unmapped again";
}

// The failure passes through two levels: the common module's own table stops at its first entry,
// and the outer table then sees a failed row. Since that row never completed, its remove message
// must not appear.
TEST_F(IlvaronTest, AMissingChipDieQueryFailsTheProbe)
{
    ASSERT_EQ(load(2, "cadwenor_nodie"), 0);
    EXPECT_TRUE(sim_printk_contains("can not find devdrv get chip die id"));
    EXPECT_TRUE(sim_printk_contains("lpm common init module failed, ret=-1, table_num=1"));
    EXPECT_TRUE(sim_printk_contains("lpm init common module init failed, ret=-1"));
    EXPECT_FALSE(sim_printk_contains("lpm common remove success"));
    EXPECT_FALSE(probed());
}

TEST_F(IlvaronTest, AChipDieFailureUndoesTheDevicesDone)
{
    EXPECT_EQ(sim_module_load("cadwenor", "dev_num=2"), 0);
    // Placed after the manager's load and before the driver's, so that the probe itself meets the
    // error. The log keeps the original -5 at the query, while the levels above report -1.
    cadwenor_test::inject(CADWENOR_GET_CHIP_DIE_ID, 1, 1, -5);  // device 1's query
    ASSERT_EQ(sim_module_load("ilvaron"), 0);
    EXPECT_TRUE(sim_printk_contains("dev_id=1 get chip die id failed, ret=-5"));
    EXPECT_TRUE(sim_printk_contains("lpm common init dev module failed, ret=-1, table_num=2, dev_id=1"));
    EXPECT_FALSE(probed());
}

TEST_F(IlvaronTest, NoDevicesProbesWithoutPerDeviceData)
{
    ASSERT_EQ(load(0), 0);
    EXPECT_TRUE(probed());
    EXPECT_FALSE(sim_printk_contains("lpm common dev init success"));
    // With a device count of 0 even id 0 is refused, so a successful probe does not imply that any
    // device can be sampled.
    EXPECT_EQ(sample(0).ret, -EINVAL);
}

TEST_F(IlvaronTest, RemoveUndoesRows23To0)
{
    ASSERT_EQ(load(2), 0);
    EXPECT_GT(sim_module_refcount("cadwenor"), 0);
    // Drops the probe messages, so that the positions compared below come from the unload alone.
    sim_printk_clear();
    ASSERT_EQ(sim_module_unload("ilvaron"), 0);
    const char *order[] = {"lpm aic freq remove success", "lpm devmng dsmi remove success",
                           "lpm statistics remove success", "lpm sharemem remove success, dev_num=2",
                           "lpm common remove success", "lpm devmng driver remove end.", "lpm devmng exit success"};
    // The first expected line may itself sit at position 0 of the cleared log, hence the
    // comparison below accepts an equal position.
    size_t prev = 0;
    for (const char *l : order) {
        size_t at = line_index(l);
        ASSERT_NE(at, SIZE_MAX) << l;
        EXPECT_GE(at, prev) << l;
        prev = at;
    }
    EXPECT_EQ(cadwenor_test::registered().features, 0u);
    EXPECT_EQ(hw_regbank_map_count(hw_lp_sharemem_bank(mem_[0])), 0);
    // The references held on the manager while the driver was loaded are all given back, or the
    // manager could not be unloaded afterwards.
    EXPECT_EQ(sim_module_refcount("cadwenor"), 0);
}

TEST_F(IlvaronTest, OnlySleepEvents3And4Act)
{
    ASSERT_EQ(load(2), 0);
    // The remaining values around 3 and 4 include the hibernation and restore events of the
    // kernel, which this notifier leaves without any log line.
    for (unsigned long ev : {1ul, 2ul, 5ul, 6ul, 7ul}) {
        sim_printk_clear();
        EXPECT_EQ(sim_pm_notify(ev), 0);
        EXPECT_FALSE(sim_printk_contains("[ILVARON]")) << ev;
    }
    sim_printk_clear();
    sim_pm_notify(PM_SUSPEND_PREPARE);
    EXPECT_TRUE(sim_printk_contains("lpm statistics suspend prepare success"));
    sim_pm_notify(PM_POST_SUSPEND);
    EXPECT_TRUE(sim_printk_contains("lpm aic freq drv resume success"));
    EXPECT_TRUE(sim_printk_contains("lpm statistics resume success"));
    // A missing line has position SIZE_MAX, which would satisfy the right-hand side, so the
    // presence checks above are needed for this comparison to mean anything.
    EXPECT_LT(line_index("lpm aic freq drv resume success"), line_index("lpm statistics resume success"));
    // A post-suspend without its prepare restarts the armed timer cleanly.
    sim_pm_notify(PM_POST_SUSPEND);
    // One counted call is needed first: the statistics stay silent when nothing was called, and an
    // empty tick could not tell a stopped timer from an idle one.
    Req r{0, 0x3E9, 0, 0, 0};
    u32 answer = 0;
    EXPECT_EQ(call(kGetInfo, 0x3E9, &r, 24, &answer, 4), 0);
    EXPECT_EQ(tick().size(), 10u);
}

TEST_F(IlvaronTest, SystemSleepRunsTheDriverCallbacks)
{
    ASSERT_EQ(load(2), 0);
    sim_printk_clear();
    ASSERT_EQ(sim_pm_suspend(), 0);
    EXPECT_TRUE(sim_printk_contains("lpm statistics suspend prepare success"));
    EXPECT_TRUE(sim_printk_contains("lpm devmng driver suspend success."));
    ASSERT_EQ(sim_pm_resume(), 0);
    EXPECT_TRUE(sim_printk_contains("lpm devmng driver resume success."));
    EXPECT_TRUE(sim_printk_contains("lpm statistics resume success"));
    ASSERT_EQ(sim_pm_freeze(), 0);
    ASSERT_EQ(sim_pm_thaw(), 0);
    // The log was not cleared after the suspend, so the two messages are one from suspend and one
    // from freeze, which share the same driver callback.
    EXPECT_EQ(sim_printk_count("lpm devmng driver suspend success."), 2u);
    sim_system_shutdown();
    EXPECT_TRUE(sim_printk_contains("lpm devmng driver shutdown success."));
}

// ---------------------------------------------------------------- features

struct FeatureCase {
    u32 main_cmd, sub_cmd;
    int ret;
    const char *slot;  // the counter it counts into
};

TEST_F(IlvaronTest, FeaturesAnswerAndCountIntoTheirSlots)
{
    ASSERT_EQ(load(2), 0);
    const FeatureCase cases[] = {
        {kSetInfo, 0x7, -EOPNOTSUPP, "setTops"},         {kSetInfo, 0x3E8, 0, "setLptest"},
        {kSetInfo, 0xB, -EOPNOTSUPP, "setIdleSwitch"},   {kSetInfo, 0xC, -EOPNOTSUPP, "setSocStress"},
        {kSetInfo, 0x101, -EOPNOTSUPP, "setSocStress"},  {kGetInfo, 0x0, -EOPNOTSUPP, "getAicVoltCurr"},
        {kGetInfo, 0x1, -EOPNOTSUPP, "getHybridVoltCurr"}, {kGetInfo, 0x2, -EOPNOTSUPP, "getCpuVoltCurr"},
        {kGetInfo, 0x3, -EOPNOTSUPP, "getDdrVoltCurr"},  {kGetInfo, 0x4, -EOPNOTSUPP, "getAcgCnt"},
        {kGetInfo, 0x5, -EOPNOTSUPP, "getIdleStatus"},   {kGetInfo, 0x8, -EOPNOTSUPP, "getCurrentTops"},
        {kGetInfo, 0x6, -EOPNOTSUPP, "getAllTops"},      {kGetInfo, 0xA, -EOPNOTSUPP, "getPower"},
        {kGetInfo, 0xD, -EOPNOTSUPP, "getAicCpmInner"},  {kGetInfo, 0xE, -EOPNOTSUPP, "getBusCpmInner"},
        {kGetInfo, 0x102, -EOPNOTSUPP, "getAicCpmInner"}, {kGetInfo, 0x103, -EOPNOTSUPP, "getBusCpmInner"},
        {kGetInfo, 0x104, -EOPNOTSUPP, "getStressFreqVoltInner"}, {kGetInfo, 0x3E9, 0, "getLptest"},
    };
    for (const auto &c : cases) {
        Req r{0, c.sub_cmd, 0, 0, 0};
        // Preset to a value that is not the expected 0, so an answer the driver never wrote would
        // be noticed.
        u32 answer = 0xDEAD;
        bool get = c.main_cmd == kGetInfo;
        EXPECT_EQ(call(c.main_cmd, c.sub_cmd, &r, 24, get ? &answer : nullptr, get ? 4 : 0), c.ret) << c.sub_cmd;
        if (get && c.ret == 0) {
            EXPECT_EQ(answer, 0u);
        }
    }
    // Requests of the wrong size are refused before any routine and not counted.
    struct {
        // The tail gives the 25-byte request below real storage, because call copies as many bytes
        // as it is told to.
        Req r;
        u8 tail[8];
    } big{{0, 0x3E9, 0, 0, 0}, {}};
    Req &r = big.r;
    u32 answer = 0;
    // The length must match exactly: 23 and 25 are both refused around the valid 24, and the
    // answer must be 4 bytes, so 8 is refused too.
    EXPECT_EQ(call(kGetInfo, 0x3E9, &r, 23, &answer, 4), -EINVAL);
    EXPECT_EQ(call(kGetInfo, 0x3E9, &r, 25, &answer, 4), -EINVAL);
    EXPECT_EQ(call(kGetInfo, 0x3E9, &r, 24, &answer, 8), -EINVAL);
    EXPECT_EQ(call(kSetInfo, 0x3E8, &r, 23), -EINVAL);
    EXPECT_TRUE(sim_printk_contains("get device info failed, input char is NULL or in_len is wrong, in_len=23"));
    EXPECT_TRUE(sim_printk_contains("get device info failed, output char is NULL or out_len is wrong, out_len=8"));
    EXPECT_FALSE(sim_printk_contains("get device info failed, ret=-95")) << "not supported is not logged";
    // Only the management daemon is served.
    EXPECT_EQ(call(kGetInfo, 0x3E9, &r, 24, &answer, 4, "other"), -EPERM);

    auto lines = tick();
    ASSERT_EQ(lines.size(), 10u);
    // The first number counts calls and the second failures. setTops answered -EOPNOTSUPP and
    // still shows (0x1,0x0), so an unsupported command counts as a call but not as a failure.
    EXPECT_NE(lines[0].find("[ILVARON] lpm dsmi_stats: setTops(0x1,0x0) setLptest(0x1,0x0) setIdleSwitch(0x1,0x0) "
                            "getAicVoltCurr(0x1,0x0)"),
              std::string::npos)
        << lines[0];
    std::string all;
    for (auto &l : lines)
        all += l;
    // Two commands can share a slot: 0xC and 0x101 both count into setSocStress, 0xD and 0x102
    // into getAicCpmInner. getLptest stays at 1 although it was also called with wrong sizes and
    // by another caller. The opening bracket in each pattern keeps getAicCpm from matching
    // getAicCpmInner.
    for (const char *want : {" setSocStress(0x2,0x0)", " getAicCpmInner(0x2,0x0)", " getBusCpmInner(0x2,0x0)",
                             " getLptest(0x1,0x0)", " getAicCpm(0x0,0x0)", " halGetBusCpm(0x0,0x0)"})
        EXPECT_NE(all.find(want), std::string::npos) << want;
    EXPECT_TRUE(tick().empty()) << "nothing is printed without a call since the last print";
}

TEST_F(IlvaronTest, TheReductionCauseFeatureReadsTheRecord)
{
    ASSERT_EQ(load(2), 0);
    hw_lp_set_cause(mem_[1], 0x1122334455667788ull, 7, 9);
    u64 reason = 0;
    // The request carries the address as a plain number and the driver copies to it as user
    // memory, so the variable must be mapped first.
    sim_user_map(&reason, sizeof(reason));
    Req r{1, 0x9, (u64)(uintptr_t)&reason, 8, 0};
    u32 answer = 0;
    EXPECT_EQ(call(kGetInfo, 0x9, &r, 24, &answer, 4), 0);
    // The answer is the number of bytes copied, 8 for one u64; the value itself arrives through
    // the buffer.
    EXPECT_EQ(answer, 8u);
    EXPECT_EQ(reason, 0x1122334455667788ull);

    // A torn record is read again; three torn reads give up (-121 inside,
    // -22 to the caller) and count a failure.
    hw_lp_tear(mem_[1], HW_LP_REC_CAUSE, 2);
    // With two torn reads the third and last try is whole, so the call still succeeds. One more
    // torn read, as set next, uses up the tries.
    EXPECT_EQ(call(kGetInfo, 0x9, &r, 24, &answer, 4), 0);
    hw_lp_tear(mem_[1], HW_LP_REC_CAUSE, 3);
    unsigned before = hw_lp_reads(mem_[1], HW_LP_REC_CAUSE);
    EXPECT_EQ(call(kGetInfo, 0x9, &r, 24, &answer, 4), -EINVAL);
    EXPECT_EQ(hw_lp_reads(mem_[1], HW_LP_REC_CAUSE) - before, 3u);
    EXPECT_TRUE(sim_printk_contains("read aic frequency reduce cause from sharemem failed after retry 3 times. "
                                    "dev_id=1, wait_us=100"));
    EXPECT_TRUE(sim_printk_contains("get aic freq adj cause, query failed, ret=-121, dev_id=1"));

    struct Bad {
        u32 dev, len;
        // Each row breaks one condition: a device id past the last one, a length other than 8, and
        // a null buffer.
        u64 buf;
    } bad[] = {{2, 8, r.buf}, {1, 4, r.buf}, {1, 8, 0}};
    for (const auto &b : bad) {
        Req q{b.dev, 0x9, b.buf, b.len, 0};
        EXPECT_EQ(call(kGetInfo, 0x9, &q, 24, &answer, 4), -EINVAL) << b.dev << " " << b.len;
    }
    // An unmapped caller buffer is a copy failure.
    u64 unmapped = 0;
    Req q{1, 0x9, (u64)(uintptr_t)&unmapped, 8, 0};
    EXPECT_EQ(call(kGetInfo, 0x9, &q, 24, &answer, 4), -EIO);
    auto lines = tick();
    std::string all;
    for (auto &l : lines)
        all += l;
    // Seven calls reached the routine: two succeeded, and five failed, namely the one torn three
    // times, the three bad requests and the unmapped buffer. Unlike an unsupported command, these
    // errors count as failures.
    EXPECT_NE(all.find(" getAicFreqReduc(0x7,0x5)"), std::string::npos) << all;
}

TEST_F(IlvaronTest, BadCauseRecordsAreRefusedWithoutRetry)
{
    ASSERT_EQ(load(2), 0);
    u64 reason = 0;
    sim_user_map(&reason, sizeof(reason));
    Req r{0, 0x9, (u64)(uintptr_t)&reason, 8, 0};
    u32 answer = 0;
    hw_regbank *bank = hw_lp_sharemem_bank(mem_[0]);
    // The full record is 36 bytes with its CRC, so 37 is just too large, while 4 would leave no
    // bytes in front of the CRC to check.
    struct {
        u32 magic, size;
        const char *log;
    } cases[] = {
        {0x1234, 36, "aic freq adj info magic error, magic=0x1234"},
        {HW_LP_CAUSE_MAGIC, 37, "aic freq adj info size error"},
        {HW_LP_CAUSE_MAGIC, 4, "aic freq adj info size less than size of crc, magic=0x4c504152, size=0x4, sizeof crc=0x4"},
    };
    for (const auto &c : cases) {
        // Each case starts from a valid record and then spoils one word. The CRC is not refreshed,
        // so the messages also show that magic and size are judged before it.
        hw_lp_set_cause(mem_[0], 1, 2, 3);
        hw_regbank_poke32(bank, HW_LP_CAUSE_OFF, c.magic);
        hw_regbank_poke32(bank, HW_LP_CAUSE_OFF + 4, c.size);
        unsigned before = hw_lp_reads(mem_[0], HW_LP_REC_CAUSE);
        EXPECT_EQ(call(kGetInfo, 0x9, &r, 24, &answer, 4), -EINVAL);
        // Such a record is wrong rather than caught in the middle of an update, so one read is
        // enough and the retry loop is not entered.
        EXPECT_EQ(hw_lp_reads(mem_[0], HW_LP_REC_CAUSE) - before, 1u);
        EXPECT_TRUE(sim_printk_contains(c.log)) << c.log;
    }
    // A shorter record is checked over its own size; the CRC stays at 32.
    u8 rec[32] = {};
    u32 magic = HW_LP_CAUSE_MAGIC, size = 20;
    u64 why = 0x55;
    memcpy(rec, &magic, 4);
    memcpy(rec + 4, &size, 4);
    memcpy(rec + 8, &why, 8);
    for (u32 i = 0; i < 32; i++)
        hw_regbank_storage(bank)[HW_LP_CAUSE_OFF + i] = rec[i];
    // The CRC covers the size minus its own 4 bytes: 20 - 4 = 16, which is the magic, the size and
    // the 8-byte cause. Its place does not move with the size.
    hw_regbank_poke32(bank, HW_LP_CAUSE_OFF + 32, hw_lp_crc16(rec, 16));
    EXPECT_EQ(call(kGetInfo, 0x9, &r, 24, &answer, 4), 0);
    EXPECT_EQ(reason, 0x55u);
}

TEST_F(IlvaronTest, RecordCrcsMatchTheReferenceImplementation)
{
    hw_lp_set_cause(mem_[0], 0xA5A5A5A5DEADBEEFull, 0x1234, 0x5678);
    for (u32 i = 0; i < 13; i++)
        hw_lp_ring_append(mem_[0], 1000 + i * 77, 900 + i, i);
    hw_regbank *bank = hw_lp_sharemem_bank(mem_[0]);
    u8 block[20];
    hw_lp_ring_crc_block(mem_[0], block);
    auto hex = [](const u8 *p, size_t n) {
        std::string s;
        char b[3];
        for (size_t i = 0; i < n; i++) {
            snprintf(b, sizeof(b), "%02x", p[i]);
            s += b;
        }
        return s;
    };
    // Each argument is a block in hex and comes back as one decimal CRC, in the same order. This
    // needs python3 at that path with the crcmod package; without it no numbers are printed and
    // the scan below fails.
    std::string cmd = "/usr/bin/python3 -c \"import sys,crcmod.predefined as p; f=p.mkCrcFun('crc-ccitt-false'); "
                      "print(' '.join(str(f(bytes.fromhex(a))) for a in sys.argv[1:]))\" " +
                      hex(hw_regbank_storage(bank) + HW_LP_CAUSE_OFF, 32) + " " + hex(block, 20) + " 313233343536373839";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned cause = 0, ring = 0, check = 0;
    ASSERT_EQ(fscanf(p, "%u %u %u", &cause, &ring, &check), 3);
    pclose(p);
    // The last argument is the standard check input of this CRC, so a match proves the reference
    // computes the intended variant before the other two results are used.
    EXPECT_EQ(check, 0x29B1u);
    EXPECT_EQ(hw_regbank_peek32(bank, HW_LP_CAUSE_OFF + 32), cause);
    // The ring keeps its CRC in the upper 16 bits of its last word, whereas the cause record
    // compared above holds it as a whole 32-bit word.
    EXPECT_EQ(hw_regbank_peek32(bank, HW_LP_RING_OFF + 892) >> 16, ring);
    // The driver accepts what the model wrote.
    ASSERT_EQ(load(1), 0);
    Sample s = sample(0);
    EXPECT_EQ(s.ret, (int)LPM_SYSCNT_OUT_LEN);
    EXPECT_EQ(s.count, 13u);
}

// ---------------------------------------------------------------- sampling

TEST_F(IlvaronTest, SamplingDeliversEachChangeOnceAcrossTheWrap)
{
    ASSERT_EQ(load(2), 0);
    // An empty ring is not an error: the result is 0, and the zeroed output shows that the buffer
    // is cleared even when nothing is delivered.
    Sample s = sample(0);
    EXPECT_EQ(s.ret, 0) << "empty ring";
    EXPECT_TRUE(std::all_of(s.out.begin(), s.out.end(), [](u8 b) { return b == 0; })) << "output zeroed";

    // Append i stores syscnt 100 + i and freq 1000 + i at ring entry i modulo 55, which lets the
    // checks below tell which append a slot came from.
    for (u32 i = 0; i < 10; i++)
        hw_lp_ring_append(mem_[0], 100 + i, 1000 + i, 0);
    s = sample(0);
    ASSERT_EQ(s.ret, (int)LPM_SYSCNT_OUT_LEN);
    ASSERT_EQ(s.count, 10u);
    for (u32 k = 0; k < 10; k++) {
        EXPECT_EQ(s.syscnt(k), 100u + k);
        EXPECT_EQ(s.freq(k), 1000u + k);
    }
    EXPECT_EQ(s.syscnt(10), 0u);
    EXPECT_EQ(sample(0).ret, 0) << "nothing new";

    // Up to index 50, then over 54 to index 3: entries 50..54 and 0..2.
    for (u32 i = 10; i < 50; i++)
        hw_lp_ring_append(mem_[0], 100 + i, 1000 + i, 0);
    EXPECT_EQ(sample(0).count, 40u);
    for (u32 i = 50; i < 58; i++)
        hw_lp_ring_append(mem_[0], 100 + i, 1000 + i, 0);
    // The appends 50 to 57 fill the last 5 entries and the first 3, and arrive in the order
    // written, 150 to 157, although they are split in the ring.
    s = sample(0);
    ASSERT_EQ(s.count, 8u);
    for (u32 k = 0; k < 8; k++)
        EXPECT_EQ(s.syscnt(k), 150u + k) << k;

    // A full turn since the last sample: the index is back where it was.
    for (u32 i = 58; i < 58 + 55; i++)
        hw_lp_ring_append(mem_[0], 100 + i, 1000 + i, 0);
    // The index went from 3 through 55 appends back to 3, the same as with no change at all, so
    // the index alone cannot decide whether there is news. The oldest append, 58, comes first as
    // 158 and the newest, 112, last as 212.
    s = sample(0);
    ASSERT_EQ(s.count, 55u);
    EXPECT_EQ(s.syscnt(0), 158u);
    EXPECT_EQ(s.syscnt(54), 212u);

    // After a system sleep the whole ring is delivered again from entry 0.
    sim_pm_notify(PM_POST_SUSPEND);
    s = sample(0);
    ASSERT_EQ(s.count, 3u) << "index 3, nothing delivered yet";
    // The reset forgets the last position, and a first sample takes only the entries below the
    // index. Entries 0 to 2 hold the appends 110 to 112, so the first value is 210; the older
    // entries 3 to 54 are not delivered.
    EXPECT_EQ(s.syscnt(0), 210u);
    // The other device has its own state.
    EXPECT_EQ(sample(1).ret, 0);
}

TEST_F(IlvaronTest, SamplingRefusesBadRingsAndRequests)
{
    ASSERT_EQ(load(2), 0);
    hw_lp_ring_append(mem_[0], 5, 6, 7);
    unsigned before = hw_lp_reads(mem_[0], HW_LP_REC_RING);
    // Valid indexes run from 0 to 54, so 55 is the first one out of range. It appears as 0x37 in
    // the message.
    hw_lp_ring_set_index(mem_[0], 55);
    EXPECT_EQ(sample(0).ret, -EINVAL);
    EXPECT_EQ(hw_lp_reads(mem_[0], HW_LP_REC_RING) - before, 1u) << "no further try";
    EXPECT_TRUE(sim_printk_contains("read aic freq syscnt freq_index error, magic=0x4c504153, freq_index=0x37"));
    hw_lp_ring_set_index(mem_[0], 1);

    hw_lp_tear(mem_[0], HW_LP_REC_RING, 3);
    before = hw_lp_reads(mem_[0], HW_LP_REC_RING);
    // The sampling path hands -EREMOTEIO to its caller, while the reduction-cause feature turns
    // the same failure into -EINVAL.
    EXPECT_EQ(sample(0).ret, -EREMOTEIO);
    EXPECT_EQ(hw_lp_reads(mem_[0], HW_LP_REC_RING) - before, 3u);
    EXPECT_TRUE(sim_printk_contains("query aic freq syscnt failed, dev_id=0, out_len=888, ret=-121"));
    hw_lp_tear(mem_[0], HW_LP_REC_RING, 2);
    Sample s = sample(0);
    EXPECT_EQ(s.ret, (int)LPM_SYSCNT_OUT_LEN) << "the third read is whole";
    // The refused samples before this one did not move the reading position, so the single entry
    // is still new and is delivered now.
    EXPECT_EQ(s.count, 1u);

    hw_regbank_poke32(hw_lp_sharemem_bank(mem_[0]), HW_LP_RING_OFF, 0);
    EXPECT_EQ(sample(0).ret, -EINVAL);
    EXPECT_TRUE(sim_printk_contains("read aic freq syscnt magic error, magic=0x0"));

    EXPECT_EQ(sample(0, 887).ret, -EINVAL);
    // The ring's magic is still spoiled here and would give -EINVAL as well, so only the message
    // proves that the length, one byte short of 888, was the reason.
    EXPECT_TRUE(sim_printk_contains("dev_id=0 check get aic freq reduce cause failed, out_len=887 not enough"));
    EXPECT_EQ(sample(2).ret, -EINVAL);
    prof_sample_para p{};
    // The length is valid and the buffer stays null, so that the null check is what refuses the
    // request.
    p.buff_len = 888;
    EXPECT_EQ(IV_SYM(lpm_devmng_prof_sample_syscnt_handle)(&p), -EINVAL);
    EXPECT_TRUE(sim_printk_contains("dev_id=0 check get syscnt failed, out is null"));
    EXPECT_EQ(IV_SYM(lpm_devmng_prof_sample_syscnt_handle)(nullptr), -EINVAL);
}

TEST_F(IlvaronTest, UnifiedIdsAreConvertedFirst)
{
    ASSERT_EQ(load(2), 0);
    hw_lp_ring_append(mem_[1], 42, 43, 44);
    // Id 100 stands for physical device 1, and only that device's ring holds an entry, so reading
    // 42 proves the converted id was used.
    ASSERT_EQ(IV_SYM(yorbane_test_add)(100, 1, 3), 0);
    Sample s = sample(100);
    ASSERT_EQ(s.ret, (int)LPM_SYSCNT_OUT_LEN);
    EXPECT_EQ(s.syscnt(0), 42u);
    IV_SYM(yorbane_test_fail)(-EBUSY, 1);
    // An error of the conversion is passed on unchanged, without falling back to the unconverted
    // id.
    EXPECT_EQ(sample(100).ret, -EBUSY);
    EXPECT_TRUE(sim_printk_contains("change udevid to physical devid failed, ret=-16, device_id=100"));
    ASSERT_EQ(IV_SYM(yorbane_test_add)(101, 5, 0), 0);
    // The conversion succeeds but yields device 5, so the range check has to look at the converted
    // id as well. The message prints that id, not 101.
    EXPECT_EQ(sample(101).ret, -EINVAL);
    EXPECT_TRUE(sim_printk_contains("mia_para.phy_devid=5, mia_para.sub_devid=0"));
}

}  // namespace
