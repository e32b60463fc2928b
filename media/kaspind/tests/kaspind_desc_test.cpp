// The media hardware description: the device-tree parse and the ACPI
// parse on generated descriptions, the table look-ups, the refusals, and
// what a failed parse leaves behind.
#include "kaspind_fixture.h"

#include <hw/regbank.h>

#include <functional>

void ulvaris_test_set_core_usable(u32 kind, u32 total, u32 usable, u64 mask);

namespace kaspindtest {
namespace {

using desc = hw_media_desc;

class KaspindDtsTest : public KaspindTest {
protected:
    KaspindDtsTest()
    {
        load_kaspind_ = false;
        description_.clear();
    }
    // One chip with one subsystem, its controller and scheduler 0.
    static void base(desc &d, u32 chips = 1)
    {
        d.media(chips);
        for (u32 c = 0; c < chips; c++) {
            d.chip(c);
            d.subsys(c, 0);
            d.subctl(c, 0);
            d.sche(c, 0, 0);
        }
    }
    static desc::core_ids core(u32 idx, u32 irq) { return {0, idx, idx, 0, 0, irq}; }
    struct dvpp_device_info *info() { return COMM(DVPP_COMM_GET_DEVICE_INFO, dvpp_comm_get_device_info)(); }
};

TEST_F(KaspindDtsTest, FullSubsystemParses)
{
    desc &d = new_desc();
    d.media(1);
    d.fastboot();
    d.chip(0);
    d.subsys(0, 0);
    // Cores and error nodes before the controller and scheduler in the
    // tree: the passes put controllers and schedulers first.
    d.err_node(false, 0, 0, 0, 201);
    d.core(desc::VPC, 0, 0, core(0, 101));
    d.core(desc::NSC, 0, 0, core(0, 102));
    d.core(desc::VENC, 0, 0, core(0, 103));
    d.core(desc::VDEC, 0, 0, core(0, 104));
    d.core(desc::JPEGD, 0, 0, core(0, 105));
    d.core(desc::JPEGE, 0, 0, core(0, 106));
    d.disp(0, 0, 3, 1);
    d.aa(0, 0, 4, 2);
    d.subctl(0, 0);
    d.sche(0, 0, 0);
    uint64_t busy = d.stars(0, 0);
    (void)busy;
    d.stl(0x12340000, 0x100000, {"cmd_size = <64>", "nsc_cmd_size = <32>", "interval = <500>"});
    ASSERT_EQ(start(d.text()), 0);
    struct dvpp_device_info *i = info();
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->subctl_info.module_num, 1u);
    EXPECT_EQ(i->sche_info.module_num, 1u);
    const struct dvpp_module_info &ctl = i->subctl_info.module_info[0];
    const struct dvpp_module_info &sche = i->sche_info.module_info[0];
    EXPECT_EQ(ctl.subctrl_base, ctl.reg_base[0]);
    EXPECT_EQ(sche.sche_base, sche.reg_base[0]);
    struct {
        struct dvpp_subsys_info *table;
        u32 type, irq, windows, need_enable;
    } cores[] = {
        {&i->vpc_info, DVPP_NODE_VPC, 101, 1, 0},   {&i->nsc_info, DVPP_NODE_NSC, 102, 1, 0},
        {&i->venc_info, DVPP_NODE_VENC, 103, 1, 0}, {&i->vdec_info, DVPP_NODE_VDEC, 104, 1, 1},
        {&i->jpegd_info, DVPP_NODE_JPEGD, 105, 3, 1}, {&i->jpege_info, DVPP_NODE_JPEGE, 106, 3, 1},
    };
    for (const auto &c : cores) {
        ASSERT_EQ(c.table->module_num, 1u) << c.type;
        const struct dvpp_module_info &m = c.table->module_info[0];
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(m.irq, c.irq);
        EXPECT_EQ(m.subctrl_base, ctl.subctrl_base) << c.type;
        EXPECT_EQ(m.sche_base, sche.sche_base) << c.type;
        EXPECT_EQ(m.need_enable, c.need_enable) << c.type;
        for (u32 w = 0; w < 3; w++)
            EXPECT_EQ(m.reg_base[w] != 0, w < c.windows) << c.type << " window " << w;
    }
    // The error node, first in the tree, completed its core.
    EXPECT_EQ(i->vpc_info.module_info[0].err_irq, 201u);
    EXPECT_EQ(i->disp_info.module_info[0].dispatch_id, 3u);
    EXPECT_EQ(i->disp_info.module_info[0].disp_base, i->disp_info.module_info[0].reg_base[0]);
    EXPECT_EQ(i->aa_info.module_info[0].aa_id, 4u);
    EXPECT_EQ(i->aa_info.module_info[0].idx_in_subsys, 2u);
    EXPECT_NE(i->stars_base[0][0], 0u);
    EXPECT_EQ(i->stl_info.mem_addr, 0x12340000u);
    EXPECT_EQ(i->stl_info.mem_size, 0x100000u);
    EXPECT_EQ(i->stl_info.cmd_size, 64u);
    EXPECT_EQ(i->stl_info.nsc_cmd_size, 32u);
    EXPECT_EQ(i->stl_info.interval, 500u);
    EXPECT_EQ(SIM_EXPORT(dvpp_comm_is_fastboot_mode)(), 1u);
    // Unloading releases every mapping.
    ASSERT_EQ(unload_module("kaspind"), 0);
    for (auto *s : d.subctrls())
        EXPECT_EQ(hw_regbank_map_count(s->bank), 0);
}

// Usable map 0b1011 with four VPC nodes: the third is skipped, the fourth
// is core 3; the NSC nodes continue at 4 and find no usable bit.
TEST_F(KaspindDtsTest, UsableMapGatesCores)
{
    desc &d = new_desc();
    base(d);
    for (u32 n = 0; n < 4; n++)
        d.core(desc::VPC, 0, 0, core(n, 100 + n));
    d.core(desc::NSC, 0, 0, core(0, 110));
    load_stack();
    gate_all(7);
    TM(ulvaris_test_set_core_usable)(0, 6, 3, 0b1011);
    ASSERT_EQ(sim_of_load_string(d.text().c_str()), 0);
    ASSERT_EQ(load_module("kaspind"), 0);
    struct dvpp_device_info *i = info();
    ASSERT_EQ(i->vpc_info.module_num, 3u);
    u32 ids[] = {0, 1, 3}, idx[] = {0, 1, 3};
    for (u32 k = 0; k < 3; k++) {
        EXPECT_EQ(i->vpc_info.module_info[k].global_id_full, ids[k]);
        EXPECT_EQ(i->vpc_info.module_info[k].idx_in_subsys, idx[k]);
    }
    EXPECT_TRUE(sim_printk_contains("vpu 2 is invalid max 6"));
    EXPECT_EQ(i->nsc_info.module_num, 0u);
}

// The usable record describes each chip: on two chips of three encoder
// nodes with usable map 0b101 (two usable), each chip takes its own nodes
// 0 and 2, numbered on across chips (0, 2, then 3, 5).
TEST_F(KaspindDtsTest, UsableMapGatesEachChip)
{
    desc &d = new_desc();
    base(d, 2);
    for (u32 c = 0; c < 2; c++)
        for (u32 n = 0; n < 3; n++)
            d.core(desc::VENC, c, 0, core(n, 100 + 8 * c + n));
    load_stack();
    gate_all(7);
    TM(ulvaris_test_set_core_usable)(3, 3, 2, 0b101);
    ASSERT_EQ(sim_of_load_string(d.text().c_str()), 0);
    ASSERT_EQ(load_module("kaspind"), 0);
    const dvpp_subsys_info &v = info()->venc_info;
    ASSERT_EQ(v.module_num, 4u);
    const u32 chips[] = {0, 0, 1, 1}, ids[] = {0, 2, 3, 5}, idx[] = {0, 2, 0, 2};
    for (u32 k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(v.module_info[k].chip_id, chips[k]);
        EXPECT_EQ(v.module_info[k].global_id_full, ids[k]);
        EXPECT_EQ(v.module_info[k].idx_in_subsys, idx[k]);
    }
    EXPECT_TRUE(sim_printk_contains("vpu 1 is invalid max 3"));
}

// Numbers for use: on chip types other than 1 and 2 the smaller of the
// number and the usable count; on 1 and 2 a number above the usable count
// fails the probe.
TEST_F(KaspindDtsTest, NumbersForUse)
{
    struct {
        u32 chip_type, num_for_use;
        int load;
        u32 taken;
    } cases[] = {{0, 2, 0, 2}, {0, 9, 0, 4}, {2, 2, 0, 2}, {2, 5, -1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "chip type " << c.chip_type << " num " << c.num_for_use);
        desc &d = new_desc();
        base(d);
        d.thread_hints("<1>", "<2>", "<3>");
        d.corenum({"vdec_num_for_use = <1>", "venc_num_for_use = <1>", "vpc_num_for_use = <" + desc::u(c.num_for_use) + ">"});
        for (u32 n = 0; n < 4; n++)
            d.core(desc::VPC, 0, 0, core(n, 100 + n));
        if (c.chip_type != 0)
            safety_blocks(d, true);
        load_stack();
        gate_all(7);
        set_chip_type(c.chip_type);
        TM(ulvaris_test_set_core_usable)(0, 4, 4, 0xF);
        ASSERT_EQ(sim_of_load_string(d.text().c_str()), 0);
        int ret = load_module("kaspind");
        EXPECT_EQ(ret == 0 ? 0 : -1, c.load);
        if (ret == 0) {
            EXPECT_EQ(info()->vpc_info.module_num, c.taken);
            if (c.taken < 4) {
                EXPECT_TRUE(sim_printk_contains("not need more"));
            }
        } else {
            EXPECT_TRUE(sim_printk_contains("is exceed vpu_usable_core_num(4)"));
        }
        unload_stack();
        sim_of_clear();
        sim_printk_clear();
    }
}

// Every table holds 64 entries: the 65th node of a kind fails the parse.
TEST_F(KaspindDtsTest, SixtyFifthNodeFailsAndNothingStaysMapped)
{
    desc &d = new_desc();
    base(d);
    for (u32 n = 0; n < 65; n++)
        d.aa(0, 0, n, n);
    ASSERT_NE(start(d.text()), 0);
    EXPECT_TRUE(sim_printk_contains("aa num out of support num"));
    EXPECT_TRUE(sim_printk_contains("dts parse fail"));
    for (auto *s : d.subctrls())
        EXPECT_EQ(hw_regbank_map_count(s->bank), 0);
}

// Bad descriptions: each fails the module's load with its line.
TEST_F(KaspindDtsTest, RefusedDescriptions)
{
    struct {
        const char *what;
        std::function<void(desc &)> build;
        const char *line;
    } cases[] = {
        {"no chip-num", [](desc &d) { d.node("/dvpp", {"compatible = \"qmdvpp,qlom-dvpp\""}); }, "read chip-num error"},
        {"three devices", [](desc &d) { d.media(3); }, "dev num 3 out of support num 2"},
        {"chip id 2", [](desc &d) { d.media(1); d.chip(2); }, "chip-id 2 out of support num 2"},
        {"unknown STARS child", [](desc &d) { base(d); d.stars(0, 7); }, "stars sub child node type error"},
        {"other chip child", [](desc &d) { base(d); d.node("/dvpp_chip0/other", {"compatible = \"x,y\""}); },
         "check subsys compatible"},
        {"core without scheduler", [](desc &d) {
             d.media(1); d.chip(0); d.subsys(0, 0); d.subctl(0, 0);
             d.core(desc::VPC, 0, 0, core(0, 100));
         }, "get scheduler fail"},
        {"core without interrupts", [](desc &d) { base(d); d.core(desc::VDEC, 0, 0, core(0, 0)); },
         "module norm irq infos read error"},
        {"core without smmuflag", [](desc &d) {
             base(d);
             d.node("/dvpp_chip0/sys0/vpc", {"compatible = \"qmdvpp,dvpp,vpc\"", "interrupts = <5>"});
         }, "module read smmuflag error"},
        {"no dev num", [](desc &d) { d.media(0); }, "dev num 0 is illegal "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        desc &d = new_desc();
        c.build(d);
        EXPECT_NE(start(d.text()), 0);
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        EXPECT_EQ(SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_DVPP_COMM), nullptr);
        for (auto *s : d.subctrls())
            EXPECT_EQ(hw_regbank_map_count(s->bank), 0);
        unload_stack();
        sim_of_clear();
        sim_printk_clear();
    }
}

// Optional pieces: a self-test node without its interval leaves the
// self-test record zero; an unmatched error node is skipped; a video
// decoder's interrupt parent gives the message-generator window.
TEST_F(KaspindDtsTest, OptionalPieces)
{
    desc &d = new_desc();
    base(d);
    d.node("/mbigen", {"interrupt-controller", "reg = " + desc::reg(0x77770000, 0x2000)});
    d.core(desc::VDEC, 0, 0, core(0, 300), {"interrupt-parent = \"/mbigen\""});
    d.core(desc::VDEC, 0, 0, core(1, 301));
    d.err_node(false, 0, 0, 5, 400);
    d.stl(0x1000, 0x1000, {"cmd_size = <64>", "nsc_cmd_size = <32>"});
    ASSERT_EQ(start(d.text()), 0);
    struct dvpp_device_info *i = info();
    EXPECT_EQ(i->stl_info.mem_addr, 0u);
    EXPECT_EQ(i->stl_info.cmd_size, 0u);
    EXPECT_TRUE(sim_printk_contains("read interval error"));
    EXPECT_TRUE(sim_printk_contains("not found vpc info  chip_id:0, subsys_id:0, idx_in_subsys:5"));
    ASSERT_EQ(i->vdec_info.module_num, 2u);
    EXPECT_EQ(i->vdec_info.module_info[0].mbigen_base, 0x77770000u);
    EXPECT_EQ(i->vdec_info.module_info[0].mbigen_size, 0x2000u);
    EXPECT_EQ(i->vdec_info.module_info[0].mbigen_irq, 300u);
    EXPECT_EQ(i->vdec_info.module_info[1].mbigen_base, 0u);
    EXPECT_EQ(i->vdec_info.module_info[1].mbigen_irq, 0u);
    EXPECT_EQ(SIM_EXPORT(dvpp_comm_is_fastboot_mode)(), 0u);
}

class KaspindAcpiTest : public KaspindDtsTest {
protected:
    KaspindAcpiTest() { acpi_ = true; }
    static void base(desc &d)
    {
        d.acpi_chip_info(1);
        d.acpi_subctrl(0, 0);
        d.acpi_sche(0, 0, 0);
    }
};

TEST_F(KaspindAcpiTest, DevicesFillTheRecord)
{
    desc &d = new_desc();
    base(d);
    d.acpi_sche(0, 0, 1, "scheduler");  // four characters decide: "sche"
    d.acpi_core("vpc", 0, 0, {0, 0, 0, 0, 0, 50});
    d.acpi_core("vpc", 0, 0, {0, 1, 1, 0, 1, 51});
    d.acpi("vpc-err", {desc::ids(0, 0), "index-in-subsys = <1>", "interrupts = <60>"});
    d.acpi_core("jpegd", 0, 0, {0, 0, 0, 0, 0, 52});
    d.acpi_core("venc", 0, 0, {0, 0, 0, 0, 0, 53});
    d.acpi("dispatch", {});
    d.acpi("aa", {});
    ASSERT_EQ(start(d.text()), 0);
    struct dvpp_device_info *i = info();
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->sche_info.module_num, 2u);
    EXPECT_EQ(i->sche_info.module_info[1].scheduler_id, 1u);
    ASSERT_EQ(i->vpc_info.module_num, 2u);
    EXPECT_EQ(i->vpc_info.module_info[1].global_id_full, 1u);
    EXPECT_EQ(i->vpc_info.module_info[1].sche_base, i->sche_info.module_info[1].sche_base);
    EXPECT_EQ(i->vpc_info.module_info[1].err_irq, 60u);
    EXPECT_EQ(i->vpc_info.module_info[0].err_irq, 0u);
    EXPECT_EQ(i->vpc_info.module_info[0].irq, 50u);
    ASSERT_EQ(i->jpegd_info.module_num, 1u);
    for (u32 w = 0; w < 3; w++)
        EXPECT_NE(i->jpegd_info.module_info[0].reg_base[w], 0u) << w;
    EXPECT_EQ(i->venc_info.module_info[0].reg_base[1], 0u);
    EXPECT_EQ(i->venc_info.module_info[0].need_enable, 1u);
    EXPECT_EQ(i->disp_info.module_num, 0u);
    EXPECT_EQ(i->aa_info.module_num, 0u);
    EXPECT_EQ(*SIM_EXPORT(g_device_num), 1u);
    ASSERT_EQ(unload_module("kaspind"), 0);
    for (auto *s : d.subctrls())
        EXPECT_EQ(hw_regbank_map_count(s->bank), 0);
}

