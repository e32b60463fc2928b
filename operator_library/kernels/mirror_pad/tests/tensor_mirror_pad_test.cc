// The mirror-pad expression on its own: output extents and strides, the
// coefficient mapping, the packet walk with its contiguous or lane-by-lane
// choice, and the preconditions that stop the process.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tensor_mirror_pad.h"

namespace {

// Checks the padding expression both by querying its evaluator directly and by assigning the
// expression to a map. Pad evaluates through a device into a buffer with a guard element, Walk
// records how packets would be loaded without producing values, and ExpectPathsAgree loads packets
// and compares them with scalar reads. In mode 1 the mirror skips the edge element, in mode 0 it
// repeats it. Maps and evaluators only point into the input vectors, so those vectors must outlive
// them.
template <typename T, int N>
using Map = Eigen::TensorMap<Eigen::Tensor<T, N, Eigen::RowMajor, int>, Eigen::Unaligned>;
template <typename T, int N>
using ConstMap = Eigen::TensorMap<const Eigen::Tensor<T, N, Eigen::RowMajor, int>, Eigen::Unaligned>;
template <int N>
using Pads = std::array<Eigen::IndexPair<int>, N>;
template <typename T, int N>
using Op = Eigen::TensorMirrorPadOp<Pads<N>, const ConstMap<T, N>>;
template <typename T, int N>
using BaseEvaluator = Eigen::TensorEvaluator<const Op<T, N>, Eigen::DefaultDevice>;

// The evaluator with its strides readable.
template <typename T, int N>
struct Evaluator : BaseEvaluator<T, N> {
    // Forwards to the base evaluator; the using-declarations below then make its stride and offset
    // members public, so tests can compare them directly.
    Evaluator(const Op<T, N> &op, const Eigen::DefaultDevice &d) : BaseEvaluator<T, N>(op, d) {}
    using BaseEvaluator<T, N>::input_strides_;
    using BaseEvaluator<T, N>::output_strides_;
    using BaseEvaluator<T, N>::left_offset_;
    using BaseEvaluator<T, N>::right_offset_;
};

// Reads flat as before/after pairs, dim 0 first: {1, 1, 2, 1} with N = 2 gives (1, 1) and (2, 1).
// The list must hold at least 2 * N values, since its length is not checked.
template <int N>
Pads<N> MakePads(const std::vector<int> &flat)
{
    Pads<N> p;
    for (int i = 0; i < N; ++i) {
        p[i] = Eigen::IndexPair<int>(flat[2 * i], flat[2 * i + 1]);
    }
    return p;
}

// Evaluates the expression into a fresh vector and returns it in row-major order. The extents come
// from the evaluator, so a caller that passes outDims can check them apart from the values.
template <typename T, int N>
std::vector<T> Pad(const std::vector<T> &in, const std::array<int, N> &dims, const std::vector<int> &pads, int mode,
                   std::array<int, N> *outDims = nullptr)
{
    ConstMap<T, N> input(in.data(), dims);
    Op<T, N> op(input, MakePads<N>(pads), mode);
    Eigen::DefaultDevice device;
    BaseEvaluator<T, N> ev(op, device);
    std::array<int, N> od;
    for (int i = 0; i < N; ++i) {
        od[i] = ev.dimensions()[i];
    }
    if (outDims != nullptr) {
        *outDims = od;
    }
    // One element more than the output needs, preset to -99. A write just past the end changes it
    // and fails the check below, and the spare element also keeps the buffer non-empty when the
    // output has no elements.
    std::vector<T> out(static_cast<size_t>(ev.dimensions().TotalSize()) + 1, T(-99));
    Map<T, N> output(out.data(), od);
    output.device(device) = op;
    EXPECT_EQ(out.back(), T(-99)) << "wrote past the output";
    // The guard is dropped so that callers see exactly the padded elements.
    out.pop_back();
    return out;
}

std::vector<char> Chars(const std::string &s)
{
    return std::vector<char>(s.begin(), s.end());
}

// Worked by hand: with "abcd" and two elements before, output 0 lies two places left of the input.
// Mode 1 maps it to index 2, 'c', and mode 0 to index 1, 'b'. Mode 0 allows a pad as long as the
// input, mode 1 one less, which is why "x" is padded in mode 0 only.
TEST(TensorMirrorPadTest, RankOneExamples)
{
    struct Case {
        int mode;
        std::string in;
        std::vector<int> pads;
        std::string want;
    } cases[] = {
        {1, "abcd", {2, 2}, "cbabcdcb"},
        {0, "abcd", {2, 2}, "baabcddc"},
        {1, "abcd", {3, 3}, "dcbabcdcba"},
        {0, "abcd", {4, 4}, "dcbaabcddcba"},
        {0, "x", {1, 1}, "xxx"},
        {1, "x", {0, 0}, "x"},
        {1, "abcdef", {0, 2}, "abcdefed"},
        {0, "abcdef", {0, 2}, "abcdeffe"},
        // The slot just before and just after the interior.
        {1, "abcdef", {1, 1}, "babcdefe"},
        {0, "abcdef", {1, 1}, "aabcdeff"},
    };
    for (const Case &c : cases) {
        const std::vector<char> out =
            Pad<char, 1>(Chars(c.in), {static_cast<int>(c.in.size())}, c.pads, c.mode);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.want) << c.in << " mode " << c.mode;
    }
}

