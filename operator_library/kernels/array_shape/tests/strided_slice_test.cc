// StridedSlice and StridedSliceGrad through their exported entries: the
// worked examples, thousands of numpy-generated slice parameter sets (the gather
// and its adjoint scatter), and hostile slice parameter sets.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <random>
#include <sstream>

#include "kernel_loader.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using array_shape_test::Addr;
using array_shape_test::Entry;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

// Launches StridedSlice on tensors whose values are their own positions, so each output value
// names the element it was read from. The same positions say where StridedSliceGrad has to put its
// gradient, which lets one golden list check both directions. A Spec travels through AddSpec into
// node attributes, and RunSlice and RunGrad build the buffers and the launch around it. Both fill
// the output with -777 first, so a refused launch can be told from one that wrote. Golden lines
// and hand-written tables check values, while the random test at the end checks the status alone.
struct Spec {
    std::vector<int64_t> shape;
    std::vector<int64_t> begin, end, strides;
    int64_t masks[5] = {0, 0, 0, 0, 0};
};

// With lists false, just the masks are added: the tensor form of the gradient passes begin, end
// and strides as inputs, but takes the masks as attributes all the same.
void AddSpec(NodeDefWire &w, const Spec &s, bool lists = true)
{
    if (lists) {
        w.AttrListInt("begin", s.begin).AttrListInt("end", s.end).AttrListInt("strides", s.strides);
    }
    // This order gives masks[i] its meaning, so the table initializers and the mask field of the
    // golden file have to follow it.
    const char *names[5] = {"begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask"};
    for (int i = 0; i < 5; ++i) {
        // A zero mask is left out, so these launches also depend on a missing mask attribute
        // acting as 0.
        if (s.masks[i] != 0) {
            w.AttrInt(names[i], s.masks[i]);
        }
    }
}

// An empty shape counts as 1 and a zero dimension gives 0, which is why the run helpers round
// their output buffers up to one element.
int64_t Count(const std::vector<int64_t> &dims)
{
    int64_t n = 1;
    for (int64_t d : dims) {
        n *= d;
    }
    return n;
}

// Runs StridedSlice on x = 0..N-1 (int32); returns the status and fills out.
uint32_t RunSlice(const Spec &s, const std::vector<int64_t> &outShape, std::vector<int32_t> &out,
                  int32_t sentinel = -777)
{
    std::vector<int32_t> x(static_cast<size_t>(Count(s.shape)));
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<int32_t>(i);
    }
    // At least one element is kept even for an empty output, so callers can look at out[0] after a
    // refusal.
    out.assign(static_cast<size_t>(std::max<int64_t>(Count(outShape), 1)), sentinel);
    NodeDefWire w;
    w.Op("StridedSlice").Input(3, s.shape).Output(3, outShape);
    AddSpec(w, s);
    LaunchBlock block;
    block.AddIoAddr(x.data()).AddIoAddr(out.data()).NodeDef(w.str());
    return Entry("StridedSlice")(block.Build());
}

