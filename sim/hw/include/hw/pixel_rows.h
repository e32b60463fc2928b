// Row kernels the engine models share: interleaved byte pairs split into
// two rows, two rows joined into pairs, the bytes of each pair swapped,
// and the squared error between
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
// `pairs` byte pairs of `row` into `out` with the two bytes of each pair
// swapped (out[2x] = row[2x + 1], out[2x + 1] = row[2x]); the rows must not
// overlap.
void hw_swap_pairs(const uint8_t *row, unsigned pairs, uint8_t *out);
// The sum of (a[x] - b[x])^2 over `n` samples.
uint64_t hw_row_sse(const uint8_t *a, const uint8_t *b, unsigned n);

#endif  // HW_PIXEL_ROWS_H
