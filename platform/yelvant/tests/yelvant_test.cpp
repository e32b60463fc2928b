// Control device through its device-tree and ACPI fixtures, its sysfs
// files and its exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sim/kernel.h>

#include <linux/kallsyms.h>

#include "torvel_ctl.h"
#include "sim_wait.h"

namespace {

const char *kDevInfo0 = "/sys/pellary/pellary0/device_info";
const char *kDevInfo1 = "/sys/pellary/pellary1/device_info";

std::string dts(const char *boardid, const char *cpus)
{
    return std::string("/board\n  compatible = \"quillomar,qm7260p-evb\"\n  qlom,boardid = ") + boardid +
           "\n/ctl\n  compatible = \"qlom-torvel-ctl\"\n" + cpus;
}

std::string info(u32 devs, u32 fc, u32 fd, u32 fa, u32 dc, u32 dd, u32 da)
{
    char buf[512];
    snprintf(buf, sizeof(buf),
             "smp_dev_num=%u\nflash_ctrl_cpu_num=%u\nflash_data_cpu_num=%u\nflash_aicpu_num=%u\n"
             "dts_ctrl_cpu_num=%u\ndts_data_cpu_num=%u\ndts_aicpu_num=%u\n",
             devs, fc, fd, fa, dc, dd, da);
    return buf;
}

class YelvantTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        sim_set_online_cpus(8);
    }
    void TearDown() override
    {
        if (sim_module_loaded("yelvant")) {
            EXPECT_EQ(0, sim_module_unload("yelvant"));
        }
        EXPECT_FALSE(sim_path_exists("/sys/pellary"));
        sim_reset();
    }
    std::string read(const char *path)
    {
        std::string s;
        EXPECT_EQ(0, sim_read_file(path, &s)) << path;
        return s;
    }
};

TEST_F(YelvantTest, BoardIdGivesTheDeviceCountAndGroups)
{
    struct {
        const char *boardid;
        u32 devs;
    } cases[] = {
        {"<0 9 0 1>", 2}, {"<0 1 5 0>", 2}, {"<0 4 7 5>", 2}, {"<0 0 0 1>", 1}, {"<0 9 0 2>", 1},
    };
    for (const auto &c : cases) {
        sim_reset();
        sim_set_online_cpus(8);
        ASSERT_EQ(0, sim_of_load_string(dts(c.boardid, "").c_str())) << c.boardid;
        ASSERT_EQ(0, sim_module_load("yelvant")) << c.boardid;
        auto get_num = reinterpret_cast<decltype(&torvel_ctl_get_dev_num)>(__symbol_get("torvel_ctl_get_dev_num"));
        ASSERT_NE(nullptr, get_num);
        u32 n = 99;
        EXPECT_EQ(0, get_num(&n));
        EXPECT_EQ(c.devs, n) << c.boardid;
        __symbol_put("torvel_ctl_get_dev_num");
        EXPECT_TRUE(sim_path_exists("/sys/pellary/pellary0")) << c.boardid;
        EXPECT_EQ(c.devs == 2, sim_path_exists("/sys/pellary/pellary1")) << c.boardid;
        EXPECT_FALSE(sim_path_exists("/sys/pellary/pellary2")) << c.boardid;
        EXPECT_EQ(0, sim_module_unload("yelvant"));
        EXPECT_FALSE(sim_path_exists("/sys/pellary")) << c.boardid;
    }
}

