// Fault records and device management of the picture processor's cores:
// slot 14 records or counts down each fault kind after a task, slot 15
// reads a record out; the device manager's nodes and sensors per core, its
// scans turning pending faults into events, the safety report and, on chip
// type 3, the capacity and frequency operations over the low-power
// manager.
#include <cstdio>
#include <string>

#include "quorlin_fixture.h"
// The stand-ins' headers after the test framework's.
#include "cadwenor_ctl.h"
#include "dfm.h"
#include "lpmfreq.h"

void ulvaris_test_set_chip_type(u32 chip_type);

namespace {

using mediatest::UserProcess;
using quorlintest::QuorlinTest;

// The status record slot 4 makes of an error status word (frame done
// when no error bit outside the ignored ones is set).
vpc_int_status status_of(u32 err)
{
    vpc_int_status s{};
    // The mask covers bits 0, 2 to 7, 14 and 15. So 0x100 clears frame_done, while 0x80 leaves it
    // at 1 and still sets err_bit7, which the tests expect to be recorded as a function fault.
    s.frame_done = (err & ~0xC0FDu) ? 0 : 1;
    s.err_bit0 = err & 1;
    s.err_bit1 = (err >> 1) & 1;
    s.err_bit7 = (err >> 7) & 1;
    s.err_bit8 = (err >> 8) & 1;
    s.err_bit9 = (err >> 9) & 1;
    s.err_bit10 = (err >> 10) & 1;
    s.err_bit11 = (err >> 11) & 1;
    s.err_bit12 = (err >> 12) & 1;
    s.err_bit13 = (err >> 13) & 1;
    // Bits 16 and up travel as one number: 0x10000 gives 1 and 0x80003900 gives 0x8000. Any
    // nonzero value here is expected to record kind 1.
    s.err_high = err >> 16;
    s.err_word = err;
    return s;
}

// Base fixture: task() feeds slot 14, info() and status() read back through slot 15, and events()
// flattens a scan's record for comparison. Derived fixtures adjust the members in their
// constructors, which run before SetUp.
class QuorlinRas : public QuorlinTest {
protected:
    QuorlinRas()
    {
        // The registration test counts on this number: three nodes, and two sensors for each of
        // them.
        per_chip_ = 3;
        pre_modules_.push_back("cadwenor");
        pre_modules_.push_back("lpmfreq");
    }
    void SetUp() override
    {
        QuorlinTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the load below would run on a half-built stack.
        if (HasFatalFailure())
            return;
        if (load_now_) {
            ASSERT_EQ(load_quorlin(), 0) << log_text();
        }
    }
    // Runs one finished task past slot 14. An error word of 0 is a clean task, and it is not
    // neutral: it moves the core's pending kinds one step towards recovery.
    void task(u32 core, u32 err)
    {
        vpc_int_status s = status_of(err);
        EXPECT_EQ(QSLOT(VPC_UPDATE_RAS_STATUS, vpc_drv_update_vpu_ras_status)(core, &s), 0);
    }
    // The record starts zeroed and the check does not stop the test, so a refused read shows up as
    // a reported failure and not as stray stack contents.
    vpc_ras_fault_info info(u32 core, u32 kind)
    {
        vpc_ras_fault_info i{};
        EXPECT_EQ(QSLOT(VPC_GET_RAS_FAULT_INFO, vpc_drv_get_ras_fault_info)(core, kind, &i), 0);
        return i;
    }
    u32 status(u32 core, u32 kind) { return info(core, kind).status; }
    // Gives the events in the order the scan queued them, so comparisons check order as well as
    // content. The loop is bounded by the array size too, so an oversized event_count cannot lead
    // it past sensor_data.
    static std::vector<std::pair<u32, std::string>> events(const dms_sensor_event_data &d)
    {
        std::vector<std::pair<u32, std::string>> v;
        for (u32 i = 0; i < d.event_count && i < DMS_MAX_EVENT_NUM; i++)
            v.push_back({d.sensor_data[i].event_id, cadwenor_test::event_text(d.sensor_data[i])});
        return v;
    }
    // Set to false in a derived constructor when a test or fixture must do something between
    // loading the stack and loading the hardware module.
    bool load_now_ = true;
};

TEST_F(QuorlinRas, ACrcFaultTwiceThenFiveCleanTasksCountsDown)
{
    task(1, 0x2000);
    task(1, 0x2000);
    vpc_ras_fault_info i = info(1, VPC_RAS_CRC);
    EXPECT_EQ(i.occur_count, 2u);
    EXPECT_EQ(i.occur_count_before_recover, 2u);
    // A repeated fault sets the countdown back to 5 and does not add to it: two faults give 5, not
    // 10.
    EXPECT_EQ(i.status, 5u);
    EXPECT_EQ(i.rate_point, 3u);
    EXPECT_EQ(i.dot, 0u);
    EXPECT_EQ(i.fault_code, 0x80DD8C01u);
    EXPECT_STREQ(i.name, "CRC Error in VPC");
    // Clean tasks take the status 5, 4, 3, 2, 1, 0, so the fifth one completes the recovery.
    for (u32 want : {4u, 3u, 2u, 1u, 0u}) {
        task(1, 0);
        EXPECT_EQ(status(1, VPC_RAS_CRC), want);
    }
    EXPECT_EQ(info(1, VPC_RAS_CRC).occur_count, 2u) << "counts outlive the recovery";
    // After the recovery the count before recovery starts again.
    task(1, 0x2000);
    // The total runs on from 2 to 3, while the count before recovery restarts at 1 because the
    // status had reached 0 in between.
    EXPECT_EQ(info(1, VPC_RAS_CRC).occur_count, 3u);
    EXPECT_EQ(info(1, VPC_RAS_CRC).occur_count_before_recover, 1u);
    EXPECT_EQ(status(0, VPC_RAS_CRC), 0u) << "another core's record is untouched";
}

// The cases share one core, so each starts from what the earlier ones left. After 0x2000 the
// statuses of kinds 0, 1, 2, 3 and 5 are 1, 2, 3, 4 and 5; the last word then sets those five to 5
// together.
TEST_F(QuorlinRas, EachErrorBitRecordsItsKindAndCountsTheOthersDown)
{
    struct {
        u32 err;
        u32 kinds;  // bit k: kind k recorded
    } cases[] = {
        {0x4, 0},            // an ignored bit records nothing
        {0x100, 1u << 0},    {0x200, 1u << 0}, {0x2, 1u << 0}, {0x80, 1u << 0}, {0x400, 1u << 0},
        {0x10000, 1u << 1},  {0x800, 1u << 2}, {0x1000, 1u << 3}, {0x2000, 1u << 5},
        {0x80003900, (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 5)},
    };
    u32 core = 2;
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "error word 0x" << k.err);
        // Taken before the task, since the expected value of a kind that is not recorded depends
        // on where its countdown stood.
        u32 before[VPC_RAS_KINDS];
        for (u32 kind = 0; kind < VPC_RAS_KINDS; kind++)
            before[kind] = status(core, kind);
        task(core, k.err);
        for (u32 kind = 0; kind < VPC_RAS_KINDS; kind++) {
            // A recorded kind goes to 5 and a pending one drops by one. The test for zero keeps
            // the unsigned subtraction from wrapping when nothing is pending.
            u32 want = (k.kinds >> kind) & 1 ? 5u : before[kind] ? before[kind] - 1 : 0u;
            EXPECT_EQ(status(core, kind), want) << "kind " << kind;
            if ((k.kinds >> kind) & 1) {
                // The whole error word is kept for a recorded kind, not just the bits that
                // selected it: 0x80003900 is stored under five kinds.
                EXPECT_EQ(SIM_EXPORT(vpc_get_state_reg_val)(core, kind), k.err);
            }
        }
    }
    EXPECT_EQ(status(core, VPC_RAS_PARITY), 0u) << "the task path never records parity";
}

