// The scripted device model: state kept between calls, scripted answers
// consumed in order, failures per call and device.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "plenwick/dsmi.h"
#include "plenwick/plenwick_ctl.h"

namespace {

// Each test runs against its own fresh directory, which TORVEL_ROOT hands to the dsmi calls. A
// test writes a model text there with CtlWriteModel, drives the dsmi functions and checks their
// return codes. Where effects matter, it reads them back from the same root with CtlReadState.
class PlenwickTest : public ::testing::Test {
public:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/plenwickXXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array and is
        // copied to root only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("TORVEL_ROOT", root.c_str(), 1);
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + root).c_str()), 0); }
};

TEST_F(PlenwickTest, ScriptsAreConsumedInOrder)
{
    ASSERT_TRUE(plenwick::CtlWriteModel(root, "device 3\ncomponent 3 5 k\nstart 3 -19 0\nstate 3 1:50 0:100\n"));
    // The temporary stream closes at the end of this statement, so the contents are on disk before
    // the first upgrade reads them.
    std::ofstream(root + "/fw") << "2.0\n";
    const std::string fw = root + "/fw";
    EXPECT_EQ(dsmi_upgrade_start(3, 5, fw.c_str()), -19);
    EXPECT_EQ(dsmi_upgrade_start(3, 5, fw.c_str()), 0);
    EXPECT_EQ(dsmi_upgrade_start(3, 6, fw.c_str()), PLENWICK_ERR_PARAM);  // no such component
    EXPECT_EQ(dsmi_upgrade_start(3, 5, "/nonexistent"), PLENWICK_ERR_FILE);
    unsigned char sched = 0, st = 0;
    // Pairs are state, then progress, as in the script's 1:50 0:100; the third poll finds the
    // script used up and gets the last answer again.
    const unsigned char expect[][2] = {{1, 50}, {0, 100}, {0, 100}};
    for (const auto &e : expect) {
        ASSERT_EQ(dsmi_upgrade_get_state(3, &sched, &st), 0);
        EXPECT_EQ(st, e[0]);
        EXPECT_EQ(sched, e[1]);
    }
    EXPECT_EQ(dsmi_upgrade_get_state(4, &sched, &st), PLENWICK_ERR_NO_DEVICE);
    plenwick::CtlState s = plenwick::CtlReadState(root);
    EXPECT_EQ(s.ComponentVersion(3, 5), "2.0");
    // Refused calls count too: -19, 0, the wrong component and the missing file make four.
    EXPECT_EQ(s.Calls("dsmi_upgrade_start", 3), 4u);
}

TEST_F(PlenwickTest, FailuresPerCallAndDevice)
{
    ASSERT_TRUE(plenwick::CtlWriteModel(
        root, "device 0 boot 7\ndevice 1 boot 8\nfail dsmi_get_device_boot_status 1 -5 2\nfail dsmi_hot_reset_soc * -4\n"));
    unsigned int status = 0;
    EXPECT_EQ(dsmi_get_device_boot_status(0, &status), 0);
    EXPECT_EQ(status, 7u);
    EXPECT_EQ(dsmi_get_device_boot_status(1, &status), -5);
    EXPECT_EQ(dsmi_get_device_boot_status(1, &status), -5);
    EXPECT_EQ(dsmi_get_device_boot_status(1, &status), 0);  // two failures scripted
    EXPECT_EQ(status, 8u);
    // 255 is not a declared device, yet the * line matches it.
    EXPECT_EQ(dsmi_hot_reset_soc(255), -4);
    // The reset that failed by script leaves no journal entry.
    EXPECT_TRUE(plenwick::CtlReadState(root).Journal().empty());
}

TEST_F(PlenwickTest, UserConfigurationStore)
{
    ASSERT_TRUE(plenwick::CtlWriteModel(root, "device 0\n"));
    // The 0 and 255 bytes show that values are kept as raw bytes, not as text.
    unsigned char item[4] = {1, 2, 0, 255};
    EXPECT_EQ(dsmi_set_user_config(0, "name", 4, item), 0);
    EXPECT_EQ(dsmi_set_user_config(0, "bad name", 4, item), PLENWICK_ERR_PARAM);
    unsigned char back[8] = {0};
    EXPECT_EQ(dsmi_get_user_config(0, "name", 8, back), 0);
    EXPECT_EQ(std::vector<unsigned char>(back, back + 4), std::vector<unsigned char>(item, item + 4));
    // A buffer of 3 cannot hold the 4 stored bytes, so the call is refused rather than cut short.
    EXPECT_EQ(dsmi_get_user_config(0, "name", 3, back), PLENWICK_ERR_PARAM);
    EXPECT_EQ(plenwick::CtlReadState(root).Config(0, "name"), std::vector<uint8_t>(item, item + 4));
}

TEST_F(PlenwickTest, MalformedModelIsRefused)
{
    ASSERT_TRUE(plenwick::CtlWriteModel(root, "device 0\nfrobnicate 1\n"));
    int count = 0;
    // One unknown line spoils the whole model, even though device 0 is valid.
    EXPECT_EQ(dsmi_get_device_count(&count), PLENWICK_ERR_MODEL);
    unlink((root + "/etc/plenwick/model").c_str());
    EXPECT_EQ(dsmi_get_device_count(&count), PLENWICK_ERR_MODEL);
}

} // namespace
