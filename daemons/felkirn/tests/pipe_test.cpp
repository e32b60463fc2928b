// Retrying pipe wrappers, state texts and the log sink.
#include "felkirn_log.h"
#include "felkirn_pipe.h"
#include "test_root.h"
#include "trelmo/trelmo_test.h"

#include <gtest/gtest.h>

namespace {

using namespace Felkirn;

const std::string g_root = felkirn_test::Root();

class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override { trelmo_test::Reset(); }
    void TearDown() override { trelmo_test::Reset(); }
};

TEST_F(WrapperTest, AgainIsRetriedOtherResultsAreNot)
{
    uint8_t b = 0;
    TrelmoRequest req{0, &b, 1};
    TrelmoResponse resp{0, &b, 1};
    struct Case {
        const char *call;
        std::vector<int> script;
        int want;
        size_t calls;
    };
    const Case cases[] = {
        {"TrelmoSendRequest", {-11, -11, 0}, 0, 3},
        {"TrelmoSendResponse", {-11, 5}, 5, 2},
        {"TrelmoRPCSync", {-32}, -32, 1},
        {"TrelmoTimedRPCSync", {-11, -110}, -110, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        trelmo_test::Reset();
        for (int r : c.script) {
            trelmo_test::Script(c.call, r);
        }
        auto start = std::chrono::steady_clock::now();
        int ret = 0;
        std::string call = c.call;
        if (call == "TrelmoSendRequest") {
            ret = FelkirnTrelmoSendRequest(3, req);
        } else if (call == "TrelmoSendResponse") {
            ret = FelkirnTrelmoSendResponse(3, resp);
        } else if (call == "TrelmoRPCSync") {
            ret = FelkirnTrelmoRPCSync(3, req, resp);
        } else {
            ret = FelkirnTrelmoTimedRPCSync(3, req, resp, 7);
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(ret, c.want);
        EXPECT_EQ(trelmo_test::Count(c.call), c.calls);
        // One 5 ms sleep per -11.
        EXPECT_GE(ms.count(), 5 * static_cast<long>(c.calls - 1));
    }
}

TEST_F(WrapperTest, GivesUpAfter401Calls)
{
    trelmo_test::Script("TrelmoSendRequest", -11, 500);
    uint8_t b = 0;
    TrelmoRequest req{0, &b, 1};
    EXPECT_EQ(FelkirnTrelmoSendRequest(3, req), -11);
    EXPECT_EQ(trelmo_test::Count("TrelmoSendRequest"), 401u);
}

TEST_F(WrapperTest, CloseRetriesBusyTenTimes)
{
    trelmo_test::Script("TrelmoClosePipe", -16, 12);
    FelkirnTrelmoClosePipe(3);
    EXPECT_EQ(trelmo_test::Count("TrelmoClosePipe"), 10u);
    trelmo_test::Reset();
    trelmo_test::Script("TrelmoClosePipe", -16, 1);
    trelmo_test::Script("TrelmoClosePipe", 0, 1);
    EXPECT_EQ(ClosePipeRetrying(3, 20), 0);
    EXPECT_EQ(trelmo_test::Count("TrelmoClosePipe"), 2u);
}

TEST(StateTexts, Tables)
{
    struct Case {
        std::string (*fn)(uint64_t);
        uint64_t v;
        const char *text;
    };
    const Case cases[] = {
        {GetReportAppStateTypeStr, 2, "RUNNING_ABNORMAL_TERM_TIMEOUT"},
        {GetReportAppStateTypeStr, 6, ""},
        {GetProcessStateStr, 5, "RESTARTING"},
        {GetProcessStateStr, 6, ""},
        {GetBaseServiceStateTypeStr, 3, "TERMINATING"},
        {GetBaseServiceStateTypeStr, 4, ""},
        {GetAppExecStateStr, 1, "TERMINATED"},
        {GetAppExecStateStr, 2, ""},
        {GetOptionType, 1, "TERM"},
        {GetOptionType, 3, ""},
        {GetGroupOwner, 2, "APPMGR"},
        {GetAppState, 6, "START_FAILED_BY_EIO"},
        {GetAppState, 7, ""},
        {GetSysState, 4, "CALIBRATION"},
        {GetSysState, 5, ""},
        {GetSysState, UINT64_MAX, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.fn(c.v), c.text) << c.v;
    }
    EXPECT_TRUE(IsStrDigits(""));
    EXPECT_TRUE(IsStrDigits("007"));
    EXPECT_FALSE(IsStrDigits("12a"));
    EXPECT_FALSE(IsStrDigits("-1"));
}

TEST(LogSink, SyslogDatagramAndKernelLog)
{
    felkirn_test::LogCapture logs;
    FelkirnLog(LOG_LVL_ERR, "value=%d", 42);
    std::vector<std::string> raw = logs.Raw();
    ASSERT_EQ(raw.size(), 1u);
    // User facility (8) with level 3, the identity and our pid.
    EXPECT_EQ(raw[0].substr(0, 4), "<11>");
    EXPECT_NE(raw[0].find(" FELKIRN[" + std::to_string(getpid()) + "]: value=42"), std::string::npos);

    std::string kmsg = g_root + "/dev/kmsg";
    unlink(kmsg.c_str());
    SetKernelLogSwitch(true);
    SetLogPid(77);
    FelkirnLog(LOG_LVL_INFO, "no file yet");  // the file is made by the first line
    FelkirnLog(LOG_LVL_WARN, "second");
    FelkirnSyslog(LOG_LVL_WARN, "always syslog");
    SetKernelLogSwitch(false);
    EXPECT_EQ(felkirn_test::ReadFile(kmsg), "<6> FELKIRN[77] no file yet\n<4> FELKIRN[77] second\n");
    EXPECT_TRUE(logs.Has("always syslog"));
    EXPECT_FALSE(logs.Has("second"));
}

} // namespace