// Also pins which subtype wins when several bits are set: 0x300 has bits 8 and 9 and is named
// after bit 8, and 0x402 has bits 1 and 10 and is named after bit 1.
TEST_F(QuorlinRas, TheFaultLineNamesItsSubtypeAndIsRateLimited)
{
    struct {
        u32 err;
        const char *subtype;
    } cases[] = {{0x300, "cvdr_axi_wr_resp_err"}, {0x200, "cvdr_axi_rd_resp_err"}, {0x402, "rdma_axi_rd_resp_err"},
                 {0x400, "s2p_even_width_err"},   {0x80, "cvdr_axi_wr_full"}};
    // Cores past the limited number have no limiter instance: every
    // occurrence is logged there.
    u32 core = 10;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.subtype);
        sim_printk_clear();
        // The core number advances with every case, from 10 to 14, so each fault is the first on
        // its core and the counts of one case cannot affect the next.
        task(core, k.err);
        char want[160];
        snprintf(want, sizeof(want), "vpc_%u occur Function Error in VPC fault, fault code:0x80dd8000, %s:%#x", core,
                 k.subtype, k.err);
        EXPECT_NE(log_text().find(want), std::string::npos) << log_text();
        core++;
    }
    // A core of the module has its limiter: a second occurrence within
    // the window is counted but not logged again.
    sim_printk_clear();
    task(0, 0x100);
    EXPECT_NE(log_text().find("vpc_0 occur Function Error in VPC fault"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("occur_count:1 occur_count_before_recover:1."), std::string::npos) << log_text();
    // Emptied between the two faults, as otherwise the line logged for the first would still be
    // found and the absence checked below would mean nothing.
    sim_printk_clear();
    task(0, 0x100);
    EXPECT_EQ(log_text().find("occur Function Error"), std::string::npos) << log_text();
    EXPECT_EQ(info(0, VPC_RAS_FUNC).occur_count, 2u);
}

