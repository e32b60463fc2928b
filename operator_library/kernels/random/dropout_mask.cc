// Dropout mask generator: state, block generators and the shared launch.
#include "dropout_mask.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>

#include "aes_round.h"
#include "aicpu/log.h"
#include "helvast.h"
#include "pollex/sharder.h"
#include "utils.h"

namespace aicpu {
namespace random {
namespace {

// Turns a probability into a mask of pseudo-random bits or bytes by running AES rounds over
// counter-derived blocks. ParseKernelParam seeds the generator state if needed, then reads the
// element count and the probability; DoCompute either fills a constant mask or reserves a stretch
// of the counter and runs a block generator over slices of the output. The state outlives a launch
// and is guarded by its mutex, while the generators work on copies of key and counter and take no
// lock. Parsing must come first, since it sets the count, the probability and the seeds.
constexpr uint32_t kOk = 0;
constexpr uint32_t kRefused = 1;
constexpr uint32_t kFillFailed = 2;
constexpr int32_t kInt32Code = 3;
constexpr int32_t kHalfCode = 1;
// Added to the length of each reservation, so a launch moves the shared counter by its rounded
// length plus 1021.
constexpr uint64_t kCounterGap = 1021;
constexpr uint64_t kW0 = 0x3BA7CA8485AE67BBULL;
constexpr uint64_t kW1 = 0x157C4A7FB979379EULL;

struct KeyWords {
    uint64_t w0;
    uint64_t w1;
    Block128 Block() const { return BlockFromWords(w0, w1); }
};

// Derives the second round key. The halves are added separately and wrap modulo 2^64, with no
// carry from k0 into k1.
KeyWords PlusW(const MaskKey &k)
{
    return {k.k0 + kW0, k.k1 + kW1};
}

// Compares one 16-bit lane with the threshold, inclusively. For t = 32767 the lane values 0 to
// 32767 pass, 32768 of 65536, which is exactly half.
uint16_t LeMask(const Block128 &s, int j, uint32_t t)
{
    return BlockWord16(s, j) <= t ? 1 : 0;
}

// Writes the low byte first whatever the byte order of the host, so the mask layout does not
// depend on the machine.
void StoreWord(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Threshold: prob x 65535 in single precision, truncated (0 for NaN).
uint32_t Threshold(float prob)
{
    // A probability of 0.5 scales to 32767.5 and truncates to 32767. The two tests below keep the
    // cast in range, as converting an out-of-range float to an integer is undefined.
    const float scaled = prob * 65535.0f;
    if (!(scaled >= 0.0f)) {
        return 0;
    }
    if (scaled >= 65535.0f) {
        return 65535;
    }
    return static_cast<uint32_t>(scaled);
}

} // namespace

MaskCounter AddCounter(MaskCounter c, uint64_t lowAdd, uint64_t highAdd)
{
    MaskCounter r;
    r.low = c.low + lowAdd;
    // An unsigned sum is smaller than its operand exactly when it wrapped: low = 2^64 - 1 plus 2
    // gives 1, so a carry of 1 goes into the high half.
    r.high = c.high + highAdd + (r.low < c.low ? 1 : 0);
    return r;
}

void MaskGeneratorState::SeedOnce(int64_t seed, int64_t seed2)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Just the first caller seeds; later launches keep the running key and counter, and their own
    // seeds have no effect until the state is marked unseeded again.
    if (!unseeded_) {
        return;
    }
    unseeded_ = false;
    // Two zero seeds ask for a seed from the random device, so such masks differ between
    // processes.
    if (seed == 0 && seed2 == 0) {
        seed = static_cast<int64_t>(ReadRandomDevice());
        seed2 = static_cast<int64_t>(ReadRandomDevice());
    }
    key_.k0 = static_cast<uint64_t>(seed2);
    key_.k1 = static_cast<uint64_t>(seed);
    counter_ = MaskCounter{};
}

// Hands out the current key and counter and moves the counter on under one lock, so concurrent
// launches cannot start from the same counter.
void MaskGeneratorState::Reserve(uint64_t advance, MaskKey &key, MaskCounter &counter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    key = key_;
    counter = counter_;
    counter_ = AddCounter(counter_, advance, 0);
}

// Passing unseeded as true makes the next SeedOnce replace the key and counter set here.
void MaskGeneratorState::RestoreForTest(bool unseeded, const MaskKey &key, const MaskCounter &counter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    unseeded_ = unseeded;
    key_ = key;
    counter_ = counter;
}

void MaskGeneratorState::Peek(bool &unseeded, MaskKey &key, MaskCounter &counter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    unseeded = unseeded_;
    key = key_;
    counter = counter_;
}

// Writes blocks [begin, end), each 16 bytes: 4 rounds of 4 states with 8 lanes give 128 bits. The
// states chain from block to block and start from begin, so the bits of a block depend on where
// its range started.
void GenerateBitMaskBlocks(uint8_t *mask, int64_t begin, int64_t end, uint32_t t, const MaskKey &key,
                           const MaskCounter &counter)
{
    if (begin >= end) {
        return;
    }
    const AesRoundFn round = SelectedAesRound();
    const MaskCounter c0 = AddCounter(counter, 128U * static_cast<uint64_t>(begin), 0);
    const MaskCounter d0 = AddCounter(c0, 1, 1);
    KeyWords k1{key.k0, key.k1};
    KeyWords k2 = PlusW(key);
    Block128 s1 = BlockFromWords(c0.low, c0.high);
    Block128 s2 = BlockFromWords(d0.low, d0.high);
    // S3 starts equal to S2 and S4 equal to S1, but each pair is driven by different round keys
    // and so separates from the first round on.
    Block128 s3 = s2;
    Block128 s4 = s1;
    for (int64_t i = begin; i < end; ++i) {
        uint16_t words[8] = {};
        const Block128 kb1 = k1.Block();
        const Block128 kb2 = k2.Block();
        for (int r = 0; r < 4; ++r) {
            s1 = round(s1, kb1);
            s2 = round(s2, kb2);
            s3 = round(s3, kb1);
            s4 = round(s4, kb2);
            // Each round fills four bits of every word from the top down: round 0 takes bits 15 to
            // 12, round 3 bits 3 to 0.
            const int top = 15 - 4 * r;
            // Round 1 puts S4 above S3; later rounds put S3 above S4.
            const Block128 &third = r == 0 ? s4 : s3;
            const Block128 &fourth = r == 0 ? s3 : s4;
            for (int j = 0; j < 8; ++j) {
                words[j] = static_cast<uint16_t>(words[j] | (LeMask(s1, j, t) << top) |
                                                 (LeMask(s2, j, t) << (top - 1)) |
                                                 (LeMask(third, j, t) << (top - 2)) |
                                                 (LeMask(fourth, j, t) << (top - 3)));
            }
        }
        // The offset uses the absolute block index, so disjoint ranges write disjoint bytes and
        // can run in parallel.
        uint8_t *out = mask + 16 * i;
        for (int j = 0; j < 8; ++j) {
            StoreWord(out + 2 * j, words[j]);
        }
        // The keys advance after each block, in the low half alone and without a carry.
        k1.w0 += 2;
        k2.w0 += 2;
    }
}

// Writes 16 bytes of 0 or 1 per block: two states of 8 lanes, each put through two rounds. S1 uses
// the advancing keys and S2 the fixed ones, and their results alternate, S2 in the even bytes and
// S1 in the odd ones.
void GenerateByteMaskBlocks(uint8_t *mask, int64_t begin, int64_t end, uint32_t t, const MaskKey &key,
                            const MaskCounter &counter)
{
    if (begin >= end) {
        return;
    }
    const AesRoundFn round = SelectedAesRound();
    const MaskCounter c0 = AddCounter(counter, 128U * static_cast<uint64_t>(begin), 0);
    const MaskCounter d0 = AddCounter(c0, 1, 1);
    KeyWords k1{key.k0, key.k1};
    KeyWords k2 = PlusW(key);
    const Block128 fixed1 = BlockFromWords(key.k0, key.k1);
    const Block128 fixed2 = PlusW(key).Block();
    Block128 s1 = BlockFromWords(c0.low, c0.high);
    Block128 s2 = BlockFromWords(d0.low, d0.high);
    for (int64_t i = begin; i < end; ++i) {
        s1 = round(s1, k1.Block());
        s2 = round(s2, fixed1);
        s1 = round(s1, k2.Block());
        s2 = round(s2, fixed2);
        uint8_t *out = mask + 16 * i;
        for (int j = 0; j < 8; ++j) {
            out[2 * j] = static_cast<uint8_t>(LeMask(s2, j, t));
            out[2 * j + 1] = static_cast<uint8_t>(LeMask(s1, j, t));
        }
        k1.w0 += 2;
        k2.w0 += 2;
    }
}

uint32_t DropOutGenMaskBase::ParseKernelParam()
{
    if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 3)) {
        return kRefused;
    }
    if (nodeDef_.inputs_size() < 2) {
        KERNEL_LOG_ERROR("Kernel:%s needs the shape and the keep probability inputs, got %d.",
                         kernelName_.c_str(), nodeDef_.inputs_size());
        return kRefused;
    }
    const auto &attrs = nodeDef_.attrs();
    const auto seedIt = attrs.find("seed");
    const auto seed2It = attrs.find("seed2");
    // An absent or non-integer attribute reads as 0.
    seed_ = (seedIt != attrs.end() && seedIt->second.value_case() == aicpuops::AttrValue::kI) ? seedIt->second.i() : 0;
    seed2_ =
        (seed2It != attrs.end() && seed2It->second.value_case() == aicpuops::AttrValue::kI) ? seed2It->second.i() : 0;
    // Seeding precedes the checks below, so a launch they refuse may already have seeded the
    // state.
    state_.SeedOnce(seed_, seed2_);

