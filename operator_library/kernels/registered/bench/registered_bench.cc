// SearchCacheIdx and CacheSwapHashmap keys per second beside a
// std::unordered_map find / insert-and-erase loop over the same keys at the
// same load factor (0.5), and Dropout2D elements per second (compare with
// torch through compare_torch.py).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "cache_hashmap.h"
#include "ctx_launch.h"
#include "tolvane_testing/log_capture.h"

namespace {

using registered_test::CtxLaunch;

// Times the two hash map kernels against std::unordered_map loops over the same keys, and the
// dropout kernel on its own. MakeFixture builds a repeatable data set for a given map size, laying
// out the filled rows by the home-row and linear-probe rule of the kernels' shared header. Data is
// prepared before the timed loop, and one iteration is one launch or one pass over a batch. The
// two benchmarks that change their map restore it from an untouched copy with the clock paused,
// because a batch uses up old entries.
constexpr int32_t kInt64 = 9;
// Keys per launch. The swap and the insert-and-erase loops give up one cached key per new key, so
// their fixture needs n / 2 >= 4096; the smallest size registered below, 16384, caches 8192.
constexpr int64_t kBatch = 4096;

struct Fixture {
    int64_t n;
    std::vector<int64_t> map;        // (n, 4) rows, half of them filled
    // The keys are distinct, and a key's position here is also the cache index stored in its row.
    std::vector<int64_t> cached;     // keys in the map
    std::vector<int64_t> searchKeys; // half hits, half misses
    std::vector<int64_t> newKeys;    // misses
};

// The 8 * n possible ids must cover all distinct keys drawn: n / 2 cached, 2048 misses and 4096
// new keys. For n = 16384 that is 14336 out of 131072; with too few ids freshKey would never
// return.
Fixture MakeFixture(int64_t n)
{
    Fixture f;
    f.n = n;
    f.map.assign(static_cast<size_t>(4 * n), 0);
    // The fixed seed gives equal fixtures for equal n, so a kernel and its standard-container
    // counterpart see the same keys.
    std::mt19937_64 rng(7);
    std::unordered_map<int64_t, bool> used;
    // One set of used ids serves all three key lists, so a miss is never in the map and a new key
    // is neither cached nor searched for.
    auto freshKey = [&] {
        for (;;) {
            // Embedding ids of a vocabulary a few times the map's size: the
            // home-row hash keeps enough fraction bits only for ids far
            // below 2^44.
            const auto k = static_cast<int64_t>(rng() % static_cast<uint64_t>(8 * n));
            if (used.emplace(k, true).second) {
                return k;
            }
        }
    };
    for (int64_t c = 0; c < n / 2; ++c) {
        const int64_t k = freshKey();
        // Key 1 in 16384 rows gives 0.6180339 * 16384 = 10125.87, so its home row is 10125. If
        // that row is taken and 10126 is free, the key lands there with probe length 2.
        int64_t r = aicpu::cache::HomeRow<int64_t>(k, n);
        int64_t p = 1;
        while (f.map[4 * r + 3] != 0) {
            r = (r + 1) % n;
            ++p;
        }
        f.map[4 * r] = k;
        f.map[4 * r + 1] = c;
        // Step 0 is older than the step before the swap benchmark's step 5 (0 < 4), so every
        // filled row can serve as a victim.
        f.map[4 * r + 2] = 0;
        f.map[4 * r + 3] = p;
        f.cached.push_back(k);
    }
    for (int64_t i = 0; i < kBatch; ++i) {
        // Hits are drawn with replacement, so a cached key may occur several times in the batch,
        // while the misses are distinct.
        f.searchKeys.push_back(i % 2 == 0 ? f.cached[rng() % f.cached.size()] : freshKey());
        f.newKeys.push_back(freshKey());
    }
    return f;
}

void BM_SearchCacheIdx(benchmark::State &state)
{
    Fixture f = MakeFixture(state.range(0));
    const int64_t step = 5;
    const int64_t limit = INT64_MAX;
    const int64_t oor = -1;
    std::vector<int64_t> o0(kBatch), o1(kBatch), o2(kBatch);
    // The capture needs a name: an unnamed temporary would be destroyed before the loop starts.
    tolvane_testing::LogCapture quiet(3);
    for (auto _ : state) {
        const uint32_t status = CtxLaunch("SearchCacheIdx")
                                    .In(kInt64, {f.n, 4}, f.map.data())
                                    .In(kInt64, {kBatch}, f.searchKeys.data())
                                    .In(kInt64, {}, &step)
                                    .In(kInt64, {}, &limit)
                                    .In(kInt64, {}, &oor)
                                    .Out(kInt64, {kBatch}, o0.data())
                                    .Out(kInt64, {kBatch}, o1.data())
                                    .Out(kInt64, {kBatch}, o2.data())
                                    .Run();
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_UnorderedMapFind(benchmark::State &state)
{
    Fixture f = MakeFixture(state.range(0));
    std::unordered_map<int64_t, int64_t> m;
    // Set before reserve, which sizes the buckets from the load factor: 8192 keys at 0.5 need at
    // least 16384 buckets, one per row of the kernel's map.
    m.max_load_factor(0.5f);
    m.reserve(static_cast<size_t>(f.n / 2));
    for (size_t c = 0; c < f.cached.size(); ++c) {
        m.emplace(f.cached[c], static_cast<int64_t>(c));
    }
    std::vector<int64_t> out(kBatch);
    for (auto _ : state) {
        for (int64_t i = 0; i < kBatch; ++i) {
            const auto it = m.find(f.searchKeys[i]);
            out[i] = it == m.end() ? -1 : it->second;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_CacheSwapHashmap(benchmark::State &state)
{
    const Fixture f = MakeFixture(state.range(0));
    const int64_t step = 5;
    std::vector<int64_t> map;
    std::vector<int64_t> o0(kBatch), o1(kBatch);
    tolvane_testing::LogCapture quiet(3);
    for (auto _ : state) {
        state.PauseTiming();
        // The launch replaces stale rows with rows of step 5, which are not stale. Without this
        // copy, the 8192 old rows of the 16384-row map would last two batches and the third would
        // be refused.
        map = f.map;
        state.ResumeTiming();
        const uint32_t status = CtxLaunch("CacheSwapHashmap")
                                    .In(kInt64, {f.n, 4}, map.data())
                                    .In(kInt64, {kBatch}, f.newKeys.data())
                                    .In(kInt64, {}, &step)
                                    .Out(kInt64, {kBatch}, o0.data())
                                    .Out(kInt64, {kBatch}, o1.data())
                                    .Run();
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Insert each new key and erase one cached key per insert, as the swap does.
void BM_UnorderedMapInsertErase(benchmark::State &state)
{
    const Fixture f = MakeFixture(state.range(0));
    std::unordered_map<int64_t, int64_t> base;
    base.max_load_factor(0.5f);
    base.reserve(static_cast<size_t>(f.n / 2));
    for (size_t c = 0; c < f.cached.size(); ++c) {
        base.emplace(f.cached[c], static_cast<int64_t>(c));
    }
    std::unordered_map<int64_t, int64_t> m;
    for (auto _ : state) {
        state.PauseTiming();
        // Brings back the cached keys the previous iteration erased; without it the find below
        // would return end() and the dereference would be invalid.
        m = base;
        state.ResumeTiming();
        for (int64_t i = 0; i < kBatch; ++i) {
            const auto victim = m.find(f.cached[static_cast<size_t>(i)]);
            // Read before the erase, which invalidates the iterator. Erasing first also keeps the
            // size from ever exceeding the reserved n / 2.
            const int64_t slot = victim->second;
            m.erase(victim);
            m.emplace(f.newKeys[i], slot);
        }
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Dropout2D over (8, C, 32, 32) floats at keep_prob 0.5; range(0) is C.
void BM_Dropout2D(benchmark::State &state)
{
    const std::vector<int64_t> dims = {8, state.range(0), 32, 32};
    // Must equal the product of dims, as it sizes all three buffers: 131072 elements for C = 16
    // and 524288 for C = 64.
    const int64_t n = 8 * state.range(0) * 32 * 32;
    std::vector<float> x(static_cast<size_t>(n), 1.5f);
    std::vector<float> out(static_cast<size_t>(n));
    std::vector<uint8_t> mask(static_cast<size_t>(n));
    for (auto _ : state) {
        const uint32_t status = CtxLaunch("Dropout2D")
                                    .In(0, dims, x.data())
                                    .Out(0, dims, out.data())
                                    .Out(4, dims, mask.data())
                                    .AttrFloat("keep_prob", 0.5f)
                                    .Run();
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

// At 32 bytes a row, the kernel's map takes 512 KiB for 1 << 14 rows and 8 MiB for 1 << 18.
BENCHMARK(BM_SearchCacheIdx)->Arg(1 << 14)->Arg(1 << 18);
BENCHMARK(BM_UnorderedMapFind)->Arg(1 << 14)->Arg(1 << 18);
BENCHMARK(BM_CacheSwapHashmap)->Arg(1 << 14)->Arg(1 << 18);
BENCHMARK(BM_UnorderedMapInsertErase)->Arg(1 << 14)->Arg(1 << 18);
BENCHMARK(BM_Dropout2D)->Arg(16)->Arg(64);

BENCHMARK_MAIN();