// Valid indexes are cores 0 to 23 and kinds 0 to 5. The pair (23, 5) is the last accepted one,
// next to the refused 24 and 6.
TEST_F(QuorlinRas, SlotFifteenAndTheAccessorsRefuseBadIndexes)
{
    auto get = QSLOT(VPC_GET_RAS_FAULT_INFO, vpc_drv_get_ras_fault_info);
    vpc_ras_fault_info i{};
    EXPECT_EQ(get(24, 0, &i), -1);
    EXPECT_EQ(get(0, 6, &i), -1);
    EXPECT_EQ(get(0, 0, nullptr), -1);
    EXPECT_EQ(get(23, 5, &i), 0);
    // The report flag is 0 or 1 in the calls below, so 2 tells a refused index apart from either
    // state.
    EXPECT_EQ(SIM_EXPORT(vpc_get_vpu_ras_is_report)(24, 0), 2u);
    EXPECT_NE(log_text().find("vpu_id (24) or err_id (0) is wrong"), std::string::npos);
    SIM_EXPORT(vpc_set_vpu_ras_is_report)(3, 2);
    EXPECT_EQ(SIM_EXPORT(vpc_get_vpu_ras_is_report)(3, 2), 1u);
    SIM_EXPORT(vpc_clear_vpu_ras_is_report)(3, 2);
    EXPECT_EQ(SIM_EXPORT(vpc_get_vpu_ras_is_report)(3, 2), 0u);
    SIM_EXPORT(vpc_set_vpu_reset_status)(3, 2, 1);
    EXPECT_EQ(SIM_EXPORT(vpc_get_vpu_reset_status)(3, 2), 1u);
    SIM_EXPORT(vpc_set_vpu_reset_status)(30, 2, 1);  // ignored
    // Unlike the report flag, a refused index reads as 0 here, the same answer as a reset status
    // that is not set.
    EXPECT_EQ(SIM_EXPORT(vpc_get_vpu_reset_status)(30, 2), 0u);
    // A null record or a core outside the table changes nothing.
    EXPECT_EQ(QSLOT(VPC_UPDATE_RAS_STATUS, vpc_drv_update_vpu_ras_status)(0, nullptr), 0);
    EXPECT_NE(log_text().find("vpu_status is NULL"), std::string::npos);
    vpc_int_status s = status_of(0x2000);
    // Slot 14 answers 0 even when it refuses its input, so the log line is what shows the refusal;
    // slot 15 returns -1 instead.
    EXPECT_EQ(QSLOT(VPC_UPDATE_RAS_STATUS, vpc_drv_update_vpu_ras_status)(24, &s), 0);
    EXPECT_NE(log_text().find("vpu_id 24 should be smaller than 24"), std::string::npos);
}

TEST_F(QuorlinRas, ATaskEndingOnABusErrorIsRecordedThroughTheChannelLayer)
{
    load("mtest_vpcchan");
    UserProcess p;
    struct file *f = p.open(MTEST_VPC_DEV);
    ASSERT_NE(f, nullptr);
    // The output buffer is mapped process memory, which leaves the input address as the one side
    // of the picture that can fault.
    uint8_t *out = p.alloc(4096);
    vpu_config *rec = (vpu_config *)p.alloc(sizeof(vpu_config));
    // The read faults: nothing is mapped at the input address.
    gray(*rec, 0x10000, (uint64_t)(uintptr_t)out, 64, 16);
    mtest_vpc_result r = run(p, f, rec);
    ASSERT_EQ(r.state, MTEST_VPC_ST_ERROR);
    // The core is taken from the result, so the test does not depend on which one the task was
    // given. The earlier ASSERT on the state keeps a task that did not fail from being looked up.
    vpc_ras_fault_info i = info(r.core, VPC_RAS_FUNC);
    EXPECT_EQ(i.status, 5u);
    EXPECT_EQ(i.occur_count, 1u);
    EXPECT_EQ(SIM_EXPORT(vpc_get_state_reg_val)(r.core, VPC_RAS_FUNC), r.err_word);
    EXPECT_NE(log_text().find("cvdr_axi_rd_resp_err"), std::string::npos) << log_text();
}

