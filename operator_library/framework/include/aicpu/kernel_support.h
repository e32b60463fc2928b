/*
 * What every kernel needs between the launch block and its loops, written
 * once: io addresses taken with their count and null checks, dims and sizes
 * in checked 64-bit arithmetic, attribute reads, chunked copies and fills
 * over the bounds-checked memory functions, per-kernel type-dispatch tables
 * and the element-size table.
 *
 * A kernel checks its io addresses once, with the element count of each
 * tensor, before it takes any address: a launch that carries too few
 * addresses, or a null address for a tensor with elements, is refused with
 * the kernel's own parse-failure status and one error line.
 */
#ifndef AICPU_KERNEL_SUPPORT_H
#define AICPU_KERNEL_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cpu_node_def.pb.h"

namespace aicpu {
namespace support {

// ------------------------------------------------------------ io addresses

// True when the launch carries at least `need` io addresses; otherwise logs
// "Kernel:<name> needs <need> io addresses, but got <n>." and returns false.
bool HasIoAddrs(const std::string &kernelName, const std::vector<uint64_t> &ioAddrs, size_t need);

// Checks the io addresses of one launch: there must be at least one address
// per entry of `elements` (the element count of that tensor, in io order),
// and an address of a tensor with elements must not be null. An address of
// an empty tensor may be null. Logs one error line and returns false on the
// first failure.
bool CheckIoAddrs(const std::string &kernelName, const std::vector<uint64_t> &ioAddrs,
                  std::initializer_list<uint64_t> elements);
bool CheckIoAddrs(const std::string &kernelName, const std::vector<uint64_t> &ioAddrs,
                  const std::vector<uint64_t> &elements);

// The same check with the element counts taken from the node description:
// the first `need` io addresses are the described inputs, then the described
// outputs; a position past the description, or a tensor whose dims give no
// element count, must have a non-null address.
bool CheckDescribedIoAddrs(const std::string &kernelName, const aicpuops::NodeDef &nodeDef,
                           const std::vector<uint64_t> &ioAddrs, size_t need);

// True when the address at `index` is not null; logs the refusal otherwise.
// For tensors that are always read (scalars, seeds, counters).
bool IoAddrNotNull(const std::string &kernelName, const std::vector<uint64_t> &ioAddrs, size_t index);

template <typename T>
inline T *IoPtr(const std::vector<uint64_t> &ioAddrs, size_t index)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(ioAddrs[index]));
}

// ------------------------------------------------------------ dims and sizes

// The dims of a tensor description (empty for a scalar or a missing shape).
std::vector<int64_t> TensorDims(const aicpuops::Tensor &tensor);

// True when some size is negative.
bool AnyNegative(const std::vector<int64_t> &dims);

// a × b into out; false when it does not fit in 64 bits.
inline bool CheckedMul(uint64_t a, uint64_t b, uint64_t &out)
{
    return !__builtin_mul_overflow(a, b, &out);
}

// Product of dims[begin, end) into out; false for a negative size or a
// product that does not fit in 64 bits (unsigned) or in int64 (signed form).
bool CheckedProduct(const std::vector<int64_t> &dims, size_t begin, size_t end, uint64_t &out);
bool CheckedElements(const std::vector<int64_t> &dims, uint64_t &count);
bool CheckedElements(const std::vector<int64_t> &dims, int64_t &count);

// Elements × element size into bytes; false when the dims are invalid or the
// byte size overflows.
bool CheckedBytes(const std::vector<int64_t> &dims, uint64_t elementSize, uint64_t &bytes);

// ------------------------------------------------------------ attributes

// Attribute reads with the kernels' rule: a missing attribute, or one of
// another kind, gives the fallback.
const aicpuops::AttrValue *FindAttr(const aicpuops::NodeDef &def, const std::string &name);
int64_t AttrInt(const aicpuops::NodeDef &def, const std::string &name, int64_t fallback);
bool AttrBool(const aicpuops::NodeDef &def, const std::string &name, bool fallback);
float AttrFloat(const aicpuops::NodeDef &def, const std::string &name, float fallback);
int32_t AttrType(const aicpuops::NodeDef &def, const std::string &name, int32_t fallback);
// A list attribute's integers; empty when missing or not a list.
std::vector<int64_t> AttrListInt(const aicpuops::NodeDef &def, const std::string &name);
// The same, each value truncated to its low 32 bits.
std::vector<int32_t> AttrListInt32(const aicpuops::NodeDef &def, const std::string &name);

// ------------------------------------------------------------ memory

// Copies `bytes` from src to dest in chunks that the bounds-checked copy
// accepts; every nonzero result is a failure. Zero bytes succeed without
// touching either pointer.
bool CopyChunked(void *dest, const void *src, uint64_t bytes);
// Fills `bytes` at dest with `value` the same way.
bool FillChunked(void *dest, uint64_t bytes, int value);

// ------------------------------------------------------------ data types

// Element size of a data-type code; 0 for a code without a fixed size.
uint64_t ElementSize(int32_t dataType);

// A per-kernel table from data-type code to one function: built once, as a
// static object, and looked up by array index on each launch.
template <typename Fn>
class TypeTable {
public:
    static constexpr int32_t kCodes = 32;

    TypeTable() = default;
    TypeTable(std::initializer_list<std::pair<int32_t, Fn>> entries)
    {
        for (const auto &[code, fn] : entries) {
            Set(code, fn);
        }
    }

    void Set(int32_t code, Fn fn)
    {
        if (code >= 0 && code < kCodes) {
            fns_[code] = fn;
        }
    }

    // The entry of a code; a null (empty) entry when the code has none.
    Fn Find(int32_t code) const { return code >= 0 && code < kCodes ? fns_[code] : Fn{}; }

private:
    Fn fns_[kCodes] = {};
};

} // namespace support
} // namespace aicpu

#endif // AICPU_KERNEL_SUPPORT_H
