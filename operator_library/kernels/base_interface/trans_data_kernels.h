// TransData: converts a 4-D tensor between the NCHW and NC1HWC0 layouts.
#ifndef TOLVANE_BASE_INTERFACE_TRANS_DATA_KERNELS_H
#define TOLVANE_BASE_INTERFACE_TRANS_DATA_KERNELS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "aicpu/kernel_base.h"

namespace aicpu {

using KorvDataType = int32_t;

// Element size in bytes of each data-type code; filled at library load.
extern const std::map<KorvDataType, uint64_t> KorvDataTypeSizeMap;

// Block size C0: 32 for 1-byte elements, 16 for the others, 0 for a code
// without a size.
uint64_t CubeSizeByType(KorvDataType dataType);

struct TransFormatArgs {
    uint64_t input_addr = 0;
    std::string src_format;
    std::string dst_format;
    std::vector<uint64_t> src_shape;
    std::vector<uint64_t> dst_shape;
    KorvDataType data_type = 0;
};

bool TransFormat(const TransFormatArgs &args, uint64_t output_addr);
bool NchwToNc1hwc0(const TransFormatArgs &args, uint64_t output_addr);
bool Nc1hwc0ToNchw(const TransFormatArgs &args, uint64_t output_addr);

class TransDataKernel : public KernelBase {
public:
    explicit TransDataKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    std::string src_format_;
    std::string dst_format_;
    std::vector<uint64_t> src_shape_;
    std::vector<uint64_t> dst_shape_;
    int32_t data_type_ = 0;
};

} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_TRANS_DATA_KERNELS_H
