// UniqueWithPad against np.unique reordered by first occurrence, Meshgrid
// byte for byte against numpy.meshgrid for the twelve element types
// (registered_goldens.txt), and the refusals of both.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ctx_launch.h"
#include "goldens.h"
#include "tolvane_testing/log_capture.h"

namespace {

using registered_test::CtxLaunch;
using registered_test::FromHex;
using registered_test::GoldenLines;
using registered_test::Ints;
using registered_test::Split;
using registered_test::ToHex;
using tolvane_testing::LogCapture;

template <typename T>
void CheckUnique(const std::vector<std::string> &f)
{
    const int32_t code = std::stoi(f[1]);
    const T pad = static_cast<T>(std::stoll(f[2]));
    const std::vector<int64_t> x64 = Ints(f[3]);
    const std::vector<T> x(x64.begin(), x64.end());
    const std::vector<int64_t> y64 = Ints(f[4]);
    const std::vector<int64_t> idx64 = Ints(f[5]);
    const auto n = static_cast<int64_t>(x.size());
    std::vector<T> y(x.size() + 1, 0x5A);
    std::vector<T> idx(x.size() + 1, 0x5A);
    ASSERT_EQ(CtxLaunch("UniqueWithPad")
                  .In(code, {n}, x.data())
                  .In(code, {}, &pad)
                  .Out(code, {n}, y.data())
                  .Out(code, {n}, idx.data())
                  .Run(),
              0u)
        << f[3];
    EXPECT_EQ(std::vector<int64_t>(y.begin(), y.end() - 1), y64) << f[3];
    EXPECT_EQ(std::vector<int64_t>(idx.begin(), idx.end() - 1), idx64) << f[3];
    EXPECT_EQ(y.back(), 0x5A);
    EXPECT_EQ(idx.back(), 0x5A);
}

TEST(UniqueWithPad, MatchesNumpyInFirstOccurrenceOrder)
{
    const auto lines = GoldenLines("unique");
    ASSERT_FALSE(lines.empty());
    LogCapture quiet(3);
    for (const auto &f : lines) {
        if (f[1] == "3") {
            CheckUnique<int32_t>(f);
        } else {
            CheckUnique<int64_t>(f);
        }
    }
}

TEST(UniqueWithPad, ScalarAndEmptyInputs)
{
    LogCapture cap(1);
    const int64_t x = 42;
    const int64_t pad = -1;
    int64_t y = 0;
    int64_t idx = 7;
    ASSERT_EQ(CtxLaunch("UniqueWithPad").In(9, {}, &x).In(9, {}, &pad).Out(9, {}, &y).Out(9, {}, &idx).Run(), 0u);
    EXPECT_EQ(y, 42);
    EXPECT_EQ(idx, 0);
    ASSERT_EQ(CtxLaunch("UniqueWithPad")
                  .In(3, {0}, nullptr)
                  .In(3, {}, &pad)
                  .Out(3, {0}, nullptr)
                  .Out(3, {0}, nullptr)
                  .Run(),
              0u);
    EXPECT_TRUE(cap.Has("UniqueWithPad execute ")) << cap.Dump();
    EXPECT_TRUE(cap.Has("UniqueWithPadKorvCpuKernel::Compute success!!"));
}

TEST(UniqueWithPad, Refusals)
{
    const int32_t x[4] = {1, 2, 1, 3};
    const int32_t pad = 0;
    const int16_t shortPad = 0;
    int32_t y[4] = {9, 9, 9, 9};
    int32_t idx[4] = {9, 9, 9, 9};
    struct Case {
        const char *name;
        CtxLaunch launch;
        const char *logged;
    };
    Case cases[] = {
        {"no input 0", CtxLaunch("UniqueWithPad"), "get input:0 failed"},
        {"no input 1", std::move(CtxLaunch("UniqueWithPad").In(3, {4}, x)), "get input:1 failed"},
        {"no output 0", std::move(CtxLaunch("UniqueWithPad").In(3, {4}, x).In(3, {}, &pad)), "get output:0 failed"},
        {"no output 1", std::move(CtxLaunch("UniqueWithPad").In(3, {4}, x).In(3, {}, &pad).Out(3, {4}, y)),
         "get output:1 failed"},
        {"float input",
         std::move(CtxLaunch("UniqueWithPad").In(0, {4}, x).In(0, {}, &pad).Out(0, {4}, y).Out(0, {4}, idx)),
         "UniqueWithPad op don't support input tensor types: DT_FLOAT"},
        {"pad of another, smaller type",
         std::move(CtxLaunch("UniqueWithPad").In(3, {4}, x).In(6, {}, &shortPad).Out(3, {4}, y).Out(3, {4}, idx)),
         "input:1 holds 2 bytes, the pad needs 4."},
        {"output 0 too small",
         std::move(CtxLaunch("UniqueWithPad").In(3, {4}, x).In(3, {}, &pad).Out(3, {3}, y).Out(3, {4}, idx)),
         "output:0 holds 12 bytes, 16 are needed."},
        {"output 1 too small for int64 positions",
         std::move(CtxLaunch("UniqueWithPad").In(9, {2}, x).In(9, {}, x).Out(9, {2}, y).Out(3, {2}, idx)),
         "output:1 holds 8 bytes, 16 are needed."},
        {"input without data",
         std::move(CtxLaunch("UniqueWithPad").In(3, {4}, nullptr).In(3, {}, &pad).Out(3, {4}, y).Out(3, {4}, idx)),
         "input:0 holds 16 bytes, 16 are needed."},
    };
    for (Case &c : cases) {
        LogCapture cap(1);
        EXPECT_EQ(c.launch.Run(), 1u) << c.name;
        EXPECT_TRUE(cap.Has(c.logged)) << c.name << cap.Dump();
    }
    LogCapture cap(1);
    (void)CtxLaunch("UniqueWithPad").In(3, {4}, x).Run();
    EXPECT_TRUE(cap.Has("UniqueWithPadKorvCpuKernel::GetInputAndCheck failed!! ", 1));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(y[i], 9);
        EXPECT_EQ(idx[i], 9);
    }
}

