// UniqueWithPad: as Unique, into a y as long as x whose positions behind the
// distinct values hold the pad value (input 1).
#include <ctime>

#include "aicpu/entry.h"
#include "aicpu/kernel_support.h"
#include "unique_common.h"

namespace aicpu {

// Parsing checks four io addresses and keeps the element count and type code; the compute step
// picks the int32 or int64 instance of one template from that code. The template fills y with the
// pad value and then lets FirstAppearance overwrite the front of it, so the number of distinct
// values is never needed here.
class UniqueWithPadKernel : public KernelBase {
public:
    explicit UniqueWithPadKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        return unique::ParseUniqueInput(nodeDef_, ioAddrs_, 4, data_type_, p_size_);
    }

    uint32_t DoCompute() override
    {
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 4)) {
            return unique::kUniqueFailed;
        }
        switch (data_type_) {
            case DT_INT32: return UniqueWithPadTask<int32_t>();
            case DT_INT64: return UniqueWithPadTask<int64_t>();
            default:
                KERNEL_LOG_ERROR("UniqueWithPad don't support input tensor type %d", data_type_);
                return unique::kUniqueFailed;
        }
    }

private:
    template <typename T>
    uint32_t UniqueWithPadTask()
    {
        const std::clock_t start = std::clock();
        T *y = support::IoPtr<T>(ioAddrs_, 2);
        // ParseUniqueInput tests the addresses for null only when x has elements, so with an empty
        // x the pad is not read.
        if (p_size_ > 0) {
            const T pad = *support::IoPtr<const T>(ioAddrs_, 1);
            // The fill has to come before the search. For x = 5, 5, 7 and pad 0, y goes from 0, 0,
            // 0 to 5, 7, 0, and idx becomes 0, 0, 1.
            for (int64_t i = 0; i < p_size_; ++i) {
                y[i] = pad;
            }
        }
        unique::FirstAppearance(support::IoPtr<const T>(ioAddrs_, 0), p_size_, y,
                                support::IoPtr<T>(ioAddrs_, 3));
        const std::clock_t end = std::clock();
        KERNEL_LOG_INFO("UniqueWithPad execute %fms.",
                        static_cast<double>(static_cast<float>(end - start) * 1000 / CLOCKS_PER_SEC));
        return 0;
    }

    int64_t p_size_ = 1;
    int32_t data_type_ = 3;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(UniqueWithPad, aicpu::UniqueWithPadKernel)
