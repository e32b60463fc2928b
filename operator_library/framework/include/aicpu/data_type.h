/*
 * Data-type codes of tensors (the values of aicpuops::Tensor.tensor_type),
 * their element sizes, and the library's bfloat16 element type.
 */
#ifndef AICPU_DATA_TYPE_H
#define AICPU_DATA_TYPE_H

#include <cstdint>
#include <cstring>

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
    DT_BFLOAT16 = 27,
};

// Layout format code; stored and returned untouched.
using Format = int32_t;

// Element size in bytes of a data-type code from the 31-code table; -1 for a
// code without a fixed size (13, 23, 24) and for every code not in the table
// (5, 26, 28, negative codes, 34 and above). Built once, thread-safe.
int32_t DataTypeElementSize(int32_t dataType);

// bfloat16: the upper half of an IEEE binary32. Converting from float rounds
// to nearest even; NaN stays NaN.
struct BFloat16 {
    uint16_t value = 0;

    BFloat16() = default;
    explicit BFloat16(float f) : value(FromFloat(f)) {}
    explicit operator float() const
    {
        uint32_t bits = static_cast<uint32_t>(value) << 16;
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        return f;
    }
    static BFloat16 FromBits(uint16_t bits)
    {
        BFloat16 b;
        b.value = bits;
        return b;
    }
    static uint16_t FromFloat(float f)
    {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof(bits));
        if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) {
            return static_cast<uint16_t>((bits >> 16) | 0x0040u);  // quiet NaN
        }
        uint32_t rounding = 0x7FFFu + ((bits >> 16) & 1u);
        return static_cast<uint16_t>((bits + rounding) >> 16);
    }
    bool operator==(const BFloat16 &o) const { return value == o.value; }
};
static_assert(sizeof(BFloat16) == 2, "BFloat16 is 2 bytes");

} // namespace aicpu

#endif // AICPU_DATA_TYPE_H