TEST(TensorMirrorPadTest, RankTwoAndThreeExtentsAndStrides)
{
    const std::vector<char> in = Chars("abcdef");
    Eigen::DefaultDevice device;
    for (int mode : {1, 0}) {
        std::array<int, 2> od;
        const std::vector<char> out = Pad<char, 2>(in, {2, 3}, {1, 1, 2, 1}, mode, &od);
        // Each extent is before + input + after: 1 + 2 + 1 = 4 and 2 + 3 + 1 = 6.
        EXPECT_EQ(od, (std::array<int, 2>{4, 6}));
        // Output row 0 lies one row above the input. Mode 1 mirrors it to input row 1, "def", and
        // mode 0 to input row 0, "abc"; the columns are then mirrored within that row.
        const std::string want = mode == 1 ? "fedefe" "cbabcb" "fedefe" "cbabcb" : "baabcc" "baabcc" "eddeff" "eddeff";
        EXPECT_EQ(std::string(out.begin(), out.end()), want) << mode;
        ConstMap<char, 2> input(in.data(), 2, 3);
        Op<char, 2> op(input, MakePads<2>({1, 1, 2, 1}), mode);
        Evaluator<char, 2> ev(op, device);
        EXPECT_EQ(ev.input_strides_, (Eigen::array<int, 2>{3, 1}));
        EXPECT_EQ(ev.output_strides_, (Eigen::array<int, 2>{6, 1}));
    }

    std::vector<int> in3(24);
    // Each value equals its flat index, so a wrong result shows directly which input element was
    // read.
    for (int i = 0; i < 24; ++i) {
        in3[i] = i;
    }
    ConstMap<int, 3> input(in3.data(), 2, 3, 4);
    Op<int, 3> op(input, MakePads<3>({1, 0, 0, 2, 1, 1}), 0);
    Evaluator<int, 3> ev(op, device);
    EXPECT_EQ(ev.dimensions(), (Eigen::DSizes<int, 3>(3, 5, 6)));
    EXPECT_EQ(ev.input_strides_, (Eigen::array<int, 3>{12, 4, 1}));
    // Strides are products of the padded extents to the right: 5 * 6 = 30, then 6, then 1.
    EXPECT_EQ(ev.output_strides_, (Eigen::array<int, 3>{30, 6, 1}));
    // In mode 0 both offsets are -1, the correction that makes the slot next to the interior
    // repeat the edge element.
    EXPECT_EQ(ev.left_offset_, -1);
    EXPECT_EQ(ev.right_offset_, -1);
    // Output (0, 4, 0): before-slot of dims 0 and 2, after-slot of dim 1.
    EXPECT_EQ(ev.coeff(0 * 30 + 4 * 6 + 0), in3[0 * 12 + 1 * 4 + 0]);
}

