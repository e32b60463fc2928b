// GetNext's two roads, each beside the natural reference in the same
// program:
// - the message-buffer copy (512 items around 150 KiB, on either side of
//   the CPU/SDMA threshold) over memcpy of the same items split over the
//   same sharder threads (POLLEX_THREADS); counter "x_memcpy";
// - the host road (a source thread calling DataEnqueue, GetNext taking the
//   elements) over a bare mutex and condition-variable queue moving the same
//   elements; counters "x_bare" for streaming throughput and
//   "x_bare_latency" for one element handed over while the consumer waits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "aicpu_sched/control.h"
#include "ctx_launch.h"
#include "pollex/sharder.h"
#include "tdt_data_enqueue.h"
#include "tolvane_testing/data_items.h"
#include "varnok/queue_control.h"

namespace {

using registered_test::CtxLaunch;
using Clock = std::chrono::steady_clock;

// Times GetNext on its message-buffer road and its host road and divides each by a simpler
// reference run in the same process, so a counter of 1 means equal cost. The host road and the
// bare queue use the same element builder, source thread and taken counter, which leaves the queue
// and the consumer's way of taking an element as the difference. Payloads are built before the
// clocks start. Both benchmarks reset the queues and services first, because that state outlives a
// single run.
constexpr int32_t kUint8 = 4;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void BM_GetNextMbufCopy(benchmark::State &state)
{
    const auto itemLen = static_cast<size_t>(state.range(0));
    const auto items = static_cast<size_t>(state.range(1));
    varnok::ResetQueues();
    aicpu_sched::ResetServices();
    const uint32_t q = varnok::CreateQueue(0, "bench_mbuf", 2);
    std::vector<tolvane_testing::DataItemSpec> specs;
    for (size_t i = 0; i < items; ++i) {
        // Each item is filled with its own index as a byte, wrapping after 256 items.
        specs.push_back(tolvane_testing::TensorItem(static_cast<uint32_t>(i), static_cast<uint32_t>(items),
                                                    std::string(itemLen, static_cast<char>(i))));
    }
    const std::string message = tolvane_testing::DataItemMessage(specs);
    // The launch is given raw pointers into these vectors, so they must not be resized afterwards.
    // The memcpy reference later writes into the same buffers.
    std::vector<std::vector<char>> outs(items, std::vector<char>(itemLen));
    CtxLaunch launch("GetNext");
    for (auto &o : outs) {
        launch.Out(kUint8, {static_cast<int64_t>(itemLen)}, o.data());
    }
    launch.AttrString("channel_name", "bench_mbuf").AttrInt("wait_type", 1).AttrInt("wait_id", 1);
    double kernel = 0;
    for (auto _ : state) {
        // Queued before the clock is read, so the x_memcpy counter leaves this cost out, while the
        // time the benchmark library reports for the iteration includes it.
        varnok::EnqueueBytes(0, q, message);
        const auto start = Clock::now();
        if (launch.Run() != 0) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("GetNext failed");
            break;
        }
        kernel += Seconds(start);
        varnok::ClearCalls();
    }
    // The reference: each item's bytes copied once, one item per unit over
    // the same sharder.
    std::vector<const char *> srcs;
    // These pointers refer to the strings inside specs, which must stay alive and unchanged until
    // the reference loop ends.
    for (const auto &s : specs) {
        srcs.push_back(s.data.data());
    }
    const int reps = 10;
    const auto start = Clock::now();
    for (int r = 0; r < reps; ++r) {
        aicpu::SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(items), 1, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                std::memcpy(outs[static_cast<size_t>(i)].data(), srcs[static_cast<size_t>(i)], itemLen);
            }
        });
        // Keeps the compiler from dropping copies whose results are never read.
        benchmark::ClobberMemory();
    }
    const double base = Seconds(start) / reps;
    // Avoids dividing by zero iterations. As an example, 2 s of kernel time over 10 iterations
    // against a base of 0.1 s gives 2.
    if (state.iterations() > 0) {
        state.counters["x_memcpy"] = kernel / static_cast<double>(state.iterations()) / base;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * items * itemLen));
    varnok::ResetQueues();
}
// The lengths are 150 x 1024 bytes and one byte less, so the two runs differ in road rather than
// in amount of data.
BENCHMARK(BM_GetNextMbufCopy)->Args({153599, 512})->Args({153600, 512})->UseRealTime()->Unit(benchmark::kMillisecond);

// A bare queue of the same elements: what the host road is measured against.
struct BareQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<DastrelPreprocess::TdtDataElem> q;
    void Push(const DastrelPreprocess::TdtDataElem &e)
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            q.push_back(e);
        }
        // Notifying after the lock is released spares the woken consumer from blocking on the
        // mutex straight away.
        cv.notify_one();
    }
    DastrelPreprocess::TdtDataElem Pop()
    {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers spurious wake-ups and also an element pushed before the consumer
        // began to wait.
        cv.wait(lock, [&] { return !q.empty(); });
        // Moving out of the front avoids copying the strings and the shared pointer's count; the
        // emptied slot is then popped under the same lock.
        DastrelPreprocess::TdtDataElem e = std::move(q.front());
        q.pop_front();
        return e;
    }
};

