// ReverseSequence, Pack, Padding, Unique and UniqueWithPad through their
// exported entries, against plain reference loops (numpy's reversal
// transcription, stack, pad and first-appearance unique).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <functional>
#include <algorithm>
#include <numeric>
#include <random>

#include "kernel_loader.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using array_shape_test::Entry;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;
using tolvane_testing::ShapeAndTypeRecords;

// Runs the entries ReverseSequence, Pack, Padding, Unique and UniqueWithPad on hand-built launches
// and compares what they write with loops kept here. Each test describes a node with NodeDefWire,
// hands a LaunchBlock the raw data addresses with inputs first and outputs last, and calls the
// entry found by name. Status 0 means success; ReverseSequence refuses with 1, the others with 2.
// Three of the sweeps use random bytes and compare bytes, so one loop serves every element type.
// Outputs start out filled with a marker such as 0xEE or -99, which exposes writes behind the end
// and writes by a refused launch.
struct TypeSize {
    int32_t code;
    size_t size;
};
// Element type codes with their widths in bytes. The ReverseSequence, Pack and Padding sweeps walk
// this table and size their buffers from it, so a new row is exercised by all three and its width
// has to agree with the kernels. Codes 5 and 13 are absent; the refusal tests below use them as
// types without support.
const TypeSize kAllTypes[] = {{0, 4}, {1, 2}, {2, 1}, {3, 4}, {4, 1}, {6, 2},
                              {7, 2}, {8, 4}, {9, 8}, {10, 8}, {11, 8}, {12, 1}};

// An empty list gives 1, the element count of a scalar, and one zero dimension makes the whole
// product 0.
int64_t Count(const std::vector<int64_t> &dims)
{
    int64_t n = 1;
    for (int64_t d : dims) {
        n *= d;
    }
    return n;
}

// Returns one byte more than asked for, so data() points at real storage even for a tensor without
// elements. The spare byte is random too and belongs to no element, so comparisons have to leave
// it out. Equal seeds give equal bytes.
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> v(bytes + 1);
    std::mt19937 g(seed);
    for (auto &b : v) {
        b = static_cast<uint8_t>(g());
    }
    return v;
}

// ---- ReverseSequence ----

// numpy transcription: for each line along seq_dim, y[..., k, ...] =
// x[..., len-1-k, ...] for k < len, else x itself.
std::vector<uint8_t> ReverseReference(const std::vector<uint8_t> &x, const std::vector<int64_t> &shape, int seq,
                                      int batch, const std::vector<int64_t> &lens, size_t w)
{
    // y gets the spare byte of x as well; the loop does not reach it and it stays 0.
    std::vector<uint8_t> y(x.size());
    const int64_t n = Count(shape);
    std::vector<int64_t> coord(shape.size());
    for (int64_t flat = 0; flat < n; ++flat) {
        int64_t rem = flat;
        // Splits the flat row-major index into coordinates, last dimension first. For shape {2,
        // 4}, flat 6 gives 6 % 4 = 2 and then 6 / 4 = 1, so the coordinate is (1, 2). The
        // decrement sits in the condition because d is unsigned and a test for d >= 0 would not
        // end.
        for (size_t d = shape.size(); d-- > 0;) {
            coord[d] = rem % shape[d];
            rem /= shape[d];
        }
        auto src = coord;
        const int64_t len = lens[static_cast<size_t>(coord[static_cast<size_t>(batch)])];
        // With len 3, positions 0, 1, 2 read from 2, 1, 0, while position 3 reads from itself. A
        // length of 0 or 1 therefore leaves the line as it is.
        if (coord[static_cast<size_t>(seq)] < len) {
            src[static_cast<size_t>(seq)] = len - 1 - coord[static_cast<size_t>(seq)];
        }
        // Folds the source coordinate back into a flat index, the inverse of the split above: (1,
        // 2) in shape {2, 4} gives 1 * 4 + 2 = 6.
        int64_t from = 0;
        for (size_t d = 0; d < shape.size(); ++d) {
            from = from * shape[d] + src[d];
        }
        std::memcpy(&y[static_cast<size_t>(flat) * w], &x[static_cast<size_t>(from) * w], w);
    }
    return y;
}