// ---------------------------------------------------------------- nodes and scans
TEST_F(QuorlinRas, NodesAndSensorsAreRegisteredPerCoreAndReleasedAtUnload)
{
    cadwenor_registered r = cadwenor_test::registered();
    // One node for each of the three cores; with a fault and a CRC sensor per core that makes 3 x
    // 2 = 6 sensors.
    EXPECT_EQ(r.nodes, 3u);
    EXPECT_EQ(r.sensors, 6u) << "the fault and CRC sensors of each core (no extension sensor on chip type 0)";
    dms_sensor_event_data d{};
    for (const char *n : {"VPC_0", "VPC_1", "VPC_2"}) {
        EXPECT_EQ(cadwenor_test::scan(n, 0xC0, &d), 0) << n;
        EXPECT_EQ(cadwenor_test::scan(n, 0xC6, &d), 0) << n;
        EXPECT_EQ(cadwenor_test::scan(n, 0xC4, &d), -ENOENT) << n;
    }
    EXPECT_EQ(d.event_count, 0u);
    ASSERT_EQ(sim_module_unload("quorlin"), 0);
    // The module was unloaded by hand, so its entry leaves the fixture's list of loaded modules
    // too.
    loaded_.pop_back();
    r = cadwenor_test::registered();
    EXPECT_EQ(r.nodes, 0u);
    EXPECT_EQ(r.sensors, 0u);
}

// The order of the tasks matters. The function fault comes first and four later tasks take it from
// 5 to 1, which is still pending; one more task without it would bring it to 0. Parity is recorded
// by a direct call, since tasks do not raise it.
TEST_F(QuorlinRas, AFaultScanReportsPendingKindsWithTheirErrorWords)
{
    task(1, 0x100);        // function
    task(1, 0x10000);      // configuration (function counted down to 4)
    task(1, 0x800);        // single-bit ECC
    task(1, 0x1000);       // multi-bit ECC
    SIM_EXPORT(vpc_record_ras_fault)(1, VPC_RAS_PARITY, 0x55);
    task(1, 0x2000);       // CRC
    dms_sensor_event_data d{};
    ASSERT_EQ(cadwenor_test::scan("VPC_1", 0xC0, &d), 0);
    // The event ids 0, 3, 7 and 8 are the sensor's own numbering and differ from the fault kinds,
    // so neither can stand in for the other.
    std::vector<std::pair<u32, std::string>> want = {
        {0, "vpc func err : 0x100"}, {3, "vpc conf err : 0x10000"}, {7, "vpc sigecc err : 0x800"},
        {8, "vpc multiecc err : 0x1000"}};
    EXPECT_EQ(events(d), want) << "no parity event on chip type 0";
    dms_sensor_event_data c{};
    ASSERT_EQ(cadwenor_test::scan("VPC_1", 0xC6, &c), 0);
    // The CRC fault arrives through its own sensor, 0xC6, and is absent from the list of 0xC0
    // above.
    EXPECT_EQ(events(c), (std::vector<std::pair<u32, std::string>>{{1, "vpc crc err : 0x2000"}}));
    // Chip type 1 leaves parity out too.
    SIM_EXPORT(ulvaris_test_set_chip_type)(1);
    dms_sensor_event_data e{};
    ASSERT_EQ(cadwenor_test::scan("VPC_1", 0xC0, &e), 0);
    // The same events come back on a second scan, so scanning reports pending faults without
    // consuming them.
    EXPECT_EQ(events(e), want);
    SIM_EXPORT(ulvaris_test_set_chip_type)(0);
    // A core with nothing pending adds no event.
    dms_sensor_event_data n{};
    ASSERT_EQ(cadwenor_test::scan("VPC_0", 0xC0, &n), 0);
    EXPECT_EQ(n.event_count, 0u);
}

