// MirrorPad and MirrorPadGrad through their exported entries in the built
// library, against numpy.pad and torch references (mirror_pad_goldens.txt)
// and the kernels' own refusal rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "mirror_pad_launch.h"
#include "tolvane_testing/log_capture.h"

namespace mirror_pad_test {
namespace {

using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 32;

// Deterministic bytes standing for tensor data of any element type: for
// the float types they include NaNs with payloads, infinities and -0.
std::vector<uint8_t> PatternBytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> bytes(n);
    uint32_t s = seed * 2654435761u + 12345u;
    for (auto &b : bytes) {
        s = s * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(s >> 24);
    }
    return bytes;
}

std::vector<uint8_t> Guarded(size_t bytes)
{
    return std::vector<uint8_t>(bytes + kGuardBytes, kGuard);
}

void ExpectGuardIntact(const std::vector<uint8_t> &out, size_t bytes, const std::string &what)
{
    for (size_t i = bytes; i < out.size(); ++i) {
        if (out[i] != kGuard) {
            ADD_FAILURE() << what << ": wrote past the output at byte " << i;
            return;
        }
    }
}

bool AllGuard(const std::vector<uint8_t> &out)
{
    for (uint8_t b : out) {
        if (b != kGuard) {
            return false;
        }
    }
    return true;
}

std::string PairName(int x, int p)
{
    return "x type " + std::to_string(x) + " paddings type " + std::to_string(p);
}

// ------------------------------------------------------------- forward

TEST(MirrorPadTest, EveryPairMatchesNumpyIndexMap)
{
    const std::vector<Golden> goldens = ReadGoldens('I');
    ASSERT_FALSE(goldens.empty());
    for (const Golden &g : goldens) {
        const std::vector<int64_t> outDims = g.PaddedDims();
        for (const auto &[xType, pType] : AllPairs()) {
            const size_t es = ElementSize(xType);
            const std::vector<uint8_t> x = PatternBytes(Count(g.dims) * es, static_cast<uint32_t>(xType));
            std::vector<uint8_t> out = Guarded(g.idx.size() * es);
            ASSERT_EQ(RunOp("MirrorPad", xType, pType, g.mode, g.dims, g.pads, x, out, outDims), 0u)
                << g.Name() << ' ' << PairName(xType, pType);
            std::vector<uint8_t> want(g.idx.size() * es);
            for (size_t i = 0; i < g.idx.size(); ++i) {
                std::memcpy(want.data() + i * es, x.data() + g.idx[i] * es, es);
            }
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()))
                << g.Name() << ' ' << PairName(xType, pType);
            ExpectGuardIntact(out, want.size(), g.Name());
        }
    }
}

TEST(MirrorPadTest, TypedValuesMatchNumpyByteForByte)
{
    // Float NaN payloads and -0 move bit for bit; bool bytes as int8.
    const std::vector<Golden> goldens = ReadGoldens('F');
    ASSERT_EQ(goldens.size(), 2 * kElementTypes.size());
    for (const Golden &g : goldens) {
        for (int pType : {kInt32, kInt64}) {
            std::vector<uint8_t> out = Guarded(g.out.size());
            const uint32_t status = RunOp("MirrorPad", g.code, pType, g.mode, g.dims, g.pads, g.in, out,
                                        g.PaddedDims());
            if (g.code == kUint64 && pType == kInt64) {
                EXPECT_EQ(status, 1u);
                continue;
            }
            ASSERT_EQ(status, 0u) << g.Name();
            EXPECT_TRUE(std::equal(g.out.begin(), g.out.end(), out.begin())) << g.Name() << " paddings " << pType;
            ExpectGuardIntact(out, g.out.size(), g.Name());
        }
    }
}

struct ForwardCase {
    const char *name;
    int mode;
    std::vector<int64_t> dims;
    std::vector<int64_t> pads;
    uint32_t status;
    const char *message;  // expected error text, or nullptr
};

