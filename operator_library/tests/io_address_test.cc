// Hostile launch blocks against the exported entries of the loaded library:
// for each entry a launch that succeeds, then the same launch with each io
// address zeroed in turn and with one io address too few. Every such launch
// is refused with the kernel's parse-failure status and leaves every buffer
// as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// Type codes as they are written into the node description. Put chooses the element width by the
// same codes, so a new code wider than one byte needs a case there too.
constexpr int32_t kF32 = 0;
constexpr int32_t kF16 = 1;
constexpr int32_t kI32 = 3;
constexpr int32_t kU8 = 4;
constexpr int32_t kI64 = 9;
constexpr int32_t kBool = 12;
// Far more than a row needs; the largest tensor in the table is 32 bytes. A write a little past a
// tensor's end still lands in the buffer, where the comparison sees it.
constexpr size_t kBufferBytes = 1024;

// One tensor of a launch. Its place in Row::io is also the place of its buffer and of its io
// address.
struct Io {
    bool output;
    int32_t type;
    std::vector<int64_t> dims;
    std::vector<double> values = {};  // the first elements of an input
};

Io In(int32_t type, std::vector<int64_t> dims, std::vector<double> values = {})
{
    return {false, type, std::move(dims), std::move(values)};
}

// values is left to its default, so an output buffer keeps its fill pattern throughout.
Io Out(int32_t type, std::vector<int64_t> dims)
{
    return {true, type, std::move(dims)};
}

// A launch that must succeed as it stands, and the status the same kernel must return once an
// address is missing. refusal is given per row because kernels differ: some fail the parse with 1,
// others with 2.
struct Row {
    const char *entry;
    std::vector<Io> io;
    uint32_t refusal;
    // Adds the attributes a kernel requires. Without them the unmodified launch would already fail
    // and its refusals would show nothing about addresses.
    std::function<void(NodeDefWire &)> attrs = nullptr;
    // The kernel takes its tensor count from the io addresses (one fewer is
    // a smaller, valid launch), so only the null cases apply.
    bool countFromAddresses = false;
};

// i counts elements, not bytes: element 3 of a kI64 buffer starts at byte 24. memcpy is used
// because p is a plain byte buffer.
void Put(uint8_t *p, int32_t type, size_t i, double v)
{
    switch (type) {
        case kF32: {
            const float f = static_cast<float>(v);
            std::memcpy(p + 4 * i, &f, 4);
            break;
        }
        case kF16: {
            const uint16_t h = v == 0.0 ? 0 : 0x3C00;  // 0 or 1, all the rows use
            std::memcpy(p + 2 * i, &h, 2);
            break;
        }
        case kI32: {
            const int32_t x = static_cast<int32_t>(v);
            std::memcpy(p + 4 * i, &x, 4);
            break;
        }
        case kI64: {
            const int64_t x = static_cast<int64_t>(v);
            std::memcpy(p + 8 * i, &x, 8);
            break;
        }
        default:
            // One-byte elements, kU8 and kBool, where the element index is also the byte offset.
            p[i] = static_cast<uint8_t>(v);
            break;
    }
}

// The buffers of one launch: inputs hold their values (zeros after them),
// outputs a fill pattern, so that any write shows.
std::vector<std::vector<uint8_t>> Buffers(const Row &row)
{
    std::vector<std::vector<uint8_t>> buffers;
    for (const Io &io : row.io) {
        // Inputs start as zeros, so elements without a listed value are defined; NoRepeatNGram's
        // second input relies on this, as it lists none.
        std::vector<uint8_t> b(kBufferBytes, io.output ? 0xA5 : 0x00);
        for (size_t i = 0; i < io.values.size(); ++i) {
            Put(b.data(), io.type, i, io.values[i]);
        }
        buffers.push_back(std::move(b));
    }
    return buffers;
}

