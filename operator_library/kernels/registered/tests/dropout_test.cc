// DropOutGenMask, Dropout2D and Dropout3D at fixed clock readings, against
// the Python transcriptions of their generators (registered_goldens.txt,
// made by make_registered_goldens.py), and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "ctx_launch.h"
#include "goldens.h"
#include "registered_util.h"
#include "tolvane_testing/log_capture.h"

namespace {

using registered_test::CtxLaunch;
using registered_test::FromHex;
using registered_test::GoldenLines;
using registered_test::Ints;
using registered_test::ToHex;
using tolvane_testing::LogCapture;

// Runs the dropout kernels through CtxLaunch while the registered clock returns a fixed reading,
// so their random results can be compared byte for byte. A test stores a reading in g_now, builds
// a launch over local buffers, runs it, then checks the status, the buffers and, for refusals, the
// captured log line. FixedClockTest installs the clock before a test and puts the earlier one back
// afterwards. Nothing resets g_now, so a test has to set it before its first launch.
int64_t g_now = 0;
// The function has no parameters and no captured state, so the reading reaches the kernel through
// g_now. A test can change it between two launches without installing the clock again.
int64_t FixedClock()
{
    return g_now;
}

// SetSystemClockForTest hands back the clock it replaces, and the fixture keeps that value so
// TearDown can restore it. Both suites below are aliases of this class, and GoogleTest makes a new
// object per test, so previous_ is not carried from one test to the next.
class FixedClockTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = aicpu::registered::SetSystemClockForTest(FixedClock); }
    // GoogleTest runs this after a fatal assertion in the test body too, so a failed test does not
    // leave FixedClock installed for the next one.
    void TearDown() override { aicpu::registered::SetSystemClockForTest(previous_); }
    aicpu::registered::ClockFn previous_ = nullptr;
};

