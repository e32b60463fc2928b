// Writer of data-item messages.
#include "tolvane_testing/data_items.h"

#include <cstring>

namespace tolvane_testing {

namespace {
// Overwrites bytes in place and never grows the string, so `out` must already hold offset +
// sizeof(T) bytes. The type of `value` sets how many bytes are written.
template <typename T>
void Put(std::string &out, size_t offset, T value)
{
    std::memcpy(&out[offset], &value, sizeof(value));
}
} // namespace

std::string DataItemBytes(const DataItemSpec &spec)
{
    // Head bytes that no Put below covers (0 to 3 and 28 to 55) stay zero.
    std::string head(64, '\0');
    const auto dimNum = spec.dimNum.value_or(static_cast<uint32_t>(spec.dims.size()));
    // Counts the filler along with the dims: two dims and 4 filler bytes give 2 * 8 + 4 = 20.
    const auto dynamic =
        spec.dynamicBitSize.value_or(static_cast<uint32_t>(spec.dims.size() * 8 + spec.filler));
    Put(head, 4, spec.dataType);
    Put(head, 8, spec.currentCnt);
    Put(head, 12, spec.cnt);
    Put(head, 16, spec.tensorType);
    Put(head, 20, dimNum);
    Put(head, 24, dynamic);
    Put(head, 56, spec.dataLen.value_or(static_cast<uint64_t>(spec.data.size())));
    std::string out = head;
    // The body follows the real parts, so an overridden head field changes neither its size nor
    // its content.
    for (int64_t d : spec.dims) {
        out.append(reinterpret_cast<const char *>(&d), sizeof(d));
    }
    out.append(spec.filler, '\x5a');
    return out + spec.data;
}

std::string DataItemMessage(const std::vector<DataItemSpec> &specs)
{
    std::string out;
    for (const DataItemSpec &s : specs) {
        out += DataItemBytes(s);
    }
    return out;
}

DataItemSpec TensorItem(uint32_t currentCnt, uint32_t cnt, const std::string &data, const std::vector<int64_t> &dims)
{
    DataItemSpec s;
    s.currentCnt = currentCnt;
    s.cnt = cnt;
    s.data = data;
    s.dims = dims;
    return s;
}

} // namespace tolvane_testing
