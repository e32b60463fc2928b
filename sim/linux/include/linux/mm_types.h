#pragma once
#include <linux/types.h>

typedef struct {
    unsigned long pgprot;
} pgprot_t;
#define __pgprot(x) ((pgprot_t){(x)})
#define pgprot_val(x) ((x).pgprot)
#define PAGE_KERNEL __pgprot(0x3)
#define PAGE_SHARED __pgprot(0x7)

struct file;
struct vm_area_struct;
struct vm_operations_struct {
    void (*open)(struct vm_area_struct *area);
    void (*close)(struct vm_area_struct *area);
};

#define VM_READ 0x1UL
#define VM_WRITE 0x2UL
#define VM_EXEC 0x4UL
#define VM_SHARED 0x8UL
#define VM_IO 0x4000UL
#define VM_DONTEXPAND 0x40000UL
#define VM_DONTDUMP 0x4000000UL

struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    unsigned long vm_pgoff;
    unsigned long vm_flags;
    pgprot_t vm_page_prot;
    const struct vm_operations_struct *vm_ops;
    struct file *vm_file;
    void *vm_private_data;
};
