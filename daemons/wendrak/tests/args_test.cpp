// The launcher's option parser: checks, lists, levels and whole-number conversion.
#include "args_parser.h"

#include <gtest/gtest.h>

namespace {

using AicpuSchedule::AicpuUtil;
using AicpuSchedule::ArgsParser;

std::vector<std::string> Base()
{
    return {"wendrak", "--deviceId=1", "--pid=2", "--pidSign=s", "--custSoPath=p", "--aicpuPid=3",
            "--groupNameNum=0", "--groupNameList="};
}

bool Parse(ArgsParser &p, std::vector<std::string> args)
{
    std::vector<const char *> argv;
    for (const std::string &a : args) {
        argv.push_back(a.c_str());
    }
    return p.ParseArgs(static_cast<int>(argv.size()), argv.data());
}

TEST(WendrakArgs, Conversions)
{
    struct Case {
        const char *text;
        bool intOk;
        int32_t i;
        bool uintOk;
        uint32_t u;
    } cases[] = {
        {"12", true, 12, true, 12},      {" 7", true, 7, true, 7},        {"-1", true, -1, false, 0},
        {"+5", true, 5, false, 0},       {"12abc", false, 0, false, 0},   {"", false, 0, false, 0},
        {"x", false, 0, false, 0},       {"12 ", false, 0, false, 0},     {"2147483648", false, 0, true, 2147483648u},
        {"4294967295", false, 0, true, 4294967295u},                        {"4294967296", false, 0, false, 0},
        {"-2147483648", true, INT32_MIN, false, 0},
    };
    for (const Case &c : cases) {
        int32_t i = 0;
        uint32_t u = 0;
        EXPECT_EQ(AicpuUtil::TransStrToInt(c.text, i), c.intOk) << c.text;
        EXPECT_EQ(AicpuUtil::TransStrToUint(c.text, u), c.uintOk) << c.text;
        if (c.intOk) {
            EXPECT_EQ(i, c.i) << c.text;
        }
        if (c.uintOk) {
            EXPECT_EQ(u, c.u) << c.text;
        }
    }
}

TEST(WendrakArgs, ListsLevelsAndLastValue)
{
    ArgsParser p;
    std::vector<std::string> a = Base();
    a.insert(a.end(), {"--groupNameList=x", "--groupNameList=a,,b", "--logLevelInPid=203", "--ctrolCpuList=1,2,",
                       "--tsdPid=abc", "--deviceId=5"});
    ASSERT_TRUE(Parse(p, a));
    EXPECT_EQ(p.GetGrpNameList(), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(p.GetLogLevel(), 3);
    EXPECT_EQ(p.GetEventLevel(), 2);
    EXPECT_EQ(p.GetControlCpuList(), (std::vector<uint32_t>{1, 2}));
    EXPECT_FALSE(p.HasTsdPid());
    EXPECT_EQ(p.GetDeviceId(), 5u);
    EXPECT_EQ(p.GetParaParsedStr(),
              "deviceId=5, hostPid=2, pidSign=***(1 chars), profilingMode=0, vfId=0, logLevel=3, aicpuPid=3, grpNameNum=0, "
              "grpNameList=[a,,b,], custSoPath=p, ctrolCpuList=[1,2,], tsdPid=0");

    ArgsParser q;
    a = Base();
    a.insert(a.end(), {"--groupNameList=a,b,", "--ctrolCpuList=0,x,2", "--tsdPid=9"});
    ASSERT_TRUE(Parse(q, a));
    EXPECT_EQ(q.GetGrpNameList().size(), 2u);
    EXPECT_TRUE(q.HasControlCpuList());
    EXPECT_TRUE(q.GetControlCpuList().empty());
    EXPECT_TRUE(q.HasTsdPid());
    EXPECT_EQ(q.GetTsdPid(), 9u);
}

TEST(WendrakArgs, VfMode)
{
    using AicpuSchedule::FeatureCtrl;
    EXPECT_TRUE(FeatureCtrl::IsVfMode(40, 0));
    EXPECT_FALSE(FeatureCtrl::IsVfMode(3, 0));
    EXPECT_TRUE(FeatureCtrl::IsVfMode(3, 1));
    EXPECT_FALSE(FeatureCtrl::IsVfModeCheckedByDeviceId(31));
    EXPECT_TRUE(FeatureCtrl::IsVfModeCheckedByDeviceId(63));
}

} // namespace
