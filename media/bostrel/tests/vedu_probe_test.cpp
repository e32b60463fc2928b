// The address table from device information: core i of device d in entry
// d × 3 + i, at most three cores per device and six in all, every field
// copied, the rest logged and ignored.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vedu_probe.h"

namespace {

struct Probe : public ::testing::Test {
    std::unique_ptr<dvpp_device_info> info = std::make_unique<dvpp_device_info>();
    vedu_core_addr table[VEDU_MAX_CORES];
    std::vector<std::string> lines;
    vedu_probe_env env{this, [](void *c, int, const char *l) { static_cast<Probe *>(c)->lines.push_back(l); }};

    // Lists a core of device `dev`; its fields are derived from `tag`.
    void add(u32 dev, u32 tag)
    {
        dvpp_subsys_info &v = info->venc_info;
        dvpp_module_info &m = v.module_info[v.module_num++];
        m.chip_id = dev;
        m.reg_base[0] = 0x1000 * tag;
        m.reg_phys[0] = 0x2000 * tag;
        m.irq = 100 + tag;
        m.smmu_id = tag % 2;
        m.subctrl_base = 0x3000 * tag;
        m.sche_base = 0x4000 * tag;
        m.subsys_id = tag / 3;
        m.idx_in_subsys = tag % 3;
        m.idx_in_sche = tag % 8;
        m.need_enable = tag % 2;
    }
    void expect_entry(u32 g, u32 tag)
    {
        SCOPED_TRACE(g);
        const vedu_core_addr &a = table[g];
        EXPECT_EQ(a.enc_base, 0x1000u * tag);
        EXPECT_EQ(a.ext_addr, 0x2000u * tag);
        EXPECT_EQ(a.irq, 100 + tag);
        EXPECT_EQ(a.smmu_flag, tag % 2);
        EXPECT_EQ(a.ctrl_base, 0x3000u * tag);
        EXPECT_EQ(a.sche_base, 0x4000u * tag);
        EXPECT_EQ(a.subsys_id, tag / 3);
        EXPECT_EQ(a.idx_in_subsys, tag % 3);
        EXPECT_EQ(a.sche_port, tag % 8);
        EXPECT_EQ(a.enable, tag % 2);
    }
    void expect_empty(u32 g) { EXPECT_EQ(table[g].enc_base, 0u) << g; }
    bool logged(const std::string &s) const
    {
        for (const std::string &l : lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(Probe, TwoDevicesOfThreeFillAllSixByDevice)
{
    // Listed interleaved: entries still follow device × 3 + i.
    for (u32 t = 1; t <= 6; t++)
        add((t - 1) % 2, t);
    EXPECT_EQ(vedu_probe_addr(&env, &info->venc_info, table), 6u);
    expect_entry(0, 1);
    expect_entry(1, 3);
    expect_entry(2, 5);
    expect_entry(3, 2);
    expect_entry(4, 4);
    expect_entry(5, 6);
    EXPECT_TRUE(logged("vedu_4, irq = 104, enc_base = 0x4000, smmu_flag:0 enable:0"));
    EXPECT_TRUE(logged("venc_set_limited_core_num venc_idx:6"));
}

TEST_F(Probe, OneDeviceOfTwoLeavesTheRestEmpty)
{
    add(0, 1);
    add(0, 2);
    EXPECT_EQ(vedu_probe_addr(&env, &info->venc_info, table), 2u);
    expect_entry(0, 1);
    expect_entry(1, 2);
    for (u32 g = 2; g < VEDU_MAX_CORES; g++)
        expect_empty(g);
}

// Six cores listed for one device: three kept, three logged and ignored,
// nothing written into device 1's entries.
TEST_F(Probe, MoreThanThreeCoresOfADeviceAreIgnored)
{
    for (u32 t = 1; t <= 6; t++)
        add(0, t);
    add(2, 7);  // a device beyond the second
    EXPECT_EQ(vedu_probe_addr(&env, &info->venc_info, table), 3u);
    for (u32 g = 0; g < 3; g++)
        expect_entry(g, g + 1);
    for (u32 g = 3; g < VEDU_MAX_CORES; g++)
        expect_empty(g);
    EXPECT_TRUE(logged("venc core 3 of device 0 ignored"));
    EXPECT_TRUE(logged("venc core 6 of device 2 ignored"));
}

// A count beyond the information's table is bounded by the table; stale
// entries are cleared.
TEST_F(Probe, CountBeyondTheTableAndStaleEntries)
{
    memset(table, 0xAB, sizeof(table));
    info->venc_info.module_num = 0xFFFFFFFFu;
    EXPECT_EQ(vedu_probe_addr(&env, &info->venc_info, table), 3u);  // all listed as device 0
    for (u32 g = 3; g < VEDU_MAX_CORES; g++)
        expect_empty(g);
    info->venc_info.module_num = 0;
    EXPECT_EQ(vedu_probe_addr(&env, &info->venc_info, table), 0u);
    for (u32 g = 0; g < VEDU_MAX_CORES; g++)
        expect_empty(g);
}

}  // namespace
