// Tests of the safety blocks and their fault reporting over the
// fault-management stand-in and the collector stand-in: the block nodes,
// sensors, configurations and block interrupts byte for byte, the
// configuration refusals and what they leave behind, faults on the
// collector road and on the interrupt road raised from the register
// models, the safety-island records and the rate-limited fault lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <hw/regbank.h>

#include "kaspind_script.h"
#include "cadwenor.h"
#include "dfm.h"
#include "dfm_hwirq.h"
#include "kaspind_safety_cases.h"
#include "kaspind_safety_blocks.h"
#include "kaspind_services.h"
#include "media_fixture.h"
#include "ulvaris.h"

// Declared by hand, so the signatures here have to agree with the definitions in the modules: the
// calls below are compiled against these lines.
struct dvpp_device_info *ksb_info(void);
void *kfpdc_test_notifier(u32 node_type);
int kfpdc_test_deliver(u32 node_type, void *record);
void __iomem *ioremap(phys_addr_t phys, size_t size);
void iounmap(volatile void __iomem *addr);

namespace {

// Yields a pointer to the named symbol: functions are called through it, and a variable such as
// g_device_num is dereferenced to read or set it.
#define K(sym) SIM_EXPORT(sym)

// One block of the description: its kind, chip, subsystem, id in the
// subsystem (the scheduler id for schedulers) and physical base.
struct Block {
    u32 kind, chip, subsys, id;
    u64 phys;
};
// The chip type 3 layout: the bases the block interrupts watch.
const std::vector<Block> kChip3Blocks = {
    {DVPP_BLK_DISP, 0, 0, 0, 0xc8060000}, {DVPP_BLK_DISP, 0, 1, 0, 0xca060000},
    {DVPP_BLK_SMMU, 0, 0, 0, 0xc8000000}, {DVPP_BLK_SMMU, 0, 1, 0, 0xca000000},
    {DVPP_BLK_SCHE, 0, 0, 0, 0xc8050000}, {DVPP_BLK_SCHE, 0, 0, 1, 0xc8850000},
    {DVPP_BLK_SCHE, 0, 1, 0, 0xca050000}, {DVPP_BLK_AA, 0, 0, 0, 0xa0340000},
    {DVPP_BLK_AA, 0, 1, 0, 0xa0350000},
};

// Fixture for all the tests. A test describes the blocks, registers with a chip type, clears the
// logs, brings in a fault and then reads what reached the framework, the device manager, the
// safety island and the kernel log. That order matters, because registration works from the
// description and writes to the register models.
class SafetyBlocksTest : public mediatest::MediaTest {
protected:
    // Set in the constructor so that the list is complete before SetUp runs. SafetyCollectorTest
    // replaces it in the same way.
    SafetyBlocksTest() { pre_modules_ = {"cadwenor", "dfm", "dfm_hwirq", "kaspind_safety_fpdc"}; }
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        gate_all(7);
        ASSERT_EQ(sim_module_load("kaspind_safety_blocks_tmod"), 0);
        loaded_.push_back("kaspind_safety_blocks_tmod");
        // Points at the description inside the loaded module. The fixture fills it but does not
        // own it.
        info_ = K(ksb_info)();
        *K(g_device_num) = 1;
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal assertion, so a test that stops half way
        // still gives back its mappings and models.
        drop_models();
        mediatest::MediaTest::TearDown();
        // Read after the base teardown, so that a bug counted during the teardown also fails the
        // test.
        EXPECT_EQ(simtest::g_bugs, 0);
    }
    // Maps a block kind to its table in the description. Any kind not named falls to the AA table,
    // and the loops over kinds 0 to 3 in this file rely on the four kinds having just those
    // values.
    struct dvpp_subsys_info *table(u32 kind)
    {
        switch (kind) {
        case DVPP_BLK_DISP: return &info_->disp_info;
        case DVPP_BLK_SMMU: return &info_->smmu_info;
        case DVPP_BLK_SCHE: return &info_->sche_info;
        default: return &info_->aa_info;
        }
    }
    // `n` subsystem controllers and the blocks, each block with a register
    // model at its base, mapped into the description.
    void drop_models()
    {
        // Mappings go before the models they were made on. Both containers end up empty, so
        // calling this twice in a row is harmless.
        for (void __iomem *m : maps_)
            iounmap(m);
        maps_.clear();
        for (auto &b : banks_)
            hw_regbank_destroy(b.second);
        banks_.clear();
    }
    void describe(u32 n, const std::vector<Block> &blocks)
    {
        // A second description in the same test reuses bases such as 0xc8060000, so the earlier
        // models have to be gone before new ones are created there.
        drop_models();
        // Also zeroes the module_num of each table, from which the loop below counts up.
        memset(info_, 0, sizeof(*info_));
        info_->subctl_info.module_num = n;
        for (u32 k = 0; k < n; k++) {
            info_->subctl_info.module_info[k].subsys_id = k;
            // Controller 1, for example, gets 0x7E010000. These addresses have no register model
            // behind them.
            info_->subctl_info.module_info[k].reg_phys[0] = 0x7E000000ull + k * 0x10000;
        }
        for (const Block &b : blocks) {
            struct dvpp_subsys_info *t = table(b.kind);
            // module_num is both the next free slot and the final count. Blocks of one kind
            // therefore keep their list order, and that position is the index the tests pass to
            // dvpp_submodule_dms_node.
            struct dvpp_module_info &e = t->module_info[t->module_num++];
            e.chip_id = b.chip;
            e.subsys_id = b.subsys;
            e.idx_in_subsys = b.id;
            // The one id goes into both fields, so a scheduler with id 1 is also number 1 within
            // its subsystem.
            e.scheduler_id = b.id;
            e.reg_phys[0] = b.phys;
            hw_regbank *bank = hw_regbank_create("block", b.phys, 0x10000);
            ASSERT_NE(bank, nullptr);
            // Keyed by physical base so that a test can find the model to poke or peek. The bases
            // within one description must differ.
            banks_[b.phys] = bank;
            void __iomem *m = ioremap(b.phys, 0x10000);
            ASSERT_NE(m, nullptr);
            maps_.push_back(m);
            // Registration and the interrupt handling reach the model through this mapped address,
            // while the physical base above identifies the block.
            e.reg_base[0] = (u64)(uintptr_t)m;
        }
    }
    // The chip type has to be set before registering, since it decides which kinds of block get
    // nodes and which masks their configurations carry. Returns 0 on success and a negative code
    // on refusal.
    int reg(u32 chip_type)
    {
        K(ulvaris_test_set_chip_type)(chip_type);
        return K(dvpp_register_safetyfault_mgr)();
    }
    // The block records of every configured block (and the block
    // interrupts when `irqs`) checked by the Python reader.
    std::string check_records(u32 chip_type, bool irqs)
    {
        // The blob and the arguments form one agreement with the Python reader: for each block its
        // node and then its three sensor records, and one argument for each block in the same
        // order. Changing the order here means changing the reader too.
        std::vector<u8> blob;
        std::string args;
        auto add = [&](const u8 *p, size_t n) { blob.insert(blob.end(), p, p + n); };
        for (u32 kind = 0; kind < 4; kind++)
            for (u32 i = 0; i < table(kind)->module_num && K(dvpp_sub_node_is_enabled)(kind); i++) {
                const u8 *node = K(dvpp_submodule_dms_node)(kind, i);
                // Offset 20 holds the node id and offset 72 the id within the subsystem, which
                // also selects the sensor record.
                u32 nid = at<u32>(node, 20), id = at<u32>(node, 72);
                // Offset 64 points to the parent node, and the parent's own id at offset 20 is the
                // global subsystem id.
                u32 g = at<u32>(at<const u8 *>(node, 64), 20);
                add(node, DVPP_DMS_NODE_SIZE);
                for (u32 s = 0; s < 3; s++)
                    add(K(dvpp_submodule_sensor_rec)(kind, g, id, s), DVPP_SENSOR_REC_SIZE);
                args += " " + std::to_string(kind) + ":" + std::to_string(g) + ":" + std::to_string(id) + ":" +
                        std::to_string(at<u32>(node, 60)) + ":" + std::to_string(nid);
            }
        if (irqs) {
            // All descriptors come first and then the hardware records, two for each interrupt.
            // The two loops stay apart to keep that layout.
            for (u32 i = 0; i < DVPP_SAFETY_BLOCK_IRQS; i++)
                add(K(dvpp_submodule_irq_desc)(i), DVPP_SAFETY_DESC_SIZE);
            for (u32 i = 0; i < DVPP_SAFETY_BLOCK_IRQS; i++)
                for (u32 w = 0; w < 2; w++)
                    add(K(dvpp_submodule_hwinfo)(i, w), DVPP_SAFETY_HWINFO_SIZE);
        }
        // Held in a named local so that it outlives the command that reads it.
        KaspindTempBytes file(blob.data(), blob.size());
        return kaspind_run_command(std::string("/usr/bin/python3 ") + KASPIND_SAFETY_BLOCKS_CHECK + " " + file.path() +
                                   " " + std::to_string(chip_type) + (irqs ? " 1" : " 0") + args);
    }
    // Copies the bytes out instead of casting the pointer, because a field in a raw record need
    // not be aligned for T.
    template <typename T> static T at(const u8 *rec, size_t off)
    {
        T v;
        memcpy(&v, rec + off, sizeof(v));
        return v;
    }
    // A fault section of the collector with register `p` set to `value`.
    static std::vector<u8> section(u8 module_id, u8 id, u8 dvpp_subsys, u32 size, u32 p, u32 value)
    {
        // Everything not set below is zero, so a section carries at most one non-zero register.
        std::vector<u8> s(DVPP_SAFETY_SECTION_LEN, 0);
        s[QLOM_SUBSYS_ID] = DVPP_SAFETY_SUBSYS_ID;
        s[QLOM_MODULE_ID] = module_id;
        s[QLOM_DEV_OR_CORE_ID] = id;
        s[QLOM_DVPP_SUBSYS_ID] = dvpp_subsys;
        // The size is in bytes and goes in as given, even when it disagrees with the real array,
        // which is how the refusal tests build bad sections.
        memcpy(&s[QLOM_REG_ARRAY_SIZE], &size, 4);
        // Registers are 4 bytes wide, so position 4 lands 16 bytes into the array. A position past
        // the end sets none.
        if (p < DVPP_SAFETY_SECTION_REGS)
            memcpy(&s[QLOM_REG_ARRAY + 4 * p], &value, 4);
        return s;
    }
    int deliver(std::vector<u8> &sec, u32 chip = 0, u32 node_type = DVPP_SUBSYS_NODE_TYPE, u32 len = 0)
    {
        struct dvpp_fpdc_record rec = {};
        rec.node_type = node_type;
        rec.chip_id = chip;
        // The record only points at the caller's bytes, so they must live until the delivery
        // returns.
        rec.section = sec.data();
        // A len of 0 means the whole section; another value claims a different length without
        // changing the bytes.
        rec.section_len = len ? len : (u32)sec.size();
        // The subscription is picked by the fixed node type, not by the one in the record. A
        // record with a wrong node type therefore still reaches the handler and has to be refused
        // there.
        return K(kfpdc_test_deliver)(DVPP_SUBSYS_NODE_TYPE, &rec);
    }
    // Mirrors the record sent to the safety island: three words, two bytes, a half word and eight
    // bytes make 12 + 2 + 2 + 8 = 24, with no padding. The assertion below guards that layout.
    struct Island {
        u32 emu, type, code;
        u8 src, sensor;
        u16 event;
        u8 zero0, global, node_type, id, severity, one, serial, zero1;
    };
    static_assert(sizeof(Island) == 24, "island record");
    std::vector<Island> island()
    {
        std::vector<Island> v;
        int count = K(dfm_test_sils_count)();
        // The count keeps growing while only the newest 64 records can be fetched. With 280 sent,
        // reading starts at 216.
        for (int n = count > 64 ? count - 64 : 0; n < count; n++) {
            u32 kind = 0;
            Island r;
            EXPECT_EQ(K(dfm_test_sils_get)(n, &kind, &r), 0);
            EXPECT_EQ(kind, 1u);
            v.push_back(r);
        }
        return v;
    }
    // Returns the recorded framework calls of one kind, oldest first; the tests index the result
    // by that order.
    std::vector<struct dfm_call> calls(int kind)
    {
        std::vector<struct dfm_call> v(K(dfm_test_call_count)(kind));
        for (size_t n = 0; n < v.size(); n++)
            EXPECT_EQ(K(dfm_test_call_get)(kind, (int)n, &v[n]), 0);
        return v;
    }
    // The device manager's sensor notifications and severity queries.
    std::vector<struct cadwenor_dms_call> dms_calls(u32 kind)
    {
        std::vector<struct cadwenor_dms_call> v(K(cadwenor_dms_call_count)(kind));
        for (size_t n = 0; n < v.size(); n++)
            EXPECT_EQ(K(cadwenor_dms_call_get)(kind, (u32)n, &v[n]), 0);
        return v;
    }
    std::vector<u32> added_bits()
    {
        std::vector<u32> bits;
        // Offset 8 of the event record holds the fault bit, or the whole key for a byte-and-mask
        // item.
        for (const auto &c : calls(DFM_CALL_ADD_EVENT))
            bits.push_back(at<u32>(c.rec, 8));
        return bits;
    }
    // Forgets what was logged, not what is in force. Events held by the framework, scripted
    // severities and the suppression of repeated lines all survive, which the repeat test depends
    // on. Called after registration so that its own calls and lines do not count.
    void clear()
    {
        K(dfm_test_calls_clear)();
        K(cadwenor_dms_calls_clear)();
        sim_printk_clear();
    }
    struct dvpp_device_info *info_ = nullptr;
    std::map<u64, hw_regbank *> banks_;
    std::vector<void __iomem *> maps_;
};