// Refused devices: the failing device's line, and the whole record
// released (the earlier devices' windows too); without a device count the
// module's load fails.
TEST_F(KaspindAcpiTest, RefusedDevices)
{
    struct {
        const char *what;
        std::function<void(desc &)> build;
        const char *line;
        bool loads;
    } cases[] = {
        {"vpc-err before its core", [](desc &d) {
             base(d);
             d.acpi("vpc-err", {desc::ids(0, 0), "index-in-subsys = <0>", "interrupts = <60>"});
         }, "get vpc info fail", true},
        {"unknown kind", [](desc &d) { base(d); d.acpi("gpu", {}); }, "not support module type", true},
        {"core before its scheduler", [](desc &d) {
             d.acpi_chip_info(1);
             d.acpi_subctrl(0, 0);
             d.acpi_core("vdec", 0, 0, {0, 0, 0, 0, 0, 50});
         }, "get schedule fail", true},
        {"controller without ids", [](desc &d) { d.acpi_chip_info(1); d.acpi("subctrl", {"reg = <0 1 0 1>"}); },
         "read chip id error", true},
        {"three devices", [](desc &d) { d.acpi_chip_info(3); }, "dev num 3 out of support num 2", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        desc &d = new_desc();
        c.build(d);
        EXPECT_EQ(start(d.text()) == 0, c.loads);
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        EXPECT_TRUE(sim_printk_contains("config module info error"));
        for (auto *s : d.subctrls())
            EXPECT_EQ(hw_regbank_map_count(s->bank), 0);
        if (c.loads) {
            EXPECT_EQ(info()->subctl_info.module_info[0].reg_base[0], 0u);
        }
        unload_stack();
        sim_of_clear();
        sim_printk_clear();
    }
}

// A refused device releases the whole record; the removal of the devices
// probed before it releases it a second time at unload: that second
// release finds nothing mapped and unmaps nothing twice.
TEST_F(KaspindAcpiTest, TwoAcpiRemoves)
{
    desc &d = new_desc();
    base(d);
    d.acpi_core("vpc", 0, 0, {0, 0, 0, 0, 0, 50});
    d.acpi("gpu", {});
    ASSERT_EQ(start(d.text()), 0);
    EXPECT_EQ(sim_printk_count("sys_acpi_remove"), 1u);
    EXPECT_EQ(info()->vpc_info.module_info[0].reg_base[0], 0u);
    ASSERT_EQ(unload_module("kaspind"), 0);
    EXPECT_EQ(sim_printk_count("sys_acpi_remove"), 2u);
    for (auto *s : d.subctrls())
        EXPECT_EQ(hw_regbank_map_count(s->bank), 0);
    EXPECT_EQ(simtest::g_bugs, 0);
}

}  // namespace
}  // namespace kaspindtest
