/*
 * Array conversions between float32 and float16 bits. The vector paths
 * (F16C on x86_64, chosen at run time from the processor's features; NEON
 * on AArch64, where it is always present) give
 * exactly the bits of the scalar conversions in fp16.h, NaN payloads
 * included: any float NaN becomes the quiet half NaN 0x7E00 with its sign,
 * and a half NaN widens with its payload unchanged (no quiet bit added).
 */
#ifndef TOLVANE_BASE_INTERFACE_HALF_CONVERT_H
#define TOLVANE_BASE_INTERFACE_HALF_CONVERT_H

#include <cstddef>
#include <cstdint>

namespace aicpu {
namespace fp16 {

// The pointers may be unaligned; the two ranges must not overlap.
void FloatToHalfArray(const float *in, uint16_t *out, size_t n);
void HalfToFloatArray(const uint16_t *in, float *out, size_t n);

// The scalar loops, for checking the vector paths against.
void FloatToHalfArrayScalar(const float *in, uint16_t *out, size_t n);
void HalfToFloatArrayScalar(const uint16_t *in, float *out, size_t n);

// True when the vector paths run on this processor.
bool HalfVectorPathAvailable();

} // namespace fp16
} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_HALF_CONVERT_H