// Calls the scan functions directly, because a record that already holds events cannot be
// presented through the manager's own scan.
TEST_F(QuorlinRas, AScanOfAFullRecordOrBadIdsIsRefused)
{
    // The manager's record with events of other sensors already in it
    // (its own scan starts each record empty).
    auto scan = SIM_EXPORT(vpc_ras_falut_event_scan);
    // Gives core 0 something to report, so the unchanged count below comes from the full record
    // and not from an idle core.
    task(0, 0x100);
    dms_sensor_event_data d{};
    d.event_count = 16;
    EXPECT_EQ(scan(0, &d), -22);
    EXPECT_EQ(d.event_count, 16u);
    EXPECT_NE(log_text().find("VPC RAS:event_count [16]should be smaller than 16."), std::string::npos);
    // Fifteen events already there: one more fits, and the walk stops full.
    task(0, 0x10000);
    // Core 0 now has a function and a configuration fault pending but one free place: the count
    // goes from 15 to 16, the second event is left out, and the scan still answers 0.
    d.event_count = 15;
    EXPECT_EQ(scan(0, &d), 0);
    EXPECT_EQ(d.event_count, 16u);
    EXPECT_NE(log_text().find("VPC RAS: event queue is full."), std::string::npos);
    struct {
        // The device id sits in the upper 32 bits and the node id in the lower 32: (2 << 32) | 0
        // is device 2, node 0, and plain 12 is device 0, node 12.
        u64 priv;
        bool null_data;
        const char *line;
    } cases[] = {{(2ull << 32) | 0, false, "VPC RAS: device_id [2] should be smaller than 2."},
                 {12, false, "VPC RAS:node_id [12]should be smaller than 12."},
                 {0, true, "VPC RAS: Null params."}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.line);
        dms_sensor_event_data e{};
        EXPECT_EQ(SIM_EXPORT(vpc_ras_falut_event_scan)(k.priv, k.null_data ? nullptr : &e), -22);
        EXPECT_EQ(SIM_EXPORT(vpc_ras_falut_crc_event_scan)(k.priv, k.null_data ? nullptr : &e), -22);
        EXPECT_NE(log_text().find(k.line), std::string::npos);
    }
    // This scan takes a bare core number. With three cores per chip, 2 is the last accepted one
    // and 3 is refused.
    EXPECT_EQ(SIM_EXPORT(vpc_readback_fault_event_scan)(3, &d), -22);
    EXPECT_NE(log_text().find("invalid vpu id 3."), std::string::npos);
    EXPECT_EQ(SIM_EXPORT(vpc_readback_fault_event_scan)(0, nullptr), -22);
    EXPECT_EQ(SIM_EXPORT(vpc_readback_fault_event_scan)(2, &d), 0);
}

TEST_F(QuorlinRas, TheSafetyReportNotifiesTheSensorAndSendsTheMessage)
{
    cadwenor_test::sym<decltype(&cadwenor_dms_calls_clear)>("cadwenor_dms_calls_clear")();
    // Messages are counted from this baseline, so any sent before the test do not disturb the
    // checks or the reading loop.
    int sils0 = SIM_EXPORT(dfm_test_sils_count)();
    auto report = SIM_EXPORT(vpc_report_safety);
    // A bad node gives -1 and a bad kind -22. Neither call leaves a notification, as the count of
    // three further down shows.
    EXPECT_EQ(report(12, 5, 0), -1);
    EXPECT_EQ(report(0, 6, 0), -22);
    EXPECT_EQ(report(1, VPC_RAS_FUNC, 0x1FF), 0) << "kinds 0 and 1 only notify";
    EXPECT_EQ(SIM_EXPORT(dfm_test_sils_count)(), sils0);
    // The error word is longer than the byte that carries it: 0x1AB arrives as 0xAB, the 171 at
    // the end of the first unpacked line.
    EXPECT_EQ(report(1, VPC_RAS_CRC, 0x1AB), 0);
    EXPECT_EQ(report(0, VPC_RAS_SIG_ECC, 0x7), 0);
    auto ncount = cadwenor_test::sym<decltype(&cadwenor_dms_call_count)>("cadwenor_dms_call_count");
    auto nget = cadwenor_test::sym<decltype(&cadwenor_dms_call_get)>("cadwenor_dms_call_get");
    ASSERT_EQ(ncount(CADWENOR_DMS_SENSOR_NOTIFY), 3u);
    const u8 want_sensor[3] = {0xC0, 0xC6, 0xC0};
    const char *want_name[3] = {"VPC_1", "VPC_1", "VPC_0"};
    for (u32 n = 0; n < 3; n++) {
        cadwenor_dms_call c{};
        ASSERT_EQ(nget(CADWENOR_DMS_SENSOR_NOTIFY, n, &c), 0);
        EXPECT_EQ(c.arg, 0u);
        // Byte 0 of the captured call holds the sensor type, and the node's name starts right
        // after it as a terminated string.
        EXPECT_EQ(c.rec[0], want_sensor[n]) << n;
        EXPECT_STREQ((const char *)c.rec + 1, want_name[n]) << n;
    }
    ASSERT_EQ(SIM_EXPORT(dfm_test_sils_count)(), sils0 + 2);
    // The messages as the safety island unpacks them.
    std::string hex;
    for (int n = sils0; n < sils0 + 2; n++) {
        u32 kind = 0;
        u8 msg[24] = {};
        ASSERT_EQ(SIM_EXPORT(dfm_test_sils_get)(n, &kind, msg), 0);
        EXPECT_EQ(kind, 1u);
        // Two hex digits per byte, one message per line, so the binary data passes through the
        // tool's standard input as plain text.
        for (u8 b : msg) {
            char x[3];
            snprintf(x, sizeof(x), "%02x", b);
            hex += x;
        }
        hex += "\n";
    }
    // The format spans 12 + 2 + 2 + 6 + 2 = 24 bytes, the size of msg. The leading '<' fixes
    // little-endian order and turns off padding, so a moved or resized field changes the printed
    // numbers.
    const char *py =
        "import struct,sys\n"
        "for line in sys.stdin.read().split():\n"
        "    f = struct.unpack('<3IBBHBBBBBB2x', bytes.fromhex(line))\n"
        "    print(' '.join(str(v) for v in f))\n";
    mediatest::ToolResult t = mediatest::run_tool({"/usr/bin/python3", "-c", py}, hex);
    ASSERT_EQ(t.status, 0) << t.err;
    // Core 1 (global id 1): 9 1 9; CRC severity 0xC6 (198), event type 1.
    // Core 0 (global id 0): 9 1 8; single-bit ECC severity 0xC0, type 7.
    EXPECT_EQ(t.out, "9 1 9 110 198 1 0 1 110 1 2 171\n9 1 8 110 192 7 0 0 110 0 2 7\n");
}