TEST(MirrorPadTest, PaddingsCheckedAgainstTheMode)
{
    // numpy accepts REFLECT pairs up to any size; the kernel allows at most
    // extent - 1 (REFLECT) and extent (SYMMETRIC).
    const ForwardCase cases[] = {
        {"reflect extent-1", kReflect, {3}, {2, 2}, 0, nullptr},
        {"reflect extent before", kReflect, {3}, {3, 0}, 1, "before: 3, after: 0, input dim_size[0]: 3"},
        {"reflect extent after", kReflect, {3}, {0, 3}, 1, "before: 0, after: 3, input dim_size[0]: 3"},
        {"symmetric extent", kSymmetric, {3}, {3, 3}, 0, nullptr},
        {"symmetric extent+1", kSymmetric, {3}, {4, 0}, 1, "before: 4, after: 0, input dim_size[0]: 3"},
        {"symmetric after extent+1", kSymmetric, {3}, {0, 4}, 1, "before: 0, after: 4, input dim_size[0]: 3"},
        {"reflect extent 1 unpadded", kReflect, {1}, {0, 0}, 0, nullptr},
        {"reflect extent 1 padded", kReflect, {1}, {1, 0}, 1, "before: 1, after: 0, input dim_size[0]: 1"},
        {"reflect extent 0", kReflect, {2, 0}, {0, 0, 0, 0}, 1, "before: 0, after: 0, input dim_size[1]: 0"},
        {"symmetric extent 0 unpadded", kSymmetric, {2, 0}, {1, 1, 0, 0}, 0, nullptr},
        {"symmetric extent 0 padded", kSymmetric, {0}, {1, 0}, 1, "before: 1, after: 0, input dim_size[0]: 0"},
        {"negative after, before in range", kReflect, {4}, {1, -1}, 1, "paddings must be non-negative"},
        {"negative before beyond range", kReflect, {4}, {-1, 9}, 1, "paddings must be non-negative"},
        {"first refused axis reported", kReflect, {2, 3}, {2, 0, 5, 5}, 1,
         "before: 2, after: 0, input dim_size[0]: 2"},
        {"sign before bound on one axis", kSymmetric, {2, 3}, {9, 0, -1, 0}, 1,
         "before: 9, after: 0, input dim_size[0]: 2"},
        {"rank 6 padded", kSymmetric, {1, 1, 1, 1, 1, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1,
         "unsuppored rank: 6"},
        {"rank 6 refused pair first", kReflect, {1, 1, 1, 1, 1, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 1,
         "before: 2, after: 0, input dim_size[5]: 2"},
        {"rank 6 unpadded copied", kReflect, {2, 1, 2, 1, 2, 3}, std::vector<int64_t>(12, 0), 0, nullptr},
        {"rank 7 unpadded copied", kSymmetric, {1, 2, 1, 2, 1, 2, 2}, std::vector<int64_t>(14, 0), 0, nullptr},
        {"rank 0 copied", kReflect, {}, {}, 0, nullptr},
    };
    for (const ForwardCase &c : cases) {
        for (int pType : {kInt32, kInt64}) {
            LogCapture log;
            std::vector<int64_t> outDims = c.dims;
            for (size_t i = 0; i < c.dims.size(); ++i) {
                outDims[i] += std::max<int64_t>(0, c.pads[2 * i]) + std::max<int64_t>(0, c.pads[2 * i + 1]);
            }
            const size_t outBytes = static_cast<size_t>(std::max<int64_t>(0, Count(outDims))) * 4;
            const std::vector<uint8_t> x = PatternBytes(static_cast<size_t>(Count(c.dims)) * 4, 7);
            std::vector<uint8_t> out = Guarded(outBytes);
            const uint32_t status =
                RunOp("MirrorPad", kInt32, pType, c.mode, c.dims, c.pads, x, out, std::nullopt);
            EXPECT_EQ(status, c.status) << c.name << '\n' << log.Dump();
            if (c.message != nullptr) {
                EXPECT_TRUE(log.Has(c.message)) << c.name << '\n' << log.Dump();
                EXPECT_TRUE(AllGuard(out)) << c.name << ": output written on a refusal";
            } else if (Count(c.dims) == Count(outDims)) {
                // Unpadded (or empty): a copy of the input.
                EXPECT_TRUE(std::equal(x.begin(), x.end(), out.begin())) << c.name;
                ExpectGuardIntact(out, x.size(), c.name);
            }
        }
    }
}

TEST(MirrorPadTest, KnownPaddings)
{
    struct Example {
        int mode;
        std::vector<int64_t> dims, pads;
        std::vector<int32_t> x, want;
    } examples[] = {
        {kReflect, {3}, {2, 2}, {1, 2, 3}, {3, 2, 1, 2, 3, 2, 1}},
        {kSymmetric, {3}, {2, 2}, {1, 2, 3}, {2, 1, 1, 2, 3, 3, 2}},
        {kReflect, {8}, {2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 2, 1, 2, 3, 4, 5, 6, 7, 8, 7, 6}},
        {kSymmetric, {1}, {1, 1}, {9}, {9, 9, 9}},
    };
    for (const Example &e : examples) {
        std::vector<uint8_t> x(e.x.size() * 4);
        std::memcpy(x.data(), e.x.data(), x.size());
        std::vector<uint8_t> out = Guarded(e.want.size() * 4);
        ASSERT_EQ(RunOp("MirrorPad", kInt32, kInt64, e.mode, e.dims, e.pads, x, out, std::nullopt), 0u);
        std::vector<int32_t> got(e.want.size());
        std::memcpy(got.data(), out.data(), got.size() * 4);
        EXPECT_EQ(got, e.want);
    }
}

// Outputs of several MiB, which are written around the cache: padded along
// dim 0 only (the central block is one run), along the last dim only (one
// run per row, borders per row) and along both. Every byte as numpy.pad
// places it, nothing past the end. Elements are numbered by row and column,
// so one copied to the wrong place shows; the row width is no multiple of a
// cache line, so the runs' starts and ends are partial lines.
TEST(MirrorPadTest, LargeOutputs)
{
    const int64_t rows = 2600, cols = 1027;  // 2600 x 1027 int32: over 10 MiB
    struct Case {
        const char *name;
        int64_t top, bottom, left, right;
    };
    const Case cases[] = {
        {"dim 0", 3, 2, 0, 0},
        {"last dim", 0, 0, 3, 2},
        {"both dims", 2, 3, 1, 3},
    };
    std::vector<int32_t> xv(static_cast<size_t>(rows * cols));
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < cols; ++c) {
            xv[static_cast<size_t>(r * cols + c)] = static_cast<int32_t>(r * 4096 + c);
        }
    }
    std::vector<uint8_t> x(xv.size() * 4);
    std::memcpy(x.data(), xv.data(), x.size());
    for (const Case &k : cases) {
        for (int mode : {kReflect, kSymmetric}) {
            SCOPED_TRACE(std::string(k.name) + ", " + kModeNames[mode]);
            const int64_t outRows = rows + k.top + k.bottom, outCols = cols + k.left + k.right;
            const size_t outBytes = static_cast<size_t>(outRows * outCols) * 4;
            std::vector<uint8_t> out = Guarded(outBytes);
            ASSERT_EQ(RunOp("MirrorPad", kInt32, kInt64, mode, {rows, cols}, {k.top, k.bottom, k.left, k.right}, x,
                            out, std::vector<int64_t>{outRows, outCols}),
                      0u);
            const int64_t offset = mode == kReflect ? 1 : 0;
            const auto source = [offset](int64_t o, int64_t before, int64_t extent) {
                const int64_t i = o - before;
                return i < 0 ? -i - 1 + offset : i >= extent ? 2 * extent - 1 - i - offset : i;
            };
            std::vector<int32_t> want(static_cast<size_t>(outCols));
            for (int64_t o = 0; o < outRows; ++o) {
                const int64_t r = source(o, k.top, rows);
                for (int64_t c = 0; c < outCols; ++c) {
                    want[static_cast<size_t>(c)] = static_cast<int32_t>(r * 4096 + source(c, k.left, cols));
                }
                ASSERT_EQ(std::memcmp(out.data() + static_cast<size_t>(o * outCols) * 4, want.data(),
                                      static_cast<size_t>(outCols) * 4),
                          0)
                    << "output row " << o << " should be input row " << r << " mirrored";
            }
            ExpectGuardIntact(out, outBytes, k.name);
        }
    }
}

