// A log client without DlogRecord: every line goes through DlogInner with
// the same module, level, format and arguments.
#include <gtest/gtest.h>

#include "aicpu/log.h"
#include "mestivo/capture.h"
#include "mestivo/dlog.h"

namespace {

TEST(LogWithoutRecord, LinesArriveThroughDlogInner)
{
    ASSERT_TRUE(&DlogRecord == nullptr) << "this program must run against a client without DlogRecord";
    mestivo::ResetLevels();
    dlog_setlevel(-1, 0, 1);
    mestivo::StartCapture(true);
    FWK_LOG_ERROR("Kernel[%s] register successfully.", "Add");
    KERNEL_LOG_INFO("value %d", 4);
    AICPU_LOG_EVENT("queue:[%u] reach end of sequence.", 2u);
    auto lines = mestivo::CapturedLines();
    mestivo::StopCapture();
    mestivo::ResetLevels();

    ASSERT_EQ(lines.size(), 3u);
    for (const auto &l : lines) {
        EXPECT_EQ(l.writer, mestivo::Writer::Inner) << l.text;
    }
    EXPECT_EQ(lines[0].moduleId, 36);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].format, "[%s:%d][%s][tid:%ld]Kernel[%s] register successfully.");
    EXPECT_NE(lines[0].text.find("]Kernel[Add] register successfully."), std::string::npos);
    EXPECT_EQ(lines[1].level, 1);
    EXPECT_NE(lines[1].text.find("]:value 4"), std::string::npos);
    EXPECT_EQ(lines[2].moduleId, 0x1000024);
    EXPECT_EQ(lines[2].level, 16);
}

} // namespace