TEST(TensorMirrorPadTest, EveryRankAgreesWithTheCoordinateRule)
{
    // A reference of the mapping per coordinate, for ranks 4 and 5.
    auto source = [](int k, int m, int before, int mode) {
        const int kk = k - before;
        return kk < 0 ? (mode == 1 ? -kk : -kk - 1) : kk < m ? kk : (mode == 1 ? 2 * m - 2 - kk : 2 * m - 1 - kk);
    };
    const std::array<int, 5> dims = {2, 3, 1, 4, 3};
    // Dim 2 has extent 1 and so takes no padding in mode 1. Dim 3 takes 3 after an extent of 4,
    // the longest pad mode 1 allows there.
    const std::vector<int> pads = {1, 1, 2, 0, 0, 0, 0, 3, 2, 2};
    std::vector<int> in(72);
    for (int i = 0; i < 72; ++i) {
        in[i] = i;
    }
    std::array<int, 5> od;
    const std::vector<int> out = Pad<int, 5>(in, dims, pads, 1, &od);
    // Advances with the innermost loop, so it follows the row-major output order without using the
    // evaluator's strides.
    size_t flat = 0;
    for (int a = 0; a < od[0]; ++a)
        for (int b = 0; b < od[1]; ++b)
            for (int c = 0; c < od[2]; ++c)
                for (int d = 0; d < od[3]; ++d)
                    for (int e = 0; e < od[4]; ++e, ++flat) {
                        const int k[5] = {a, b, c, d, e};
                        int idx = 0;
                        for (int i = 0; i < 5; ++i) {
                            // Folds the source coordinates into a row-major input index, outermost
                            // dimension first, which keeps the reference independent of the
                            // strides under test.
                            idx = idx * dims[i] + source(k[i], dims[i], pads[2 * i], 1);
                        }
                        ASSERT_EQ(out[flat], in[idx]) << flat;
                    }
    EXPECT_EQ(flat, out.size());
}

// One step of the walk: the packet at `start`, or the scalar `start`.
struct Step {
    char kind;  // 'c' contiguous packet, 'l' lane-by-lane packet, 's' scalar
    int start;
    // Needed by EXPECT_EQ on vectors of steps.
    bool operator==(const Step &o) const { return kind == o.kind && start == o.start; }
};

// Lets a failed comparison print a step in short form, such as "l4" for a gathered packet at 4.
std::ostream &operator<<(std::ostream &os, const Step &s)
{
    return os << s.kind << s.start;
}

// Runs the real walk with callbacks that only record. The kind of a packet comes from
// contiguousPacket, so the result shows both the order of the steps and the load chosen for each.
// No input value is read, only the extents matter.
template <typename T, int N>
std::vector<Step> Walk(const std::array<int, N> &dims, const std::vector<int> &pads, int mode)
{
    std::vector<T> in(static_cast<size_t>([&] {
        int n = 1;
        for (int d : dims) n *= d;
        return n;
    }()));
    ConstMap<T, N> input(in.data(), dims);
    Op<T, N> op(input, MakePads<N>(pads), mode);
    Eigen::DefaultDevice device;
    BaseEvaluator<T, N> ev(op, device);
    std::vector<Step> steps;
    constexpr int k = BaseEvaluator<T, N>::kPacketSize;
    Eigen::internal::MirrorPadWalk<k>(
        ev.dimensions().TotalSize(), [&](int i) { steps.push_back({ev.contiguousPacket(i) ? 'c' : 'l', i}); },
        [&](int i) { steps.push_back({'s', i}); });
    return steps;
}

std::vector<Step> Scalars(int from, int to)
{
    std::vector<Step> s;
    for (int i = from; i < to; ++i) {
        s.push_back({'s', i});
    }
    return s;
}

