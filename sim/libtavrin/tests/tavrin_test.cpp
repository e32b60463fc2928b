// The host data-transfer channel records what was pushed and fails on demand.
#include <gtest/gtest.h>

#include <cstring>

#include "tavrin/control.h"
#include "tavrin/tdt.h"

namespace {

TdtPushItem Item(const std::string &shape, const std::string &type, const std::string &bytes)
{
    TdtPushItem item{};
    item.dataType = TDT_TENSOR;
    item.shape = shape;
    item.type = type;
    item.length = bytes.size();
    item.data = std::shared_ptr<char>(new char[bytes.size()], std::default_delete<char[]>());
    std::memcpy(item.data.get(), bytes.data(), bytes.size());
    return item;
}

TEST(Tavrin, RecordsChannelAndItemsInOrder)
{
    tavrin::Reset();
    std::vector<TdtPushItem> items{Item("[2]", "int8", std::string("\x01\x02", 2)), Item("[0]", "float", "abcd")};
    EXPECT_EQ(TdtDevicePushData("_npu_log", items), 0);
    auto pushes = tavrin::Pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].channel, "_npu_log");
    ASSERT_EQ(pushes[0].items.size(), 2u);
    EXPECT_EQ(pushes[0].items[0].shape, "[2]");
    EXPECT_EQ(pushes[0].items[0].bytes, std::string("\x01\x02", 2));
    EXPECT_EQ(pushes[0].items[1].type, "float");
    EXPECT_EQ(pushes[0].items[1].length, 4u);
    EXPECT_EQ(pushes[0].items[1].dataType, 4u);
}

TEST(Tavrin, InjectedFailureIsAnsweredOnceAndRecorded)
{
    tavrin::Reset();
    std::vector<TdtPushItem> items{Item("[]", "bool", "\x01")};
    tavrin::FailPush(9);
    EXPECT_EQ(TdtDevicePushData("c", items), 9);
    EXPECT_EQ(TdtDevicePushData("c", items), 0);
    EXPECT_EQ(tavrin::Pushes().size(), 2u);
}

} // namespace
