// Fault records of the encoder cores: the error mask and kinds by chip
// type, the countdown over later interrupts, occurrences in a row, the
// time-out kind, read-back bits with their names, and the sensor scans with
// their texts and the 16-event limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vedu_fault.h"

namespace {

// Runs the fault bookkeeping on plain arrays held by the fixture. make() points a vedu_fault_env
// at those arrays, and its callbacks find the fixture again through ctx, so the clock, counter
// updates and log texts all pass through members a test can read. A test feeds in an interrupt
// status or a time-out flag, then looks at the table directly or at the events scan() returns.
// Recorded errors fade as further calls come in, so the number and order of calls in a test are
// part of what it checks.
struct Faults : public ::testing::Test {
    vedu_fault_occur table[VEDU_FAULT_CORES][VEDU_FAULT_KINDS];
    u32 state[VEDU_FAULT_CORES][VEDU_FAULT_KINDS] = {};
    u32 need[VEDU_FAULT_CORES] = {};
    u64 rb[VEDU_FAULT_CORES] = {};
    std::vector<std::string> lines;
    std::vector<std::pair<u32, u32>> dots;
    u64 now = 1000;
    vedu_fault_env env{};
    void SetUp() override { make(0); }
    void make(int chip)
    {
        // The table member has no initializer, so this call must come before any record. It also
        // has to zero the counts, because the case loop expects each count to start from 0 after
        // make().
        vedu_fault_table_init(table);
        memset(state, 0, sizeof(state));
        memset(need, 0, sizeof(need));
        memset(rb, 0, sizeof(rb));
        lines.clear();
        dots.clear();
        // This drops every pointer and callback, so the wiring has to come after it. ctx must be
        // the fixture itself, since the lambdas cast it straight back to Faults.
        env = {};
        env.ctx = this;
        env.chip_type = chip;
        env.table = table;
        env.state_reg = state;
        env.need_reset = need;
        env.read_reg_info = rb;
        env.now_ms = [](void *c) { return static_cast<Faults *>(c)->now; };
        env.dot_update = [](void *c, u32 core, u32 id) { static_cast<Faults *>(c)->dots.push_back({core, id}); };
        env.log = [](void *c, int, const char *t) { static_cast<Faults *>(c)->lines.push_back(t); };
    }
    std::vector<std::string> scan(u32 core)
    {
        // The record starts at zero on each call because a scan appends after the events already
        // counted in it.
        vedu_sensor_data d = {};
        EXPECT_EQ(vedu_int_fault_event_scan(&env, core, &d), 0);
        std::vector<std::string> out;
        // At most 32 bytes of the text are taken, so a text that fills its field needs no
        // terminator.
        for (u32 k = 0; k < d.count; k++)
            out.push_back(std::to_string(d.ev[k].number) + " " + std::string(d.ev[k].desc, strnlen(d.ev[k].desc, 32)));
        return out;
    }
};

TEST_F(Faults, KindsAndResetByChipType)
{
    // Reset and recorded kind are separate results: 0x40 on chip type 5 asks for a reset but
    // records no kind, while 0x20 does both, as PPFD on type 0 and as AXI write on types 5 and 6.
    struct Case {
        int chip;
        u32 status;
        u32 need_reset;
        int kind;  // recorded kind, -1 none
    } cases[] = {
        {0, 0x20, 1, VEDU_KIND_PPFD},      {5, 0x20, 1, VEDU_KIND_AXI_WRITE}, {6, 0x20, 1, VEDU_KIND_AXI_WRITE},
        {0, 0x40, 0, -1},                  {5, 0x40, 1, -1},                  {5, 0x10, 1, VEDU_KIND_AXI_READ},
        {0, 0x10, 0, -1},                  {3, 0x04, 1, VEDU_KIND_BUF_FULL},  {0, 0x01, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.chip) + " " + std::to_string(c.status));
        make(c.chip);
        vedu_update_int_err_record(&env, 2, c.status);
        EXPECT_EQ(vedu_is_need_reset_after_int_proc(&env, 2), c.need_reset);
        // Looks at every kind, so a status counted under a second kind fails too; with kind -1 all
        // counts must be 0.
        for (u32 k = 0; k < VEDU_FAULT_KINDS; k++)
            EXPECT_EQ(table[2][k].occur_count, (int)k == c.kind ? 1u : 0u) << k;
        if (c.kind >= 0) {
            EXPECT_EQ(state[2][c.kind], c.status);
            ASSERT_EQ(dots.size(), 1u);
            EXPECT_EQ(dots[0].second, table[2][c.kind].counter_id);
        }
    }
    make(-1);
    vedu_update_int_err_record(&env, 0, 0x20);
    EXPECT_EQ(lines, std::vector<std::string>{"check function ckfn_sys_get_chip_type fail"});
}