// Takes the first list by value so that it can be extended and returned without touching the
// caller's copy.
std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TensorMirrorPadTest, PacketWalks)
{
    // The expected start positions below depend on these widths: 16 bytes divided by the element
    // size, except for half, which has no packet access and a width of 1.
    static_assert(BaseEvaluator<int32_t, 1>::kPacketSize == 4);
    static_assert(BaseEvaluator<int64_t, 1>::kPacketSize == 2);
    static_assert(BaseEvaluator<uint8_t, 1>::kPacketSize == 16);
    static_assert(BaseEvaluator<int16_t, 1>::kPacketSize == 8);
    static_assert(BaseEvaluator<double, 1>::kPacketSize == 2);
    static_assert(BaseEvaluator<Eigen::half, 1>::kPacketSize == 1);
    static_assert(!BaseEvaluator<Eigen::half, 1>::PacketAccess);

    // 12 outputs with the interior at 2 to 9. The packet at 4 reads inputs 2 to 5 in one run,
    // while those at 0 and 8 each include two padded slots.
    EXPECT_EQ((Walk<int32_t, 1>({8}, {2, 2}, 1)), (std::vector<Step>{{'l', 0}, {'c', 4}, {'l', 8}}));
    // int64, 5 output elements: packets at 0 and 2, element 4 alone.
    EXPECT_EQ((Walk<int64_t, 1>({3}, {1, 1}, 1)), (std::vector<Step>{{'l', 0}, {'c', 2}, {'s', 4}}));
    // uint8, 100 output elements: one unrolled step, packets at 64 and 80,
    // elements 96 to 99 alone.
    EXPECT_EQ((Walk<uint8_t, 1>({90}, {5, 5}, 1)),
              Concat({{'l', 0}, {'c', 16}, {'c', 32}, {'c', 48}, {'c', 64}, {'l', 80}}, Scalars(96, 100)));
    // Fewer elements than one packet: all through coeff.
    EXPECT_EQ((Walk<int32_t, 1>({2}, {1, 0}, 0)), Scalars(0, 3));
    // The output is 3 by 5, 15 elements, one short of a 16-lane packet.
    EXPECT_EQ((Walk<uint8_t, 2>({2, 3}, {0, 1, 1, 1}, 0)), Scalars(0, 15));
    // [3, 4] symmetric, dim 0 padded: left 4, right 16.
    EXPECT_EQ((Walk<int32_t, 2>({3, 4}, {1, 1, 0, 0}, 0)),
              (std::vector<Step>{{'l', 0}, {'c', 4}, {'c', 8}, {'c', 12}, {'l', 16}}));
    // [4, 8], dim 1 padded: only the packet at 4 is contiguous, rows 1 to 3
    // are gathered although they lie in the interior columns.
    for (int mode : {0, 1}) {
        const std::vector<Step> steps = Walk<int32_t, 2>({4, 8}, {0, 0, 2, 2}, mode);
        // 4 rows of 2 + 8 + 2 columns are 48 elements, which is 12 packets of four with no scalar
        // tail.
        ASSERT_EQ(steps.size(), 12u);
        for (const Step &s : steps) {
            EXPECT_EQ(s.kind, s.start == 4 ? 'c' : 'l') << s;
        }
    }
    // [3, 4] reflect on both dims: 30 elements, seven gathered packets and
    // two scalars.
    EXPECT_EQ((Walk<int32_t, 2>({3, 4}, {1, 1, 1, 1}, 1)),
              Concat({{'l', 0}, {'l', 4}, {'l', 8}, {'l', 12}, {'l', 16}, {'l', 20}, {'l', 24}}, Scalars(28, 30)));
    // float16: element by element throughout.
    EXPECT_EQ((Walk<Eigen::half, 1>({8}, {2, 2}, 1)), Scalars(0, 12));
}

