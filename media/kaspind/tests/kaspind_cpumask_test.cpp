// CPU masks of the engines' interrupts, threads and timers: from the
// device tree's affinity hints or the system module's CPU layout, by chip
// type.
#include "kaspind_fixture.h"

#include <linux/bitops.h>

namespace kaspindtest {
namespace {

using desc = hw_media_desc;

class KaspindCpuMaskTest : public KaspindTest {
protected:
    KaspindCpuMaskTest()
    {
        load_kaspind_ = false;
        description_.clear();
    }
    // One chip with a VPC core 0 and a video decoder core 1.
    desc &build()
    {
        desc &d = new_desc();
        d.media(1);
        d.chip(0);
        d.subsys(0, 0);
        d.subctl(0, 0);
        d.sche(0, 0, 0);
        d.core(desc::VPC, 0, 0, {0, 0, 0, 0, 0, 100});
        d.core(desc::VDEC, 0, 0, {0, 1, 1, 0, 0, 101});
        safety_blocks(d, true);
        return d;
    }
    struct dvpp_device_info *info() { return COMM(DVPP_COMM_GET_DEVICE_INFO, dvpp_comm_get_device_info)(); }
    static std::vector<u32> bits(const unsigned long *mask)
    {
        std::vector<u32> v;
        for (u32 c = 0; mask && c < DVPP_CPU_MAX; c++)
            if (test_bit(c, mask))
                v.push_back(c);
        return v;
    }
    // The system module's CPUs of a kind on device 0, as slot 41 gives them.
    std::vector<u32> sys_cpus(u32 kind)
    {
        unsigned long m[DVPP_CPUMASK_WORDS] = {};
        auto *fn = media_slot(QM_ID_SYS, SYS_GET_CPU_MASK, (int (*)(u32, unsigned long *, u32)) nullptr);
        EXPECT_EQ(fn(0, m, kind), 0);
        return bits(m);
    }
};

TEST_F(KaspindCpuMaskTest, DeviceTreeChipType)
{
    desc &d = build();
    d.thread_hints("<1 2>", "", "<7>");
    d.timer_hints("<2 5>", "<3>", "<4>");
    d.irq_hints("dvpp_vpc_nor_cpu", {"vpc_0_0_nor_irq_cpu = <3 4>"});
    d.irq_hints("dvpp_vdec_nor_cpu", {"vdec_0_1_nor_irq_cpu = <1023>"});
    chip_type_ = 2;
    ASSERT_EQ(start(d.text()), 0);
    struct dvpp_device_info *i = info();
    EXPECT_EQ(bits(i->vpc_info.module_info[0].irq_cpumask), (std::vector<u32>{3, 4}));
    EXPECT_EQ(bits(i->vdec_info.module_info[0].irq_cpumask), (std::vector<u32>{1023}));
    EXPECT_EQ(bits(i->vdec_thread_cpumask[0]), (std::vector<u32>{1, 2}));
    // A property without elements: an empty mask and success.
    ASSERT_NE(i->venc_thread_cpumask[0], nullptr);
    EXPECT_TRUE(bits(i->venc_thread_cpumask[0]).empty());
    EXPECT_TRUE(sim_printk_contains("bind_core_num = 0, no cpu need bind."));
    EXPECT_EQ(bits(i->vpc_thread_cpumask[0]), (std::vector<u32>{7}));
    // The last timer value counts.
    EXPECT_EQ(i->vdec_timer_cpu, 5u);
    EXPECT_EQ(i->venc_timer_cpu, 3u);
    EXPECT_EQ(i->vpc_timer_cpu, 4u);
}

// Chip type 6: VPC cores get no interrupt mask, the VPC thread mask stays
// empty and its timer CPU comes from the system module.
TEST_F(KaspindCpuMaskTest, ChipType6)
{
    desc &d = build();
    d.thread_hints("<1>", "<2>", "<3>");
    d.timer_hints("<6>", "<6>", "<6>");
    d.irq_hints("dvpp_vpc_nor_cpu", {"vpc_0_0_nor_irq_cpu = <3>"});
    chip_type_ = 6;
    ASSERT_EQ(start(d.text()), 0);
    struct dvpp_device_info *i = info();
    EXPECT_EQ(i->vpc_info.module_info[0].irq_cpumask, nullptr);
    EXPECT_TRUE(bits(i->vpc_thread_cpumask[0]).empty());
    EXPECT_EQ(bits(i->vdec_thread_cpumask[0]), (std::vector<u32>{1}));
    EXPECT_EQ(i->vdec_timer_cpu, 6u);
    auto *cpu_by_index = media_slot(QM_ID_SYS, SYS_GET_CPU_ID_BY_INDEX, (u32(*)(u32, u32, u32)) nullptr);
    EXPECT_EQ(i->vpc_timer_cpu, cpu_by_index(0, 0, 0));
}

// The system module's layout on chip types 0 and 4: chip type 0 takes the
// AI CPUs for every engine; chip type 4 gives the decoder the AI CPUs (or
// the control CPUs when there are none) and leaves the encoder and VPC
// masks empty. No interrupt masks.
TEST_F(KaspindCpuMaskTest, SystemLayout)
{
    for (u32 chip_type : {0u, 4u}) {
        SCOPED_TRACE(chip_type);
        desc &d = build();
        load_stack();
        gate_all(7);
        TM(mtest_devinfo_set)(0, 2, 0x3, 0, 2, 0xC);
        set_chip_type(chip_type);
        ASSERT_EQ(sim_of_load_string(d.text().c_str()), 0);
        ASSERT_EQ(load_module("kaspind"), 0);
        struct dvpp_device_info *i = info();
        std::vector<u32> ai = sys_cpus(1);
        std::vector<u32> vdec = ai.empty() ? sys_cpus(0) : ai;
        EXPECT_EQ(bits(i->vdec_thread_cpumask[0]), vdec);
        EXPECT_EQ(bits(i->venc_thread_cpumask[0]), chip_type == 0 ? ai : std::vector<u32>{});
        EXPECT_EQ(bits(i->vpc_thread_cpumask[0]), chip_type == 0 ? ai : std::vector<u32>{});
        EXPECT_EQ(i->vpc_info.module_info[0].irq_cpumask, nullptr);
        if (chip_type == 0) {
            EXPECT_EQ(ai, (std::vector<u32>{2, 3}));
        }
        unload_stack();
        sim_of_clear();
    }
}

// CPU numbers of 1024 or more would set bits past the 128-byte masks: a
// thread mask with one fails the module's start, a core interrupt mask
// with one is logged and stays empty.
TEST_F(KaspindCpuMaskTest, CpuNumbersPastTheMaskAreRefused)
{
    {
        desc &d = build();
        d.thread_hints("<1024>", "<1>", "<1>");
        chip_type_ = 2;
        EXPECT_NE(start(d.text()), 0);
        EXPECT_TRUE(sim_printk_contains("property \"vdec_thread_cpu\" cpu 1024 out of range"));
        EXPECT_TRUE(sim_printk_contains("vdec set device 0 thread cpu mask failed."));
        unload_stack();
        sim_of_clear();
    }
    desc &d = build();
    d.thread_hints("<1>", "<1>", "<1>");
    d.irq_hints("dvpp_vpc_nor_cpu", {"vpc_0_0_nor_irq_cpu = <4096>"});
    chip_type_ = 2;
    ASSERT_EQ(start(d.text()), 0);
    EXPECT_TRUE(sim_printk_contains("type 5, subsys 0, idx_in_subsys 0 get cpumask failed."));
    EXPECT_TRUE(bits(info()->vpc_info.module_info[0].irq_cpumask).empty());
}

}  // namespace
}  // namespace kaspindtest
