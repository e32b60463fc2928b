// The kernel's sort: a heap sort, as lib/sort.c is, so it needs no memory
// and runs in O(n log n) whatever the input.
#include <cstring>

#include <linux/sort.h>

namespace {
void swap_bytes(void *a, void *b, int size)
{
    unsigned char *x = (unsigned char *)a;
    unsigned char *y = (unsigned char *)b;
    for (int i = 0; i < size; i++) {
        unsigned char t = x[i];
        x[i] = y[i];
        y[i] = t;
    }
}
}  // namespace

void sort(void *base, size_t num, size_t size, int (*cmp_func)(const void *, const void *),
          void (*swap_func)(void *, void *, int))
{
    char *b = (char *)base;
    auto swp = [&](size_t i, size_t j) {
        if (swap_func)
            swap_func(b + i * size, b + j * size, (int)size);
        else
            swap_bytes(b + i * size, b + j * size, (int)size);
    };
    // Moves the element at root down until no child compares greater. This makes the first n
    // elements a max-heap, provided both subtrees of root are heaps already.
    auto sift = [&](size_t root, size_t n) {
        for (;;) {
            size_t child = 2 * root + 1;
            if (child >= n)
                return;
            if (child + 1 < n && cmp_func(b + child * size, b + (child + 1) * size) < 0)
                child++;
            if (cmp_func(b + root * size, b + child * size) >= 0)
                return;
            swp(root, child);
            root = child;
        }
    };
    // Also keeps num - 1 below from wrapping when num is 0.
    if (num < 2)
        return;
    // Only the first num / 2 elements have children; with num = 5 this sifts 1, then 0.
    for (size_t i = num / 2; i-- > 0;)
        sift(i, num);
    // The greatest remaining element goes to its final place n, and the heap shrinks to the n
    // elements before it.
    for (size_t n = num - 1; n > 0; n--) {
        swp(0, n);
        sift(0, n);
    }
}
