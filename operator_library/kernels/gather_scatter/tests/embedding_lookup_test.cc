// EmbeddingLookup through its exported entry.
#include "kernel_launch.h"

namespace {

using namespace gs_test;
using tolvane_testing::LogCapture;

#include "goldens.inc"

// Describes the node, launches the kernel and returns its status. Params of shape {3, 2} with ids
// of shape {4} give rows of 2 and an output of {4, 2}. params is taken by value, so padding it
// leaves the caller's table alone; ids is a reference, so a caller can check that the kernel did
// not write to it.
template <typename Id, typename T>
uint32_t RunLookup(int32_t idsType, int32_t paramsType, const std::vector<int64_t> &paramsShape,
                   std::vector<T> params, const std::vector<int64_t> &idsShape, std::vector<Id> &ids, Id offset,
                   std::vector<T> &out)
{
    // Elements per looked-up row: the product of the dimensions after the first. One-dimensional
    // and scalar params both leave it at 1.
    int64_t row = 1;
    for (size_t k = 1; k < paramsShape.size(); ++k) {
        row *= paramsShape[k];
    }
    // An empty vector may return a null data(), so each buffer gets at least one element to point
    // at.
    params.resize(std::max<size_t>(params.size(), 1));
    ids.resize(std::max<size_t>(ids.size(), 1));
    // The fill of 9 makes a row the kernel should have zeroed, but skipped, show up in the
    // comparison.
    out.assign(std::max<int64_t>(Elements(idsShape) * row, 1), T(9));
    std::vector<int64_t> outShape = idsShape;
    // The output shape is the ids shape followed by the row shape. Scalar params have no first
    // dimension to skip, and begin() + 1 would run past the end.
    outShape.insert(outShape.end(), paramsShape.begin() + (paramsShape.empty() ? 0 : 1), paramsShape.end());
    const std::string node = Node({{paramsType, paramsShape}, {idsType, idsShape}, {idsType, {}}}, {{paramsType, outShape}});
    const uint32_t status = Launch("EmbeddingLookup", node,
                                   {reinterpret_cast<uint64_t>(params.data()), reinterpret_cast<uint64_t>(ids.data()),
                                    reinterpret_cast<uint64_t>(&offset), reinterpret_cast<uint64_t>(out.data())});
    // Drops the padding element again, so a lookup of no ids compares equal to an empty vector.
    out.resize(Elements(idsShape) * row);
    return status;
}

// torch.nn.functional.embedding over the valid ids; ids outside the table
// after the offset give zero rows (torch refuses them).
TEST(EmbeddingLookup, MatchesTorchEmbedding)
{
    for (const auto &g : kEmbeddingGoldens) {
        std::vector<int64_t> paramsShape = {g.rows};
        paramsShape.insert(paramsShape.end(), g.rowShape.begin(), g.rowShape.end());
        std::vector<int64_t> ids = g.ids;
        std::vector<float> out;
        // The kernel sees only raw addresses, so the type codes have to agree with the template
        // arguments: 9 goes with int64_t ids, 3 with int32_t, 0 with float.
        ASSERT_EQ((RunLookup<int64_t, float>(9, 0, paramsShape, g.table, g.idsShape, ids, g.offset, out)), 0u);
        EXPECT_EQ(out, g.expected);
        // The same golden runs again with narrower ids and must give the same rows.
        std::vector<int32_t> ids32(g.ids.begin(), g.ids.end());
        std::vector<float> out32;
        ASSERT_EQ((RunLookup<int32_t, float>(3, 0, paramsShape, g.table, g.idsShape, ids32,
                                            static_cast<int32_t>(g.offset), out32)),
                  0u);
        EXPECT_EQ(out32, g.expected);
    }
}

// The ids are shifted as they are read: the caller's ids stay as given and a
// second launch on them gives the same rows.
TEST(EmbeddingLookup, IdsUnchangedAndRepeatable)
{
    // With offset 3 these ids pick rows 0, 1, 2 and 0, hence the expected 1, 2, 3, 4, 5, 6, 1, 2.
    std::vector<int16_t> ids = {3, 4, 5, 3};
    const std::vector<int16_t> given = ids;
    std::vector<double> first;
    std::vector<double> second;
    const std::vector<double> table = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ((RunLookup<int16_t, double>(6, 11, {3, 2}, table, {4}, ids, int16_t{3}, first)), 0u);
    EXPECT_EQ(ids, given);
    // Had the first launch subtracted in place, the ids would now be 0, 1, 2, 0, and shifting them
    // again would give negative ids and zero rows.
    ASSERT_EQ((RunLookup<int16_t, double>(6, 11, {3, 2}, table, {4}, ids, int16_t{3}, second)), 0u);
    EXPECT_EQ(first, (std::vector<double>{1, 2, 3, 4, 5, 6, 1, 2}));
    EXPECT_EQ(second, first);
}

TEST(EmbeddingLookup, Int8IdsWrapInTheirWidth)
{
    std::vector<int8_t> ids = {127, 0, -1};
    std::vector<int32_t> out;
    // 127 - (-1) wraps to -128: a zero row; 0 + 1 and -1 + 1 pick rows 1 and 0.
    ASSERT_EQ((RunLookup<int8_t, int32_t>(2, 3, {2}, {10, 20}, {3}, ids, int8_t{-1}, out)), 0u);
    EXPECT_EQ(out, (std::vector<int32_t>{0, 20, 10}));
}

TEST(EmbeddingLookup, ManyIdsAcrossThreads)
{
    const int64_t m = 5000;
    std::vector<int32_t> ids(m);
    for (int64_t i = 0; i < m; ++i) {
        ids[i] = static_cast<int32_t>((i * 13) % 11) - 1;  // -1 and 9 fall outside 9 rows
    }
    std::vector<uint16_t> table(9 * 3);
    for (size_t i = 0; i < table.size(); ++i) {
        // Values start at 1000, so no table entry is zero and a zero row can only stand for an id
        // outside the table.
        table[i] = static_cast<uint16_t>(1000 + i);
    }
    std::vector<uint16_t> out;
    ASSERT_EQ((RunLookup<int32_t, uint16_t>(3, 1, {9, 3}, table, {m}, ids, 0, out)), 0u);
    for (int64_t i = 0; i < m; ++i) {
        const int32_t id = static_cast<int32_t>((i * 13) % 11) - 1;
        for (int j = 0; j < 3; ++j) {
            const uint16_t want = (id >= 0 && id < 9) ? table[id * 3 + j] : 0;
            ASSERT_EQ(out[i * 3 + j], want) << i;
        }
    }
}

// Outputs of several MiB, the size at which rows of whole 16-byte blocks on
// 16-byte boundaries are written past the caches: such rows, rows on an
// output 4 bytes past a boundary, and rows of 12 bytes; ids outside the
// table give zero rows in each. Rows of 68 elements end in blocks fewer than
// the copy takes at a time.
TEST(EmbeddingLookup, LargeOutputs)
{
    struct Case {
        int64_t ids, width;
        size_t outShift;  // bytes the output starts past a 16-byte boundary
    };
    // Each output is over 2 MB: 9000 x 64 floats make 2,304,000 bytes. A row of 64 floats is 16
    // blocks of 16 bytes, one of 68 is 17 blocks, and one of 3 is 12 bytes, less than a block.
    for (const Case &c : {Case{9000, 64, 0}, Case{9000, 64, 4}, Case{9000, 68, 0}, Case{200000, 3, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.ids << " x " << c.width << ", output at +" << c.outShift);
        const int64_t tableRows = 5000;
        std::vector<float> table(tableRows * c.width);
        for (size_t i = 0; i < table.size(); ++i) {
            // The half keeps entry 0 from being 0.0, so no table value can pass for a zero row;
            // values of this size are exact in float.
            table[i] = static_cast<float>(i) + 0.5f;
        }
        std::vector<int64_t> ids(c.ids);
        for (int64_t i = 0; i < c.ids; ++i) {
            // For 200000 ids the product reaches about 2.1e10, so i has to be 64 bits wide.
            ids[i] = (i * 104729) % (tableRows + 40) - 20;  // 20 below the table and 20 past it
        }
        const int64_t offset = 0;
        // The 32 spare bytes cover up to 15 for alignment and 4 for the shift, which leaves at
        // least 13 guard bytes after the output.
        std::vector<uint8_t> outBuf(static_cast<size_t>(c.ids * c.width) * 4 + 32, 0xAB);
        const uintptr_t at = reinterpret_cast<uintptr_t>(outBuf.data());
        // An address 8 past a boundary moves on by 8; one already on a boundary gives 16, which
        // the outer remainder turns into 0.
        uint8_t *out = outBuf.data() + ((16 - at % 16) % 16) + c.outShift;
        const std::string node =
            Node({{0, {tableRows, c.width}}, {9, {c.ids}}, {9, {}}}, {{0, {c.ids, c.width}}});
        ASSERT_EQ(Launch("EmbeddingLookup", node,
                         {reinterpret_cast<uint64_t>(table.data()), reinterpret_cast<uint64_t>(ids.data()),
                          reinterpret_cast<uint64_t>(&offset), reinterpret_cast<uint64_t>(out)}),
                  0u);
        for (int64_t i = 0; i < c.ids; ++i) {
            const int64_t id = ids[i];
            for (int64_t k = 0; k < c.width; ++k) {
                float got;
                std::memcpy(&got, out + static_cast<size_t>(i * c.width + k) * 4, 4);
                const float want = id >= 0 && id < tableRows ? table[id * c.width + k] : 0.0f;
                ASSERT_EQ(got, want) << i << ", " << k;
            }
        }
        // The bytes around the output must still hold the fill, which shows that the kernel wrote
        // neither before its start nor after its end.
        for (const uint8_t *b = outBuf.data(); b < out; ++b) {
            ASSERT_EQ(*b, 0xAB);
        }
        for (const uint8_t *b = out + static_cast<size_t>(c.ids * c.width) * 4; b < outBuf.data() + outBuf.size();
             ++b) {
            ASSERT_EQ(*b, 0xAB);
        }
    }
}

TEST(EmbeddingLookup, Refusals)
{
    struct Case {
        const char *name;
        int32_t idsType, paramsType;
        std::vector<int64_t> paramsShape;
        // Looked up in the log as written, odd spelling included, so it has to follow the kernel's
        // wording.
        const char *message;
    } cases[] = {
        {"Uint8Ids", 4, 0, {2}, "EmbeddingLookup only suport int index tensor types, got 4."},
        {"UnsizedParamsType", 3, 27, {2}, "does not support params type 27"},
        {"ScalarParams", 3, 0, {}, "at least one dimension"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        std::vector<int32_t> ids = {0};
        std::vector<float> out;
        // The buffers stay int32_t and float whatever the codes claim, so these cases rely on
        // being refused from the description alone.
        EXPECT_EQ((RunLookup<int32_t, float>(c.idsType, c.paramsType, c.paramsShape, {1, 2}, {1}, ids, 0, out)), 2u)
            << c.name;
        EXPECT_TRUE(log.Has(c.message, 3)) << c.name << "\n" << log.Dump();
    }
    LogCapture log;
    // Two inputs are described, as the kernel asks, but only three addresses are passed, one short
    // of four. The offset needs an address though not a description.
    EXPECT_EQ(Launch("EmbeddingLookup", Node({{0, {2}}, {3, {1}}}, {}), {0, 0, 0}), 2u);
    EXPECT_TRUE(log.Has("needs 2 described inputs and 4 io addresses"));
}

TEST(EmbeddingLookup, LogsItsTime)
{
    LogCapture log(1);
    std::vector<int64_t> ids = {0};
    std::vector<float> out;
    // An empty ids shape means a single id, so the output is just that row, here one element.
    ASSERT_EQ((RunLookup<int64_t, float>(9, 0, {1}, {3}, {}, ids, int64_t{0}, out)), 0u);
    EXPECT_EQ(out, (std::vector<float>{3}));
    EXPECT_TRUE(log.Has("EmbeddingLookUp execute ", 1)) << log.Dump();
}

} // namespace
