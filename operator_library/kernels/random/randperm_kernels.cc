// Randperm: a random permutation of 0..n-1 followed by pad values, written in
// place into an output of "max_length" elements of one of eight integer
// types. Seeded from the random device on every launch.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "shuffle.h"
#include "utils.h"

namespace aicpu {
namespace {

// Writes a shuffled run of integers and its padding directly into the output tensor. The parse
// step stores the output type, the length and the pad value; DoCompute looks the type up in a
// table and runs the matching RandpermTask instance. The task reads n from input memory and makes
// its range checks before it touches the output, so a refused launch leaves the output as it was.
constexpr uint32_t kRandpermOk = 0;
constexpr uint32_t kRandpermFailed = 2;

// Fills out[0, n) with 0 to n-1, shuffles that part and pads the rest. n = 0 gives an output of
// pad values alone, and n equal to maxLength gives no padding.
template <typename T>
uint32_t RandpermTask(std::vector<uint64_t> &ioAddrs, int32_t &maxLength, int32_t &pad)
{
    const int32_t n = *reinterpret_cast<const int32_t *>(ioAddrs[0]);
    if (n > maxLength) {
        KERNEL_LOG_ERROR("n: %d must be less than or equal to max_length: %d", n, maxLength);
        return kRandpermFailed;
    }
    // A negative n or length would index outside the output.
    if (n < 0 || maxLength < 0) {
        KERNEL_LOG_ERROR("n: %d and max_length: %d must not be negative", n, maxLength);
        return kRandpermFailed;
    }
    // More values than T has distinct values cannot form a permutation.
    constexpr uint64_t kDistinct = sizeof(T) >= 4 ? std::numeric_limits<uint64_t>::max()
                                                  : (uint64_t{1} << (8 * sizeof(T)));
    // One-byte types allow n up to 256 and two-byte types up to 65536. For int8, n = 200 passes:
    // values from 128 up wrap to negative ones but remain distinct. For wider types the limit
    // exceeds any int32 n.
    if (static_cast<uint64_t>(n) > kDistinct) {
        KERNEL_LOG_ERROR("n: %d exceeds the %llu distinct values of the output type", n,
                         static_cast<unsigned long long>(kDistinct));
        return kRandpermFailed;
    }
    std::mt19937 engine(random::ReadRandomDevice());
    T *out = reinterpret_cast<T *>(ioAddrs[1]);
    for (int32_t i = 0; i < n; ++i) {
        out[i] = static_cast<T>(i);
    }
    // Only the first n elements are shuffled, so pad values never mix with the permutation.
    random::ShufflePrefix(out, static_cast<uint64_t>(n), engine);
    // The conversion wraps to the output type: a pad of -1 is stored as 255 in uint8.
    const T padValue = static_cast<T>(static_cast<int64_t>(pad));
    for (int32_t i = n; i < maxLength; ++i) {
        out[i] = padValue;
    }
    return kRandpermOk;
}

} // namespace

class RandpermKernel : public KernelBase {
public:
    explicit RandpermKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 2)) {
            return kRandpermFailed;
        }
        if (nodeDef_.outputs_size() < 1) {
            KERNEL_LOG_ERROR("Kernel:%s has no output description.", kernelName_.c_str());
            return kRandpermFailed;
        }
        outputDtype_ = nodeDef_.outputs(0).tensor_type();
        // A missing max_length reads as 0, and the task then refuses any positive n.
        maxLength_ = IntAttr("max_length");
        pad_ = IntAttr("pad");
        return kRandpermOk;
    }

    uint32_t DoCompute() override
    {
        using Task = std::function<uint32_t(std::vector<uint64_t> &, int32_t &, int32_t &)>;
        // Maps the type code of the output to the task instance for that element type; codes not
        // listed are refused below.
        const std::map<int32_t, Task> tasks = {
            {2, RandpermTask<int8_t>},   {3, RandpermTask<int32_t>},  {4, RandpermTask<uint8_t>},
            {6, RandpermTask<int16_t>},  {7, RandpermTask<uint16_t>}, {8, RandpermTask<uint32_t>},
            {9, RandpermTask<int64_t>},  {10, RandpermTask<uint64_t>},
        };
        const auto it = tasks.find(outputDtype_);
        if (it == tasks.end()) {
            KERNEL_LOG_ERROR("Kernel:%s does not support output data type %d.", kernelName_.c_str(), outputDtype_);
            return kRandpermFailed;
        }
        return it->second(ioAddrs_, maxLength_, pad_);
    }

private:
    // Returns 0 for an attribute that is absent or not an integer, and otherwise its low 32 bits:
    // 4294967295 reads as -1.
    int32_t IntAttr(const char *name) const
    {
        const auto &attrs = nodeDef_.attrs();
        const auto it = attrs.find(name);
        if (it == attrs.end() || it->second.value_case() != aicpuops::AttrValue::kI) {
            return 0;
        }
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(it->second.i())));
    }

    int32_t maxLength_ = 0;
    int32_t pad_ = 0;
    int32_t outputDtype_ = 3;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(Randperm, aicpu::RandpermKernel)