std::vector<DastrelPreprocess::TdtDataElem> Elements(size_t n, size_t len)
{
    std::vector<DastrelPreprocess::TdtDataElem> elems(n);
    for (size_t i = 0; i < n; ++i) {
        elems[i].index_ = i + 1;
        elems[i].dataType_ = DastrelPreprocess::kTdtTensor;
        elems[i].length_ = len;
        // The array deleter is needed because a plain shared_ptr to uint8_t would release the
        // block with the non-array delete. The trailing parentheses zero the payload, so its
        // memory is written before timing begins.
        elems[i].dataPtr_ = std::shared_ptr<uint8_t>(new uint8_t[len](), std::default_delete<uint8_t[]>());
        // A length of 64 gives the shape text "[64]".
        elems[i].tensorShape_ = "[" + std::to_string(len) + "]";
    }
    return elems;
}

// Moves n elements through the host road; lockstep makes the source wait
// for each element to be taken (hand-over latency), else it streams.
double HostRoadSeconds(const std::string &channel, size_t n, size_t len, bool lockstep)
{
    // The channel is set up before the clock starts, so its cost is not counted; a failed setup
    // returns -1 instead of a time.
    CtxLaunch init("InitData");
    init.AttrString("channel_name", channel);
    if (init.Run() != 0) {
        return -1;
    }
    std::vector<DastrelPreprocess::TdtDataElem> elems = Elements(n, len);
    std::vector<char> out(len);
    CtxLaunch get("GetNext");
    get.Out(kUint8, {static_cast<int64_t>(len)}, out.data()).AttrString("channel_name", channel);
    std::mutex mu;
    std::condition_variable cv;
    size_t taken = 0;
    const auto start = Clock::now();
    std::thread source([&] {
        for (size_t i = 0; i < n; ++i) {
            if (lockstep) {
                std::unique_lock<std::mutex> lock(mu);
                // Element i is sent only once all i earlier ones are taken, so at most one is in
                // flight. Element 0 goes out at once because taken starts at 0.
                cv.wait(lock, [&] { return taken == i; });
            }
            (void)DataEnqueue(elems[i], channel);
        }
    });
    for (size_t i = 0; i < n; ++i) {
        (void)get.Run();
        // Changing the counter under the mutex prevents a lost wake-up between the source's test
        // and its sleep. It is also updated when streaming, so both modes carry the same
        // consumer-side locking.
        std::lock_guard<std::mutex> lock(mu);
        ++taken;
        cv.notify_one();
    }
    // The thread uses locals by reference, so it has to finish before they go out of scope.
    source.join();
    return Seconds(start);
}

double BareSeconds(size_t n, size_t len, bool lockstep)
{
    BareQueue bare;
    std::vector<DastrelPreprocess::TdtDataElem> elems = Elements(n, len);
    std::vector<char> out(len);
    std::mutex mu;
    std::condition_variable cv;
    size_t taken = 0;
    const auto start = Clock::now();
    std::thread source([&] {
        for (size_t i = 0; i < n; ++i) {
            if (lockstep) {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return taken == i; });
            }
            bare.Push(elems[i]);
        }
    });
    for (size_t i = 0; i < n; ++i) {
        DastrelPreprocess::TdtDataElem e = bare.Pop();
        // Stands in for the copy into the output buffer, so the bare road also moves the payload
        // and not just the element.
        std::memcpy(out.data(), e.dataPtr_.get(), e.length_);
        benchmark::ClobberMemory();
        std::lock_guard<std::mutex> lock(mu);
        ++taken;
        cv.notify_one();
    }
    source.join();
    return Seconds(start);
}

void BM_HostRoad(benchmark::State &state)
{
    const auto len = static_cast<size_t>(state.range(0));
    constexpr size_t kElements = 512;
    aicpu_sched::ResetServices();
    varnok::ResetQueues();
    // Static because the benchmark library may call this function several times; the growing
    // number gives each iteration channel names not used before.
    static int run = 0;
    double stream = 0;
    double lockstep = 0;
    for (auto _ : state) {
        stream += HostRoadSeconds("bench_stream_" + std::to_string(run), kElements, len, false);
        lockstep += HostRoadSeconds("bench_lockstep_" + std::to_string(run), kElements, len, true);
        ++run;
    }
    const double iters = static_cast<double>(state.iterations());
    // The reference runs once while the host road is summed over all iterations, which is why the
    // sums are divided by iters before the ratio is taken.
    const double bareStream = BareSeconds(kElements, len, false);
    const double bareLockstep = BareSeconds(kElements, len, true);
    state.counters["elements_per_s"] = kElements * iters / stream;
    // Average time per element in microseconds: 0.01024 s over 2 iterations of 512 elements gives
    // 10.
    state.counters["wake_latency_us"] = lockstep / iters / kElements * 1e6;
    state.counters["x_bare"] = stream / iters / bareStream;
    state.counters["x_bare_latency"] = lockstep / iters / bareLockstep;
}
BENCHMARK(BM_HostRoad)->Arg(64)->Arg(1 << 16)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
