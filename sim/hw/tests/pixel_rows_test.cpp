// The shared row kernels against a plain loop: every length around the
// vector widths, unaligned starts, both orders of a split, swapped pairs; nothing written
// past the row's end; squared errors up to the largest a sample gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <hw/pixel_rows.h>

namespace {

TEST(PixelRows, SplitPairsMatchesThePlainLoop)
{
    struct Case {
        unsigned pairs, offset;
    };
    // Pair counts sit just below, at and just above 16 and 32, so both the vector loop and its
    // remainder run; 961 is 60 blocks of 16 and one pair over. Zero pairs must write nothing.
    const Case cases[] = {{0, 0},  {1, 0},  {7, 1},  {15, 0}, {16, 0},  {16, 3},  {17, 0},
                          {31, 5}, {32, 0}, {33, 1}, {64, 7}, {960, 0}, {961, 9}, {1000, 2}};
    for (const Case &c : cases) {
        for (bool swap : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.pairs << " pairs at +" << c.offset << (swap ? " swapped" : ""));
            std::vector<uint8_t> row(2 * c.pairs + c.offset + 1);
            // Neighbouring bytes differ by 37 modulo 256, so a shifted or exchanged byte shows.
            // The row starts 11, 48, 85, 122: unswapped, a gets 11, 85 and b gets 48, 122;
            // swapped, the two change places.
            for (size_t i = 0; i < row.size(); i++)
                row[i] = (uint8_t)(i * 37 + 11);
            const uint8_t *src = row.data() + c.offset;
            // One guard byte past each output.
            std::vector<uint8_t> a(c.pairs + c.offset + 1, 0xA5), b(c.pairs + c.offset + 1, 0x5A);
            // The same offset shifts the source and both outputs, so loads and stores are both
            // tried at odd addresses.
            hw_split_pairs(src, c.pairs, swap, a.data() + c.offset, b.data() + c.offset);
            for (unsigned x = 0; x < c.pairs; x++) {
                ASSERT_EQ(a[c.offset + x], src[2 * x + (swap ? 1 : 0)]) << x;
                ASSERT_EQ(b[c.offset + x], src[2 * x + (swap ? 0 : 1)]) << x;
            }
            // The guards differ between the outputs, and with zero pairs they are the very bytes
            // the output pointers address.
            EXPECT_EQ(a[c.offset + c.pairs], 0xA5);
            EXPECT_EQ(b[c.offset + c.pairs], 0x5A);
        }
    }
}

TEST(PixelRows, JoinPairsMatchesThePlainLoop)
{
    struct Case {
        unsigned pairs, offset;
    };
    const Case cases[] = {{0, 0},  {1, 0},  {7, 1},  {15, 0}, {16, 0},  {16, 3},  {17, 0},
                          {31, 5}, {32, 0}, {33, 1}, {64, 7}, {960, 0}, {961, 9}, {1000, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pairs << " pairs at +" << c.offset);
        std::vector<uint8_t> a(c.pairs + c.offset), b(c.pairs + c.offset);
        // At the same index the two patterns differ by i * 54 + 189, which is odd and so never 0
        // modulo 256. An exchanged pair therefore can't pass unnoticed; the first one is 11, 200.
        for (size_t i = 0; i < a.size(); i++) {
            a[i] = (uint8_t)(i * 37 + 11);
            b[i] = (uint8_t)(i * 91 + 200);
        }
        // One guard byte past the row.
        std::vector<uint8_t> row(2 * c.pairs + c.offset + 1, 0xA5);
        // For the case {0, 0} both inputs are empty vectors, so the kernel must not read through
        // their pointers.
        hw_join_pairs(a.data() + c.offset, b.data() + c.offset, c.pairs, row.data() + c.offset);
        for (unsigned x = 0; x < c.pairs; x++) {
            ASSERT_EQ(row[c.offset + 2 * x], a[c.offset + x]) << x;
            ASSERT_EQ(row[c.offset + 2 * x + 1], b[c.offset + x]) << x;
        }
        EXPECT_EQ(row[c.offset + 2 * c.pairs], 0xA5);
    }
}

TEST(PixelRows, SwapPairsMatchesThePlainLoop)
{
    struct Case {
        unsigned pairs, offset;
    };
    // The counts centre on 8 here because 8 pairs already fill 16 bytes on the input as well as on
    // the output.
    const Case cases[] = {{0, 0}, {1, 0}, {7, 1}, {8, 0}, {8, 3}, {9, 0}, {15, 5}, {16, 0}, {17, 1}, {640, 0}, {961, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pairs << " pairs at +" << c.offset);
        std::vector<uint8_t> row(2 * c.pairs + c.offset);
        for (size_t i = 0; i < row.size(); i++)
            row[i] = (uint8_t)(i * 37 + 11);
        // One guard byte past the output.
        std::vector<uint8_t> out(2 * c.pairs + c.offset + 1, 0xA5);
        hw_swap_pairs(row.data() + c.offset, c.pairs, out.data() + c.offset);
        for (unsigned x = 0; x < c.pairs; x++) {
            // With the row 11, 48, 85, 122 the output must be 48, 11, 122, 85: bytes trade places
            // inside a pair, while the pairs keep their order.
            ASSERT_EQ(out[c.offset + 2 * x], row[c.offset + 2 * x + 1]) << x;
            ASSERT_EQ(out[c.offset + 2 * x + 1], row[c.offset + 2 * x]) << x;
        }
        EXPECT_EQ(out[c.offset + 2 * c.pairs], 0xA5);
    }
}

TEST(PixelRows, RowSseMatchesThePlainLoop)
{
    struct Case {
        unsigned n, offset;
        uint8_t fill_a, fill_b;  // 0 and 0: varied samples instead
    };
    // Lengths around the vector width, and rows long enough that the vector
    // sums are flushed several times at the largest error of each sample.
    const Case cases[] = {{0, 0, 0, 0},      {1, 0, 0, 0},       {15, 3, 0, 0},     {16, 0, 0, 0},
                          {17, 1, 0, 0},     {33, 5, 0, 0},      {64, 0, 0, 0},     {1000, 7, 0, 0},
                          {16, 0, 255, 0},   {17, 0, 0, 255},    {8192, 0, 255, 0}, {40000, 1, 0, 255},
                          {70001, 3, 255, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " samples at +" << c.offset << " fills " << (int)c.fill_a << "/"
                                        << (int)c.fill_b);
        std::vector<uint8_t> a(c.n + c.offset), b(c.n + c.offset);
        for (size_t i = 0; i < a.size(); i++) {
            // One nonzero fill makes both rows constant, so {255, 0} gives 255 against 0
            // throughout, a squared error of 65025 per sample.
            bool fill = c.fill_a || c.fill_b;
            a[i] = fill ? c.fill_a : (uint8_t)(i * 37 + 11);
            b[i] = fill ? c.fill_b : (uint8_t)(i * 91 + 200);
        }
        // Needs 64 bits: 70001 samples of 65025 add up to 4551815025, past the 32-bit limit of
        // 4294967295. A kernel that narrows its total fails on that case.
        uint64_t want = 0;
        for (unsigned x = 0; x < c.n; x++) {
            // The subtraction is done in int so that it can go negative; the fills 255/0 and 0/255
            // try both signs at full size.
            int d = (int)a[c.offset + x] - (int)b[c.offset + x];
            want += (uint64_t)(d * d);
        }
        EXPECT_EQ(hw_row_sse(a.data() + c.offset, b.data() + c.offset, c.n), want);
    }
}

}  // namespace