// Runs StridedSliceGrad with dy = 1..M in the attribute form (or the tensor
// form), output of the sliced shape.
uint32_t RunGrad(const Spec &s, const std::vector<int64_t> &dyShape, std::vector<int32_t> &out, bool tensorForm,
                 int32_t sentinel = -777)
{
    std::vector<int32_t> dy(static_cast<size_t>(std::max<int64_t>(Count(dyShape), 1)));
    for (size_t i = 0; i < dy.size(); ++i) {
        // Counting starts at 1 so that a gradient value can be told from the zeros around it.
        dy[i] = static_cast<int32_t>(i + 1);
    }
    out.assign(static_cast<size_t>(std::max<int64_t>(Count(s.shape), 1)), sentinel);
    NodeDefWire w;
    w.Op("StridedSliceGrad").Input(3, dyShape);
    LaunchBlock block;
    block.AddIoAddr(dy.data());
    std::vector<std::vector<int32_t>> lists;
    if (tensorForm) {
        // The order shape, begin, end, strides fixes inputs 1 to 4 behind dy. Each description is
        // added in the same pass with the list's own length, without the extra 0.
        for (const auto *l : {&s.shape, &s.begin, &s.end, &s.strides}) {
            lists.emplace_back(l->begin(), l->end());
            lists.back().push_back(0);  // never empty storage
            w.Input(3, {static_cast<int64_t>(l->size())});
        }
        // Addresses are taken in a second pass, when the lists are complete and no push_back can
        // move their storage any more.
        for (auto &l : lists) {
            block.AddIoAddr(l.data());
        }
        AddSpec(w, s, false);
    } else {
        // In this form dy is the only input, and the shape to fill arrives as the attribute
        // shapex.
        w.AttrListInt("shapex", s.shape);
        AddSpec(w, s);
    }
    // The output comes last among both descriptions and addresses, in either form.
    w.Output(3, s.shape);
    block.AddIoAddr(out.data()).NodeDef(w.str());
    return Entry("StridedSliceGrad")(block.Build());
}

// Reads blank-separated integers up to the first thing that is not a number. An empty field gives
// an empty list, which as a shape means rank 0.
std::vector<int64_t> Ints(const std::string &field)
{
    std::istringstream in(field);
    std::vector<int64_t> v;
    int64_t x;
    while (in >> x) {
        v.push_back(x);
    }
    return v;
}

// One line of the golden file. values holds the positions gathered from an input counting up from
// 0, and line keeps the text for failure messages.
struct Golden {
    Spec spec;
    bool ok;
    std::vector<int64_t> outShape;
    std::vector<int64_t> values;
    std::string line;
};

std::vector<Golden> LoadGoldens()
{
    std::vector<Golden> cases;
    std::ifstream in(SLICE_GOLDENS);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t pos = 0;
        while (true) {
            // The separator includes its blanks, so an empty field shows up as two blanks between
            // bars: the next search matches right at pos and yields an empty string.
            size_t next = line.find(" | ", pos);
            f.push_back(line.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
            if (next == std::string::npos) {
                break;
            }
            pos = next + 3;
        }
        // A line with the wrong number of fields fails the test but does not stop the reading, so
        // several bad lines are reported in one run.
        if (f.size() != 8) {
            ADD_FAILURE() << "bad golden line: " << line;
            continue;
        }
        Golden g;
        g.spec.shape = Ints(f[0]);
        g.spec.begin = Ints(f[1]);
        g.spec.end = Ints(f[2]);
        g.spec.strides = Ints(f[3]);
        // The field has to hold five numbers, in the order of the names in AddSpec.
        auto m = Ints(f[4]);
        for (int i = 0; i < 5; ++i) {
            g.spec.masks[i] = m[static_cast<size_t>(i)];
        }
        g.ok = f[5] == "ok";
        g.outShape = Ints(f[6]);
        g.values = Ints(f[7]);
        g.line = line;
        cases.push_back(g);
    }
    return cases;
}

TEST(StridedSliceGolden, GatherMatchesNumpyIndexing)
{
    auto cases = LoadGoldens();
    // Catches a golden file that is missing or cut short; otherwise the loop would pass with
    // nothing to compare.
    ASSERT_GE(cases.size(), 5000u);
    for (const Golden &g : cases) {
        std::vector<int32_t> out;
        const bool empty = g.ok && Count(g.outShape) == 0;
        // A refused line has no meaningful output shape, so a one-element output is described
        // instead.
        const uint32_t st = RunSlice(g.spec, g.ok ? g.outShape : std::vector<int64_t>{1}, out);
        if (!g.ok || empty) {
            // Refused slice parameter sets and empty outputs: status 2, output untouched.
            ASSERT_EQ(st, 2u) << g.line;
            ASSERT_EQ(out[0], -777) << g.line;
            continue;
        }
        ASSERT_EQ(st, 0u) << g.line;
        std::vector<int32_t> want(g.values.begin(), g.values.end());
        ASSERT_EQ(out, want) << g.line;
    }
}