// Launches the entry with the addresses of x, the lengths and y, in that order, and returns its
// status. lenShape is passed apart from lens so that a case can describe a count or rank that
// differs from the data. The attrs callback adds the attributes, which lets a case omit them or
// give them the wrong type.
uint32_t RunReverse(int32_t code, const std::vector<int64_t> &shape, const std::vector<uint8_t> &x, int32_t lenCode,
                    const std::vector<int64_t> &lens, std::vector<int64_t> lenShape, std::vector<uint8_t> &y,
                    std::function<void(NodeDefWire &)> attrs)
{
    std::vector<int32_t> l32(lens.begin(), lens.end());
    // The extra 0 keeps the storage non-empty when there are no lengths; the described shape does
    // not count it.
    l32.push_back(0);
    std::vector<int64_t> l64 = lens;
    l64.push_back(0);
    NodeDefWire w;
    w.Op("ReverseSequence").Input(code, shape).Input(lenCode, lenShape).Output(code, shape);
    attrs(w);
    LaunchBlock block;
    block.AddIoAddr(x.data());
    // Both widths are prepared and the code picks one: 3 takes the 32-bit list, anything else the
    // 64-bit one. The int8 refusal case thus also hands over the 64-bit list.
    block.AddIoAddr(lenCode == 3 ? static_cast<const void *>(l32.data()) : static_cast<const void *>(l64.data()));
    block.AddIoAddr(y.data()).NodeDef(w.str());
    return Entry("ReverseSequence")(block.Build());
}

TEST(ReverseSequence, WorkedExamples)
{
    std::vector<int32_t> x = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> xb(reinterpret_cast<uint8_t *>(x.data()), reinterpret_cast<uint8_t *>(x.data()) + 32);
    std::vector<uint8_t> y(32, 0);
    // Row 0 has length 3, so 1 2 3 4 becomes 3 2 1 4; row 1 has length 0 and stays 5 6 7 8.
    ASSERT_EQ(RunReverse(3, {2, 4}, xb, 3, {3, 0}, {2}, y,
                         [](NodeDefWire &w) { w.AttrInt("seq_dim", 1).AttrInt("batch_dim", 0); }),
              0u);
    std::vector<int32_t> got(8);
    std::memcpy(got.data(), y.data(), 32);
    EXPECT_EQ(got, (std::vector<int32_t>{3, 2, 1, 4, 5, 6, 7, 8}));
    // The batch dimension after the sequence dimension.
    std::fill(y.begin(), y.end(), 0);
    // Only the first six values of xb are described here, as rows (1, 2), (3, 4), (5, 6). Column 0
    // with length 3 becomes 5, 3, 1 and column 1 with length 2 becomes 4, 2, 6, which reads 5 4 3
    // 2 1 6 row by row. The lengths go in as 64-bit values this time.
    ASSERT_EQ(RunReverse(3, {3, 2}, xb, 9, {3, 2}, {2}, y,
                         [](NodeDefWire &w) { w.AttrInt("seq_dim", 0).AttrInt("batch_dim", 1); }),
              0u);
    // Copies 24 bytes, so the last two entries of got still hold the first example's values and
    // are left out of the comparison.
    std::memcpy(got.data(), y.data(), 24);
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 6), (std::vector<int32_t>{5, 4, 3, 2, 1, 6}));
}