TEST(Meshgrid, MatchesNumpyForEveryElementType)
{
    const auto lines = GoldenLines("meshgrid");
    ASSERT_FALSE(lines.empty());
    LogCapture quiet(3);
    for (const auto &f : lines) {
        const int32_t code = std::stoi(f[1]);
        const std::string indexing = f[2] == "-empty-" ? "" : f[2];
        const std::vector<int64_t> lengths = Ints(f[3]);
        const std::vector<std::string> inHex = Split(f[4], ';');
        const std::vector<std::string> outHex = Split(f[5], ';');
        ASSERT_EQ(inHex.size(), lengths.size());
        std::vector<std::vector<uint8_t>> ins;
        std::vector<std::vector<uint8_t>> outs;
        CtxLaunch launch("Meshgrid");
        launch.AttrString("indexing", indexing);
        for (size_t i = 0; i < lengths.size(); ++i) {
            ins.push_back(FromHex(inHex[i]));
        }
        for (size_t i = 0; i < lengths.size(); ++i) {
            launch.In(code, {lengths[i]}, ins[i].data());
        }
        int64_t total = 1;
        for (int64_t l : lengths) {
            total *= l;
        }
        for (size_t i = 0; i < lengths.size(); ++i) {
            outs.emplace_back(FromHex(outHex[i]).size(), 0xEE);
            // The kernel reads neither the outputs' shapes nor their types.
            launch.Out(code, {total}, outs[i].data());
        }
        ASSERT_EQ(launch.Run(), 0u) << f[1] << " " << f[2] << " " << f[3];
        for (size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_EQ(ToHex(outs[i].data(), outs[i].size()), outHex[i])
                << "type " << f[1] << " indexing '" << indexing << "' lengths " << f[3] << " output " << i;
        }
    }
}