// ---------------------------------------------------------------- records

TEST_F(SafetyBlocksTest, RecordsByteForByte)
{
    struct Case {
        u32 chip_type;
        std::vector<Block> blocks;
        // Expected node count. The chip type 3 layout gives 2 dispatch + 2 SMMU + 3 scheduler + 2
        // AA = 9; leaving out the AA blocks makes 7 on chip type 2.
        u32 nodes;
    } cases[] = {
        {3, kChip3Blocks, 9},
        // Chip type 2: no AA nodes; chip type 4: no schedulers, chip 1's
        // subsystems numbered after chip 0's.
        {2, kChip3Blocks, 7},
        {4, {{DVPP_BLK_DISP, 0, 0, 0, 0xc8060000}, {DVPP_BLK_DISP, 1, 0, 1, 0xca060000},
             {DVPP_BLK_SMMU, 0, 0, 0, 0xc8000000}, {DVPP_BLK_SMMU, 1, 0, 0, 0xca000000},
             {DVPP_BLK_AA, 0, 0, 0, 0xa0340000}},
         5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip_type);
        describe(2, c.blocks);
        ASSERT_EQ(reg(c.chip_type), 0);
        ASSERT_EQ(K(dvpp_submodule_num)(), c.nodes);
        // Only chip type 3 has block interrupts, so the reader is given their records for that
        // type alone.
        EXPECT_EQ(check_records(c.chip_type, c.chip_type == 3), "ok\n");
        // Fault node k is the block whose node id is k, in kind order,
        // with the block's sensors and the refusing converge callback.
        struct dvpp_dfm_node_set *set = K(dvpp_submodule_set)();
        ASSERT_EQ(set->node_num, c.nodes);
        u32 k = 0;
        // The node number k runs on across the kinds and a disabled kind uses up none. With two
        // dispatch blocks, the first SMMU is node 2.
        for (u32 kind = 0; kind < 4; kind++)
            for (u32 i = 0; K(dvpp_sub_node_is_enabled)(kind) && i < table(kind)->module_num; i++, k++) {
                const u8 *fn = (const u8 *)set->nodes + k * DVPP_FAULT_NODE_SIZE;
                const u8 *node = K(dvpp_submodule_dms_node)(kind, i);
                EXPECT_EQ(at<const u8 *>(fn, 16), node);
                EXPECT_EQ(at<u32>(node, 20), k);
                EXPECT_EQ(at<void *>(fn, 48), (void *)K(dvpp_submodule_safety_converge));
                u32 g = at<u32>(at<const u8 *>(node, 64), 20);
                EXPECT_EQ(at<const u8 *>(node, 64), K(dvpp_submodule_parent_node)(g));
                // Offset 256 of the fault node points to its sensor slots. The third slot has to
                // begin with a copy of the block's third sensor record.
                EXPECT_EQ(memcmp(at<const u8 *>(fn, 256) + 2 * DVPP_SENSOR_SLOT_SIZE,
                                 K(dvpp_submodule_sensor_rec)(kind, g, at<u32>(node, 72), 2), DVPP_SENSOR_REC_SIZE),
                          0);
            }
        // Both counts agree here because no two blocks share a lookup key. SmmuIdsAndRepeatedKeys
        // covers the case where they differ.
        EXPECT_EQ(K(dvpp_submodule_cfg_num)(), c.nodes);
        EXPECT_EQ(K(dvpp_submodule_listed_cfg_num)(), c.nodes);
        // The collector subscription is what the other chips have.
        EXPECT_EQ(K(kfpdc_test_notifier)(DVPP_SUBSYS_NODE_TYPE) != nullptr, c.chip_type != 3);
        // Each case has to leave the framework empty, or the next registration would not start
        // from nothing.
        K(dvpp_unregister_safetyfault_mgr)();
        EXPECT_EQ(K(kfpdc_test_notifier)(DVPP_SUBSYS_NODE_TYPE), nullptr);
        EXPECT_EQ(K(dfm_test_registered_sets)(), 0);
    }
}

