// EndOfSequence: status 201 when the input bytes are the end-of-data marker
// text with its terminating zero, 0 otherwise. Only bytes within the input's
// described size are compared.
#include <algorithm>
#include <cstring>
#include <limits>

#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"

namespace aicpu {

namespace {
constexpr uint32_t kEndOfSequence = 201;
constexpr char kMarker[] = "EndOfSequence";  // 13 letters and the zero byte

uint64_t ElementBytes(int32_t code)
{
    switch (code) {
        case 0: case 3: case 8: return 4;
        case 1: case 6: case 7: return 2;
        case 2: case 4: case 12: return 1;
        case 9: case 10: case 11: return 8;
        default: return 1;  // text and unnamed codes are taken byte by byte
    }
}
} // namespace

class EndOfSequenceKernel : public KernelBase {
public:
    explicit EndOfSequenceKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 1)) {
            KERNEL_LOG_ERROR("Kernel:%s needs a non-null input address.", kernelName_.c_str());
            return kKernelBaseParseFailed;
        }
        flag_ = support::IoPtr<const char>(ioAddrs_, 0);
        // The input's length: its described byte size, else its element
        // count times the element size; without a description nothing is
        // known to be readable.
        if (nodeDef_.inputs_size() >= 1) {
            const aicpuops::Tensor &x = nodeDef_.inputs(0);
            int64_t n = 0;
            if (x.data_size() != 0) {
                length_ = x.data_size();
            } else if (support::CheckedElements(support::TensorDims(x), n) &&
                       static_cast<uint64_t>(n) <= std::numeric_limits<uint64_t>::max() / 8) {
                length_ = static_cast<uint64_t>(n) * ElementBytes(x.tensor_type());
            }
        }
        if (length_ > 0) {
            KERNEL_LOG_INFO("EndOfSequence flag: %c", flag_[0]);
        }
        return 0;
    }

    uint32_t DoCompute() override
    {
        const uint64_t limit = std::min<uint64_t>(length_, sizeof(kMarker));
        for (uint64_t i = 0; i < limit; ++i) {
            if (flag_[i] != kMarker[i]) {
                return 0;
            }
        }
        return limit == sizeof(kMarker) ? kEndOfSequence : 0;
    }

private:
    const char *flag_ = nullptr;
    uint64_t length_ = 0;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(EndOfSequence, aicpu::EndOfSequenceKernel)
