// Registered kernels through the library's exported RunCpuKernel and
// RunCpuKernelWithBlock, as the scheduler launches them: the mapping of the
// kernels' statuses, and the output shapes PadAndShift and SubAndFilter
// write back into the records of an unknown-shape launch.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "aicpu/fwk_adapter.h"
#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using tolvane_testing::ExtInfoBuilder;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

using RunFn = uint32_t (*)(void *);
using RunBlockFn = uint32_t (*)(void *, aicpu::BlkDimInfo *);

constexpr uint32_t kFailed = 0xFFFFFFFFu;
constexpr int32_t kInt32 = 3;

struct Lib {
    RunFn run = nullptr;
    RunBlockFn runBlock = nullptr;
};

// The entries as the scheduler finds them (the library opened once).
const Lib &GetLib()
{
    static Lib lib = [] {
        Lib l;
        std::string error;
        l.run = tolvane_testing::FindEntry(TOLVANE_LIB_PATH, "RunCpuKernel", &error);
        l.runBlock = reinterpret_cast<RunBlockFn>(
            reinterpret_cast<void *>(tolvane_testing::FindEntry(TOLVANE_LIB_PATH, "RunCpuKernelWithBlock", &error)));
        if (l.run == nullptr || l.runBlock == nullptr) {
            ADD_FAILURE() << error;
        }
        return l;
    }();
    return lib;
}

uint32_t RunBoth(LaunchBlock &b, uint32_t &viaBlock)
{
    const Lib &lib = GetLib();
    const uint32_t viaRun = lib.run(b.Build());
    aicpu::BlkDimInfo blk{1, 0};
    viaBlock = lib.runBlock(b.Build(), &blk);
    return viaRun;
}

TEST(ExportedEntries, StatusesAreMapped)
{
    ASSERT_NE(GetLib().run, nullptr);
    ASSERT_NE(GetLib().runBlock, nullptr);
    const int32_t x[4] = {5, 3, 5, 7};
    const int32_t pad = -1;
    std::vector<int32_t> y(4), idx(4);
    struct Case {
        const char *name;
        int32_t type;
        uint32_t status;
    };
    // Status 0 stays 0; the kernel's refusal (1) becomes the failure code.
    const Case cases[] = {{"int32 values", kInt32, 0}, {"float values", 0, kFailed}};
    for (const Case &c : cases) {
        LaunchBlock b;
        b.AddIoAddr(x).AddIoAddr(&pad).AddIoAddr(y.data()).AddIoAddr(idx.data())
            .NodeDef(NodeDefWire()
                         .Op("UniqueWithPad")
                         .Input(c.type, {4})
                         .Input(c.type, {})
                         .Output(c.type, {4})
                         .Output(c.type, {4})
                         .str());
        LogCapture cap(3);
        uint32_t viaBlock = 0;
        EXPECT_EQ(RunBoth(b, viaBlock), c.status) << c.name << cap.Dump();
        EXPECT_EQ(viaBlock, c.status) << c.name;
    }
    EXPECT_EQ(y, (std::vector<int32_t>{5, 3, 7, -1}));
    EXPECT_EQ(idx, (std::vector<int32_t>{0, 1, 0, 2}));
}

// Offsets in the extended information: entry 0 (unknown-shape type, 8 + 4
// bytes), entry 1 (input records, 8 + 68 each), then entry 2's head.
size_t OutputRecordOffset(size_t inputs, size_t output)
{
    return 12 + 8 + 68 * inputs + 8 + 68 * output;
}

TEST(ExportedEntries, PadAndShiftWritesTheOutputLengthBack)
{
    const int32_t x[4] = {7, 8, 9, 10};
    const int32_t cum[4] = {0, 2, 5, 8};
    const int32_t s = 1;
    std::vector<int32_t> out(10, 55);
    LaunchBlock b;
    ExtInfoBuilder ext;
    ext.Add(0, tolvane_testing::U32Record(0))
        .Add(1, tolvane_testing::ShapeAndTypeRecords({{4}, {4}, {}}))
        .Add(2, tolvane_testing::ShapeAndTypeRecords({{10}}));
    b.AddIoAddr(x).AddIoAddr(cum).AddIoAddr(&s).AddIoAddr(out.data())
        .NodeDef(NodeDefWire()
                     .Op("PadAndShift")
                     .Input(kInt32, {4})
                     .Input(kInt32, {4})
                     .Input(kInt32, {})
                     .Output(kInt32, {10})
                     .str())
        .Ext(ext);
    LogCapture cap(3);
    ASSERT_EQ(GetLib().run(b.Build()), 0u) << cap.Dump();
    EXPECT_EQ(b.DimsAt(OutputRecordOffset(3, 0)), std::vector<int64_t>{8});
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 8), (std::vector<int32_t>{-1, -1, 7, 8, 9, -1, -1, -1}));
    EXPECT_EQ(out[8], 55);
}

TEST(ExportedEntries, SubAndFilterWritesTheKeptCountBack)
{
    const int32_t x[5] = {3, 10, 12, 7, 15};
    const int32_t m = 5;
    const int32_t offset = 10;
    std::vector<int32_t> values(5, 99), positions(5, 99);
    LaunchBlock b;
    ExtInfoBuilder ext;
    ext.Add(0, tolvane_testing::U32Record(0))
        .Add(1, tolvane_testing::ShapeAndTypeRecords({{5}, {}, {}}))
        .Add(2, tolvane_testing::ShapeAndTypeRecords({{5}, {5}}));
    b.AddIoAddr(x).AddIoAddr(&m).AddIoAddr(&offset).AddIoAddr(values.data()).AddIoAddr(positions.data())
        .NodeDef(NodeDefWire()
                     .Op("SubAndFilter")
                     .Input(kInt32, {5})
                     .Input(kInt32, {})
                     .Input(kInt32, {})
                     .Output(kInt32, {5})
                     .Output(kInt32, {5})
                     .str())
        .Ext(ext);
    LogCapture cap(3);
    ASSERT_EQ(GetLib().run(b.Build()), 0u) << cap.Dump();
    EXPECT_EQ(b.DimsAt(OutputRecordOffset(3, 0)), std::vector<int64_t>{2});
    EXPECT_EQ(b.DimsAt(OutputRecordOffset(3, 1)), std::vector<int64_t>{2});
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(values[1], 2);
    EXPECT_EQ(positions[0], 1);
    EXPECT_EQ(positions[1], 2);
}

} // namespace
