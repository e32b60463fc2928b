/*
 * Small helpers shared by the array and shape kernels: attribute reads with
 * the kernels' "missing or other kind means default" rule, and the checks of
 * tensor descriptions and io addresses that every kernel makes before it
 * indexes them.
 */
#ifndef TOLVANE_ARRAY_SHAPE_KERNEL_CHECKS_H
#define TOLVANE_ARRAY_SHAPE_KERNEL_CHECKS_H

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cpu_node_def.pb.h"

namespace aicpu {
namespace array_shape {

// The 64-bit integer of an attribute; fallback when missing or not an integer.
inline int64_t AttrInt(const aicpuops::NodeDef &def, const std::string &name, int64_t fallback)
{
    auto it = def.attrs().find(name);
    if (it == def.attrs().end() || it->second.value_case() != aicpuops::AttrValue::kI) {
        return fallback;
    }
    return it->second.i();
}

inline bool AttrBool(const aicpuops::NodeDef &def, const std::string &name, bool fallback)
{
    auto it = def.attrs().find(name);
    if (it == def.attrs().end() || it->second.value_case() != aicpuops::AttrValue::kB) {
        return fallback;
    }
    return it->second.b();
}

// A list attribute's integers, each truncated to its low 32 bits; empty when
// missing or not a list.
inline std::vector<int32_t> AttrListInt32(const aicpuops::NodeDef &def, const std::string &name)
{
    std::vector<int32_t> out;
    auto it = def.attrs().find(name);
    if (it == def.attrs().end() || it->second.value_case() != aicpuops::AttrValue::kArray) {
        return out;
    }
    for (int64_t v : it->second.array().i()) {
        out.push_back(static_cast<int32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu));
    }
    return out;
}

inline std::vector<int64_t> Dims(const aicpuops::Tensor &t)
{
    std::vector<int64_t> dims;
    for (const auto &d : t.tensor_shape().dim()) {
        dims.push_back(d.size());
    }
    return dims;
}

// Element count of a shape. False for a negative size or a product that does
// not fit in int64.
inline bool ElementCount(const std::vector<int64_t> &dims, int64_t &count)
{
    int64_t n = 1;
    for (int64_t d : dims) {
        if (d < 0) {
            return false;
        }
        if (d != 0 && n > std::numeric_limits<int64_t>::max() / d) {
            return false;
        }
        n *= d;
    }
    count = n;
    return true;
}

// Null-free io addresses: at least need of them, none of the first need null.
inline bool HasIoAddrs(const std::vector<uint64_t> &io, size_t need)
{
    if (io.size() < need) {
        return false;
    }
    for (size_t i = 0; i < need; ++i) {
        if (io[i] == 0) {
            return false;
        }
    }
    return true;
}

template <typename T>
inline T *IoPtr(const std::vector<uint64_t> &io, size_t i)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(io[i]));
}

} // namespace array_shape
} // namespace aicpu

#endif // TOLVANE_ARRAY_SHAPE_KERNEL_CHECKS_H