TEST_F(SafetyBlocksTest, ConfigurationsByChipType)
{
    // module, id: node type, status, dump, converge count, codes and masks
    // of both entries, group masks, by chip type 3 / 2.
    struct Want {
        // conv_num is compared with two counts, since each converge item needs an entry of its own
        // in the fault text table.
        u8 module, id, node_type, status_num, dump_num, conv_num;
        u32 int_code, err_code, int_mask0, err_mask0, int_group, err_group;
        // Position of the first status register within the dumped registers. For the dispatch
        // block it is 4, which is why the collector tests put its status value at position 4.
        u8 status_idx0;
    };
    struct Case {
        u32 chip_type;
        std::vector<Want> want;
    } cases[] = {
        {3,
         {{7, 0, 163, 2, 6, 5, 1, 17, 0x3fffffff, 0, 0xffff, 0, 4},
          {13, 0, 166, 1, 3, 7, 0, 16, 0x800000, 0x17c0000, 0xff00, 0x230000ff, 2},
          {33, 1, 165, 1, 3, 2, 6, 22, 0x800, 0x400, 0, 0, 2},
          {3, 0, 164, 1, 14, 15, 3, 19, 0x3000, 0x4fff, 0xffff, 0, 13}}},
        {2,
         {{7, 0, 163, 2, 6, 5, 1, 17, 0x3fefffff, 0, 0xffff, 0, 4},
          {13, 0, 166, 1, 3, 7, 0, 16, 0, 0x17c0000, 0xff00, 0x230000ff, 2},
          {33, 1, 165, 1, 3, 2, 6, 22, 0, 0x7ff, 0, 0, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip_type);
        describe(2, kChip3Blocks);
        ASSERT_EQ(reg(c.chip_type), 0);
        for (const Want &w : c.want) {
            SCOPED_TRACE(w.module);
            // The key is the collector's subsystem id, the module, the id within the media
            // subsystem and the media subsystem itself. The row with module 33 and id 1 is thus
            // scheduler 1 of subsystem 0.
            struct dvpp_safety_cfg *cfg = K(dvpp_get_safety_cfg)(14, w.module, w.id, 0);
            ASSERT_NE(cfg, nullptr);
            EXPECT_EQ(cfg->node_type, w.node_type);
            EXPECT_EQ(cfg->src_node_type, 104);
            EXPECT_EQ(cfg->status_reg_num, w.status_num);
            EXPECT_EQ(cfg->dump_reg_num, w.dump_num);
            EXPECT_EQ(cfg->converge_num, w.conv_num);
            EXPECT_EQ(cfg->fault_text_num, w.conv_num);
            EXPECT_EQ(cfg->int_entry.emu_id, 9u);
            EXPECT_EQ(cfg->err_entry.type, 1u);
            EXPECT_EQ(cfg->int_entry.report_code, w.int_code);
            EXPECT_EQ(cfg->err_entry.report_code, w.err_code);
            // For the dispatch block the masks 0x3fffffff and 0x3fefffff differ by 0x100000, which
            // is bit 20. On chip type 2 that bit, safety iso, is in neither mask and so has no
            // report code.
            EXPECT_EQ(cfg->int_entry.mask[0], w.int_mask0);
            EXPECT_EQ(cfg->err_entry.mask[0], w.err_mask0);
            EXPECT_EQ(cfg->int_group_mask, w.int_group);
            EXPECT_EQ(cfg->err_group_mask, w.err_group);
            EXPECT_EQ(cfg->mode, 0u);
            EXPECT_EQ(cfg->status_idx[0], w.status_idx0);
            // The end mark sits right after the last index, so the list needs room for one entry
            // more than status_reg_num.
            EXPECT_EQ(cfg->status_idx[cfg->status_reg_num], DVPP_SAFETY_STATUS_END);
            EXPECT_EQ(cfg->add_event, K(dvpp_add_dfm_event));
            EXPECT_EQ(cfg->report, K(dvpp_submodule_report_safety_fault));
            // Each converge item repeats the ids of its configuration; an item copied from another
            // block's table would show up here.
            for (u32 i = 0; i < cfg->converge_num; i++) {
                EXPECT_EQ(cfg->converge[i].subsys_id, 14);
                EXPECT_EQ(cfg->converge[i].module_id, w.module);
            }
        }
        // Subsystem 1's blocks go to emu id 10.
        EXPECT_EQ(K(dvpp_get_safety_cfg)(14, 7, 0, 1)->int_entry.emu_id, 10u);
        K(dvpp_unregister_safetyfault_mgr)();
    }
    // Chip type 4: island off, AA without emu id, codes or masks.
    describe(1, {{DVPP_BLK_DISP, 0, 0, 0, 0xc8060000}, {DVPP_BLK_SMMU, 0, 0, 0, 0xc8000000},
                 {DVPP_BLK_AA, 0, 0, 0, 0xa0340000}});
    ASSERT_EQ(reg(4), 0);
    struct dvpp_safety_cfg *aa = K(dvpp_get_safety_cfg)(14, 3, 0, 0);
    ASSERT_NE(aa, nullptr);
    // One sum stands for seven fields that all have to be 0. A failure shows the total, not which
    // field was set.
    EXPECT_EQ(aa->int_entry.emu_id + aa->int_entry.type + aa->int_entry.report_code + aa->err_entry.report_code +
                  aa->int_entry.mask[0] + aa->err_entry.mask[0] + aa->int_group_mask,
              0u);
    EXPECT_EQ(K(dvpp_get_safety_cfg)(14, 7, 0, 0)->int_entry.emu_id, 0u);
    // Chip type 4 has no scheduler configurations, so the lookup finds nothing and answers null.
    EXPECT_EQ(K(dvpp_get_safety_cfg)(14, 33, 0, 0), nullptr);
}

TEST_F(SafetyBlocksTest, BlockInterruptDescriptors)
{
    describe(2, kChip3Blocks);
    // The SMMUs' single-bit ECC counting is set up at registration.
    ASSERT_EQ(reg(3), 0);
    // Read from the models, which shows that registration wrote through the mapped base of each
    // SMMU and not just the first.
    for (u64 phys : {0xc8000000ull, 0xca000000ull}) {
        EXPECT_EQ(hw_regbank_peek32(banks_[phys], 0x2130), 1u);
        EXPECT_EQ(hw_regbank_peek32(banks_[phys], 0x2128), 0x10080u);
    }
    // The position is the interrupt number: 0 to 4 belong to subsystem 0 and 5 to 8 to subsystem
    // 1. The interrupt tests use the same numbers, such as 2 for the first dispatch block and 8
    // for the scheduler of subsystem 1.
    const char *names[] = {"int_cpu_safety_aa_dvpp0",  "int_cpu_safety_smmu_dvpp0",  "int_cpu_safety_disp_dvpp0",
                           "int_cpu_safety_sche0_dvpp0", "int_cpu_safety_sche1_dvpp0", "int_cpu_safety_aa_dvpp1",
                           "int_cpu_safety_smmu_dvpp1",  "int_cpu_safety_disp_dvpp1",  "int_cpu_safety_sche_dvpp1"};
    for (u32 i = 0; i < DVPP_SAFETY_BLOCK_IRQS; i++) {
        const u8 *d = K(dvpp_submodule_irq_desc)(i);
        EXPECT_STREQ(at<const char *>(d, 8), names[i]);
        EXPECT_EQ(at<void *>(d, 24), (void *)K(dvpp_submodule_safety_irq_handler));
        // A descriptor points only at its first hardware record. The second is found by its place
        // directly behind, so the pair must stay adjacent.
        EXPECT_EQ(at<const u8 *>(d, 64), K(dvpp_submodule_hwinfo)(i, 0));
        EXPECT_EQ(K(dvpp_submodule_hwinfo)(i, 1), K(dvpp_submodule_hwinfo)(i, 0) + DVPP_SAFETY_HWINFO_SIZE);
    }
    // Offset 48 of a hardware record points to a table of words. One sample is taken from a first
    // record and one from a second, in different subsystems.
    const u32 *disp = at<const u32 *>(K(dvpp_submodule_hwinfo)(2, 0), 48);
    EXPECT_EQ(disp[0], 0xa8u);
    EXPECT_EQ(disp[25], 0x4cu);
    const u32 *smmu = at<const u32 *>(K(dvpp_submodule_hwinfo)(6, 1), 48);
    EXPECT_EQ(smmu[0], 0x8e00u);
    EXPECT_EQ(smmu[12], 0xea0u);
    // Both groups are registered; an interrupt of each reaches the handler.
    EXPECT_EQ(K(dfm_test_raise_safety_irq)(0, 4, nullptr, 0), -EINVAL);  // registered, no list
    // The two codes tell registration apart without a real fault: a registered interrupt refuses
    // the missing list with -EINVAL, while one nobody registered gives -ENOENT.
    EXPECT_EQ(K(dfm_test_raise_safety_irq)(0, 5, nullptr, 0), -ENOENT);  // subsystem 1 has four
    K(dvpp_unregister_safetyfault_mgr)();
    EXPECT_EQ(K(dfm_test_raise_safety_irq)(0, 0, nullptr, 0), -ENOENT);
}

// Every refusal returns a negative code with its line and leaves nothing
// registered: no node set, no interrupt, no collector subscription.
TEST_F(SafetyBlocksTest, ConfigurationRefusals)
{
    struct Case {
        const char *name;
        u32 chip_type;
        u32 subsys;
        std::vector<Block> blocks;
        // How many framework calls are made to fail. It is 0 where the description itself causes
        // the refusal; the last case has a valid description and fails in the framework.
        int dfm_fail;
        const char *line;
    } cases[] = {
        {"no SMMU", 2, 1, {{DVPP_BLK_DISP, 0, 0, 0, 0xc8060000}, {DVPP_BLK_SCHE, 0, 0, 0, 0xc8050000}}, 0,
         "get wrong smmu_info->module_num:(0)!"},
        {"third SMMU of a subsystem", 4, 1,
         {{DVPP_BLK_DISP, 0, 0, 0, 0xc8060000}, {DVPP_BLK_SMMU, 0, 0, 0, 0xc8000000},
          {DVPP_BLK_SMMU, 0, 0, 0, 0xc8010000}, {DVPP_BLK_SMMU, 0, 0, 0, 0xc8020000},
          {DVPP_BLK_AA, 0, 0, 0, 0xa0340000}},
         0, "init dvpp smmu dms info failed!"},
        {"global id 8", 4, 1,
         {{DVPP_BLK_DISP, 0, 8, 0, 0xc8060000}, {DVPP_BLK_SMMU, 0, 0, 0, 0xc8000000},
          {DVPP_BLK_AA, 0, 0, 0, 0xa0340000}},
         0, "global_subsys_id:8 should be less then 8."},
        {"no AA on chip type 4", 4, 1, {{DVPP_BLK_DISP, 0, 0, 0, 0xc8060000}, {DVPP_BLK_SMMU, 0, 0, 0, 0xc8000000}},
         0, "check dvpp aa num failed, g_dvpp_aa_num:(0)."},
        {"no emu id for subsystem 3", 2, 4,
         {{DVPP_BLK_DISP, 0, 3, 0, 0xc8060000}, {DVPP_BLK_SMMU, 0, 0, 0, 0xc8000000},
          {DVPP_BLK_SCHE, 0, 0, 0, 0xc8050000}},
         0, "get emu id failed."},
        {"node set", 4, 1,
         {{DVPP_BLK_DISP, 0, 0, 0, 0xc8060000}, {DVPP_BLK_SMMU, 0, 0, 0, 0xc8000000},
          {DVPP_BLK_AA, 0, 0, 0, 0xa0340000}},
         1, "init dvpp submodule's dfm data failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        describe(c.subsys, c.blocks);
        if (c.dfm_fail)
            K(dfm_test_fail_next)(-ENOMEM, c.dfm_fail);
        // Cleared for each case, so that the expected line cannot come from an earlier one.
        sim_printk_clear();
        EXPECT_LT(reg(c.chip_type), 0);
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        EXPECT_EQ(K(dfm_test_registered_sets)(), 0);
        // Registration must undo the steps it had already taken when a later one fails, whatever
        // the stage.
        EXPECT_EQ(K(kfpdc_test_notifier)(DVPP_SUBSYS_NODE_TYPE), nullptr);
        EXPECT_EQ(K(dfm_test_raise_safety_irq)(0, 0, nullptr, 0), -ENOENT);
        // Disarms a failure that was not used up, so that it cannot hit the next case.
        K(dfm_test_fail_next)(0, 0);
    }
}

TEST_F(SafetyBlocksTest, GlobalSubsystemIds)
{
    struct Case {
        u32 chip_type, subsys_num, dev_num, chip, subsys;
        int ret;
        // With 4 subsystems on 2 devices each chip has 2, so chip 1, subsystem 1 is 1 * 2 + 1 = 3.
        // Chip type 4 with one device counts 4 per chip, which gives 1 * 4 + 1 = 5. With 2
        // subsystems on one device the same sum is 3, past the count, and the plain subsystem id 1
        // is used.
        u32 global;
    } cases[] = {
        {2, 2, 1, 0, 1, 0, 1}, {2, 4, 2, 1, 1, 0, 3}, {2, 2, 0, 1, 1, 0, 1},  // no devices: the subsystem id
        {4, 2, 1, 1, 1, 0, 5},                                               // chip type 4, one device: 4 per chip
        {2, 2, 1, 1, 1, 0, 1},                                               // past the count: the subsystem id
        {2, 2, 1, 0, 9, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.chip_type) + "/" + std::to_string(c.chip) + "/" + std::to_string(c.subsys));
        // One description suits both chip types: it has the scheduler for type 2 and the AA block
        // that type 4 will not register without.
        describe(c.subsys_num, {{DVPP_BLK_DISP, 0, 0, 0, 0xc8060000}, {DVPP_BLK_SMMU, 0, 0, 0, 0xc8000000},
                                {DVPP_BLK_SCHE, 0, 0, 0, 0xc8050000}, {DVPP_BLK_AA, 0, 0, 0, 0xa0340000}});
        *K(g_device_num) = c.dev_num;
        ASSERT_EQ(reg(c.chip_type), 0);
        // None of the cases expects 99, so an output that was not written is noticed.
        u32 g = 99;
        EXPECT_EQ(K(dvpp_get_subsys_global_id)(c.chip, c.subsys, &g), c.ret);
        // The output is compared only on success; a refused id promises no value.
        if (c.ret == 0) {
            EXPECT_EQ(g, c.global);
        }
        K(dvpp_unregister_safetyfault_mgr)();
    }
}

// A second registration after an unregistration numbers its nodes from
// zero again, so that faults still find their nodes.
TEST_F(SafetyBlocksTest, ReRegistrationKeepsNodeIds)
{
    describe(2, kChip3Blocks);
    // The first round is an ordinary registration and the later ones are repeats. If the node
    // counter carried on, the first dispatch node would be 7 in the second round, not 0.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(reg(2), 0);
        EXPECT_EQ(K(dvpp_submodule_cfg_num)(), 7u);
        EXPECT_EQ(at<u32>(K(dvpp_submodule_dms_node)(DVPP_BLK_DISP, 0), 20), 0u);
        clear();
        auto sec = section(DVPP_MOD_SCHE, 1, 0, DVPP_SAFETY_SECTION_BYTES, 2, 1u << 10);
        ASSERT_EQ(deliver(sec), 0);
        auto added = calls(DFM_CALL_ADD_EVENT);
        ASSERT_EQ(added.size(), 1u);
        // A result of 0 and not -EEXIST also shows that the event from the previous round did not
        // outlive its node set.
        EXPECT_EQ(added[0].result, 0);
        EXPECT_EQ(added[0].arg, 5u);  // dispatch 0, 1, SMMU 0, 1, scheduler 0, then scheduler 1
        K(dvpp_unregister_safetyfault_mgr)();
    }
}

TEST_F(SafetyBlocksTest, BlockScanAndConverge)
{
    describe(2, kChip3Blocks);
    ASSERT_EQ(reg(3), 0);
    u32 out = 0;
    struct {
        // The private value packs the node id above bit 16 and the sensor type below it, so node 9
        // with type 192 is 0x900c0.
        u64 priv;
        const char *line;
    } scans[] = {
        {(0ull << 16) | 201, "invalid sensor type. (sensor_type=201, priv=0xc9)"},
        {(9ull << 16) | 192, "invalid node id. (node_id=9, priv=0x900c0)"},
    };
    for (const auto &s : scans) {
        sim_printk_clear();
        EXPECT_EQ(K(dvpp_submodule_sensor_scan)(s.priv, &out), -EINVAL);
        EXPECT_TRUE(sim_printk_contains(s.line)) << s.line;
    }
    // Node 8 is the last of the nine, which makes 9 in the table above the first invalid id.
    EXPECT_EQ(K(dvpp_submodule_sensor_scan)((8ull << 16) | 198, &out), 0);
    sim_printk_clear();
    // The framework's converge callback is a plain refusal here: it answers null and logs a line.
    EXPECT_EQ(K(dvpp_submodule_safety_converge)(6, 1), nullptr);
    EXPECT_TRUE(sim_printk_contains("safety report converge not supported."));
}

TEST_F(SafetyBlocksTest, SmmuIdsAndRepeatedKeys)
{
    // Two SMMUs of one subsystem are ids 0 and 1; two dispatch entries with
    // one key leave one listed configuration, the later.
    describe(1, {{DVPP_BLK_DISP, 0, 0, 0, 0xc8060000}, {DVPP_BLK_DISP, 0, 0, 0, 0xc8070000},
                 {DVPP_BLK_SMMU, 0, 0, 0, 0xc8000000}, {DVPP_BLK_SMMU, 0, 0, 0, 0xc8010000},
                 {DVPP_BLK_SCHE, 0, 0, 0, 0xc8050000}});
    ASSERT_EQ(reg(2), 0);
    struct dvpp_safety_cfg *s0 = K(dvpp_get_safety_cfg)(14, 13, 0, 0), *s1 = K(dvpp_get_safety_cfg)(14, 13, 1, 0);
    ASSERT_NE(s0, nullptr);
    ASSERT_NE(s1, nullptr);
    // Both report codes are folded into one number, interrupt code times 100 plus error code. 16
    // means codes 0 and 16, and 420 means codes 4 and 20, so the second SMMU has its own pair.
    EXPECT_EQ(s0->int_entry.report_code * 100 + s0->err_entry.report_code, 16u);
    EXPECT_EQ(s1->int_entry.report_code * 100 + s1->err_entry.report_code, 420u);
    // Two dispatch, two SMMU and one scheduler configuration are built. The dispatch pair shares a
    // key, so only four are listed, and the lookup gives index 1, the second of the pair.
    EXPECT_EQ(K(dvpp_submodule_cfg_num)(), 5u);
    EXPECT_EQ(K(dvpp_submodule_listed_cfg_num)(), 4u);
    EXPECT_EQ(K(dvpp_get_safety_cfg)(14, 7, 0, 0), K(dvpp_submodule_cfg)(1));
}

// Global because add_event is a plain function pointer and cannot carry a capture. Each case
// clears it first.
std::vector<u32> g_added;
// Takes the framework's place for one configuration and notes the matched item's key. Returning 0
// counts as success, so reporting goes on to the next bit.
int record_event(u8, u32, const struct dvpp_block_converge_item *it)
{
    g_added.push_back(it->bit);
    return 0;
}

// The key kinds and both split modes on a configuration of the test's own.
TEST_F(SafetyBlocksTest, ConvergeKeysAndModes)
{
    // Switched off because the configuration below fills in no emu id, report codes or masks for
    // an island record.
    K(dvpp_enable_send_safetyisland)(0);
    // Three items share key 3 on purpose. For bit 3 the unknown kind is skipped with a line, the
    // register item is passed over because it belongs to 0x900 and not 0x800, and the plain bit
    // item matches.
    static const struct dvpp_block_converge_item items[] = {
        {14, 7, {}, 99, 3, 0, "bad kind", 192, 0, {}},
        {14, 7, {}, DVPP_CONV_REG_BIT, 3, 0x900, "other register", 192, 0, {}},
        {14, 7, {}, DVPP_CONV_BYTE_MASK, 0x0601, 0, "byte and mask", 192, 0, {}},
        {14, 7, {}, DVPP_CONV_BIT, 3, 0, "bit", 192, 0, {}},
        {14, 7, {}, DVPP_CONV_BIT, 4, 0, "no text", 192, 0, {}},
    };
    // One text index for each item, in the same order. The last entry, -1, says that item 4 has no
    // text, so bit 4 logs a line and adds no event.
    static const u32 texts[] = {0, 0, 0, 1, (u32)-1};
    static const u32 status[] = {0x800};
    struct dvpp_safety_cfg cfg = {};
    cfg.status_regs = status;
    cfg.status_reg_num = 1;
    cfg.converge = items;
    cfg.converge_num = 5;
    cfg.fault_text_idx = texts;
    cfg.fault_text_num = 5;
    cfg.add_event = record_event;
    struct Case {
        // Mode 0 takes the value bit by bit; mode 1 cuts it into one key for each group mask.
        // 0x0201 under 0xffff stays 0x0201 and matches 0x0601, since the low bytes are equal and
        // 0x02 & 0x06 is not 0. For 0x0101 the low bytes agree too, but 0x01 & 0x06 is 0, so
        // nothing matches.
        u32 mode, int_group, err_group, value;
        std::vector<u32> added;
        const char *line;
    } cases[] = {
        {0, 0, 0, (1u << 3) | (1u << 4), {3}, "can't find err type of converge_4"},
        {0, 0, 0, 1u << 3, {3}, "invalid section type, skip this item.(section_type=99)"},
        {1, 0xffff, 0xffff0000, 0x0201, {0x0601}, nullptr},   // the error group's key is empty
        {1, 0xff0000, 0xffff, 0x0101, {}, "can't find converge node in table.(safety bit=257)"},  // high bytes share no bit
        {0, 0, 0, 0, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        cfg.mode = c.mode;
        cfg.int_group_mask = c.int_group;
        cfg.err_group_mask = c.err_group;
        g_added.clear();
        sim_printk_clear();
        // The result is 0 in every case, matched or not. Problems with single bits show only in
        // the log.
        EXPECT_EQ(K(dvpp_submodule_report_safety_fault)(&cfg, 0, 0x800, c.value), 0);
        EXPECT_EQ(g_added, c.added);
        if (c.line) {
            EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        }
    }
    // A configuration without a converge table is also answered with 0 and a line, and the table
    // is not read.
    cfg.converge = nullptr;
    sim_printk_clear();
    EXPECT_EQ(K(dvpp_submodule_report_safety_fault)(&cfg, 0, 0x800, 1), 0);
    EXPECT_TRUE(sim_printk_contains("dfm_evt is null"));
}

// ---------------------------------------------------------------- collector road

TEST_F(SafetyBlocksTest, CollectorFaultBitsLowestFirst)
{
    describe(2, kChip3Blocks);
    ASSERT_EQ(reg(2), 0);
    // Arguments are node type, sensor type, event and severity. Both faults are given severity 3,
    // which has to come back in their island records.
    K(cadwenor_set_event_severity)(163, 198, 1, 3);
    K(cadwenor_set_event_severity)(163, 192, 10, 3);
    clear();
    // Taken before the delivery because the serial counter may already have moved; the records are
    // then compared relative to it.
    u8 serial = K(dvpp_safety_event_serial)();
    // Dispatch 0's status register 0x820 (dump position 4): port AA, safety
    // iso and port 0 timeout.
    auto sec = section(DVPP_MOD_DISP, 0, 0, DVPP_SAFETY_SECTION_BYTES, 4, (1u << 5) | (1u << 20) | (1u << 21));
    // The three bits make 0x20 + 0x100000 + 0x200000 = 0x300020, the value that the fault line and
    // the register dump show below.
    ASSERT_EQ(deliver(sec), 0);
    EXPECT_EQ(added_bits(), (std::vector<u32>{5, 20, 21}));
    // Each event's sensor is notified: slot types 198, 195, 192.
    auto notes = dms_calls(CADWENOR_DMS_SENSOR_NOTIFY);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].rec[0], 198);
    EXPECT_EQ(notes[1].rec[0], 195);
    EXPECT_EQ(notes[2].rec[0], 192);
    EXPECT_EQ(notes[0].arg, 0u);
    // The notification carries the same private value that the sensor scan takes, here node 0 and
    // sensor type 198, so the framework can ask for the right sensor.
    EXPECT_EQ(at<u64>(notes[0].rec, 96), (0ull << 16) | 198);
    // Safety iso is in neither mask on chip type 2: no record, no line.
    EXPECT_TRUE(sim_printk_contains("can't get safety int/err from safety config.(safety bit=20)"));
    EXPECT_TRUE(sim_printk_contains("can't find the safety emu information from safety config."));
    EXPECT_TRUE(sim_printk_contains("set safety event failed.(ret=-14)"));
    auto isl = island();
    // Three events but two records: bit 20 was added to its sensor and then found no report code,
    // so it stopped before the island.
    ASSERT_EQ(isl.size(), 2u);
    struct {
        u8 sensor;
        u16 event;
    } want[] = {{198, 1}, {192, 10}};
    for (size_t i = 0; i < isl.size(); i++) {
        SCOPED_TRACE(i);
        const Island &r = isl[i];
        EXPECT_EQ(r.emu, 9u);
        EXPECT_EQ(r.type, 1u);
        EXPECT_EQ(r.code, 1u);
        EXPECT_EQ(r.src, 104);
        EXPECT_EQ(r.sensor, want[i].sensor);
        EXPECT_EQ(r.event, want[i].event);
        EXPECT_EQ(r.zero0 + r.zero1 + r.global + r.id, 0);
        EXPECT_EQ(r.node_type, 163);
        EXPECT_EQ(r.severity, 3);
        EXPECT_EQ(r.one, 1);
        // The serial numbers have no gap, so the bit that failed in between used none up.
        EXPECT_EQ(r.serial, (u8)(serial + i));
    }
    auto sev = dms_calls(CADWENOR_DMS_SEVERITY);
    // The severity is asked only for bits that have a report code, hence twice and not three
    // times.
    ASSERT_EQ(sev.size(), 2u);
    EXPECT_EQ(sev[1].arg, 163u);
    EXPECT_EQ(sev[1].rec[0], 192);
    EXPECT_EQ(sev[1].rec[1], 10);
    EXPECT_TRUE(sim_printk_contains("dvpp submodule occur fault Dispatch CRC error in DVPP:int_safety_port_aa, "
                                    "dvpp_subsys_id:0 id_in_subsys:0 node_type:0xa3, report_fm_time:"));
    EXPECT_TRUE(sim_printk_contains("fault_status:0x300020"));
    EXPECT_TRUE(sim_printk_contains("occur fault Dispatch service timeout in DVPP:port 0 timeout"));
    EXPECT_FALSE(sim_printk_contains("DVPP Dispatch config error"));
    // The whole register array is dumped: 6 named registers, 30 unnamed.
    EXPECT_TRUE(sim_printk_contains("  0x820: [0x300020]"));
    EXPECT_EQ(sim_printk_count("  UDF: ["), 30u);
    EXPECT_TRUE(sim_printk_contains("dvpp submodule occur fault timestamp:1234ms SysCnt:"));
}