// On chip type 0 the table exists but these three operations are null, so a caller has to check a
// pointer before using it.
TEST_F(QuorlinRas, NoFaultServiceOnOtherChipsThanThreeOperations)
{
    const vpc_dms_node_ops *ops = SIM_EXPORT(vpc_hal_get_dms_node_operations)();
    ASSERT_NE(ops, nullptr);
    EXPECT_NE(ops->init, nullptr);
    EXPECT_EQ(ops->get_capacity, nullptr);
    EXPECT_EQ(ops->set_power_info, nullptr);
    EXPECT_EQ(ops->get_power_info, nullptr);
}

// Leaves the hardware module unloaded after SetUp, so a test can arm a registration failure before
// the load.
class QuorlinRasSteps : public QuorlinRas {
protected:
    QuorlinRasSteps() { load_now_ = false; }
};

TEST_F(QuorlinRasSteps, ARefusedRegistrationLeavesNothingRegistered)
{
    struct {
        // How many calls of that kind succeed before one is refused. Each core registers two
        // sensors, so after 3 the fourth call fails, which is core 1's second; for nodes, after 2
        // means core 2.
        u32 call, after;
        const char *line;
    } cases[] = {
        {CADWENOR_REGISTER_DEV_NODE, 0, "Register vpc dev node to dms failed. dev_id:0 core_id:0 ret:-12"},
        {CADWENOR_REGISTER_DEV_NODE, 2, "Register vpc dev node to dms failed. dev_id:0 core_id:2 ret:-12"},
        {CADWENOR_SENSOR_REGISTER, 0, "Register vpc sensor to dms failed. dev_id:0 core_id:0 ret:-12"},
        {CADWENOR_SENSOR_REGISTER, 3, "Register vpc sensor to dms failed. dev_id:0 core_id:1 ret:-12"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.line);
        sim_printk_clear();
        cadwenor_test::inject(k.call, k.after, 1, -ENOMEM);
        EXPECT_NE(load_quorlin(), 0);
        EXPECT_NE(log_text().find(k.line), std::string::npos) << log_text();
        EXPECT_NE(log_text().find("vpc regist dms fail."), std::string::npos);
        // Zero even when the failure came late, so nodes and sensors of cores that had already
        // succeeded are taken back as well.
        cadwenor_registered r = cadwenor_test::registered();
        EXPECT_EQ(r.nodes, 0u);
        EXPECT_EQ(r.sensors, 0u);
        cadwenor_test::clear_faults();
    }
    // A normal load after four failed ones shows that they left nothing behind that would block
    // it.
    ASSERT_EQ(load_quorlin(), 0) << log_text();
    EXPECT_EQ(cadwenor_test::registered().nodes, 3u);
}

// ---------------------------------------------------------------- chip type 2 and 3
class QuorlinRasChip2 : public QuorlinRas {
protected:
    QuorlinRasChip2()
    {
        per_chip_ = 2;
        on_chip_type(2);
    }
};

