// The user-memory check: whether a user buffer handed to an engine is
// memory the engine may use, by the SVM service's attribute, the device's
// share-pool window and a readable user range, as the chip type (or the
// caller) selects.
#include <linux/compat.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/uaccess.h>

#include "drv_abstract.h"
#include "kaspind_internal.h"

#define SVM_NO_DECISION (-3)
#define CHECK_DEV_MEM 0x1u
#define CHECK_SHARE_POOL 0x2u
#define CHECK_SVM 0x4u
#define CHECK_SVM_KIND2 0x8u

// {SVM, share pool, device memory} by chip type.
static const u8 mem_check_type[7][3] = {
    {1, 1, 1}, {0, 1, 1}, {0, 0, 1}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1},
};

// Bits 47..32 and 15..0 of an address, as the refusal lines print it.
#define MASKED(a) (u32)(((a) >> 32) & 0xFFFF), (u32)((a)&0xFFFF)

int dvpp_check_svm_mem_by_type(u64 address, u64 size, u32 kind)
{
    u32 pid = (u32)current->tgid;
    int ret = drval_svm_check_mem_attribute(pid, address, 1, kind);
    if (ret == 0)
        ret = drval_svm_check_mem_attribute(pid, address + size - 1, 1, kind);
    return ret;
}

// The share pool lies at the top of the process's user address space:
// device d's 16 GiB window starts 16 TiB below its end plus d x 16 GiB.
// The bounds are computed modulo 2^64, so a 32-bit process's window wraps
// and holds no user address.
static bool in_share_pool(u32 dev_id, u64 address, u64 size)
{
    u64 as_size = is_compat_task() ? 0xFFFFF000ull : (u64)TASK_SIZE_64;
    u64 start = as_size - (1ull << 44);
    u64 lo = start + (u64)dev_id * (1ull << 34);
    u64 hi = start + ((u64)dev_id + 1) * (1ull << 34) - 1;
    u64 last = address + size - 1;
    return address >= lo && address <= hi && last >= lo && last <= hi;
}

static bool user_readable(u64 address, u64 size)
{
    u8 b;
    if (!access_ok((const void __user *)(uintptr_t)address, size))
        return false;
    if (copy_from_user(&b, (const void __user *)(uintptr_t)address, 1) != 0)
        return false;
    return copy_from_user(&b, (const void __user *)(uintptr_t)(address + size - 1), 1) == 0;
}

// 1: the SVM test decided for the range; 0: go on with the other tests;
// -1: refused.
static int svm_test(u64 address, u32 size, u32 chip_type, u32 check_type)
{
    if (!ckfn_drval_svm_check_mem_attribute())
        return 0;  // no service: the other tests decide
    int r1 = dvpp_check_svm_mem_by_type(address, size, 1);
    bool kind2 = (check_type & CHECK_SVM_KIND2) || chip_type == 4 || chip_type == 5;
    if (kind2) {
        int r2 = dvpp_check_svm_mem_by_type(address, size, 2);
        if (r1 == SVM_NO_DECISION || r2 == SVM_NO_DECISION)
            return 0;
        if (r1 == 0 || r2 == 0) {
            COMM_LOG(7, "do nothing");
            return 1;
        }
    } else {
        if (r1 == SVM_NO_DECISION)
            return 0;
        if (r1 == 0) {
            COMM_LOG(7, "do nothing");
            return 1;
        }
    }
    COMM_LOG(3,
             "svm mem:0x****%04x****%04x check failed,pid:%d, please check:1. use qm_mpi_dvpp_malloc or "
             "tandraDvppMalloc to alloc dvpp memory;2. make sure mem actual size should be:%llu",
             MASKED(address), (int)current->tgid, (unsigned long long)size);
    return -1;
}

int dvpp_check_mem(u32 dev_id, u64 address, u32 size, u32 check_type)
{
    u32 chip_type = 0;
    bool chip_known = dvpp_get_chip_type(&chip_type) == 0;
    u8 svm = 0, sp = 0, dm = 0;
    if (check_type != 0) {
        dm = (check_type & CHECK_DEV_MEM) != 0;
        sp = (check_type & CHECK_SHARE_POOL) != 0;
        svm = (check_type & CHECK_SVM) != 0;
    } else if (chip_known && chip_type < 7) {
        svm = mem_check_type[chip_type][0];
        sp = mem_check_type[chip_type][1];
        dm = mem_check_type[chip_type][2];
    } else {
        // Without a row no test would run and the buffer would reach the
        // hardware unchecked.
        COMM_LOG(3, "chip type %u has no memory check", chip_known ? chip_type : 0xFFFFFFFFu);
        return -1;
    }
    if (address == 0) {
        COMM_LOG(3, "address error, can not be null.");
        return -1;
    }
    if (size == 0) {
        COMM_LOG(3, "size error, can not be 0.");
        return -1;
    }
    if (svm) {
        if (!chip_known) {
            COMM_LOG(3, "check function sys_get_chip_type fail");
            return -1;
        }
        int r = svm_test(address, size, chip_type, check_type);
        if (r < 0)
            return -1;
        if (r > 0)
            return 0;
    }
    if (sp && !in_share_pool(dev_id, address, size)) {
        COMM_LOG(3,
                 "sp mem:0x****%04x****%04x check failed,dev_id:%u, please check:1. use qm_mpi_dvpp_malloc or "
                 "tandraDvppMalloc to alloc dvpp memory;2. make sure mem actual size should be:%llu",
                 MASKED(address), dev_id, (unsigned long long)size);
        return -1;
    }
    if (dm && !user_readable(address, size)) {
        COMM_LOG(3,
                 "mem:0x****%04x****%04x is not usable, please check:1. mem not alloced or has been freed;2. make "
                 "sure mem actual size should be:%llu",
                 MASKED(address), (unsigned long long)size);
        return -1;
    }
    return 0;
}
EXPORT_SYMBOL(dvpp_check_mem);