// ------------------------------------------------------------ gradient

// The adjoint of numpy.pad for one element type: the gradient of input
// element j sums the padded gradient's elements i with idx[i] == j, in the
// type's own width (integers wrap).
std::vector<uint8_t> IntegerAdjoint(const Golden &g, const std::vector<uint8_t> &grad, size_t es)
{
    const size_t n = static_cast<size_t>(Count(g.dims));
    std::vector<uint64_t> sums(n, 0);
    for (size_t i = 0; i < g.idx.size(); ++i) {
        uint64_t v = 0;
        std::memcpy(&v, grad.data() + i * es, es);
        sums[static_cast<size_t>(g.idx[i])] += v;
    }
    std::vector<uint8_t> out(n * es);
    for (size_t j = 0; j < n; ++j) {
        std::memcpy(out.data() + j * es, &sums[j], es);
    }
    return out;
}

template <typename F>
void ExpectFloatAdjoint(const Golden &g, int pType)
{
    const size_t n = static_cast<size_t>(Count(g.dims));
    std::vector<F> grad(g.idx.size());
    uint32_t s = 99;
    for (auto &v : grad) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<F>(static_cast<double>(s >> 8) / (1 << 24) * 2.0 - 1.0);
    }
    std::vector<long double> sums(n, 0), magnitude(n, 0);
    for (size_t i = 0; i < g.idx.size(); ++i) {
        sums[static_cast<size_t>(g.idx[i])] += grad[i];
        magnitude[static_cast<size_t>(g.idx[i])] += std::fabs(static_cast<long double>(grad[i]));
    }
    std::vector<uint8_t> gradBytes(grad.size() * sizeof(F));
    if (!grad.empty()) {
        std::memcpy(gradBytes.data(), grad.data(), gradBytes.size());
    }
    std::vector<uint8_t> out = Guarded(n * sizeof(F));
    const int code = sizeof(F) == 4 ? kFloat : kDouble;
    ASSERT_EQ(RunOp("MirrorPadGrad", code, pType, g.mode, g.PaddedDims(), g.pads, gradBytes, out, g.dims), 0u)
        << g.Name();
    for (size_t j = 0; j < n; ++j) {
        F got;
        std::memcpy(&got, out.data() + j * sizeof(F), sizeof(F));
        const long double tolerance = 4 * std::numeric_limits<F>::epsilon() * magnitude[j];
        EXPECT_LE(std::fabs(static_cast<long double>(got) - sums[j]), tolerance) << g.Name() << " element " << j;
    }
    ExpectGuardIntact(out, n * sizeof(F), g.Name());
}

