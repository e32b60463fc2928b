// The host build of the accounted allocators: loaded under its own name,
// allocating for the host's virtual-function message module, and refused
// beside the device build (both export the same names).
#include <gtest/gtest.h>

#include <string>

#include <sim/kernel.h>

#include <linux/kallsyms.h>

#include "ka_memory_mng.h"

namespace {

#define KSYM(name) reinterpret_cast<decltype(&name)>(__symbol_get(#name))

constexpr u32 kTagVmng = 0x170000;

class SarnvikHostTest : public ::testing::Test {
protected:
    void SetUp() override { sim_reset(); }
    void TearDown() override { sim_reset(); }
};

TEST_F(SarnvikHostTest, LoadsAloneAndAllocates)
{
    ASSERT_EQ(0, sim_module_load("sarnvik_host"));
    EXPECT_TRUE(sim_path_exists("/sys/module/sarnvik_host"));
    ASSERT_EQ(2, sim_write_file("/proc/ka/ka_enable_mem_record", "1\n"));
    auto kzalloc_ = KSYM(ka_kzalloc);
    auto kfree_ = KSYM(ka_kfree);
    ASSERT_TRUE(kzalloc_ && kfree_);
    EXPECT_EQ(2, sim_module_refcount("sarnvik_host"));

    auto *p = (unsigned char *)kzalloc_(300, GFP_KERNEL, kTagVmng);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, p[299]);
    std::string stats;
    ASSERT_EQ(0, sim_read_file("/proc/ka/ka_mem_stats", &stats));
    EXPECT_NE(std::string::npos,
              stats.find("Ka_mem_alloc_times_stats. (module_name=VMNG; cur_alloc_times=1; cur_free_times=0)\n"));
    EXPECT_NE(std::string::npos,
              stats.find("Ka_mem_alloc_size_stats(bytes). (module_name=VMNG; sub_module_type=0; cur_size=300; "
                         "peak_size=300)\n"));
    kfree_(p, kTagVmng);
    ASSERT_EQ(0, sim_read_file("/proc/ka/ka_mem_stats", &stats));
    EXPECT_NE(std::string::npos,
              stats.find("(module_name=VMNG; sub_module_type=0; cur_size=0; peak_size=300)\n"));

    // The device build exports the same names: refused while the host build
    // is loaded, and the host build keeps working.
    EXPECT_EQ(-ENOEXEC, sim_module_load("sarnvik"));
    EXPECT_TRUE(sim_printk_contains("sarnvik: exports duplicate symbol"));
    EXPECT_FALSE(sim_module_loaded("sarnvik"));
    EXPECT_EQ((unsigned long)kzalloc_, kallsyms_lookup_name("ka_kzalloc"));

    __symbol_put("ka_kzalloc");
    __symbol_put("ka_kfree");
    EXPECT_EQ(0, sim_module_unload("sarnvik_host"));
    EXPECT_FALSE(sim_path_exists("/proc/ka"));

    // And the other way round.
    ASSERT_EQ(0, sim_module_load("sarnvik"));
    EXPECT_EQ(-ENOEXEC, sim_module_load("sarnvik_host"));
    EXPECT_EQ(0, sim_module_unload("sarnvik"));
}

}  // namespace