TEST_F(QuorlinRasChip2, TheExtensionSensorComesFirstAndParityIsReported)
{
    // Two cores with three sensors each, the extension sensor 0xC4 being the third. The total
    // equals that of chip type 0, which has three cores with two.
    EXPECT_EQ(cadwenor_test::registered().sensors, 6u);
    dms_sensor_event_data d{};
    EXPECT_EQ(cadwenor_test::scan("VPC_1", 0xC4, &d), 0);
    EXPECT_EQ(d.event_count, 0u) << "the extension sensor reports nothing";
    SIM_EXPORT(vpc_record_ras_fault)(1, VPC_RAS_PARITY, 0x4);
    ASSERT_EQ(cadwenor_test::scan("VPC_1", 0xC0, &d), 0);
    EXPECT_EQ(events(d), (std::vector<std::pair<u32, std::string>>{{5, "vpc parity err : 0x4"}}));
}

// Splits the load around a change of chip type: the base SetUp brings up the stack as type 2, then
// the type becomes 3, and then the hardware module loads. Changing the type earlier would affect
// the stack, and later would miss the module's load.
class QuorlinRasChip3 : public QuorlinRas {
protected:
    // The stack loads as chip type 2 (the media common module's chip type
    // 3 needs safety blocks this description lacks); the hardware module
    // then loads as chip type 3.
    QuorlinRasChip3()
    {
        per_chip_ = 2;
        on_chip_type(2);
        load_now_ = false;
    }
    void SetUp() override
    {
        QuorlinRas::SetUp();
        if (HasFatalFailure())
            return;
        SIM_EXPORT(ulvaris_test_set_chip_type)(3);
        ASSERT_EQ(load_quorlin(), 0) << log_text();
    }
    // A node record as the device manager hands it back.
    static dms_node node(u32 id, u32 owner = 0, u8 type = VPC_DMS_NODE_TYPE)
    {
        dms_node n{};
        n.node_type = type;
        n.node_id = id;
        // Copied by byte offset, which works whatever the alignment or declared type of the bytes
        // at that place in the node record.
        memcpy((u8 *)&n + VPC_DMS_OWNER_OFF, &owner, 4);
        return n;
    }
};

