// Board information through the exports, with the chip-information
// register played by a register model.
#include <gtest/gtest.h>

#include <string>

#include <sim/kernel.h>

#include <hw/regbank.h>
#include <linux/kallsyms.h>

#include "belstrin.h"

namespace {

class BelstrinTest : public ::testing::Test {
protected:
    void SetUp() override { sim_reset(); }
    void TearDown() override { sim_reset(); }
    // Registers the chip-information window with the given part number.
    void chip(u32 name, u32 version)
    {
        bank_ = hw_regbank_create("chipinfo", BDCFG_CHIP_INFO_BASE, BDCFG_CHIP_INFO_SIZE);
        ASSERT_NE(nullptr, bank_);
        hw_regbank_poke32(bank_, BDCFG_CHIP_INFO_OFFSET, (name << 4) | version);
    }
    hw_regbank *bank_ = nullptr;
};

TEST_F(BelstrinTest, LoadReadsTheChipTypeOnce)
{
    chip(0x7262, 1);
    ASSERT_EQ(0, sim_module_load("belstrin"));
    EXPECT_TRUE(sim_printk_contains("Get chip info. (chip_name=29282; chip_version=1; soc_type=5)"));
    EXPECT_TRUE(sim_printk_contains("Base hardware info version 3 adjust."));
    EXPECT_TRUE(sim_printk_contains("Module init success."));
    EXPECT_EQ(0, hw_regbank_map_count(bank_));  // unmapped after the read
    auto get_soc = reinterpret_cast<decltype(&hal_kernel_get_soc_type)>(__symbol_get("hal_kernel_get_soc_type"));
    ASSERT_NE(nullptr, get_soc);
    for (u32 dev : {0U, 1U, 63U}) {
        u32 t = 0;
        EXPECT_EQ(0, get_soc(dev, &t)) << dev;
        EXPECT_EQ(5U, t) << dev;
    }
    u32 t = 0;
    EXPECT_EQ(-EINVAL, get_soc(64, &t));
    EXPECT_EQ(-EINVAL, get_soc(0, nullptr));
    EXPECT_TRUE(sim_printk_contains("Invalid parameter. (dev_id=0, soc_type_is_null=1)"));
    __symbol_put("hal_kernel_get_soc_type");
    EXPECT_EQ(0, sim_module_unload("belstrin"));
    EXPECT_TRUE(sim_printk_contains("Module exit success."));
}

TEST_F(BelstrinTest, LoadFailsWithoutAKnownChip)
{
    struct {
        const char *name;
        bool with_register;
        u32 chip_name;
        int rc;
        const char *line;
    } cases[] = {
        {"unknown part number", true, 0x1234, -EINVAL, "Get chip info failed. (chip_name=4660; chip_version=0; soc_type=15)"},
        {"no register model", false, 0, -ENOMEM, "Read chip info failed. (ret=-12)"},
    };
    for (const auto &c : cases) {
        sim_reset();
        if (c.with_register)
            chip(c.chip_name, 0);
        EXPECT_EQ(c.rc, sim_module_load("belstrin")) << c.name;
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.name;
        EXPECT_TRUE(sim_printk_contains("Get soc type failed.")) << c.name;
        EXPECT_FALSE(sim_module_loaded("belstrin")) << c.name;
    }
}

TEST_F(BelstrinTest, HardwareInfoAndAddresses)
{
    chip(0x7260, 0);
    ASSERT_EQ(0, sim_module_load("belstrin"));
    auto get_hw = reinterpret_cast<decltype(&hal_kernel_get_hardware_info)>(__symbol_get("hal_kernel_get_hardware_info"));
    auto get_base = reinterpret_cast<decltype(&hal_kernel_get_dev_phy_base_addr)>(__symbol_get("hal_kernel_get_dev_phy_base_addr"));
    ASSERT_TRUE(get_hw && get_base);

    struct hal_hardware_info info;
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(0, get_hw(1, &info));
    EXPECT_EQ(0x8000000000ULL, info.phy_addr_offset);
    EXPECT_EQ(0xFF, info.chip_id);
    EXPECT_EQ(0, info.multi_die);
    EXPECT_EQ(0xFFFF, info.board_id);
    EXPECT_EQ(0, info.inter_connect_type);
    EXPECT_EQ(0xFFFFFFFFU, info.super_pod_id);
    EXPECT_EQ(0, get_hw(0, &info));
    EXPECT_EQ(0ULL, info.phy_addr_offset);

    memset(&info, 0, sizeof(info));
    EXPECT_EQ(-EINVAL, get_hw(3, &info));
    EXPECT_EQ(0xFF, info.chip_id);  // the information fields were copied
    EXPECT_TRUE(sim_printk_contains("Invalid parameter. (ret=-22; phy_id=3)"));
    EXPECT_EQ(-EINVAL, get_hw(5, &info));
    EXPECT_EQ(-EINVAL, get_hw(0, nullptr));

    struct {
        u32 dev;
        u64 base;
        u64 want;
    } addrs[] = {
        {0, 0x8000F000ULL, 0x8000F000ULL},
        {1, 0x8000F000ULL, 0x8000F000ULL + 0x8000000000ULL},
        {2, 0x8000F000ULL, U64_MAX},
        {1, U64_MAX - 0x100, U64_MAX},  // the sum wraps
    };
    for (const auto &a : addrs)
        EXPECT_EQ(a.want, get_base(a.dev, a.base)) << a.dev << " " << a.base;
    __symbol_put("hal_kernel_get_hardware_info");
    __symbol_put("hal_kernel_get_dev_phy_base_addr");
}

}  // namespace
