// The bounds-checked item reader over messages built by the test builder:
// every limit at its edge, in one table.
#include <gtest/gtest.h>

#include "data_item.h"
#include "tolvane_testing/data_items.h"
#include "tolvane_testing/log_capture.h"

namespace {

using tolvane_testing::DataItemBytes;
using tolvane_testing::DataItemSpec;
using tolvane_testing::LogCapture;

// The status decides which checks a row gets. With 0 the offset and the data pointer are compared,
// and the log line is not looked at.
struct ReadCase {
    const char *name;
    std::string message;
    uint32_t status;
    const char *line;  // error line expected ("" for none)
};

// Takes dynamicBitSize separately from dimNum so that a row can make the two disagree: WithHead(3,
// 23, 0) claims 23 bytes for three dimensions that need 3 x 8 = 24.
DataItemSpec WithHead(uint32_t dimNum, uint32_t dynamicBitSize, uint64_t dataLen)
{
    DataItemSpec s;
    s.dimNum = dimNum;
    s.dynamicBitSize = dynamicBitSize;
    s.dataLen = dataLen;
    return s;
}

// Fixes the message length whatever the head claims. Resizing to 64 + bytesAfterHead cuts or
// zero-fills what the builder put after the 64-byte head, so a row can claim 0x180000000 data
// bytes in a 64-byte message.
std::string Padded(const DataItemSpec &s, size_t bytesAfterHead)
{
    std::string m = DataItemBytes(s);
    m.resize(64 + bytesAfterHead, '\0');
    return m;
}

TEST(DataItemReader, LimitEdges)
{
    // 64 bytes of head, 2 x 8 of dimensions and 4 of data make 84 bytes, the end offset named by
    // the row that drops the last byte.
    const std::string full = DataItemBytes(tolvane_testing::TensorItem(0, 1, "abcd", {2, 2}));
    // The expected end offsets are sums of head, dimension area and data. 64 + 0x180000000 is
    // 6442451008, and 64 + 4294967295 + 6442450944 is 10737418303, which needs 64-bit arithmetic
    // to come out unwrapped.
    const ReadCase cases[] = {
        {"head short by one byte", std::string(63, '\0'), 2, "The itemOffset:[64] is out of size:[63]."},
        {"empty message", "", 2, "The itemOffset:[64] is out of size:[0]."},
        {"dimNum 10000 with its 80000-byte area", Padded(WithHead(10000, 80000, 0), 80000), 0, ""},
        {"dimNum 10001", Padded(WithHead(10001, 80008, 0), 80008), 2, "Dim num is too big, dim[10001]."},
        // The largest length passes its own check and then fails only
        // because the message cannot hold it.
        {"dataLen 0x180000000", Padded(WithHead(0, 0, 0x180000000ULL), 0), 2,
         "The itemOffset:[6442451008] is out of size:[64]."},
        {"dataLen one above 0x180000000", Padded(WithHead(0, 0, 0x180000001ULL), 0), 2,
         "DataLen is too big, dataLen[6442450945]."},
        {"dynamicBitSize equal to 8 x dimNum", Padded(WithHead(3, 24, 0), 24), 0, ""},
        {"dynamicBitSize one below 8 x dimNum", Padded(WithHead(3, 23, 0), 24), 2,
         "dynamicBitSize error [23].min len[24]"},
        {"dynamicBitSize above 8 x dimNum (filler skipped)", Padded(WithHead(1, 40, 0), 40), 0, ""},
        {"data ending at the message end", full, 0, ""},
        {"data ending one byte past the message", full.substr(0, full.size() - 1), 2,
         "The itemOffset:[84] is out of size:[83]."},
        {"largest head fields cannot wrap the end", Padded(WithHead(0, 0xFFFFFFFFu, 0x180000000ULL), 0), 2,
         "The itemOffset:[10737418303] is out of size:[64]."},
    };
    for (const ReadCase &c : cases) {
        LogCapture log(0);
        uint64_t offset = 0;
        aicpu::DataItem item{};
        const auto *msg = reinterpret_cast<const uint8_t *>(c.message.data());
        EXPECT_EQ(aicpu::ReadDataItem(msg, c.message.size(), offset, item), c.status) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(offset, c.message.size()) << c.name;
            // The data starts after dynamicBitSize bytes, not after 8 x dimNum. With dimNum 1 and
            // dynamicBitSize 40 that is byte 104, where 8 x dimNum would give 72.
            EXPECT_EQ(item.data, msg + 64 + item.head.dynamicBitSize) << c.name;
        } else {
            EXPECT_EQ(offset, 0u) << c.name << ": a refused item leaves the offset";
            EXPECT_TRUE(log.Has(c.line, 3)) << c.name << "\n" << log.Dump();
        }
    }
}

TEST(DataItemReader, TwoUnalignedItemsInARow)
{
    // 64 + 8 + 3 bytes: the second item starts at offset 75, unaligned.
    DataItemSpec first = tolvane_testing::TensorItem(0, 2, "xyz", {3});
    DataItemSpec second = tolvane_testing::TensorItem(1, 2, "hello", {5});
    second.tensorType = 4;
    // The second item takes 64 + 8 + 5 = 77 bytes, so the message ends at 75 + 77 = 152.
    const std::string m = tolvane_testing::DataItemMessage({first, second});
    const auto *msg = reinterpret_cast<const uint8_t *>(m.data());
    uint64_t offset = 0;
    aicpu::DataItem a{};
    aicpu::DataItem b{};
    ASSERT_EQ(aicpu::ReadDataItem(msg, m.size(), offset, a), 0u);
    EXPECT_EQ(offset, 75u);
    // Continues from the offset the first read left behind, which is how a consumer walks through
    // a message.
    ASSERT_EQ(aicpu::ReadDataItem(msg, m.size(), offset, b), 0u);
    EXPECT_EQ(offset, m.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data), 3), "xyz");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data), 5), "hello");
    // The second head differs from the first in currentCnt and in the tensorType set above, so
    // these values show that it was read from byte 75.
    EXPECT_EQ(b.head.currentCnt, 1u);
    EXPECT_EQ(b.head.cnt, 2u);
    EXPECT_EQ(b.head.tensorType, 4);
    EXPECT_EQ(b.head.dimNum, 1u);
    // Past the last item nothing is left to read.
    EXPECT_EQ(aicpu::ReadDataItem(msg, m.size(), offset, b), 2u);
}

} // namespace
