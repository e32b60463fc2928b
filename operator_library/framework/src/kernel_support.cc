#include "aicpu/kernel_support.h"

#include <array>
#include <limits>

#include "aicpu/data_type.h"
#include "aicpu/log.h"
#include "helvast.h"

namespace aicpu {
namespace support {

bool HasIoAddrs(const std::string &kernelName, const std::vector<uint64_t> &ioAddrs, size_t need)
{
    if (ioAddrs.size() >= need) {
        return true;
    }
    KERNEL_LOG_ERROR("Kernel:%s needs %zu io addresses, but got %zu.", kernelName.c_str(), need, ioAddrs.size());
    return false;
}

namespace {

template <typename It>
bool CheckIoRange(const std::string &kernelName, const std::vector<uint64_t> &ioAddrs, It begin, It end)
{
    if (!HasIoAddrs(kernelName, ioAddrs, static_cast<size_t>(end - begin))) {
        return false;
    }
    size_t index = 0;
    for (It it = begin; it != end; ++it, ++index) {
        if (*it != 0 && ioAddrs[index] == 0) {
            KERNEL_LOG_ERROR("Kernel:%s io address %zu is null for a tensor of %llu elements.", kernelName.c_str(),
                             index, static_cast<unsigned long long>(*it));
            return false;
        }
    }
    return true;
}

} // namespace

bool CheckIoAddrs(const std::string &kernelName, const std::vector<uint64_t> &ioAddrs,
                  std::initializer_list<uint64_t> elements)
{
    return CheckIoRange(kernelName, ioAddrs, elements.begin(), elements.end());
}

bool CheckIoAddrs(const std::string &kernelName, const std::vector<uint64_t> &ioAddrs,
                  const std::vector<uint64_t> &elements)
{
    return CheckIoRange(kernelName, ioAddrs, elements.begin(), elements.end());
}

bool CheckDescribedIoAddrs(const std::string &kernelName, const aicpuops::NodeDef &nodeDef,
                           const std::vector<uint64_t> &ioAddrs, size_t need)
{
    std::vector<uint64_t> elements(need, 1);
    const size_t inputs = static_cast<size_t>(nodeDef.inputs_size());
    const size_t outputs = static_cast<size_t>(nodeDef.outputs_size());
    for (size_t i = 0; i < need && i < inputs + outputs; ++i) {
        const aicpuops::Tensor &t = i < inputs ? nodeDef.inputs(static_cast<int>(i))
                                               : nodeDef.outputs(static_cast<int>(i - inputs));
        uint64_t n = 0;
        elements[i] = CheckedElements(TensorDims(t), n) ? n : 1;
    }
    return CheckIoAddrs(kernelName, ioAddrs, elements);
}

bool IoAddrNotNull(const std::string &kernelName, const std::vector<uint64_t> &ioAddrs, size_t index)
{
    if (!HasIoAddrs(kernelName, ioAddrs, index + 1)) {
        return false;
    }
    if (ioAddrs[index] == 0) {
        KERNEL_LOG_ERROR("Kernel:%s io address %zu is null.", kernelName.c_str(), index);
        return false;
    }
    return true;
}

std::vector<int64_t> TensorDims(const aicpuops::Tensor &tensor)
{
    std::vector<int64_t> dims;
    if (tensor.has_tensor_shape()) {
        dims.reserve(static_cast<size_t>(tensor.tensor_shape().dim_size()));
        for (const auto &d : tensor.tensor_shape().dim()) {
            dims.push_back(d.size());
        }
    }
    return dims;
}

bool AnyNegative(const std::vector<int64_t> &dims)
{
    for (int64_t d : dims) {
        if (d < 0) {
            return true;
        }
    }
    return false;
}

bool CheckedProduct(const std::vector<int64_t> &dims, size_t begin, size_t end, uint64_t &out)
{
    uint64_t product = 1;
    for (size_t k = begin; k < end && k < dims.size(); ++k) {
        if (dims[k] < 0 || !CheckedMul(product, static_cast<uint64_t>(dims[k]), product)) {
            return false;
        }
    }
    out = product;
    return true;
}

bool CheckedElements(const std::vector<int64_t> &dims, uint64_t &count)
{
    return CheckedProduct(dims, 0, dims.size(), count);
}

bool CheckedElements(const std::vector<int64_t> &dims, int64_t &count)
{
    uint64_t n = 0;
    if (!CheckedElements(dims, n) || n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
    }
    count = static_cast<int64_t>(n);
    return true;
}

bool CheckedBytes(const std::vector<int64_t> &dims, uint64_t elementSize, uint64_t &bytes)
{
    uint64_t n = 0;
    return CheckedElements(dims, n) && CheckedMul(n, elementSize, bytes);
}

const aicpuops::AttrValue *FindAttr(const aicpuops::NodeDef &def, const std::string &name)
{
    const auto &attrs = def.attrs();
    auto it = attrs.find(name);
    return it == attrs.end() ? nullptr : &it->second;
}

int64_t AttrInt(const aicpuops::NodeDef &def, const std::string &name, int64_t fallback)
{
    const aicpuops::AttrValue *a = FindAttr(def, name);
    return a != nullptr && a->value_case() == aicpuops::AttrValue::kI ? a->i() : fallback;
}

bool AttrBool(const aicpuops::NodeDef &def, const std::string &name, bool fallback)
{
    const aicpuops::AttrValue *a = FindAttr(def, name);
    return a != nullptr && a->value_case() == aicpuops::AttrValue::kB ? a->b() : fallback;
}

float AttrFloat(const aicpuops::NodeDef &def, const std::string &name, float fallback)
{
    const aicpuops::AttrValue *a = FindAttr(def, name);
    return a != nullptr && a->value_case() == aicpuops::AttrValue::kF ? a->f() : fallback;
}

int32_t AttrType(const aicpuops::NodeDef &def, const std::string &name, int32_t fallback)
{
    const aicpuops::AttrValue *a = FindAttr(def, name);
    return a != nullptr && a->value_case() == aicpuops::AttrValue::kType ? a->type() : fallback;
}

std::vector<int64_t> AttrListInt(const aicpuops::NodeDef &def, const std::string &name)
{
    const aicpuops::AttrValue *a = FindAttr(def, name);
    if (a == nullptr || a->value_case() != aicpuops::AttrValue::kArray) {
        return {};
    }
    return {a->array().i().begin(), a->array().i().end()};
}

std::vector<int32_t> AttrListInt32(const aicpuops::NodeDef &def, const std::string &name)
{
    std::vector<int32_t> out;
    for (int64_t v : AttrListInt(def, name)) {
        out.push_back(static_cast<int32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu));
    }
    return out;
}

bool CopyChunked(void *dest, const void *src, uint64_t bytes)
{
    auto *d = static_cast<uint8_t *>(dest);
    const auto *s = static_cast<const uint8_t *>(src);
    while (bytes > 0) {
        const uint64_t chunk = bytes > HELVAST_MEM_MAX_LEN ? HELVAST_MEM_MAX_LEN : bytes;
        if (memcpy_s(d, chunk, s, chunk) != EOK) {
            return false;
        }
        d += chunk;
        s += chunk;
        bytes -= chunk;
    }
    return true;
}

bool FillChunked(void *dest, uint64_t bytes, int value)
{
    auto *d = static_cast<uint8_t *>(dest);
    while (bytes > 0) {
        const uint64_t chunk = bytes > HELVAST_MEM_MAX_LEN ? HELVAST_MEM_MAX_LEN : bytes;
        if (memset_s(d, chunk, value, chunk) != EOK) {
            return false;
        }
        d += chunk;
        bytes -= chunk;
    }
    return true;
}

uint64_t ElementSize(int32_t dataType)
{
    static const auto kSizes = [] {
        std::array<uint64_t, 64> sizes{};
        for (int32_t code = 0; code < static_cast<int32_t>(sizes.size()); ++code) {
            const int32_t s = DataTypeElementSize(code);
            sizes[static_cast<size_t>(code)] = s > 0 ? static_cast<uint64_t>(s) : 0;
        }
        return sizes;
    }();
    return dataType >= 0 && dataType < static_cast<int32_t>(kSizes.size()) ? kSizes[static_cast<size_t>(dataType)]
                                                                             : 0;
}

} // namespace support
} // namespace aicpu