TEST(ReverseSequence, RandomShapesMatchTheReferenceForEveryType)
{
    std::mt19937 g(77);
    for (TypeSize t : kAllTypes) {
        for (int trial = 0; trial < 12; ++trial) {
            const size_t rank = 2 + g() % 3;
            std::vector<int64_t> shape;
            for (size_t d = 0; d < rank; ++d) {
                // Dimensions are 1 to 4 in the first six trials and 1 to 7 afterwards, never 0;
                // empty tensors are covered by the refusal test.
                shape.push_back(1 + static_cast<int64_t>(g() % (trial < 6 ? 4 : 7)));
            }
            if (trial == 11) {
                // This has to come before the lengths are drawn, because their count and their
                // upper bound are both taken from shape.
                shape[0] = 40;  // many outer blocks: several sharder ranges
            }
            int seq = static_cast<int>(g() % rank);
            // Adds 1 to rank - 1 to seq modulo rank, so batch cannot equal seq. With rank 3, seq 2
            // and a draw of 1 the result is (2 + 1 + 1) % 3 = 1.
            int batch = static_cast<int>((seq + 1 + g() % (rank - 1)) % rank);
            std::vector<int64_t> lens;
            for (int64_t b = 0; b < shape[static_cast<size_t>(batch)]; ++b) {
                // The + 1 lets a length reach the full sequence dimension, so both 0 and a
                // complete reversal can occur.
                lens.push_back(static_cast<int64_t>(g() % (shape[static_cast<size_t>(seq)] + 1)));
            }
            auto x = Pattern(static_cast<size_t>(Count(shape)) * t.size, g());
            // The same data and lengths run with 32-bit and 64-bit lengths and must give the same
            // result.
            for (int32_t lenCode : {3, 9}) {
                SCOPED_TRACE("type " + std::to_string(t.code) + " trial " + std::to_string(trial));
                std::vector<uint8_t> y(x.size(), 0);
                ASSERT_EQ(RunReverse(t.code, shape, x, lenCode, lens, {static_cast<int64_t>(lens.size())}, y,
                                     [&](NodeDefWire &w) { w.AttrInt("seq_dim", seq).AttrInt("batch_dim", batch); }),
                          0u);
                auto want = ReverseReference(x, shape, seq, batch, lens, t.size);
                // The last byte of want is the spare one from Pattern, which the kernel has no
                // reason to write.
                ASSERT_TRUE(std::equal(want.begin(), want.end() - 1, y.begin()));
            }
        }
    }
}

