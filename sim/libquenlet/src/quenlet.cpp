// The run-mode switch: one process-wide mode, every request recorded for the
// test that plays the training framework.
#include "quenlet/control.h"
#include "quenlet/train_mode.h"

#include <mutex>

namespace {

struct State {
    std::mutex mu;
    int32_t mode = QUENLET_MODE_INFERENCE;
    std::vector<int32_t> calls;
    int32_t failResult = 0;
    int failTimes = 0;
};

// Never destroyed: calls may come from threads still running at exit.
State &S()
{
    static State *s = new State;
    return *s;
}

} // namespace

int32_t SetTrainMode(int32_t mode)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.calls.push_back(mode);
    if (s.failTimes > 0) {
        --s.failTimes;
        return s.failResult;
    }
    if (mode != QUENLET_MODE_INFERENCE && mode != QUENLET_MODE_TRAIN) {
        return 1;
    }
    s.mode = mode;
    return 0;
}

int32_t GetTrainMode(void)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.mode;
}

namespace quenlet {

std::vector<int32_t> TrainModeCalls()
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.calls;
}

void FailSetTrainMode(int32_t result, int times)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.failResult = result;
    s.failTimes = times;
}

void Reset()
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.mode = QUENLET_MODE_INFERENCE;
    s.calls.clear();
    s.failResult = 0;
    s.failTimes = 0;
}

} // namespace quenlet
