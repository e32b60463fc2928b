/*
 * VbrnArr: the component's one container, a growable array of element
 * pointers kept in the order of a comparison callback, searched by
 * bisection, owning its elements through a remove callback.
 */
#ifndef VBRN_ARR_H
#define VBRN_ARR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* a and b point to element pointers (the qsort convention). */
typedef int (*VbrnArrCompareFunc)(const void *a, const void *b);
typedef void (*VbrnArrRemoveFunc)(struct KzrCtx *ctx, void *element, uint32_t elementSize);

#define VBRN_ARR_DEFAULT_GROW 16

typedef struct VbrnArr {
  void **storage;
  int32_t count;
  int32_t capacity;
  int32_t growStep;
  uint32_t elementSize;
  VbrnArrCompareFunc compare;
  VbrnArrRemoveFunc remove;
} VbrnArr;

VbrnArr *VbrnArrInitialize(struct KzrCtx *ctx, int32_t initialCapacity, uint32_t elementSize,
                           int32_t growStep, VbrnArrCompareFunc compare, VbrnArrRemoveFunc remove);
int32_t VbrnArrGetCount(const VbrnArr *arr);
void *VbrnArrGetAt(const VbrnArr *arr, int32_t index);
int32_t VbrnArrAdd(struct KzrCtx *ctx, VbrnArr *arr, void *element);
uint32_t VbrnArrInsertAt(struct KzrCtx *ctx, VbrnArr *arr, int32_t index, void *element);
int32_t VbrnArrAddOrderly(struct KzrCtx *ctx, VbrnArr *arr, void *element);
int32_t VbrnArrCloneAddOrderly(struct KzrCtx *ctx, VbrnArr *arr, const void *data, uint32_t size);
uint64_t VbrnArrAddOrderlyNotRepeat(struct KzrCtx *ctx, VbrnArr *arr, void *element);
void *VbrnArrBinarySearch(const VbrnArr *arr, const void *key);
int32_t VbrnArrBinarySearchAt(const VbrnArr *arr, const void *key);
void VbrnArrRemoveAt(struct KzrCtx *ctx, VbrnArr *arr, int32_t index);
void VbrnArrRemoveAll(struct KzrCtx *ctx, VbrnArr *arr);
VbrnArr *VbrnArrFinalize(struct KzrCtx *ctx, VbrnArr *arr);
void VbrnArrQuickSort(VbrnArr *arr);
/* Clears the element's bytes and frees it. */
void VbrnArrStdRemoveElement(struct KzrCtx *ctx, void *element, uint32_t elementSize);

#ifdef __cplusplus
}
#endif

#endif /* VBRN_ARR_H */