TEST(ReverseSequence, RefusalsLeaveTheOutputUntouched)
{
    struct BadCase {
        const char *name;
        std::vector<int64_t> shape;
        int32_t lenCode;
        std::vector<int64_t> lens;
        std::vector<int64_t> lenShape;
        std::function<void(NodeDefWire &)> attrs;
        const char *message;
    };
    // The inner lambda captures seq and batch by value because it is called after dims has
    // returned.
    auto dims = [](int seq, int batch) {
        return [seq, batch](NodeDefWire &w) { w.AttrInt("seq_dim", seq).AttrInt("batch_dim", batch); };
    };
    // Missing attributes read as 0, so both dimensions become 0 and are refused for being equal; a
    // float seq_dim reads as 0 as well and meets batch_dim 0 in the same way. Length 5 is just one
    // above the dimension of 4, and in {1, -1} the second entry is the bad one, which is why that
    // message names index 1.
    const std::vector<BadCase> cases = {
        {"length beyond S", {2, 4}, 3, {5, 0}, {2}, dims(1, 0), "seq[0]: 5, shape[1]:4"},
        {"negative length", {2, 4}, 9, {1, -1}, {2}, dims(1, 0), "invalid seq_lengths value[1]"},
        {"no attributes", {2, 4}, 3, {1, 1}, {2}, [](NodeDefWire &) {}, "invalid batch_dim_: 0, seq_dim_: 0, x dims: 2"},
        {"seq_dim -1", {2, 4}, 3, {1, 1}, {2}, dims(-1, 0), "invalid batch_dim_: 0, seq_dim_: -1, x dims: 2"},
        {"float attribute reads as 0", {2, 4}, 3, {1, 1}, {2},
         [](NodeDefWire &w) { w.AttrFloat("seq_dim", 1.0f).AttrInt("batch_dim", 0); }, "invalid batch_dim_: 0, seq_dim_: 0"},
        {"rank 1", {4}, 3, {1}, {1}, dims(0, 0), "x dims: 1"},
        {"lengths of rank 2", {2, 4}, 3, {1, 1}, {2, 1}, dims(1, 0), "invalid seq_lengths shape size: 2"},
        {"int8 lengths", {2, 4}, 2, {1, 1}, {2}, dims(1, 0), "invalid type of seq_lengths: 2"},
        {"wrong length count", {2, 4}, 3, {1, 1, 1}, {3}, dims(1, 0), "seq_lengths_shape_[0] != x_shape.dim(0) size: 2"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The described 2 x 4 int32 tensor takes 32 of the 64 bytes, so the check of y also covers
        // the bytes behind it.
        std::vector<uint8_t> x(64, 1), y(64, 0xEE);
        EXPECT_EQ(RunReverse(3, c.shape, x, c.lenCode, c.lens, c.lenShape, y, c.attrs), 1u);
        EXPECT_TRUE(log.Has(c.message, 3)) << log.Dump();
        EXPECT_EQ(y, std::vector<uint8_t>(64, 0xEE));
    }
    // An element type without an instance ends with a status, nothing written.
    std::vector<uint8_t> x(64, 1), y(64, 0xEE);
    EXPECT_EQ(RunReverse(13, {2, 4}, x, 3, {1, 1}, {2}, y, dims(1, 0)), 1u);
    EXPECT_EQ(y[0], 0xEE);
    // A zero-sized dimension writes nothing and succeeds.
    EXPECT_EQ(RunReverse(3, {2, 0}, x, 3, {0, 0}, {2}, y, dims(1, 0)), 0u);
    EXPECT_EQ(y[0], 0xEE);
}

// ---- Pack ----

TEST(Pack, MatchesNumpyStackForEveryTypeAndAxis)
{
    std::mt19937 g(5);
    for (TypeSize t : kAllTypes) {
        for (const std::vector<int64_t> &shape : {std::vector<int64_t>{}, {3}, {2, 3}, {2, 1, 3}}) {
            const int64_t r = static_cast<int64_t>(shape.size());
            // The output has one dimension more than the inputs, so valid axes run from -(r + 1)
            // to r. Scalar inputs accept -1 and 0.
            for (int64_t axis = -(r + 1); axis <= r; ++axis) {
                const int64_t n = 3;
                const size_t each = static_cast<size_t>(Count(shape)) * t.size;
                std::vector<std::vector<uint8_t>> inputs;
                for (int64_t i = 0; i < n; ++i) {
                    // Each input gets its own seed, so inputs stacked in the wrong order show up
                    // as differing bytes.
                    inputs.push_back(Pattern(each, g()));
                }
                // Four marker bytes follow the stacked data; the first of them is checked after
                // the comparison.
                std::vector<uint8_t> out(each * n + 4, 0xEE);
                NodeDefWire w;
                w.Op("Pack");
                for (int64_t i = 0; i < n; ++i) {
                    w.Input(t.code, shape);
                }
                w.AttrInt("axis", axis);
                LaunchBlock block;
                for (auto &in : inputs) {
                    block.AddIoAddr(in.data());
                }
                block.AddIoAddr(out.data()).NodeDef(w.str());
                ASSERT_EQ(Entry("Pack")(block.Build()), 0u);
                // numpy.stack: output index (o, i, j) = input i at (o, j).
                const int64_t a = axis < 0 ? axis + r + 1 : axis;
                // outer multiplies the dimensions before the new axis and inner those from it on.
                // Shape {2, 3} with axis 1 gives outer 2 and inner 3; axis -1 becomes 2 and gives
                // outer 6 and inner 1. Scalars leave both at 1.
                int64_t outer = 1, inner = 1;
                for (int64_t d = 0; d < r; ++d) {
                    (d < a ? outer : inner) *= shape[static_cast<size_t>(d)];
                }
                for (int64_t o = 0; o < outer; ++o) {
                    for (int64_t i = 0; i < n; ++i) {
                        for (int64_t j = 0; j < inner; ++j) {
                            // With n = 3 and inner = 3, element (o 1, i 2, j 0) lands at (1 * 3 +
                            // 2) * 3 = 15 and comes from position 1 * 3 = 3 of input 2.
                            const size_t dst = static_cast<size_t>((o * n + i) * inner + j) * t.size;
                            const size_t src = static_cast<size_t>(o * inner + j) * t.size;
                            ASSERT_EQ(std::memcmp(&out[dst], &inputs[static_cast<size_t>(i)][src], t.size), 0)
                                << "type " << t.code << " rank " << r << " axis " << axis;
                        }
                    }
                }
                ASSERT_EQ(out[each * n], 0xEE);
            }
        }
    }
}

TEST(Pack, RefusalsAndEmptyCases)
{
    std::vector<float> a = {1, 2}, out(4, -1);
    // A null message marks a case that has to succeed, for which the log is not searched.
    struct PackCase {
        const char *name;
        int32_t code;
        std::vector<int64_t> shape;
        std::function<void(NodeDefWire &)> attrs;
        bool withInput;
        uint32_t status;
        const char *message;
    };
    // Inputs of rank 1 accept axes -2 to 1, so 2 and -3 lie one step outside. A float axis is read
    // as 0: the expected output 1 2 1 2 is the stack along axis 0, whereas axis 1 would interleave
    // to 1 1 2 2.
    const std::vector<PackCase> cases = {
        {"axis above the rank", 0, {2}, [](NodeDefWire &w) { w.AttrInt("axis", 2); }, true, 2, "Pack axis 2"},
        {"axis below -(r+1)", 0, {2}, [](NodeDefWire &w) { w.AttrInt("axis", -3); }, true, 2, "Pack axis -3"},
        {"float axis means 0", 0, {2}, [](NodeDefWire &w) { w.AttrFloat("axis", 1.0f); }, true, 0, nullptr},
        {"type 5", 5, {2}, [](NodeDefWire &) {}, true, 2, "Pack op don't support this input tensor types"},
        {"type 13", 13, {2}, [](NodeDefWire &) {}, true, 2, "Pack op don't support this input tensor types"},
        {"zero-sized input", 0, {0, 2}, [](NodeDefWire &) {}, true, 0, nullptr},
        {"no input description", 0, {2}, [](NodeDefWire &) {}, false, 2, "Pack needs an input description."},
    };
    for (const PackCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // out is shared by all cases, so it is reset to keep a successful case from hiding or
        // faking a write in the next.
        std::fill(out.begin(), out.end(), -1.0f);
        NodeDefWire w;
        w.Op("Pack");
        // Without this block the node describes no input although the three addresses below are
        // still handed over.
        if (c.withInput) {
            w.Input(c.code, c.shape).Input(c.code, c.shape);
        }
        c.attrs(w);
        LaunchBlock block;
        block.AddIoAddr(a.data()).AddIoAddr(a.data()).AddIoAddr(out.data()).NodeDef(w.str());
        EXPECT_EQ(Entry("Pack")(block.Build()), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(c.message, 3)) << log.Dump();
        }
        // The zero-sized case succeeds and still must leave out alone, so status 0 by itself does
        // not mean that data was written.
        if (c.status != 0 || Count(c.shape) == 0) {
            EXPECT_EQ(out[0], -1.0f);
        } else {
            EXPECT_EQ(out, (std::vector<float>{1, 2, 1, 2}));
        }
    }
    // Only the output address: nothing written.
    LaunchBlock onlyOut;
    onlyOut.AddIoAddr(out.data()).NodeDef(NodeDefWire().Op("Pack").Input(0, {2}).str());
    std::fill(out.begin(), out.end(), -1.0f);
    EXPECT_EQ(Entry("Pack")(onlyOut.Build()), 0u);
    EXPECT_EQ(out[0], -1.0f);
    // With no address at all the launch is refused, unlike the single-address launch above, which
    // succeeds without writing.
    LaunchBlock none;
    none.NodeDef(NodeDefWire().Op("Pack").Input(0, {2}).str());
    LogCapture log;
    EXPECT_EQ(Entry("Pack")(none.Build()), 2u);
    EXPECT_TRUE(log.Has("the number of input tensor is at least 1.", 3));
}

