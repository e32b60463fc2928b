// The log client's level gate, level table and capture.
#include "mestivo/capture.h"
#include "mestivo/dlog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the gate, the level table and the capture through the public calls, with each test
// starting from default levels and an empty running capture. The gate cases set levels in the
// client's table, so they count on no daemon level block being present. StopCapture leaves the
// gate override and the observer in place, which is why TearDown removes both itself; otherwise
// they would reach into the next test.
class MestivoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mestivo::ResetLevels();
        mestivo::StartCapture();
    }
    void TearDown() override
    {
        mestivo::StopCapture();
        mestivo::SetGateOverride(nullptr);
        mestivo::SetCaptureObserver(nullptr);
        mestivo::ResetLevels();
    }
};

TEST_F(MestivoTest, GateFollowsModuleLevel)
{
    struct Case {
        int setModule;
        int setLevel;
        int module;
        int level;
        int want;
    } cases[] = {
        {36, DLOG_ERROR, 36, DLOG_ERROR, 1},
        {36, DLOG_ERROR, 36, DLOG_WARN, 0},
        {36, DLOG_DEBUG, 36, DLOG_DEBUG, 1},
        {36, DLOG_DEBUG, 37, DLOG_DEBUG, 0},
        {-1, DLOG_INFO, 5, DLOG_INFO, 1},
        {36, DLOG_NULL, 36, DLOG_ERROR, 0},
        {36, DLOG_INFO, 36 | DLOG_RUN_LOG_FLAG, DLOG_INFO, 1},  // flags do not change the module
        {36, DLOG_DEBUG, 36, 7, 0},                              // unknown level
        {36, DLOG_DEBUG, DLOG_MODULE_MAX, DLOG_ERROR, 0},        // unknown module
    };
    for (const auto &c : cases) {
        // Without the reset, the case that sets every module to DLOG_INFO would carry over into
        // those after it.
        mestivo::ResetLevels();
        ASSERT_EQ(dlog_setlevel(c.setModule, c.setLevel, 1), 0);
        EXPECT_EQ(CheckLogLevel(c.module, c.level), c.want)
            << c.setModule << "/" << c.setLevel << " asked " << c.module << "/" << c.level;
    }
}

TEST_F(MestivoTest, EventLinesFollowTheEventSwitch)
{
    ASSERT_EQ(dlog_setlevel(-1, DLOG_ERROR, 1), 0);
    EXPECT_EQ(CheckLogLevel(36 | DLOG_RUN_LOG_FLAG, DLOG_EVENT), 1);
    ASSERT_EQ(dlog_setlevel(-1, DLOG_ERROR, 0), 0);
    EXPECT_EQ(CheckLogLevel(36 | DLOG_RUN_LOG_FLAG, DLOG_EVENT), 0);
}

TEST_F(MestivoTest, SetLevelRejectsBadArguments)
{
    EXPECT_EQ(dlog_setlevel(-2, DLOG_ERROR, 1), -1);
    EXPECT_EQ(dlog_setlevel(DLOG_MODULE_MAX, DLOG_ERROR, 1), -1);
    // 5 lies above DLOG_NULL, the highest level the table accepts.
    EXPECT_EQ(dlog_setlevel(1, 5, 1), -1);
}

TEST_F(MestivoTest, CaptureKeepsFormatAndText)
{
    DlogRecord(36, DLOG_ERROR, "[%s:%d] value %u", "unit.cc", 12, 7u);
    // 0x1000024 is module 36 with the flag bit 0x1000000; the capture keeps the id whole, unlike
    // the gate, which strips the flags.
    DlogInner(0x1000024, DLOG_EVENT, "queue:[%u]", 3u);
    auto lines = mestivo::CapturedLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].writer, mestivo::Writer::Record);
    EXPECT_EQ(lines[0].format, "[%s:%d] value %u");
    EXPECT_EQ(lines[0].text, "[unit.cc:12] value 7");
    EXPECT_EQ(lines[1].writer, mestivo::Writer::Inner);
    EXPECT_EQ(lines[1].moduleId, 0x1000024);
    EXPECT_EQ(lines[1].level, DLOG_EVENT);
}

TEST_F(MestivoTest, LongLinesAreCutNotOverrun)
{
    std::string big(5000, 'a');
    DlogInner(1, DLOG_ERROR, "%s", big.c_str());
    auto lines = mestivo::CapturedLines();
    ASSERT_EQ(lines.size(), 1u);
    // One byte of the line buffer goes to the terminator.
    EXPECT_EQ(lines[0].text.size(), static_cast<size_t>(DLOG_MAX_LINE - 1));
}

TEST_F(MestivoTest, GateOverrideAndCallCount)
{
    // 2 is a value the normal gate never returns, so seeing it shows that the override's result is
    // passed through unchanged.
    mestivo::SetGateOverride([](int, int) { return 2; });
    // The counter is process-wide and already holds the calls of earlier tests.
    mestivo::ResetGateCalls();
    EXPECT_EQ(CheckLogLevel(36, DLOG_ERROR), 2);
    EXPECT_EQ(mestivo::GateCalls(), 1u);
}

// The observer sees each kept line in the thread that wrote it, and may
// log itself (no client lock is held while it runs).
TEST_F(MestivoTest, CaptureObserverRunsInTheWritingThread)
{
    std::vector<std::string> seen;
    std::thread::id writer;
    mestivo::SetCaptureObserver([&](const mestivo::CapturedLine &l) {
        // Ends the recursion: the DlogInner call below brings the observer back here with this
        // text.
        if (l.text == "from the observer") {
            return;
        }
        seen.push_back(l.text);
        writer = std::this_thread::get_id();
        DlogInner(36, DLOG_ERROR, "from the observer");
    });
    std::thread t([] { DlogInner(36, DLOG_ERROR, "line %d", 1); });
    // Taken before join, since a joined thread object no longer has the id.
    const std::thread::id id = t.get_id();
    t.join();
    EXPECT_EQ(seen, std::vector<std::string>{"line 1"});
    EXPECT_EQ(writer, id);
    EXPECT_EQ(mestivo::CapturedLines().size(), 2u);
    // The lambda refers to locals of this test, so it must be removed before they go out of scope.
    mestivo::SetCaptureObserver(nullptr);
    DlogInner(36, DLOG_ERROR, "line %d", 2);
    EXPECT_EQ(seen.size(), 1u) << "a removed observer sees nothing";
}

} // namespace
