// The sparse tensor's launch-tensor operations and EditDistance: goldens of
// a Python Levenshtein DP (registered_goldens.txt), the worked cases, every
// value type, agreement with the exported EditDistance, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "aicpu/cpu_kernel_utils.h"
#include "ctx_launch.h"
#include "goldens.h"
#include "sequence_loss/sparse_tensor.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

// The exported EditDistance entry, linked into this program.
extern "C" uint32_t EditDistance(void *param);

namespace {

using registered_test::CtxLaunch;
using registered_test::FromHex;
using registered_test::GoldenLines;
using registered_test::Ints;
using registered_test::Split;
using registered_test::ToHex;
using tolvane_testing::LogCapture;

// Checks how a sparse tensor validates its inputs and groups its index rows, then the edit
// distance kernel that is launched on such tensors. RunEdit sends a case through the registry and
// RunExported sends the same data through the exported entry, and both are held to the same golden
// bytes. The remaining tests cover value types, keys present on one side only, and launches that
// must fail with a given log line and leave the output alone. Index tensors use the int64 type
// code below except where a case spoils it.
constexpr int32_t kInt64 = 9;

// The tensor is given the caller's pointer, so the buffer has to stay alive while the tensor is in
// use. The const is cast away only because SetData takes a mutable pointer.
std::shared_ptr<aicpu::Tensor> MakeTensor(int32_t type, const std::vector<int64_t> &dims, const void *data)
{
    auto t = aicpu::CpuKernelUtils::CreateTensor();
    t->SetDataType(static_cast<aicpu::DataType>(type));
    t->GetTensorShape()->SetDimSizes(dims);
    t->SetData(const_cast<void *>(data));
    // CalcDataSizeByShape returns a signed value; a negative one is clamped to 0, since the cast
    // to uint64_t would turn it into a huge size.
    t->SetDataSize(static_cast<uint64_t>(std::max<int64_t>(t->CalcDataSizeByShape(), 0)));
    return t;
}

struct Groups {
    std::vector<std::vector<int64_t>> keys;
    std::vector<int64_t> lengths;
};

// Collects the groups in cursor order, so keys[i] and lengths[i] describe the same group. Equal
// keys met twice are stored twice, which is what the test on separated runs looks at.
Groups Walk(const aicpu::SparseGroupSet &set)
{
    Groups g;
    const aicpu::SparseGroupCursor end = set.End();
    for (aicpu::SparseGroupCursor it = set.Begin(); it != end; it.Next()) {
        g.keys.push_back((*it).Key());
        g.lengths.push_back((*it).Length());
    }
    return g;
}

// A group is a run of neighbouring rows that agree in the chosen columns; equal keys further apart
// are not merged. Rows (0,0), (1,0), (0,1) grouped on column 0 give keys 0, 1, 0 of length 1 each.
// With no column chosen all rows agree, which gives one group with an empty key.
TEST(SparseTensor, GroupsAreRunsOfEqualKeys)
{
    struct Case {
        const char *name;
        std::vector<int64_t> ixDims;
        std::vector<int64_t> ix;
        std::vector<int64_t> columns;
        std::vector<std::vector<int64_t>> keys;
        std::vector<int64_t> lengths;
    };
    const Case cases[] = {
        {"two runs on column 0", {4, 2}, {0, 0, 0, 1, 1, 0, 1, 2}, {0}, {{0}, {1}}, {2, 2}},
        {"separated equal keys", {3, 2}, {0, 0, 1, 0, 0, 1}, {0}, {{0}, {1}, {0}}, {1, 1, 1}},
        {"no grouped column: one group", {3, 2}, {0, 0, 1, 0, 0, 1}, {}, {{}}, {3}},
        {"rank 1: one column", {3}, {4, 4, 5}, {0}, {{4}, {5}}, {2, 1}},
        {"rank 0: no groups", {}, {7}, {0}, {}, {}},
    };
    for (const Case &c : cases) {
        // A rank 0 index tensor still gets one value and counts as one column, so creation
        // succeeds and only the walk comes out empty.
        const int64_t rows = c.ixDims.empty() ? 1 : c.ixDims[0];
        const int64_t columns = c.ixDims.size() == 2 ? c.ixDims[1] : 1;
        std::vector<float> vals(static_cast<size_t>(rows), 1.0f);
        auto ix = MakeTensor(kInt64, c.ixDims, c.ix.data());
        auto v = MakeTensor(0, {rows}, vals.data());
        aicpu::SparseTensor st;
        LogCapture quiet(3);
        // Shape and order need one entry per index column here. With two columns the order is {0,
        // 0}, which is no permutation and is accepted all the same.
        ASSERT_EQ(st.CreateSparseTensor(ix.get(), v.get(), std::vector<int64_t>(columns, 9),
                                        std::vector<int64_t>(columns, 0)),
                  0u)
            << c.name;
        EXPECT_EQ(st.dims(), columns) << c.name;
        const Groups g = Walk(st.GroupBy(c.columns));
        EXPECT_EQ(g.keys, c.keys) << c.name;
        EXPECT_EQ(g.lengths, c.lengths) << c.name;
    }
}

// Only column 0 exists out of the three requested. The bad ones are left out of the key, so rows
// (0,0), (0,1), (1,0) form the groups {0} and {1}, and ColumnsInRange reports that something was
// left out.
TEST(SparseTensor, OutOfRowColumnsAreFlaggedAndNeverRead)
{
    const std::vector<int64_t> ix = {0, 0, 0, 1, 1, 0};
    const float vals[3] = {};
    auto ixT = MakeTensor(kInt64, {3, 2}, ix.data());
    auto v = MakeTensor(0, {3}, vals);
    aicpu::SparseTensor st;
    LogCapture cap(2);
    ASSERT_EQ(st.CreateSparseTensor(ixT.get(), v.get(), {2, 2}, {0, 1}), 0u);
    const aicpu::SparseGroupSet set = st.GroupBy({0, 5, -1});
    // The text has to match the logged line letter by letter, including its spelling. It compares
    // the 3 requested columns with the tensor's 2.
    EXPECT_TRUE(cap.Has("grop_ix.size:3 > dims_:2", 2));
    EXPECT_FALSE(set.ColumnsInRange());
    const Groups g = Walk(set);
    EXPECT_EQ(g.keys, (std::vector<std::vector<int64_t>>{{0}, {1}}));
}

// A refused creation returns 2, unlike the status 1 of a refused kernel launch, and leaves dims()
// at 0.
TEST(SparseTensor, CreateRefusals)
{
    const std::vector<int64_t> ix(12, 0);
    const float vals[4] = {};
    auto ix43 = MakeTensor(kInt64, {4, 3}, ix.data());
    auto ix222 = MakeTensor(kInt64, {2, 2, 3}, ix.data());
    auto v4 = MakeTensor(0, {4}, vals);
    auto v3 = MakeTensor(0, {3}, vals);
    auto noData = MakeTensor(kInt64, {4, 3}, nullptr);
    auto shortIx = MakeTensor(kInt64, {4, 3}, ix.data());
    // The shape needs 4 x 3 int64 entries, or 96 bytes; 88 bytes hold only 11 of them.
    shortIx->SetDataSize(88);
    struct Case {
        const char *name;
        aicpu::Tensor *ix;
        aicpu::Tensor *vals;
        std::vector<int64_t> shape;
        std::vector<int64_t> order;
        const char *logged;
    };
    // Where both the order and the shape have the wrong length, the order is the one reported, so
    // that case fixes the sequence of the two checks.
    const Case cases[] = {
        {"null ix", nullptr, v4.get(), {1, 1, 1}, {0, 1, 2}, "ix is nullptr."},
        {"ix without data", noData.get(), v4.get(), {1, 1, 1}, {0, 1, 2}, "ix is nullptr."},
        {"null vals", ix43.get(), nullptr, {1, 1, 1}, {0, 1, 2}, "vals is nullptr."},
        {"rank 3", ix222.get(), v4.get(), {1, 1, 1}, {0, 1, 2},
         "index tensor dim size less than 2 or equal to 2, got size=3."},
        {"row counts differ", ix43.get(), v3.get(), {1, 1, 1}, {0, 1, 2}, "ix dim_size_0: 4 != vals dim_size_0: 3"},
        {"order before shape", ix43.get(), v4.get(), {1, 1}, {0, 1}, "orderSize :2 != dims: 3"},
        {"shape length", ix43.get(), v4.get(), {1, 1}, {0, 1, 2}, "shapeSize :2 != dims: 3"},
        {"index data shorter than its shape", shortIx.get(), v4.get(), {1, 1, 1}, {0, 1, 2},
         "ix holds 88 bytes, fewer than its 4 x 3 entries."},
    };
    for (const Case &c : cases) {
        aicpu::SparseTensor st;
        LogCapture cap(3);
        EXPECT_EQ(st.CreateSparseTensor(c.ix, c.vals, c.shape, c.order), 2u) << c.name;
        EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
        EXPECT_EQ(st.dims(), 0) << c.name;
    }
}

// One EditDistance launch over int64 index rows.
struct EditCase {
    std::vector<int64_t> hypIx;  // rows of R columns, flattened
    std::vector<int64_t> truthIx;
    // Number of index columns: the batch coordinates followed by one position within the sequence.
    int64_t r;
    // One extent per batch coordinate, so a case that fits the kernel has r - 1 entries here.
    std::vector<int64_t> outDims;
};

// Inputs go in as hypothesis indices, values and dense shape, then the same three for the truth.
// The index vectors must hold r entries per value, and out must have room for the product of
// outDims, since both sizes are only declared to the kernel and not checked here.
template <typename T>
uint32_t RunEdit(const EditCase &c, const std::vector<T> &hypVals, const std::vector<T> &truthVals, int32_t code,
                 bool normalize, std::vector<float> &out, CtxLaunch *base = nullptr)
{
    const auto nh = static_cast<int64_t>(hypVals.size());
    const auto nt = static_cast<int64_t>(truthVals.size());
    // Only the first r entries are declared in the tensor's dims, so r may be at most 5.
    static const std::vector<int64_t> kShape = {100, 100, 100, 100, 100};
    CtxLaunch l("EditDistance");
    CtxLaunch &launch = base == nullptr ? l : *base;
    launch.In(kInt64, {nh, c.r}, c.hypIx.data())
        .In(code, {nh}, hypVals.data())
        .In(kInt64, {c.r}, kShape.data())
        .In(kInt64, {nt, c.r}, c.truthIx.data())
        .In(code, {nt}, truthVals.data())
        .In(kInt64, {c.r}, kShape.data())
        .Out(0, c.outDims, out.data());
    // CtxLaunch has setters for integer, float and string attributes but none for a boolean, so
    // this one is added through Node().
    auto attr = aicpu::CpuKernelUtils::CreateAttrValue();
    attr->SetBool(normalize);
    launch.Node().AddAttrs("normalize", attr.get());
    return launch.Run();
}

// The exported entry on the same data.
uint32_t RunExported(const EditCase &c, const std::vector<int32_t> &hypVals, const std::vector<int32_t> &truthVals,
                     bool normalize, std::vector<float> &out)
{
    const auto nh = static_cast<int64_t>(hypVals.size());
    const auto nt = static_cast<int64_t>(truthVals.size());
    const std::vector<int64_t> shape(static_cast<size_t>(c.r), 100);
    // The addresses must come in the same sequence as the Input and Output entries of the node
    // description: six inputs, then the output. The values are int32 throughout, hence the fixed
    // type code 3.
    tolvane_testing::LaunchBlock b;
    b.AddIoAddr(c.hypIx.data())
        .AddIoAddr(hypVals.data())
        .AddIoAddr(shape.data())
        .AddIoAddr(c.truthIx.data())
        .AddIoAddr(truthVals.data())
        .AddIoAddr(shape.data())
        .AddIoAddr(out.data())
        .NodeDef(tolvane_testing::NodeDefWire()
                     .Op("EditDistance")
                     .Input(kInt64, {nh, c.r})
                     .Input(3, {nh})
                     .Input(kInt64, {c.r})
                     .Input(kInt64, {nt, c.r})
                     .Input(3, {nt})
                     .Input(kInt64, {c.r})
                     .Output(0, c.outDims)
                     .AttrBool("normalize", normalize)
                     .str());
    // The block and the local shape vector stay in scope until the call returns, so the addresses
    // passed in remain valid while the entry runs.
    return EditDistance(b.Build());
}

// Splits the text at semicolons and appends the numbers of each row, so rows (0,0) and (0,1)
// become 0, 0, 0, 1. The row boundaries are lost; the column count r is needed to find them again.
std::vector<int64_t> Rows(const std::string &s)
{
    std::vector<int64_t> out;
    for (const std::string &row : Split(s, ';')) {
        for (int64_t v : Ints(row)) {
            out.push_back(v);
        }
    }
    return out;
}

TEST(EditDistance, MatchesTheLevenshteinDpAndTheExportedKernel)
{
    const auto lines = GoldenLines("edit");
    ASSERT_FALSE(lines.empty());
    LogCapture quiet(3);
    for (const auto &f : lines) {
        const bool normalize = f[1] == "1";
        EditCase c;
        c.outDims = Ints(f[2]);
        // The column count follows from the batch rank: output dims of 2 x 3 mean two batch
        // coordinates plus the position, so r is 3.
        c.r = static_cast<int64_t>(c.outDims.size()) + 1;
        c.hypIx = Rows(f[3]);
        const std::vector<int64_t> hv = Ints(f[4]);
        c.truthIx = Rows(f[5]);
        const std::vector<int64_t> tv = Ints(f[6]);
        const std::vector<int32_t> hyp(hv.begin(), hv.end());
        const std::vector<int32_t> truth(tv.begin(), tv.end());
        // The golden output is stored as float bytes, so 24 decoded bytes stand for 6 distances.
        const size_t n = FromHex(f[7]).size() / sizeof(float);
        std::vector<float> out(n, -1.0f);
        ASSERT_EQ(RunEdit<int32_t>(c, hyp, truth, 3, normalize, out), 0u) << f[2] << " " << f[3];
        // Comparing hex instead of floats demands bit-exact results, which also tells apart values
        // that compare equal, such as +0 and -0.
        EXPECT_EQ(ToHex(out.data(), n * sizeof(float)), f[7]) << "batch " << f[2] << " normalize " << f[1];
        // The exported entry gets a buffer of its own filled with -1, which is no distance, so it
        // cannot pass on results left by the registry launch.
        std::vector<float> exported(n, -1.0f);
        ASSERT_EQ(RunExported(c, hyp, truth, normalize, exported), 0u);
        EXPECT_EQ(ToHex(exported.data(), n * sizeof(float)), f[7]) << "exported, batch " << f[2];
    }
}

// The sequences 1, 2, 3 and 1, 2, 4 differ by one substitution, so the distance is 1, and 1/3 once
// divided by the truth length. Comparing the truth with itself then gives 0. The three launches
// share one output element but expect different values, so each has to write it.
template <typename T>
void CheckType(int32_t code)
{
    const EditCase c = {{0, 0, 0, 1, 0, 2}, {0, 0, 0, 1, 0, 2}, 2, {1}};
    const std::vector<T> hyp = {T(1), T(2), T(3)};
    const std::vector<T> truth = {T(1), T(2), T(4)};
    std::vector<float> out(1, -1.0f);
    // A fatal failure leaves only this function, so the calls for the remaining types still run.
    ASSERT_EQ(RunEdit<T>(c, hyp, truth, code, false, out), 0u) << code;
    EXPECT_EQ(out[0], 1.0f) << code;
    ASSERT_EQ(RunEdit<T>(c, hyp, truth, code, true, out), 0u) << code;
    EXPECT_EQ(out[0], 1.0f / 3.0f) << code;
    ASSERT_EQ(RunEdit<T>(c, truth, truth, code, true, out), 0u) << code;
    EXPECT_EQ(out[0], 0.0f) << code;
}

// The code given must describe T, because the kernel reads the values by that code alone. Booleans
// are absent since the kernel refuses them, as the refusal table shows.
TEST(EditDistance, EveryValueType)
{
    LogCapture quiet(3);
    CheckType<float>(0);
    CheckType<Eigen::half>(1);
    CheckType<int8_t>(2);
    CheckType<int32_t>(3);
    CheckType<uint8_t>(4);
    CheckType<int16_t>(6);
    CheckType<uint16_t>(7);
    CheckType<uint32_t>(8);
    CheckType<int64_t>(9);
    CheckType<uint64_t>(10);
    CheckType<double>(11);
}

// Key 0 exists only in the hypothesis, with 2 values, and key 1 only in the truth, with 4, so
// their distances are those lengths. Key 2 compares 7 with 8 and gives 1. Key 3 is on neither
// side, and its element must be written as 0 and not left at -1.
TEST(EditDistance, OneSidedAndSignedZeroCases)
{
    LogCapture quiet(3);
    // Hypothesis keys [0], [2]; truth keys [1], [2].
    const EditCase c = {{0, 0, 0, 1, 2, 0}, {1, 0, 1, 1, 1, 2, 1, 3, 2, 0}, 2, {4}};
    const std::vector<int32_t> hyp = {5, 6, 7};
    const std::vector<int32_t> truth = {1, 2, 3, 4, 8};
    std::vector<float> out(4, -1.0f);
    ASSERT_EQ(RunEdit<int32_t>(c, hyp, truth, 3, false, out), 0u);
    EXPECT_EQ(out, (std::vector<float>{2.0f, 4.0f, 1.0f, 0.0f}));
    ASSERT_EQ(RunEdit<int32_t>(c, hyp, truth, 3, true, out), 0u);
    // Normalizing divides by the truth length. Key 0 has no truth, so its 2 edits become infinity;
    // key 1 gives 4/4 and key 2 gives 1/1. Key 3 stays 0.
    EXPECT_EQ(out, (std::vector<float>{std::numeric_limits<float>::infinity(), 1.0f, 1.0f, 0.0f}));
    // Half +0 and -0 are equal.
    const EditCase z = {{0, 0, 0, 1}, {0, 0, 0, 1}, 2, {1}};
    const std::vector<Eigen::half> pz = {Eigen::half(0.0f), Eigen::half(1.0f)};
    // Half -0 has its sign bit set and +0 does not, so comparing bits would count one substitution
    // here and the result would be 1 instead of 0.
    const std::vector<Eigen::half> nz = {Eigen::half(-0.0f), Eigen::half(1.0f)};
    std::vector<float> one(1, -1.0f);
    ASSERT_EQ(RunEdit<Eigen::half>(z, pz, nz, 1, false, one), 0u);
    EXPECT_EQ(one[0], 0.0f);
}

TEST(EditDistance, Refusals)
{
    const std::vector<int64_t> ix2 = {0, 0, 0, 1};
    // Two rows of three columns: batch coordinates (0,0) for both, then positions 0 and 1.
    const std::vector<int64_t> ix3 = {0, 0, 0, 0, 0, 1};
    // The second row has batch key 7, beyond an output of 2 elements.
    const std::vector<int64_t> far = {0, 0, 7, 1};
    const std::vector<int32_t> ix32 = {0, 0, 0, 1};
    const std::vector<int32_t> v = {1, 2};
    const std::vector<uint8_t> b = {1, 0};
    const std::vector<int64_t> shape2 = {1, 5};
    const std::vector<int64_t> shape3 = {1, 1, 5};
    std::vector<float> out(2, -1.0f);
    struct Case {
        const char *name;
        // Each case is a function that fills an empty launch, so a case can leave out the
        // attribute, inputs or the output altogether. The functions capture the buffers above by
        // reference and must run before those go out of scope.
        std::function<void(CtxLaunch &)> build;
        const char *logged;
    };
    // Adds six inputs that match each other, with only the value type, the values and the
    // hypothesis indices left to the case. Hypothesis and truth share the same values, and the
    // truth indices are fixed to ix2.
    auto inputs = [&](CtxLaunch &l, int32_t type, const void *vals, const std::vector<int64_t> &hypIx,
                      std::vector<int64_t> hypDims) {
        l.In(kInt64, hypDims, hypIx.data())
            .In(type, {2}, vals)
            .In(kInt64, {2}, shape2.data())
            .In(kInt64, {2, 2}, ix2.data())
            .In(type, {2}, vals)
            .In(kInt64, {2}, shape2.data());
    };
    auto flag = [](CtxLaunch &l) {
        auto a = aicpu::CpuKernelUtils::CreateAttrValue();
        a->SetBool(false);
        l.Node().AddAttrs("normalize", a.get());
    };
    const Case cases[] = {
        {"no normalize",
         [&](CtxLaunch &l) {
             // The launch is complete except for the attribute, so the refusal cannot come from
             // the tensors.
             inputs(l, 3, v.data(), ix2, {2, 2});
             l.Out(0, {2}, out.data());
         },
         "get attr:normalize failed."},
        {"boolean values",
         [&](CtxLaunch &l) {
             flag(l);
             inputs(l, 12, b.data(), ix2, {2, 2});
             l.Out(0, {2}, out.data());
         },
         "EditDistanceKorvCpuKernel op don't support input tensor types: DT_BOOL"},
        {"missing input 5",
         [&](CtxLaunch &l) {
             // Only inputs 0 and 1 are added, so index 2 is the first one found absent and is the
             // one named in the message.
             flag(l);
             l.In(kInt64, {2, 2}, ix2.data()).In(3, {2}, v.data());
         },
         "EditDistanceKorvCpuKernel::GetInputAndCheck: get input tensor[2] failed"},
        {"empty input",
         [&](CtxLaunch &l) {
             flag(l);
             // Input 2 has a data pointer but dims of {0}; having no elements is enough for it to
             // be illegal.
             l.In(kInt64, {2, 2}, ix2.data())
                 .In(3, {2}, v.data())
                 .In(kInt64, {0}, shape2.data())
                 .In(kInt64, {2, 2}, ix2.data())
                 .In(3, {2}, v.data())
                 .In(kInt64, {2}, shape2.data())
                 .Out(0, {2}, out.data());
         },
         "EditDistanceKorvCpuKernel::GetInputAndCheck: illegal input tensor[2]"},
        {"empty output",
         [&](CtxLaunch &l) {
             flag(l);
             inputs(l, 3, v.data(), ix2, {2, 2});
             l.Out(0, {0}, out.data());
         },
         "EditDistanceKorvCpuKernel::GetInputAndCheck: illegal output tensor[0]"},
        {"hypothesis columns differ from the truth shape",
         [&](CtxLaunch &l) {
             flag(l);
             // The hypothesis is consistent in itself, with three index columns and a dense shape
             // of three entries. The truth shape has two, and 2 is the order length that the
             // message sets against the hypothesis's 3 columns.
             l.In(kInt64, {2, 3}, ix3.data())
                 .In(3, {2}, v.data())
                 .In(kInt64, {3}, shape3.data())
                 .In(kInt64, {2, 2}, ix2.data())
                 .In(3, {2}, v.data())
                 .In(kInt64, {2}, shape2.data())
                 .Out(0, {2}, out.data());
         },
         "orderSize :2 != dims: 3"},
        {"key outside output 0",
         [&](CtxLaunch &l) {
             flag(l);
             // Row (7, 1) comes after the valid row (0, 0), yet the output must stay at -1
             // throughout, so nothing may be stored for key 0 before key 7 is refused.
             inputs(l, 3, v.data(), far, {2, 2});
             l.Out(0, {2}, out.data());
         },
         "a key lies outside output 0."},
        {"output rank below the batch rank",
         [&](CtxLaunch &l) {
             flag(l);
             // Three index columns leave two batch coordinates, which an output of rank 1 has no
             // room for.
             l.In(kInt64, {2, 3}, ix3.data())
                 .In(3, {2}, v.data())
                 .In(kInt64, {3}, shape3.data())
                 .In(kInt64, {2, 3}, ix3.data())
                 .In(3, {2}, v.data())
                 .In(kInt64, {3}, shape3.data())
                 .Out(0, {2}, out.data());
         },
         "output of rank 1 cannot hold keys of 2 batch coordinates."},
        {"dense shape without data",
         [&](CtxLaunch &l) {
             flag(l);
             // Input 2 has the right dims and only its data is null, which separates this case
             // from the empty input above.
             l.In(kInt64, {2, 2}, ix2.data())
                 .In(3, {2}, v.data())
                 .In(kInt64, {2}, nullptr)
                 .In(kInt64, {2, 2}, ix2.data())
                 .In(3, {2}, v.data())
                 .In(kInt64, {2}, shape2.data())
                 .Out(0, {2}, out.data());
         },
         "dense shape input[2] must hold 2 int64 values."},
        {"int32 indices",
         [&](CtxLaunch &l) {
             flag(l);
             // Only the hypothesis indices are int32; the buffer is really int32 as well, so the
             // type is the one thing wrong.
             l.In(3, {2, 2}, ix32.data())
                 .In(3, {2}, v.data())
                 .In(kInt64, {2}, shape2.data())
                 .In(kInt64, {2, 2}, ix2.data())
                 .In(3, {2}, v.data())
                 .In(kInt64, {2}, shape2.data())
                 .Out(0, {2}, out.data());
         },
         "indices must be int64, both values of one type and the output float."},
        {"int32 output",
         [&](CtxLaunch &l) {
             flag(l);
             inputs(l, 3, v.data(), ix2, {2, 2});
             l.Out(3, {2}, out.data());
         },
         "indices must be int64, both values of one type and the output float."},
    };
    for (const Case &c : cases) {
        CtxLaunch l("EditDistance");
        c.build(l);
        // The capture starts after the launch is built, so the expected line has to come from Run.
        LogCapture cap(3);
        EXPECT_EQ(l.Run(), 1u) << c.name;
        EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
    }
    // The cases that supply an output point it at this vector, so one check after the loop covers
    // them together.
    EXPECT_EQ(out, (std::vector<float>{-1.0f, -1.0f})) << "a refused launch wrote output 0";
}

} // namespace
