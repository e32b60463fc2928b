// Blocks taken and returned per second through the buffer-pool export table
// (slots 2 and 8), beside a plain mutex-protected free list of the same
// blocks and the kernel layer's bare interrupt-saving lock pairs, with 1, 4
// and 16 threads, and the first two side by side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/module.h>
#include <linux/spinlock.h>
#include <sim/kernel.h>

#include "tenmire.h"
#include "vb_internal.h"

namespace {

constexpr u32 kBlocks = 1024;

struct Env {
    decltype(&vb_get_blk_by_pool_id) get = nullptr;
    decltype(&vb_put_blk) put = nullptr;
    u32 pool = 0;
    u64 base = 0, blk_size = 0;
    Env()
    {
        sim_reset();
        sim_time_set_mode(SIM_TIME_REAL);
        for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire"})
            if (sim_module_load(m) != 0)
                abort();
        auto lookup = (decltype(&cmpi_get_module_func_by_id))__symbol_get("cmpi_get_module_func_by_id");
        void **tbl = (void **)lookup(QM_ID_VB);
        auto create = (decltype(&vb_create_pool))tbl[VB_CREATE_POOL];
        get = (decltype(get))tbl[VB_GET_BLK_BY_POOL_ID];
        put = (decltype(put))tbl[VB_PUT_BLK];
        if (create(&pool, kBlocks, 256, "bench", "b", 1, nullptr, 0) != 0)
            abort();
        vb_pool_info info{};
        info.pool_id = pool;
        ((decltype(&vb_get_pool_info))tbl[VB_GET_POOL_INFO])(&info);
        base = info.base;
        blk_size = info.blk_size;
    }
};

Env &env()
{
    static Env e;
    return e;
}

// One get and one put of a pool block.
inline void vb_get_put(Env &e, u32 uid)
{
    vb_blk_handle h = e.get(e.pool, uid);
    if (h != VB_INVALID_HANDLE)
        e.put(e.pool, e.base + vb_handle_idx(h, 0) * e.blk_size);  // the id's first pool: values from 0
}

void BM_VbGetPut(benchmark::State &state)
{
    Env &e = env();
    u32 uid = (u32)state.thread_index() % VB_UID_MAX;
    for (auto _ : state)
        vb_get_put(e, uid);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VbGetPut)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The reference: the same number of block records on a list under a mutex,
// with a use count per user module.
struct PlainBlk {
    u32 idx;
    int cnt[VB_UID_MAX];
};
struct PlainPool {
    std::mutex lock;
    std::vector<PlainBlk> blks;
    std::list<PlainBlk *> free_list;
    PlainPool() : blks(kBlocks)
    {
        for (u32 i = 0; i < kBlocks; i++) {
            blks[i] = {i, {}};
            free_list.push_back(&blks[i]);
        }
    }
};

PlainPool &plain_pool()
{
    static PlainPool pool;
    return pool;
}

inline void plain_get_put(PlainPool &pool, u32 uid)
{
    PlainBlk *b;
    {
        std::lock_guard<std::mutex> g(pool.lock);
        b = pool.free_list.front();
        pool.free_list.pop_front();
        b->cnt[uid]++;
    }
    {
        std::lock_guard<std::mutex> g(pool.lock);
        b->cnt[uid] = 0;
        pool.free_list.push_back(b);
    }
}

void BM_PlainFreeList(benchmark::State &state)
{
    PlainPool &pool = plain_pool();
    u32 uid = (u32)state.thread_index() % VB_UID_MAX;
    for (auto _ : state)
        plain_get_put(pool, uid);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFreeList)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The two side by side, for a ratio the machine's other load does not
// decide: in each iteration all threads run a slice of get+put on the pool,
// meet, then run a slice on the free list (the order alternates), so both
// slices see the same load. ratio = pool time / free-list time.
class Meeting {
public:
    explicit Meeting(int n) : n_(n) {}
    void wait()
    {
        int round = round_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == n_) {
            arrived_.store(0, std::memory_order_relaxed);
            round_.store(round + 1, std::memory_order_release);
            return;
        }
        while (round_.load(std::memory_order_acquire) == round)
            std::this_thread::yield();
    }

private:
    const int n_;
    std::atomic<int> arrived_{0};
    std::atomic<int> round_{0};
};

void BM_VbBesideFreeList(benchmark::State &state)
{
    constexpr int kSlice = 2000;
    Env &e = env();
    PlainPool &pool = plain_pool();
    static Meeting one(1), sixteen(16);
    Meeting &meet = state.threads() == 1 ? one : sixteen;
    u32 uid = (u32)state.thread_index() % VB_UID_MAX;
    using clock = std::chrono::steady_clock;
    double vb_ns = 0, plain_ns = 0;
    bool vb_first = true;
    for (auto _ : state) {
        for (int part = 0; part < 2; part++) {
            bool vb = (part == 0) == vb_first;
            meet.wait();
            auto t0 = clock::now();
            for (int i = 0; i < kSlice; i++) {
                if (vb)
                    vb_get_put(e, uid);
                else
                    plain_get_put(pool, uid);
            }
            double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
            (vb ? vb_ns : plain_ns) += ns;
        }
        vb_first = !vb_first;
    }
    state.counters["ratio"] = benchmark::Counter(vb_ns / plain_ns, benchmark::Counter::kAvgThreads);
    state.counters["vb_ns"] = benchmark::Counter(vb_ns / ((double)state.iterations() * kSlice), benchmark::Counter::kAvgThreads);
    state.counters["peer_ns"] = benchmark::Counter(plain_ns / ((double)state.iterations() * kSlice), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_VbBesideFreeList)->Threads(1)->Threads(16)->UseRealTime();

// What the pools' own code costs above the kernel layer's lock: two
// interrupt-saving lock pairs per iteration, as a get and a put take.
void BM_LayerIrqsaveLockPairs(benchmark::State &state)
{
    env();
    static DEFINE_SPINLOCK(lock);
    for (auto _ : state) {
        unsigned long flags;
        spin_lock_irqsave(&lock, flags);
        benchmark::ClobberMemory();
        spin_unlock_irqrestore(&lock, flags);
        spin_lock_irqsave(&lock, flags);
        benchmark::ClobberMemory();
        spin_unlock_irqrestore(&lock, flags);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LayerIrqsaveLockPairs)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace
