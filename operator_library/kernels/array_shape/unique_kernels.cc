// Unique: the distinct values of x in order of first appearance (y) and the
// index of each element's value (idx). On an unknown-shape launch the number
// of distinct values is written back as y's first dimension.
#include <ctime>

#include "aicpu/entry.h"
#include "aicpu/kernel_support.h"
#include "unique_common.h"

namespace aicpu {

class UniqueKernel : public KernelBase {
public:
    explicit UniqueKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        const uint32_t st = unique::ParseUniqueInput(nodeDef_, ioAddrs_, 3, data_type_, p_size_);
        if (st != 0) {
            return st;
        }
        KERNEL_LOG_INFO("Unique p_size_ %ld", static_cast<long>(p_size_));
        return 0;
    }

    uint32_t DoCompute() override
    {
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 3)) {
            return unique::kUniqueFailed;
        }
        switch (data_type_) {
            case DT_INT32: return UniqueTask<int32_t>();
            case DT_INT64: return UniqueTask<int64_t>();
            default:
                KERNEL_LOG_ERROR("Unique don't support input tensor type %d", data_type_);
                return unique::kUniqueFailed;
        }
    }

private:
    template <typename T>
    uint32_t UniqueTask()
    {
        // The caller reads y's length from the output's shape record, so a
        // launch of unknown shape without that record cannot be answered.
        if (unknownShape_ && (outputShapeAndType_.empty() || outputShapeAndType_[0] == nullptr)) {
            KERNEL_LOG_ERROR("Unique of unknown shape needs the output shape records");
            return unique::kUniqueFailed;
        }
        const std::clock_t start = std::clock();
        const int64_t count = unique::FirstAppearance(support::IoPtr<const T>(ioAddrs_, 0), p_size_,
                                                      support::IoPtr<T>(ioAddrs_, 1),
                                                      support::IoPtr<T>(ioAddrs_, 2));
        if (unknownShape_) {
            outputShapeAndType_[0]->dims[0] = count;
        }
        const std::clock_t end = std::clock();
        KERNEL_LOG_INFO("Unique execute %fms.",
                        static_cast<double>(static_cast<float>(end - start) * 1000 / CLOCKS_PER_SEC));
        return 0;
    }

    int64_t p_size_ = 1;
    int32_t data_type_ = 3;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(Unique, aicpu::UniqueKernel)
