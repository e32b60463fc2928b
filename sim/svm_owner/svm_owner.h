#pragma once
// SVM page-owner query: which processes own a physical frame through their
// shared virtual memory. The answer is a list of entries the caller hands
// back with hal_kernel_svm_clear_pfn_owner_info_list.
#include <linux/list.h>
#include <linux/types.h>

struct svm_pfn_owner_info {
    struct list_head list;  // 0
    u32 pid;                // 16
    u16 size;               // 20
    u16 reserved;
    u64 va;                 // 24
};

// Appends one entry per owner of the frame to head; 0, or a negative errno.
int hal_kernel_svm_query_pfn_owner_info(u64 pfn, struct list_head *head);
void hal_kernel_svm_clear_pfn_owner_info_list(struct list_head *head);

// ---- test control ------------------------------------------------------------
int svm_owner_add(u64 pfn, u32 pid, u64 va, u16 size);
void svm_owner_clear(void);
// The next `count` queries fail with err.
void svm_owner_fail(u32 count, int err);
// Entries handed out and not yet handed back.
u32 svm_owner_outstanding(void);
u32 svm_owner_queries(void);

#ifdef __cplusplus
static_assert(offsetof(struct svm_pfn_owner_info, pid) == 16, "owner pid");
static_assert(offsetof(struct svm_pfn_owner_info, size) == 20, "owner size");
static_assert(offsetof(struct svm_pfn_owner_info, va) == 24, "owner va");
#endif
