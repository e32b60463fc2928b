// NoRepeatNGram: bans the scores of tokens that would repeat an n-gram.
#ifndef TOLVANE_BASE_INTERFACE_NO_REPEAT_NGRAM_KERNELS_H
#define TOLVANE_BASE_INTERFACE_NO_REPEAT_NGRAM_KERNELS_H

#include <cstdint>
#include <string>

#include "aicpu/kernel_base.h"

namespace aicpu {

class NoRepeatNGramKernel : public KernelBase {
public:
    explicit NoRepeatNGramKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    int32_t ngram_size_ = 0;
    int32_t dim0_ = 0;
    int32_t dim1_ = 0;
    int32_t vocab_size_ = 0;
    int32_t seq_len_ = 0;
    int32_t state_seq_type_ = 0;
    int32_t log_probs_type_ = 0;
};

} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_NO_REPEAT_NGRAM_KERNELS_H
