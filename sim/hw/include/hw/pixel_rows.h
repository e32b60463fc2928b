// Row kernels the engine models share: interleaved byte pairs split into
// two rows and two rows joined into pairs, and the squared error between
// two rows, with vector code where the CPU has it and the same results
// everywhere.
#ifndef HW_PIXEL_ROWS_H
#define HW_PIXEL_ROWS_H

#include <cstdint>

// `pairs` byte pairs of `row` into `a` (the first byte of each pair) and
// `b` (the second), or the other way round with `swap`.
void hw_split_pairs(const uint8_t *row, unsigned pairs, bool swap, uint8_t *a, uint8_t *b);
// The other way: `pairs` pairs into `row`, a[x] first and b[x] second.
void hw_join_pairs(const uint8_t *a, const uint8_t *b, unsigned pairs, uint8_t *row);
// The sum of (a[x] - b[x])^2 over `n` samples.
uint64_t hw_row_sse(const uint8_t *a, const uint8_t *b, unsigned n);

#endif  // HW_PIXEL_ROWS_H