// Launches the row with the address at index zeroed set to null and only the first count addresses
// passed. A zeroed equal to the number of tensors matches no index and leaves all addresses
// intact. The description always lists every tensor, so a smaller count makes the block disagree
// with it.
uint32_t RunRow(const Row &row, std::vector<std::vector<uint8_t>> &buffers, size_t zeroed, size_t count)
{
    NodeDefWire node;
    node.Op(row.entry);
    for (const Io &io : row.io) {
        if (io.output) {
            node.Output(io.type, io.dims);
        } else {
            node.Input(io.type, io.dims);
        }
    }
    if (row.attrs) {
        row.attrs(node);
    }
    LaunchBlock block;
    for (size_t i = 0; i < count; ++i) {
        // The block holds bare pointers into buffers, so the caller has to keep the vectors alive
        // and unresized until the launch returns.
        block.AddIoAddr(i == zeroed ? uint64_t{0} : reinterpret_cast<uint64_t>(buffers[i].data()));
    }
    block.NodeDef(node.str());
    return tolvane_testing::Launch(row.entry, block);
}

const std::vector<Row> &Rows()
{
    // The common tail of the random rows: two scalar seeds, 1 and 2, followed by the output.
    auto seeds = [](int32_t outType, std::vector<int64_t> outDims) {
        return std::vector<Io>{In(kI64, {}, {1}), In(kI64, {}, {2}), Out(outType, std::move(outDims))};
    };
    // Appends b after a. The order matters: addresses are passed in the order of Row::io and
    // kernels match them by position, so inputs must stand before outputs.
    auto join = [](std::vector<Io> a, const std::vector<Io> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Each row is a small launch with valid values. StandardNormal, for example, has four tensors:
    // a shape input holding 4, two seeds and an output of 4 floats. That gives it one plain
    // launch, four with a null address and one with three addresses.
    static const std::vector<Row> rows = {
        {"StandardNormal", join({In(kI32, {1}, {4})}, seeds(kF32, {4})), 2},
        {"StandardLaplace", join({In(kI32, {1}, {4})}, seeds(kF32, {4})), 2},
        {"UniformReal", join({In(kI32, {1}, {4})}, seeds(kF32, {4})), 2},
        {"UniformInt", join({In(kI32, {1}, {4}), In(kI32, {}, {0}), In(kI32, {}, {10})}, seeds(kI32, {4})), 2},
        {"Gamma", join({In(kI64, {1}, {4}), In(kF32, {}, {1}), In(kF32, {}, {1})}, seeds(kF32, {4})), 2},
        {"Poisson", join({In(kI64, {1}, {4}), In(kF32, {}, {1})}, seeds(kI32, {4})), 2},
        {"DropoutGenMask", {In(kI64, {1}, {16}), In(kF32, {}, {0.5}), Out(kU8, {16})}, 1,
         [](NodeDefWire &n) { n.AttrInt("seed", 3).AttrInt("seed2", 4); }},
        {"DropoutGenMaskV3", {In(kI64, {1}, {16}), In(kF16, {}, {1}), Out(kU8, {16})}, 1,
         [](NodeDefWire &n) { n.AttrInt("seed", 3).AttrInt("seed2", 4); }},
        {"RandomCategorical",
         {In(kF32, {1, 4}, {1, 1, 1, 1}), In(kI32, {}, {2}), In(kI32, {}, {5}), Out(kI64, {1, 2})}, 2},
        {"Randperm", {In(kI64, {}, {4}), Out(kI32, {4})}, 2,
         [](NodeDefWire &n) { n.AttrInt("pad", -1).AttrInt("max_length", 4); }},
        {"UniformCandidateSampler", {In(kI64, {1, 1}, {1}), Out(kI64, {2}), Out(kF32, {1, 1}), Out(kF32, {2})}, 1,
         [](NodeDefWire &n) {
             // The attributes have to agree with the output shapes: num_sampled 2 with the two
             // outputs of {2}, num_true 1 with the {1, 1} output.
             n.AttrInt("num_true", 1).AttrInt("num_sampled", 2).AttrBool("unique", false).AttrInt("range_max", 10);
         }},
        {"LogUniformCandidateSampler",
         {In(kI64, {1, 1}, {1}), Out(kI64, {2}), Out(kF32, {1, 1}), Out(kF32, {2})}, 1,
         [](NodeDefWire &n) {
             n.AttrInt("num_true", 1).AttrInt("num_sampled", 2).AttrBool("unique", false).AttrInt("range_max", 10);
         }},
        {"GatherD", {In(kF32, {2, 2}, {1, 2, 3, 4}), In(kI32, {}, {0}), In(kI64, {2, 2}, {1, 0, 0, 1}),
                     Out(kF32, {2, 2})},
         1},
        {"GatherDGrad", {In(kI64, {2, 2}, {1, 0, 0, 1}), In(kF32, {2, 2}, {1, 2, 3, 4}), Out(kF32, {2, 2})}, 1,
         [](NodeDefWire &n) { n.AttrInt("dim", 0); }},
        {"Scatter", {In(kF32, {2, 2}, {1, 2, 3, 4}), In(kI32, {}, {0}), In(kI64, {2, 2}, {1, 0, 0, 1}),
                     In(kF32, {2, 2}, {5, 6, 7, 8}), Out(kF32, {2, 2})},
         1},
        {"EmbeddingLookup", {In(kF32, {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}), In(kI32, {2}, {3, 1}), In(kI32, {}, {0}),
                             Out(kF32, {2, 2})},
         2},
        {"Cast", {In(kF32, {4}, {1, 2, 3, 4}), Out(kI32, {4})}, 1},
        {"TopKV2", {In(kF32, {2, 4}, {1, 5, 3, 2, 8, 6, 7, 4}), In(kI32, {}, {2}), Out(kF32, {2, 2}),
                    Out(kI32, {2, 2})},
         2},
        {"StridedSlice", {In(kI32, {4}, {1, 2, 3, 4}), Out(kI32, {2})}, 2,
         [](NodeDefWire &n) { n.AttrListInt("begin", {0}).AttrListInt("end", {2}).AttrListInt("strides", {1}); }},
        {"IsFinite", {In(kF32, {4}, {1, 2, 3, 4}), Out(kBool, {4})}, 2},
        {"Reshape", {In(kF32, {4}, {1, 2, 3, 4}), Out(kF32, {2, 2})}, 2},
        {"ExpandDims", {In(kF32, {4}, {1, 2, 3, 4}), Out(kF32, {1, 4})}, 2},
        {"Squeeze", {In(kF32, {1, 4}, {1, 2, 3, 4}), Out(kF32, {4})}, 2},
        {"Flatten", {In(kF32, {2, 2}, {1, 2, 3, 4}), Out(kF32, {4})}, 2},
        {"Unique", {In(kI32, {4}, {3, 1, 3, 2}), Out(kI32, {4}), Out(kI32, {4})}, 2},
        {"UniqueWithPad", {In(kI32, {4}, {3, 1, 3, 2}), In(kI32, {}, {-1}), Out(kI32, {4}), Out(kI32, {4})}, 2},
        {"Pack", {In(kF32, {2}, {1, 2}), In(kF32, {2}, {3, 4}), Out(kF32, {2, 2})}, 2,
         [](NodeDefWire &n) { n.AttrInt("axis", 0); }, true},
        {"Padding", {In(kF32, {2, 1}, {1, 2}), Out(kF32, {2, 4})}, 2,
         [](NodeDefWire &n) { n.AttrInt("pad_dim_size", 4); }},
        {"ReverseSequence", {In(kF32, {2, 3}, {1, 2, 3, 4, 5, 6}), In(kI64, {2}, {1, 2}), Out(kF32, {2, 3})}, 1,
         [](NodeDefWire &n) { n.AttrInt("seq_dim", 1).AttrInt("batch_dim", 0); }},
        {"Meshgrid", {In(kF32, {2}, {1, 2}), In(kF32, {2}, {3, 4}), Out(kF32, {2, 2}), Out(kF32, {2, 2})}, 2},
        {"NoRepeatNGram", {In(kI32, {1, 1, 3}, {5, 7, 5}), In(kF32, {1, 1, 8}), Out(kF32, {1, 1, 8})}, 2,
         [](NodeDefWire &n) { n.AttrInt("ngram_size", 2); }},
        {"EndOfSequence", {In(kU8, {4}, {0, 0, 0, 0})}, 1},
    };
    return rows;
}

TEST(HostileLaunch, NullAddressesAndShortCountsAreRefusedWithoutWrites)
{
    for (const Row &row : Rows()) {
        SCOPED_TRACE(row.entry);
        const size_t n = row.io.size();
        {
            tolvane_testing::LogCapture quiet;
            auto buffers = Buffers(row);
            // Passing n as the zeroed index means that no address is null, so this is the row's
            // unmodified launch.
            const uint32_t status = RunRow(row, buffers, n, n);
            EXPECT_EQ(status, 0u) << "the launch the cases start from succeeds\n" << quiet.Dump();
            // If the plain launch fails, a refusal of the altered one would prove nothing, so the
            // row's other cases are skipped.
            if (status != 0) {
                continue;
            }
        }
        // Each address zeroed in turn, then the last one left out.
        for (size_t k = 0; k <= n; ++k) {
            // k runs one past the last tensor: 0 to n - 1 choose the address to null, and n stands
            // for the round in which all remaining addresses are valid but the last is missing.
            const bool shortCount = k == n;
            // For Pack, leaving out an address describes a smaller valid launch, so no refusal is
            // to be expected.
            if (shortCount && row.countFromAddresses) {
                continue;
            }
            SCOPED_TRACE(shortCount ? std::string("one address short") : "address " + std::to_string(k) + " null");
            tolvane_testing::LogCapture log;
            // Fresh buffers for each round, so a write in one round is not carried into the next.
            // The copy taken from them covers inputs as well as outputs, and all 1024 bytes of
            // each.
            auto buffers = Buffers(row);
            const auto before = buffers;
            EXPECT_EQ(RunRow(row, buffers, shortCount ? n : k, shortCount ? n - 1 : n), row.refusal) << log.Dump();
            EXPECT_TRUE(buffers == before) << "nothing written";
            // Kernels word this refusal differently, so one of three substrings is enough. It ties
            // the failure to the addresses and not to some other check that returns the same
            // status.
            EXPECT_TRUE(log.Has("io address", 3) || log.Has("io addr", 3) || log.Has("address", 3)) << log.Dump();
        }
    }
}

// StackPop keeps state between launches, so it is driven apart from the
// table: with its one io address zeroed it discards the top entry (a null
// output asks for that), and with the address left out it is refused with
// the parse-failure status before the stack table is touched.
TEST(HostileLaunch, StackPopShortBlockLeavesTheStackTable)
{
    // node is taken by value because the entry name and the index are added to it here. All
    // launches use index 6, which makes them work on the same stack.
    auto launch = [](const char *entry, const std::vector<uint64_t> &io, NodeDefWire node) {
        LaunchBlock block;
        block.IoAddrs(io).NodeDef(node.Op(entry).AttrInt("index", 6).str());
        return tolvane_testing::Launch(entry, block);
    };
    // Two different values, so that the one popped at the end tells how many entries were removed
    // before it.
    const int32_t first = 0x01020304, second = 0x0A0B0C0D;
    auto addr = [](const void *p) { return reinterpret_cast<uint64_t>(p); };
    tolvane_testing::LogCapture log;
    ASSERT_EQ(launch("StackInit", {}, NodeDefWire()), 0u) << log.Dump();
    ASSERT_EQ(launch("StackPush", {addr(&first)}, NodeDefWire().Input(kI32, {})), 0u) << log.Dump();
    // The pushes are fatal assertions because the pops below have a meaning only with both entries
    // on the stack, second on top.
    ASSERT_EQ(launch("StackPush", {addr(&second)}, NodeDefWire().Input(kI32, {})), 0u) << log.Dump();

    // Had this refused launch removed an entry, second would be gone here, the null pop would take
    // first, and the last pop would have nothing left to deliver.
    EXPECT_EQ(launch("StackPop", {}, NodeDefWire().Output(kI32, {})), 1u) << "one address short";
    EXPECT_TRUE(log.Has("io addresses", 3)) << log.Dump();
    EXPECT_EQ(launch("StackPop", {0}, NodeDefWire().Output(kI32, {})), 0u) << "address zeroed: the top is discarded";
    int32_t out = 0;
    // second was discarded by the pop before, so first is now on top and has to arrive in out.
    EXPECT_EQ(launch("StackPop", {addr(&out)}, NodeDefWire().Output(kI32, {})), 0u);
    EXPECT_EQ(out, first) << "the short block took nothing, the null one took the top";
    // The stack outlives a launch, so it is removed here for index 6 to be free again in this
    // process.
    EXPECT_EQ(launch("StackDestroy", {}, NodeDefWire()), 0u);
}

} // namespace
