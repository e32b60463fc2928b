// VbrnArr: ordered pointer array with bisection and owned elements.
#include <stdlib.h>
#include <string.h>

#include "kzr_ctx.h"
#include "vbrn_arr.h"

namespace {

// Makes room for one more element; false leaves the array unchanged.
bool Grow(KzrCtx *ctx, VbrnArr *arr) {
  if (arr->capacity > arr->count) {
    return true;
  }
  if (arr->growStep < 1) {
    arr->growStep = VBRN_ARR_DEFAULT_GROW;
  }
  if (arr->capacity > INT32_MAX - arr->growStep) {
    return false;
  }
  int32_t cap = arr->capacity + arr->growStep;
  uint64_t bytes = uint64_t(cap) * sizeof(void *);
  if (bytes > UINT32_MAX) {
    return false;
  }
  void **slots = static_cast<void **>(KZR_MEM_ALLOC(ctx, static_cast<uint32_t>(bytes)));
  if (slots == nullptr) {
    return false;
  }
  if (arr->storage != nullptr && arr->capacity > 0) {
    memcpy(slots, arr->storage, size_t(arr->capacity) * sizeof(void *));
  }
  KZR_MEM_FREE(ctx, arr->storage);
  arr->storage = slots;
  arr->capacity = cap;
  return true;
}

// Index of the first element that sorts after the new one (equal elements
// keep their insertion order).
// The array is kept in order, so the slot is found by bisection; records
// arrive mostly in order (a file is written in array order), which the
// check of the last element answers at once.
int32_t OrderedSlot(const VbrnArr *arr, void *element) {
  int32_t n = arr->count;
  if (n == 0 || arr->compare(&element, &arr->storage[n - 1]) >= 0) {
    return n;
  }
  int32_t low = 0;
  int32_t high = n - 1;
  while (low < high) {
    int32_t mid = low + (high - low) / 2;
    if (arr->compare(&element, &arr->storage[mid]) >= 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace

extern "C" {

VbrnArr *VbrnArrInitialize(KzrCtx *ctx, int32_t initialCapacity, uint32_t elementSize,
                           int32_t growStep, VbrnArrCompareFunc compare, VbrnArrRemoveFunc remove) {
  VbrnArr *arr = static_cast<VbrnArr *>(KZR_MEM_ALLOC(ctx, sizeof(VbrnArr)));
  if (arr == nullptr) {
    return nullptr;
  }
  arr->elementSize = elementSize;
  arr->growStep = growStep;
  arr->compare = compare;
  arr->remove = remove;
  if (initialCapacity > 0) {
    uint64_t bytes = uint64_t(initialCapacity) * sizeof(void *);
    arr->storage = bytes <= UINT32_MAX
                       ? static_cast<void **>(KZR_MEM_ALLOC(ctx, static_cast<uint32_t>(bytes)))
                       : nullptr;
    if (arr->storage == nullptr) {
      KZR_MEM_FREE(ctx, arr);
      return nullptr;
    }
    arr->capacity = initialCapacity;
  }
  return arr;
}

int32_t VbrnArrGetCount(const VbrnArr *arr) { return arr != nullptr ? arr->count : 0; }

void *VbrnArrGetAt(const VbrnArr *arr, int32_t index) {
  if (arr == nullptr || index < 0 || index >= arr->count) {
    return nullptr;
  }
  return arr->storage[index];
}

uint32_t VbrnArrInsertAt(KzrCtx *ctx, VbrnArr *arr, int32_t index, void *element) {
  if (arr == nullptr || index < 0 || index > arr->count || !Grow(ctx, arr)) {
    return 0;
  }
  memmove(&arr->storage[index + 1], &arr->storage[index],
          size_t(arr->count - index) * sizeof(void *));
  arr->storage[index] = element;
  arr->count++;
  return 1;
}

int32_t VbrnArrAdd(KzrCtx *ctx, VbrnArr *arr, void *element) {
  if (arr == nullptr) {
    return -1;
  }
  int32_t index = arr->count;
  return VbrnArrInsertAt(ctx, arr, index, element) == 1 ? index : -1;
}

int32_t VbrnArrAddOrderly(KzrCtx *ctx, VbrnArr *arr, void *element) {
  if (arr == nullptr || element == nullptr || arr->compare == nullptr) {
    return -1;
  }
  int32_t index = OrderedSlot(arr, element);
  return VbrnArrInsertAt(ctx, arr, index, element) == 1 ? index : -1;
}

int32_t VbrnArrCloneAddOrderly(KzrCtx *ctx, VbrnArr *arr, const void *data, uint32_t size) {
  void *copy = VbrnBuffClone(ctx, data, size, "", __LINE__);
  if (copy == nullptr) {
    return -1;
  }
  int32_t index = VbrnArrAddOrderly(ctx, arr, copy);
  if (index < 0) {
    KZR_MEM_CLEAR_FREE(ctx, copy, size);
  }
  return index;
}

uint64_t VbrnArrAddOrderlyNotRepeat(KzrCtx *ctx, VbrnArr *arr, void *element) {
  if (element != nullptr && VbrnArrBinarySearch(arr, element) != nullptr) {
    return KZR_ERR_ARRAY_REPEAT;
  }
  return VbrnArrAddOrderly(ctx, arr, element) >= 0 ? KZR_OK : KZR_ERR_ARRAY;
}

int32_t VbrnArrBinarySearchAt(const VbrnArr *arr, const void *key) {
  if (arr == nullptr || key == nullptr || arr->compare == nullptr || arr->storage == nullptr) {
    return -1;
  }
  int32_t low = 0;
  int32_t high = arr->count;
  while (low < high) {
    int32_t mid = low + (high - low) / 2;
    int c = arr->compare(&key, &arr->storage[mid]);
    if (c == 0) {
      return mid;
    }
    if (c > 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return -1;
}

void *VbrnArrBinarySearch(const VbrnArr *arr, const void *key) {
  int32_t i = VbrnArrBinarySearchAt(arr, key);
  return i >= 0 ? arr->storage[i] : nullptr;
}

void VbrnArrRemoveAt(KzrCtx *ctx, VbrnArr *arr, int32_t index) {
  if (arr == nullptr || index < 0 || index >= arr->count) {
    return;
  }
  if (arr->remove != nullptr) {
    arr->remove(ctx, arr->storage[index], arr->elementSize);
  }
  memmove(&arr->storage[index], &arr->storage[index + 1],
          size_t(arr->count - index - 1) * sizeof(void *));
  arr->count--;
  arr->storage[arr->count] = nullptr;
}

void VbrnArrRemoveAll(KzrCtx *ctx, VbrnArr *arr) {
  if (arr == nullptr || arr->storage == nullptr) {
    return;
  }
  if (arr->remove != nullptr) {
    for (int32_t i = 0; i < arr->count; i++) {
      arr->remove(ctx, arr->storage[i], arr->elementSize);
    }
  }
  KZR_MEM_FREE(ctx, arr->storage);
  arr->storage = nullptr;
  arr->count = 0;
  arr->capacity = 0;
}

VbrnArr *VbrnArrFinalize(KzrCtx *ctx, VbrnArr *arr) {
  if (arr != nullptr) {
    VbrnArrRemoveAll(ctx, arr);
    KZR_MEM_FREE(ctx, arr);
  }
  return nullptr;
}

void VbrnArrQuickSort(VbrnArr *arr) {
  if (arr == nullptr || arr->storage == nullptr || arr->compare == nullptr) {
    return;
  }
  qsort(arr->storage, size_t(arr->count), sizeof(void *), arr->compare);
}

void VbrnArrStdRemoveElement(KzrCtx *ctx, void *element, uint32_t elementSize) {
  KZR_MEM_CLEAR_FREE(ctx, element, elementSize);
}

}  // extern "C"
