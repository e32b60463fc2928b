/*
 * Data-type codes of tensors (the values of aicpuops::Tensor.tensor_type).
 * Codes without a name here (14 to 33) are carried through as numbers.
 */
#ifndef AICPU_DATA_TYPE_H
#define AICPU_DATA_TYPE_H

#include <cstdint>

namespace aicpu {

enum DataType : int32_t {
    DT_FLOAT = 0,
    DT_FLOAT16 = 1,
    DT_INT8 = 2,
    DT_INT32 = 3,
    DT_UINT8 = 4,
    DT_INT16 = 6,
    DT_UINT16 = 7,
    DT_UINT32 = 8,
    DT_INT64 = 9,
    DT_UINT64 = 10,
    DT_DOUBLE = 11,
    DT_BOOL = 12,
    DT_STRING = 13,
};

} // namespace aicpu

#endif // AICPU_DATA_TYPE_H
