#pragma once
#include <linux/kernel.h>

// User copies check the address against the calling process's mapped user
// ranges (sim_user_map): what lies outside them is not copied.
// 47-bit user addresses for 64-bit tasks; a 32-bit task (TIF_32BIT, see
// <linux/compat.h>) ends at TASK_SIZE_32. TASK_SIZE is the current task's.
#define TASK_SIZE_64 (1UL << 47)
#define TASK_SIZE_32 0xFFFFF000UL
unsigned long __sim_task_size(void);
#define TASK_SIZE __sim_task_size()
bool __sim_access_ok(const void __user *addr, unsigned long size);
#define access_ok(addr, size) __sim_access_ok((const void __user *)(addr), (size))
// Both return the number of bytes not copied (0 on success).
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
long strncpy_from_user(char *dst, const char __user *src, long count);
long strnlen_user(const char __user *str, long n);
#define get_user(x, ptr)                                                               \
    ({                                                                                 \
        __typeof__(*(ptr)) __v;                                                        \
        int __e = copy_from_user(&__v, (ptr), sizeof(__v)) ? -EFAULT : 0;              \
        (x) = __e ? (__typeof__(*(ptr)))0 : __v;                                       \
        __e;                                                                           \
    })
#define put_user(x, ptr)                                                               \
    ({                                                                                 \
        __typeof__(*(ptr)) __v = (x);                                                  \
        copy_to_user((ptr), &__v, sizeof(__v)) ? -EFAULT : 0;                          \
    })
#define __get_user get_user
#define __put_user put_user
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count);
