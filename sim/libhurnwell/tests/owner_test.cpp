// The owner's startup YAML checks and its answers before and after start,
// on an instance of its own.
#include "hurnwell/grp_owner.h"
#include "isolate.h"
#include "proc_helpers.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

isolate::Setup g_setup;

class Owner : public Felkirn::FelkirnGrpOwner {};

std::string Write(const std::string &text)
{
    std::string dir = isolate::Root() + "/etc";
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/startup.yaml") << text;
    return "/etc/startup.yaml";
}

Felkirn::StartupCfg Cfg(const std::string &yaml)
{
    Felkirn::StartupCfg cfg;
    cfg.yamlPath = Write(yaml);
    cfg.endpoint = "/res/owner_test/ss";
    return cfg;
}

TEST(HurnwellOwner, StartupYamlIsChecked)
{
    struct Case {
        const char *name;
        const char *yaml;
        int ret;
    } cases[] = {
        {"empty list", "apps: []\n", 0},
        {"one application", "apps:\n  - name: a\n    path: /bin/true\n", 0},
        {"no apps key", "other: 1\n", -1},
        {"apps not a list", "apps: a\n", -1},
        {"no name", "apps:\n  - path: /bin/true\n", -1},
        {"relative path", "apps:\n  - name: a\n    path: bin/true\n", -1},
        {"name given twice", "apps:\n  - name: a\n    path: /bin/true\n  - name: a\n    path: /bin/true\n", -1},
        {"sensor node without scope", "apps:\n  - name: a\n    path: /bin/true\n    sensor_node:\n      node_type: 1\n", -1},
        {"scope not a number", "apps:\n  - name: a\n    path: /bin/true\n    sensor_node:\n      node_type: 1\n"
                               "      report_scope: x\n", -1},
        {"not YAML", "apps: [\n", -1},
    };
    for (const Case &c : cases) {
        Owner owner;
        EXPECT_EQ(owner.LoadStartupCfg(Cfg(c.yaml)), c.ret) << c.name;
    }
    Owner owner;
    Felkirn::StartupCfg cfg = Cfg("apps: []\n");
    cfg.yamlPath = "/etc/missing.yaml";
    EXPECT_EQ(owner.LoadStartupCfg(cfg), -1);
    EXPECT_EQ(owner.Start(), -1);  // nothing loaded
}

TEST(HurnwellOwner, SensorNodeAnswersAndRestartOfAnUnknownApplication)
{
    Owner owner;
    ASSERT_EQ(owner.LoadStartupCfg(Cfg("apps:\n"
                                       "  - name: s\n    path: /bin/sleep\n    args: [\"30\"]\n"
                                       "    sensor_node:\n      node_type: 0x10617\n      report_scope: -1\n"
                                       "  - name: n\n    path: /bin/sleep\n    args: [\"30\"]\n")),
              0);
    uint32_t type = 0;
    int32_t scope = 0;
    EXPECT_EQ(owner.GetAppSensorNodeCfg("s", type, scope), 0);
    EXPECT_EQ(type, 0x10617u);
    EXPECT_EQ(scope, -1);
    EXPECT_EQ(owner.GetAppSensorNodeCfg("n", type, scope), 1);
    EXPECT_EQ(owner.GetAppSensorNodeCfg("x", type, scope), 2);
    EXPECT_EQ(owner.RestartApp("s"), -1);  // not started
    ASSERT_EQ(owner.Start(), 0);
    EXPECT_EQ(owner.RestartApp("x"), -1);
    EXPECT_EQ(owner.RestartApp("n"), 0);
    owner.Stop();
    std::string j = dtest::ReadText(isolate::Root() + "/var/lib/hurnwell/journal");
    EXPECT_NE(j.find("RestartApp name=n oldpid="), std::string::npos) << j;
    EXPECT_NE(j.find("stop name=s pid="), std::string::npos) << j;
    EXPECT_FALSE(dtest::Exists(isolate::Root() + "/res/owner_test/ss"));
}

} // namespace