// ---- Padding ----

TEST(Padding, MatchesNumpyPadForEveryType)
{
    std::mt19937 g(9);
    for (TypeSize t : kAllTypes) {
        // The last dimension is 1 throughout because Padding refuses any other. {0, 1} has no
        // elements: the launch still succeeds and the marker check alone remains.
        for (const std::vector<int64_t> &shape :
             {std::vector<int64_t>{2, 3, 1}, {5, 1}, {40, 1}, {1, 1}, {0, 1}}) {
            // Pad 1 turns the kernel into a plain copy, while pad 4 puts three zero elements
            // behind each value.
            for (int64_t pad : {1, 4}) {
                SCOPED_TRACE("type " + std::to_string(t.code) + " pad " + std::to_string(pad));
                const size_t n = static_cast<size_t>(Count(shape));
                auto x = Pattern(n * t.size, g());
                std::vector<uint8_t> y(n * pad * t.size + 3, 0xEE);
                NodeDefWire w;
                w.Op("Padding").Input(t.code, shape).AttrInt("pad_dim_size", pad);
                LaunchBlock block;
                block.AddIoAddr(x.data()).AddIoAddr(y.data()).NodeDef(w.str());
                ASSERT_EQ(Entry("Padding")(block.Build()), 0u);
                // numpy.pad(x, [(0, 0)] * (r - 1) + [(0, pad - 1)]).
                for (size_t i = 0; i < n; ++i) {
                    // Each input element opens a group of pad slots, the rest of which are zero.
                    // With 2-byte elements and pad 4, element 1 starts at byte (1 * 4 + 0) * 2 = 8
                    // of y and comes from byte 2 of x.
                    for (int64_t j = 0; j < pad; ++j) {
                        for (size_t b = 0; b < t.size; ++b) {
                            const uint8_t want = j == 0 ? x[i * t.size + b] : 0;
                            ASSERT_EQ(y[(i * pad + j) * t.size + b], want);
                        }
                    }
                }
                // First of the three marker bytes behind the output. With an empty input it is
                // y[0].
                ASSERT_EQ(y[n * pad * t.size], 0xEE);
            }
        }
    }
}

