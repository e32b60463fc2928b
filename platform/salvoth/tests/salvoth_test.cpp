// Memory RAS module over the stand-ins: the ECC block in flash (load,
// repair, writes, clear), the multi-bit ECC flow from an error report to
// sensor events and flash, the uncorrectable-error translation, the record
// queries, statistics periods and the start/stop chain.
#include "salvoth_fixture.h"

#include "salvoth.h"

namespace {

using namespace salvoth_test;
using cadwenor_test::event_text;
using cadwenor_test::inject;
using cadwenor_test::registered;

// ---- ECC block -----------------------------------------------------------------------------

TEST_F(SalvothTest, BlankFlashStartsEmptyWithoutWritingAndAClearWritesFreshAreas)
{
    ASSERT_EQ(0, load());
    EXPECT_EQ(0U, flash_writes());
    std::vector<u8> ans;
    ASSERT_EQ(0, query(0, 3, 0, &ans));
    EXPECT_EQ(0U, get<u32>(ans, 16));
    EXPECT_EQ(0U, get<u32>(ans, 20));
    auto st = page_stats(1);
    EXPECT_EQ((std::vector<u32>{0, 0, 0, 0}), st);

    ASSERT_EQ(0, clear(0));
    for (u32 d = 0; d < 2; d++) {
        auto a = area(d);
        ASSERT_EQ(kArea, a.size());
        EXPECT_EQ(0xA5, a[0]) << d;
        EXPECT_EQ(0x02, a[1]);
        EXPECT_EQ(0U, get<u16>(a, 12));
        EXPECT_EQ(0xFFFF, get<u16>(a, 22));
        EXPECT_EQ(0x2840, get<u16>(a, 24));
        const u8 fresh_single[8] = {0, 0, 0, 0, 0xA5, 0x01, 0xFF, 0xFF};
        EXPECT_EQ(0, memcmp(a.data() + 0x1020, fresh_single, 8)) << d;
        for (u32 i = 0x20; i < 0x1020; i++)
            ASSERT_EQ(0, a[i]) << d << " " << i;
    }
}

TEST_F(SalvothTest, CorruptAreasAreRepairedInMemoryOnly)
{
    Rec r{0x2000};
    struct Case {
        const char *name;
        std::vector<u8> area;
        u32 want_multi;
    };
    std::vector<Case> cases;
    cases.push_back({"valid two records", make_area({Rec{0x1000}, Rec{0x3000}}), 2});
    {
        auto a = make_area({r});
        put<u16>(a, 12, 2080);  // above 64 records
        fix_area_crc(a);
        cases.push_back({"length 2080", a, 0});
    }
    {
        auto a = make_area({r});
        put<u16>(a, 12, 0xFFFF);
        cases.push_back({"length above area", a, 0});
    }
    {
        auto a = make_area({r});
        a[0] = 0x5A;
        cases.push_back({"bad signature", a, 0});
    }
    {
        auto a = make_area({r});
        a[0x20 + 3] ^= 0x10;
        cases.push_back({"flipped bit", a, 0});
    }
    cases.push_back({"all ones", std::vector<u8>(kArea, 0xFF), 0});
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_area(1, c.area);
        fendrell_test::log_clear();
        ASSERT_EQ(0, load());
        EXPECT_EQ(0U, flash_writes());
        std::vector<u8> ans;
        ASSERT_EQ(0, query(1, 3, 0, &ans));
        EXPECT_EQ(c.want_multi, get<u32>(ans, 20));
        ASSERT_EQ(0, unload());
        EXPECT_EQ(c.area, area(1));  // nothing written back at start or stop
    }
}

TEST_F(SalvothTest, SingleBitHeaderWithTooManyRecordsIsReplaced)
{
    auto a = make_area({});
    put<u32>(a, 0x1020, 65);
    write_area(0, a);
    auto b = make_area({});
    put<u32>(b, 0x1020, 2);
    for (u32 i = 0; i < 96; i++)
        b[0x1040 + i] = (u8)i;
    put<u16>(b, 0x1026, crc_modbus(b.data() + 0x1040, 96));
    write_area(1, b);
    ASSERT_EQ(0, load());
    EXPECT_TRUE(sim_printk_contains("Recorded single cnt exceed 64. (cur cnt=65)"));
    std::vector<u8> ans;
    ASSERT_EQ(0, query(0, 3, 0, &ans));
    EXPECT_EQ(0U, get<u32>(ans, 16));
    ASSERT_EQ(0, query(1, 3, 0, &ans));
    EXPECT_EQ(2U, get<u32>(ans, 16));
    ASSERT_EQ(0, query(1, 1, 1, &ans));
    for (u32 i = 0; i < 20; i++)
        EXPECT_EQ((u8)(48 + i), ans[16 + i]);
    EXPECT_EQ(-EINVAL, query(1, 1, 2, &ans));
    EXPECT_TRUE(sim_printk_contains("Get invalid single ecc info. (dev_id=1; data_index=2; record_count=2)"));
}

TEST_F(SalvothTest, FlashFailuresRetryForAboutTenSeconds)
{
    ASSERT_EQ(0, fendrell_test::fail(FENDRELL_READ, -1, 0, 101, -EIO));
    u64 t0 = ktime_get_ns();
    EXPECT_NE(0, load());
    u64 ms = (ktime_get_ns() - t0) / 1000000;
    EXPECT_GE(ms, 10000U);
    EXPECT_LE(ms, 10500U);
    EXPECT_TRUE(sim_printk_contains("sec_ecc_config_task ret=-5, loop_cnt=101"));
    EXPECT_TRUE(sim_printk_contains("hbm_read_sec_ecc_config_data failed. (ret=-5)"));
    EXPECT_TRUE(sim_printk_contains("read ECC config data failed. (ret=-22)"));
    EXPECT_TRUE(sim_printk_contains("memory_init fail."));
    cadwenor_registered r = registered();
    EXPECT_EQ(0U, r.features + r.nodes + r.sensors + r.timer_tasks);

    // 100 failures and then a success start the module.
    fendrell_test::clear_faults();
    ASSERT_EQ(0, fendrell_test::fail(FENDRELL_READ, -1, 0, 100, -EIO));
    EXPECT_EQ(0, load());
}

