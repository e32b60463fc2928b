// The vector float32<->float16 conversions give the scalar conversions' bits
// for every one of the 2^32 float patterns and the 2^16 half patterns (NaN
// payloads, subnormals, infinities, both zeros). The float range is split
// over threads so the check takes seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "half_convert.h"

namespace {

using aicpu::fp16::FloatToHalfArray;
using aicpu::fp16::FloatToHalfArrayScalar;
using aicpu::fp16::HalfToFloatArray;
using aicpu::fp16::HalfToFloatArrayScalar;

TEST(HalfConvert, EveryFloatPatternNarrowsToTheScalarBits)
{
    if (!aicpu::fp16::HalfVectorPathAvailable()) {
        GTEST_SKIP() << "no vector path on this processor";
    }
    constexpr uint64_t kPatterns = uint64_t{1} << 32;
    constexpr uint64_t kChunk = uint64_t{1} << 16;
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> mismatches{0};
    std::atomic<uint64_t> firstBad{kPatterns};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            std::vector<float> in(kChunk + 1);
            std::vector<uint16_t> vec(kChunk + 1);
            std::vector<uint16_t> ref(kChunk + 1);
            for (uint64_t base; (base = next.fetch_add(kChunk)) < kPatterns;) {
                for (uint64_t i = 0; i < kChunk; ++i) {
                    const auto bits = static_cast<uint32_t>(base + i);
                    std::memcpy(&in[i], &bits, sizeof(bits));
                }
                // An odd start also runs the unaligned loads and the tail.
                const size_t off = (base / kChunk) % 2;
                FloatToHalfArray(in.data() + off, vec.data() + off, kChunk - off);
                FloatToHalfArrayScalar(in.data() + off, ref.data() + off, kChunk - off);
                for (uint64_t i = off; i < kChunk; ++i) {
                    if (vec[i] != ref[i]) {
                        mismatches++;
                        uint64_t seen = firstBad.load();
                        while (base + i < seen && !firstBad.compare_exchange_weak(seen, base + i)) {
                        }
                    }
                }
            }
        });
    }
    for (auto &th : pool) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0u) << "first float pattern 0x" << std::hex << firstBad.load();
}

TEST(HalfConvert, EveryHalfPatternWidensToTheScalarBits)
{
    std::vector<uint16_t> in(1 << 16);
    for (uint32_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint16_t>(i);
    }
    std::vector<float> vec(in.size());
    std::vector<float> ref(in.size());
    HalfToFloatArray(in.data(), vec.data(), in.size());
    HalfToFloatArrayScalar(in.data(), ref.data(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t a;
        uint32_t b;
        std::memcpy(&a, &vec[i], 4);
        std::memcpy(&b, &ref[i], 4);
        ASSERT_EQ(a, b) << "half 0x" << std::hex << i;
    }
    // Signalling NaNs keep their payload: no quiet bit is added.
    uint32_t snan;
    std::memcpy(&snan, &vec[0x7C01], 4);
    EXPECT_EQ(snan, 0x7F802000u);
}

} // namespace
