#pragma once
// The shared-virtual-memory attribute check: per-process regions of memory
// attribute kind 1 or 2.
#include <linux/types.h>

#define SVMATTR_NO_DECISION (-3)
// 0 when [addr, addr + len) lies inside one region of process `pid` with
// attribute `kind`; -EFAULT when it does not; SVMATTR_NO_DECISION when the
// service knows no region of the process; -EINVAL for a kind other than
// 1 or 2 or an empty or wrapping range.
int hal_kernel_svm_check_mem_attribute(u32 pid, u64 addr, u64 len, u32 kind);

// Test API: regions (0, -EINVAL for a bad kind or range, -ENOMEM), the
// removal of a process's regions, the error of the next `count` checks.
int svmattr_add_region(u32 pid, u64 addr, u64 len, u32 kind);
void svmattr_clear_process(u32 pid);
void svmattr_fail_next(int err, int count);
int svmattr_check_count(void);
