// Fault record collection: generic error data entries through the error
// source's chains to the per-node-type callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cper_builder.h"

#include <sim/kernel.h>

#include <hw/regbank.h>
#include <linux/kallsyms.h>

#include "umbrast.h"

namespace {
// Keeps what the latest callback saw. The GUID has its own copy because last.sec_type points to
// memory that is valid only during the callback, so tests compare sec_type here and must not
// follow the pointer in last.
struct seen_rec {
    int calls = 0;
    fpdc_fault_record last{};
    std::vector<uint8_t> sec_type;
};
seen_rec g_seen;
void record_cb(struct fpdc_fault_record *r)
{
    g_seen.calls++;
    g_seen.last = *r;
    g_seen.sec_type.assign(r->sec_type, r->sec_type + 16);
}
void other_cb(struct fpdc_fault_record *) {}

// Entry points looked up by name after the module is loaded, not linked, since tests load and
// unload it. The types come from the header's declarations, so the casts in load follow a changed
// signature.
struct fpdc_api {
    decltype(&fpdc_register_fault_notifier) reg;
    decltype(&fpdc_unregister_fault_notifier) unreg;
    decltype(&ras_int_unmask_reg_write) regwrite;
};

class Umbrast : public ::testing::Test {
protected:
    fpdc_api api{};
    // g_seen is global and outlives the fixture object, so it is cleared here along with the
    // simulated kernel.
    void SetUp() override
    {
        sim_reset();
        g_seen = seen_rec();
    }
    void TearDown() override { sim_reset(); }
    void load()
    {
        ASSERT_EQ(0, sim_module_load("umbrast"));
        api.reg = (decltype(api.reg))__symbol_get("fpdc_register_fault_notifier");
        api.unreg = (decltype(api.unreg))__symbol_get("fpdc_unregister_fault_notifier");
        api.regwrite = (decltype(api.regwrite))__symbol_get("ras_int_unmask_reg_write");
        ASSERT_NE(nullptr, api.reg);
    }
    // Gives back the references that __symbol_get took in load, which would otherwise keep the
    // module in use and its unload refused. The pointers in api stay set but must not be called
    // after the unload.
    void unbind()
    {
        __symbol_put("fpdc_register_fault_notifier");
        __symbol_put("fpdc_unregister_fault_notifier");
        __symbol_put("ras_int_unmask_reg_write");
    }
    // Wraps the section in an entry and sends it in. Delivery is expected to return 0 even for a
    // section the collector refuses, so a refusal has to be checked through g_seen.calls and the
    // log.
    void deliver(cper_kind kind, const std::vector<uint8_t> &sec, uint16_t rev = 0x0201)
    {
        std::vector<uint8_t> e = cper_entry(kind, sec, rev);
        ASSERT_EQ(0, sim_ghes_deliver(1, e.data(), e.size()));
    }
};

TEST_F(Umbrast, RegistrationRules)
{
    load();
    // 63 and 215 lie just outside the accepted range and 64 and 214 are its ends. Node type 100 is
    // in range, so its refusal comes from the null callback alone.
    struct {
        u32 node;
        bool func;
        int rc;
    } cases[] = {{63, true, -EINVAL}, {215, true, -EINVAL}, {64, true, 0}, {214, true, 0}, {100, false, -EINVAL}};
    for (auto &c : cases)
        EXPECT_EQ(c.rc, api.reg(c.node, c.func ? record_cb : nullptr)) << c.node;
    EXPECT_TRUE(sim_printk_contains("Invalid node type. (node_type=0x3f)"));
    EXPECT_TRUE(sim_printk_contains("Notify func is NULL. (node_type=0x64)"));
    // A second registration replaces the first without a line.
    sim_printk_clear();
    // Type 64 still holds record_cb from the table above.
    EXPECT_EQ(0, api.reg(64, other_cb));
    EXPECT_FALSE(sim_printk_contains("Register node type successfully"));
    EXPECT_EQ(0, api.unreg(64));
    EXPECT_TRUE(sim_printk_contains("Unregister node type successfully. (node_type=0x40; func=OK)"));
    sim_printk_clear();
    // Unregistering a type that is already free still returns 0 but prints nothing; an
    // out-of-range type is an error.
    EXPECT_EQ(0, api.unreg(64));
    EXPECT_FALSE(sim_printk_contains("Unregister node type"));
    EXPECT_EQ(-EINVAL, api.unreg(63));
}

TEST_F(Umbrast, SectionsReachTheirNodeTypes)
{
    load();
    // Covers the whole consumer range, so a section sent to the wrong node type still reaches
    // record_cb and shows up as a wrong node_type, not as a missing call.
    for (u32 n = 64; n < 215; n++)
        ASSERT_EQ(0, api.reg(n, record_cb));
    // The rows separate the sources of each value. With bits 0x30 a memory section takes its chip
    // from the card (0x0d gives 3, although the node is 7); with 0x20 it takes the node. For
    // processor sections the value from bit 22 of the error information picks the node type: 4
    // gives 81, 5 gives 82 and 1 gives 80. Their chip is the vendor socket when it can be read,
    // otherwise the MPIDR shifted right by 21, so 2 << 21 gives 2. Their raw_len is 40, the head
    // alone, even where the section has 104 bytes.
    struct {
        const char *what;
        cper_kind kind;
        std::vector<uint8_t> sec;
        uint16_t rev;
        u32 node, chip;
        u64 sub;
        u32 raw_len;
    } cases[] = {
        {"memory module 1, card 0x0d", CPER_MEM, cper_mem(0x30, 7, 0x0d, 1), 0x0201, 111, 3, 1, 80},
        {"memory module 65, node", CPER_MEM, cper_mem(0x20, 2, 0x0d, 65), 0x0201, 112, 2, 65, 80},
        {"memory at revision 0x300", CPER_MEM, cper_mem(0x20, 1, 0, 0), 0x0300, 111, 1, 0, 80},
        {"oem2 module 0", CPER_OEM2, cper_oem2(8, 1, 0, 3), 0x0201, 91, 1, 3, 60},
        {"oem2 module 1 sub 0", CPER_OEM2, cper_oem2(8, 0, 1, 0), 0x0201, 120, 0, 0, 60},
        {"oem2 module 1 sub 8", CPER_OEM2, cper_oem2(8, 0, 1, 8), 0x0201, 121, 0, 8, 60},
        {"oem2 module 3", CPER_OEM2, cper_oem2(8, 0, 3, 0), 0x0201, 94, 0, 0, 60},
        {"oem2 module 4", CPER_OEM2, cper_oem2(8, 0, 4, 0), 0x0201, 102, 0, 0, 60},
        {"oem2 module 5 sub 2", CPER_OEM2, cper_oem2(8, 1, 5, 2), 0x0201, 112, 1, 2, 60},
        {"oem2 ts", CPER_OEM2_TS, cper_oem2(8, 1, 0, 4), 0x0300, 125, 1, 4, 60},
        {"pcie local", CPER_PCIE_LOCAL, cper_pcie_local(0x90, 1, 4), 0x0201, 92, 1, 4, 152},
        {"common by subsystem", CPER_COMMON, cper_common(1, 13, 0, 2, 8), 0x0201, 152, 1, 2, 176},
        {"common by module", CPER_COMMON, cper_common(0, 20, 45, 1, 8), 0x0201, 144, 0, 1, 176},
        {"arm level 4, socket from vendor", CPER_ARM, cper_arm(1, 1ULL << 21, {{4, 0, 0, 4 | (4ULL << 22)}}, {8}, 16, 3),
         0x0201, 81, 3, 1ULL << 21, 40},
        {"arm level 5", CPER_ARM, cper_arm(1, 2ULL << 21, {{4, 1, 0, 4 | (5ULL << 22)}}, {}, 16), 0x0201, 82, 2,
         2ULL << 21, 40},
        {"arm other level, short vendor part", CPER_ARM, cper_arm(1, 1ULL << 21, {{4, 0, 0, 4 | (1ULL << 22)}}, {}, 15, 2),
         0x0201, 80, 1, 1ULL << 21, 40},
    };
    for (auto &c : cases) {
        // Starts each row from zero calls, so a count of 1 means this delivery reached the
        // callback exactly once.
        g_seen = seen_rec();
        sim_time_advance_ms(61000);  // a fresh window of the summary line's limiter
        sim_printk_clear();
        deliver(c.kind, c.sec, c.rev);
        ASSERT_EQ(1, g_seen.calls) << c.what;
        EXPECT_EQ(c.node, g_seen.last.node_type) << c.what;
        EXPECT_EQ(c.chip, g_seen.last.chip_id) << c.what;
        EXPECT_EQ(c.sub, g_seen.last.sub_id) << c.what;
        EXPECT_EQ(c.raw_len, g_seen.last.raw_len) << c.what;
        EXPECT_EQ(cper_guid(c.kind), g_seen.sec_type) << c.what;
        EXPECT_TRUE(sim_printk_contains("Receive ras notify, handle successfully.")) << c.what;
    }
    // The log is cleared before each row, so this line comes from the last one. Its 15 vendor
    // bytes do carry socket 2, yet the chip expected there is 1, from the MPIDR.
    EXPECT_TRUE(sim_printk_contains("len is less than vendor size. (len=15; vendor_info=16)"));
}

TEST_F(Umbrast, RefusedAndUnknownSections)
{
    load();
    for (u32 n = 64; n < 215; n++)
        ASSERT_EQ(0, api.reg(n, record_cb));
    // The module number takes bytes 36 and 37, so a cut to 37 bytes leaves half of it.
    std::vector<uint8_t> trunc_mem = cper_mem(0x20, 0, 0, 1);
    trunc_mem.resize(37);
    // Built with 40 + 32 + 16 = 88 bytes, and that length stays in the head after the cut to 50.
    std::vector<uint8_t> trunc_arm = cper_arm(1, 0, {{4, 0, 0, 4}}, {}, 16);
    trunc_arm.resize(50);  // declares more than it carries
    // The context entry needs 8 + 8 = 16 bytes, but the length declared below leaves 8 after the
    // head and the error entry, enough for the entry's own head and none of its registers.
    std::vector<uint8_t> big_ctx = cper_arm(1, 0, {{4, 0, 0, 4}}, {8}, 0);
    cper_put(big_ctx, 8, 40 + 32 + 8, 4);  // the context entry does not fit the declared length
    // Each row names the log line that tells its refusal from the others. All node types are
    // registered, so a count of zero calls means the section was refused and not that nobody was
    // listening. Module 39 of the common section yields 215 (0xd7), the value for no node.
    struct {
        const char *what;
        cper_kind kind;
        std::vector<uint8_t> sec;
        const char *line;
    } cases[] = {
        {"memory module 66", CPER_MEM, cper_mem(0x20, 0, 0, 66), "Invalid sub id. (sub_id=66)"},
        {"memory without module", CPER_MEM, cper_mem(0x10, 0, 0, 1), "Validation bits not include module."},
        {"oem2 module 6", CPER_OEM2, cper_oem2(8, 0, 6, 0), "Unrecognized module id. (module_id=6)"},
        {"oem2 module 1 sub 9", CPER_OEM2, cper_oem2(8, 0, 1, 9), "Invalid sub id. (sub_id=9)"},
        {"oem2 ts module 1", CPER_OEM2_TS, cper_oem2(8, 0, 1, 0), "Invalid module id. (module_id=1)"},
        {"pcie without error type", CPER_PCIE_LOCAL, cper_pcie_local(0x10, 0, 0), "PCIE local ras validation bits"},
        {"pcie sub 5", CPER_PCIE_LOCAL, cper_pcie_local(0x90, 0, 5), "Invalid sub module id. (submodule_id=5)"},
        {"common with no node", CPER_COMMON, cper_common(0, 20, 39, 0, 400), "Invalid node type. (node_type=0xd7)"},
        {"arm without errors", CPER_ARM, cper_arm(1, 0, {}, {}, 16), "Receive arm ras info."},
        {"arm mpidr invalid", CPER_ARM, cper_arm(0, 0, {{4, 0, 0, 4}}, {}, 16), "MPIDR in arm ras error is not valid."},
        {"arm context too large", CPER_ARM, big_ctx, "get_chip_id is fail. (ret=-22)"},
        {"truncated memory", CPER_MEM, trunc_mem, "Section is too short."},
        {"arm declaring more", CPER_ARM, trunc_arm, "Section"},
        {"empty common", CPER_COMMON, {}, "Section is too short."},
    };
    for (auto &c : cases) {
        g_seen = seen_rec();
        // Moves past the log limiter's window, so lines held back for earlier rows cannot make
        // this row's check fail.
        sim_time_advance_ms(61000);
        sim_printk_clear();
        deliver(c.kind, c.sec);
        EXPECT_EQ(0, g_seen.calls) << c.what;
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.what;
        EXPECT_TRUE(sim_printk_contains("Receive ras notify, handle failed.")) << c.what;
    }
    // The 400-byte dump prints its first 36 registers.
    sim_time_advance_ms(61000);
    sim_printk_clear();
    deliver(CPER_COMMON, cper_common(0, 20, 39, 0, 400));
    EXPECT_TRUE(sim_printk_contains("registers=0x1,0x2,0x3,"));
    // The registers count up from 1, so the 36th prints as 0x24 and 0x25 would be a 37th, past the
    // end of the section.
    EXPECT_TRUE(sim_printk_contains(",0x23,0x24)"));
    EXPECT_FALSE(sim_printk_contains("0x25"));
    sim_time_advance_ms(61000);
    sim_printk_clear();
    // A GUID that no handler knows is reported with its first word and node type 0, and the
    // delivery itself still returns 0.
    deliver(CPER_UNKNOWN, std::vector<uint8_t>(20, 0));
    EXPECT_TRUE(sim_printk_contains("Receive ras notify, not found handle. (severity=1; section:0x01020304; "
                                    "node_type=0x0; revision=0x201)"));
}

TEST_F(Umbrast, UnregisteredNoticesAreRateLimitedOverVirtualTime)
{
    load();
    sim_time_advance_ms(120000);
    // No callback is registered, so each delivery asks for the notice for node type 91 (0x5b). Ten
    // are printed and the eleventh is held back.
    for (int i = 0; i < 11; i++)
        deliver(CPER_OEM2, cper_oem2(8, 0, 0, 0));
    EXPECT_EQ(10u, sim_printk_count("Unregistered node type. (node_type=0x5b)"));
    sim_time_advance_ms(61000);
    deliver(CPER_OEM2, cper_oem2(8, 0, 0, 0));
    // The first notice in the new window also reports how many were held back, here one. Twelve
    // deliveries thus leave 10 + 1 = 11 notices.
    EXPECT_TRUE(sim_printk_contains("Log restrain recover. (restrain_cnt=1; module=\"fpdc_distribute_notify\")"));
    EXPECT_EQ(11u, sim_printk_count("Unregistered node type. (node_type=0x5b)"));
}

TEST_F(Umbrast, ReportChainPresentAbsentOrErrorPointer)
{
    // Set before the load, because the module is expected on the chain as soon as loading is done.
    sim_ghes_report_chain_set(SIM_GHES_REPORT_PRESENT);
    load();
    EXPECT_EQ(1, sim_ghes_report_chain_count());
    ASSERT_EQ(0, api.reg(111, record_cb));
    std::vector<uint8_t> mem = cper_mem(0x30, 0, 0x0d, 0);
    // This path takes the bare memory section with its severity beside it, without an entry head,
    // and must end in the same kind of record as an entry does.
    ASSERT_EQ(0, sim_ghes_report_mem(2, mem.data(), mem.size()));
    EXPECT_EQ(1, g_seen.calls);
    EXPECT_EQ(3u, g_seen.last.chip_id);
    EXPECT_TRUE(sim_printk_contains("Receive ras notify, handle successfully. (severity=2; node_type=0x6f)"));
    EXPECT_EQ(0, api.unreg(111));
    // load took symbol references, so they go back before the unload. The later loads in this test
    // call sim_module_load directly, take none and need no unbind.
    unbind();
    ASSERT_EQ(0, sim_module_unload("umbrast"));
    EXPECT_EQ(0, sim_ghes_report_chain_count());

    // An error pointer in place of the chain must not fail the load: it is logged, and the event
    // notifier is registered all the same.
    sim_ghes_report_chain_set(SIM_GHES_REPORT_ERRPTR);
    sim_printk_clear();
    ASSERT_EQ(0, sim_module_load("umbrast"));
    EXPECT_TRUE(sim_printk_contains("Get a invalid ptr from kernel"));
    EXPECT_TRUE(sim_printk_contains("Register ras event notifier success."));
    ASSERT_EQ(0, sim_module_unload("umbrast"));

    sim_ghes_report_chain_set(SIM_GHES_REPORT_ABSENT);
    sim_printk_clear();
    ASSERT_EQ(0, sim_module_load("umbrast"));
    // A chain that is simply absent is a normal configuration, so it is skipped without the
    // complaint expected for an error pointer.
    EXPECT_FALSE(sim_printk_contains("Get a invalid ptr"));
    EXPECT_EQ(0, sim_ghes_report_chain_count());
}

TEST_F(Umbrast, RegisterReadModifyWrite)
{
    load();
    hw_regbank *b = hw_regbank_create("ras_reg", 0x90000000ULL, 0x1000);
    ASSERT_NE(nullptr, b);
    hw_regbank_poke32(b, 0x10, 0xF0F0F0F0);
    EXPECT_EQ(0, api.regwrite(0x90000010ULL, 0x0000FFFF, 0x12345678));
    // The low half comes from the value and the high half from the old contents: 0x12345678 &
    // 0xFFFF is 0x5678, and 0xF0F0F0F0 & 0xFFFF0000 is 0xF0F00000.
    EXPECT_EQ(0xF0F05678u, hw_regbank_peek32(b, 0x10));
    // No register bank covers this address, so the mapping fails before anything is read or
    // written.
    EXPECT_EQ(-ENOMEM, api.regwrite(0x10000000ULL, 1, 1));
    EXPECT_TRUE(sim_printk_contains("Remap register failed."));
}
}  // namespace