TEST(MirrorPadGradTest, EveryPairIsTheAdjointOfNumpyPad)
{
    const std::vector<Golden> goldens = ReadGoldens('I');
    for (const Golden &g : goldens) {
        for (const auto &[xType, pType] : AllPairs()) {
            if (xType == kHalf) {
                continue;  // float16 sums are rounded in fold order: see the next test
            }
            if (xType == kFloat) {
                ExpectFloatAdjoint<float>(g, pType);
                continue;
            }
            if (xType == kDouble) {
                ExpectFloatAdjoint<double>(g, pType);
                continue;
            }
            const size_t es = ElementSize(xType);
            const std::vector<uint8_t> grad = PatternBytes(g.idx.size() * es, static_cast<uint32_t>(xType) + 50);
            const std::vector<uint8_t> want = IntegerAdjoint(g, grad, es);
            std::vector<uint8_t> out = Guarded(want.size());
            ASSERT_EQ(RunOp("MirrorPadGrad", xType, pType, g.mode, g.PaddedDims(), g.pads, grad, out, g.dims), 0u)
                << g.Name() << ' ' << PairName(xType, pType);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()))
                << g.Name() << ' ' << PairName(xType, pType);
            ExpectGuardIntact(out, want.size(), g.Name());
        }
    }
}

TEST(MirrorPadGradTest, Float16RoundsAfterEveryAdditionInFoldOrder)
{
    const std::vector<Golden> goldens = ReadGoldens('H');
    ASSERT_FALSE(goldens.empty());
    for (const Golden &g : goldens) {
        for (int pType : {kInt32, kInt64}) {
            std::vector<uint8_t> out = Guarded(g.out.size());
            ASSERT_EQ(RunOp("MirrorPadGrad", kHalf, pType, g.mode, g.PaddedDims(), g.pads, g.in, out, g.dims), 0u)
                << g.Name();
            EXPECT_TRUE(std::equal(g.out.begin(), g.out.end(), out.begin())) << g.Name();
            ExpectGuardIntact(out, g.out.size(), g.Name());
        }
    }
}

template <typename F>
void ExpectNear(const Golden &g, const std::vector<uint8_t> &out)
{
    const size_t n = g.out.size() / sizeof(F);
    for (size_t j = 0; j < n; ++j) {
        F got, want;
        std::memcpy(&got, out.data() + j * sizeof(F), sizeof(F));
        std::memcpy(&want, g.out.data() + j * sizeof(F), sizeof(F));
        EXPECT_LE(std::fabs(got - want), 8 * std::numeric_limits<F>::epsilon() * std::max<F>(1, std::fabs(want)))
            << g.Name() << " element " << j;
    }
}

