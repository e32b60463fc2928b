// The engine fixture in real time: several user processes copy through the
// copy engine's channel layer at once, each in its own address space with
// its own PASID; every copy arrives whole and only in its own process.
#include <atomic>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "mtest_copychan.h"

namespace {

using mediatest::UserProcess;

class CopyEngineRealTime : public mediatest::EngineTest {
protected:
    CopyEngineRealTime() { real_time_ = true; }
};

TEST_F(CopyEngineRealTime, SeveralProcessesAtOnce)
{
    constexpr int kProcs = 4;
    constexpr int kTasks = 12;
    const uint32_t len = 16384 + 48;
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    sim_time_hold(false);
    for (int p = 0; p < kProcs; p++) {
        ts.emplace_back([&, p] {
            UserProcess proc("engine_user");
            struct file *f = proc.open(MTEST_COPY_DEV);
            if (!f)
                return;
            for (int i = 0; i < kTasks; i++) {
                uint8_t *src = proc.alloc_filled(len, (uint8_t)(p * 31 + i));
                uint8_t *dst = proc.alloc(len);
                mtest_copy_task t{(uint64_t)src, (uint64_t)dst, len, 0, 0, 0};
                ASSERT_EQ(proc.ioctl(f, MTEST_COPY_SUBMIT, &t), 0);
                mtest_copy_result r{};
                r.task_id = t.task_id;
                r.timeout_ms = 30000;
                ASSERT_EQ(proc.ioctl(f, MTEST_COPY_RESULT, &r), 0);
                ASSERT_EQ(r.state, MTEST_COPY_ST_DONE) << p << "/" << i;
                ASSERT_EQ(memcmp(src, dst, len), 0) << p << "/" << i;
                done++;
            }
        });
    }
    for (auto &t : ts)
        t.join();
    sim_time_hold(true);
    EXPECT_EQ(done.load(), kProcs * kTasks);
    uint32_t completions = 0;
    for (unsigned i = 0; i < cores_; i++)
        completions += hw_engine_get_state(engine_, i).completions;
    EXPECT_EQ(completions, (uint32_t)(kProcs * kTasks));
}

}  // namespace
