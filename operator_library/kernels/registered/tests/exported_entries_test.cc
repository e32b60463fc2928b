// Registered kernels through the library's exported RunCpuKernel and
// RunCpuKernelWithBlock, as the scheduler launches them: the mapping of the
// kernels' statuses, and the output shapes PadAndShift and SubAndFilter
// write back into the records or tensor descriptors of an unknown-shape
// launch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aicpu/fwk_adapter.h"
#include "goldens.h"
#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/tensor_buffer.h"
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

// Both outputs of dynamic shape, as the scheduler describes them: dims [-1]
// in the node description, their io addresses tensor descriptors listed by
// the extended information. Neither records a size, so the room of each is
// input_x's length; the buffers hold exactly the values the numpy loop
// keeps (registered_goldens.txt), then a guard.
TEST(ExportedEntries, SubAndFilterThroughTensorDescriptors)
{
    constexpr uint8_t kGuard = 0xA5;
    constexpr size_t kGuardBytes = 32;
    const auto lines = registered_test::GoldenLines("subfilter");
    ASSERT_FALSE(lines.empty());
    bool withBlock = false;
    for (const auto &f : lines) {
        SCOPED_TRACE(f[2]);
        const int32_t code = std::stoi(f[1]);
        const size_t es = code == kInt32 ? 4 : 8;
        auto bytesOf = [&](const std::vector<int64_t> &v) {
            std::vector<uint8_t> b(v.size() * es);
            for (size_t i = 0; i < v.size(); ++i) {
                const int32_t narrow = static_cast<int32_t>(v[i]);
                std::memcpy(b.data() + i * es, es == 4 ? static_cast<const void *>(&narrow) : &v[i], es);
            }
            return b;
        };
        const std::vector<int64_t> xs = registered_test::Ints(f[2]);
        const std::vector<uint8_t> x = bytesOf(xs);
        const std::vector<uint8_t> m = bytesOf({std::stoll(f[3])});
        const std::vector<uint8_t> offset = bytesOf({std::stoll(f[4])});
        const std::vector<uint8_t> values = bytesOf(f[5] == "-" ? std::vector<int64_t>{} : registered_test::Ints(f[5]));
        const std::vector<uint8_t> positions =
            bytesOf(f[6] == "-" ? std::vector<int64_t>{} : registered_test::Ints(f[6]));
        const auto count = static_cast<int64_t>(values.size() / es);
        std::vector<uint8_t> out0(values.size() + kGuardBytes, kGuard), out1(positions.size() + kGuardBytes, kGuard);
        tolvane_testing::TensorDescBuffer desc0(reinterpret_cast<uint64_t>(out0.data()), {-1});
        tolvane_testing::TensorDescBuffer desc1(reinterpret_cast<uint64_t>(out1.data()), {-1});
        ExtInfoBuilder ext;
        ext.Add(aicpu::FWKAdapter::kUnknownShapeOutputIndex, tolvane_testing::IndexListRecord({0, 1}));
        LaunchBlock b;
        b.AddIoAddr(x.data()).AddIoAddr(m.data()).AddIoAddr(offset.data()).AddIoAddr(desc0.Addr()).AddIoAddr(
             desc1.Addr())
            .NodeDef(NodeDefWire()
                         .Op("SubAndFilter")
                         .Input(code, {static_cast<int64_t>(xs.size())})
                         .Input(code, {})
                         .Input(code, {})
                         .Output(code, {-1})
                         .Output(code, {-1})
                         .str())
            .Ext(ext);
        LogCapture cap(3);
        withBlock = !withBlock;
        aicpu::BlkDimInfo blk{1, 0};
        ASSERT_EQ(withBlock ? GetLib().runBlock(b.Build(), &blk) : GetLib().run(b.Build()), 0u) << cap.Dump();
        EXPECT_EQ(std::vector<uint8_t>(out0.begin(), out0.begin() + static_cast<long>(values.size())), values);
        EXPECT_EQ(std::vector<uint8_t>(out1.begin(), out1.begin() + static_cast<long>(positions.size())), positions);
        EXPECT_EQ(std::vector<uint8_t>(out0.begin() + static_cast<long>(values.size()), out0.end()),
                  std::vector<uint8_t>(kGuardBytes, kGuard))
            << "output 0 written past the values kept";
        EXPECT_EQ(std::vector<uint8_t>(out1.begin() + static_cast<long>(positions.size()), out1.end()),
                  std::vector<uint8_t>(kGuardBytes, kGuard))
            << "output 1 written past the positions kept";
        for (auto *desc : {&desc0, &desc1}) {
            EXPECT_EQ(std::vector<int64_t>(desc->Desc().shape, desc->Desc().shape + 2), (std::vector<int64_t>{1, count}));
            EXPECT_EQ(std::vector<int64_t>(desc->Desc().shapeCopy, desc->Desc().shapeCopy + 2),
                      (std::vector<int64_t>{1, count}));
        }
    }
}

} // namespace