// Golden floats are stored as the hex of their 32 bits, which avoids decimal rounding: "3f000000"
// gives exactly 0.5. std::stoul throws if the field holds no hex digits, so a malformed line ends
// the test.
float FloatFromBits(const std::string &hex)
{
    const uint32_t bits = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    float f;
    // Copying the bytes keeps the bit pattern intact; a cast from bits to float would convert the
    // number instead, and reading through a float pointer would break the aliasing rules.
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// ---------------------------------------------------------------- DropOutGenMask

using GenMaskTest = FixedClockTest;

// Fields 1 to 5 of a golden line are the clock second, the type code of the shape tensor, the
// shape values, the keep probability bits and the expected mask in hex.
TEST_F(GenMaskTest, MasksMatchTheMinstdTranscription)
{
    const auto lines = GoldenLines("genmask");
    // An empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(lines.empty());
    LogCapture quiet(3);
    for (const auto &f : lines) {
        // The seed is the whole second: the nanoseconds do not matter.
        g_now = std::stoll(f[1]) * 1000000000LL + 999999999LL;
        const int32_t code = std::stoi(f[2]);
        const std::vector<int64_t> values = Ints(f[3]);
        // The shape values are held in both widths, and the type code picks the buffer: code 3
        // launches with the int32 copy, any other code with the int64 one. Both vectors have to
        // outlive Run, since the launch is given raw pointers.
        std::vector<int32_t> narrow(values.begin(), values.end());
        const void *shapeData = code == 3 ? static_cast<const void *>(narrow.data()) : values.data();
        const float p = FloatFromBits(f[4]);
        const std::vector<uint8_t> want = FromHex(f[5]);
        // Four bytes more than the golden mask are offered and declared in the output's dims, so
        // the kernel may legally reach them. The 0xAA fill shows whether it writes more than the
        // mask needs.
        std::vector<uint8_t> mask(want.size() + 4, 0xAA);
        const uint32_t status = CtxLaunch("DropOutGenMask")
                                    .In(code, {static_cast<int64_t>(values.size())}, shapeData)
                                    .In(0, {}, &p)
                                    .Out(4, {static_cast<int64_t>(mask.size())}, mask.data())
                                    .Run();
        ASSERT_EQ(status, 0u) << f[3];
        EXPECT_EQ(ToHex(mask.data(), want.size()), f[5]) << "values " << f[3] << " p " << p;
        for (size_t i = want.size(); i < mask.size(); ++i) {
            EXPECT_EQ(mask[i], 0xAA) << "byte past the mask written, values " << f[3];
        }
    }
}

// A rank 0 shape tensor supplies a single value: 16 mask bits, which fill two bytes. With keep
// probability 1 each bit must be set, so both bytes become 0xFF from their initial 0.
TEST_F(GenMaskTest, ScalarShapeAndBitOrder)
{
    g_now = 5000000000LL;
    const int64_t count = 16;
    const float all = 1.0f;
    uint8_t mask[2] = {0, 0};
    ASSERT_EQ(CtxLaunch("DropOutGenMask").In(9, {}, &count).In(0, {}, &all).Out(4, {2}, mask).Run(), 0u);
    EXPECT_EQ(mask[0], 0xFF);
    EXPECT_EQ(mask[1], 0xFF);
    // A zero among values whose product alone would overflow: count 0,
    // nothing written.
    const int64_t withZero[3] = {int64_t{1} << 62, int64_t{1} << 62, 0};
    // The buffer still holds the result of the first launch, so the check after this one expects
    // 0xFF to be left over. The two leading values alone multiply to 2^124, yet the zero makes
    // this a success and not an overflow refusal.
    ASSERT_EQ(CtxLaunch("DropOutGenMask").In(9, {3}, withZero).In(0, {}, &all).Out(4, {2}, mask).Run(), 0u);
    EXPECT_EQ(mask[0], 0xFF);
}

// The valid shape is 4 x 8 = 32 bits, so the mask takes 4 bytes; the refusals below depart from
// that launch by leaving parts out or spoiling them.
TEST_F(GenMaskTest, Refusals)
{
    g_now = 1000000000LL;
    const int64_t shape[2] = {4, 8};
    const int64_t negative[2] = {-4, 8};
    const int64_t wraps[2] = {(int64_t{1} << 61) + 1, 8};
    // 2^61 times 4 is 2^63, which still fits an unsigned 64-bit count but is one more than the
    // largest int64.
    const int64_t beyondInt64[2] = {int64_t{1} << 61, 4};
    const float p = 0.5f;
    // Type code 7 makes this a two-byte tensor, half the size of the float probability.
    const uint16_t shortProb = 0;
    uint8_t mask[4] = {};
    struct Case {
        const char *name;
        // The launch holds raw pointers to the arrays above, so they must stay alive until the
        // loop has run it.
        CtxLaunch launch;
        const char *logged;
    };
    // The chained calls return an lvalue reference, so std::move lets each entry take over the
    // node of its temporary launch. In the short data case the recorded size is 8 bytes, while two
    // int64 values need 16.
    Case cases[] = {
        {"no inputs", CtxLaunch("DropOutGenMask"), "get input:0 failed."},
        {"no input 1", std::move(CtxLaunch("DropOutGenMask").In(9, {2}, shape)), "get input:1 failed."},
        {"no output", std::move(CtxLaunch("DropOutGenMask").In(9, {2}, shape).In(0, {}, &p)),
         "get output:0 failed."},
        {"negative shape value",
         std::move(CtxLaunch("DropOutGenMask").In(9, {2}, negative).In(0, {}, &p).Out(4, {4}, mask)),
         "shape value -4 at 0 is negative."},
        // 2^61 + 1 times 8 wraps to 8 in 64 bits.
        {"count beyond 64 bits",
         std::move(CtxLaunch("DropOutGenMask").In(9, {2}, wraps).In(0, {}, &p).Out(4, {4}, mask)),
         "mask count of the shape values overflows at value 1."},
        {"count beyond int64",
         std::move(CtxLaunch("DropOutGenMask").In(9, {2}, beyondInt64).In(0, {}, &p).Out(4, {4}, mask)),
         "mask count of the shape values overflows at value 1."},
        {"shape data shorter than its dims",
         std::move(CtxLaunch("DropOutGenMask").In(9, {2}, shape, 8).In(0, {}, &p).Out(4, {4}, mask)),
         "input:0 does not hold 2 shape values."},
        {"shape without data",
         std::move(CtxLaunch("DropOutGenMask").In(9, {2}, nullptr).In(0, {}, &p).Out(4, {4}, mask)),
         "input:0 does not hold 2 shape values."},
        {"probability of two bytes",
         std::move(CtxLaunch("DropOutGenMask").In(9, {2}, shape).In(7, {}, &shortProb).Out(4, {4}, mask)),
         "input:1 does not hold the keep probability."},
        {"mask output too small",
         std::move(CtxLaunch("DropOutGenMask").In(9, {2}, shape).In(0, {}, &p).Out(4, {3}, mask)),
         "output:0 holds 3 bytes, the mask needs 4."},
    };
    for (Case &c : cases) {
        // A capture per iteration ties the expected line to the case that is running.
        LogCapture cap(3);
        // Status 1 is the kernel's own refusal. If the context could not be initialized, Run would
        // return 0xDEAD, which fails here too.
        EXPECT_EQ(c.launch.Run(), 1u) << c.name;
        EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
    }
    // The array is shared by the whole table, so one look after the loop covers each of its
    // launches.
    EXPECT_EQ(mask[0], 0) << "a refused launch wrote the mask";
}

// ---------------------------------------------------------------- Dropout2D / Dropout3D

using DropoutTest = FixedClockTest;

// Ranks other than 4 select the 3-D kernel, so the golden lines are expected to carry only 4 or 5.
const char *OpOfRank(int rank)
{
    return rank == 4 ? "Dropout2D" : "Dropout3D";
}

// Fields 1 to 8 are the rank, clock reading, type code, dims, keep probability bits, input bytes,
// output bytes and mask bytes. Unlike in the mask test above, the reading is used as stored, not
// scaled from seconds.
TEST_F(DropoutTest, OutputsMatchTheMt19937Transcription)
{
    const auto lines = GoldenLines("dropout");
    ASSERT_FALSE(lines.empty());
    LogCapture quiet(3);
    for (const auto &f : lines) {
        const int rank = std::stoi(f[1]);
        g_now = std::stoll(f[2]);
        const int32_t code = std::stoi(f[3]);
        const std::vector<int64_t> dims = Ints(f[4]);
        const float keep = FloatFromBits(f[5]);
        const std::vector<uint8_t> x = FromHex(f[6]);
        const std::vector<uint8_t> want = FromHex(f[7]);
        const std::vector<uint8_t> wantMask = FromHex(f[8]);
        // The output has the input's type and dims and therefore its byte count, while the mask
        // has one byte per element. The 0xCD fill makes bytes that the kernel leaves unwritten
        // likely to show up in the comparison.
        std::vector<uint8_t> out(x.size(), 0xCD);
        std::vector<uint8_t> mask(wantMask.size(), 0xCD);
        const uint32_t status = CtxLaunch(OpOfRank(rank))
                                    .In(code, dims, x.data())
                                    .Out(code, dims, out.data())
                                    .Out(4, dims, mask.data())
                                    .AttrFloat("keep_prob", keep)
                                    .Run();
        const std::string what = std::string(OpOfRank(rank)) + " type " + f[3] + " keep " + std::to_string(keep);
        ASSERT_EQ(status, 0u) << what;
        EXPECT_EQ(ToHex(out.data(), out.size()), f[7]) << what;
        EXPECT_EQ(ToHex(mask.data(), mask.size()), f[8]) << what;
    }
}

// A clock reading whose single draw keeps the only channel at keep_prob 0.1.
int64_t KeptReading()
{
    LogCapture quiet(3);
    // The reading is searched for instead of being written down, so this helper does not depend on
    // a particular draw. The loop leaves g_now at the last reading it tried.
    for (int64_t seed = 1; seed < 100000; ++seed) {
        g_now = seed;
        const int32_t x = 1;
        int32_t out = 0;
        uint8_t mask = 0;
        // The mask starts at 0 in each pass, so a dropped channel and a failed launch both move
        // the search on to the next reading.
        if (CtxLaunch("Dropout2D")
                    .In(3, {1, 1, 1, 1}, &x)
                    .Out(3, {1, 1, 1, 1}, &out)
                    .Out(4, {1, 1, 1, 1}, &mask)
                    .AttrFloat("keep_prob", 0.1f)
                    .Run() == 0 &&
            mask == 1) {
            return seed;
        }
    }
    // No reading kept the channel. The caller asserts a positive value and stops on this one.
    return -1;
}

// Launches one element in one channel and returns the scaled output. g_now must already hold a
// reading that keeps the channel at this probability; because the draw follows from the clock, one
// reading serves each type in turn.
template <typename T>
T KeepOne(T x, float keep)
{
    T out{};
    uint8_t mask = 0;
    // Types other than the three named fall through to code 3, so T must be one of those or
    // int32_t.
    const int32_t code = std::is_same_v<T, float>         ? 0
                         : std::is_same_v<T, Eigen::half> ? 1
                         : std::is_same_v<T, double>      ? 11
                                                          : 3;
    // EXPECT is needed here because GoogleTest's ASSERT macros return without a value and do not
    // compile in a function that returns T.
    EXPECT_EQ(CtxLaunch("Dropout2D")
                  .In(code, {1, 1, 1, 1}, &x)
                  .Out(code, {1, 1, 1, 1}, &out)
                  .Out(4, {1, 1, 1, 1}, &mask)
                  .AttrFloat("keep_prob", keep)
                  .Run(),
              0u);
    EXPECT_EQ(mask, 1);
    return out;
}

// The kernel scales by 1 - (1 - keep) in float, not by keep itself. For 0.1f the inner result
// rounds to 0.89999998, which gives 0.10000002 back, and its reciprocal is about 9.9999976.
TEST_F(DropoutTest, ScalingUsesTheRecomputedKeepProbability)
{
    g_now = KeptReading();
    ASSERT_GT(g_now, 0);
    // 7 times 9.9999976 is about 69.99998, and the conversion to int32 truncates it to 69. Scaling
    // by the float reciprocal of 0.1f, which rounds to 10, would give 70.
    EXPECT_EQ(KeepOne<int32_t>(7, 0.1f), 69);
    EXPECT_EQ(KeepOne<float>(1.0f, 0.1f), 9.999998f);
    EXPECT_EQ(KeepOne<double>(1.0, 0.1f), 9.999997615814777);
    // Half values near 10 are 1/128 apart, so 9.9999976 rounds to exactly 10.
    EXPECT_EQ(static_cast<float>(KeepOne<Eigen::half>(Eigen::half(1.0f), 0.1f)), 10.0f);
}

TEST_F(DropoutTest, DeterministicProbabilities)
{
    g_now = 77;
    const std::vector<int64_t> dims = {2, 2, 1, 3};
    std::vector<float> x(12);
    for (size_t i = 0; i < x.size(); ++i) {
        // The inputs run from 0.5 to 11.5 and are nonzero throughout, so a dropped element cannot
        // be mistaken for a copied one.
        x[i] = static_cast<float>(i) + 0.5f;
    }
    struct Case {
        float keep;
        bool copy;  // true: output is the input and the mask all ones; false: all zero
    };
    // 2^-25 is positive but still drops everything: 1 - 2^-25 lies halfway between two floats and
    // rounds to 1, so the recomputed keep probability is 0.
    const Case cases[] = {{1.0f, true}, {0.0f, false}, {std::ldexp(1.0f, -25), false}};
    for (const Case &c : cases) {
        std::vector<float> out(12, -1.0f);
        std::vector<uint8_t> mask(12, 0xCD);
        ASSERT_EQ(CtxLaunch("Dropout2D")
                      .In(0, dims, x.data())
                      .Out(0, dims, out.data())
                      .Out(4, dims, mask.data())
                      .AttrFloat("keep_prob", c.keep)
                      .Run(),
                  0u)
            << c.keep;
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(out[i], c.copy ? x[i] : 0.0f) << c.keep;
            EXPECT_EQ(mask[i], c.copy ? 1 : 0) << c.keep;
        }
    }
    // A keep_prob attribute that holds no float reads as 0: all dropped.
    std::vector<float> out(12, -1.0f);
    std::vector<uint8_t> mask(12, 0xCD);
    // Had the integer 1 been converted to a float, this launch would copy the input, so the zeros
    // checked below tell the two readings of the attribute apart.
    ASSERT_EQ(CtxLaunch("Dropout2D")
                  .In(0, dims, x.data())
                  .Out(0, dims, out.data())
                  .Out(4, dims, mask.data())
                  .AttrInt("keep_prob", 1)
                  .Run(),
              0u);
    EXPECT_EQ(out, std::vector<float>(12, 0.0f));
    EXPECT_EQ(mask, std::vector<uint8_t>(12, 0));
}