TEST_F(SafetyBlocksTest, CollectorRepeatsHeldEventsAndRateLimit)
{
    describe(2, kChip3Blocks);
    ASSERT_EQ(reg(2), 0);
    // SMMU 0 of subsystem 1. Its status register sits at dump position 2.
    auto sec = section(DVPP_MOD_SMMU, 0, 1, DVPP_SAFETY_SECTION_BYTES, 2, 1u << 18);
    // The first report of a fault text prints; the framework already holds
    // the event on the second: it still goes to the island, and the line
    // waits for the suppression period.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        clear();
        ASSERT_EQ(deliver(sec), 0);
        auto added = calls(DFM_CALL_ADD_EVENT);
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(added[0].result, round == 0 ? 0 : -EEXIST);
        EXPECT_EQ(dms_calls(CADWENOR_DMS_SENSOR_NOTIFY).size(), round == 0 ? 1u : 0u);
        auto isl = island();
        ASSERT_EQ(isl.size(), 1u);
        EXPECT_EQ(isl[0].emu, 10u);
        EXPECT_EQ(isl[0].code, 16u);  // bit 18 is in the error mask
        EXPECT_EQ(isl[0].global, 1);
        EXPECT_EQ(isl[0].node_type, 166);
        EXPECT_EQ(sim_printk_contains("occur fault SMMU service timeout in DVPP:SP Drelmar interface times out"),
                  round == 0);
    }
    // Another text of the same block is not held back by the first.
    clear();
    sec = section(DVPP_MOD_SMMU, 0, 1, DVPP_SAFETY_SECTION_BYTES, 2, 1u << 22);
    ASSERT_EQ(deliver(sec), 0);
    EXPECT_TRUE(sim_printk_contains("occur fault SMMU parity error in DVPP:register parity error"));
    // A failing framework answer stops that bit before the island.
    clear();
    K(dfm_test_fail_call)(DFM_CALL_ADD_EVENT, -ENOMEM, 1);
    // Each step uses a bit not seen before, so neither a held event nor the suppression of a
    // repeated line can affect the outcome.
    sec = section(DVPP_MOD_SMMU, 0, 1, DVPP_SAFETY_SECTION_BYTES, 2, 1u << 24);
    ASSERT_EQ(deliver(sec), 0);
    EXPECT_TRUE(sim_printk_contains("add event to sensor failed.(ret=-12)"));
    EXPECT_TRUE(island().empty());
    // A failing severity query: no record sent.
    clear();
    // The event itself is already with the framework at this point; only the island record depends
    // on the severity.
    K(cadwenor_inject)(CADWENOR_GET_EVENT_SEVERITY, 0, 1, -EIO);
    sec = section(DVPP_MOD_SMMU, 0, 1, DVPP_SAFETY_SECTION_BYTES, 2, 1u << 21);
    // The delivery still returns 0. Trouble with a single fault is logged and not handed back to
    // the collector.
    ASSERT_EQ(deliver(sec), 0);
    EXPECT_TRUE(sim_printk_contains("get event severity failed.(sensor_type=192, err_type=10)"));
    EXPECT_TRUE(island().empty());
}

