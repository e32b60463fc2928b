// Meshgrid (context interface): n 1-D inputs to n coordinate grids of one
// common shape. Exactly "xy" exchanges the first two axes (with at least two
// inputs); any other indexing value is matrix order. Values are copied bit
// for bit, so one routine per element width.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "meshgrid_replicate.h"
#include "registered_util.h"

namespace aicpu {

// Expands each 1-D input into a grid of the common shape. Compute first has GetInputAndCheck
// record the addresses, lengths, element type and indexing mode in the members, then picks a copy
// routine by element width. CheckRoom must pass before that routine runs, because the routine
// receives bare addresses and lengths and cannot check buffer sizes itself. The routine then fills
// output i from input i, one grid after another.
class MeshgridKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx);
    uint32_t CheckRoom(CpuKernelContext &ctx, uint64_t elemSize) const;

    // Inputs first, then outputs: with two inputs the order is input 0, input 1, output 0, output
    // 1.
    std::vector<void *> io_addresses_;
    int32_t data_type_ = 0;
    std::string indexing_;
    uint64_t input_num_ = 0;
    std::vector<int32_t> input_lengths_;
};

namespace {

using registered::kOk;
using registered::kParamInvalid;

using MeshgridFn = uint32_t (*)(std::vector<void *> &, std::string &, uint64_t &, std::vector<int32_t> &);

// T is only an unsigned carrier of the right width, not the tensor's element type.
template <typename T>
uint32_t MeshgridCpuTask(std::vector<void *> &io, std::string &indexing, uint64_t &n, std::vector<int32_t> &lengths)
{
    AICPU_LOG_INFO("MeshgridKorvCpuKernel::Compute start!! ");
    // The comparison is case-sensitive. Lengths 2 and 3 give grids of 2 by 3, or 3 by 2 under
    // "xy".
    const bool xy = indexing == "xy";
    for (uint64_t i = 0; i < n; ++i) {
        // Every call gets all lengths, since each grid has the full common shape; i names the axis
        // along which this input varies. If a call fails, the grids before it have already been
        // written.
        if (!meshgrid::Replicate(static_cast<const T *>(io[i]), static_cast<T *>(io[n + i]), lengths,
                                 static_cast<int64_t>(i), xy)) {
            AICPU_LOG_ERROR("Meshgrid could not allocate its working copy.");
            return kParamInvalid;
        }
    }
    AICPU_LOG_INFO("MeshgridKorvCpuKernel::Compute end!! ");
    return kOk;
}

} // namespace

uint32_t MeshgridKorvCpuKernel::GetInputAndCheck(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("MeshgridKorvCpuKernel::GetInputAndCheck start!! ");
    AttrValue *indexing = ctx.GetAttr("indexing");
    if (indexing == nullptr) {
        AICPU_LOG_ERROR("get attr:indexing failed.");
        return kParamInvalid;
    }
    indexing_ = indexing->GetString();
    Tensor *first = ctx.Input(0);
    if (first == nullptr) {
        AICPU_LOG_ERROR("UniqueWithPadKernel::get input:0 failed");
        return kParamInvalid;
    }
    data_type_ = static_cast<int32_t>(first->GetDataType());
    input_num_ = ctx.GetInputsSize();
    // Both lists are reset to full size, so nothing from an earlier call remains and the loop
    // below can store by index.
    input_lengths_.assign(input_num_, 0);
    io_addresses_.assign(2 * input_num_, nullptr);
    // The loop below pairs output i with input i, so unequal counts are refused first.
    if (ctx.GetInputsSize() != ctx.GetOutputsSize()) {
        AICPU_LOG_ERROR("The number of input and output should be the same.");
        return kParamInvalid;
    }
    for (uint32_t i = 0; i < input_num_; ++i) {
        Tensor *in = ctx.Input(i);
        Tensor *out = ctx.Output(i);
        // An absent input yields a null shape, so the single test below covers both cases before
        // the input is dereferenced.
        auto shape = in == nullptr ? nullptr : in->GetTensorShape();
        if (!shape || shape->GetDims() != 1) {
            AICPU_LOG_ERROR("input tensor should be 1-D.");
            return kParamInvalid;
        }
        // Lengths and the grids' element counts are kept in 32 bits.
        const int64_t len = shape->GetDimSize(0);
        if (len < 0 || len > std::numeric_limits<int32_t>::max()) {
            AICPU_LOG_ERROR("Meshgrid input %u has length %ld, outside [0, 2147483647].", i, static_cast<long>(len));
            return kParamInvalid;
        }
        input_lengths_[i] = static_cast<int32_t>(len);
        io_addresses_[i] = in->GetData();
        // An absent output is only recorded as null here; CheckRoom looks at the outputs before
        // any address is used.
        io_addresses_[input_num_ + i] = out == nullptr ? nullptr : out->GetData();
    }
    return kOk;
}

// Every output must exist and hold the grid's element count; every input its
// own length.
uint32_t MeshgridKorvCpuKernel::CheckRoom(CpuKernelContext &ctx, uint64_t elemSize) const
{
    uint64_t total = 1;
    bool empty = false;
    // Once a zero length is met, the total stays 0 for the remaining lengths.
    for (int32_t len : input_lengths_) {
        empty = empty || len == 0;
        total *= empty ? 0 : static_cast<uint64_t>(len);
        // Testing after every factor keeps the total below 2^31, so the next product with a 32-bit
        // length cannot overflow 64 bits. Lengths 50000 and 50000 make 2500000000 and are refused.
        if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            AICPU_LOG_ERROR("Meshgrid output of more than 2147483647 elements is out of range.");
            return kParamInvalid;
        }
    }
    for (uint32_t i = 0; i < input_num_; ++i) {
        // An input needs room for its own length only, an output for the whole grid: lengths 2 and
        // 3 at 4 bytes need 8 and 12 bytes of input and 24 bytes for each output.
        if (!registered::HasRoom(ctx.Input(i), static_cast<uint64_t>(input_lengths_[i]) * elemSize) ||
            !registered::HasRoom(ctx.Output(i), total * elemSize)) {
            AICPU_LOG_ERROR("Meshgrid input or output %u does not hold its %lu elements.", i,
                            static_cast<unsigned long>(total));
            return kParamInvalid;
        }
    }
    return kOk;
}

uint32_t MeshgridKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    uint32_t status = GetInputAndCheck(ctx);
    if (status != kOk) {
        return status;
    }
    // Types of equal width share a routine. The width of a new entry must match
    // DataTypeElementSize for that type, because CheckRoom measures with the one and the copy
    // steps by the other.
    static const support::TypeTable<MeshgridFn> table = {
        {DT_FLOAT, MeshgridCpuTask<uint32_t>},  {DT_FLOAT16, MeshgridCpuTask<uint16_t>},
        {DT_INT8, MeshgridCpuTask<uint8_t>},    {DT_INT32, MeshgridCpuTask<uint32_t>},
        {DT_UINT8, MeshgridCpuTask<uint8_t>},   {DT_INT16, MeshgridCpuTask<uint16_t>},
        {DT_UINT16, MeshgridCpuTask<uint16_t>}, {DT_UINT32, MeshgridCpuTask<uint32_t>},
        {DT_INT64, MeshgridCpuTask<uint64_t>},  {DT_UINT64, MeshgridCpuTask<uint64_t>},
        {DT_DOUBLE, MeshgridCpuTask<uint64_t>}, {DT_BOOL, MeshgridCpuTask<uint8_t>},
    };
    const MeshgridFn task = table.Find(data_type_);
    if (task == nullptr) {
        AICPU_LOG_ERROR("MeshgridKorvCpuKernel op don't support input tensor types: %s",
                        registered::DataTypeText(data_type_).c_str());
        return kParamInvalid;
    }
    // Runs after the lookup, so the element size is asked only for types that the table supports.
    status = CheckRoom(ctx, static_cast<uint64_t>(DataTypeElementSize(data_type_)));
    if (status != kOk) {
        return status;
    }
    return task(io_addresses_, indexing_, input_num_, input_lengths_);
}

REGISTER_CPU_KERNEL("Meshgrid", MeshgridKorvCpuKernel);

} // namespace aicpu