TEST(StridedSliceGolden, GradIsTheAdjointOfTheGather)
{
    auto cases = LoadGoldens();
    size_t n = 0;
    for (const Golden &g : cases) {
        // Every third line, starting with the first, takes the tensor form; refused lines count
        // too, so both forms meet refusals as well as results.
        const bool tensorForm = (n++ % 3) == 0;
        std::vector<int32_t> out;
        const std::vector<int64_t> dyShape = g.ok ? g.outShape : std::vector<int64_t>{1};
        const uint32_t st = RunGrad(g.spec, dyShape, out, tensorForm);
        // The condition differs from the gather test: an empty slice of a non-empty shape is
        // accepted here and gives all zeros, while a shape without elements is refused.
        if (!g.ok || Count(g.spec.shape) == 0) {
            ASSERT_EQ(st, 2u) << g.line;
            ASSERT_EQ(out[0], -777) << g.line;
            continue;
        }
        ASSERT_EQ(st, 0u) << g.line;
        // numpy: z = zeros(shape); z[index] = dy. The gathered positions of
        // arange are exactly where dy lands.
        std::vector<int32_t> want(static_cast<size_t>(Count(g.spec.shape)), 0);
        for (size_t t = 0; t < g.values.size(); ++t) {
            // For shape {5} with begin 1, end 4 and stride 2 the values are 1 and 3, so the
            // expected result is 0 1 0 2 0.
            want[static_cast<size_t>(g.values[t])] = static_cast<int32_t>(t + 1);
        }
        ASSERT_EQ(out, want) << g.line << (tensorForm ? " (tensor form)" : "");
    }
}

// outShape is given apart from spec because the two may disagree. The described output decides how
// much is written: a slice 1 2 fills five elements as 1 2 1 2 1, and a shorter output receives a
// prefix. out is read just for status 0.
struct SliceCase {
    const char *name;
    Spec spec;
    std::vector<int64_t> outShape;
    uint32_t status;
    std::vector<int32_t> out;  // x is 0..N-1
};

