// Group attachment, buffer initialisation and device status reports.
#include "isolate.h"
#include "proc_helpers.h"

#include <varnok/dev_status.h>
#include <varnok/grp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace {

isolate::Setup g_setup;

std::string State() { return isolate::Root() + "/var/lib/varnok"; }

TEST(VarnokGrp, AttachNeedsTheGroupAndHonoursInjection)
{
    GroupCfg cfg{};
    cfg.maxMemSize = 1024;
    ASSERT_EQ(halGrpCreate("att", &cfg), 0);
    EXPECT_EQ(halGrpAttach("att", 20000), 0);
    EXPECT_EQ(dtest::ReadText(State() + "/grp/att/attached"), std::to_string(getpid()) + " 20000\n");
    EXPECT_EQ(halGrpAttach("missing", 1), VARNOK_GRP_ENOENT);
    EXPECT_EQ(halGrpAttach("../x", 1), VARNOK_GRP_EINVAL);
    std::ofstream(State() + "/grp/att/fail_attach") << 17;
    EXPECT_EQ(halGrpAttach("att", 1), 17);
    // Adding members still works beside it.
    EXPECT_EQ(halGrpAddProc("att", 42, VARNOK_GRP_PERM_READ), 0);
    EXPECT_EQ(dtest::ReadText(State() + "/grp/att/members"), "42 2\n");
}

TEST(VarnokGrp, BuffInitJournalsAndReturnsTheScriptedCode)
{
    auto cfg = std::make_unique<BuffCfg>();
    std::memset(cfg.get(), 0, sizeof(BuffCfg));
    EXPECT_EQ(halBuffInit(cfg.get()), 0);
    cfg->bytes[100] = 1;
    std::ofstream(State() + "/buff/result") << 10;
    EXPECT_EQ(halBuffInit(cfg.get()), 10);
    EXPECT_EQ(halBuffInit(nullptr), VARNOK_GRP_EINVAL);
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(dtest::ReadText(State() + "/buff/journal"), pid + " zero -> 0\n" + pid + " set -> 10\n");
}

TEST(VarnokDevStatus, InjectedFailuresCountDown)
{
    dtest::RunTool("/bin/mkdir", "mkdir", {"-p", State() + "/devstatus"}, isolate::Root(), "/dev/null");
    std::ofstream(State() + "/devstatus/fail") << "2 5\n";
    EXPECT_EQ(drvUpdateDeviceStatus(3, 16), 5);
    EXPECT_EQ(drvUpdateDeviceStatus(3, 16), 5);
    EXPECT_EQ(drvUpdateDeviceStatus(3, 16), 0);
    EXPECT_EQ(dtest::ReadText(State() + "/devstatus/journal"), "3 16 -> 5\n3 16 -> 5\n3 16 -> 0\n");
    EXPECT_STREQ(drv_log_get_module_str(4), "DEVMNG");
    EXPECT_STREQ(drv_log_get_module_str(-1), "UNKNOWN");
    EXPECT_STREQ(drv_log_get_module_str(1000), "UNKNOWN");
}

} // namespace