// ---- uncorrectable-error translation ------------------------------------------------------------

struct TransCase {
    u32 dev, rank_num, size, channel, col, row, bank, rank;
    u64 want;
};

TEST_F(SalvothTest, UncorrectableErrorsTranslateToTheReferenceAddresses)
{
    // Expected values from an independent implementation of the address map.
    const TransCase cases[] = {
        {0, 2, 4096, 0, 0, 0, 0, 0, 0x600},
        {0, 2, 4096, 1, 0, 0, 0, 0, 0x1e00},
        {1, 2, 4096, 5, 0x123, 0x456, 3, 1, 0x88d86626c6ULL},
        {0, 2, 3072, 13, 0x7ff, 0x1234, 5, 0, 0x6669dd7eULL},
        {1, 2, 4096, 9, 0x7ff, 0xffff, 7, 1, 0x93a0005e7eULL},  // moved up by 0x800000000 first
        {0, 1, 1024, 22, 100, 200, 1, 0, 0x4630848ULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        reset();
        set_info(c.dev, c.rank_num, c.size);
        ASSERT_EQ(0, load());
        sim_printk_clear();
        set_error(c.dev, c.channel, c.col, c.row, c.bank, c.rank);
        sim_phys_ram_add((unsigned long)(c.want >> 12), 1, true);
        failure_handle(c.dev);
        char line[64];
        snprintf(line, sizeof(line), "trans result phyaddr:0x%llx", (unsigned long long)c.want);
        EXPECT_TRUE(sim_printk_contains(line));
        auto mf = sim_memory_failures();
        ASSERT_EQ(1U, mf.size());
        EXPECT_EQ(c.want >> 12, mf[0].first);
        EXPECT_EQ(0, mf[0].second);
        EXPECT_EQ(0U, hw_regbank_peek32(info_[c.dev], 56));  // position consumed
        failure_handle(c.dev);
        EXPECT_TRUE(sim_printk_contains("no valid iecc info, need do nothing"));
    }
}

// Each chip's memory lies one stride above the one before: the translation
// adds device x stride for all four devices the module keeps state for
// (two are described on this board, so devices 2 and 3 are translated with
// device 0's configuration).
TEST_F(SalvothTest, UncorrectableErrorsTranslatePerChipForEveryDevice)
{
    // Chip-local addresses of two reference positions: device 1's
    // reference results above, less one stride.
    const struct {
        u32 channel, col, row, bank, rank;
        u64 local;
    } positions[] = {
        {5, 0x123, 0x456, 3, 1, 0x88d86626c6ULL - kChip},
        {9, 0x7ff, 0xffff, 7, 1, 0x93a0005e7eULL - kChip},
    };
    set_info(0);
    ASSERT_EQ(0, load());
    auto translate = cadwenor_test::sym<decltype(&memory_ddr_translate)>("memory_ddr_translate");
    ASSERT_NE(nullptr, translate);
    for (const auto &p : positions) {
        for (u32 dev = 0; dev < 4; dev++) {
            u64 pa = 0;
            ASSERT_EQ(0, translate(0, dev, p.channel, p.col, p.row, p.bank, p.rank, &pa)) << dev;
            EXPECT_EQ(p.local + (u64)dev * kChip, pa) << "device " << dev;
        }
    }
    u64 pa = 0;
    EXPECT_EQ(-EINVAL, translate(0, 4, 5, 0, 0, 0, 0, &pa));
    EXPECT_EQ(-EINVAL, translate(1, 0, 5, 0, 0, 0, 0, &pa)) << "device 1 has no configuration";
}

TEST_F(SalvothTest, ConfigurationChecksDisableIsolation)
{
    struct {
        u32 rank_num, size;
        bool enabled;
        const char *line;
    } cases[] = {
        {2, 4096, true, "row_bit_num_l\t:13"},
        {2, 3072, true, "rank_start_bit\t:27"},
        {2, 6144, false, "dram_size(1800) not support"},
        {0, 4096, false, "dram_size(1000) not support"},
        {3, 4096, false, "rank_num(3) not correct"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        reset();
        set_info(0, c.rank_num, c.size);
        ASSERT_EQ(0, load());
        EXPECT_TRUE(sim_printk_contains(c.line));
        set_error(0, 0, 0, 0, 0, 0);
        sim_printk_clear();
        failure_handle(0);
        EXPECT_EQ(!c.enabled, sim_printk_contains("ioslation not support"));
    }
    // rank 2, 4096: the whole derived record
    reset();
    set_info(0, 2, 4096);
    ASSERT_EQ(0, load());
    for (const char *l : {"row_num\t\t:17", "rank_start_bit\t:27", "row_bit_num_l\t:13", "rank_bit_num\t:1",
                          "row_start_bit_h\t:28"})
        EXPECT_TRUE(sim_printk_contains(l)) << l;
}

TEST_F(SalvothTest, TheReceivePathNeedsNoAllocationToKeepAConsumedError)
{
    set_info(0);
    ASSERT_EQ(0, load());
    sim_phys_ram_add(0x600 >> 12, 1, true);
    set_error(0, 0, 0, 0, 0, 0);  // translates to 0x600
    sim_fail_alloc_after(1, 1000);
    failure_handle(0);
    sim_fail_alloc_clear();
    EXPECT_FALSE(sim_printk_contains("trans_info kzalloc failed."));
    EXPECT_EQ(1U, sim_memory_failures().size());
    drain();
    std::vector<u8> ans;
    ASSERT_EQ(0, query(0, 3, 0, &ans));
    EXPECT_EQ(1U, get<u32>(ans, 20));  // the error reached the records
}

TEST_F(SalvothTest, UntranslatableOrZeroAddressesAreNeitherIsolatedNorRecorded)
{
    set_info(0);
    ASSERT_EQ(0, load());
    set_error(0, 24, 0, 0, 0, 0);
    failure_handle(0);
    EXPECT_TRUE(sim_printk_contains("lookup intlv info failed."));
    set_error(0, 20, 0, 0, 0, 0);  // comes out as address 0
    failure_handle(0);
    EXPECT_TRUE(sim_printk_contains("trans result phyaddr:0x0"));
    drain();
    EXPECT_TRUE(sim_memory_failures().empty());
    EXPECT_FALSE(sim_printk_contains("Enter memory ECC info record."));
    // A frame outside RAM is not queued but still recorded.
    set_error(0, 0, 0, 0, 0, 0);
    failure_handle(0);
    EXPECT_TRUE(sim_printk_contains("invalid address in generic error data"));
    drain();
    std::vector<u8> ans;
    ASSERT_EQ(0, query(0, 3, 0, &ans));
    EXPECT_EQ(1U, get<u32>(ans, 20));
}

// ---- multi-bit ECC flow --------------------------------------------------------------------------

TEST_F(SalvothTest, AReportedErrorIsIsolatedRecordedAndReportedUntilTheKernelIsolatesIt)
{
    set_info(1);
    ASSERT_EQ(0, load());
    const u64 pa = 0x88d86626c6ULL;
    sim_phys_ram_add((unsigned long)(pa >> 12), 1, true);
    set_error(1, 5, 0x123, 0x456, 3, 1);
    failure_handle(1);
    drain();

    auto mf = sim_memory_failures();
    ASSERT_EQ(1U, mf.size());
    EXPECT_EQ(pa >> 12, mf[0].first);
    // recorded in device 1's area of the flash block
    auto a = area(1);
    EXPECT_EQ(32U, get<u16>(a, 12));
    EXPECT_EQ(crc_modbus(a.data() + 0x20, 32), get<u16>(a, 22));
    EXPECT_EQ(pa, get<u64>(a, 0x20));
    EXPECT_EQ(7U, get<u16>(a, 0x20 + 14));  // channel + 2
    EXPECT_EQ(2, a[0x20 + 16]);
    EXPECT_EQ(2, a[0x20 + 17]);
    EXPECT_EQ(1U, get<u32>(a, 0x2840 + 12));
    // The stored CRCs are what the reference CRC-16/MODBUS gives.
    ASSERT_EQ(0, clear(0, "quastel"));  // writes the whole block, device 0 fresh
    std::string cmd = "/usr/bin/python3 " SALVOTH_TEST_DIR "/ecc_crc_ref.py '" + fendrell_test::image_path(0) +
                      "' 0xF70000 2";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char line[64];
    std::string out;
    while (fgets(line, sizeof(line), p) != nullptr)
        out += line;
    ASSERT_EQ(0, pclose(p));
    EXPECT_EQ("0 1 1\n1 1 1\n", out);

    auto faults = scan(1, 194);
    ASSERT_EQ(1U, faults.size());
    EXPECT_EQ(0U, faults[0].event_id);
    EXPECT_EQ("ecc 0x00000088d86626c6-0", event_text(faults[0]));
    EXPECT_EQ(32, faults[0].data_size);
    EXPECT_TRUE(scan(1, 194).empty());  // a type-0 event is reported once
    EXPECT_TRUE(scan(0, 194).empty());

    std::vector<u8> ans;
    ASSERT_EQ(0, query(1, 2, 0, &ans));
    EXPECT_EQ(pa, get<u64>(ans, 16));
    EXPECT_EQ(1U, get<u16>(ans, 28));  // rank
    EXPECT_EQ(7U, get<u16>(ans, 30));
    EXPECT_EQ(3U, get<u16>(ans, 34));  // bank
    ASSERT_EQ(0, query(1, 4, 0, &ans));
    EXPECT_EQ(1U, get<u32>(ans, 16));
}

TEST_F(SalvothTest, ATrackedPageIsReportedUntilTheKernelIsolatedIt)
{
    ASSERT_EQ(0, load());
    const u64 pa = 0x40002000ULL;
    const unsigned long pfn = (unsigned long)(pa >> 12);
    sim_phys_ram_add(pfn, 1, true);
    ecc_record(cper(pa).data());
    drain();
    for (int round = 0; round < 2; round++) {
        auto pages = scan(0, 12);
        ASSERT_EQ(1U, pages.size());
        EXPECT_EQ(1U, pages[0].event_id);
        EXPECT_EQ("appread new multi-bits ecc", event_text(pages[0]));
        EXPECT_EQ(0U, pages[0].pid);
    }
    EXPECT_TRUE(scan(1, 12).empty());
    // Not yet isolated: the sweep keeps it.
    sim_time_advance_ms(3 * 5000 + 100);
    drain();
    EXPECT_EQ(1U, scan(0, 12).size());
    memory_failure_queue(pfn, 0);
    drain();
    sim_time_advance_ms(3 * 5000 + 100);
    drain();
    EXPECT_TRUE(sim_printk_contains("has been isolated."));
    EXPECT_TRUE(scan(0, 12).empty());
    // A page the kernel already isolated is not tracked again.
    ecc_record(cper(pa + 0x10).data());
    drain();
    EXPECT_TRUE(scan(0, 12).empty());
}

TEST_F(SalvothTest, RecordsAreClassifiedBeforeTheyAreQueued)
{
    ASSERT_EQ(0, load());
    sim_printk_clear();
    ecc_record(cper(0x5000, 2, 2).data());  // single-bit: silently ignored
    EXPECT_TRUE(sim_printk_lines().empty());
    ecc_record(cper(0x5000, 1).data());
    EXPECT_TRUE(sim_printk_contains("ECC module is not hbm. (module=1)"));
    ecc_record(cper(0x5000, 70).data());
    EXPECT_TRUE(sim_printk_contains("ECC module is not hbm. (module=0)"));
    ecc_record(cper(0x5000, 2, 13).data());
    EXPECT_TRUE(sim_printk_contains("ECC type is not multiple bit. (type=1; valid_bits=0xffffffff)"));
    ecc_record(cper(0, 2).data());
    EXPECT_TRUE(sim_printk_contains("ECC physical address is invalid."));
    ecc_record(cper(0x5000, 2, 3, 0xffffffffULL & ~(1ULL << 14)).data());  // no error type
    EXPECT_TRUE(sim_printk_contains("ECC type is not multiple bit. (type=0"));
    drain();
    std::vector<u8> ans;
    ASSERT_EQ(0, query(0, 3, 0, &ans));
    EXPECT_EQ(0U, get<u32>(ans, 20));
}

TEST_F(SalvothTest, SamePageIsRecordedOnceButReportedEachTime)
{
    ASSERT_EQ(0, load());
    ecc_record(cper(0x7000).data());
    ecc_record(cper(0x7abc).data());
    drain();
    EXPECT_TRUE(sim_printk_contains("[dev0]phy addr 0x7abc has already been recorded."));
    std::vector<u8> ans;
    ASSERT_EQ(0, query(0, 3, 0, &ans));
    EXPECT_EQ(1U, get<u32>(ans, 20));
    EXPECT_EQ(2U, scan(0, 194).size());
}

TEST_F(SalvothTest, FaultScanReportsAtMostSixteenEvents)
{
    ASSERT_EQ(0, load());
    // One page: a single record (no threshold events), twenty events.
    for (u32 i = 0; i < 20; i++)
        ecc_record(cper(0x100000ULL + 8 * i).data());
    drain();
    EXPECT_EQ(19U, sim_printk_count("has already been recorded."));
    EXPECT_EQ(16U, scan(0, 194).size());
    EXPECT_EQ(4U, scan(0, 194).size());
    EXPECT_TRUE(scan(0, 194).empty());
}

TEST_F(SalvothTest, ThresholdsQueueEventsThatRepeatOnEveryScan)
{
    std::vector<Rec> recs;
    for (u32 i = 0; i < 16; i++)
        recs.push_back(Rec{0x200000ULL + 0x1000ULL * i});
    write_area(0, make_area(recs));
    ASSERT_EQ(0, load());
    for (int round = 0; round < 2; round++) {
        auto f = scan(0, 194);
        ASSERT_EQ(1U, f.size());
        EXPECT_EQ(1U, f[0].event_id);
        EXPECT_EQ("multi bits exceeds 25% thd", event_text(f[0]));
    }
    ecc_record(cper(0x900000).data());
    drain();
    EXPECT_TRUE(sim_printk_contains("Add new statistics event failed. (ret=-17; dev_id=0; except_id=0xa4028801)"));
}

TEST_F(SalvothTest, AFullRecordAreaRefusesNewAddressesButStillReports)
{
    std::vector<Rec> recs;
    for (u32 i = 0; i < 64; i++)
        recs.push_back(Rec{0x200000ULL + 0x1000ULL * i});
    write_area(0, make_area(recs));
    ASSERT_EQ(0, load());
    auto f = scan(0, 194);
    ASSERT_EQ(2U, f.size());  // both thresholds passed
    ecc_record(cper(0x900000).data());
    drain();
    EXPECT_TRUE(sim_printk_contains("The recorded multi bit ECC address has reached the maximum value 64."));
    EXPECT_TRUE(sim_printk_contains("The current length is 2048."));
    EXPECT_TRUE(sim_printk_contains("Record multiple ecc_addr_info failed, ret:-28"));
    EXPECT_EQ(3U, scan(0, 194).size());  // the two thresholds and the new address
}

TEST_F(SalvothTest, MappingProcessesAreFoundThroughTheKernelThenTheSvmQuery)
{
    ASSERT_EQ(0, load());
    const u64 pa = 0x40000000ULL;
    sim_phys_ram_add((unsigned long)(pa >> 12), 2, true);
    sim_task_desc desc{};
    desc.pid = 321;
    desc.comm = "app";
    struct task_struct *t = sim_task_create(desc);
    ASSERT_NE(nullptr, t);
    sim_pfn_add_mapper((unsigned long)(pa >> 12), t, 0x7f0000001000UL, 12);
    ASSERT_EQ(0, CADWENOR_SYM(cadwenor_add_host_pid)(321, 0, 0, 9001, 0));
    ecc_record(cper(pa).data());
    drain();
    EXPECT_TRUE(sim_printk_contains("device pid through kernel succ, pid 321."));
    EXPECT_TRUE(sim_printk_contains("devpid 321 host pid 9001."));

    // No kernel mapping: the SVM owners answer; their list is handed back.
    auto add = cadwenor_test::sym<decltype(&svm_owner_add)>("svm_owner_add");
    ASSERT_EQ(0, add((pa >> 12) + 1, 555, 0x1000, 21));
    ecc_record(cper(pa + 0x1000).data());
    drain();
    EXPECT_TRUE(sim_printk_contains("device pid through svm succ, pid 555."));
    EXPECT_TRUE(sim_printk_contains("Get host pid failed. (dev_pid=555; ret=-22)"));
    EXPECT_EQ(0U, cadwenor_test::sym<decltype(&svm_owner_outstanding)>("svm_owner_outstanding")());
    // Lookups failing do not stop the recording.
    std::vector<u8> ans;
    ASSERT_EQ(0, query(0, 3, 0, &ans));
    EXPECT_EQ(2U, get<u32>(ans, 20));
}

// ---- record queries and statistics -----------------------------------------------------------------

TEST_F(SalvothTest, FeaturesRefuseBadSizesDevicesAndOperations)
{
    ASSERT_EQ(0, load());
    std::vector<u8> ans;
    EXPECT_EQ(-1, query(0, 5, 0, &ans));
    EXPECT_TRUE(sim_printk_contains("Ecc config unknown op cmd. (op_type=5)"));
    EXPECT_EQ(-EINVAL, query(2, 0, 0, &ans));
    EXPECT_TRUE(sim_printk_contains("Physical id is invalid. (dev_id=2)"));
    for (u32 len : {279U, 281U}) {
        sim_printk_clear();
        EXPECT_EQ(-EINVAL, query(0, 0, 0, &ans, len));
        EXPECT_TRUE(sim_printk_contains("which should be 280"));
    }
    EXPECT_EQ(-EINVAL, query(0, 3, 0, &ans, 280, 279));
    // Multi-bit record past the recorded count, and a device without records.
    EXPECT_EQ(-EINVAL, query(0, 2, 0, &ans));
    EXPECT_EQ(-EINVAL, feature_call(0x6008b, nullptr, "app", nullptr, 280, ans.data(), 280));

    int rc = 0;
    page_stats(2, &rc);
    EXPECT_EQ(-EINVAL, rc);
    EXPECT_TRUE(sim_printk_contains("physical id(2) is invalid."));
    u32 dev = 0;
    u32 out[4];
    EXPECT_EQ(-EINVAL, feature_call(0x60081, nullptr, "app", &dev, 3, out, 16));
    EXPECT_EQ(-EINVAL, feature_call(0x60081, nullptr, "app", &dev, 4, out, 12));
    EXPECT_EQ(-EPERM, clear(0, "app"));
    EXPECT_EQ(-EINVAL, clear(2));
    EXPECT_EQ(-EINVAL, feature_call(0x60082, nullptr, "quastel", &dev, 2, nullptr, 0));
}

TEST_F(SalvothTest, MultiRecordQueryWithoutAMatchingRecordIsRefused)
{
    // Device 0's area holds a record of die 1's memory: counted, but no record
    // of device 0 matches index 0.
    write_area(0, make_area({Rec{kChip + 0x1000}}));
    ASSERT_EQ(0, load());
    std::vector<u8> ans;
    EXPECT_EQ(-EINVAL, query(0, 2, 0, &ans));
    ASSERT_EQ(0, query(0, 0, 0, &ans));
    EXPECT_EQ(1U, get<u32>(ans, 16));  // the count, but no time of this device
}

TEST_F(SalvothTest, TimesReportAllOnesAsZero)
{
    write_area(0, make_area({Rec{0x1000, 0, 0, 2, 2, 2, 0, 0, 0, ~0ULL}, Rec{0x3000, 0, 0, 2, 2, 2, 0, 0, 0, 0x1234567890ULL}}));
    ASSERT_EQ(0, load());
    std::vector<u8> ans;
    ASSERT_EQ(0, query(0, 0, 0, &ans));
    EXPECT_EQ(2U, get<u32>(ans, 16));
    EXPECT_EQ(0U, get<u32>(ans, 20));
    EXPECT_EQ(0x34567890U, get<u32>(ans, 24));
}

TEST_F(SalvothTest, AClearOfOneDeviceKeepsTheOtherDevicesRecordsInFlash)
{
    write_area(0, make_area({Rec{0x1000}, Rec{0x2000}}));
    auto dev1 = make_area({Rec{kChip + 0x5000}});
    write_area(1, dev1);
    ASSERT_EQ(0, load());
    ASSERT_EQ(0, clear(0));
    EXPECT_EQ(0U, get<u16>(area(0), 12));
    EXPECT_EQ(dev1, area(1));
    std::vector<u8> ans;
    ASSERT_EQ(0, query(1, 3, 0, &ans));
    EXPECT_EQ(1U, get<u32>(ans, 20));

    // A failing erase still writes the block back whole.
    write_area(0, make_area({Rec{0x1000}}));
    ASSERT_EQ(0, unload());
    ASSERT_EQ(0, load());
    ASSERT_EQ(0, fendrell_test::fail(FENDRELL_ERASE, -1, 0, 101, -EIO));
    EXPECT_EQ(-EIO, clear(0));
    EXPECT_EQ(dev1, area(1));
    EXPECT_EQ(32U, get<u16>(area(0), 12));  // not cleared either
}

TEST_F(SalvothTest, GrowingErrorCountIsStoredAtMostOncePer720Periods)
{
    set_info(0);
    ASSERT_EQ(0, load());
    fendrell_test::log_clear();
    // One period is 1250 jiffies (5 s at HZ 250).
    hw_regbank_poke32(info_[0], 4, 3);
    sim_time_advance_ms(5000ULL * 10);
    drain();
    EXPECT_EQ(0U, flash_writes());
    auto st = page_stats(0);
    EXPECT_EQ(3U, st[1]);
    for (u32 p = 0; p < 720; p++) {
        hw_regbank_poke32(info_[0], 4, 4 + p);
        sim_time_advance_ms(5000);
    }
    drain();
    // Counters started at load: the store fires once 720 periods passed.
    size_t writes = flash_writes();
    EXPECT_GE(writes, 1U);
    EXPECT_LE(writes, 2U);  // the block of each device
    auto a = area(0);
    EXPECT_GE(get<u32>(a, 0x2840 + 4), 700U);
}

// ---- start and stop ---------------------------------------------------------------------------------

TEST_F(SalvothTest, LoadRegistersNodesSensorsAndFeaturesAndUnloadLeavesNothing)
{
    ASSERT_EQ(0, load("salvoth"));
    cadwenor_registered r = registered();
    EXPECT_EQ(6U, r.features);
    EXPECT_EQ(2U, r.nodes);
    EXPECT_EQ(4U, r.sensors);
    EXPECT_EQ(1U, r.timer_tasks);
    EXPECT_TRUE(sim_printk_contains("Memory driver init success."));
    EXPECT_TRUE(sim_printk_contains("[torvel] [salvoth] [info] [memory_init "));
    ASSERT_EQ(0, unload("salvoth"));
    r = registered();
    EXPECT_EQ(0U, r.features + r.nodes + r.sensors + r.timer_tasks);
    EXPECT_FALSE(sim_printk_contains("left registered"));
}

TEST_F(SalvothTest, FailedStartsUndoExactlyTheEarlierSteps)
{
    struct Case {
        const char *name;
        u32 call, after;
        int want_load;
        u32 node_unregs, sensor_unregs;
    } cases[] = {
        {"node of device 1", CADWENOR_REGISTER_DEV_NODE, 1, -EIO, 1, 1},
        {"sensor 0 of device 0", CADWENOR_SENSOR_REGISTER, 0, -EIO, 1, 0},
        {"sensor 1 of device 0", CADWENOR_SENSOR_REGISTER, 1, -EIO, 1, 1},
        {"device count", CADWENOR_GET_DEVNUM, 0, -EIO, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ASSERT_EQ(0, inject(c.call, c.after, 1, -EIO));
        EXPECT_EQ(c.want_load, load("salvoth"));
        cadwenor_registered r = registered();
        EXPECT_EQ(0U, r.features + r.nodes + r.sensors + r.timer_tasks);
        EXPECT_EQ(c.node_unregs, cadwenor_test::calls(CADWENOR_UNREGISTER_DEV_NODE));
        EXPECT_EQ(c.sensor_unregs, cadwenor_test::calls(CADWENOR_SENSOR_NODE_UNREGISTER));
        EXPECT_TRUE(sim_printk_contains("memory_init fail."));
    }
    // More devices than the state holds.
    reset();
    cadwenor_test::set_devnum(3);
    EXPECT_EQ(-EINVAL, load("salvoth"));
    EXPECT_TRUE(sim_printk_contains("Device count exceeds 2. (dev_num=3)"));
    // A refused basic-information feature does not fail the load.
    cadwenor_test::set_devnum(2);
    ASSERT_EQ(0, inject(CADWENOR_FEATURE_REGISTER, 1, 1, -EBUSY));
    EXPECT_EQ(0, load("salvoth"));
    EXPECT_EQ(4U, registered().features);  // one basic-information row and the main group
    // The main group is registered last: its refusal does not fail the load.
    reset();
    ASSERT_EQ(0, inject(CADWENOR_FEATURE_REGISTER, 3, 1, -EBUSY));
    EXPECT_EQ(0, load("salvoth"));
    EXPECT_EQ(3U, registered().features);
    EXPECT_EQ(1U, registered().timer_tasks);

    // A refused scan task undoes the notifier, the DDR map, the safety RAS
    // part and the ECC part.
    reset();
    ASSERT_EQ(0, inject(CADWENOR_TIMER_REGISTER, 0, 1, -ENOSPC));
    EXPECT_EQ(-ENOSPC, load("salvoth"));
    EXPECT_TRUE(sim_printk_contains("ram_mng_scan_init failed. (ret=-28)"));
    cadwenor_registered r = registered();
    EXPECT_EQ(0U, r.features + r.nodes + r.sensors + r.timer_tasks);
    EXPECT_EQ(0, hw_regbank_map_count(hw_regbank_find(hw_ddrc_chan_base(0), 4)));
    EXPECT_EQ(0, hw_regbank_map_count(info_[0]));
    EXPECT_EQ(0, load("salvoth"));
}

// ---- DDR controller, bandwidth, profiling ------------------------------------------------------------

// Counter units per ms on every channel and direction that make a given
// rate: with frequency 1000 MHz and 24 channels the maximum is 96000 MB/s.
void set_all_traffic(hw_ddrc *d, u32 chip, u64 per_ms)
{
    for (u32 ch = 0; ch < 24; ch++)
        for (u32 dir = 0; dir < 2; dir++)
            hw_ddrc_set_traffic(d, chip, ch, dir, 0, per_ms);
}

class SalvothDdrTest : public SalvothTest {
protected:
    u32 rate(u32 dev)
    {
        std::vector<u8> in(24, 0);
        put<u32>(in, 0, dev);
        put<u32>(in, 8, 24);
        u32 out = 0xEEEEEEEE;
        EXPECT_EQ(0, feature_call(0x47, nullptr, "app", in.data(), 24, &out, 4));
        return out;
    }
    // Runs the 2 s scan task once more.
    void scan_tick()
    {
        u32 runs = CADWENOR_SYM(cadwenor_timer_runs)();
        for (int i = 0; i < 100 && CADWENOR_SYM(cadwenor_timer_runs)() == runs; i++)
            sim_time_advance_ms(100);
        sim_run_pending();
    }
};

TEST_F(SalvothDdrTest, BandwidthRateFollowsTheCounterTraffic)
{
    CADWENOR_SYM(cadwenor_set_lp_freq)(0, 1000);
    CADWENOR_SYM(cadwenor_set_lp_freq)(1, 1000);
    ASSERT_EQ(0, load());
    scan_tick();
    EXPECT_EQ(0U, rate(0));  // no traffic
    set_all_traffic(ddrc_, 0, 65536);
    scan_tick();
    EXPECT_EQ(50U, rate(0));
    // Above 100 % the device's previous rate stands; device 1 has its own.
    set_all_traffic(ddrc_, 0, 3 * 65536);
    set_all_traffic(ddrc_, 1, 3 * 65536);
    scan_tick();
    EXPECT_EQ(50U, rate(0));
    EXPECT_EQ(0U, rate(1));
    set_all_traffic(ddrc_, 0, 65536 / 2);
    for (int i = 0; i < 3; i++) {  // measurements across second boundaries
        scan_tick();
        EXPECT_EQ(25U, rate(0));
    }

    std::vector<u8> in(24, 0);
    u32 out;
    put<u32>(in, 0, 4);
    EXPECT_EQ(-EINVAL, feature_call(0x47, nullptr, "app", in.data(), 24, &out, 4));
    EXPECT_EQ(-EINVAL, feature_call(0x47, nullptr, "app", in.data(), 20, &out, 4));
}

TEST_F(SalvothDdrTest, FailingScansBackOffOneTwoFourTicksAndASuccessResets)
{
    ASSERT_EQ(0, load());
    ASSERT_EQ(0, inject(CADWENOR_GET_ECC_STATISTICS, 0, 1000, -EIO));
    std::vector<u32> calls;
    for (int t = 0; t < 11; t++) {
        u32 before = cadwenor_test::calls(CADWENOR_GET_ECC_STATISTICS);
        scan_tick();
        calls.push_back(cadwenor_test::calls(CADWENOR_GET_ECC_STATISTICS) - before);
    }
    // Two devices: both fail, wait 1, 2, then 4 ticks.
    EXPECT_EQ((std::vector<u32>{2, 0, 2, 0, 0, 2, 0, 0, 0, 0, 2}), calls);
    cadwenor_test::clear_faults();
    CADWENOR_SYM(cadwenor_set_ecc_statistics)(1, 0, 5, 9);
    for (int t = 0; t < 9; t++)
        scan_tick();
    u32 before = cadwenor_test::calls(CADWENOR_GET_ECC_STATISTICS);
    scan_tick();
    EXPECT_EQ(2U, cadwenor_test::calls(CADWENOR_GET_ECC_STATISTICS) - before);  // reset: every tick again
    // The query's record: the counts at 16 and 20, zeros at 8 and 12.
    u32 q[6] = {1, 0, 0, 0, 0, 0}, a[6] = {};
    ASSERT_EQ(0, feature_call(0x1f, nullptr, "app", q, 24, a, 24));
    EXPECT_EQ((std::vector<u32>{1, 0, 0, 0, 5, 9}), std::vector<u32>(a, a + 6));
    q[1] = 1;
    EXPECT_EQ(-EINVAL, feature_call(0x1f, nullptr, "app", q, 24, a, 24));
    EXPECT_TRUE(sim_printk_contains("Get ecc static handle struct failed. (dev_id=1)"));
    q[1] = 0;
    EXPECT_EQ(-EINVAL, feature_call(0x1f, nullptr, "app", q, 24, a, 16));
    EXPECT_TRUE(sim_printk_contains("Invalid parameter. (out_len=16)"));
    q[0] = 4;
    EXPECT_EQ(-EINVAL, feature_call(0x1f, nullptr, "app", q, 24, a, 24));
}

TEST_F(SalvothDdrTest, DeviceInformationGivesTheFrequencyAndRefusesOtherCommands)
{
    CADWENOR_SYM(cadwenor_set_lp_freq)(1, 3200);
    ASSERT_EQ(0, load());
    u32 freq = 0, out = 7;
    sim_user_map(&freq, sizeof(freq));
    std::vector<u8> in(24, 0);
    put<u32>(in, 0, 1);
    put<u32>(in, 4, 6);
    put<u64>(in, 8, (u64)(uintptr_t)&freq);
    put<u32>(in, 16, 4);
    ASSERT_EQ(0, feature_call(0x6003f, "main_cmd=0x9", "app", in.data(), 24, &out, 4));
    EXPECT_EQ(3200U, freq);
    EXPECT_EQ(0U, out);
    put<u32>(in, 4, 7);
    EXPECT_EQ(-EOPNOTSUPP, feature_call(0x6003f, "main_cmd=0x9", "app", in.data(), 24, &out, 4));
    put<u32>(in, 4, 6);
    put<u64>(in, 8, 0);
    EXPECT_EQ(-EINVAL, feature_call(0x6003f, "main_cmd=0x9", "app", in.data(), 24, &out, 4));
    // Only the filtered request reaches it.
    EXPECT_EQ(-EOPNOTSUPP, feature_call(0x6003f, "main_cmd=0x3", "app", in.data(), 24, &out, 4));
}

TEST_F(SalvothDdrTest, AResumeSwitchesTheStatisticsOnAgain)
{
    CADWENOR_SYM(cadwenor_set_lp_freq)(0, 1000);
    ASSERT_EQ(0, load());
    scan_tick();
    u32 w = hw_ddrc_ctrl_writes(ddrc_, 0, 3);
    EXPECT_EQ(2U, w);  // stop, then start
    scan_tick();
    EXPECT_EQ(w, hw_ddrc_ctrl_writes(ddrc_, 0, 3));  // switched on once
    sim_pm_notify(PM_POST_SUSPEND);
    scan_tick();
    EXPECT_EQ(w + 2, hw_ddrc_ctrl_writes(ddrc_, 0, 3));
    sim_pm_notify(PM_SUSPEND_PREPARE);
    scan_tick();
    EXPECT_EQ(w + 2, hw_ddrc_ctrl_writes(ddrc_, 0, 3));
}

TEST_F(SalvothDdrTest, AChannelMaskLimitsTheMappedWindows)
{
    hw_ddrc_destroy(ddrc_);
    ddrc_ = hw_ddrc_create(4, 0x000fff, ktime_get_ns);
    ASSERT_NE(nullptr, ddrc_);
    ASSERT_EQ(0, load());
    EXPECT_TRUE(sim_printk_contains("ddr chan_mask: 0xfff"));
    for (u32 chip = 0; chip < 4; chip++) {
        EXPECT_EQ(1, hw_regbank_map_count(hw_regbank_find(hw_ddrc_chan_base(11) + ((u64)chip << 39), 4)));
        EXPECT_EQ(0, hw_regbank_map_count(hw_regbank_find(hw_ddrc_chan_base(12) + ((u64)chip << 39), 4)));
    }
    ASSERT_EQ(0, unload());
    EXPECT_EQ(0, hw_regbank_map_count(hw_regbank_find(hw_ddrc_chan_base(0), 4)));
}

struct ProfArg {
    u32 dev_id;
    u32 reserved0;
    u32 *cfg;
    u32 cfg_size;
    u32 reserved1;
    u8 *buf;
    u32 buf_len;
};

class SalvothProfTest : public SalvothDdrTest {
protected:
    void SetUp() override
    {
        SalvothDdrTest::SetUp();
        ASSERT_EQ(0, load());
        init = cadwenor_test::sym<int (*)(ProfArg *)>("memory_ddr_prof_init_user_cfg");
        sample = cadwenor_test::sym<int (*)(ProfArg *)>("memory_ddr_prof_sample");
        ASSERT_NE(nullptr, init);
        ASSERT_NE(nullptr, sample);
    }
    int configure(u32 dev, std::vector<u32> words)
    {
        ProfArg a{dev, 0, words.data(), (u32)(4 * words.size()), 0, nullptr, 0};
        return init(&a);
    }
    int take(u32 dev, std::vector<u8> &buf)
    {
        ProfArg a{dev, 0, nullptr, 0, 0, buf.data(), (u32)buf.size()};
        return sample(&a);
    }
    int (*init)(ProfArg *) = nullptr;
    int (*sample)(ProfArg *) = nullptr;
};

TEST_F(SalvothProfTest, SamplesWriteOneRecordPerChannelAndDirection)
{
    set_all_traffic(ddrc_, 0, 10);
    hw_ddrc_set_traffic(ddrc_, 0, 2, 1, 0, 30);
    ASSERT_EQ(0, configure(0, {100, 0xffffffff, 2, 0, 1}));
    sim_time_advance_ms(50);
    std::vector<u8> buf(961, 0);
    EXPECT_EQ(960, take(0, buf));
    EXPECT_FALSE(sim_printk_contains("Buffer is overflow."));
    EXPECT_EQ(0U, get<u32>(buf, 8));           // read records first
    EXPECT_EQ(500U, get<u32>(buf, 4));         // 10 per ms for 50 ms
    EXPECT_EQ(50000U, get<u32>(buf, 0));       // microseconds since the baseline
    EXPECT_EQ(0xffffffffU, get<u32>(buf, 16));
    EXPECT_EQ(1U, get<u32>(buf, 24 * 20 + 8));  // then the write records
    EXPECT_EQ(2U, get<u32>(buf, 26 * 20 + 12));
    EXPECT_EQ(1500U, get<u32>(buf, 26 * 20 + 4));
    std::vector<u8> exact(960, 0);
    EXPECT_EQ(960, take(0, exact));
    EXPECT_TRUE(sim_printk_contains("Buffer is overflow. (dev_id=0)"));
    std::vector<u8> small(110, 0);
    EXPECT_EQ(110, take(0, small));  // five whole records, then no room for a sixth
    EXPECT_EQ(0U, get<u32>(small, 100));
    ASSERT_EQ(0, configure(0, {100, 0xffffffff, 1, 1}));
    std::vector<u8> too_small(47, 0);
    EXPECT_EQ(-EINVAL, take(0, too_small));
}

TEST_F(SalvothProfTest, AMasterFilterDoublesTheRecordsAndIsWrittenToTheChannels)
{
    hw_ddrc_set_traffic(ddrc_, 0, 4, 0, 5, 7);   // master 5
    hw_ddrc_set_traffic(ddrc_, 0, 4, 0, 6, 100); // another master, filtered out
    ASSERT_EQ(0, configure(0, {100, 5, 1, 0}));
    hw_regbank *b = hw_regbank_find(hw_ddrc_chan_base(4), 4);
    EXPECT_EQ((5U << 11) | 0x10000U, hw_regbank_peek32(b, 0x938));
    EXPECT_EQ(0x3f800U, hw_regbank_peek32(b, 0x940));
    sim_time_advance_ms(10);
    std::vector<u8> buf(2000, 0);
    ASSERT_EQ(960, take(0, buf));
    EXPECT_EQ(0xffffffffU, get<u32>(buf, 8 * 20 + 16));
    EXPECT_EQ(5U, get<u32>(buf, 9 * 20 + 16));
    EXPECT_EQ(70U, get<u32>(buf, 8 * 20 + 4));
    EXPECT_EQ(70U, get<u32>(buf, 9 * 20 + 4));

    struct {
        std::vector<u32> words;
        int want;
    } cases[] = {
        {{100, 23, 1, 0}, 0},
        {{100, 24, 1, 0}, -EINVAL},
        {{100, 0xfffffffe, 1, 0}, -EINVAL},
        {{100, 0xffffffff, 1, 0}, 0},
        {{100, 0xffffffff, 3, 0}, -EINVAL},
        {{100, 0xffffffff, 1, 2}, -EINVAL},
        {{100, 0xffffffff, 2, 0}, -EINVAL},  // two events need 20 bytes
        {{100, 0xffffffff, 1, 0, 1}, -EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, configure(0, c.words)) << c.words[1] << " " << c.words[2];
    // The unfiltered configuration left the last filter in the registers.
    EXPECT_EQ((23U << 11) | 0x10000U, hw_regbank_peek32(b, 0x938));
    EXPECT_EQ(-EINVAL, configure(4, {100, 0xffffffff, 1, 0}));
}

TEST_F(SalvothProfTest, AWrappingCounterGivesTheWrappedDifference)
{
    ASSERT_EQ(0, configure(1, {100, 0xffffffff, 1, 0}));
    hw_ddrc_set_counter(ddrc_, 1, 7, 0, 0xfffffff0U);
    std::vector<u8> buf(480, 0);
    ASSERT_EQ(480, take(1, buf));
    hw_ddrc_set_counter(ddrc_, 1, 7, 0, 0x10);
    ASSERT_EQ(480, take(1, buf));
    EXPECT_EQ(0x20U, get<u32>(buf, 7 * 20 + 4));
}

}  // namespace
