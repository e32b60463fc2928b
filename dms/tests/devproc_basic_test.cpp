// The basic-information feature and device topology: PCIe identity, split
// mode, GPIO level, the topology of device pairs through the features and
// the exports, and the rows' life with the module.
#include <gtest/gtest.h>

#include <string>

#include "devproc_fixture.h"

#include <sim/gpio.h>
#include <linux/gpio.h>
#include <polvarik.h>

#include "dms_basic_info.h"
#include "dms_chip_info.h"
#include "golden/devproc_chip_golden.h"

namespace {

using devproc_test::ProcFixture;

// Sends feature requests by main and sub command with an input and an output buffer, then checks
// the return code, the output bytes and the line left in the log ring. Output buffers are filled
// with a marker beforehand, so a refused request can be shown to have written nothing.
class Basic : public ProcFixture {
protected:
    // A container process whose namespace holds device 1 only.
    struct task_struct *boxed() { return proc(container(4, {1})); }
};

TEST_F(Basic, PcieIdentityPassesTheLinkRecordWithoutTheDomain)
{
    for (u32 dev = 0; dev < kDevs; dev++) {
        devdrv_pcie_id_info id{};
        ASSERT_EQ(0, GSYM(devdrv_get_pcie_id_info)(dev, &id));
        uint8_t out[32];
        // With this fill, the zeros expected in the last four bytes must have been written by the
        // feature. The first 28 bytes are those of the link record.
        std::memset(out, 0xEE, sizeof(out));
        ASSERT_EQ(0, request(0x45, 7, &dev, 4, out, 32));
        EXPECT_EQ(0, std::memcmp(out, &id, 28)) << dev;
        for (int i = 28; i < 32; i++)
            EXPECT_EQ(0, out[i]) << i;
    }
    // Two kinds of bad device are told apart: 64 is out of range and gives -EINVAL, while 5 is in
    // range but absent and gives -ENODEV, the -19 in the log line.
    struct Case {
        u32 dev, in_len, out_len;
        int rc;
        const char *log;
    } cases[] = {
        {0, 4, 16, -EINVAL, "output arg is NULL, or out_len is wrong. (out_len=16)"},
        {0, 3, 32, -EINVAL, "input arg is NULL, or in_len is wrong. (in_len=3)"},
        {64, 4, 32, -EINVAL, "Wrong logic id. (logic_id=64)"},
        {5, 4, 32, -ENODEV, "Transfer logic id to phy id failed. (logic_id=5; ret=-19)"},
    };
    for (const auto &k : cases) {
        // Eight bytes, so that the buffer is larger than every input length in the table.
        uint8_t in[8] = {};
        std::memcpy(in, &k.dev, 4);
        uint8_t out[32];
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(k.rc, request(0x45, 7, in, k.in_len, out, k.out_len)) << k.log;
        EXPECT_TRUE(gornesh_test::ring_contains(k.log)) << k.log;
        for (uint8_t b : out)
            ASSERT_EQ(0xEE, b) << "untouched: " << k.log;
    }
}

TEST_F(Basic, SplitModeIsThePhysicalDevices)
{
    // Only device 1 is given a mode, so a mixed-up device number shows as 0 in place of 3 or the
    // reverse.
    GSYM(polvarik_set_split_mode)(1, 3);
    u32 mode = 77, dev = 1;
    ASSERT_EQ(0, request(0x45, 0xF, &dev, 4, &mode, 4));
    EXPECT_EQ(3u, mode);
    dev = 0;
    ASSERT_EQ(0, request(0x45, 0xF, &dev, 4, &mode, 4));
    EXPECT_EQ(0u, mode);
    // A container's logical 0 is device 1.
    EXPECT_EQ(0, request(0x45, 0xF, &dev, 4, &mode, 4, boxed()));
    // The input still holds 0 from the host's request, which read mode 0. The same bytes lead to
    // device 1 when the caller sits in the container.
    EXPECT_EQ(3u, mode);
    mode = 77;
    dev = 9;
    EXPECT_EQ(-ENODEV, request(0x45, 0xF, &dev, 4, &mode, 4));
    EXPECT_EQ(77u, mode) << "not written on failure";
    // Lengths must match exactly: a larger output buffer is refused just as a short input is.
    EXPECT_EQ(-EINVAL, request(0x45, 0xF, &dev, 4, &mode, 8));
    EXPECT_EQ(-EINVAL, request(0x45, 0xF, &dev, 2, &mode, 4));
}

TEST_F(Basic, GpioLevelsOfTheHostLines)
{
    sim_gpio_drive(511, 1);
    sim_gpio_drive(7, 0);
    struct Case {
        u32 dev, num;
        int rc;
        u32 level;
    } cases[] = {{0, 511, 0, 1}, {63, 7, 0, 0}, {0, 512, -EINVAL, 0}, {64, 7, -EINVAL, 0}, {64, 511, -EINVAL, 0}};
    for (const auto &k : cases) {
        u32 in[2] = {k.dev, k.num};
        u32 out = 0xEEEEEEEE;
        EXPECT_EQ(k.rc, request(0x6003B, 0, in, 8, &out, 4)) << k.dev << "/" << k.num;
        // A refused read leaves the marker in the output, so a caller cannot take a level from it.
        EXPECT_EQ(k.rc == 0 ? k.level : 0xEEEEEEEEu, out) << k.dev << "/" << k.num;
    }
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid GPIO. (num=512)"));
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid device id. (dev_id=64)"));
    // The feature requests the line for the read and has to give it back, or the next request for
    // it would find it busy.
    EXPECT_EQ("", sim_gpio_owner(511)) << "released after the read";
    // A line another driver holds is refused with the service's result.
    ASSERT_EQ(0, gpio_request(9, "other"));
    u32 in[2] = {0, 9}, out = 0;
    EXPECT_EQ(-EBUSY, request(0x6003B, 0, in, 8, &out, 4));
    EXPECT_TRUE(gornesh_test::ring_contains("GPIO request failed. (num=9)"));
    // Frees the line, so the refusals that follow come from the arguments and not from a busy
    // line.
    gpio_free(9);
    EXPECT_EQ(-EINVAL, request(0x6003B, 0, in, 4, &out, 4));
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid para. (in=OK; in_len=4; out=OK; out_len=4)"));
    // The length is right and the pointer is null. The log line names which of the two was wrong.
    EXPECT_EQ(-EINVAL, request(0x6003B, 0, nullptr, 8, &out, 4));
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid para. (in=NULL; in_len=8; out=OK; out_len=4)"));
}

TEST_F(Basic, TopologyOfDevicePairs)
{
    // The core query: a device with itself shares its OS (0); the two
    // devices are joined over PCIe (the link's 2).
    struct Case {
        u32 a, b;
        int rc;
        u32 type;
    } core[] = {{0, 0, 0, 0}, {0, 1, 0, 2}, {1, 0, 0, 2}, {3, 20, -EINVAL, 0xEE}, {20, 3, -ENODEV, 1},
                {64, 0, -EINVAL, 0xEE}};
    for (const auto &k : core) {
        u32 type = 0xEE;
        EXPECT_EQ(k.rc, GSYM(dms_get_dev_topology)(k.a, k.b, &type)) << k.a << "," << k.b;
        EXPECT_EQ(k.type, type) << k.a << "," << k.b;
    }
    EXPECT_EQ(-EINVAL, GSYM(dms_get_dev_topology)(0, 1, nullptr));
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid parameter. (dev_id1=0; dev_id2=1; topology_type=0)"));
    EXPECT_TRUE(gornesh_test::ring_contains("Get master id failed. (ret=-19; dev_id1=20)"));

    u32 type = 0;
    // The export is stricter in its codes than the core query: an absent device 5 gives -EINVAL.
    EXPECT_EQ(0, GSYM(hal_kernel_get_d2d_topology_type)(0, 1, &type));
    EXPECT_EQ(2u, type) << "the export passes the type on";
    EXPECT_EQ(-EINVAL, GSYM(hal_kernel_get_d2d_topology_type)(0, 5, &type));
    EXPECT_EQ(-EINVAL, GSYM(hal_kernel_get_d2d_topology_type)(0, 1, nullptr));
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid parameter. (dev_id1=0; dev_id2=1; topology_type=NULL)"));

    // The logical-id feature reports every PCIe type as 1; the
    // physical-id one passes it on.
    u32 pair[2] = {0, 1};
    ASSERT_EQ(0, request(0x45, 0xE, pair, 8, &type, 4));
    // The core query gives 2 for this pair. Here it has been mapped to 1, while the next request,
    // by physical id, still returns 2.
    EXPECT_EQ(1u, type);
    ASSERT_EQ(0, request(0x45, 0x16, pair, 8, &type, 4));
    EXPECT_EQ(2u, type);
    u32 same[2] = {1, 1};
    ASSERT_EQ(0, request(0x45, 0xE, same, 8, &type, 4));
    EXPECT_EQ(0u, type);
    // Both sub commands share the length rule of 8 bytes in and 4 bytes out, and a refusal leaves
    // the type alone.
    for (u32 sub : {0xEu, 0x16u}) {
        type = 0xEE;
        EXPECT_EQ(-EINVAL, request(0x45, sub, pair, 4, &type, 4)) << sub;
        EXPECT_EQ(-EINVAL, request(0x45, sub, pair, 8, &type, 8)) << sub;
        EXPECT_EQ(0xEEu, type);
    }
    u32 far[2] = {0, 64};
    EXPECT_EQ(-EINVAL, request(0x45, 0xE, far, 8, &type, 4));
    EXPECT_TRUE(gornesh_test::ring_contains("Input device id invalid. (dev_id1=0; dev_id2=64)"));
    u32 absent[2] = {0, 7};
    // The failed translation is -19, but that code stays in the log and the caller gets -EINVAL.
    // The PCIe identity feature passes -ENODEV on in the same situation.
    EXPECT_EQ(-EINVAL, request(0x45, 0xE, absent, 8, &type, 4));
    EXPECT_TRUE(gornesh_test::ring_contains("Logical id to physical id failed or container env. (ret=-19; dev_id2=7"));

    // A container names device 1 as logical 0.
    u32 zero[2] = {0, 0};
    EXPECT_EQ(0, request(0x45, 0xE, zero, 8, &type, 4, boxed()));
    EXPECT_EQ(0u, type);
}

TEST_F(Basic, TheRowsLiveWithTheModule)
{
    char buf[4096] = {};
    ASSERT_GT(GSYM(dms_feature_print_feature_list)(buf), 0);
    std::string list(buf);
    // Each row is searched for as text, so neither the order of the list nor the rows of other
    // features matter. The numbers are printed in hexadecimal.
    for (const char *row : {"dms_basic main=0x45 sub=0x7 filter=- privilege=0x7ff",
                            "dms_basic main=0x45 sub=0x1d filter=- privilege=0x17ff",
                            "dms_basic main=0x45 sub=0xf filter=- privilege=0x7ff",
                            "dms_basic main=0x6003b sub=0x0 filter=- privilege=0x7f1",
                            "dms_basic main=0x45 sub=0xe filter=- privilege=0x7ff",
                            "dms_basic main=0x45 sub=0x16 filter=- privilege=0x7ff"})
        EXPECT_NE(std::string::npos, list.find(row)) << row;
    ASSERT_EQ(0, sim_module_unload(module_name()));
    // Keeps the fixture's flag in step with the unload that the test has just done by hand.
    loaded = false;
    // Without clearing, the list printed before the unload could still be found in the buffer.
    std::memset(buf, 0, sizeof(buf));
    GSYM(dms_feature_print_feature_list)(buf);
    EXPECT_EQ(std::string::npos, std::string(buf).find("dms_basic")) << buf;
    u32 dev = 0, mode = 0;
    // The same request succeeds while the module is loaded. With its row gone, no handler is found
    // and the code is -EOPNOTSUPP.
    EXPECT_EQ(-EOPNOTSUPP, request(0x45, 0xF, &dev, 4, &mode, 4));
}

class Chip : public Basic {
protected:
    // Writes the values into the ready record of device 1 by offset, pointer and length. Device 0
    // keeps the fixture's values, which lets the SoC table below compare a device with the SoC
    // byte against one without it.
    void prepare(int i) override
    {
        // Device 1: chip id 5, SoC byte 1, address mode 0x1234.
        if (i != 1)
            return;
        uint8_t chip = 5, soc = 1;
        uint16_t mode = 0x1234;
        hw_accel_ready_set(acc[i], 0xc8, &chip, 1);
        hw_accel_ready_set(acc[i], 0xca, &soc, 1);
        hw_accel_ready_set(acc[i], 0x104, &mode, 2);
    }
};

TEST_F(Chip, ExportsAnswerFromTheDeviceRecord)
{
    u32 chip = 0, die = 0, mode = 0;
    ASSERT_EQ(0, GSYM(hal_kernel_get_device_chip_die_id)(1, &chip, &die));
    EXPECT_EQ(5u, chip);
    // The die id is not set in prepare(). It is the value that the model itself reports for device
    // 1.
    EXPECT_EQ(0xd1e00001u, die);
    ASSERT_EQ(0, GSYM(hal_kernel_get_device_addr_mode)(1, &mode));
    EXPECT_EQ(0x1234u, mode);

    // SoC types by chip type; chip type 3 with the SoC byte 1 is 13.
    struct Case {
        u32 dev;
        int chip_type;
        u32 soc;
    } cases[] = {{0, 0, 0}, {0, 1, 1}, {0, 2, 4}, {0, 3, 5}, {1, 3, 13}, {0, 4, 7},
                 {0, 5, 12}, {0, 6, 15}, {1, 6, 15}, {0, 200, 15}};
    for (const auto &k : cases) {
        // The type stays set on the device, so each row sets it before asking.
        GSYM(yorbane_set_chip_type)(k.dev, k.chip_type);
        u32 soc = 0xEE;
        ASSERT_EQ(0, GSYM(hal_kernel_get_soc_type)(k.dev, &soc)) << k.dev << "/" << k.chip_type;
        EXPECT_EQ(k.soc, soc) << k.dev << "/" << k.chip_type;
    }

    EXPECT_EQ(-EINVAL, GSYM(hal_kernel_get_device_chip_die_id)(0, nullptr, &die));
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid parameter. (dev_id=0; chip_id=NULL; die_id=OK)"));
    // The output pointer is valid, which leaves device 9 as the reason for the refusal.
    EXPECT_EQ(-EINVAL, GSYM(hal_kernel_get_soc_type)(9, &mode));
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid parameter. (dev_id=9; soc_type=OK)"));
    EXPECT_EQ(-EINVAL, GSYM(hal_kernel_get_device_addr_mode)(0, nullptr));
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid parameter. (dev_id=0; addr_mode=NULL)"));
    // A device the unified layer knows but the manager has not registered.
    ASSERT_EQ(0, remove(1));
    GSYM(yorbane_dev_add)(1);
    EXPECT_EQ(-EINVAL, GSYM(hal_kernel_get_device_chip_die_id)(1, &chip, &die));
    EXPECT_TRUE(gornesh_test::ring_contains("Device is not initialized. (dev_id=1)"));
}

// The chip-information feature: device 1 reports a K3 at 1150 MHz without
// levels, version 10.
class ChipInfo : public Basic {
protected:
    // Only device 1 gets chip facts here; the tests set those of device 0 themselves when they
    // need them. The field sizes differ: four bytes for the value and the version, eight for the
    // frequency.
    void prepare(int i) override
    {
        if (i != 1)
            return;
        uint32_t value = DMS_CHIP_VALUE_K3, version = 10;
        uint64_t freq = 1150;
        hw_accel_ready_set(acc[i], 0x9c, &value, 4);
        hw_accel_ready_set(acc[i], 0xa0, &version, 4);
        hw_accel_ready_set(acc[i], 0x08, &freq, 8);
    }
    // Asks for the chip information of one logical device. Without a task the caller is on the
    // host; with boxed() the number is looked up in the container.
    int chip(u32 dev, dms_chip_info *out, struct task_struct *t = nullptr)
    {
        return request(0x45, 0x1D, &dev, 4, out, sizeof(*out), t);
    }
};

TEST_F(ChipInfo, TheReadyInformationNamesTheChip)
{
    dms_chip_info c;
    // The fill makes the padding check below meaningful, because bytes the feature skipped would
    // still read 0xEE.
    std::memset(&c, 0xEE, sizeof(c));
    ASSERT_EQ(0, chip(1, &c));
    EXPECT_EQ(1u, c.phy_id);
    EXPECT_EQ(0u, c.reserved);
    EXPECT_STREQ("Torvel", c.type);
    EXPECT_STREQ("K3ProB", c.name) << "1150 MHz, 9 cores";
    // The version is written as V and a hexadecimal number, so 10 becomes Va and 0 becomes V0.
    EXPECT_STREQ("Va", c.version);
    // Starts at the terminator and runs to the end of each fixed-size field, so no leftover bytes
    // follow a short name.
    for (const char *f : {c.type, c.name, c.version})
        for (size_t i = std::strlen(f); i < DMS_CHIP_STR_LEN; i++)
            ASSERT_EQ('\0', f[i]) << "zero-filled";
    // The arguments after the device are value, version, core count, core level, frequency and
    // frequency level. A value outside the tables is no error: the request succeeds and the name
    // is unknown.
    ASSERT_EQ(0, GSYM(gproc_set_chip_facts)(0, 0x77, 0, 8, 0, 0, 0));
    ASSERT_EQ(0, chip(0, &c));
    EXPECT_STREQ("unknown", c.name);
    EXPECT_STREQ("V0", c.version);
    // A container's logical 0 is device 1.
    ASSERT_EQ(0, chip(0, &c, boxed()));
    EXPECT_EQ(1u, c.phy_id);
    EXPECT_STREQ("K3ProB", c.name) << "a physical function in a container keeps its suffix";

    // Refused before any device is looked at; the output stays untouched.
    struct Case {
        u32 dev, in_len, out_len;
        int rc;
        const char *log;
    } bad[] = {
        {1, 3, 104, -EINVAL, "Input data is NULL or input data length is wrong. (in_len=3; correct_in_len=4)"},
        {1, 4, 103, -EINVAL, "Output data is NULL or output data length is wrong. (out_len=103; correct_out_len=104)"},
        {64, 4, 104, -EINVAL, "Transfer device id failed. (virt_id=64; ret=-22)"},
        {7, 4, 104, -ENODEV, "Get chip info failed. (virt_id=7; ret=-19)"},
    };
    for (const auto &k : bad) {
        uint8_t out[104];
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(k.rc, request(0x45, 0x1D, &k.dev, k.in_len, out, k.out_len)) << k.log;
        EXPECT_TRUE(gornesh_test::ring_contains(k.log)) << k.log;
        for (uint8_t b : out)
            ASSERT_EQ(0xEE, b) << k.log;
    }
}

TEST_F(ChipInfo, TheNamesFollowTheTables)
{
    for (const auto &k : devproc_chip_golden::kCases) {
        // The facts of device 0 are replaced for every row, so one device goes through the whole
        // table. The version stays at 1 because it has no part in the name.
        ASSERT_EQ(0, GSYM(gproc_set_chip_facts)(0, k.value, 1, k.cores, (u8)k.num_level, k.freq, (u8)k.freq_level));
        // A fresh record for each row keeps the name of the previous one from being compared.
        dms_chip_info c{};
        int rc = chip(0, &c);
        std::string what = std::to_string(k.value) + "/" + std::to_string(k.cores) + "/" + std::to_string(k.freq);
        EXPECT_EQ(k.rc, rc) << what;
        // A refused combination has no name to compare. The log line after the loop belongs to
        // such a case, a count of 9 cores.
        if (rc == 0) {
            EXPECT_STREQ(k.name, c.name) << what;
        }
    }
    EXPECT_TRUE(gornesh_test::ring_contains("Aicore number is invalid. (dev_id=0; aicore_num=9)"));
}

TEST_F(ChipInfo, AVirtualFunctionAddsItsTemplateName)
{
    // A template name as long as its 16 bytes (the manager keeps the last
    // one for the terminator), with other bytes after it.
    std::vector<uint8_t> rec(VMNG_CREATE_REC_LEN, 0);
    // The copy takes 16 characters and no terminator. Were the name read past its field, the X
    // bytes behind it would show up in the result; cut to 15 characters it ends in sixteen_c.
    std::memcpy(rec.data(), "vir01_sixteen_ch", 16);
    std::memset(rec.data() + 16, 'X', 8);
    u32 vfid = 0;
    ASSERT_EQ(0, GSYM(vmngh_set_total_core_num)(1, 9));
    ASSERT_EQ(0, GSYM(vmngh_create_container_vdev)(1, 0, &vfid, rec.data()));
    ASSERT_NE(0u, vfid);
    dms_chip_info c{};
    // A caller in a container on the function: the bare model name.
    ASSERT_EQ(0, GSYM(dms_chip_info_build)(0, 1, vfid, true, &c));
    // The name is the model K3 followed directly by the template name. The suffix ProB is left out
    // because the fourth argument says that the caller is in a container.
    EXPECT_STREQ("K3vir01_sixteen_c", c.name);
    // Through the function from the host: the suffix stays.
    std::memset(&c, 0, sizeof(c));
    // Only the container flag differs from the call above, so it alone brings the suffix back.
    ASSERT_EQ(0, GSYM(dms_chip_info_build)(0, 1, vfid, false, &c));
    EXPECT_STREQ("K3ProBvir01_sixteen_c", c.name);
    // A function the virtual-device manager does not have.
    EXPECT_EQ(-ENODEV, GSYM(dms_chip_info_build)(0, 1, vfid + 1, false, &c));
    // The searched text stops before the function's number, which is assigned when the function is
    // created and is not fixed by the test.
    EXPECT_TRUE(gornesh_test::ring_contains("Enquire soc resource failed. (dev_id=1; vfid="));
    // From a container too: the virtual-machine unit answers the unknown
    // function's core count, and its template name is what fails.
    EXPECT_EQ(-ENODEV, GSYM(dms_chip_info_build)(0, 1, vfid + 1, true, &c));
}

}  // namespace