TEST_F(SafetyBlocksTest, IslandOffAndUnknownBits)
{
    describe(1, {{DVPP_BLK_DISP, 0, 0, 0, 0xc8060000}, {DVPP_BLK_SMMU, 0, 0, 0, 0xc8000000},
                 {DVPP_BLK_AA, 0, 0, 0, 0xa0340000}});
    ASSERT_EQ(reg(4), 0);
    clear();
    // AA bits 8 and 15: an event for the one with an item, a line for the other.
    auto sec = section(DVPP_MOD_AA, 0, 0, DVPP_SAFETY_SECTION_BYTES, 13, (1u << 8) | (1u << 15));
    ASSERT_EQ(deliver(sec), 0);
    EXPECT_EQ(added_bits(), (std::vector<u32>{8}));
    EXPECT_EQ(dms_calls(CADWENOR_DMS_SENSOR_NOTIFY).size(), 1u);
    EXPECT_TRUE(sim_printk_contains("can't find converge node in table.(safety bit=15)"));
    // The severity is only needed for an island record, so with the island off it is not even
    // asked for.
    EXPECT_TRUE(dms_calls(CADWENOR_DMS_SEVERITY).empty());
    EXPECT_TRUE(island().empty());
    EXPECT_TRUE(sim_printk_contains("occur fault AA config error in DVPP:interface_crc_err_access"));
    // The event waits on AA node 2 under its sensor type.
    u32 found = 0;
    // Nodes are numbered dispatch 0, SMMU 1, AA 2, as this description has one of each. The scan
    // has to hand over the one event added for bit 8.
    EXPECT_EQ(K(dvpp_submodule_sensor_scan)((2ull << 16) | 198, &found), 0);
    EXPECT_EQ(found, 1u);
}

