// Helpers of the tests that launch the data kernels through the built
// library's exported RunCpuKernel: the completion of an asynchronous launch
// (a notify record) and bounded waits.
#ifndef DATA_PIPELINE_TESTS_ASYNC_LAUNCH_H
#define DATA_PIPELINE_TESTS_ASYNC_LAUNCH_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

#include "pollex/control.h"

namespace data_pipeline_test {

// Far beyond what any awaited event takes on a loaded machine: only an event
// that never comes reaches it.
constexpr int kWaitMs = 60000;

// Status of the index-th notify record (the completion of an asynchronous
// launch).
inline uint32_t NotifyStatus(size_t index)
{
    auto recs = pollex::NotifyRecords();
    if (index >= recs.size() || recs[index].size() != 40) {
        ADD_FAILURE() << "no notify record " << index;
        return 0xDEAD;
    }
    uint32_t status = 0;
    std::memcpy(&status, recs[index].data() + 20, 4);
    return status;
}

// Polls pred for up to kWaitMs; true as soon as it holds.
inline bool WaitUntil(const std::function<bool()> &pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

} // namespace data_pipeline_test

#endif
