// The media SMMUs: own-mode bring-up over the layer's IOMMU and the SMMU
// register models, process and kiova binding, failures undone, SVM mode
// over the abstraction's SVM service.
#include "kaspind_fixture.h"

#include <linux/iommu.h>

namespace kaspindtest {
namespace {

using desc = hw_media_desc;

class KaspindSmmuTest : public KaspindTest {
protected:
    KaspindSmmuTest()
    {
        load_kaspind_ = false;
        description_.clear();
    }
    void TearDown() override
    {
        sim_set_current(nullptr);
        if (task_)
            sim_task_destroy(task_);
        KaspindTest::TearDown();
    }
    // One chip, one subsystem with `smmus` SMMUs (stream ids 0x10 upward).
    desc &build(u32 smmus, int clk_polls = 0)
    {
        desc &d = new_desc();
        d.iommu();
        d.thread_hints("<1>", "<2>", "<3>");
        d.media(1);
        d.chip(0);
        d.subsys(0, 0);
        d.subctl(0, 0, clk_polls);
        d.sche(0, 0, 0);
        for (u32 i = 0; i < smmus; i++)
            d.smmu(0, 0, i, 0x10 + i);
        safety_blocks(d, false);
        return d;
    }
    // The calling thread acts as a user process.
    void be_process()
    {
        sim_task_desc t;
        t.comm = "engine_user";
        task_ = sim_task_create(t);
        sim_set_current(task_);
    }
    u32 smmu_num() { return COMM(DVPP_COMM_GET_SMMU_NUM, get_smmu_num)(); }
    struct iommu_domain *domain(u32 i)
    {
        return (struct iommu_domain *)COMM(DVPP_COMM_GET_SMMU_DOMAIN, get_smmu_domain)(i);
    }
    u32 bind(struct dvpp_smmu_bind_info *info, struct dvpp_kiova *kiova = nullptr)
    {
        return COMM(DVPP_COMM_SMMU_BIND, dvpp_smmu_bind)(info, 0, kiova);
    }
    u32 unbind(struct dvpp_smmu_bind_info *info, struct dvpp_kiova *kiova = nullptr)
    {
        return COMM(DVPP_COMM_SMMU_UNBIND, dvpp_smmu_unbind)(info, kiova);
    }
    struct task_struct *task_ = nullptr;
};

TEST_F(KaspindSmmuTest, OwnModeBringsUpAndBindsProcesses)
{
    desc &d = build(2);
    ASSERT_EQ(start(d.text()), 0);
    EXPECT_EQ(smmu_num(), 2u);
    for (u32 i = 0; i < 2; i++) {
        EXPECT_NE(domain(i), nullptr) << i;
        EXPECT_EQ(hw_regbank_peek32(d.smmus()[i]->bank, HW_MEDIA_SMMU_GBPA), 0x1000u);
        EXPECT_TRUE(sim_printk_contains(("dvpp smmu " + std::to_string(i) + " init success").c_str()));
    }
    EXPECT_EQ(domain(2), nullptr);
    EXPECT_EQ(domain(16), nullptr);
    EXPECT_GE(d.subctrls()[0]->clk_writes, 2u);
    be_process();
    struct dvpp_smmu_bind_info info = {};
    // An interrupted bind is tried again after 100 ms.
    sim_iommu_sva_fail_next(-EINTR);
    ASSERT_EQ(bind(&info), 0u);
    EXPECT_TRUE(sim_printk_contains("bind failed 1 times,sleep 100ms before retry"));
    ASSERT_EQ(info.num, 2u);
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(info.entry[i].smmu_id, i);
        EXPECT_EQ(info.entry[i].sid, 0x10 + i);
        EXPECT_NE(info.entry[i].handle, 0u);
        EXPECT_NE(info.entry[i].pasid, IOMMU_PASID_INVALID);
    }
    EXPECT_EQ(unbind(&info), 0u);
    EXPECT_EQ(info.num, 2u);  // not cleared
    ASSERT_EQ(unload_module("kaspind"), 0);
    for (auto *s : d.smmus())
        EXPECT_EQ(hw_regbank_map_count(s->bank), 0);
}

// A kiova is mapped on every SMMU and unmapped again exactly; a map that
// fails on the second SMMU takes the first one's map back.
TEST_F(KaspindSmmuTest, KiovaMapsMatchUnmaps)
{
    desc &d = build(2);
    ASSERT_EQ(start(d.text()), 0);
    struct dvpp_kiova k = {0x100000, 0x80000000, 0x2000};
    struct dvpp_smmu_bind_info info = {};
    ASSERT_EQ(bind(&info, &k), 0u);
    ASSERT_EQ(info.num, 2u);
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(info.entry[i].pasid, 0u);
        EXPECT_EQ(info.entry[i].handle, 0u);
        EXPECT_EQ(iommu_map(domain(i), 0x100000, 0x80000000, 0x1000, IOMMU_READ), -EEXIST) << i;
    }
    ASSERT_EQ(unbind(&info, &k), 0u);
    for (u32 i = 0; i < 2; i++) {
        ASSERT_EQ(iommu_map(domain(i), 0x100000, 0x80000000, 0x2000, IOMMU_READ), 0) << i;
        EXPECT_EQ(iommu_unmap(domain(i), 0x100000, 0x2000), 0x2000u);
    }
    // The second SMMU already maps the range: the bind fails, and the
    // first SMMU's map of this call goes again.
    ASSERT_EQ(iommu_map(domain(1), 0x100000, 0x90000000, 0x1000, IOMMU_READ), 0);
    struct dvpp_smmu_bind_info untouched = {};
    untouched.num = 7;
    EXPECT_EQ(bind(&untouched, &k), (u32)-1);
    EXPECT_EQ(untouched.num, 7u);
    EXPECT_EQ(iommu_map(domain(0), 0x100000, 0x80000000, 0x2000, IOMMU_READ), 0);
    iommu_unmap(domain(0), 0x100000, 0x2000);
    iommu_unmap(domain(1), 0x100000, 0x1000);
    (void)d;
}