// At every packet start, both paths give the coefficients: the packet
// equals coeff lane by lane, and a gathered packet whose lanes happen to be
// one input run equals the contiguous load of that run.
template <typename T, int N>
void ExpectPathsAgree(const std::array<int, N> &dims, const std::vector<int> &pads, int mode)
{
    int n = 1;
    for (int d : dims) {
        n *= d;
    }
    std::vector<T> in(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Multiplying by the odd number 7 keeps the values distinct even when they wrap in an
        // 8-bit type, as long as n is at most 256. A lane read from the wrong place therefore
        // cannot match by chance.
        in[i] = static_cast<T>(i * 7 + 3);
    }
    ConstMap<T, N> input(in.data(), dims);
    Op<T, N> op(input, MakePads<N>(pads), mode);
    Eigen::DefaultDevice device;
    Evaluator<T, N> ev(op, device);
    using Traits = typename BaseEvaluator<T, N>::PacketTraits;
    constexpr int k = BaseEvaluator<T, N>::kPacketSize;
    // Steps by one, not by k, so packets that start at positions the walk would not visit are
    // checked too. The bound keeps the last lane inside the output.
    for (int i = 0; i + k <= ev.dimensions().TotalSize(); ++i) {
        alignas(16) T lanes[k];
        Traits::StoreUnaligned(lanes, ev.template packet<Eigen::Unaligned>(i));
        bool run = true;
        for (int j = 0; j < k; ++j) {
            ASSERT_EQ(lanes[j], ev.coeff(i + j)) << "packet " << i << " lane " << j;
            // Stays true only while the lanes read consecutive input elements from the source of
            // lane 0.
            run = run && ev.sourceIndex(i + j) == ev.sourceIndex(i) + j;
        }
        if (run) {
            EXPECT_EQ(std::memcmp(lanes, in.data() + ev.sourceIndex(i), sizeof(lanes)), 0) << i;
        }
        // The implication goes one way: a contiguous packet must be one run, but a run may still
        // be gathered, as in the [4, 8] case of PacketWalks.
        if (ev.contiguousPacket(i)) {
            EXPECT_TRUE(run) << "contiguous packet " << i << " is not one input run";
        }
    }
}

// The shapes cover ranks 1 to 5, both modes and element sizes from 1 to 8 bytes. They include pads
// at the allowed limit, such as 3 after an extent of 4 in mode 1, and one case without padding.
TEST(TensorMirrorPadTest, BothPathsGiveTheSameValues)
{
    ExpectPathsAgree<int32_t, 2>({4, 8}, {0, 0, 2, 2}, 1);
    ExpectPathsAgree<int32_t, 2>({3, 4}, {1, 1, 0, 0}, 0);
    ExpectPathsAgree<uint8_t, 1>({90}, {5, 5}, 1);
    ExpectPathsAgree<int8_t, 3>({3, 5, 7}, {1, 2, 0, 0, 3, 3}, 0);
    ExpectPathsAgree<float, 2>({5, 9}, {2, 1, 0, 0}, 1);
    ExpectPathsAgree<double, 3>({2, 3, 4}, {1, 1, 2, 2, 0, 3}, 1);
    ExpectPathsAgree<uint16_t, 4>({2, 2, 3, 6}, {0, 1, 1, 0, 0, 0, 2, 2}, 0);
    ExpectPathsAgree<int64_t, 5>({2, 1, 2, 3, 3}, {1, 0, 0, 0, 1, 1, 0, 0, 2, 1}, 1);
    ExpectPathsAgree<uint32_t, 2>({6, 6}, {0, 0, 0, 0}, 1);
}

