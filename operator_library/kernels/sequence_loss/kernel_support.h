/*
 * Reading the operator description of a base-interface kernel of this area:
 * attributes by kind, dims of an input or output with their count checked.
 * Every accessor checks the index first, since reading a repeated field past
 * its end is not a checked failure.
 */
#ifndef SEQUENCE_LOSS_KERNEL_SUPPORT_H
#define SEQUENCE_LOSS_KERNEL_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_node_def.pb.h"

namespace aicpu {
namespace seqloss {

// The boolean of an attribute; false when absent or of another kind.
inline bool BoolAttr(const aicpuops::NodeDef &nodeDef, const std::string &name)
{
    const auto attrs = nodeDef.attrs();
    auto it = attrs.find(name);
    return it != attrs.end() && it->second.value_case() == aicpuops::AttrValue::kB && it->second.b();
}

// The integer of an attribute; fallback when absent or of another kind.
inline int64_t IntAttr(const aicpuops::NodeDef &nodeDef, const std::string &name, int64_t fallback)
{
    const auto attrs = nodeDef.attrs();
    auto it = attrs.find(name);
    if (it == attrs.end() || it->second.value_case() != aicpuops::AttrValue::kI) {
        return fallback;
    }
    return it->second.i();
}

inline std::vector<int64_t> TensorDims(const aicpuops::Tensor &tensor)
{
    std::vector<int64_t> dims;
    if (tensor.has_tensor_shape()) {
        for (const auto &d : tensor.tensor_shape().dim()) {
            dims.push_back(d.size());
        }
    }
    return dims;
}

inline bool AnyNegative(const std::vector<int64_t> &dims)
{
    for (int64_t d : dims) {
        if (d < 0) {
            return true;
        }
    }
    return false;
}

// Product of non-negative dims; false when it does not fit in int64.
inline bool CheckedProduct(const std::vector<int64_t> &dims, int64_t &product)
{
    product = 1;
    for (int64_t d : dims) {
        if (d < 0 || (d != 0 && product > INT64_MAX / d)) {
            return false;
        }
        product *= d;
    }
    return true;
}

} // namespace seqloss
} // namespace aicpu

#endif // SEQUENCE_LOSS_KERNEL_SUPPORT_H