TEST(Padding, Refusals)
{
    struct PadCase {
        const char *name;
        std::vector<int64_t> shape;
        std::function<void(NodeDefWire &)> attrs;
        int32_t code;
        const char *message;
    };
    // A missing, float or string pad_dim_size reads as 0, so these cases fail the same check for a
    // positive value as the negative one. The remaining rows pass a valid attribute, so the rank,
    // the last dimension or the type is their single wrong part.
    const std::vector<PadCase> cases = {
        {"missing pad_dim_size", {2, 1}, [](NodeDefWire &) {}, 3, "attr pad_dim_size must be positive, got value 0"},
        {"float pad_dim_size", {2, 1}, [](NodeDefWire &w) { w.AttrFloat("pad_dim_size", 2.0f); }, 3,
         "attr pad_dim_size must be positive, got value 0"},
        {"string pad_dim_size", {2, 1}, [](NodeDefWire &w) { w.AttrString("pad_dim_size", "2"); }, 3,
         "attr pad_dim_size must be positive, got value 0"},
        {"negative pad_dim_size", {2, 1}, [](NodeDefWire &w) { w.AttrInt("pad_dim_size", -2); }, 3,
         "attr pad_dim_size must be positive, got value -2"},
        {"rank 1", {5}, [](NodeDefWire &w) { w.AttrInt("pad_dim_size", 2); }, 3,
         "The rank of the x tensor should be at least 2, got value 1"},
        {"last dim 2", {4, 2}, [](NodeDefWire &w) { w.AttrInt("pad_dim_size", 2); }, 3,
         "The last dim of x tensor must be 1, got value 2."},
        {"type 5", {2, 1}, [](NodeDefWire &w) { w.AttrInt("pad_dim_size", 2); }, 5, "Padding don't support"},
    };
    for (const PadCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::vector<int64_t> x(8, 7), y(16, -1);
        NodeDefWire w;
        w.Op("Padding").Input(c.code, c.shape);
        c.attrs(w);
        LaunchBlock block;
        block.AddIoAddr(x.data()).AddIoAddr(y.data()).NodeDef(w.str());
        EXPECT_EQ(Entry("Padding")(block.Build()), 2u);
        EXPECT_TRUE(log.Has(c.message, 3)) << log.Dump();
        EXPECT_EQ(y, std::vector<int64_t>(16, -1));
    }
}

// ---- Unique and UniqueWithPad ----

template <typename T>
void UniqueReference(const std::vector<T> &x, std::vector<T> &y, std::vector<T> &idx)
{
    y.clear();
    idx.clear();
    // Maps each value to its position in y. Positions use T as well, since the launches below
    // describe idx with the same type code as x.
    std::map<T, T> position;
    for (T v : x) {
        // emplace leaves an existing entry alone, so a repeated value keeps its first position;
        // the size is read before the push and is therefore the new value's index. For 5 3 5 7 3,
        // y becomes 5 3 7 and idx 0 1 0 2 1.
        auto [it, added] = position.emplace(v, static_cast<T>(y.size()));
        if (added) {
            y.push_back(v);
        }
        idx.push_back(it->second);
    }
}