TEST(StridedSlice, WorkedExamplesAndHostileSpecifications)
{
    const int64_t kMax = INT32_MAX;
    const int64_t kMin = INT32_MIN;
    // Begin -1 in a dimension of 5 means element 4. A begin of -7 gives -2 and starts at element
    // 0; the end -8 lies before it, so the stride -1 yields that one element. In the ellipsis case
    // on {2, 2, 3}, bit 0 covers the first two dimensions, bit 1 adds a dimension of 1, and the
    // third entry takes the first element of each row: 0, 3, 6, 9. Ellipsis mask 3 sets two bits
    // and is refused.
    const std::vector<SliceCase> cases = {
        {"range", {{5}, {1}, {3}, {1}, {}}, {2}, 0, {1, 2}},
        {"full reverse by masks", {{5}, {0}, {0}, {-1}, {1, 1, 0, 0, 0}}, {5}, 0, {4, 3, 2, 1, 0}},
        {"negative begin and end", {{5}, {-1}, {-3}, {-1}, {}}, {2}, 0, {4, 3}},
        {"shrink row", {{3, 4}, {1}, {2}, {1}, {0, 0, 0, 0, 1}}, {4}, 0, {4, 5, 6, 7}},
        {"two strided dims", {{3, 4}, {0, 1}, {3, 4}, {2, 2}, {}}, {2, 2}, 0, {1, 3, 9, 11}},
        {"new axis changes nothing", {{3, 4}, {0, 0, 1}, {0, 3, 4}, {1, 2, 2}, {0, 0, 0, 1, 0}}, {1, 2, 2}, 0,
         {1, 3, 9, 11}},
        {"no lists: whole input", {{2, 2}, {}, {}, {}, {}}, {2, 2}, 0, {0, 1, 2, 3}},
        {"output larger than slice repeats", {{5}, {1}, {3}, {1}, {}}, {5}, 0, {1, 2, 1, 2, 1}},
        {"output smaller than slice: prefix", {{5}, {0}, {5}, {1}, {}}, {3}, 0, {0, 1, 2}},
        {"output with a zero dim", {{5}, {1}, {3}, {1}, {}}, {0}, 2, {}},
        {"rank 0 input", {{}, {}, {}, {}, {}}, {1}, 2, {}},
        {"shrink begin -1", {{5}, {-1}, {0}, {1}, {0, 0, 0, 0, 1}}, {1}, 0, {4}},
        {"shrink begin 5 refused", {{5}, {5}, {6}, {1}, {0, 0, 0, 0, 1}}, {1}, 2, {}},
        {"shrink negative stride refused", {{5}, {1}, {2}, {-1}, {0, 0, 0, 0, 1}}, {1}, 2, {}},
        {"shrink begin below -dim refused", {{5}, {-7}, {0}, {1}, {0, 0, 0, 0, 1}}, {1}, 2, {}},
        {"ellipsis then new axis then range", {{2, 2, 3}, {0, 0, 0}, {0, 0, 1}, {1, 1, 1}, {0, 0, 1, 2, 0}},
         {2, 2, 1, 1}, 0, {0, 3, 6, 9}},
        {"second ellipsis refused", {{2, 2}, {0, 0}, {0, 0}, {1, 1}, {0, 0, 3, 0, 0}}, {4}, 2, {}},
        {"stride 0 refused", {{5}, {0}, {5}, {0}, {}}, {5}, 2, {}},
        {"more entries than rank refused", {{5}, {0, 0}, {1, 1}, {1, 1}, {}}, {1}, 2, {}},
        {"begin list shorter than strides refused", {{5}, {}, {1}, {1}, {}}, {1}, 2, {}},
        {"begins and ends beyond the dim clamp", {{5}, {kMax}, {kMax}, {1}, {}}, {1}, 2, {}},
        {"end beyond the dim clamps", {{5}, {3}, {kMax}, {1}, {}}, {2}, 0, {3, 4}},
        {"begin beyond the dim, negative stride", {{5}, {kMax}, {kMin}, {-2}, {}}, {3}, 0, {4, 2, 0}},
        {"extreme strides", {{5}, {0}, {5}, {kMax}, {}}, {1}, 0, {0}},
        {"most negative stride", {{5}, {4}, {kMin}, {kMin}, {}}, {1}, 0, {4}},
        {"negative begin beyond dim starts at element 0, negative stride", {{5}, {-7}, {-8}, {-1}, {}}, {1}, 0, {0}},
        {"mask bits beyond the entries have no effect", {{5}, {1}, {3}, {1}, {0x7FFFFFF0, INT32_MIN, 0, 0, 0}}, {2},
         0, {1, 2}},
        {"empty slice with positive stride and end before begin", {{5}, {3}, {1}, {1}, {}}, {2}, 2, {}},
    };
    for (const SliceCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> out;
        ASSERT_EQ(RunSlice(c.spec, c.outShape, out), c.status);
        if (c.status == 0) {
            EXPECT_EQ(out, c.out);
        } else {
            EXPECT_EQ(out[0], -777);
        }
    }
}