    const aicpuops::Tensor &shapeDesc = nodeDef_.inputs(0);
    const bool int32Shape = shapeDesc.tensor_type() == kInt32Code;
    const uint64_t shapeAddr = ioAddrs_[0];
    auto shapeValue = [&](uint64_t i) -> int64_t {
        return int32Shape ? static_cast<int64_t>(reinterpret_cast<const int32_t *>(shapeAddr)[i])
                          : reinterpret_cast<const int64_t *>(shapeAddr)[i];
    };
    // A description without dimensions leaves n at 1, so a scalar shape input is read as one
    // value.
    uint64_t n = 1;
    for (const auto &dim : shapeDesc.tensor_shape().dim()) {
        if (dim.size() < 0) {
            KERNEL_LOG_ERROR("Kernel:%s shape input has a negative dimension.", kernelName_.c_str());
            return kRefused;
        }
        n *= static_cast<uint64_t>(dim.size());
    }
    // The plain product above can wrap; this checked one refuses such a shape before n bounds any
    // read.
    uint64_t shapeCount = 0;
    if (!support::CheckedElements(support::TensorDims(shapeDesc), shapeCount) ||
        !support::CheckIoAddrs(kernelName_, ioAddrs_, {shapeCount, 1})) {
        return kRefused;
    }
    // The count is the product of the shape values, computed in 64 bits: a
    // negative value or a product that overflows is refused, not wrapped.
    count_ = 1;
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t v = shapeValue(i);
        if (v < 0) {
            KERNEL_LOG_ERROR("Kernel:%s shape value %lld is negative.", kernelName_.c_str(),
                             static_cast<long long>(v));
            return kRefused;
        }
        // Dividing first detects the overflow without causing it: 2^40 times 2^30 is refused
        // because 2^40 exceeds (2^64 - 1) / 2^30. A zero value skips the division, makes the count
        // 0, and later values keep it there.
        if (v != 0 && count_ > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(v)) {
            KERNEL_LOG_ERROR("Kernel:%s mask element count overflows.", kernelName_.c_str());
            return kRefused;
        }
        count_ *= static_cast<uint64_t>(v);
    }
    // A mask of more than 2^62 elements cannot be addressed.
    if (count_ > (1ULL << 62)) {
        KERNEL_LOG_ERROR("Kernel:%s mask element count %llu is too large.", kernelName_.c_str(),
                         static_cast<unsigned long long>(count_));
        return kRefused;
    }

    if (nodeDef_.inputs(1).tensor_type() == kHalfCode) {
        prob_ = static_cast<float>(*reinterpret_cast<const Eigen::half *>(ioAddrs_[1]));
    } else {
        // Type codes other than half are read as a 32-bit float.
        prob_ = *reinterpret_cast<const float *>(ioAddrs_[1]);
    }
    if (prob_ < 0.0f || prob_ > 1.0f) {
        KERNEL_LOG_ERROR("The prob must be in [0,1] range, got prob info %f.", static_cast<double>(prob_));
        return kRefused;
    }
    // An empty mask needs no output address.
    if (count_ > 0 && !support::IoAddrNotNull(kernelName_, ioAddrs_, 2)) {
        return kRefused;
    }
    if (bitMask_) {
        KERNEL_LOG_INFO("DropoutGenMask mask count and pro: %lu %f", static_cast<unsigned long>(count_),
                        static_cast<double>(prob_));
    }
    return kOk;
}

