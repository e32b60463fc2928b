// Loading the built library with module 36 at DEBUG: one registration line
// per registered operator type, and no other.
#include <gtest/gtest.h>

#include "tolvane_testing/entry.h"
#include "tolvane_testing/log_capture.h"

extern "C" const char *__lsan_default_options()
{
    return "use_tls=0";
}
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:_dl_open\nleak:_dlerror_run\nleak:ld-linux\n";
}

TEST(RegistrationLines, OnePerType)
{
    tolvane_testing::LogCapture log(0);
    std::string error;
    ASSERT_NE(tolvane_testing::FindEntry(TOLVANE_LIB_PATH, "RunCpuKernel", &error), nullptr) << error;
    EXPECT_EQ(log.Count("register successfully.", 0), 26u) << log.Dump();
    for (const char *type : {"GetNext", "InitData", "PeekData", "Print", "Where", "StackInit"}) {
        EXPECT_EQ(log.Count(std::string("Kernel[") + type + "] register successfully.", 0), 1u) << type;
    }
}