// Boolean bytes other than 0 and 1 come out canonical: 1 for a kept
// nonzero byte, 0 for a zero byte or a dropped channel, on the copy path
// (keep 1) and the random one alike.
TEST_F(DropoutTest, BooleansAreWrittenAsZeroOrOne)
{
    // Twelve bytes fill each of the shapes below as four channels of three elements, and they
    // include zeros as well as bytes with only high bits set, such as 0x40 and 0x80.
    const std::vector<uint8_t> x = {0, 1, 2, 0x40, 0xFF, 0, 2, 0xFF, 0x80, 1, 0, 3};
    struct Case {
        const char *op;
        std::vector<int64_t> dims;
        float keep;
    };
    const Case cases[] = {{"Dropout2D", {2, 2, 1, 3}, 1.0f},
                          {"Dropout2D", {4, 1, 3, 1}, 0.5f},
                          {"Dropout3D", {2, 2, 1, 3, 1}, 1.0f},
                          {"Dropout3D", {4, 1, 1, 3, 1}, 0.5f}};
    for (const Case &c : cases) {
        size_t kept = 0;
        // At keep 0.5 the four readings give 16 channel draws, which makes it very likely that at
        // least one channel is kept; the readings are fixed, so the outcome repeats from run to
        // run.
        for (int64_t reading : {5, 6, 7, 8}) {
            SCOPED_TRACE(std::string(c.op) + " keep " + std::to_string(c.keep) + " clock " + std::to_string(reading));
            g_now = reading;
            std::vector<uint8_t> out(x.size(), 0xCD);
            std::vector<uint8_t> mask(x.size(), 0xCD);
            ASSERT_EQ(CtxLaunch(c.op)
                          .In(12, c.dims, x.data())
                          .Out(12, c.dims, out.data())
                          .Out(4, c.dims, mask.data())
                          .AttrFloat("keep_prob", c.keep)
                          .Run(),
                      0u);
            for (size_t i = 0; i < x.size(); ++i) {
                ASSERT_LE(mask[i], 1) << i;
                // The mask says whether the channel was kept, not whether the byte was nonzero. In
                // a kept channel byte 0x40 must give 1 and byte 0 must give 0, with mask 1 for
                // both.
                EXPECT_EQ(out[i], mask[i] == 1 && x[i] != 0 ? 1 : 0) << "element " << i << " byte " << int(x[i]);
                kept += mask[i];
            }
        }
        EXPECT_GT(kept, 0u) << "some channel kept";
        if (c.keep == 1.0f) {
            // With keep 1 the mask is 1 even over zero bytes, so the sum reaches 4 readings times
            // 12 elements, which is 48.
            EXPECT_EQ(kept, 4 * x.size());
        }
    }
}