TEST_F(Faults, CountdownOverFiveInterruptsAndOccurrencesInARow)
{
    vedu_update_int_err_record(&env, 1, 0x20);
    EXPECT_EQ(lines.back(), "vedu_1 occur Encode Error in VENC:ppfd dec error fault, timestamp:1000ms occur_count:1 "
                            "occur_count_before_recover:1, int_err:0x20");
    EXPECT_EQ(scan(1), std::vector<std::string>{"0 vedu abnormal : 0x20"});
    for (int k = 1; k <= 4; k++) {
        // Status 0x1 records no error on chip type 0, so it only moves the countdown on. Scanning
        // in between must not use up a step.
        vedu_update_int_err_record(&env, 1, 0x1);
        EXPECT_EQ(scan(1).size(), 1u) << "after " << k << " interrupts without the error";
    }
    vedu_update_int_err_record(&env, 1, 0x1);
    EXPECT_TRUE(scan(1).empty()) << "gone after the fifth";
    // A second occurrence while present: 2 in a row; after decay: 1.
    vedu_update_int_err_record(&env, 1, 0x20);
    vedu_update_int_err_record(&env, 1, 0x20);
    EXPECT_EQ(table[1][VEDU_KIND_PPFD].occur_count_before_recover, 2u);
    for (int k = 0; k < 5; k++)
        vedu_update_int_err_record(&env, 1, 0);
    vedu_update_int_err_record(&env, 1, 0x20);
    EXPECT_EQ(table[1][VEDU_KIND_PPFD].occur_count_before_recover, 1u);
    // The total survives the decay: one occurrence, then two in a row, then one more make 4.
    EXPECT_EQ(table[1][VEDU_KIND_PPFD].occur_count, 4u);
    // Buffer full is counted and logged but never reported.
    vedu_update_int_err_record(&env, 3, 0x4);
    EXPECT_EQ(table[3][VEDU_KIND_BUF_FULL].occur_count, 1u);
    EXPECT_TRUE(scan(3).empty());
}

TEST_F(Faults, TimeoutsBusErrorsAndTheEventLimit)
{
    // Chip type 5 is needed because type 0 records nothing for 0x10.
    make(5);
    EXPECT_EQ(vedu_record_is_timeout(&env, 4, 1), 0u);
    vedu_update_int_err_record(&env, 4, 0x10);
    std::vector<std::string> want = {"10 vedu timeout err", "9 vedu bus err : 0x10"};
    EXPECT_EQ(scan(4), want);
    // The read error is still counting down here, so both bus kinds are present, yet the scan
    // gives a single bus event.
    vedu_update_int_err_record(&env, 4, 0x20);
    want = {"10 vedu timeout err", "9 vedu bus err : 0x20"};
    EXPECT_EQ(scan(4), want) << "the write error wins over the read error";
    // Five calls without a time-out end that kind alone; the bus error stays, so these calls do
    // not move its countdown.
    for (int k = 0; k < 5; k++)
        vedu_record_is_timeout(&env, 4, 0);
    EXPECT_EQ(scan(4), std::vector<std::string>{"9 vedu bus err : 0x20"});
    // A record already holding 16 events takes no more.
    vedu_sensor_data d = {};
    // One slot is left while a time-out and a bus error are both pending: the first fills slot 15,
    // the second finds the record full and is logged, and the scan still returns 0.
    d.count = 15;
    vedu_record_is_timeout(&env, 4, 1);
    EXPECT_EQ(vedu_int_fault_event_scan(&env, 4, &d), 0);
    EXPECT_EQ(d.count, 16u);
    EXPECT_EQ(lines.back(), "venc RAS:event_count [16]should be smaller than 16.");
    EXPECT_EQ(vedu_int_fault_event_scan(&env, 6, &d), -22);
    EXPECT_EQ(vedu_int_fault_event_scan(&env, 0, nullptr), -22);
    EXPECT_EQ(lines.back(), "scan function params check failed.");
}

TEST_F(Faults, ReadBackBits)
{
    // Bit 33 names port 2 and bit 38 port 7, so a port's clamp bit is 31 plus its number.
    vedu_set_read_fault_info(&env, 2, 33, 1, 7);
    EXPECT_EQ(lines.back(), "vedu_2 occur SCHE_PORT2_CLAMP_EN read back fail fault, actucl write in val is 7 "
                            "timestamp:1000ms");
    EXPECT_EQ(check_vedu_readback_is_occur(&env, 2, 33), 1u);
    EXPECT_EQ(is_need_report(&env, 2), 1u);
    vedu_sensor_data d = {};
    // Scanning twice into one record gives two events, because a scan neither clears the bit nor
    // restarts the count.
    EXPECT_EQ(vedu_readback_fault_event_scan(&env, 2, &d), 0);
    EXPECT_EQ(vedu_readback_fault_event_scan(&env, 2, &d), 0);
    EXPECT_EQ(d.count, 2u);
    EXPECT_EQ(d.ev[0].number, 6u);
    EXPECT_EQ(d.ev[0].length, 32u);
    EXPECT_STREQ(d.ev[0].desc, "reg readback err");
    vedu_set_read_fault_info(&env, 2, 33, 0, 0);
    EXPECT_EQ(is_need_report(&env, 2), 0u);
    d = {};
    EXPECT_EQ(vedu_readback_fault_event_scan(&env, 2, &d), 0);
    EXPECT_EQ(d.count, 0u);
    struct Name {
        u32 bit;
        const char *name;
    } names[] = {{0, "SC_AWADDR_EXT"},         {8, "SC_ATS_ARADDR_SRC00"}, {20, "SC_ATS_ARADDR_SRC02"},
                 {25, "SC_ATS_AWADDR_DES02"},  {26, "SC_VENC_ICG_EN"},     {30, "VEDU_BUS_IDLE_REQ"},
                 {38, "SCHE_PORT7_CLAMP_EN"},  {39, "SC_AWUSER_0"},        {53, "SC_AW_TIMEOUT_WINDOW"},
                 {54, ""}};
    for (const Name &n : names)
        EXPECT_STREQ(vedu_reg_name(n.bit), n.name) << n.bit;
    EXPECT_STREQ(table[5][VEDU_KIND_TIMEOUT].name, "VENC Service Timeout:timeout");
    EXPECT_EQ(table[5][VEDU_KIND_TIMEOUT].log_key, 1u);
    EXPECT_EQ(table[5][VEDU_KIND_PPFD].log_key, 2u);
}

}  // namespace
