// Tests of the media black box over the black-box service stand-in: set-up
// and teardown, the pending-recovery filter, exception dumps and the one
// panic dump, with records and area parsed by a Python struct transcription.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <hw/regbank.h>

#include "kaspind_script.h"
#include "dulvarn.h"
#include "kaspind_bbox.h"
#include "media_fixture.h"
#include "osal.h"
#include "ulvaris.h"

int kaspind_bbox_tmod_init(void);
void kaspind_bbox_tmod_deinit(void);

namespace {

#define K(sym) SIM_EXPORT(sym)

// The bank and the area named to the service both use this address; if they differed, area() would
// read other memory than the black box writes.
constexpr u64 kAreaPhys = 0x7A000000ull;

// What the engine dumps were called with, in call order.
std::vector<std::string> g_calls;

// Adds the text whole or not at all: when it would end past size, neither the area nor *used
// changes. size is an end offset compared with *used, not the room left.
void append(char *area, u32 size, u32 *used, const char *text)
{
    size_t n = strlen(text);
    if (*used + n > size)
        return;
    memcpy(area + *used, text, n);
    *used += (u32)n;
}
// Makes a dump without a core argument. It notes the bare name even if the text does not fit, so
// g_calls shows the call order independently of the space in the area.
#define FULL_DUMP(fn, text)                     \
    void fn(char *area, u32 size, u32 *used)    \
    {                                           \
        g_calls.push_back(text);                \
        append(area, size, used, "<" text ">"); \
    }
// Makes a dump for one core. The note also holds the core and the size limit, so "vpc reg:5:51712"
// means core 5 with the limit at byte 51712.
#define REG_DUMP(fn, text)                                                  \
    void fn(char *area, u32 size, u32 *used, u32 vpu)                       \
    {                                                                       \
        g_calls.push_back(std::string(text) + ":" + std::to_string(vpu) +   \
                          ":" + std::to_string(size));                      \
        append(area, size, used, "<" text ">");                             \
    }
FULL_DUMP(venc_dfx, "venc dfx")
FULL_DUMP(vdec_dfx, "vdec dfx")
FULL_DUMP(vpc_dfx, "vpc dfx")
FULL_DUMP(vdec_full, "vdec full")
FULL_DUMP(venc_full, "venc full")
FULL_DUMP(jpegd_full, "jpegd full")
FULL_DUMP(jpege_full, "jpege full")
FULL_DUMP(vpc_full, "vpc full")
REG_DUMP(venc_reg, "venc reg")
REG_DUMP(jpege_reg, "jpege reg")
REG_DUMP(vdec_reg, "vdec reg")
REG_DUMP(jpegd_reg, "jpegd reg")
REG_DUMP(vpc_reg, "vpc reg")
REG_DUMP(vpc_extra, "vpc extra")

class BboxTest : public mediatest::MediaTest {
protected:
    void SetUp() override
    {
        // g_calls is global and outlives a test, so the notes of the test before have to go.
        g_calls.clear();
        mediatest::MediaTest::SetUp();
        gate_all(7);
        ASSERT_EQ(sim_module_load("kaspind_bbox_tmod"), 0);
        loaded_.push_back("kaspind_bbox_tmod");
    }
    void TearDown() override
    {
        // The black box's teardown is called through an export of the frame module, so it has to
        // run before the base class takes the kernel state down.
        if (inited_)
            K(kaspind_bbox_tmod_deinit)();
        mediatest::MediaTest::TearDown();  // the kernel's reset also drops the bank
        // Checked last so that a bug raised during either teardown also fails the test.
        EXPECT_EQ(simtest::g_bugs, 0);
    }
    // Set-up over an area of `len` bytes that the test can read.
    void init(u32 len = 256 * 1024)
    {
        // The bank has to exist before the set-up runs, because the set-up maps this range.
        bank_ = hw_regbank_create("dvpp_bbox", kAreaPhys, len);
        ASSERT_NE(bank_, nullptr);
        K(dulvarn_test_set_area)(kAreaPhys, len);
        ASSERT_EQ(K(kaspind_bbox_tmod_init)(), 0);
        // Set only after a successful set-up. A failed ASSERT above leaves just this helper, and
        // TearDown() must then not tear down what never came up.
        inited_ = true;
    }
    void deinit()
    {
        K(kaspind_bbox_tmod_deinit)();
        inited_ = false;
    }
    void register_all()
    {
        // VPC is the one engine here with a third dump, vpc_extra; the others pass nullptr for it.
        // Diagnostics dumps exist for VPC, VDEC and VENC only.
        K(dvpp_comm_register_bbox)(DVPP_JPEGD, jpegd_reg, jpegd_full, nullptr);
        K(dvpp_comm_register_bbox)(DVPP_JPEGE, jpege_reg, jpege_full, nullptr);
        K(dvpp_comm_register_bbox)(DVPP_VPC, vpc_reg, vpc_full, vpc_extra);
        K(dvpp_comm_register_bbox)(DVPP_VDEC, vdec_reg, vdec_full, nullptr);
        K(dvpp_comm_register_bbox)(DVPP_VENC, venc_reg, venc_full, nullptr);
        K(dvpp_comm_register_dfx)(DVPP_VPC, vpc_dfx);
        K(dvpp_comm_register_dfx)(DVPP_VDEC, vdec_dfx);
        K(dvpp_comm_register_dfx)(DVPP_VENC, venc_dfx);
    }
    // Copies n bytes, zeros included, straight from the bank's storage, so the result stays valid
    // as a snapshot while later dumps change the area. off + n must stay within the length given
    // to init().
    std::string area(u32 off, u32 n) const { return std::string((char *)hw_regbank_storage(bank_) + off, n); }
    // Runs the Python check on `bytes` with the arguments after the file.
    static std::string py_check(const std::string &mode, const std::string &bytes, const std::string &args)
    {
        // The file object lives until the command has returned its output, so the script can still
        // open the path.
        KaspindTempBytes file(bytes);
        return kaspind_run_command(std::string("/usr/bin/python3 ") + KASPIND_BBOX_CHECK + " " + mode + " " +
                                   file.path() + " " + args);
    }
    // Collects the ids of the reports the service holds, oldest index first, and their cores if
    // asked. The id sits at byte 4 of a record and the core at byte 24. The check inside is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::vector<u32> reported_ids(std::vector<u32> *cores = nullptr)
    {
        std::vector<u32> ids;
        for (int i = 0; i < K(dulvarn_test_report_count)(); i++) {
            u8 r[BBOX_REPORT_SIZE];
            EXPECT_EQ(K(dulvarn_test_report)(i, r), 0);
            u32 id, core;
            memcpy(&id, r + 4, 4);
            memcpy(&core, r + 24, 4);
            ids.push_back(id);
            if (cores)
                cores->push_back(core);
        }
        return ids;
    }
    struct hw_regbank *bank_ = nullptr;
    bool inited_ = false;
};

TEST_F(BboxTest, SetUpRegistersModuleAndTheExceptionRecords)
{
    init();
    EXPECT_TRUE(K(dulvarn_test_registered)(BBOX_DVPP));
    ASSERT_EQ(K(dulvarn_test_exception_count)(), DVPP_BBOX_EXCEPTION_NUM);
    // The records are joined without separators, so the script has to split them by
    // BBOX_EXCEPTION_RECORD_SIZE.
    std::string recs;
    for (int i = 0; i < DVPP_BBOX_EXCEPTION_NUM; i++) {
        u8 r[BBOX_EXCEPTION_RECORD_SIZE];
        ASSERT_EQ(K(dulvarn_test_exception_record)(i, r), 0);
        recs.append((char *)r, sizeof(r));
    }
    EXPECT_EQ(py_check("exceptions", recs, ""), "ok\n");
    // 262144 is the default 256 * 1024 bytes of init(), as the service passed it on.
    EXPECT_TRUE(sim_printk_contains("g_dvpp_info_in_black_box.log_len = 262144"));
    EXPECT_TRUE(sim_printk_contains("register exception [0x92141004] success"));

    deinit();
    EXPECT_FALSE(K(dulvarn_test_registered)(BBOX_DVPP));
    EXPECT_EQ(K(dulvarn_test_exception_count)(), 0);
    EXPECT_TRUE(sim_printk_contains("unregister exception DVPP_MODID_VENC_RESET_FAIL"));
    EXPECT_TRUE(sim_printk_contains("unregister module BBOX_DVPP"));
    // Teardown must also release the mapping of the area; a count above zero would be a leaked
    // mapping.
    EXPECT_EQ(hw_regbank_map_count(bank_), 0);
}

TEST_F(BboxTest, SetUpFailuresUndoWhatWasDone)
{
    struct Case {
        const char *name;
        int service_err;   // the service refuses the registration
        bool unmappable;   // the area is not memory the kernel can map
        const char *line;
    } cases[] = {
        {"service refuses", -5, false, "black box register dvpp module fail"},
        {"mapping fails", 0, true, "dvpp memory in black box map error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second case could find its lines in the log of the first.
        sim_printk_clear();
        K(dulvarn_test_set_area)(c.unmappable ? 0x7B000000ull : 0, c.unmappable ? 4096 : 0);
        if (c.service_err)
            K(dulvarn_test_fail)(c.service_err, 1);
        // The set-up is called directly, not through init(), so inited_ stays false and TearDown()
        // does not undo a set-up that failed. The result is -1 for both causes; the service's own
        // -5 is not passed up.
        EXPECT_EQ(K(kaspind_bbox_tmod_init)(), -1);
        EXPECT_TRUE(sim_printk_contains(c.line));
        EXPECT_TRUE(sim_printk_contains("register dvpp module fail"));
        // Matters most for the mapping case: the service accepts the module there, so the
        // registration has to be withdrawn again.
        EXPECT_FALSE(K(dulvarn_test_registered)(BBOX_DVPP));
        EXPECT_EQ(K(dulvarn_test_exception_count)(), 0);
        // Nothing is left behind: a report finds no lists.
        K(dvpp_report_black_box)(DVPP_MODID_VPC_RESET_FAIL, 0);
        EXPECT_EQ(K(dulvarn_test_report_count)(), 0);
    }
    // A lock that cannot be made: the ones before it are destroyed.
    sim_printk_clear();
    sim_fail_alloc_after(2);
    EXPECT_EQ(K(kaspind_bbox_tmod_init)(), -1);
    sim_fail_alloc_clear();
    EXPECT_TRUE(sim_printk_contains("init dvpp bbox info lock fail, i = "));
    EXPECT_TRUE(sim_printk_contains("init dvpp bbox code info lock fail."));
    EXPECT_FALSE(K(dulvarn_test_registered)(BBOX_DVPP));
}

TEST_F(BboxTest, RefusedExceptionIsLoggedAndSetUpGoesOn)
{
    K(dulvarn_test_fail_after)(1, 0, 1);  // the module registration goes through
    init();
    EXPECT_TRUE(sim_printk_contains("register exception [0xa6141003] fail"));
    EXPECT_TRUE(sim_printk_contains("register exception DVPP_MODID_VENC_RESET_FAIL fail"));
    // One refused record costs only itself: the set-up still succeeds and the remaining records
    // are registered.
    EXPECT_EQ(K(dulvarn_test_exception_count)(), DVPP_BBOX_EXCEPTION_NUM - 1);
}

// A recovery passes only if the same core has its exception pending, and it uses that pending node
// up. In the fourth case both A reports pass but make one node, the first R takes it and the
// second R finds none, giving A, A, R. An id and its recovery differ in the top hex digit, as
// 0xA6141003 and 0x96141003. Ids that are not recoverable pass each time.
TEST_F(BboxTest, PendingRecoveryFilter)
{
    struct Report {
        u32 id;
        u32 core;
    };
    constexpr u32 A = DVPP_MODID_VPC_RESET_FAIL, R = DVPP_MODID_VPC_RESET_FAIL_RECOVER;
    struct Case {
        const char *name;
        std::vector<Report> reports;
        // The ids expected at the service, in order. Cores are not compared here; a wrong core
        // match shows as a missing or an extra recovery.
        std::vector<u32> passed;
    } cases[] = {
        {"recovery before its exception", {{R, 2}}, {}},
        {"recovery after it, once", {{A, 2}, {R, 2}, {R, 2}}, {A, R}},
        {"recovery on another core", {{A, 2}, {R, 3}}, {A}},
        {"repeated exception keeps one node", {{A, 2}, {A, 2}, {R, 2}, {R, 2}}, {A, A, R}},
        {"cores apart", {{A, 1}, {A, 2}, {R, 2}, {R, 1}}, {A, A, R, R}},
        {"other engines' pairs", {{0x96141003u, 0}, {0xA6141003u, 0}, {0x96141003u, 0}}, {0xA6141003u, 0x96141003u}},
        {"not recoverable", {{0xA6141001u, 4}, {0xA6141001u, 4}}, {0xA6141001u, 0xA6141001u}},
        {"engine bits 0, 6 and 7", {{0xA6140003u, 0}, {0xA6146003u, 0}, {0xA6147003u, 0}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        init();
        // Only the reports added after this point belong to the case, so whatever the service
        // still holds from earlier cases is cut off below.
        std::vector<u32> before = reported_ids();
        for (const Report &r : c.reports)
            K(dvpp_report_black_box)(r.id, r.core);
        std::vector<u32> after = reported_ids();
        EXPECT_EQ(std::vector<u32>(after.begin() + before.size(), after.end()), c.passed);
        // Teardown frees the pending nodes: the next case starts empty.
        deinit();
        // init() creates the bank anew at the same address for each case, so the old one has to go
        // first, after deinit() has dropped its mapping.
        hw_regbank_destroy(bank_);
        bank_ = nullptr;
    }
}

TEST_F(BboxTest, ReportRecordAndRefusedReport)
{
    init();
    sim_printk_clear();
    K(dvpp_report_black_box)(DVPP_MODID_VPC_WATCHDOG_FAIL, 7);
    ASSERT_EQ(K(dulvarn_test_report_count)(), 1);
    u8 r[BBOX_REPORT_SIZE];
    ASSERT_EQ(K(dulvarn_test_report)(0, r), 0);
    u32 w0, id, core;
    u64 sec, usec;
    // The fields are copied out with memcpy since the byte buffer has no alignment for u32 or u64.
    // Seconds start at byte 8, microseconds at byte 16.
    memcpy(&w0, r, 4);
    memcpy(&id, r + 4, 4);
    memcpy(&sec, r + 8, 8);
    memcpy(&usec, r + 16, 8);
    memcpy(&core, r + 24, 4);
    EXPECT_EQ(w0, 0u);
    EXPECT_EQ(id, DVPP_MODID_VPC_WATCHDOG_FAIL);
    EXPECT_EQ(core, 7u);
    // Microseconds count within the second, so a value of a million or more would mean that the
    // time was split wrongly.
    EXPECT_LT(usec, 1000000u);

    // The next report is refused once. The caller gets no result from a report, so the log line is
    // the only sign, and it prints the id in decimal: 0xA6141001 appears as 2786332673.
    K(dulvarn_test_fail)(-5, 1);
    K(dvpp_report_black_box)(0xA6141001u, 0);
    EXPECT_TRUE(sim_printk_contains(("report exception fail. exception_id:" + std::to_string(0xA6141001u)).c_str()));
    // The engine number is the fourth hex digit from the right, here 7, which names no engine.
    K(dvpp_report_black_box)(0xA6147001u, 3);
    EXPECT_TRUE(
        sim_printk_contains(("invalid mod_id:7, code:" + std::to_string(0xA6147001u) + ", vpu_id:3").c_str()));
}

TEST_F(BboxTest, ExceptionDumpWritesHeaderAndCallsTheEngineDump)
{
    // The cases cover each block once with its own register dump, then further ids that lead to
    // block 4 or 2. A null call means that only the header and the record line are written.
    struct Case {
        u32 id;
        u32 block;
        const char *call;  // the engine dump called, with core 5
    } cases[] = {
        {0xA6141003u, 0, "venc reg"},  {0xA6142003u, 1, "jpege reg"}, {0xA6143003u, 2, "vdec reg"},
        {0xA6144003u, 3, "jpegd reg"}, {0xA6145003u, 4, "vpc reg"},   {0xA2145004u, 4, "vpc reg"},
        {0xA2145000u, 4, "vpc extra"}, {0x96145003u, 4, nullptr},     {0xA2143006u, 2, nullptr},
    };
    init();
    register_all();
    for (const Case &c : cases) {
        char hex[16];
        snprintf(hex, sizeof(hex), "0x%x", c.id);
        SCOPED_TRACE(hex);
        g_calls.clear();
        ASSERT_EQ(K(dulvarn_test_request_dump)(BBOX_DVPP, c.id, 0x5A, 5), 0);
        // Blocks follow a 512-byte header, 10240 bytes each: block 2 starts at 512 + 2 * 10240 =
        // 20992.
        u32 off = 512 + c.block * 10240;
        std::string line = std::string("dvpp black box record: excepid[") + hex + "]";
        std::string args = std::to_string(c.block) + " " + hex + " 1000 250 " + std::to_string(off) + " 10240 '" +
                           line + (c.call ? std::string("<") + c.call + ">" : std::string()) + "'";
        EXPECT_EQ(py_check("area", area(0, 256 * 1024), args), "ok\n");
        // The limit counts from the start of the area, not of the block: 10752 for block 0 and
        // 51712 for block 4.
        if (c.call) {
            // The dump is bounded by its block's end.
            std::vector<std::string> want = {std::string(c.call) + ":5:" + std::to_string(off + 10240)};
            EXPECT_EQ(g_calls, want);
        } else {
            EXPECT_TRUE(g_calls.empty());
        }
        // The completion repeats the request: the id at byte 4, the module at byte 8 and the tag
        // 0x5A at byte 9. Bytes 10 to 15 must be zero, and the seconds follow at byte 16.
        u8 done[BBOX_COMPLETION_SIZE];
        ASSERT_EQ(K(dulvarn_test_last_completion)(done), 0);
        u32 w0, id;
        u64 sec;
        memcpy(&w0, done, 4);
        memcpy(&id, done + 4, 4);
        memcpy(&sec, done + 16, 8);
        EXPECT_EQ(w0, 0u);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(done[8], BBOX_DVPP);
        EXPECT_EQ(done[9], 0x5A);
        EXPECT_EQ(std::string((char *)done + 10, 6), std::string(6, '\0'));
        EXPECT_EQ(sec, 1000u);
    }
}

TEST_F(BboxTest, DumpRequestsRefused)
{
    init();
    register_all();
    // Both ids carry a valid engine digit, 1 and 5, and are still refused, so the block comes from
    // a match of the whole id.
    struct Case {
        const char *name;
        u32 id;
        const char *line;
    } cases[] = {
        {"unknown id", 0xA6141007u, "invalid block id:37"},
        {"not an id of the table", 0x12345678u, "invalid block id:37"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_printk_clear();
        g_calls.clear();
        // The request itself returns 0 even when the dump is refused; the refusal shows in the log
        // and in the missing completion.
        ASSERT_EQ(K(dulvarn_test_request_dump)(BBOX_DVPP, c.id, 0, 0), 0);
        EXPECT_TRUE(sim_printk_contains(c.line));
        EXPECT_NE(K(dulvarn_test_last_completion)(nullptr), 0);
        EXPECT_TRUE(g_calls.empty());
        EXPECT_EQ(area(0, 4), std::string(4, '\0'));
    }
}

TEST_F(BboxTest, AreaTooShortForTheBlockIsNeverWritten)
{
    // Block 4 ends at 512 + 5 * 10240: an area one byte short of it, and
    // one that ends before the block starts.
    for (u32 len : {512u + 5 * 10240 - 1, 512u + 4 * 10240 - 1}) {
        SCOPED_TRACE(len);
        init(len);
        register_all();
        sim_printk_clear();
        g_calls.clear();
        ASSERT_EQ(K(dulvarn_test_request_dump)(BBOX_DVPP, DVPP_MODID_VPC_RESET_FAIL, 0, 1), 0);
        // 41472 is where block 4 starts, 512 + 4 * 10240. It is logged for both lengths, though
        // with the longer area the start fits and only the end, 51712, is one byte too far.
        EXPECT_TRUE(sim_printk_contains(" shift size:41472 out of g_dvpp_black_box_vaddr's range"));
        EXPECT_NE(K(dulvarn_test_last_completion)(nullptr), 0);
        EXPECT_TRUE(g_calls.empty());
        // The header must stay zero as well, so the range check has to come before the first
        // write.
        EXPECT_EQ(area(0, len), std::string(len, '\0'));
        // A lower block that fits is dumped.
        ASSERT_EQ(K(dulvarn_test_request_dump)(BBOX_DVPP, DVPP_MODID_JPEGE_RESET_FAIL, 0, 1), 0);
        EXPECT_EQ(K(dulvarn_test_last_completion)(nullptr), 0);
        deinit();
        hw_regbank_destroy(bank_);
        bank_ = nullptr;
    }
}

TEST_F(BboxTest, UnregisteredDumpsAreNotCalled)
{
    init();
    register_all();
    K(dvpp_comm_unregister_bbox)(DVPP_VPC);
    K(dvpp_comm_unregister_dfx)(DVPP_VPC);
    // Engines without a diagnostics dump and indexes past the table are
    // ignored.
    K(dvpp_comm_register_dfx)(DVPP_JPEGD, vpc_dfx);
    // All the dumps offered here are VPC ones, so a registration wrongly accepted would show as a
    // "vpc" note in the search below.
    K(dvpp_comm_register_bbox)(5, vpc_reg, vpc_full, vpc_extra);
    for (u32 id : {0xA6145003u, 0xA2145004u, 0xA2145000u})
        ASSERT_EQ(K(dulvarn_test_request_dump)(BBOX_DVPP, id, 0, 0), 0);
    sim_panic_notify("test");
    for (const std::string &c : g_calls)
        EXPECT_EQ(c.find("vpc"), std::string::npos) << c;
    // Proves that the panic dump did run; otherwise the search above would pass on an empty list.
    EXPECT_FALSE(g_calls.empty());
}

class BboxPanicTest : public BboxTest {};

TEST_F(BboxPanicTest, OnePanicDumpOfEveryEngineAndTheMemoryRecords)
{
    init();
    register_all();
    // Two memory records after the ones the stack made at load: the newest
    // is listed first.
    SIM_EXPORT(osal_mem_record)("bbox_test_alloc", 0x1000, 0x2000, 64, OSAL_MEM_SP_MALLOC);
    SIM_EXPORT(osal_mem_record)("bbox_test_free", 0x1000, 0x2000, 64, OSAL_MEM_SP_FREE);
    EXPECT_EQ(sim_panic_notify("test"), 0);
    // Diagnostics dumps come first, then the full dumps. This order is neither that of
    // register_all() nor that of the block numbers.
    std::vector<std::string> order = {"venc dfx",  "vdec dfx",   "vpc dfx",    "vdec full",
                                      "venc full", "jpegd full", "jpege full", "vpc full"};
    EXPECT_EQ(g_calls, order);
    std::string text;
    for (const std::string &o : order)
        text += "<" + o + ">";
    text += "-------------------------dvpp mem info-----------------------------\n"
            "sp_free in bbox_test_free kva:0000000000001000 uva:0000000000002000\n"
            "sp_malloc in bbox_test_alloc size:64 kva:0000000000001000 uva:0000000000002000\n";
    // The panic dump uses block 0 at offset 512 with 65536 bytes instead of 10240. The dashes
    // stand where the exception test passes the expected time.
    EXPECT_EQ(py_check("area", area(0, 256 * 1024), "0 0xA2141004 - - 512 65536 '" + text + "'"), "ok\n");
    EXPECT_EQ(simtest::g_bugs, 0);  // nothing slept in the notifier

    // Later panic, die and out-of-memory events write nothing.
    std::string before = area(0, 256 * 1024);
    g_calls.clear();
    // The dump is made once per set-up, whichever event comes first, so the first record is not
    // overwritten by the events that follow it.
    sim_panic_notify("again");
    sim_die_notify(1, "oops");
    SIM_EXPORT(quintrel_oom_notify)(0, nullptr);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(area(0, 256 * 1024), before);
}

TEST_F(BboxPanicTest, DieEventDumpsWithoutWaitingForTheTable)
{
    init();
    register_all();
    EXPECT_EQ(sim_die_notify(1, "oops"), 0);
    // Three diagnostics dumps and five full dumps; here the die event is the first one and
    // triggers them.
    EXPECT_EQ(g_calls.size(), 8u);
    EXPECT_EQ(simtest::g_bugs, 0);
}

class BboxPanicChipTest : public BboxTest {
protected:
    // Set in the constructor because SetUp(), which runs after it, brings up the modules that
    // depend on these values.
    BboxPanicChipTest()
    {
        chip_info_ = 0;
        chip_info_alt_ = SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_C, 0);  // chip type 5
        params_["quintrel"] = "os_type=1";
    }
};

TEST_F(BboxPanicChipTest, SmallerBlockOneAfterTheHeaderOnOsTypeOne)
{
    init();
    register_all();
    SIM_EXPORT(quintrel_oom_notify)(0, nullptr);
    EXPECT_EQ(g_calls.size(), 8u);
    // Blocks are 65024 bytes here, so block 1 starts at 512 + 65024 = 65536 and ends at 130560,
    // still inside the area.
    EXPECT_EQ(py_check("area", area(0, 256 * 1024), "1 0xA2141004 - - 65536 65024 '<venc dfx>'"), "ok\n");
    EXPECT_EQ(area(8, 32), std::string(32, '\0'));  // block 0 untouched
}

class BboxCachedTest : public BboxTest {
protected:
    BboxCachedTest() { pre_modules_ = {"nvtest_services"}; }
};

TEST_F(BboxCachedTest, CachedAreaIsWrittenBackAfterADump)
{
    ASSERT_GT(sim_write_file("/sys/module/nvtest_services/parameters/soc_type", "13\n"), 0);
    init();
    unsigned long before = SIM_EXPORT(osal_cache_maintenance_count)();
    // No engine has registered a dump, yet the request completes: the header and the record line
    // need none.
    ASSERT_EQ(K(dulvarn_test_request_dump)(BBOX_DVPP, DVPP_MODID_VDEC_RESET_FAIL, 0, 0), 0);
    // One operation per 64 bytes of the whole area, 262144 / 64 = 4096, although the dump fills
    // only one block; a single block would give 160.
    EXPECT_EQ(SIM_EXPORT(osal_cache_maintenance_count)() - before, 256u * 1024 / 64);
    EXPECT_EQ(K(dulvarn_test_last_completion)(nullptr), 0);
}

}  // namespace