TEST_F(DropoutTest, EmptyChannelsInTheRandomCase)
{
    g_now = 3;
    uint8_t dummy = 0xCD;
    // There are no channels and each would have zero elements, so null data is accepted for all
    // three tensors.
    EXPECT_EQ(CtxLaunch("Dropout2D")
                  .In(0, {0, 3, 0, 2}, nullptr)
                  .Out(0, {0, 3, 0, 2}, nullptr)
                  .Out(4, {0, 3, 0, 2}, nullptr)
                  .AttrFloat("keep_prob", 0.5f)
                  .Run(),
              0u);
    // Channels of zero elements: one draw each, nothing written.
    EXPECT_EQ(CtxLaunch("Dropout3D")
                  .In(0, {2, 3, 1, 0, 2}, &dummy)
                  .Out(0, {2, 3, 1, 0, 2}, &dummy)
                  .Out(4, {2, 3, 1, 0, 2}, &dummy)
                  .AttrFloat("keep_prob", 0.5f)
                  .Run(),
              0u);
    // The 2 x 3 = 6 channels have a zero extent, and all three tensors point at this one byte, so
    // a stray write to either output would change it.
    EXPECT_EQ(dummy, 0xCD);
}

// Both full shapes hold 24 elements, so a float tensor needs 96 bytes and the mask 24. The size
// refusals offer 95 and 23, one byte too few.
TEST_F(DropoutTest, Refusals)
{
    g_now = 11;
    std::vector<float> x(24, 1.0f);
    std::vector<float> out(24, -1.0f);
    std::vector<uint8_t> mask(24, 0xCD);
    const std::vector<int64_t> d4 = {2, 3, 2, 2};
    const std::vector<int64_t> d5 = {2, 3, 2, 2, 1};
    // Builds a launch that is complete apart from what the arguments spoil. The data pointers stay
    // on the 24-element buffers whatever dims are passed, so a case with larger dims has to be
    // refused before any element is touched.
    auto full = [&](const char *op, const std::vector<int64_t> &dims, float keep, int32_t type = 0) {
        return std::move(CtxLaunch(op)
                             .In(type, dims, x.data())
                             .Out(type, dims, out.data())
                             .Out(4, dims, mask.data())
                             .AttrFloat("keep_prob", keep));
    };
    struct Case {
        const char *name;
        CtxLaunch launch;
        const char *logged;
    };
    // Two extents of 2^31 give a channel size of 2^62, which fits an int64; three such channels do
    // not.
    const int64_t big = int64_t{1} << 31;
    // The probability in the messages is 1 - keep, so 1.5 is reported as -0.5 and -0.5 as 1.5. The
    // float just above 1 gives about -0.00000012, printed as -0.000000. For NaN only the text
    // before the number is compared. The last two cases use keep 1 and 0, so the size check is
    // also shown to hold where no random draw decides the result.
    Case cases[] = {
        {"no keep_prob", std::move(CtxLaunch("Dropout2D").In(0, d4, x.data())), "get attr:keep_prob failed."},
        {"no input", std::move(CtxLaunch("Dropout3D").AttrFloat("keep_prob", 0.5f)),
         "Dropout3dKorvCpuKernel::get input:0 failed"},
        {"2-D kernel on 5-D input", full("Dropout2D", d5, 0.5f), "Dropout2d input tensor must be 4-D."},
        {"3-D kernel on 4-D input", full("Dropout3D", d4, 0.5f), "Dropout3d input tensor must be 5-D."},
        {"one output",
         std::move(CtxLaunch("Dropout2D").In(0, d4, x.data()).Out(0, d4, out.data()).AttrFloat("keep_prob", 0.5f)),
         "The size of ioAddrs_ must be 3."},
        {"type 5", full("Dropout2D", d4, 0.5f, 5), "Dropout2d op don't support index tensor types: DT_UNDEFINED(5)"},
        {"type 13", full("Dropout3D", d5, 0.5f, 13), "Dropout3d op don't support index tensor types: DT_STRING"},
        {"no channels but a channel size", full("Dropout2D", {0, 3, 2, 2}, 0.5f), "channel_num is out of range!"},
        {"channel size 2^62 times 3", full("Dropout2D", {3, 1, big, big}, 0.5f), "channel_num is out of range!"},
        {"keep_prob 1.5", full("Dropout2D", d4, 1.5f),
         "dropout probability must be between 0 and 1, but got -0.500000"},
        {"keep_prob -0.5", full("Dropout3D", d5, -0.5f),
         "dropout probability must be between 0 and 1, but got 1.500000"},
        {"keep_prob just above 1", full("Dropout2D", d4, std::nextafter(1.0f, 2.0f)),
         "dropout probability must be between 0 and 1, but got -0.000000"},
        {"keep_prob NaN", full("Dropout2D", d4, std::numeric_limits<float>::quiet_NaN()),
         "dropout probability must be between 0 and 1, but got "},
        {"output too small",
         std::move(CtxLaunch("Dropout2D")
                       .In(0, d4, x.data())
                       .Out(0, d4, out.data(), 95)
                       .Out(4, d4, mask.data())
                       .AttrFloat("keep_prob", 0.5f)),
         "Dropout2d input, output or mask does not hold 24 elements."},
        {"mask too small",
         std::move(CtxLaunch("Dropout2D")
                       .In(0, d4, x.data())
                       .Out(0, d4, out.data())
                       .Out(4, d4, mask.data(), 23)
                       .AttrFloat("keep_prob", 1.0f)),
         "Dropout2d input, output or mask does not hold 24 elements."},
        {"output without data",
         std::move(CtxLaunch("Dropout3D")
                       .In(0, d5, x.data())
                       .Out(0, d5, nullptr)
                       .Out(4, d5, mask.data())
                       .AttrFloat("keep_prob", 0.0f)),
         "Dropout3d input, output or mask does not hold 24 elements."},
    };
    for (Case &c : cases) {
        LogCapture cap(3);
        EXPECT_EQ(c.launch.Run(), 1u) << c.name;
        EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
    }
    // The launches share these buffers, so comparing them whole after the loop shows that no
    // refused case wrote a changed value anywhere in them.
    EXPECT_EQ(out, std::vector<float>(24, -1.0f)) << "a refused launch wrote output 0";
    EXPECT_EQ(mask, std::vector<uint8_t>(24, 0xCD)) << "a refused launch wrote the mask";
}

} // namespace