TEST_F(YelvantTest, CpuSplitIsCheckedAgainstOnlineCpus)
{
    struct {
        const char *name;
        const char *cpus;
        u32 c, d, a;
    } cases[] = {
        {"matching split kept", "  ctrl_cpu_num = <1>\n  data_cpu_num = <1>\n  aicpu_num = <2>\n", 1, 1, 2},
        {"mismatch becomes 1-x", "  ctrl_cpu_num = <2>\n  data_cpu_num = <2>\n  aicpu_num = <2>\n", 1, 0, 3},
        {"missing counts are 0", "  aicpu_num = <4>\n", 0, 0, 4},
    };
    for (const auto &c : cases) {
        sim_reset();
        sim_set_online_cpus(8);
        ASSERT_EQ(0, sim_of_load_string(dts("<0 9 0 1>", c.cpus).c_str()));
        ASSERT_EQ(0, sim_module_load("yelvant"));
        EXPECT_EQ(info(2, 0, 0, 0, c.c, c.d, c.a), read(kDevInfo1)) << c.name;
        auto get = reinterpret_cast<decltype(&torvel_ctl_get_dts_cpu_cfg_to_user_cfg)>(
            __symbol_get("torvel_ctl_get_dts_cpu_cfg_to_user_cfg"));
        ASSERT_NE(nullptr, get);
        u32 x = 0, y = 0, z = 0;
        EXPECT_EQ(0, get(&x, &y, &z));
        EXPECT_EQ(c.c, x);
        EXPECT_EQ(c.a, z);
        u32 keep = 77;
        EXPECT_EQ(-ENOENT, get(&keep, nullptr, &z));
        EXPECT_EQ(77U, keep);
        EXPECT_TRUE(sim_printk_contains(
            "Invalid pointer. (ctrl_cpu_num_is_null=0; data_cpu_num_is_null=1; ai_cpu_num_is_null=0)"));
        __symbol_put("torvel_ctl_get_dts_cpu_cfg_to_user_cfg");
        EXPECT_EQ(0, sim_module_unload("yelvant"));
    }
    EXPECT_TRUE(sim_printk_contains("Dts aicpu num is not set") == false);
}

TEST_F(YelvantTest, FlashSplitComesFromTheUserConfigurationWhenLoaded)
{
    ASSERT_EQ(0, sim_of_load_string(dts("<0 9 0 1>", "  ctrl_cpu_num = <1>\n  aicpu_num = <3>\n").c_str()));
    ASSERT_EQ(0, sim_module_load("yelvant"));
    EXPECT_EQ(info(2, 0, 0, 0, 1, 0, 3), read(kDevInfo0));
    EXPECT_TRUE(sim_printk_contains("kallsyms_lookup_name failed."));

    ASSERT_EQ(0, sim_module_load("yelvant_user_cfg_stub"));
    EXPECT_EQ(info(2, 1, 2, 5, 1, 0, 3), read(kDevInfo0));
    EXPECT_EQ(info(2, 2, 2, 5, 1, 0, 3), read(kDevInfo1));
    EXPECT_TRUE(sim_printk_contains("torvel_ctl_get_flash_cpu_cfg success."));
    EXPECT_EQ(0, sim_module_refcount("yelvant_user_cfg_stub"));  // the reference was dropped

    // Concurrent reads each get their own device's answer.
    std::vector<std::thread> readers;
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; i++)
        readers.emplace_back([&, i] { sim_read_file(i % 2 ? kDevInfo1 : kDevInfo0, &got[i]); });
    for (auto &t : readers)
        t.join();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(i % 2 ? info(2, 2, 2, 5, 1, 0, 3) : info(2, 1, 2, 5, 1, 0, 3), got[i]) << i;
    EXPECT_EQ(0, sim_module_unload("yelvant_user_cfg_stub"));
}