TEST_F(SafetyBlocksTest, CollectorRefusals)
{
    describe(2, kChip3Blocks);
    ASSERT_EQ(reg(2), 0);
    struct Case {
        const char *name;
        // size is the byte count written into the section, and len is the length claimed in the
        // record, with 0 for the true one. The array holds 36 registers of 4 bytes, so 144 is the
        // largest size accepted and 145 the first refused.
        u32 node_type, size, len;
        u8 module, id;
        const char *line;
    } cases[] = {
        {"node type", 105, 144, 0, 7, 0, "invalid paramters: src_type(0), node_type(105)"},
        {"145 bytes", 104, 145, 0, 7, 0,
         "qlom_error's register_array real size (145) is greater than qlom_error's register_array max_size (36)."},
        {"core 2", 104, 144, 0, 7, 2, "qlom_error's device_or_core_id (2) is invalid should be 0 or 1."},
        {"short section", 104, 144, 100, 7, 0, "qlom_error's length (100) is less than 176."},
        {"unknown module", 104, 144, 0, 9, 0,
         "safety config can't be found.(subsys id=14, module id=9, dvpp_subsys_id=0, device_or_core_id=0, chip_id=0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        auto sec = section(c.module, c.id, 0, c.size, 4, 1u << 21);
        ASSERT_EQ(deliver(sec, 0, c.node_type, c.len), 0);
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        // The first four cases fail the check of the record's data, which adds this general line.
        // The unknown module passes that check and fails only when its configuration is looked up.
        EXPECT_EQ(sim_printk_contains("check fault notify data failed."), strcmp(c.name, "unknown module") != 0);
        EXPECT_TRUE(calls(DFM_CALL_ADD_EVENT).empty());
        EXPECT_TRUE(island().empty());
    }
    // A null record.
    clear();
    // Only the section pointer is null; the node type is valid, so the refusal is due to the
    // missing data.
    dvpp_fpdc_record none = {};
    none.node_type = 104;
    ASSERT_EQ(K(kfpdc_test_deliver)(104, &none), 0);
    EXPECT_TRUE(sim_printk_contains("notify data is NULL"));
    // A register array too short for a status register skips it.
    clear();
    // 8 bytes are two registers, so the dispatch block's status registers at positions 4 and 5
    // both lie outside. Bit 21 is set in the section, yet it must not be read.
    auto sec = section(DVPP_MOD_DISP, 0, 0, 8, 4, 1u << 21);
    ASSERT_EQ(deliver(sec), 0);
    EXPECT_TRUE(sim_printk_contains("register index is large than register array size.(array size=8, index=4)"));
    EXPECT_TRUE(sim_printk_contains("register index is large than register array size.(array size=8, index=5)"));
    EXPECT_TRUE(calls(DFM_CALL_ADD_EVENT).empty());
    // With such a short array no unnamed register is listed, while the named ones still are, 0x838
    // with the value 0.
    EXPECT_EQ(sim_printk_count("  UDF: ["), 0u);
    EXPECT_TRUE(sim_printk_contains("  0x838: [0]"));
}

TEST_F(SafetyBlocksTest, IslandSerialWrapsAt256)
{
    describe(2, kChip3Blocks);
    ASSERT_EQ(reg(2), 0);
    clear();
    u8 first = K(dvpp_safety_event_serial)();
    // Two island records a delivery (bits 21 and 22 of the dispatch).
    auto sec = section(DVPP_MOD_DISP, 0, 0, DVPP_SAFETY_SECTION_BYTES, 4, (1u << 21) | (1u << 22));
    // 140 deliveries of two records make 280 serial numbers, more than a byte can count, so the
    // counter passes zero and ends 24 above where it began.
    for (int n = 0; n < 140; n++) {
        ASSERT_EQ(deliver(sec), 0);
        u32 out;
        K(dvpp_submodule_sensor_scan)((0ull << 16) | 192, &out);  // the framework takes the events
    }
    EXPECT_EQ(K(dvpp_safety_event_serial)(), (u8)(first + 280));
    auto isl = island();  // the stand-in keeps the last 64
    ASSERT_FALSE(isl.empty());
    // The cast is needed because the sum is computed as an int: after 255 the next serial is 0,
    // not 256.
    for (size_t i = 1; i < isl.size(); i++)
        EXPECT_EQ(isl[i].serial, (u8)(isl[i - 1].serial + 1));
    // The counter names the next number to be used, so the last record carries one less than it,
    // 279 past the start.
    EXPECT_EQ(isl.back().serial, (u8)(first + 279));
}

// The collector road through the fault record collector itself: a
// firmware error entry whose common section names the media subsystem
// reaches the blocks' pipeline as a record of node type 104.
class SafetyCollectorTest : public SafetyBlocksTest {
protected:
    // Loads umbrast in place of kaspind_safety_fpdc and keeps the other modules. The body runs
    // after the base constructor, so this list wins.
    SafetyCollectorTest() { pre_modules_ = {"cadwenor", "dfm", "dfm_hwirq", "umbrast"}; }
};

TEST_F(SafetyCollectorTest, FirmwareEntryReachesTheBlock)
{
    describe(2, kChip3Blocks);
    ASSERT_EQ(reg(2), 0);
    clear();
    // SMMU 0 of subsystem 1: SP AXI interface time-out (bit 20).
    std::vector<u8> sec = section(DVPP_MOD_SMMU, 0, 1, DVPP_SAFETY_SECTION_BYTES, 2, 1u << 20);
    // The generic error data head (revision 2.1, 64 bytes) of the common
    // section type c8b328a8-9917-4af6-9a13-2e08ab2e7586.
    std::vector<u8> entry = {0xa8, 0x28, 0xb3, 0xc8, 0x17, 0x99, 0xf6, 0x4a,
                             0x9a, 0x13, 0x2e, 0x08, 0xab, 0x2e, 0x75, 0x86};
    // Pads the 16 identifier bytes to the full head. The identifier's first three groups are
    // stored low byte first: c8b328a8 becomes a8 28 b3 c8.
    entry.resize(64, 0);
    entry[16] = 1;
    // The revision is a little-endian half word, so 0x0201 is stored as 01 and then 02.
    entry[20] = 0x01;
    entry[21] = 0x02;
    u32 len = (u32)sec.size();
    // The length counts only the section that follows, not the 64 bytes of the head.
    memcpy(&entry[24], &len, 4);
    entry.insert(entry.end(), sec.begin(), sec.end());
    ASSERT_EQ(sim_ghes_deliver(1, entry.data(), entry.size()), 0);
    EXPECT_EQ(added_bits(), (std::vector<u32>{20}));
    auto isl = island();
    ASSERT_EQ(isl.size(), 1u);
    EXPECT_EQ(isl[0].emu, 10u);
    EXPECT_EQ(isl[0].code, 16u);
    EXPECT_EQ(isl[0].node_type, 166);
    EXPECT_TRUE(sim_printk_contains("occur fault SMMU service timeout in DVPP:SP AXI interface timeout error"));
    // Gives up the subscription while the collector module is still loaded.
    K(dvpp_unregister_safetyfault_mgr)();
}

// ---------------------------------------------------------------- interrupt road

TEST_F(SafetyBlocksTest, InterruptRoadFromTheModels)
{
    describe(2, kChip3Blocks);
    ASSERT_EQ(reg(3), 0);
    clear();
    // Dispatch 0: parity and safety iso latched in 0x820; both records
    // list it, and the section ORs them into dump position 4.
    hw_regbank *disp = banks_[0xc8060000];
    hw_regbank_poke32(disp, 0x820, (1u << 29) | (1u << 20));
    u32 entries = 0;
    ASSERT_EQ(K(dfm_hwirq_raise)(0, 2, K(dvpp_submodule_irq_desc)(2), &entries), 0);
    // Two entries come from one register because both hardware records of the interrupt list
    // 0x820.
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(hw_regbank_peek32(disp, 0x884), 0xdf8fffdfu);
    // Each bit is reported once although two entries were listed, and again from the lowest up.
    EXPECT_EQ(added_bits(), (std::vector<u32>{20, 29}));
    auto isl = island();
    ASSERT_EQ(isl.size(), 2u);  // on chip type 3 safety iso is an interrupt bit
    EXPECT_EQ(isl[0].sensor, 195);
    EXPECT_EQ(isl[1].sensor, 192);
    EXPECT_EQ(isl[1].code, 1u);
    // The interrupt road's register array is 144 bytes: all 36 dumped.
    EXPECT_EQ(sim_printk_count("  UDF: ["), 30u);
    EXPECT_TRUE(sim_printk_contains("  0x820: [0x20100000]"));
    EXPECT_TRUE(sim_printk_contains("occur fault Dispatch parity error in DVPP:parity err"));

    // The scheduler of subsystem 1 (emu id 10), the last interrupt of the
    // second group.
    clear();
    // The value 0x800 equals the scheduler's whole interrupt mask on chip type 3, so the error
    // record has nothing to list.
    hw_regbank_poke32(banks_[0xca050000], 0x800, 1u << 11);
    ASSERT_EQ(K(dfm_hwirq_raise)(0, 3, K(dvpp_submodule_irq_desc)(8), &entries), 0);
    EXPECT_EQ(entries, 1u);  // bit 11 is under the interrupt record's mask only
    EXPECT_EQ(added_bits(), (std::vector<u32>{11}));
    EXPECT_TRUE(sim_printk_contains("dvpp_subsys_id:1 id_in_subsys:0 node_type:0xa5"));

    // SMMU 0: a single-bit ECC fault clears the ECC count and status.
    clear();
    hw_regbank *smmu = banks_[0xc8000000];
    // Zeroed by hand, since registration already left 1 here. The 1 read afterwards then has to
    // come from the fault handling.
    hw_regbank_poke32(smmu, 0x2130, 0);
    hw_regbank_poke32(smmu, 0x2100, (1u << 23) | (1u << 22));
    ASSERT_EQ(K(dfm_hwirq_raise)(0, 1, K(dvpp_submodule_irq_desc)(1), &entries), 0);
    EXPECT_EQ(hw_regbank_peek32(smmu, 0x2130), 1u);
    // The model keeps what was last written, so this shows that bit 23 alone was written back and
    // bit 22 was not.
    EXPECT_EQ(hw_regbank_peek32(smmu, 0x2100), 0x800000u);
    EXPECT_TRUE(sim_printk_contains("clear smmu single bit ecc count and status."));
    // Both bits are still reported, although the handling rewrites the status register.
    EXPECT_EQ(added_bits(), (std::vector<u32>{22, 23}));
    // Without bit 23 no register is written.
    clear();
    // Zeroed again so that any write to the count register would show.
    hw_regbank_poke32(smmu, 0x2130, 0);
    hw_regbank_poke32(smmu, 0x2100, 1u << 22);
    ASSERT_EQ(K(dfm_hwirq_raise)(0, 1, K(dvpp_submodule_irq_desc)(1), &entries), 0);
    EXPECT_EQ(hw_regbank_peek32(smmu, 0x2130), 0u);
    EXPECT_EQ(hw_regbank_peek32(smmu, 0x2100), 1u << 22);
    EXPECT_FALSE(sim_printk_contains("clear smmu single bit ecc"));
}

TEST_F(SafetyBlocksTest, InterruptRoadRefusals)
{
    describe(2, kChip3Blocks);
    ASSERT_EQ(reg(3), 0);
    // The null arguments common to the safety interrupt handlers are tried by a shared helper,
    // which is given the line this handler logs.
    kaspind_safety_cases::expect_null_refusals(K(dvpp_submodule_safety_irq_handler),
                                               "io subsys check safety param failed. (ret=-22)");
    kaspind_safety_cases::Fault fault = {0, 0, nullptr};
    // Both outputs start non-empty, so the zero count and null list after the first refusal must
    // have been written by the handler.
    u32 count = 7;
    void *list = (void *)&count;
    // One status entry as raw bytes. The loop below fills the emu id at 0, the bit at 8, the
    // block's physical base at 16 and the status register at 32.
    u8 entry[40] = {};
    // Status entries the configurations do not know.
    struct Entry {
        u32 code;
        u64 base;
        u32 reg;
        const char *line;
    } bad[] = {
        {40, 0xc8060000, 0x820, "not found bit_id in safety_cfg. (bit_id=40)"},
        {1, 0x12340000, 0x820, "base addr is not belong to dvpp subsystem"},
        {1, 0xc8060000, 0x82c, "the safety status reg can't be found in dump regs."},
    };
    // Each entry spoils one field and keeps the others usable: bit 40 does not exist in a 32-bit
    // register, 0x12340000 is the base of no described block, and 0x82c is not among the dumped
    // registers.
    for (const Entry &e : bad) {
        SCOPED_TRACE(e.line);
        memset(entry, 0, sizeof(entry));
        u32 emu = 9;
        memcpy(entry, &emu, 4);
        memcpy(entry + 8, &e.code, 4);
        memcpy(entry + 16, &e.base, 8);
        memcpy(entry + 32, &e.reg, 4);
        fault.entries = entry;
        fault.num = 1;
        clear();
        EXPECT_EQ(K(dvpp_submodule_safety_irq_handler)(&fault, &count, &list), -EINVAL);
        EXPECT_TRUE(sim_printk_contains(e.line));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(list, nullptr);
        EXPECT_TRUE(calls(DFM_CALL_ADD_EVENT).empty());
    }
    // SMMU post-processing refusals.
    sim_printk_clear();
    K(dvpp_submodule_smmu_post_proc)(nullptr);
    EXPECT_TRUE(sim_printk_contains("safety fault is null."));
    // An all-zero entry has base 0, which leads to the null base line. The count of 1 makes sure
    // that the entry is looked at.
    memset(entry, 0, sizeof(entry));
    fault.entries = entry;
    fault.num = 1;
    K(dvpp_submodule_smmu_post_proc)(&fault);
    EXPECT_TRUE(sim_printk_contains("subsys check smmu base is null."));
}

}  // namespace