namespace {
// Entries of every section type with random lengths and contents: each is
// refused or parsed, never read past its end (the layer hands the entry in
// a buffer of exactly its size).
TEST_F(Umbrast, RandomEntriesAreRefusedOrParsed)
{
    load();
    for (u32 n = 64; n < 215; n++)
        ASSERT_EQ(0, api.reg(n, record_cb));
    // A fixed seed makes each run send the same entries, so a failure can be repeated. It must not
    // be zero, since the shifts and XORs below would then yield zero forever.
    uint64_t seed = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    const cper_kind kinds[] = {CPER_MEM, CPER_OEM2, CPER_ARM, CPER_OEM2_TS, CPER_PCIE_LOCAL, CPER_COMMON};
    for (int i = 0; i < 3000; i++) {
        cper_kind kind = kinds[next() % 6];
        // Lengths run from 0 to 399, so empty sections and ones shorter than a section's fixed
        // fields occur as well.
        size_t len = next() % 400;
        std::vector<uint8_t> sec(len);
        for (auto &b : sec)
            b = (uint8_t)next();
        // The fields below end at byte 12; on a shorter section cper_put would grow the buffer and
        // the short length would go untested. The coin flip leaves about half of the processor
        // sections fully random.
        if (kind == CPER_ARM && len >= 12 && (next() & 1)) {
            // Mostly consistent heads, so the entry walk gets exercised.
            cper_put(sec, 4, next() % 4, 2);
            cper_put(sec, 6, next() % 4, 2);
            // Declares up to 7 bytes less than the section has, never more; len is at least 12
            // here, so the subtraction cannot wrap.
            cper_put(sec, 8, len - next() % 8, 4);
        }
        uint16_t rev = (next() & 1) ? 0x0300 : 0x0201;
        deliver(kind, sec, rev);
        if (i % 500 == 0)
            sim_printk_clear();
    }
}
}  // namespace