TEST_F(YelvantTest, LateAnswerBelongsToTheReadThatTimedOut)
{
    ASSERT_EQ(0, sim_of_load_string(dts("<0 9 0 1>", "  ctrl_cpu_num = <1>\n  aicpu_num = <3>\n").c_str()));
    ASSERT_EQ(0, sim_module_load("yelvant"));
    // The first answer is held past the 750-jiffy wait.
    ASSERT_EQ(0, sim_module_load("yelvant_user_cfg_stub", "hold_first=1"));
    std::string first;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        EXPECT_EQ(0, sim_read_file(kDevInfo1, &first));
        done = true;
    });
    // Move the clock until the read gave up (it may start waiting late).
    for (simtest::deadline d; d.running() && !done;) {
        sim_time_advance_ms(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Let the held worker go before joining, so a read that never timed
    // out fails the test instead of hanging it.
    bool timed_out = done;
    int *release = reinterpret_cast<int *>(__symbol_get("yelvant_stub_release"));
    ASSERT_NE(nullptr, release);
    __atomic_store_n(release, 1, __ATOMIC_SEQ_CST);
    __symbol_put("yelvant_stub_release");
    reader.join();
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(info(2, 0, 0, 0, 1, 0, 3), first);
    EXPECT_TRUE(sim_printk_contains("wait response time out, ret=-62(s). device_id=1"));
    // The late worker must not satisfy this read with device 1's answer.
    EXPECT_EQ(info(2, 1, 2, 5, 1, 0, 3), read(kDevInfo0));
    EXPECT_EQ(0, sim_module_unload("yelvant"));  // reaps the late worker
    EXPECT_EQ(0, sim_module_unload("yelvant_user_cfg_stub"));
}

TEST_F(YelvantTest, AcpiDeviceGivesTheBoardId)
{
    ASSERT_EQ(0, sim_of_load_string("/ctl\n  acpi = \"TCTL0000\"\n  qlom,boardid = <0 1 6 0>\n  aicpu_num = <3>\n"
                                    "  ctrl_cpu_num = <1>\n"));
    ASSERT_EQ(0, sim_module_load("yelvant"));
    EXPECT_TRUE(sim_printk_contains("Smp device number is 2."));
    EXPECT_EQ(info(2, 0, 0, 0, 1, 0, 3), read(kDevInfo1));
}

TEST_F(YelvantTest, NoBoardNodeLoadsWithoutSysfs)
{
    ASSERT_EQ(0, sim_module_load("yelvant"));
    EXPECT_FALSE(sim_path_exists("/sys/pellary"));
    EXPECT_TRUE(sim_printk_contains("Can't get smp info, maybe driver not ready. (ret=-2)."));
    auto get_num = reinterpret_cast<decltype(&torvel_ctl_get_dev_num)>(__symbol_get("torvel_ctl_get_dev_num"));
    ASSERT_NE(nullptr, get_num);
    u32 n = 9;
    EXPECT_EQ(0, get_num(&n));
    EXPECT_EQ(0U, n);
    __symbol_put("torvel_ctl_get_dev_num");
}

TEST_F(YelvantTest, BoundDeviceWithoutBoardFailsItsProbeOnly)
{
    ASSERT_EQ(0, sim_of_load_string("/ctl\n  compatible = \"qlom-torvel-ctl\"\n"));
    ASSERT_EQ(0, sim_module_load("yelvant"));
    EXPECT_TRUE(sim_printk_contains("Sysfs init failed. (ret=-2)"));
    EXPECT_FALSE(sim_path_exists("/sys/pellary"));
}

TEST_F(YelvantTest, SysfsFailureUnwindsTheLoad)
{
    ASSERT_EQ(0, sim_of_load_string("/board\n  compatible = \"quillomar,qm7260p-asic\"\n  qlom,boardid = <0 9 0 0>\n"));
    // The driver registers, then the directory cannot be made.
    sim_fail_alloc_after(2);
    EXPECT_EQ(-EINVAL, sim_module_load("yelvant"));
    EXPECT_TRUE(sim_printk_contains("kobject_create_and_add error."));
    EXPECT_FALSE(sim_module_loaded("yelvant"));
    sim_fail_alloc_clear();
    ASSERT_EQ(0, sim_module_load("yelvant"));
    EXPECT_EQ(info(2, 0, 0, 0, 0, 0, 0).substr(0, 14), read(kDevInfo0).substr(0, 14));
}

}  // namespace
