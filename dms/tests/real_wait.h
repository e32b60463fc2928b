#pragma once
// Waiting for another thread in real time, whatever the layer's clock
// does: the helpers neither sleep through the layer nor move its clock, so
// a test thread that holds the virtual clock keeps it where it is while it
// waits.
#include <chrono>
#include <thread>

namespace dms_test {

// Polls cond() until it holds or `limit` of real time passes; its last
// answer.
template <class C> bool wait_real(C cond, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace dms_test