TEST_F(QuorlinRasChip3, CapacityAndFrequencyGoThroughTheLowPowerManager)
{
    const vpc_dms_node_ops *ops = SIM_EXPORT(vpc_hal_get_dms_node_operations)();
    ASSERT_NE(ops, nullptr);
    ASSERT_NE(ops->get_capacity, nullptr);
    dms_node n0 = node(0);
    u64 cap = 0;
    EXPECT_EQ(ops->get_capacity(&n0, &cap), 0);
    EXPECT_EQ(cap, 2u);
    EXPECT_EQ(ops->get_capacity(&n0, nullptr), -1);
    // The node checks, for all three operations.
    struct {
        dms_node n;
        const char *line;
    } bad[] = {{node(0, 2), "Invalid owner_devid"}, {node(0, 0, 111), "Invalid node type"},
               {node(2), "Invalid node id, (devid=0, node_id=2)."}};
    // A power record is two words, the operation and then the level, 8 bytes in all; the length of
    // 4 tried below is refused.
    u32 buf[2] = {0, 1};
    for (auto &k : bad) {
        SCOPED_TRACE(k.line);
        sim_printk_clear();
        // The same bad node gives -1 from the capacity call but -22 from the two power calls.
        EXPECT_EQ(ops->get_capacity(&k.n, &cap), -1);
        EXPECT_EQ(ops->get_power_info(&k.n, buf, 8), -22);
        EXPECT_EQ(ops->set_power_info(&k.n, buf, 8), -22);
        EXPECT_NE(log_text().find(k.line), std::string::npos) << log_text();
    }
    EXPECT_EQ(ops->get_capacity(nullptr, &cap), -1);
    EXPECT_EQ(ops->get_power_info(&n0, nullptr, 8), -22);
    EXPECT_EQ(ops->get_power_info(&n0, buf, 4), -22);

    // The first read asks the low-power manager, later ones remember.
    ASSERT_EQ(SIM_EXPORT(lpm_freqscaling_handle)(0, VPC_LPM_ENGINE, 1), 0);
    int handled = SIM_EXPORT(lpmfreq_handle_count)();
    // 99 is no level used here, so reading 1 afterwards proves that the call wrote the word.
    u32 out[2] = {0, 99};
    EXPECT_EQ(ops->get_power_info(&n0, out, 8), 0);
    EXPECT_EQ(out[1], 1u);
    // Changes the level behind the driver's back: the manager is now at 0 while the driver still
    // remembers 1.
    ASSERT_EQ(SIM_EXPORT(lpm_freqscaling_handle)(0, VPC_LPM_ENGINE, 0), 0);
    // Read again because the direct call above went to the manager itself; the later +1 and +2 are
    // to count the driver's requests alone.
    handled = SIM_EXPORT(lpmfreq_handle_count)();
    out[1] = 99;
    EXPECT_EQ(ops->get_power_info(&n0, out, 8), 0);
    EXPECT_EQ(out[1], 1u) << "the remembered level";

    // Writes: a level other than the remembered one goes to the
    // low-power manager and switches the time-out table.
    u32 t0 = SIM_EXPORT(vpc_calc_time_out)(1920, 1080);
    // Level 0 is what the manager already has, yet the request is sent, since the driver compares
    // with its own remembered 1.
    u32 w[2] = {0, 0};
    EXPECT_EQ(ops->set_power_info(&n0, w, 8), 0);
    EXPECT_EQ(SIM_EXPORT(lpmfreq_handle_count)(), handled + 1);
    EXPECT_EQ(SIM_EXPORT(vpc_calc_time_out)(1920, 1080), t0);
    w[1] = 1;
    EXPECT_EQ(ops->set_power_info(&n0, w, 8), 0);
    EXPECT_EQ(SIM_EXPORT(lpmfreq_handle_count)(), handled + 2);
    u32 gear = 9;
    ASSERT_EQ(SIM_EXPORT(lpm_freqscaling_get_curr_freq_gear)(0, VPC_LPM_ENGINE, &gear), 0);
    EXPECT_EQ(gear, 1u);
    u32 t1 = SIM_EXPORT(vpc_calc_time_out)(1920, 1080);
    EXPECT_NE(t1, t0) << "the level-1 table";
    // The same level again does not reach the manager.
    EXPECT_EQ(ops->set_power_info(&n0, w, 8), 0);
    EXPECT_EQ(SIM_EXPORT(lpmfreq_handle_count)(), handled + 2);
    // Levels the time-out table does not know are refused before the
    // clock changes; so are a bad operation and a bad level.
    struct {
        u32 op, level;
        const char *line;
    } refused[] = {{0, 2, "Invalid freqs level, (level=2)."},
                   {0, 3, "Invalid freqs level, (level=3)."},
                   {0, 4, "Invalid freqs level, (level=4)."},
                   {1, 0, "Invalid op_type, (op_type=1)."}};
    for (const auto &k : refused) {
        SCOPED_TRACE(k.line);
        u32 b[2] = {k.op, k.level};
        EXPECT_EQ(ops->set_power_info(&n0, b, 8), -22);
        EXPECT_NE(log_text().find(k.line), std::string::npos);
    }
    EXPECT_EQ(SIM_EXPORT(lpmfreq_handle_count)(), handled + 2);
    ASSERT_EQ(SIM_EXPORT(lpm_freqscaling_get_curr_freq_gear)(0, VPC_LPM_ENGINE, &gear), 0);
    EXPECT_EQ(gear, 1u) << "the clock is as it was";
    // An unchanged time-out shows that the refused levels did not switch the table either, so
    // clock, table and remembered level still agree on 1.
    EXPECT_EQ(SIM_EXPORT(vpc_calc_time_out)(1920, 1080), t1);
    out[1] = 99;
    EXPECT_EQ(ops->get_power_info(&n0, out, 8), 0);
    EXPECT_EQ(out[1], 1u) << "the remembered level is unchanged";
    // A refusal of the low-power manager is returned and changes nothing.
    SIM_EXPORT(lpmfreq_fail_next)(-5, 1);
    // Aims at a real change from 1 to 0, because repeating level 1 would be answered without
    // reaching the manager and its armed failure.
    w[1] = 0;
    EXPECT_EQ(ops->set_power_info(&n0, w, 8), -5);
    EXPECT_EQ(ops->get_power_info(&n0, out, 8), 0);
    EXPECT_EQ(out[1], 1u);
    EXPECT_EQ(SIM_EXPORT(vpc_calc_time_out)(1920, 1080), t1);
    // The same request now succeeds and brings back the level 0 time-out. Had the failed attempt
    // been remembered as 0, this one would have been skipped as unchanged and the table would have
    // stayed at level 1.
    EXPECT_EQ(ops->set_power_info(&n0, w, 8), 0);
    EXPECT_EQ(SIM_EXPORT(vpc_calc_time_out)(1920, 1080), t0);
}

}  // namespace