TEST(StridedSlice, EveryElementTypeMovesItsBytes)
{
    // Reverse of a 4-element vector for each supported width; bytes unchanged.
    struct TypeCase {
        int32_t code;
        size_t size;
    };
    for (TypeCase t : {TypeCase{0, 4}, {1, 2}, {2, 1}, {3, 4}, {4, 1}, {12, 1}}) {
        SCOPED_TRACE(t.code);
        std::vector<uint8_t> x(4 * t.size);
        for (size_t i = 0; i < x.size(); ++i) {
            // At most 16 bytes are filled, so all of them differ and a misplaced byte cannot go
            // unnoticed.
            x[i] = static_cast<uint8_t>(0xA0 + i);
        }
        std::vector<uint8_t> out(x.size(), 0);
        NodeDefWire w;
        w.Op("StridedSlice").Input(t.code, {4}).Output(t.code, {4});
        // Begin and end are both 0, but bit 0 of each mask makes the kernel ignore them, so stride
        // -1 runs from the last element to the first.
        w.AttrListInt("begin", {0}).AttrListInt("end", {0}).AttrListInt("strides", {-1});
        w.AttrInt("begin_mask", 1).AttrInt("end_mask", 1);
        LaunchBlock block;
        block.AddIoAddr(x.data()).AddIoAddr(out.data()).NodeDef(w.str());
        ASSERT_EQ(Entry("StridedSlice")(block.Build()), 0u);
        for (size_t e = 0; e < 4; ++e) {
            for (size_t b = 0; b < t.size; ++b) {
                // Elements change places while the bytes inside each keep their order: at width 2,
                // output bytes 0 and 1 are input bytes 6 and 7.
                EXPECT_EQ(out[e * t.size + b], x[(3 - e) * t.size + b]);
            }
        }
    }
    // Codes without an instance are refused and nothing is written.
    for (int32_t code : {5, 6, 9, 11, 13, 28}) {
        // The node has no lists or masks, which for a supported type copies the whole input; the
        // type code alone causes the refusal. Codes 6, 9 and 11 are refused here although
        // ReverseSequence, Pack and Padding accept them.
        std::vector<int32_t> x = {1, 2}, out = {-1, -1};
        NodeDefWire w;
        w.Op("StridedSlice").Input(code, {2}).Output(code, {2});
        LaunchBlock block;
        block.AddIoAddr(x.data()).AddIoAddr(out.data()).NodeDef(w.str());
        EXPECT_EQ(Entry("StridedSlice")(block.Build()), 2u) << code;
        EXPECT_EQ(out[0], -1);
    }
}

TEST(StridedSlice, MissingDescriptionsAndAddressesAreRefused)
{
    std::vector<int32_t> x = {1, 2}, out = {-1, -1};
    // Each of the three launches breaks one thing: no output description here, then no output
    // address, then a negative input dimension.
    LaunchBlock noOutput;
    noOutput.AddIoAddr(x.data()).AddIoAddr(out.data()).NodeDef(NodeDefWire().Op("StridedSlice").Input(3, {2}).str());
    EXPECT_EQ(Entry("StridedSlice")(noOutput.Build()), 2u);
    LaunchBlock oneAddr;
    oneAddr.AddIoAddr(x.data()).NodeDef(NodeDefWire().Op("StridedSlice").Input(3, {2}).Output(3, {2}).str());
    EXPECT_EQ(Entry("StridedSlice")(oneAddr.Build()), 2u);
    LaunchBlock negative;
    negative.AddIoAddr(x.data()).AddIoAddr(out.data()).NodeDef(
        NodeDefWire().Op("StridedSlice").Input(3, {-1}).Output(3, {2}).str());
    EXPECT_EQ(Entry("StridedSlice")(negative.Build()), 2u);
    // out is shared by the launches above, so this one check covers them together.
    EXPECT_EQ(out[0], -1);
}