TEST(Meshgrid, PartExampleAndLogLines)
{
    const int32_t a[3] = {1, 2, 3};
    const int32_t b[2] = {10, 20};
    int32_t o0[6] = {};
    int32_t o1[6] = {};
    LogCapture cap(1);
    ASSERT_EQ(CtxLaunch("Meshgrid")
                  .AttrString("indexing", "xy")
                  .In(3, {3}, a)
                  .In(3, {2}, b)
                  .Out(3, {2, 3}, o0)
                  .Out(3, {2, 3}, o1)
                  .Run(),
              0u);
    EXPECT_EQ(std::vector<int32_t>(o0, o0 + 6), (std::vector<int32_t>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(std::vector<int32_t>(o1, o1 + 6), (std::vector<int32_t>{10, 10, 10, 20, 20, 20}));
    EXPECT_TRUE(cap.Has("MeshgridKorvCpuKernel::GetInputAndCheck start!! ", 1));
    EXPECT_TRUE(cap.Has("MeshgridKorvCpuKernel::Compute end!! ", 1));
}

TEST(Meshgrid, Refusals)
{
    const float a[3] = {1, 2, 3};
    const float m[4] = {1, 2, 3, 4};
    float o0[6] = {};
    float o1[6] = {};
    struct Case {
        const char *name;
        CtxLaunch launch;
        const char *logged;
    };
    Case cases[] = {
        {"no indexing", std::move(CtxLaunch("Meshgrid").In(0, {3}, a).Out(0, {3}, o0)), "get attr:indexing failed."},
        {"no inputs", std::move(CtxLaunch("Meshgrid").AttrString("indexing", "ij")),
         "UniqueWithPadKernel::get input:0 failed"},
        {"two inputs, one output",
         std::move(CtxLaunch("Meshgrid").AttrString("indexing", "ij").In(0, {3}, a).In(0, {3}, a).Out(0, {9}, o0)),
         "The number of input and output should be the same."},
        {"scalar input", std::move(CtxLaunch("Meshgrid").AttrString("indexing", "ij").In(0, {}, a).Out(0, {1}, o0)),
         "input tensor should be 1-D."},
        {"2-D input", std::move(CtxLaunch("Meshgrid").AttrString("indexing", "ij").In(0, {2, 2}, m).Out(0, {4}, o0)),
         "input tensor should be 1-D."},
        {"type 5", std::move(CtxLaunch("Meshgrid").AttrString("indexing", "ij").In(5, {3}, a).Out(5, {3}, o0)),
         "MeshgridKorvCpuKernel op don't support input tensor types: DT_UNDEFINED(5)"},
        {"type 13", std::move(CtxLaunch("Meshgrid").AttrString("indexing", "ij").In(13, {3}, a, 12).Out(13, {3}, o0, 12)),
         "MeshgridKorvCpuKernel op don't support input tensor types: DT_STRING"},
        {"output smaller than the grid",
         std::move(CtxLaunch("Meshgrid")
                       .AttrString("indexing", "xy")
                       .In(0, {3}, a)
                       .In(0, {2}, a)
                       .Out(0, {6}, o0)
                       .Out(0, {5}, o1)),
         "Meshgrid input or output 1 does not hold its 6 elements."},
        {"output without data",
         std::move(CtxLaunch("Meshgrid").AttrString("indexing", "xy").In(0, {3}, a).Out(0, {3}, nullptr)),
         "Meshgrid input or output 0 does not hold its 3 elements."},
        {"grid of 2^31 elements",
         std::move(CtxLaunch("Meshgrid")
                       .AttrString("indexing", "ij")
                       .In(0, {65536}, a, 12)
                       .In(0, {32768}, a, 12)
                       .Out(0, {6}, o0)
                       .Out(0, {6}, o1)),
         "Meshgrid output of more than 2147483647 elements is out of range."},
        {"negative length",
         std::move(CtxLaunch("Meshgrid").AttrString("indexing", "ij").In(0, {-3}, a, 12).Out(0, {3}, o0)),
         "Meshgrid input 0 has length -3, outside [0, 2147483647]."},
    };
    for (Case &c : cases) {
        LogCapture cap(3);
        EXPECT_EQ(c.launch.Run(), 1u) << c.name;
        EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(o0[i], 0.0f);
        EXPECT_EQ(o1[i], 0.0f);
    }
}

} // namespace