// The hardware sequence: a stuck bypass register is written four times
// and fails the bring-up; a clock that never runs fails it; chip type 3
// skips the clock.
TEST_F(KaspindSmmuTest, HardwareSequence)
{
    struct {
        const char *what;
        u32 chip_type;
        int clk_polls;
        bool stuck;
        bool loads;
        const char *line;
    } cases[] = {
        {"bypass stuck", 0, 0, true, false, "write smmu_0 gbpa reg fail. reg_name:SMMU_GBPA cur_val:0x1001"},
        {"clock never", 0, -1, false, false, "enable smmu_0 clock fail. reg_name:SMMU_CLK_ST cur_val:0x0"},
        {"clock late", 0, 150, false, true, "smmu_0 hal init success"},
        {"chip type 3", 3, -1, false, true, "smmu_0 hal init success"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        desc &d = build(1, c.clk_polls);
        if (c.stuck)
            hw_media_smmu_set_gbpa_stuck(d.smmus()[0], true, 0x1001);
        chip_type_ = c.chip_type;
        EXPECT_EQ(start(d.text()) == 0, c.loads);
        EXPECT_TRUE(sim_printk_contains(c.line));
        if (c.stuck) {
            EXPECT_EQ(d.smmus()[0]->gbpa_writes, 4u);
        }
        if (c.chip_type == 3) {
            EXPECT_EQ(d.subctrls()[0]->clk_writes, 0u);
        }
        if (!c.loads) {
            EXPECT_TRUE(sim_printk_contains("init dvpp_smmu0 fail"));
            EXPECT_EQ(hw_regbank_map_count(d.smmus()[0]->bank), 0);
        }
        unload_stack();
        sim_of_clear();
        sim_printk_clear();
    }
}

// A later SMMU failing takes the earlier ones down with the parse; a load
// afterwards brings both up again.
TEST_F(KaspindSmmuTest, LaterFailureTakesEarlierSmmusDown)
{
    desc &d = build(2);
    hw_media_smmu_set_gbpa_stuck(d.smmus()[1], true, 0);
    EXPECT_NE(start(d.text()), 0);
    EXPECT_TRUE(sim_printk_contains("dvpp smmu 0 init success"));
    EXPECT_TRUE(sim_printk_contains("init dvpp_smmu1 fail"));
    for (auto *s : d.smmus())
        EXPECT_EQ(hw_regbank_map_count(s->bank), 0);
    hw_media_smmu_set_gbpa_stuck(d.smmus()[1], false, 0);
    ASSERT_EQ(load_module("kaspind"), 0);
    EXPECT_EQ(smmu_num(), 2u);
    EXPECT_NE(domain(1), nullptr);
}

TEST_F(KaspindSmmuTest, OwnModeWithoutSmmus)
{
    desc &d = build(0);
    ASSERT_EQ(start(d.text()), 0);
    struct dvpp_smmu_bind_info info = {};
    info.num = 5;
    EXPECT_EQ(bind(&info), 0u);
    EXPECT_EQ(info.num, 0u);
    EXPECT_EQ(unbind(&info), 0u);
    EXPECT_EQ(bind(nullptr), (u32)-1);
    EXPECT_EQ(unbind(nullptr), (u32)-1);
}

// SVM mode: the service's three domains are counted once; a bind fills
// one entry per SMMU with stream id 31 and the process's PASID; the SMMU
// nodes bring nothing up.
TEST_F(KaspindSmmuTest, SvmMode)
{
    params_["quintrel"] = "svm_domains=3";
    desc &d = build(1);
    chip_type_ = 4;
    ASSERT_EQ(start(d.text()), 0);
    EXPECT_FALSE(sim_printk_contains("dvpp smmu 0 init success"));
    EXPECT_EQ(smmu_num(), 3u);
    EXPECT_EQ(smmu_num(), 3u);
    EXPECT_EQ(sim_printk_count("g_smmu_num:3"), 1u);
    EXPECT_EQ(domain(0), TM(osal_svm_get_dvpp_smmu_domain)(0));
    EXPECT_EQ(domain(3), nullptr);
    be_process();
    struct dvpp_smmu_bind_info info = {};
    ASSERT_EQ(bind(&info), 0u);
    ASSERT_EQ(info.num, 3u);
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(info.entry[i].smmu_id, i);
        EXPECT_EQ(info.entry[i].sid, 31u);
        EXPECT_EQ(info.entry[i].pasid, info.entry[0].pasid);
    }
    EXPECT_EQ(unbind(&info), 0u);
}