TEST(StridedSliceGrad, WorkedExamples)
{
    struct GradCase {
        const char *name;
        Spec spec;
        std::vector<int64_t> dyShape;
        std::vector<int32_t> out;  // dy is 1..M
    };
    // In the case with more gradient than slice, the slice covers positions 1 and 2 and dy 1 to 5
    // goes round them in turn: position 1 receives 1, 3, 5 and position 2 receives 2, 4, so 5 and
    // 4 remain. Positions outside the slice become 0, also when the gradient or the slice is
    // empty.
    const std::vector<GradCase> cases = {
        {"strided", {{5}, {1}, {4}, {2}, {}}, {2}, {0, 1, 0, 2, 0}},
        {"reversed", {{4}, {0}, {0}, {-1}, {1, 1, 0, 0, 0}}, {4}, {4, 3, 2, 1}},
        {"shrunk row", {{3, 4}, {1}, {2}, {1}, {0, 0, 0, 0, 1}}, {4}, {0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}},
        {"two dims", {{3, 4}, {0, 1}, {3, 4}, {2, 2}, {}}, {2, 2}, {0, 1, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4}},
        {"empty gradient gives zeros", {{3}, {0}, {3}, {1}, {}}, {0}, {0, 0, 0}},
        {"more gradient than slice: later overwrite", {{4}, {1}, {3}, {1}, {}}, {5}, {0, 5, 4, 0}},
        {"empty slice: gradient lands nowhere", {{4}, {3}, {1}, {1}, {}}, {2}, {0, 0, 0, 0}},
    };
    for (const GradCase &c : cases) {
        // Both forms describe the same gradient and have to give identical output.
        for (bool tensorForm : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tensorForm ? " tensor form" : " attribute form"));
            std::vector<int32_t> out;
            ASSERT_EQ(RunGrad(c.spec, c.dyShape, out, tensorForm), 0u);
            EXPECT_EQ(out, c.out);
        }
    }
    std::vector<int32_t> out;
    // A sliced shape without elements is refused, unlike the empty gradient for a non-empty shape
    // in the table.
    EXPECT_EQ(RunGrad({{3, 0}, {0}, {1}, {1}, {}}, {0}, out, false), 2u);
    EXPECT_EQ(out[0], -777);
}

TEST(StridedSliceGrad, MalformedLaunchesAreRefused)
{
    std::vector<int32_t> dy = {1, 2}, out = {-1, -1, -1};
    std::vector<int32_t> shape = {3}, list = {0};
    std::vector<float> floats = {0.0f};
    struct BadCase {
        const char *name;
        // Adds the descriptions and addresses of one case; the loop below sets the op name before
        // it and serializes the node after it. The buffers are captured by reference and have to
        // outlive the launch.
        std::function<void(NodeDefWire &, LaunchBlock &)> build;
        uint32_t status;
        const char *message;
    };
    // The address count has to equal described inputs plus outputs, here 1 + 1 = 2. Wrong counts
    // of addresses, inputs or outputs end with status 1, while slice inputs of the wrong type or
    // rank end with 2.
    const std::vector<BadCase> cases = {
        {"one io address more",
         [&](NodeDefWire &w, LaunchBlock &b) {
             w.Input(3, {2}).Output(3, {3}).AttrListInt("shapex", {3});
             b.AddIoAddr(dy.data()).AddIoAddr(out.data()).AddIoAddr(out.data());
         },
         1, "ioNum=[2], but param ioAddrNum=[3]."},
        {"one io address fewer",
         [&](NodeDefWire &w, LaunchBlock &b) {
             w.Input(3, {2}).Output(3, {3}).AttrListInt("shapex", {3});
             b.AddIoAddr(dy.data());
         },
         1, "ioNum=[2], but param ioAddrNum=[1]."},
        {"three inputs",
         [&](NodeDefWire &w, LaunchBlock &b) {
             // Three inputs and one output come with four addresses, so the address count agrees
             // and the number of inputs is the one thing wrong. One input is the attribute form,
             // five the tensor form.
             w.Input(3, {2}).Input(3, {1}).Input(3, {1}).Output(3, {3});
             for (int i = 0; i < 4; ++i) {
                 b.AddIoAddr(i == 0 ? static_cast<void *>(dy.data()) : static_cast<void *>(list.data()));
             }
         },
         1, "The number of inputs should be 1 or 5, but got [3]!"},
        {"float among the slice inputs",
         [&](NodeDefWire &w, LaunchBlock &b) {
             // The float is input 3, the end list; the other slice inputs are int32 as required.
             w.Input(3, {2}).Input(3, {1}).Input(3, {1}).Input(0, {1}).Input(3, {1}).Output(3, {3});
             b.AddIoAddr(dy.data()).AddIoAddr(shape.data()).AddIoAddr(list.data()).AddIoAddr(floats.data());
             b.AddIoAddr(list.data()).AddIoAddr(out.data());
         },
         2, "Input [1~4] only support data type int32!"},
        {"rank-0 slice input",
         [&](NodeDefWire &w, LaunchBlock &b) {
             w.Input(3, {2}).Input(3, {}).Input(3, {1}).Input(3, {1}).Input(3, {1}).Output(3, {3});
             b.AddIoAddr(dy.data()).AddIoAddr(shape.data()).AddIoAddr(list.data()).AddIoAddr(list.data());
             b.AddIoAddr(list.data()).AddIoAddr(out.data());
         },
         2, "Input [1]"},
        {"no output description",
         [&](NodeDefWire &w, LaunchBlock &b) {
             w.Input(3, {2}).AttrListInt("shapex", {3});
             b.AddIoAddr(dy.data());
         },
         1, "needs one output"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        NodeDefWire w;
        w.Op("StridedSliceGrad");
        LaunchBlock b;
        c.build(w, b);
        // The node is serialized after build has run, since build adds the descriptions to w.
        b.NodeDef(w.str());
        EXPECT_EQ(Entry("StridedSliceGrad")(b.Build()), c.status);
        EXPECT_TRUE(log.Has(c.message, 3)) << log.Dump();
        EXPECT_EQ(out[0], -1);
    }
}

} // namespace

