// Meshgrid kernel: output i repeats input i along its axis (axis i, or the
// other of the first two for "xy") and copies it across every other axis.
// Outputs are the units of parallel work.
#include "meshgrid_kernels.h"

#include <atomic>
#include <functional>
#include <limits>
#include <map>

#include "aicpu/entry.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "meshgrid_replicate.h"
#include "pollex/sharder.h"

namespace aicpu {
namespace {

constexpr uint32_t kMeshgridFailed = 2;

using MeshgridFn = std::function<uint32_t(std::vector<uint64_t> &, std::string &, uint64_t &, std::vector<int32_t> &)>;

// Element values are copied unchanged, so one instance per element width.
template <typename T>
uint32_t MeshgridTask(std::vector<uint64_t> &io_addrs, std::string &indexing, uint64_t &input_num,
                      std::vector<int32_t> &dims)
{
    const int64_t n = static_cast<int64_t>(input_num);
    const bool xy = indexing == "xy";
    std::atomic<bool> ok{true};
    auto work = [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const auto *src = reinterpret_cast<const T *>(io_addrs[i]);
            auto *dst = reinterpret_cast<T *>(io_addrs[input_num + i]);
            if (!meshgrid::Replicate(src, dst, dims, i, xy)) {
                ok = false;
            }
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(n, 1, work);
    if (!ok) {
        KERNEL_LOG_ERROR("Meshgrid could not allocate its working copy.");
        return kMeshgridFailed;
    }
    return 0;
}

} // namespace

uint32_t MeshgridKernel::ParseKernelParam()
{
    const auto &attrs = nodeDef_.attrs();
    const auto it = attrs.find("indexing");
    indexing_ = (it != attrs.end() && it->second.value_case() == aicpuops::AttrValue::kS) ? it->second.s() : "";
    if (nodeDef_.inputs_size() == 0) {
        KERNEL_LOG_ERROR("Meshgrid needs at least one input.");
        return kMeshgridFailed;
    }
    data_type_ = nodeDef_.inputs(0).tensor_type();
    input_num_ = static_cast<uint64_t>(nodeDef_.inputs_size());
    dims_.assign(input_num_, 0);
    for (int i = 0; i < nodeDef_.inputs_size(); ++i) {
        const auto &shape = nodeDef_.inputs(i).tensor_shape();
        if (shape.dim_size() != 1) {
            KERNEL_LOG_ERROR("input tensor should be 1-D.");
        }
        if (shape.dim_size() == 0) {
            KERNEL_LOG_ERROR("Meshgrid input %d has no dimension.", i);
            return kMeshgridFailed;
        }
        dims_[i] = static_cast<int32_t>(static_cast<uint32_t>(shape.dim(0).size()));
        if (dims_[i] < 0) {
            KERNEL_LOG_ERROR("Meshgrid input %d has a negative length %d.", i, dims_[i]);
            return kMeshgridFailed;
        }
    }
    return 0;
}

uint32_t MeshgridKernel::DoCompute()
{
    if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, ioAddrs_.size())) {
        return kMeshgridFailed;
    }
    const std::map<int32_t, MeshgridFn> table = {
        {0, MeshgridTask<uint32_t>},  {1, MeshgridTask<uint16_t>},  {2, MeshgridTask<uint8_t>},
        {3, MeshgridTask<uint32_t>},  {4, MeshgridTask<uint8_t>},   {6, MeshgridTask<uint16_t>},
        {7, MeshgridTask<uint16_t>},  {8, MeshgridTask<uint32_t>},  {9, MeshgridTask<uint64_t>},
        {10, MeshgridTask<uint64_t>}, {11, MeshgridTask<uint64_t>}, {12, MeshgridTask<uint8_t>},
    };
    const auto it = table.find(data_type_);
    if (it == table.end()) {
        KERNEL_LOG_ERROR("Meshgrid does not support data type %d.", data_type_);
        return kMeshgridFailed;
    }
    if (ioAddrs_.size() < 2 * input_num_) {
        KERNEL_LOG_ERROR("Meshgrid needs %lu io addresses, got %zu.", static_cast<unsigned long>(2 * input_num_),
                         ioAddrs_.size());
        return kMeshgridFailed;
    }
    // Every output holds the product of all lengths.
    int64_t total = 1;
    for (int32_t d : dims_) {
        if (d != 0 && total > std::numeric_limits<int64_t>::max() / d) {
            KERNEL_LOG_ERROR("Meshgrid output size overflows.");
            return kMeshgridFailed;
        }
        total *= d;
    }
    if (total != 0) {
        for (uint64_t i = 0; i < 2 * input_num_; ++i) {
            if (ioAddrs_[i] == 0) {
                KERNEL_LOG_ERROR("Meshgrid io address %lu is null.", static_cast<unsigned long>(i));
                return kMeshgridFailed;
            }
        }
    }
    return it->second(ioAddrs_, indexing_, input_num_, dims_);
}

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(Meshgrid, aicpu::MeshgridKernel)
