// Timing helper of the component's benchmarks: the mean time of iters calls.
#ifndef KZR_BENCH_TIMING_H
#define KZR_BENCH_TIMING_H

#include <chrono>
#include <cstdint>

template <typename F>
double NsPerCall(int64_t iters, F f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < iters; i++) f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(iters);
}

#endif  // KZR_BENCH_TIMING_H
