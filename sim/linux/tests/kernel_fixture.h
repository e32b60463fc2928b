// The fixture the layer's tests start from: a fresh kernel before and after
// each test, and the layer's bug reports (sleeping in atomic context and the
// like) counted in g_bugs instead of failing the test, so a test can check
// that a misuse is caught.
#ifndef SIM_LINUX_TESTS_KERNEL_FIXTURE_H
#define SIM_LINUX_TESTS_KERNEL_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include <sim/kernel.h>
#include <linux/kallsyms.h>

namespace simtest {

inline std::atomic<int> g_bugs{0};
// The report goes to the test's output as well, so a failure that counts
// one shows what the layer found.
inline void count_bug(const char *report)
{
    std::fprintf(stderr, "layer report: %s\n", report != nullptr ? report : "");
    g_bugs++;
}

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

// An export of a loaded module, typed as its declaration `decl` (a
// function or an object): null, and a test failure, when no module exports
// it. The reference the look-up takes is returned at once; the module stays
// loaded as long as the test keeps it. SIM_EXPORT passes a null pointer of
// the declaration's type, so the test program never refers to the module's
// symbol itself, whatever the optimisation level.
template <typename T>
T *module_export(const char *name, T *decl)
{
    (void)decl;
    void *p = __symbol_get(name);
    EXPECT_NE(p, nullptr) << name;
    if (p)
        __symbol_put(name);
    return reinterpret_cast<T *>(p);
}
#define SIM_EXPORT(sym) (simtest::module_export(#sym, static_cast<decltype(&sym)>(nullptr)))

}  // namespace simtest

#endif
