// Row kernels the engine models share: interleaved byte pairs split into
// two rows and two rows joined into pairs, with vector code where the CPU
// has it and the same bytes everywhere.
#ifndef HW_PIXEL_ROWS_H
#define HW_PIXEL_ROWS_H

#include <cstdint>

// `pairs` byte pairs of `row` into `a` (the first byte of each pair) and
// `b` (the second), or the other way round with `swap`.
void hw_split_pairs(const uint8_t *row, unsigned pairs, bool swap, uint8_t *a, uint8_t *b);
// The other way: `pairs` pairs into `row`, a[x] first and b[x] second.
void hw_join_pairs(const uint8_t *a, const uint8_t *b, unsigned pairs, uint8_t *row);

#endif  // HW_PIXEL_ROWS_H