uint32_t DropOutGenMaskBase::DoCompute()
{
    const uint64_t granule = bitMask_ ? 128 : 16;
    // Rounds up to whole blocks: 100 elements become 128 bits in 16 bytes, or 112 bytes in 7
    // blocks. The padding is written too, so the output must have room for the rounded size. The
    // cap of 2^62 on the count keeps the sum from overflowing.
    const uint64_t length = (count_ + granule - 1) / granule * granule;
    const uint64_t bytes = bitMask_ ? length / 8 : length;
    const uint64_t blocks = length / granule;
    uint8_t *mask = reinterpret_cast<uint8_t *>(ioAddrs_[2]);
    constexpr float kEpsilon = 0x1p-23f;
    // Probabilities within 2^-23 of 0 or 1 give a constant mask. This path returns before Reserve,
    // so it leaves the shared counter where it was.
    if (prob_ <= kEpsilon || std::fabs(prob_ - 1.0f) <= kEpsilon) {
        const uint8_t fill = prob_ <= kEpsilon ? 0x00 : (bitMask_ ? 0xFF : 0x01);
        if (!support::FillChunked(mask, bytes, fill)) {
            KERNEL_LOG_ERROR("Kernel:%s filling the mask of %llu bytes failed.", kernelName_.c_str(),
                             static_cast<unsigned long long>(bytes));
            return kFillFailed;
        }
        return kOk;
    }
    const uint32_t t = Threshold(prob_);
    MaskKey key;
    MaskCounter counter;
    state_.Reserve(length + kCounterGap, key, counter);
    // Copied to a local so that the lambda captures plain values and does not refer to the kernel
    // object.
    const bool bitMask = bitMask_;
    SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(blocks), 1,
                                               [mask, t, key, counter, bitMask](int64_t begin, int64_t end) {
                                                   if (bitMask) {
                                                       GenerateBitMaskBlocks(mask, begin, end, t, key, counter);
                                                   } else {
                                                       GenerateByteMaskBlocks(mask, begin, end, t, key, counter);
                                                   }
                                               });
    return kOk;
}

} // namespace random
} // namespace aicpu