// Checks both entries on the same values. They share the reference and differ in how the unused
// tail of y is treated: Unique leaves it alone and reports the distinct count, UniqueWithPad fills
// it with the pad value.
template <typename T>
void CheckUnique(int32_t code, const std::vector<T> &x, const std::vector<int64_t> &shape)
{
    std::vector<T> wantY, wantIdx;
    UniqueReference(x, wantY, wantIdx);
    std::vector<T> in = x;
    in.push_back(0);
    const T sentinel = static_cast<T>(-99);
    {
        // Unique in an unknown-shape launch: the distinct count is written
        // back into y's shape record.
        std::vector<T> y(x.size() + 1, sentinel), idx(x.size() + 1, sentinel);
        NodeDefWire w;
        w.Op("Unique").Input(code, shape).Output(code, shape).Output(code, shape);
        LaunchBlock block;
        block.AddIoAddr(in.data()).AddIoAddr(y.data()).AddIoAddr(idx.data()).NodeDef(w.str());
        // Extension 0 carries the value 1 that marks the shape as unknown, extension 1 the input's
        // shape record and extension 2 one record each for y and idx. Both output records start
        // with the full input shape, the size needed when all values are distinct.
        block.AddExt(0, tolvane_testing::U32Record(1));
        block.AddExt(1, ShapeAndTypeRecords({shape}));
        block.AddExt(2, ShapeAndTypeRecords({shape, shape}));
        ASSERT_EQ(Entry("Unique")(block.Build()), 0u);
        EXPECT_EQ(std::vector<T>(y.begin(), y.begin() + wantY.size()), wantY);
        EXPECT_EQ(y[wantY.size()], sentinel) << "y behind the distinct values is left as it was";
        EXPECT_EQ(std::vector<T>(idx.begin(), idx.begin() + x.size()), wantIdx);
        // Sums to 96: 8 bytes ahead of each of the three entries, 4 bytes of data in the first and
        // 68 for the single record in the second. Another input record or another order of the
        // AddExt calls would move it.
        const size_t yRecord = 8 + 4 + 8 + 68 + 8;  // third entry's data
        EXPECT_EQ(block.DimsAt(yRecord)[0], static_cast<int64_t>(wantY.size()));
    }
    {
        std::vector<T> y(x.size() + 1, sentinel), idx(x.size() + 1, sentinel);
        // The pad value is a scalar tensor of its own, passed as the second address. It may also
        // occur in x, as in the random trials; idx is compared separately and tells the two apart.
        const T pad = static_cast<T>(-5);
        NodeDefWire w;
        w.Op("UniqueWithPad").Input(code, shape).Input(code, {}).Output(code, shape).Output(code, shape);
        LaunchBlock block;
        block.AddIoAddr(in.data()).AddIoAddr(&pad).AddIoAddr(y.data()).AddIoAddr(idx.data()).NodeDef(w.str());
        ASSERT_EQ(Entry("UniqueWithPad")(block.Build()), 0u);
        std::vector<T> padded = wantY;
        // For 5 3 5 7 3 this gives 5 3 7 -5 -5.
        padded.resize(x.size(), pad);
        EXPECT_EQ(std::vector<T>(y.begin(), y.begin() + x.size()), padded);
        EXPECT_EQ(y[x.size()], sentinel);
        EXPECT_EQ(std::vector<T>(idx.begin(), idx.begin() + x.size()), wantIdx);
    }
}

