// The registration records: core counts by chip and platform, the list
// handed out, and one device's nodes numbered and named d × 3 + i.
#include <gtest/gtest.h>

#include <string>

#include "vedu_register.h"

namespace {

// Checks the registration records built from an address table: the core count of each chip and
// platform pair, the valid entries of the list, and the nodes and header of one device. The
// fixture gives every table entry its own values, vedu_get_info turns the table into the list, and
// vedu_fill_device joins both into nodes. Tests that fill nodes therefore call vedu_get_info
// first, since the valid flags it sets decide which nodes are filled.
u32 read_int(u32) { return 0; }

struct Register : public ::testing::Test {
    vedu_core_addr table[VEDU_MAX_CORES] = {};
    vedu_info_elem list[VEDU_MAX_CORES] = {};
    chnl_vpu_node nodes[VEDU_NODES_PER_DEV];
    chnl_vpu_info hdr;
    chnl_vpu_ops ops{};
    void SetUp() override
    {
        // Distinct values expose a wrong index: entry 4 has irq 204, enc_base 0x50000 and ext_addr
        // 0x904.
        for (u32 g = 0; g < VEDU_MAX_CORES; g++) {
            table[g].irq = 200 + g;
            table[g].enc_base = 0x10000 * (g + 1);
            table[g].ext_addr = 0x900 + g;
        }
        ops.read_int = read_int;
    }
};

TEST_F(Register, CoreCountByChipAndPlatform)
{
    struct Row {
        u32 chip, fpga, want;
    };
    const Row rows[] = {{0, 0, 6}, {0, 1, 6}, {2, 0, 3}, {2, 1, 1}, {3, 0, 2}, {3, 1, 1},
                        {4, 0, 0}, {5, 0, 0}, {1, 0, 3}, {6, 0, 3}};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.chip << " " << r.fpga);
        EXPECT_EQ(vedu_core_count_by_chip(r.chip, r.fpga), r.want);
        EXPECT_EQ(vedu_get_info(r.chip, r.fpga, table, list, VEDU_MAX_CORES), r.want);
        // The list is reused from row to row, so a smaller count also checks clearing: after six
        // cores, a row of three must leave entries 3 to 5 with valid and irq at 0.
        for (u32 k = 0; k < VEDU_MAX_CORES; k++) {
            EXPECT_EQ(list[k].valid, k < r.want ? 1u : 0u) << k;
            EXPECT_EQ(list[k].irq, k < r.want ? 200 + k : 0u) << k;
        }
    }
    // The capacity caps the result, and a null list or no room gives 0.
    EXPECT_EQ(vedu_get_info(0, 0, table, list, 2), 2u);
    EXPECT_EQ(vedu_get_info(0, 0, table, nullptr, 6), 0u);
    EXPECT_EQ(vedu_get_info(0, 0, table, list, 0), 0u);
}

// Two devices of three: device 1 registers cores 3, 4, 5 from entries 3..5.
TEST_F(Register, SecondDeviceNumbersAndNamesItsCoresFromThree)
{
    vedu_get_info(0, 0, table, list, VEDU_MAX_CORES);
    EXPECT_EQ(vedu_fill_device(1, 3, table, list, &ops, nodes, &hdr), 3u);
    for (u32 i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(nodes[i].name), "VEDU_" + std::to_string(3 + i));
        EXPECT_EQ(nodes[i].vpu_id, 3 + i);
        EXPECT_EQ(nodes[i].irq, 203 + i);
        EXPECT_EQ(nodes[i].reg_base, 0x10000u * (4 + i));
        EXPECT_EQ(nodes[i].sw, 1u);
        EXPECT_EQ(nodes[i].ops.read_int, read_int);
    }
    EXPECT_EQ(hdr.chnl_style, 5u);
    EXPECT_EQ(hdr.vpu_num, 3u);
    EXPECT_EQ(hdr.max_chnl_num, 256);
    EXPECT_EQ(hdr.device_id, 1u);
    EXPECT_EQ(hdr.nodes, nodes);
}

// One device of two cores: cores 0 and 1; an invalid core keeps its node
// position empty; six cores per device are bounded by the three nodes.
TEST_F(Register, NodePositionsAndBounds)
{
    vedu_get_info(3, 0, table, list, VEDU_MAX_CORES);
    EXPECT_EQ(vedu_fill_device(0, 2, table, list, &ops, nodes, &hdr), 2u);
    EXPECT_EQ(std::string(nodes[0].name), "VEDU_0");
    EXPECT_EQ(std::string(nodes[1].name), "VEDU_1");
    // The fixture leaves nodes uninitialised, so this empty name has to come from the fill.
    EXPECT_EQ(nodes[2].name[0], '\0');

    vedu_get_info(0, 0, table, list, VEDU_MAX_CORES);
    list[0].valid = 0;
    EXPECT_EQ(vedu_fill_device(0, 3, table, list, &ops, nodes, &hdr), 2u);
    EXPECT_EQ(nodes[0].name[0], '\0');
    EXPECT_EQ(std::string(nodes[1].name), "VEDU_1");
    EXPECT_EQ(std::string(nodes[2].name), "VEDU_2");

    list[0].valid = 1;
    EXPECT_EQ(vedu_fill_device(0, 6, table, list, &ops, nodes, &hdr), 3u);
    EXPECT_EQ(hdr.vpu_num, 3u);
    // Device 2 would begin at entry 6, past the last entry, 5.
    EXPECT_EQ(vedu_fill_device(2, 3, table, list, &ops, nodes, &hdr), 0u);
}

}  // namespace