TEST(MirrorPadGradTest, ReflectMatchesTorchAutograd)
{
    const std::vector<Golden> goldens = ReadGoldens('T');
    ASSERT_EQ(goldens.size(), 6u);
    for (const Golden &g : goldens) {
        for (int pType : {kInt32, kInt64}) {
            std::vector<uint8_t> out = Guarded(g.out.size());
            ASSERT_EQ(RunOp("MirrorPadGrad", g.code, pType, kReflect, g.PaddedDims(), g.pads, g.in, out, g.dims), 0u)
                << g.Name();
            if (g.code == kFloat) {
                ExpectNear<float>(g, out);
            } else {
                ExpectNear<double>(g, out);
            }
        }
    }
}

template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T> &v)
{
    std::vector<uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST(MirrorPadGradTest, FoldExamples)
{
    struct Example {
        const char *name;
        int type, mode;
        std::vector<int64_t> gradDims, pads;
        std::vector<uint8_t> grad, want;
    };
    auto i32 = [](std::vector<int32_t> v) { return Bytes(v); };
    auto half = [](std::vector<uint16_t> v) { return Bytes(v); };
    const std::vector<int32_t> ones16(16, 1);
    const Example examples[] = {
        {"reflect 1+1", kInt32, kReflect, {6}, {1, 1}, i32({1, 2, 3, 4, 5, 6}), i32({2, 4, 10, 5})},
        {"symmetric 1+1", kInt32, kSymmetric, {6}, {1, 1}, i32({1, 2, 3, 4, 5, 6}), i32({3, 3, 4, 11})},
        {"reflect 2+1", kInt32, kReflect, {7}, {2, 1}, i32({1, 2, 3, 4, 5, 6, 7}), i32({3, 6, 13, 6})},
        {"symmetric 2+1", kInt32, kSymmetric, {7}, {2, 1}, i32({1, 2, 3, 4, 5, 6, 7}), i32({5, 5, 5, 13})},
        {"symmetric 2+2 shared window", kInt32, kSymmetric, {6}, {2, 2}, i32({1, 2, 3, 4, 5, 6}), i32({11, 10})},
        {"3x3 symmetric sums all", kInt32, kSymmetric, {3, 3}, {1, 1, 1, 1}, i32({1, 2, 3, 4, 5, 6, 7, 8, 9}),
         i32({45})},
        {"4x4 ones reflect", kInt32, kReflect, {4, 4}, {1, 1, 1, 1}, i32(ones16), i32({4, 4, 4, 4})},
        {"int8 wraps", kInt8, kReflect, {4}, {1, 0}, {100, 0, 100, 0}, {0, static_cast<uint8_t>(-56), 0}},
        {"bool as int8", kBool, kReflect, {4}, {1, 0}, {100, 0, 100, 0}, {0, static_cast<uint8_t>(-56), 0}},
        {"uint8 wraps", kUint8, kReflect, {4}, {1, 0}, {200, 0, 100, 0}, {0, 44, 0}},
        // 2048 receives 1 twice, each sum rounded to even by itself: 2048,
        // not the 2050 of adding the ones first.
        {"float16 tie", kHalf, kReflect, {7}, {2, 1}, half({0x3c00, 0, 0, 0, 0x6800, 0, 0x3c00}),
         half({0, 0, 0x6800, 0})},
        {"int32 wraps", kInt32, kReflect, {3}, {1, 0}, i32({INT32_MAX, 0, 1}), i32({0, INT32_MIN})},
    };
    for (const Example &e : examples) {
        for (int pType : {kInt32, kInt64}) {
            std::vector<uint8_t> out = Guarded(e.want.size());
            std::vector<int64_t> outDims = e.gradDims;
            for (size_t i = 0; i < outDims.size(); ++i) {
                outDims[i] -= e.pads[2 * i] + e.pads[2 * i + 1];
            }
            ASSERT_EQ(RunOp("MirrorPadGrad", e.type, pType, e.mode, e.gradDims, e.pads, e.grad, out, outDims), 0u)
                << e.name;
            EXPECT_TRUE(std::equal(e.want.begin(), e.want.end(), out.begin())) << e.name;
            ExpectGuardIntact(out, e.want.size(), e.name);
        }
    }
}

struct GradCheckCase {
    const char *name;
    int mode;
    int pType;
    std::vector<int64_t> gradDims, pads;
    uint32_t status;
    const char *message;
};

TEST(MirrorPadGradTest, PaddingsCheckedAgainstTheMode)
{
    const int64_t halfRange32 = (int64_t{1} << 30) + 5;
    const int64_t halfRange64 = (int64_t{1} << 62) + 5;
    const GradCheckCase cases[] = {
        {"size 6, 2+2 symmetric", kSymmetric, kInt32, {6}, {2, 2}, 0, nullptr},
        {"size 6, 2+2 reflect", kReflect, kInt32, {6}, {2, 2}, 2, "invalid paddings, before: 2, after: 2, out_size: 2"},
        {"size 0 unpadded symmetric", kSymmetric, kInt64, {0}, {0, 0}, 0, nullptr},
        {"size 0 unpadded reflect", kReflect, kInt64, {0}, {0, 0}, 2,
         "invalid paddings, before: 0, after: 0, out_size: 0"},
        {"half-range int32", kSymmetric, kInt32, {10}, {halfRange32, halfRange32}, 2,
         "invalid paddings, before: 1073741829, after: 1073741829, out_size: -2147483648"},
        {"half-range int64", kReflect, kInt64, {10}, {halfRange64, halfRange64}, 2,
         "invalid paddings, before: 5, after: 5, out_size: 0"},
        {"first failing dimension", kSymmetric, kInt32, {2, 5}, {2, 1, -1, 0}, 2,
         "invalid paddings, before: 2, after: 1, out_size: -1"},
        {"negative padding", kReflect, kInt32, {5}, {0, -2}, 1, "paddings must be non-negative"},
        {"rank 6 padded", kSymmetric, kInt32, {1, 1, 1, 1, 1, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1,
         "unsupported rank: 6"},
        {"rank 6 unpadded copied", kSymmetric, kInt64, {1, 2, 1, 2, 1, 3}, std::vector<int64_t>(12, 0), 0, nullptr},
        {"rank 0 copied", kReflect, kInt32, {}, {}, 0, nullptr},
    };
    for (const GradCheckCase &c : cases) {
        LogCapture log;
        const size_t gradBytes = static_cast<size_t>(Count(c.gradDims)) * 4;
        const std::vector<uint8_t> grad = PatternBytes(gradBytes, 3);
        std::vector<uint8_t> out = Guarded(gradBytes);
        const uint32_t status = RunOp("MirrorPadGrad", kInt32, c.pType, c.mode, c.gradDims, c.pads, grad, out,
                                    std::nullopt);
        EXPECT_EQ(status, c.status) << c.name << '\n' << log.Dump();
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(c.message)) << c.name << '\n' << log.Dump();
            EXPECT_TRUE(AllGuard(out)) << c.name;
        }
    }
}