TEST(Unique, MatchesFirstAppearanceUnique)
{
    CheckUnique<int32_t>(3, {5, 3, 5, 7, 3}, {5});
    CheckUnique<int64_t>(9, {5, 3, 5, 7, 3}, {5});
    CheckUnique<int32_t>(3, {4, 4, 4, 4}, {2, 2});
    CheckUnique<int64_t>(9, {9, 8, 7, 6}, {4});
    // An empty shape describes a scalar, which counts as one element and so yields one distinct
    // value.
    CheckUnique<int32_t>(3, {42}, {});
    // Agreeing in the low 32 bits only: different values.
    CheckUnique<int64_t>(9, {1, (int64_t{1} << 32) + 1, 1, INT64_MIN, INT64_MIN}, {5});
    std::mt19937 g(3);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<int32_t> x32(static_cast<size_t>(1 + g() % 200));
        for (auto &v : x32) {
            // The modulus limits the number of distinct values: trial 0 yields nothing but -7,
            // while trial 19 draws from the 58 values -7 to 50.
            v = static_cast<int32_t>(g() % (1 + trial * 3)) - 7;
        }
        CheckUnique<int32_t>(3, x32, {static_cast<int64_t>(x32.size())});
        std::vector<int64_t> x64(x32.begin(), x32.end());
        for (auto &v : x64) {
            // The factor clears the low 40 bits, so values differ in their upper bits alone and
            // anything that looked at the low 32 bits would merge them all.
            v *= int64_t{1} << 40;
        }
        CheckUnique<int64_t>(9, x64, {static_cast<int64_t>(x64.size())});
    }
    // A million values, about a third of them distinct.
    std::vector<int64_t> big(1000000);
    for (auto &v : big) {
        // The cast comes before the multiplication, so the product is formed in 64 bits. The
        // results run from -1000000 to 2374692081, beyond the int32 range.
        v = static_cast<int64_t>(g() % 300000) * 7919 - 1000000;
    }
    CheckUnique<int64_t>(9, big, {static_cast<int64_t>(big.size())});
}

TEST(Unique, EmptyInputsAndRefusals)
{
    // A zero-sized input writes nothing; the unknown-shape write-back says 0.
    std::vector<int32_t> x = {1}, y = {-99}, idx = {-99};
    NodeDefWire w;
    w.Op("Unique").Input(3, {0}).Output(3, {0}).Output(3, {0});
    LaunchBlock block;
    block.AddIoAddr(x.data()).AddIoAddr(y.data()).AddIoAddr(idx.data()).NodeDef(w.str());
    block.AddExt(0, tolvane_testing::U32Record(1));
    block.AddExt(1, ShapeAndTypeRecords({{0}}));
    // y's record starts at 7 so that the write-back of 0 can be seen; starting at 0, the check
    // below would pass without any write.
    block.AddExt(2, ShapeAndTypeRecords({{7}, {0}}));
    ASSERT_EQ(Entry("Unique")(block.Build()), 0u);
    EXPECT_EQ(block.DimsAt(8 + 4 + 8 + 68 + 8)[0], 0);
    EXPECT_EQ(y[0], -99);

    struct BadCase {
        const char *name;
        const char *op;
        int32_t code;
        size_t ioCount;
        bool unknownWithoutRecords;
    };
    // Unique takes three addresses (x, y, idx) and UniqueWithPad four, with the pad value second;
    // the short cases pass one fewer.
    for (const BadCase &c : {BadCase{"int8", "Unique", 2, 3, false}, BadCase{"float", "UniqueWithPad", 0, 4, false},
                             BadCase{"too few addresses", "Unique", 3, 2, false},
                             BadCase{"too few addresses", "UniqueWithPad", 3, 3, false},
                             BadCase{"unknown shape without output records", "Unique", 3, 3, true}}) {
        SCOPED_TRACE(std::string(c.op) + " " + c.name);
        std::vector<int32_t> in = {1, 2}, out(4, -99);
        NodeDefWire d;
        d.Op(c.op).Input(c.code, {2});
        LaunchBlock b;
        for (size_t i = 0; i < c.ioCount; ++i) {
            // All addresses after the first point at out, so a write through any of the output
            // addresses disturbs the marker.
            b.AddIoAddr(i == 0 ? in.data() : out.data());
        }
        if (c.unknownWithoutRecords) {
            // Marks the shape as unknown but leaves out the records that the distinct count would
            // be written to.
            b.AddExt(0, tolvane_testing::U32Record(1));
        }
        b.NodeDef(d.str());
        EXPECT_EQ(Entry(c.op)(b.Build()), 2u);
        EXPECT_EQ(out, std::vector<int32_t>(4, -99));
    }
}

} // namespace