namespace {

TEST(StridedSliceHostile, RandomExtremeSpecificationsStayInsideTheirBuffers)
{
    // Begins, ends and strides over the whole int32 range, random masks and
    // lengths, output sizes that disagree with the slice: every launch ends
    // with 0 or 2 and AddressSanitizer sees no access outside a buffer.
    std::mt19937 g(424242);
    // Half of the draws are small, -8 to 8 and including a stride of 0; a sixth each goes to the
    // largest, the smallest and an arbitrary 32-bit value. Small values let many launches get past
    // the checks, the others strain the index arithmetic.
    auto pick = [&g]() -> int64_t {
        switch (g() % 6) {
            case 0: return INT32_MAX;
            case 1: return INT32_MIN;
            case 2: return static_cast<int32_t>(g());
            default: return static_cast<int64_t>(g() % 17) - 8;
        }
    };
    for (int trial = 0; trial < 3000; ++trial) {
        Spec s;
        const size_t rank = 1 + g() % 4;
        for (size_t d = 0; d < rank; ++d) {
            // About one dimension in eight is 0, the rest are 1 to 5.
            s.shape.push_back(g() % 8 == 0 ? 0 : 1 + static_cast<int64_t>(g() % 5));
        }
        // Gives 0 to rank + 2 entries, so there can be fewer or more entries than dimensions.
        const size_t n = g() % (rank + 3);
        for (size_t k = 0; k < n; ++k) {
            s.begin.push_back(pick());
            s.end.push_back(pick());
            s.strides.push_back(pick());
        }
        if (g() % 10 == 0 && !s.begin.empty()) {
            // Now and then begin is one entry shorter than end and strides, a mismatch that has to
            // be refused.
            s.begin.pop_back();
        }
        for (auto &m : s.masks) {
            // Half of the masks are 0, the others arbitrary 32-bit patterns, negative ones and
            // bits beyond the entries included.
            m = g() % 2 == 0 ? 0 : static_cast<int32_t>(g());
        }
        const std::vector<int64_t> outShape = {1 + static_cast<int64_t>(g() % 40)};
        std::vector<int32_t> out;
        const uint32_t st = RunSlice(s, outShape, out);
        // No reference exists for these random cases, so the values in out are not compared.
        ASSERT_TRUE(st == 0 || st == 2) << trial;
        // Here outShape describes the gradient, so its length disagrees with the slice in the same
        // way. RunGrad sizes and refills out itself, and the two forms alternate from trial to
        // trial.
        const uint32_t gst = RunGrad(s, outShape, out, trial % 2 == 0);
        ASSERT_TRUE(gst == 0 || gst == 2) << trial;
    }
}

} // namespace