// ------------------------------------------------------------ dispatch

TEST(MirrorPadDispatchTest, Uint64WithInt64PaddingsHasNoRoutine)
{
    for (const char *op : {"MirrorPad", "MirrorPadGrad"}) {
        LogCapture log;
        const std::vector<uint8_t> x = PatternBytes(8 * 4, 1);
        std::vector<uint8_t> out = Guarded(8 * 6);
        EXPECT_EQ(RunOp(op, kUint64, kInt64, kSymmetric, {4}, {1, 1}, x, out, std::nullopt), 1u) << op;
        EXPECT_TRUE(log.Has("no routine for x data type 10 with paddings data type 9")) << log.Dump();
        EXPECT_TRUE(AllGuard(out)) << op;
    }
}

TEST(MirrorPadDispatchTest, UnknownElementTypesHaveNoRoutine)
{
    for (int xType : {5, 13, 27, 28, 40, -1}) {
        LogCapture log;
        const std::vector<uint8_t> x = PatternBytes(16, 1);
        std::vector<uint8_t> out = Guarded(32);
        EXPECT_EQ(RunOp("MirrorPad", xType, kInt32, kSymmetric, {4}, {1, 1}, x, out, std::nullopt), 1u) << xType;
        EXPECT_TRUE(AllGuard(out));
    }
}

TEST(MirrorPadDispatchTest, RepeatedLaunchesGiveTheSameResult)
{
    const std::vector<uint8_t> x = PatternBytes(12 * 4, 5);
    std::vector<uint8_t> first = Guarded(5 * 6 * 4), second = Guarded(5 * 6 * 4);
    ASSERT_EQ(RunOp("MirrorPad", kFloat, kInt32, kReflect, {3, 4}, {1, 1, 1, 1}, x, first, std::nullopt), 0u);
    ASSERT_EQ(RunOp("MirrorPad", kFloat, kInt32, kReflect, {3, 4}, {1, 1, 1, 1}, x, second, std::nullopt), 0u);
    EXPECT_EQ(first, second);
}

} // namespace
} // namespace mirror_pad_test
