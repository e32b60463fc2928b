// RNNTLoss: reads the blank label and the input shape, sizes and allocates
// the workspace of the RNN-T loss core and runs it.
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"
#include "rnnt_core.h"

namespace aicpu {

constexpr uint32_t kRnntParseFailed = 1;
constexpr uint32_t kRnntComputeFailed = 2;
// Addresses in order: activations, labels, input lengths, label lengths, costs, gradients.
constexpr size_t kRnntIoAddrs = 6;

class RNNTLossKernel : public KernelBase {
public:
    explicit RNNTLossKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        blank_label_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "blank_label", 0));
        if (nodeDef_.inputs_size() < 1 || ioAddrs_.size() < kRnntIoAddrs) {
            KERNEL_LOG_ERROR("expected 1 input description and %zu io addresses, got %d and %zu", kRnntIoAddrs,
                             nodeDef_.inputs_size(), ioAddrs_.size());
            return kRnntParseFailed;
        }
        input_shape_ = support::TensorDims(nodeDef_.inputs(0));
        // Dims 0 to 3 are batch, time, label positions and classes; DoCompute reads them without
        // checking the rank again.
        if (input_shape_.size() < 4) {
            KERNEL_LOG_ERROR("input 0 has %zu dims, 4 expected", input_shape_.size());
            return kRnntParseFailed;
        }
        int64_t elements = 0;
        for (size_t i = 0; i < 4; ++i) {
            // The bound makes the later casts to int32_t exact. A dim of 0 passes this test;
            // DoCompute then fails on it, through the workspace size or, for the classes, through
            // the core's own check.
            if (input_shape_[i] < 0 || input_shape_[i] > INT32_MAX) {
                KERNEL_LOG_ERROR("input 0 dim %zu out of range: %lld", i, static_cast<long long>(input_shape_[i]));
                return kRnntParseFailed;
            }
        }
        if (!support::CheckedElements(std::vector<int64_t>(input_shape_.begin(), input_shape_.begin() + 4), elements)) {
            KERNEL_LOG_ERROR("input 0 too large");
            return kRnntParseFailed;
        }
        return 0;
    }

    uint32_t DoCompute() override
    {
        const int32_t minibatch = static_cast<int32_t>(input_shape_[0]);
        RnntOptions options;
        options.blank_label = blank_label_;
        options.max_time = static_cast<int32_t>(input_shape_[1]);
        options.max_label_positions = static_cast<int32_t>(input_shape_[2]);
        options.batch_major = true;
        const int32_t numClasses = static_cast<int32_t>(input_shape_[3]);
        uint64_t size = 0;
        (void)GetRnntWorkspaceSize(options.max_time, options.max_label_positions, minibatch, false, &size,
                                   sizeof(float));
        // The status was dropped because size tells the same: it stays 0 on refusal, while dims of
        // at least 1 give at least 16 bytes.
        if (size == 0) {
            return kRnntComputeFailed;
        }
        // With nothrow a failed allocation yields null and a logged status instead of an
        // exception. The floats are left uninitialised, which is enough because the core writes
        // each entry before reading it.
        std::unique_ptr<float[]> workspace(new (std::nothrow) float[size / sizeof(float)]);
        if (workspace == nullptr) {
            KERNEL_LOG_ERROR("workspace of %llu bytes could not be allocated", static_cast<unsigned long long>(size));
            return kRnntComputeFailed;
        }
        // The core takes label lengths before input lengths, hence address 3 ahead of address 2. A
        // zero address 5 becomes a null gradient pointer and selects the cost-only run; a zero in
        // another place is refused.
        const int32_t status = ComputeRnntLoss(
            static_cast<const float *>(Addr(0)), static_cast<float *>(Addr(5)), static_cast<const int32_t *>(Addr(1)),
            static_cast<const int32_t *>(Addr(3)), static_cast<const int32_t *>(Addr(2)), numClasses, minibatch,
            static_cast<float *>(Addr(4)), workspace.get(), options);
        if (status != kRnntSuccess) {
            KERNEL_LOG_ERROR("RNN-T loss refused its arguments, status %d (blank %d, classes %d)", status,
                             blank_label_, numClasses);
            return kRnntComputeFailed;
        }
        return 0;
    }

private:
    void *Addr(size_t i) const { return reinterpret_cast<void *>(static_cast<uintptr_t>(ioAddrs_[i])); }

    // Both fields are filled by ParseKernelParam and read by DoCompute, so parsing has to succeed
    // first.
    int32_t blank_label_ = 0;
    std::vector<int64_t> input_shape_;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(RNNTLoss, aicpu::RNNTLossKernel)
