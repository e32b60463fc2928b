// Reading a context-interface launch: io addresses, extended information,
// tensor update and output-shape write-back.
#include <gtest/gtest.h>

#include <functional>

#include "aicpu/cpu_kernel_cache.h"
#include "aicpu/cpu_kernel_utils.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/tensor_buffer.h"

namespace {

using aicpu::CpuKernelCache;
using aicpu::ExtInfoMsg;
using tolvane_testing::ExtInfoBuilder;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::ShapeAndTypeRecord;
using tolvane_testing::ShapeAndTypeRecords;
using tolvane_testing::U32Record;
using tolvane_testing::U64Record;

// One launch block and what ParseIoAddr must make of it. ioCount and nodeDefLen count only when
// status is 0; logged is a substring, or nullptr when no line is required.
struct IoCase {
    const char *name;
    std::function<void(LaunchBlock &)> setup;
    uint32_t status;
    size_t ioCount;
    uint32_t nodeDefLen;
    const char *logged;
};

TEST(ParseIoAddr, Table)
{
    // The head takes 20 bytes, so Length(23) leaves 3 where the description length needs 4. One
    // address and that length field make 12 bytes, too few for the 4 * 8 = 32 that
    // TooFewBytesForAddresses announces. 0x20000001 addresses would need 0x100000008 bytes, a
    // product that does not fit 32 bits.
    const IoCase cases[] = {
        {"ThreeBytesLeft", [](LaunchBlock &b) { b.WithoutNodeDefLen().Length(23); }, 1, 0, 0,
         "Extend param is not enough for addr, needLen[4], extend_param_len[3]."},
        {"ExactlyFourBytes", [](LaunchBlock &b) { b.NodeDef(""); }, 0, 0, 0, nullptr},
        {"AddressesAndDescription", [](LaunchBlock &b) { b.IoAddrs({1, 2, 3}).NodeDef("abc"); }, 0, 3, 3, nullptr},
        {"MoreThan1024Addresses", [](LaunchBlock &b) { b.IoAddrs(std::vector<uint64_t>(1500, 9)).NodeDef(""); }, 0,
         1500, 0, nullptr},
        {"TooFewBytesForAddresses", [](LaunchBlock &b) { b.IoAddrs({1}).IoAddrNum(4).NodeDef(""); }, 1, 0, 0,
         "Extend param is not enough for io addr, ioAddrNum[4], extend_param_len[12]."},
        {"HugeAddressCountDoesNotWrap", [](LaunchBlock &b) { b.IoAddrNum(0x20000001u).NodeDef(""); }, 1, 0, 0,
         "Extend param is not enough for io addr"},
        {"DescriptionPastTheBlock", [](LaunchBlock &b) { b.NodeDef("ab").NodeDefLen(3); }, 1, 0, 0,
         "nodedef length[3], extend_param_len[2]."},
    };
    for (const IoCase &c : cases) {
        LaunchBlock b;
        c.setup(b);
        auto *head = static_cast<aicpu::AicpuParamHead *>(b.Build());
        std::vector<uint64_t> io;
        char *nodeDef = nullptr;
        uint32_t len = 0;
        LogCapture cap;
        EXPECT_EQ(CpuKernelCache::ParseIoAddr(head, io, nodeDef, len), c.status) << c.name << cap.Dump();
        // The results are looked at only after a successful parse. Even a description of length 0
        // must give a non-null pointer, since it points into the block and not at a separate
        // allocation.
        if (c.status == 0) {
            EXPECT_EQ(io.size(), c.ioCount) << c.name;
            EXPECT_EQ(len, c.nodeDefLen) << c.name;
            EXPECT_NE(nodeDef, nullptr);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
        }
    }
}

// One list of extended-information records and the message it must produce. check is run for
// failing cases as well, so it can pin down what was already stored when the parse stopped.
struct ExtCase {
    const char *name;
    std::function<void(ExtInfoBuilder &)> setup;
    uint32_t status;
    std::function<void(const ExtInfoMsg &)> check;
    const char *logged;
};

std::vector<ExtCase> ExtCases()
{
    // A record is an 8-byte head, type then payload length, followed by the payload. Records are
    // handled in the order they stand, and several cases depend on that order: a shape record
    // counts only if the unknown-shape mark is set at the moment it is reached.
    return {
        {"NothingBelowEightBytes", [](ExtInfoBuilder &e) { e.AddBytes(std::string(7, '\x05')); }, 0,
         [](const ExtInfoMsg &m) {
             // Seven bytes cannot hold a record head, so the walk ends at once with status 0 and
             // the message keeps its defaults.
             EXPECT_FALSE(m.has_sess_info || m.unknown_shape || m.async_flag || m.devicetype_host_flag);
             EXPECT_EQ(m.kernel_id, 0u);
         },
         nullptr},
        {"ShapesBeforeTheMarkAreSkipped",
         [](ExtInfoBuilder &e) { e.Add(1, ShapeAndTypeRecord({2})).Add(0, U32Record(0)); }, 0,
         [](const ExtInfoMsg &m) {
             // The shape record came first, while the mark was still unset, so it was dropped. The
             // type 0 record after it sets the mark but does not bring the shape back.
             EXPECT_TRUE(m.unknown_shape);
             EXPECT_TRUE(m.input_shape_and_type.empty());
         },
         nullptr},
        {"TwoInputEntriesAppend",
         [](ExtInfoBuilder &e) {
             // The first type 1 entry gives one record and the second gives two; they add up to 3
             // because a later entry appends. The base-interface parse differs: there a second
             // entry replaces the first.
             e.Add(0, U32Record(0)).Add(1, ShapeAndTypeRecord({2})).Add(1, ShapeAndTypeRecords({{3}, {4}}));
         },
         0, [](const ExtInfoMsg &m) { EXPECT_EQ(m.input_shape_and_type.size(), 3u); }, nullptr},
        {"BitmapBitZeroSetClearsTheMark",
         [](ExtInfoBuilder &e) { e.Add(0, U32Record(0)).Add(6, U64Record(1)).Add(2, ShapeAndTypeRecord({2})); }, 0,
         [](const ExtInfoMsg &m) {
             // The type 6 bitmap overrides the mark that type 0 had set: value 1 has bit 0 set and
             // clears it, so the output record that follows is dropped. Value 2, in the next case,
             // has bit 0 clear and sets the mark without any type 0 record.
             EXPECT_FALSE(m.unknown_shape);
             EXPECT_TRUE(m.output_shape_and_type.empty());
         },
         nullptr},
        {"BitmapBitZeroClearMarks", [](ExtInfoBuilder &e) { e.Add(6, U64Record(2)); }, 0,
         [](const ExtInfoMsg &m) { EXPECT_TRUE(m.unknown_shape); }, nullptr},
        {"WaitTypeTwoIsNotAsync",
         [](ExtInfoBuilder &e) { e.Add(8, tolvane_testing::AsyncWaitRecord(2, 77)); }, 0,
         [](const ExtInfoMsg &m) {
             // The wait id is stored whatever the wait type, but of the two types tried only 3
             // turns async_flag on.
             EXPECT_FALSE(m.async_flag);
             EXPECT_EQ(m.wait_id, 77u);
         },
         nullptr},
        {"WaitTypeThreeIsAsync",
         [](ExtInfoBuilder &e) { e.Add(8, tolvane_testing::AsyncWaitRecord(3, 0xFFFFFFFFu)); }, 0,
         [](const ExtInfoMsg &m) {
             // The id with all 32 bits set must come through unchanged; no value is set apart to
             // mean "no id". The session record in the next case is cut from 17 bytes to 16:
             // has_sess_info is already true when the length check fails the parse.
             EXPECT_TRUE(m.async_flag);
             EXPECT_EQ(m.wait_type, 3);
             EXPECT_EQ(m.wait_id, 0xFFFFFFFFu);
         },
         nullptr},
        {"SessionInfoOf16BytesFails",
         [](ExtInfoBuilder &e) { e.Add(5, tolvane_testing::SessionInfoRecord(1, 2, 1).substr(0, 16)); }, 1,
         [](const ExtInfoMsg &m) { EXPECT_TRUE(m.has_sess_info); },
         "Parse extend session info failed, as info length must be [17], but got [16]."},
        {"SessionInfoKernelId",
         [](ExtInfoBuilder &e) { e.Add(5, tolvane_testing::SessionInfoRecord(9, 0xABCDEF0123ull, 0)); }, 0,
         [](const ExtInfoMsg &m) { EXPECT_EQ(m.kernel_id, 0xABCDEF0123ull); }, nullptr},
        {"TopicTypeBitSeven", [](ExtInfoBuilder &e) { e.Add(7, U32Record(0x80)); }, 0,
         [](const ExtInfoMsg &m) { EXPECT_TRUE(m.devicetype_host_flag); }, nullptr},
        {"IndexListedTwiceIsOneKey",
         [](ExtInfoBuilder &e) { e.Add(9, tolvane_testing::IndexListRecord({1, 1, 0})); }, 0,
         [](const ExtInfoMsg &m) { EXPECT_EQ(m.unknown_shape_input_index_addr.size(), 2u); }, nullptr},
        {"IndexListNotMultipleOfFour", [](ExtInfoBuilder &e) { e.Add(10, "abc"); }, 1, [](const ExtInfoMsg &) {},
         "Parse unknown shape index extend info length[3] failed, must be integer multiple of the [4]."},
        {"Workspace",
         [](ExtInfoBuilder &e) { e.Add(11, tolvane_testing::WorkspaceInfoRecord(64, 0x1000)); }, 0,
         [](const ExtInfoMsg &m) {
             // The index lists before this case are keyed by tensor index, so {1, 1, 0} leaves two
             // keys, 1 and 0. Among the cases after it, a head that claims 16 bytes with 8 present
             // is refused before the payload is read, which is why workspace_size stays 0 there.
             EXPECT_EQ(m.workspace_size, 64u);
             EXPECT_EQ(m.workspace_addr, 0x1000u);
         },
         nullptr},
        {"ShapeRecordsNotMultipleOf68",
         [](ExtInfoBuilder &e) { e.Add(0, U32Record(0)).Add(1, std::string(67, '\0')); }, 1, [](const ExtInfoMsg &) {},
         "Parse extend info length[67] failed, must be integer multiple of the [68]."},
        {"RecordPastTheEndIsNotRead", [](ExtInfoBuilder &e) { e.AddRaw(11, 16, std::string(8, '\0')); }, 1,
         [](const ExtInfoMsg &m) { EXPECT_EQ(m.workspace_size, 0u); }, "Extend info record overruns"},
        {"UnknownTypesIgnored", [](ExtInfoBuilder &e) { e.Add(3, "").Add(0xFFFFFFFFu, "x"); }, 0,
         [](const ExtInfoMsg &) {}, nullptr},
    };
}

TEST(ParseExtMsg, Table)
{
    // Builder, block, message and capture are new for each case, so neither a mark nor a log line
    // can carry over from the case before.
    for (const ExtCase &c : ExtCases()) {
        ExtInfoBuilder e;
        c.setup(e);
        LaunchBlock b;
        b.NodeDef("").Ext(e);
        auto *head = static_cast<aicpu::AicpuParamHead *>(b.Build());
        ExtInfoMsg msg;
        LogCapture cap;
        EXPECT_EQ(CpuKernelCache::ParseExtMsg(head, msg), c.status) << c.name << cap.Dump();
        // Run whatever the status, since a failing case may also state what the message holds
        // afterwards.
        c.check(msg);
        if (c.logged != nullptr) {
            EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
        }
    }
}

TEST(ParseExtMsg, NullAddressWithLength)
{
    // 8 is the smallest length that can hold a record head, so here the address is really needed
    // and a null one must be refused before it is read.
    LaunchBlock b;
    b.NodeDef("").ExtInfoLength(8).ExtInfoAddr(0);
    ExtInfoMsg msg;
    LogCapture cap;
    EXPECT_EQ(CpuKernelCache::ParseExtMsg(static_cast<aicpu::AicpuParamHead *>(b.Build()), msg), 1u);
    EXPECT_TRUE(cap.Has("Extend info is nullptr, extInfo length[8], extend info addr[(nil)], offset[0].", 3));
}

// A context over a description with the given inputs and outputs.
struct Ctx {
    // node is declared before ctx, so ctx is destroyed first. Init is given a bare pointer to the
    // description, which therefore has to outlive the context.
    std::shared_ptr<aicpu::NodeDef> node;
    std::unique_ptr<aicpu::CpuKernelContext> ctx;
    // The default type 3 is a 4-byte element; the data sizes expected in the tests below are
    // element counts times 4.
    Ctx(std::vector<std::vector<int64_t>> ins, std::vector<std::vector<int64_t>> outs, int32_t type = 3)
    {
        node = aicpu::CpuKernelUtils::CreateNodeDef();
        for (auto &d : ins) {
            auto t = node->AddInputs();
            t->SetDataType(static_cast<aicpu::DataType>(type));
            t->GetTensorShape()->SetDimSizes(d);
        }
        for (auto &d : outs) {
            auto t = node->AddOutputs();
            t->SetDataType(static_cast<aicpu::DataType>(type));
            t->GetTensorShape()->SetDimSizes(d);
        }
        ctx = std::make_unique<aicpu::CpuKernelContext>(aicpu::HOST);
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which googletest
        // does not allow in a constructor.
        EXPECT_EQ(ctx->Init(node.get()), 0u);
    }
};

TEST(UpdateTensor, KnownShapeSetsAddressesAndSizes)
{
    Ctx c({{2, 3}}, {{4}});
    ExtInfoMsg msg;
    // Addresses are matched by position, inputs first and then outputs. They are made-up numbers,
    // which works because a known shape needs no read through them. The sizes come from the
    // shapes: 2 * 3 * 4 = 24 bytes and 4 * 4 = 16.
    ASSERT_EQ(CpuKernelCache::UpdateTensor({0x100, 0x200}, msg, *c.ctx), 0u);
    EXPECT_EQ(c.ctx->Input(0)->GetData(), reinterpret_cast<void *>(0x100));
    EXPECT_EQ(c.ctx->Input(0)->GetDataSize(), 24u);
    EXPECT_EQ(c.ctx->Output(0)->GetData(), reinterpret_cast<void *>(0x200));
    EXPECT_EQ(c.ctx->Output(0)->GetDataSize(), 16u);
}

TEST(UpdateTensor, Failures)
{
    LogCapture cap;
    {
        Ctx c({{1}}, {{1}});
        ExtInfoMsg msg;
        // One address for one input plus one output: the count must match the sum exactly.
        EXPECT_EQ(CpuKernelCache::UpdateTensor({1}, msg, *c.ctx), 1u);
        EXPECT_TRUE(cap.Has("Addr number[1] is not equal to the sum of inputs[1] and output[1]."));
    }
    {
        Ctx c({{1}}, {{-1}});
        ExtInfoMsg msg;
        EXPECT_EQ(CpuKernelCache::UpdateTensor({1, 2}, msg, *c.ctx), 1u);
        EXPECT_TRUE(cap.Has("Output[0] data elements number must be >= 0 when known shape, got size[-1]."));
        // As soon as one output index is listed no output is checked, and
        // the size that cannot be computed is stored as 0.
        aicpu::FWKAdapter::TensorDesc desc{};
        ExtInfoMsg listed;
        // The key is the output's index and the 0 is a placeholder. For a listed output the io
        // address is taken as that of a tensor descriptor and is read, so the launch has to pass a
        // real descriptor here and not a made-up number.
        listed.unknown_shape_output_index_addr[0] = 0;
        EXPECT_EQ(CpuKernelCache::UpdateTensor({1, reinterpret_cast<uint64_t>(&desc)}, listed, *c.ctx), 0u);
        EXPECT_EQ(c.ctx->Output(0)->GetDataSize(), 0u);
    }
    {
        Ctx c({{1}}, {{1}});
        ExtInfoMsg msg;
        // The mark promises a shape record for the input, but none was parsed: one input against
        // zero records is refused.
        msg.unknown_shape = true;
        EXPECT_EQ(CpuKernelCache::UpdateTensor({1, 2}, msg, *c.ctx), 1u);
        EXPECT_TRUE(cap.Has("Input shape_and_type size error, input size[1], input shape_and_type size[0]"));
    }
    {
        Ctx c({{1}}, {{1}});
        ExtInfoMsg msg;
        msg.unknown_shape_input_index_addr[1] = 0;  // there is one input only
        EXPECT_EQ(CpuKernelCache::UpdateTensor({1, 2}, msg, *c.ctx), 1u);
        EXPECT_TRUE(cap.Has("Unknown shape input index[1] is not less than inputs[1]."));
        ExtInfoMsg out;
        // An index has to be below the number of tensors, so with one tensor 0 is the sole valid
        // key. Inputs are tried with 1, the first value past the end, and outputs with 5.
        out.unknown_shape_output_index_addr[5] = 0;
        EXPECT_EQ(CpuKernelCache::UpdateTensor({1, 2}, out, *c.ctx), 1u);
        EXPECT_TRUE(cap.Has("Unknown shape output index[5] is not less than outputs[1]."));
    }
}

TEST(UpdateTensor, TensorDescriptorsOfInputs)
{
    // A rank as written in the descriptor and the status it must lead to. Ranks 0 to 32 are in
    // range; the rows sit on both sides of each limit.
    struct Row {
        int64_t rank;
        uint32_t status;
    };
    for (Row r : {Row{0, 0}, Row{3, 0}, Row{32, 0}, Row{33, 1}, Row{-1, 1}}) {
        Ctx c({{9}}, {{1}});
        std::vector<int32_t> data(8);
        // The dims really stored stop at 32 even for the row that claims 33, and there are none
        // for rank 0 or -1. The claimed rank is put into the descriptor separately below.
        std::vector<int64_t> dims(static_cast<size_t>(r.rank > 0 ? std::min<int64_t>(r.rank, 32) : 0), 1);
        if (r.rank == 3) {
            // 2 * 2 * 2 is 8 elements, just what data holds; the other rows describe a single
            // element.
            dims = {2, 2, 2};
        }
        tolvane_testing::TensorDescBuffer desc(reinterpret_cast<uint64_t>(data.data()), dims);
        // Slot 0 of shape carries the rank, with the dims after it. Overwriting it after
        // construction lets the descriptor claim a rank that its stored dims do not have.
        desc.Desc().shape[0] = r.rank;
        ExtInfoMsg msg;
        msg.unknown_shape_input_index_addr[0] = 0;
        LogCapture cap;
        // The 7 is the output's address. That output has a known shape and is not listed, so the
        // number is stored and not followed.
        EXPECT_EQ(CpuKernelCache::UpdateTensor({desc.Addr(), 7}, msg, *c.ctx), r.status) << r.rank << cap.Dump();
        if (r.status == 0) {
            EXPECT_EQ(c.ctx->Input(0)->GetData(), data.data());
            EXPECT_EQ(c.ctx->Input(0)->GetTensorShape()->GetDims(), static_cast<int32_t>(r.rank));
            // UpdateTensor replaces the placeholder with the descriptor's address. For outputs,
            // the same kind of entry is what UpdateFWKOutputShape later writes through.
            EXPECT_EQ(msg.unknown_shape_input_index_addr[0], desc.Addr());
        }
    }
}

TEST(UpdateFWKOutputShape, WritesRecordsWithTheEndMarker)
{
    Ctx c({}, {{1}});
    ExtInfoBuilder e;
    // The mark must come before the output record or the record would be skipped and there would
    // be nothing to write back to. Four dims are used so that a shorter shape has old values to
    // cut off.
    e.Add(0, U32Record(0)).Add(2, ShapeAndTypeRecord({7, 7, 7, 7}));
    LaunchBlock b;
    b.NodeDef("").Ext(e);
    auto *head = static_cast<aicpu::AicpuParamHead *>(b.Build());
    ExtInfoMsg msg;
    ASSERT_EQ(CpuKernelCache::ParseExtMsg(head, msg), 0u);
    // This has to run before the write-back: it gives the context's output the shape from the
    // record, replacing the {1} of the description.
    ASSERT_EQ(CpuKernelCache::UpdateTensor({0x10}, msg, *c.ctx), 0u);
    EXPECT_EQ(c.ctx->Output(0)->GetTensorShape()->GetDimSizes(), (std::vector<int64_t>{7, 7, 7, 7}));
    c.ctx->Output(0)->GetTensorShape()->SetDimSizes({5, 6});
    ASSERT_EQ(CpuKernelCache::UpdateFWKOutputShape(msg, *c.ctx), 0u);
    // The output record's payload starts after the type 0 entry, 8 + 4 = 12 bytes, and its own
    // 8-byte head. Reading back {5, 6} and not {5, 6, 7, 7} shows that an end marker was written
    // after the second dim.
    EXPECT_EQ(b.DimsAt(12 + 8), (std::vector<int64_t>{5, 6}));

    // A record has 8 dim slots, so a shape of 9 is refused.
    c.ctx->Output(0)->GetTensorShape()->SetDimSizes(std::vector<int64_t>(9, 1));
    LogCapture cap;
    EXPECT_EQ(CpuKernelCache::UpdateFWKOutputShape(msg, *c.ctx), 1u);
    EXPECT_TRUE(cap.Has("Max shape size[8], but got output[0] shape size[9]", 3));
}

TEST(UpdateFWKOutputShape, WritesTensorDescriptors)
{
    Ctx c({}, {{1}});
    std::vector<int32_t> data(4);
    // The descriptor starts without dims, so the rank and dims checked below can only come from
    // the write-back.
    tolvane_testing::TensorDescBuffer desc(reinterpret_cast<uint64_t>(data.data()), {});
    ExtInfoMsg msg;
    msg.unknown_shape_output_index_addr[0] = 0;
    ASSERT_EQ(CpuKernelCache::UpdateTensor({desc.Addr()}, msg, *c.ctx), 0u);
    EXPECT_EQ(c.ctx->Output(0)->GetData(), data.data());
    c.ctx->Output(0)->GetTensorShape()->SetDimSizes({3, 4});
    ASSERT_EQ(CpuKernelCache::UpdateFWKOutputShape(msg, *c.ctx), 0u);
    // Slot 0 holds the rank and the dims follow from slot 1, so {3, 4} puts 4 in slot 2. shapeCopy
    // has the same layout and must be filled along with shape.
    EXPECT_EQ(desc.Desc().shape[0], 2);
    EXPECT_EQ(desc.Desc().shape[2], 4);
    EXPECT_EQ(desc.Desc().shapeCopy[0], 2);
    EXPECT_EQ(desc.Desc().shapeCopy[1], 3);
    // The limit depends on where the shape goes: a descriptor takes up to 32 dims, a shape record
    // only 8.
    c.ctx->Output(0)->GetTensorShape()->SetDimSizes(std::vector<int64_t>(33, 1));
    LogCapture cap;
    EXPECT_EQ(CpuKernelCache::UpdateFWKOutputShape(msg, *c.ctx), 1u);
    EXPECT_TRUE(cap.Has("Max shape size[32], but got output[0] shape size[33]", 3));
}

} // namespace