TEST(TensorMirrorPadTest, EigenPlainAssignmentRunsTheSameWalk)
{
    // `map = expr` and `map.device(d) = expr` give the same bytes, for a type
    // with Eigen packets and one without.
    std::vector<float> inF(20);
    std::vector<uint16_t> inU(20);
    for (int i = 0; i < 20; ++i) {
        inF[i] = static_cast<float>(i) - 3.25f;
        inU[i] = static_cast<uint16_t>(i * 1000);
    }
    const std::vector<float> viaDevice = Pad<float, 2>(inF, {4, 5}, {2, 1, 3, 4}, 0);
    std::vector<float> plain(viaDevice.size());
    // The extents must equal those of the expression: 2 + 4 + 1 = 7 and 3 + 5 + 4 = 12.
    Map<float, 2> outF(plain.data(), 7, 12);
    outF = Op<float, 2>(ConstMap<float, 2>(inF.data(), 4, 5), MakePads<2>({2, 1, 3, 4}), 0);
    EXPECT_EQ(plain, viaDevice);

    const std::vector<uint16_t> viaDeviceU = Pad<uint16_t, 2>(inU, {4, 5}, {2, 1, 3, 4}, 0);
    std::vector<uint16_t> plainU(viaDeviceU.size());
    Map<uint16_t, 2> outU(plainU.data(), 7, 12);
    outU = Op<uint16_t, 2>(ConstMap<uint16_t, 2>(inU.data(), 4, 5), MakePads<2>({2, 1, 3, 4}), 0);
    EXPECT_EQ(plainU, viaDeviceU);
}

TEST(TensorMirrorPadTest, EmptyOutputWritesNothing)
{
    std::vector<int> in;
    // Dim 0 is empty, so its pads must be 0 and the mode must be 0, because mode 1 requires an
    // extent of at least 1. The columns are still padded to 5, giving 0 * 5 elements; the guard in
    // Pad catches a stray write.
    const std::vector<int> out = Pad<int, 2>(in, {0, 3}, {0, 0, 1, 1}, 0);
    EXPECT_TRUE(out.empty());
}

using TensorMirrorPadDeathTest = ::testing::Test;

TEST_F(TensorMirrorPadDeathTest, BrokenPreconditionsStopWithTheirText)
{
    // This style re-executes the test binary for the death tests instead of continuing in a plain
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<int> in(4);
    ConstMap<int, 1> input(in.data(), 4);
    Eigen::DefaultDevice device;
    // The patterns are regular expressions matched against the assertion text, so rewording a
    // condition in the evaluator means changing them here. The extra parentheses keep the template
    // commas from splitting the macro argument.
    EXPECT_DEATH((BaseEvaluator<int, 1>(Op<int, 1>(input, MakePads<1>({0, 0}), 2), device)),
                 "op\\.offset\\(\\) == 0 \\|\\| op\\.offset\\(\\) == 1");
    EXPECT_DEATH((BaseEvaluator<int, 1>(Op<int, 1>(input, MakePads<1>({0, 0}), -1), device)),
                 "op\\.offset\\(\\) == 0 \\|\\| op\\.offset\\(\\) == 1");
    // 4 + 1 exceeds the extent 4 in mode 1; the case below uses 5 + 0 in mode 0.
    EXPECT_DEATH((BaseEvaluator<int, 1>(Op<int, 1>(input, MakePads<1>({4, 0}), 1), device)),
                 "padding_\\[dim\\]\\.first \\+ op\\.offset\\(\\) <= dimensions_\\[dim\\]");
    EXPECT_DEATH((BaseEvaluator<int, 1>(Op<int, 1>(input, MakePads<1>({0, 5}), 0), device)),
                 "padding_\\[dim\\]\\.second \\+ op\\.offset\\(\\) <= dimensions_\\[dim\\]");
    const Op<int, 1> op(input, MakePads<1>({1, 1}), 1);
    const BaseEvaluator<int, 1> ev(op, device);
    // The output has 1 + 4 + 1 = 6 elements, so index 6 is the first invalid one. A four-lane
    // packet may start at 2 at the latest.
    EXPECT_DEATH(ev.coeff(6), "index < dimensions\\(\\)\\.TotalSize\\(\\)");
    EXPECT_DEATH(ev.packet<Eigen::Unaligned>(3), "index \\+ kPacketSize <= dimensions\\(\\)\\.TotalSize\\(\\)");
    // Assigning to a map of other extents.
    std::vector<int> out(8);
    Map<int, 1> wrong(out.data(), 7);
    EXPECT_DEATH(wrong.device(device) = op, "dimensions_match");
}

} // namespace
