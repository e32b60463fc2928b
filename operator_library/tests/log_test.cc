// Log output: the gate, the three prefix forms, event lines, thread ids.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "aicpu/log.h"
#include "mestivo/capture.h"
#include "tolvane_testing/log_capture.h"

namespace {

using tolvane_testing::LogCapture;

enum class Form { Framework, Base, Registered, Event };

void Emit(Form form, int level, int *evaluated)
{
    auto arg = [evaluated] { return ++*evaluated; };
    switch (form) {
        case Form::Framework:
            if (level == 0) FWK_LOG_DEBUG("m %d", arg());
            if (level == 1) FWK_LOG_INFO("m %d", arg());
            if (level == 2) FWK_LOG_WARN("m %d", arg());
            if (level == 3) FWK_LOG_ERROR("m %d", arg());
            break;
        case Form::Base:
            if (level == 0) KERNEL_LOG_DEBUG("m %d", arg());
            if (level == 1) KERNEL_LOG_INFO("m %d", arg());
            if (level == 2) KERNEL_LOG_WARN("m %d", arg());
            if (level == 3) KERNEL_LOG_ERROR("m %d", arg());
            break;
        case Form::Registered:
            if (level == 0) AICPU_LOG_DEBUG("m %d", arg());
            if (level == 1) AICPU_LOG_INFO("m %d", arg());
            if (level == 2) AICPU_LOG_WARN("m %d", arg());
            if (level == 3) AICPU_LOG_ERROR("m %d", arg());
            break;
        case Form::Event:
            AICPU_LOG_EVENT("m %d", arg());
            break;
    }
}

struct GateCase {
    Form form;
    int level;
    int gate;      // what CheckLogLevel answers
    bool written;  // whether the line reaches the client
    bool gated;    // whether CheckLogLevel is asked at all
};

class LogGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(LogGate, WritesOnlyWhenTheGateSaysExactlyOneOrIsBypassed)
{
    const GateCase &c = GetParam();
    LogCapture cap;
    mestivo::SetGateOverride([gate = c.gate](int, int) { return gate; });
    mestivo::ResetGateCalls();
    int evaluated = 0;
    Emit(c.form, c.level, &evaluated);
    unsigned long gateCalls = mestivo::GateCalls();
    mestivo::SetGateOverride(nullptr);

    EXPECT_EQ(cap.Lines().size(), c.written ? 1u : 0u) << cap.Dump();
    // Nothing of a suppressed statement is evaluated.
    EXPECT_EQ(evaluated, c.written ? 1 : 0);
    EXPECT_EQ(gateCalls, c.gated ? 1ul : 0ul);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LogGate,
    ::testing::Values(
        GateCase{Form::Framework, 0, 1, true, true}, GateCase{Form::Framework, 1, 0, false, true},
        GateCase{Form::Framework, 2, 2, false, true}, GateCase{Form::Framework, 2, -1, false, true},
        GateCase{Form::Framework, 3, 0, true, false}, GateCase{Form::Base, 0, 1, true, true},
        GateCase{Form::Base, 1, 2, false, true}, GateCase{Form::Base, 3, 0, false, true},
        GateCase{Form::Base, 3, 1, true, true}, GateCase{Form::Registered, 2, 1, true, true},
        GateCase{Form::Registered, 3, 0, false, true}, GateCase{Form::Registered, 1, -1, false, true},
        GateCase{Form::Event, 16, 0, true, false}, GateCase{Form::Event, 16, 1, true, false}));

TEST(LogPrefix, FrameworkFormHasNoColonBeforeTheMessage)
{
    LogCapture cap;
    const int line = __LINE__ + 1;
    FWK_LOG_ERROR("Kernel[%s] register successfully.", "Add");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].moduleId, 36);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].writer, mestivo::Writer::Record);
    EXPECT_EQ(lines[0].format, "[%s:%d][%s][tid:%ld]Kernel[%s] register successfully.");
    EXPECT_EQ(lines[0].text, "[log_test.cc:" + std::to_string(line) + "][TestBody][tid:" +
                                 std::to_string(GetTid()) + "]Kernel[Add] register successfully.");
}

TEST(LogPrefix, BaseInterfaceFormHasAColon)
{
    LogCapture cap(0);
    const int line = __LINE__ + 1;
    KERNEL_LOG_INFO("Unknown shape op: %s", "Cast");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].moduleId, 36);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].format, "[%s:%d][%s][tid:%lu]:Unknown shape op: %s");
    EXPECT_EQ(lines[0].text, "[log_test.cc:" + std::to_string(line) + "][TestBody][tid:" +
                                 std::to_string(GetTid()) + "]:Unknown shape op: Cast");
}

TEST(LogPrefix, RegisteredKernelFormStartsWithTheTagAndHasNoFunction)
{
    LogCapture cap(0);
    const int line = __LINE__ + 1;
    AICPU_LOG_WARN("Attr[%s] is not exist.", "axis");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].text, "[AICPU][log_test.cc:" + std::to_string(line) + "][tid:" + std::to_string(GetTid()) +
                                 "]:Attr[axis] is not exist.");
}

TEST(LogPrefix, EventLineUsesTheEventModuleAndTheFunctionName)
{
    LogCapture cap(3);
    const int line = __LINE__ + 1;
    AICPU_LOG_EVENT("queue:[%u] reach end of sequence.", 7u);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].moduleId, 0x1000024);
    EXPECT_EQ(lines[0].level, 16);
    EXPECT_EQ(lines[0].text, "[AICPU][TestBody:" + std::to_string(line) + "][tid:" + std::to_string(GetTid()) +
                                 "]:queue:[7] reach end of sequence.");
}

TEST(LogPrefix, ALambdaLogsAsOperatorCall)
{
    LogCapture cap(0);
    [] { FWK_LOG_INFO("inside"); }();
    ASSERT_EQ(cap.Lines().size(), 1u);
    EXPECT_NE(cap.Lines()[0].text.find("][operator()][tid:"), std::string::npos) << cap.Dump();
}

TEST(ThreadId, IsTheKernelThreadIdOfEachThread)
{
    const int64_t mine = GetTid();
    EXPECT_EQ(mine, static_cast<int64_t>(syscall(SYS_gettid)));
    EXPECT_EQ(GetTid(), mine);
    int64_t other = 0;
    int64_t otherSys = 0;
    std::thread t([&] {
        other = GetTid();
        otherSys = static_cast<int64_t>(syscall(SYS_gettid));
        (void)GetTid();
    });
    t.join();
    EXPECT_EQ(other, otherSys);
    EXPECT_NE(other, mine);
}

} // namespace