// ACPI: each SMMU device is brought up as it is probed, with the stream id
// of its IORT mapping, and binding works as in the device-tree path.
TEST_F(KaspindSmmuTest, AcpiBringUp)
{
    acpi_ = true;
    acpi_disabled = 0;
    desc &d = new_desc();
    d.iommu();
    d.acpi_chip_info(1);
    d.acpi_subctrl(0, 0);
    for (u32 i = 0; i < 2; i++) {
        uint64_t phys = d.window(HW_MEDIA_SMMU_SIZE);
        d.acpi("smmu", {desc::ids(0, 0), "index-in-subsys = <" + desc::u(i) + ">", "smmu_id = <" + desc::u(7 + i) + ">",
                        "reg = " + desc::reg(phys, HW_MEDIA_SMMU_SIZE), "iommus = <&/iommu " + desc::u(0x20 + i) + ">"});
    }
    ASSERT_EQ(start(d.text()), 0);
    EXPECT_TRUE(sim_printk_contains("dvpp smmu init success"));
    EXPECT_EQ(smmu_num(), 2u);
    be_process();
    struct dvpp_smmu_bind_info info = {};
    ASSERT_EQ(bind(&info), 0u);
    ASSERT_EQ(info.num, 2u);
    EXPECT_EQ(info.entry[0].smmu_id, 7u);
    EXPECT_EQ(info.entry[1].sid, 0x21u);
    EXPECT_EQ(unbind(&info), 0u);
}

}  // namespace
}  // namespace kaspindtest
