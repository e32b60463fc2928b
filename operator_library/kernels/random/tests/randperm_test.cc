// Randperm through its exported entry: permutation and pad per element type,
// the attribute reading, and the refusals (n above max_length, negative n,
// more values than the type can hold, unsupported type). The shuffle's draws
// are checked against the standard library's in shuffle_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using random_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// The output is handled as raw bytes, so the same helpers serve element types of several widths.
// RandpermLaunch fills its buffer with this byte, launches the kernel and keeps the result;
// Element reads values back as int64 with the help of SizeOf and IsSigned. No seed is passed, so
// the tests compare sorted values instead of a fixed order. Bytes that still hold the sentinel
// show where nothing was written.
constexpr uint8_t kSentinel = 0x5C;

size_t SizeOf(int32_t code)
{
    // The default covers the 8-byte integers 9 and 10, and also the refused codes 0 and 12, for
    // which the buffer merely has to be large enough.
    switch (code) {
        case 2: case 4: return 1;
        case 6: case 7: return 2;
        case 3: case 8: return 4;
        default: return 8;
    }
}

bool IsSigned(int32_t code)
{
    return code == 2 || code == 3 || code == 6 || code == 9;
}

// Element i of the output, widened as its type reads.
int64_t Element(const std::vector<uint8_t> &out, int32_t code, size_t i)
{
    const size_t w = SizeOf(code);
    // raw must start at zero because a narrow type fills just w of its bytes. Copying into the
    // front of the integer relies on little-endian byte order.
    uint64_t raw = 0;
    std::memcpy(&raw, out.data() + i * w, w);
    // Sign extension by hand: the int8 byte 0xE8 is 232, its top bit is set, and filling the upper
    // bits gives -24. The w < 8 test comes first because shifting a 64-bit value by 64 is
    // undefined.
    if (IsSigned(code) && w < 8 && (raw >> (8 * w - 1)) != 0) {
        raw |= ~uint64_t{0} << (8 * w);
    }
    return static_cast<int64_t>(raw);
}

struct RandpermLaunch {
    int32_t code = 3;
    int64_t n = 0;  // 8 bytes, so an int64 description reads its low half
    bool withMaxLength = true;
    int64_t maxLength = 0;
    int64_t pad = 0;
    std::vector<uint8_t> out;

    uint32_t Run(size_t elements)
    {
        // Eight spare bytes follow the elements to catch writes past the end. Refilling on each
        // Run also wipes the previous permutation.
        out.assign(elements * SizeOf(code) + 8, kSentinel);
        NodeDefWire node;
        node.Op("Randperm").Input(9, {}).Output(code, {static_cast<int64_t>(elements)}).AttrInt("pad", pad);
        // Leaving the attribute out is a case of its own, distinct from setting it to 0.
        if (withMaxLength) {
            node.AttrInt("max_length", maxLength);
        }
        LaunchBlock block;
        block.AddIoAddr(&n).AddIoAddr(out.data()).NodeDef(node.str());
        return Launch("Randperm", block);
    }

    bool Untouched() const
    {
        return std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kSentinel; });
    }
};

