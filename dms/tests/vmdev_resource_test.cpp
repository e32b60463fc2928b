// The virtual-machine unit's resources: core numbers by template type, the
// getters, task-scheduler words, chip checks, resource requests, the
// sub-device notifiers with their container instances, and the manager's
// start and stop.
#include "vmdev_fixture.h"

// The link's test control of a device's chip type.
int lindrove_set_chip_type(u32 devid, u32 chip_type);

namespace vmdev_test {
namespace {

class VmResourceTest : public VmFixture {};

TEST_F(VmResourceTest, TemplateTypesOnThirtyTwoCores)
{
    struct Case {
        u32 dtype, aicore, aicpu;
    } cases[] = {{0, 1, 1}, {1, 2, 0}, {2, 4, 1}, {3, 8, 2}, {4, 16, 4}};
    for (const auto &c : cases) {
        ASSERT_EQ(0, GSYM(vmdev_set_core_num)(0, 3, c.dtype)) << c.dtype;
        EXPECT_EQ(std::make_pair(c.aicore, c.aicpu), stored(0, 3)) << c.dtype;
        EXPECT_EQ(c.aicpu, vector(0, 3)) << c.dtype;
        u32 n = 0;
        EXPECT_EQ(0, GSYM(hvdevmng_get_aicore_num)(0, 3, &n));
        EXPECT_EQ(c.aicore, n);
    }
    // Record 0 is the device itself, whatever the template type.
    ASSERT_EQ(0, GSYM(vmdev_set_core_num)(0, 0, 3));
    EXPECT_EQ(std::make_pair(32u, 6u), stored(0, 0));
    EXPECT_EQ(7u, vector(0, 0));

    struct Bad {
        u32 dev, fid;
        int err;
    } bad[] = {{64, 1, -EINVAL}, {0, 17, -EINVAL}, {5, 1, -ENODEV}};
    for (const auto &b : bad)
        EXPECT_EQ(b.err, GSYM(vmdev_set_core_num)(b.dev, b.fid, 1)) << b.dev << "/" << b.fid;
    u32 n = 0;
    EXPECT_EQ(-EINVAL, GSYM(hvdevmng_get_aicore_num)(64, 0, &n));
    EXPECT_EQ(-EINVAL, GSYM(hvdevmng_get_aicore_num)(0, 17, &n));
    EXPECT_EQ(-EINVAL, GSYM(hvdevmng_get_aicore_num)(0, 0, nullptr));
    EXPECT_EQ(-EINVAL, GSYM(vmdev_get_vector_core_num)(0, 17, &n));
}

TEST_F(VmResourceTest, AiCpuBitmaps)
{
    // The device's own function: one bit per AI CPU from bit 15 down.
    u32 n = 0, bitmap = 0;
    ASSERT_EQ(0, GSYM(vmdev_get_aicpu_num)(0, 0, &n, &bitmap));
    EXPECT_EQ(6u, n);
    EXPECT_EQ(0xFC00u, bitmap);
    ASSERT_EQ(0, GSYM(vmdev_get_aicpu_num)(1, 0, &n, &bitmap));
    EXPECT_EQ(20u, n);
    EXPECT_EQ(0xFFFFu, bitmap);

    // A virtual function: the virtual-device manager's bitmap, whose
    // count also becomes the function's vector cores.
    u32 vfid = make_vf(0, 2, "t4", 0x0700);
    ASSERT_EQ(0, GSYM(vmdev_get_aicpu_num)(0, vfid, &n, &bitmap));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0x0700u, bitmap);
    EXPECT_EQ(3u, vector(0, vfid));
    // A function it does not know.
    EXPECT_EQ(-EINVAL, GSYM(vmdev_get_aicpu_num)(0, 9, &n, &bitmap));
    EXPECT_TRUE(ring_contains("Failed to invoke vmngh_enquire_soc_resource. (devid=0; fid=9)"));
    EXPECT_EQ(-EINVAL, GSYM(vmdev_get_aicpu_num)(0, 17, &n, &bitmap));
    EXPECT_EQ(-EINVAL, GSYM(vmdev_get_aicpu_num)(0, 0, &n, nullptr));
}

TEST_F(VmResourceTest, TemplateNames)
{
    u32 vfid = make_vf(0, 1, "fifteen-bytes-n", 0x0100);
    char buf[32];
    std::memset(buf, 0x5A, sizeof(buf));
    EXPECT_EQ(-EINVAL, GSYM(vmdev_get_template_name)(0, vfid, buf, 15));
    EXPECT_TRUE(ring_contains("Input name length is invalid. (devid=0; fid=1; name_len=15)"));
    EXPECT_EQ(0x5A, (uint8_t)buf[0]);
    ASSERT_EQ(0, GSYM(vmdev_get_template_name)(0, vfid, buf, 16));
    // The 16 name bytes, its terminator among them, and nothing beyond.
    EXPECT_EQ(0, std::memcmp(buf, "fifteen-bytes-n", 16));
    EXPECT_EQ(0x5A, (uint8_t)buf[16]);
    EXPECT_EQ(-EINVAL, GSYM(vmdev_get_template_name)(0, 12, buf, 32));
}

TEST_F(VmResourceTest, TsResourcesAndRequests)
{
    const u32 words[7] = {11, 12, 13, 14, 15, 16, 17};
    GSYM(hvdevmng_set_dev_ts_resource)(0, 2, 0, words);
    for (u32 t = 0; t < 4; t++) {
        u64 v = 0;
        EXPECT_EQ(0, resource(0, 0, 2, t, &v)) << t;
        EXPECT_EQ(words[t], v) << t;
    }
    // Refused blocks leave the words as they were.
    const u32 other[7] = {99, 99, 99, 99, 99, 99, 99};
    GSYM(hvdevmng_set_dev_ts_resource)(0, 2, 1, other);
    GSYM(hvdevmng_set_dev_ts_resource)(0, 17, 0, other);
    GSYM(hvdevmng_set_dev_ts_resource)(0, 2, 0, nullptr);
    EXPECT_TRUE(ring_contains("invalid para, devid(0) fid(2) tsid(1) or input data is NULL."));
    u64 v = 0;
    EXPECT_EQ(0, resource(0, 0, 2, 1, &v));
    EXPECT_EQ(12u, v);

    struct Bad {
        u32 tsid, fid, type;
        int err;
    } bad[] = {{1, 2, 0, -EINVAL}, {0, 17, 0, -EINVAL}, {0, 2, 10, -EINVAL}, {0, 2, 8, -EINVAL}};
    for (const auto &b : bad)
        EXPECT_EQ(b.err, resource(0, b.tsid, b.fid, b.type)) << b.tsid << "/" << b.fid << "/" << b.type;
    EXPECT_TRUE(ring_contains("Invalid para. (devid=0; fid=2; info_type=10)."));
    // Type 8 is refused without a line.
    EXPECT_FALSE(ring_contains("info_type=8)"));
    EXPECT_EQ(-EINVAL, resource(64, 0, 0, 0));
}

// Chip types as the PCIe link reports them: device 0 type 2, device 1 type 5.
class VmChipTest : public VmFixture {
protected:
    void configure(int i, hw_accel_config &c) override { c.chip_type = i == 0 ? DEVDRV_CHIP_TYPE_B : DEVDRV_CHIP_TYPE_E; }
};

TEST_F(VmChipTest, ChipTypesSelectWhatIsAnswered)
{
    u32 chip = 0;
    EXPECT_EQ(0, GSYM(hvdevmng_get_chip_type)(0, &chip));
    EXPECT_EQ(2u, chip);
    EXPECT_EQ(0, GSYM(hvdevmng_get_chip_type)(1, &chip));
    EXPECT_EQ(5u, chip);
    EXPECT_EQ(-EINVAL, GSYM(hvdevmng_get_chip_type)(64, &chip));
    EXPECT_EQ(-EINVAL, GSYM(hvdevmng_get_chip_type)(0, nullptr));
    // A device the link does not have.
    EXPECT_EQ(-ENODEV, GSYM(hvdevmng_get_chip_type)(7, &chip));

    // Type 2: resources 4 and 5 are not offered; the scheduler's are.
    EXPECT_EQ(-EOPNOTSUPP, resource(0, 0, 0, 4));
    EXPECT_EQ(-EOPNOTSUPP, resource(0, 0, 0, 5));
    EXPECT_EQ(0, resource(0, 0, 0, 0));
    EXPECT_TRUE(ring_contains("Check chip type info failed. (ret = -95)"));
    // Type 5: nothing is.
    for (u32 t = 0; t <= 9; t++)
        EXPECT_EQ(-EOPNOTSUPP, resource(1, 0, 0, t)) << t;

    // Type 0 offers nothing either; 7 is a failed query, 6 no chip type.
    struct Code {
        u32 chip;
        int get, request;
    } codes[] = {{0, 0, -EOPNOTSUPP}, {7, -EINVAL, -EINVAL}, {6, -ENODEV, -ENODEV}};
    for (const auto &c : codes) {
        ASSERT_EQ(0, GSYM(lindrove_set_chip_type)(0, c.chip));
        EXPECT_EQ(c.get, GSYM(hvdevmng_get_chip_type)(0, &chip)) << c.chip;
        EXPECT_EQ(c.chip, chip);
        for (u32 t : {0u, 4u, 9u})
            EXPECT_EQ(c.request, resource(0, 0, 0, t)) << c.chip << "/" << t;
    }
    EXPECT_TRUE(ring_contains("[devid=0]:devdrv_get_dev_chip_type failed, unknown."));
    EXPECT_TRUE(ring_contains("[devid=0]:chip_type invalid(6)."));
}

// ---- notifiers and instances -----------------------------------------------------------

TEST_F(VmResourceTest, ContainerInstanceCoreNumbers)
{
    ASSERT_TRUE(GSYM(yorbane_notifier_registered)("dms_mng_mia", &kMia));
    ASSERT_TRUE(GSYM(yorbane_notifier_registered)("dms_mng_mia", &kMiaAgent));
    const u32 ts[7] = {1, 2, 3, 4, 5, 6, 7};
    GSYM(hvdevmng_set_dev_ts_resource)(0, 4, 0, ts);

    // Twelve cores: the largest power of two dividing them.
    ASSERT_EQ(0, GSYM(soc_resmng_dev_set_mia_res)(120, SOC_RES_AICORE, 0xFFF, SOC_RES_BITMAP_LEN));
    ASSERT_EQ(0, GSYM(yorbane_mia_create)(120, 0, 3, false));
    EXPECT_EQ(std::make_pair(4u, 1u), stored(0, 4));
    EXPECT_TRUE(ring_contains("Init success.(devid=0; fid=4; aicore_num=12; dtype=2)"));
    // Given back: no cores, vector cores and scheduler words stay.
    ASSERT_EQ(0, GSYM(yorbane_mia_remove)(120));
    EXPECT_EQ(std::make_pair(0u, 0u), stored(0, 4));
    EXPECT_EQ(1u, vector(0, 4));
    u64 v = 0;
    EXPECT_EQ(0, resource(0, 0, 4, 3, &v));
    EXPECT_EQ(4u, v);

    struct Bad {
        u32 udevid, phy, sub;
        u64 bitmap;
        int err;
    } bad[] = {
        {121, 0, 1, 0, -EINVAL},     // no cores: no template type
        {122, 64, 0, 0xF, -EINVAL},  // a physical id past the table
        {123, 0, 16, 0xF, -EINVAL},  // function 17
    };
    for (const auto &b : bad) {
        ASSERT_EQ(0, GSYM(soc_resmng_dev_set_mia_res)(b.udevid, SOC_RES_AICORE, b.bitmap, SOC_RES_BITMAP_LEN));
        EXPECT_EQ(b.err, GSYM(yorbane_mia_create)(b.udevid, b.phy, b.sub, false)) << b.udevid;
    }
    EXPECT_EQ(std::make_pair(0u, 0u), stored(0, 2));
    // No bitmap for the sub-device at all.
    EXPECT_EQ(-ENODEV, GSYM(yorbane_mia_create)(124, 0, 5, false));
    EXPECT_TRUE(ring_contains("Get aicore bitmap failed. (udevid=124; ret=-19)"));
}

// ---- start and stop -------------------------------------------------------------------

class VmStartTest : public gornesh_test::Fixture {};

// The manager binds the message module's client calls at load: without the
// module it does not load, and the module stays while the manager is up.
TEST_F(VmStartTest, ManagerNeedsTheMessageModule)
{
    ASSERT_EQ(0, sim_module_unload("delmire"));
    EXPECT_EQ(-ENOENT, load("gornesh"));
    EXPECT_FALSE(sim_module_loaded("gornesh"));
    ASSERT_EQ(0, sim_module_load("delmire"));
    ASSERT_EQ(0, load("gornesh"));
    EXPECT_NE(0, sim_module_unload("delmire"));
    ASSERT_EQ(0, sim_module_unload("gornesh"));
    EXPECT_EQ(0, sim_module_unload("delmire"));
}

// Whichever notifier registration fails, no "dms_mng_mia" notifier stays.
TEST_F(VmStartTest, FailedRegistrationLeavesNoNotifier)
{
    bool agent_failed = false;
    for (u32 nth = 1; nth < 40; nth++) {
        GSYM(yorbane_fail_register)(nth, -ENOMEM);
        int rc = load("gornesh");
        if (rc == 0) {
            GSYM(yorbane_fail_register)(0, 0);
            EXPECT_TRUE(GSYM(yorbane_notifier_registered)("dms_mng_mia", &kMiaAgent));
            sim_module_unload("gornesh");
            EXPECT_FALSE(GSYM(yorbane_notifier_registered)("dms_mng_mia", &kMia));
            break;
        }
        EXPECT_FALSE(GSYM(yorbane_notifier_registered)("dms_mng_mia", &kMia)) << nth;
        EXPECT_FALSE(GSYM(yorbane_notifier_registered)("dms_mng_mia", &kMiaAgent)) << nth;
        agent_failed |= ring_contains("Register mia dev agent notifier failed. (ret=-12)");
    }
    EXPECT_TRUE(agent_failed);
}

}  // namespace
}  // namespace vmdev_test
