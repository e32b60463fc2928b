#pragma once
#include <linux/types.h>

// Sorts `num` elements of `size` bytes with `cmp_func` (not stable). A
// null swap_func swaps bytes.
void sort(void *base, size_t num, size_t size, int (*cmp_func)(const void *, const void *),
          void (*swap_func)(void *, void *, int));
