// Seeding rule and draw primitives, called directly: which cell GetRNG picks
// and advances, when the random device is read, and the conversion edges of
// the canonical float draw.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "utils.h"

namespace {

using aicpu::random::GetRNG;

int g_deviceReads = 0;

uint32_t FakeDevice()
{
    ++g_deviceReads;
    return 0xDEADBEEFu;
}

class GetRNGTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_deviceReads = 0;
        previous_ = aicpu::random::SetRandomDeviceForTest(FakeDevice);
    }
    void TearDown() override { aicpu::random::SetRandomDeviceForTest(previous_); }
    aicpu::random::RandomDeviceFn previous_ = nullptr;
};

TEST_F(GetRNGTest, CellChoiceAndAdvance)
{
    struct Case {
        int64_t seed, seed2;
        uint64_t result;
        int64_t seedAfter, seed2After;
        int deviceReads;
    };
    const std::vector<Case> cases = {
        {7, 5, 5, 7, 6, 0},
        {7, 0, 7, 8, 0, 0},
        {0, 0, 0xDEADBEEFu, 0, 0, 1},
        {3, -1, UINT64_MAX, 3, 0, 0},
        {INT64_MAX, 0, static_cast<uint64_t>(INT64_MAX), INT64_MIN, 0, 0},
        {-5, 0, static_cast<uint64_t>(-5), -4, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.seed) + "/" + std::to_string(c.seed2));
        g_deviceReads = 0;
        int64_t s = c.seed;
        int64_t s2 = c.seed2;
        EXPECT_EQ(GetRNG(&s, &s2), c.result);
        EXPECT_EQ(s, c.seedAfter);
        EXPECT_EQ(s2, c.seed2After);
        // The device is read only when both cells are 0.
        EXPECT_EQ(g_deviceReads, c.deviceReads);
    }
}

TEST(CanonicalFloat, ConversionEdges)
{
    struct Case {
        uint32_t g;
        float expected;
    };
    const float below1 = std::nextafter(1.0f, 0.0f);
    const std::vector<Case> cases = {
        {0, 0.0f},
        {1, 0x1p-32f},
        {0x80000000u, 0.5f},
        {0xFFFFFF7Fu, below1},  // 2^32 - 129 rounds down to the float below 2^32
        {0xFFFFFF80u, below1},  // 2^32 - 128 rounds to 2^32: clamped
        {0xFFFFFFFFu, below1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(aicpu::random::CanonicalFloatFromBits(c.g), c.expected) << c.g;
    }
}

TEST(CanonicalDouble, TwoOutputsLowWordFirst)
{
    std::mt19937 a(5);
    std::mt19937 b(5);
    const double g1 = static_cast<double>(b());
    const double g2 = static_cast<double>(b());
    EXPECT_EQ(aicpu::random::CanonicalDouble(a), (g1 + g2 * 0x1p32) * 0x1p-64);
}

TEST(BoundedInt, DivisionRejection)
{
    // [0, 2] with scale floor((2^32-1)/3): each output g maps to g / scale;
    // a draw with a == b still consumes one output.
    std::mt19937 a(11);
    std::mt19937 b(11);
    const uint64_t scale = 0xFFFFFFFFull / 3;
    for (int i = 0; i < 100; ++i) {
        uint64_t g;
        do {
            g = b();
        } while (g >= 3 * scale);
        EXPECT_EQ(aicpu::random::BoundedInt(a, 0, 2), static_cast<int32_t>(g / scale));
    }
    std::mt19937 c(1);
    std::mt19937 d(1);
    EXPECT_EQ(aicpu::random::BoundedInt(c, 9, 9), 9);
    d();
    EXPECT_EQ(c(), d());
}

TEST(SavingNormal, SecondValueDeliveredNext)
{
    std::mt19937 a(3);
    std::mt19937 b(3);
    aicpu::random::SavingNormal<double> normal;
    const auto pair = aicpu::random::PolarNormalDouble(b);
    EXPECT_EQ(normal(a), pair.first);
    EXPECT_EQ(normal(a), pair.second);
    EXPECT_EQ(a(), b()) << "the saved value must not consume engine outputs";
}

} // namespace