TEST(Randperm, PermutationThenPadForEveryType)
{
    struct Case {
        int32_t code;
        int64_t n, maxLength, pad;
        // The pad as Element reads it back after narrowing to the output type: -1 comes back as
        // 65535 from type 7.
        int64_t padReads;
    };
    const std::vector<Case> cases = {
        {3, 10, 14, -1, -1},
        {9, 100, 100, 7, 7},
        {10, 5, 8, -1, -1},             // 2^64 - 1 read as int64
        {8, 3, 6, -1, static_cast<int64_t>(0xFFFFFFFFu)},
        {7, 40, 44, -1, 65535},
        {6, 40, 44, -2, -2},
        {4, 256, 260, -1, 255},         // every uint8 value once
        {2, 256, 258, 1000, 1000 - 1024},  // 1000 truncated to 8 bits: -24
        {3, 0, 4, 9, 9},
        {3, 70000, 70000, 0, 0},        // the long-range shuffle
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.code) + " n " + std::to_string(c.n));
        RandpermLaunch l;
        l.code = c.code;
        l.n = c.n;
        l.maxLength = c.maxLength;
        l.pad = c.pad;
        ASSERT_EQ(l.Run(static_cast<size_t>(c.maxLength)), 0u);
        std::vector<int64_t> values;
        for (int64_t i = 0; i < c.n; ++i) {
            values.push_back(Element(l.out, c.code, static_cast<size_t>(i)));
        }
        // The prefix holds 0..n-1 as the type reads them, each once.
        std::vector<int64_t> expected;
        for (int64_t i = 0; i < c.n; ++i) {
            // The eight bytes of i serve as a one-element buffer, so the expected value is
            // narrowed and widened just like the output. For type 2 the numbers 128 to 255 turn
            // into -128 to -1.
            expected.push_back(Element(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&i),
                                                            reinterpret_cast<uint8_t *>(&i) + 8),
                                       c.code, 0));
        }
        // The output order is random and narrowing can break the ascending order of expected, so
        // both sides need sorting.
        std::sort(values.begin(), values.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(values, expected);
        for (int64_t i = c.n; i < c.maxLength; ++i) {
            EXPECT_EQ(Element(l.out, c.code, static_cast<size_t>(i)), c.padReads) << i;
        }
        const size_t end = static_cast<size_t>(c.maxLength) * SizeOf(c.code);
        for (size_t b = end; b < l.out.size(); ++b) {
            ASSERT_EQ(l.out[b], kSentinel) << "wrote past max_length";
        }
    }
}

TEST(Randperm, AttributesAndIndependentLaunches)
{
    // max_length keeps its low 32 bits: 2^32 + 5 is 5.
    RandpermLaunch l;
    l.n = 5;
    l.maxLength = (1LL << 32) + 5;
    ASSERT_EQ(l.Run(5), 0u);
    // Five 4-byte elements fill bytes 0 to 19, so byte 20 is the first guard byte.
    EXPECT_EQ(l.out[20], kSentinel);
    // Absent max_length is 0: n = 0 writes nothing and succeeds.
    RandpermLaunch none;
    none.withMaxLength = false;
    EXPECT_EQ(none.Run(4), 0u);
    EXPECT_TRUE(none.Untouched());
    // Two launches give independent permutations.
    RandpermLaunch a;
    a.n = 1000;
    a.maxLength = 1000;
    ASSERT_EQ(a.Run(1000), 0u);
    // Run refills out, so the first permutation must be copied before the second launch.
    const auto first = a.out;
    ASSERT_EQ(a.Run(1000), 0u);
    // Two random orders of 1000 values coincide with a probability of 1 in 1000 factorial, which
    // is negligible.
    EXPECT_NE(a.out, first);
}

TEST(Randperm, Refusals)
{
    struct Case {
        const char *name;
        int32_t code;
        int64_t n, maxLength;
        bool withMaxLength;
        const char *message;
    };
    // In the negative max_length case -3 is not above -1, so the comparison of n with max_length
    // would let it through and the sign check has to refuse it. The capacity cases exceed the 256
    // and 65536 distinct values of their types.
    const std::vector<Case> cases = {
        {"n above max_length", 3, 6, 5, true, "n: 6 must be less than or equal to max_length: 5"},
        {"max_length absent", 3, 1, 0, false, "n: 1 must be less than or equal to max_length: 0"},
        {"negative n", 3, -3, 5, true, "must not be negative"},
        {"negative max_length", 3, -3, -1, true, "must not be negative"},
        {"uint8 cannot hold 300 distinct values", 4, 300, 300, true, "distinct values"},
        {"int16 cannot hold 70000", 6, 70000, 70000, true, "distinct values"},
        {"float output", 0, 3, 3, true, "does not support output data type 0"},
        {"bool output", 12, 3, 3, true, "does not support output data type 12"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tolvane_testing::LogCapture capture;
        RandpermLaunch l;
        l.code = c.code;
        l.n = c.n;
        l.maxLength = c.maxLength;
        l.withMaxLength = c.withMaxLength;
        // The buffer has room for 8 elements whatever n says, so a refusal must come before any
        // element is written; with n = 300 a late one would run past the end.
        EXPECT_EQ(l.Run(8), 2u);
        EXPECT_TRUE(l.Untouched());
        EXPECT_TRUE(capture.Has(c.message, 3)) << capture.Dump();
    }
}

} // namespace
