// The fixture the layer's tests start from: a fresh kernel before and after
// each test, and the layer's bug reports (sleeping in atomic context and the
// like) counted in g_bugs instead of failing the test, so a test can check
// that a misuse is caught.
#ifndef SIM_LINUX_TESTS_KERNEL_FIXTURE_H
#define SIM_LINUX_TESTS_KERNEL_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>

#include <sim/kernel.h>

namespace simtest {

inline std::atomic<int> g_bugs{0};
inline void count_bug(const char *) { g_bugs++; }

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        g_bugs = 0;
        prev_ = sim_set_bug_handler(count_bug);
    }
    void TearDown() override
    {
        sim_reset();
        sim_set_bug_handler(prev_);
    }
    sim_bug_handler prev_ = nullptr;
};

}  // namespace simtest

#endif
