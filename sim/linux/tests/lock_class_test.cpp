// Lock classes come from the line of source that initialised a lock, at
// every optimisation level: two locks initialised by one helper inlined at
// two calls, or by a loop, are of one class, so nesting them needs a
// subclass; the report names the lock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "lock_class_cases.h"

namespace {

using namespace lock_class_cases;

std::mutex g_reports_lock;
std::vector<std::string> g_reports;
void keep_report(const char *r)
{
    std::lock_guard<std::mutex> g(g_reports_lock);
    g_reports.push_back(r);
}

class LockClassTest : public simtest::KernelTest {};

TEST_F(LockClassTest, OneClassPerInitLineAtEveryOptimisationLevel)
{
    struct level {
        const char *name;
        void (*run)(lock_kind, init_how, bool);
    } levels[] = {{"-O0", o0::run}, {"-O1", o1::run}, {"-O2", o2::run}};
    struct kind {
        lock_kind k;
        const char *what;
        const char *inlined_name;  // the lock's expression at the helper's init line
    } kinds[] = {
        {MUTEX, "mutex", "pair_mutex"},
        {SPINLOCK, "spin lock", "pair_spinlock"},
        {RWLOCK, "rwlock", "pair_rwlock"},
        {RWSEM, "rw-semaphore", "pair_rwsem"},
    };
    for (const auto &lv : levels)
        for (const auto &kd : kinds)
            for (init_how how : {INLINED_TWICE, LOOP})
                for (bool subclass : {false, true}) {
                    const std::string what = std::string(lv.name) + " " + kd.what +
                                             (how == LOOP ? " by a loop" : " by an inlined helper") +
                                             (subclass ? ", subclass" : ", no subclass");
                    SCOPED_TRACE(what);
                    sim_reset();
                    sim_set_bug_handler(keep_report);
                    {
                        std::lock_guard<std::mutex> g(g_reports_lock);
                        g_reports.clear();
                    }
                    lv.run(kd.k, how, subclass);
                    std::lock_guard<std::mutex> g(g_reports_lock);
                    if (subclass) {
                        EXPECT_TRUE(g_reports.empty()) << g_reports.front();
                        continue;
                    }
                    ASSERT_EQ(1u, g_reports.size());
                    const std::string &r = g_reports[0];
                    EXPECT_NE(std::string::npos, r.find("possible recursive locking detected")) << r;
                    const std::string name = how == LOOP ? "[&m[i]]" : std::string("[") + kd.inlined_name + "]";
                    EXPECT_NE(std::string::npos, r.find(name)) << r;
                }
}

}  // namespace
