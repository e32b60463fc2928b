// Device log and memory dumps: a requested slice of a device memory
// window, of the TS log or of a device log is copied over the link's DMA
// into host buffers and handed to the caller. Large slices go in chunks,
// so no request takes more than one 4 MiB DMA buffer at a time.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

#include <devdrv_interface.h>

#include "devdrv_container.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"
#include "devdrv_manager_query.h"

DEFINE_SPINLOCK(devdrv_log_addr_lock);

extern void *devdrv_tslog_addr;
extern void *devdrv_devlog_addr;

// The fields of a dump request (the 312-byte black-box record).
struct devdrv_dump_req {
    u32 devid;
    u32 size;
    u64 offset;
    u64 buf;
};

static void devdrv_dump_req_read(const struct devdrv_black_box_user *bb, struct devdrv_dump_req *req)
{
    const u8 *p = (const u8 *)bb;

    memcpy(&req->devid, p, 4);
    memcpy(&req->size, p + 4, 4);
    memcpy(&req->offset, p + 8, 8);
    memcpy(&req->buf, p + 16, 8);
}

static bool devdrv_dump_quiet(int ret) { return ret == DEVDRV_NOT_SUPPORT || ret == -EOPNOTSUPP; }

// Allocates the request buffer and copies the user's request in.
// `log_text`: the log dumps' copy-failure text, else the window dumps'.
static struct devdrv_black_box_user *devdrv_dump_req_copy(unsigned long arg, bool log_text, int *ret)
{
    struct devdrv_black_box_user *bb = (struct devdrv_black_box_user *)kzalloc(sizeof(*bb), GFP_KERNEL);

    if (!bb) {
        devdrv_drv_err("Allocate memory for black box failed.\n");
        *ret = -ENOMEM;
        return NULL;
    }
    *ret = copy_from_user_safe(bb, (void __user *)arg, sizeof(*bb));
    if (*ret) {
        if (log_text)
            devdrv_drv_err("Copy from user failed. (ret=%d).\n", *ret);
        else
            devdrv_drv_err("copy_from_user_safe fail, ret(%d).\n", *ret);
        kfree(bb);
        return NULL;
    }
    return bb;
}

// Copies `size` bytes at device address `dev_addr` to the user buffer
// through DMA buffers of at most DEVDRV_DUMP_CHUNK_MAX bytes. 0, or
// -ENOMEM, the DMA's or the user copy's error; *stage tells which (1 DMA,
// 2 user copy).
static int devdrv_dump_copy(struct devdrv_info *info, u64 dev_addr, u32 size, u64 ubuf, int *stage)
{
    struct device *dev = info->dev ? info->dev : devdrv_get_device(info->pci_dev_id);
    u32 chunk = size < DEVDRV_DUMP_CHUNK_MAX ? size : DEVDRV_DUMP_CHUNK_MAX;
    dma_addr_t dma = 0;
    u32 done = 0;
    void *buf;
    int ret = 0;

    *stage = 0;
    buf = devdrv_dma_alloc_coherent(dev, chunk, &dma, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    while (done < size) {
        u32 n = size - done < chunk ? size - done : chunk;

        ret = devdrv_dma_sync_copy(info->pci_dev_id, 0, dev_addr + done, (u64)dma, n, DEVDRV_DMA_DEVICE_TO_HOST);
        if (ret) {
            *stage = 1;
            break;
        }
        ret = copy_to_user_safe((void __user *)(uintptr_t)(ubuf + done), buf, n);
        if (ret) {
            *stage = 2;
            break;
        }
        done += n;
    }
    devdrv_dma_free_coherent(dev, chunk, buf, dma);
    return ret;
}

// ---- window dumps ------------------------------------------------------------------------

static int devdrv_manager_window_dump(unsigned long arg, bool reg_window)
{
    u32 limit = reg_window ? DEVDRV_DUMP_REG_LIMIT : DEVDRV_DUMP_MEM_LIMIT;
    struct devdrv_black_box_user *bb;
    struct devdrv_dump_req req;
    struct devdrv_info *info;
    u64 base, win_size;
    int index, stage, ret;

    if (devdrv_manager_container_is_in_container()) {
        devdrv_drv_err("not support using in container.\n");
        return -EINVAL;
    }
    // Device memory and registers are read for the host's administrator
    // only, before the request is even copied in.
    ret = devdrv_manager_admin_check();
    if (ret)
        return ret;
    bb = devdrv_dump_req_copy(arg, false, &ret);
    if (!bb)
        return ret;
    devdrv_dump_req_read(bb, &req);
    ret = devdrv_manager_check_black_box_info(bb, limit);
    if (ret) {
        if (!devdrv_dump_quiet(ret))
            devdrv_drv_err("Check black box parameter fail. (dev_id=%u)\n", req.devid);
        goto out;
    }
    info = devdrv_get_devdrv_info_array(req.devid);
    if (!info) {
        devdrv_drv_err("no device(%u).\n", req.devid);
        ret = -ENODEV;
        goto out;
    }
    base = reg_window ? info->reg_base : info->dump_base;
    win_size = reg_window ? info->reg_size : info->dump_size;
    if (req.offset >= win_size || req.offset + req.size > win_size) {
        devdrv_drv_err("invalid phy offset addr. dev_id(%u), size(%u), info size(%u)\n", req.devid, req.size,
                       (u32)win_size);
        ret = -EFAULT;
        goto out;
    }
    index = devdrv_get_device_index(req.devid);
    if (index < 0 || index >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("get device(%u) index(%d) fail.\n", req.devid, index);
        ret = -EINVAL;
        goto out;
    }
    if (devdrv_try_get_dev_info_occupy(info)) {
        devdrv_drv_warn("dev %d has been reset\n", (int)req.devid);
        ret = -EINVAL;
        goto out;
    }
    ret = devdrv_dump_copy(info, base + req.offset, req.size, req.buf, &stage);
    devdrv_put_dev_info_occupy(info);
    if (ret == -ENOMEM && stage == 0) {
        devdrv_drv_err("dma_alloc_coherent fail devid(%u), size(%d).\n", req.devid, (int)req.size);
    } else if (ret) {
        if (stage == 1)
            devdrv_drv_err("devdrv_dma_sync_copy fail, ret(%d). dev_id(%u)\n", ret, req.devid);
        else
            devdrv_drv_err("copy_to_user_safe fail, ret(%d). dev_id(%u)\n", ret, req.devid);
        ret = -1;
    }
out:
    kfree(bb);
    return ret;
}

int devdrv_manager_device_memory_dump(struct file *filep, unsigned int cmd, unsigned long arg)
{
    (void)filep;
    (void)cmd;
    return devdrv_manager_window_dump(arg, false);
}

int devdrv_manager_reg_ddr_read(struct file *filep, unsigned int cmd, unsigned long arg)
{
    (void)filep;
    (void)cmd;
    return devdrv_manager_window_dump(arg, true);
}

int devdrv_manager_device_vmcore_dump(struct file *filep, unsigned int cmd, unsigned long arg)
{
    (void)filep;
    (void)cmd;
    (void)arg;
    return DEVDRV_NOT_SUPPORT;
}

// ---- log dumps ------------------------------------------------------------------------------

// The shared DMA step of the log dumps; `ts` selects the TS log's texts.
static int devdrv_manager_log_dump_process(const struct devdrv_dump_req *req, u64 dev_addr, bool ts)
{
    struct devdrv_info *info = devdrv_get_devdrv_info_array(req->devid);
    int stage, ret;

    if (!info) {
        if (ts)
            devdrv_drv_err("Device is nonexistent. (device id=%u)\n", req->devid);
        else
            devdrv_drv_err("Device is nonexistent. (devid=%u)\n", req->devid);
        return -ENODEV;
    }
    if (devdrv_try_get_dev_info_occupy(info)) {
        if (ts)
            devdrv_drv_warn("Device has been reset. (device id=%u)\n", req->devid);
        else
            devdrv_drv_warn("Device has been reset. (devid=%u)\n", req->devid);
        return -ENODEV;
    }
    ret = devdrv_dump_copy(info, dev_addr, req->size, req->buf, &stage);
    devdrv_put_dev_info_occupy(info);
    if (ret && stage == 0) {
        if (ts)
            devdrv_drv_err("Dma alloc coherent failed. (device id=%u; size=%d)\n", req->devid, (int)req->size);
        else
            devdrv_drv_err("Dma alloc coherent failed. (devid=%u; size=%u)\n", req->devid, req->size);
    } else if (ret && stage == 1) {
        if (ts)
            devdrv_drv_err("Dma sync copy failed. (ret=%d; device id=%u)\n", ret, req->devid);
        else
            devdrv_drv_err("Dma sync copy failed. (ret=%d; devid=%u)\n", ret, req->devid);
    } else if (ret) {
        if (ts)
            devdrv_drv_err("Copy to user failed. (ret=%d; device id=%u)\n", ret, req->devid);
        else
            devdrv_drv_err("Copy to user failed. (ret=%d; devid=%u)\n", ret, req->devid);
    }
    return ret;
}

// A log-address record read whole under the lock: its area's size and
// device address.
static void devdrv_log_addr_read(const u8 *rec, u32 *size, u64 *addr)
{
    spin_lock_bh(&devdrv_log_addr_lock);
    memcpy(size, rec + 4, sizeof(*size));
    memcpy(addr, rec + 8, sizeof(*addr));
    spin_unlock_bh(&devdrv_log_addr_lock);
}

int devdrv_manager_tslog_dump(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_black_box_user *bb;
    struct devdrv_dump_req req;
    u32 area_size = 0;
    u64 area_addr = 0;
    int ret;

    (void)filep;
    (void)cmd;
    if (devdrv_manager_container_is_in_container())
        return -EOPNOTSUPP;
    ret = devdrv_manager_admin_check();
    if (ret)
        return ret;
    bb = devdrv_dump_req_copy(arg, true, &ret);
    if (!bb)
        return ret;
    devdrv_dump_req_read(bb, &req);
    if (!devdrv_manager_is_pf_device(req.devid)) {
        ret = -EOPNOTSUPP;
        goto out;
    }
    if (req.devid >= DEVDRV_MAX_DEVICE_NUM)
        devdrv_drv_err("Invalid parameter. (device id=%u)\n", req.devid);
    else if (devdrv_tslog_addr)
        devdrv_log_addr_read((const u8 *)devdrv_tslog_addr + (size_t)req.devid * DEVDRV_TSLOG_RECORD_SIZE,
                             &area_size, &area_addr);
    if (area_size == 0) {
        devdrv_drv_err("Ts log dma addr info is not refreshed by device yet. (device id=%u).\n", req.devid);
        ret = -ENODEV;
        goto out;
    }
    if (area_size > DEVDRV_TSLOG_AREA_MAX || req.offset >= area_size || req.offset + req.size > area_size) {
        devdrv_drv_err("Invalid user input parameter. (dev_id=%u; addr offset=%llu; size=%u; info size=%u)\n",
                       req.devid, (unsigned long long)req.offset, req.size, area_size);
        ret = -EFAULT;
        goto out;
    }
    ret = devdrv_manager_log_dump_process(&req, area_addr + req.offset, true);
    if (ret && !devdrv_dump_quiet(ret))
        devdrv_drv_err("Ts log dump failed. (ret=%d; device id=%u)\n", ret, req.devid);
out:
    kfree(bb);
    return ret;
}

int devdrv_manager_devlog_dump(const void *request)
{
    struct devdrv_black_box_user *bb;
    struct devdrv_dump_req req;
    u64 ubb = 0, area_addr = 0, end;
    u32 log_type = 0, area_size = 0;
    int ret;

    if (!request) {
        devdrv_drv_err("Invalid black_box_user parameter.(in=%s)\n", "NULL");
        return -ENOMEM;
    }
    memcpy(&ubb, request, sizeof(ubb));
    memcpy(&log_type, (const u8 *)request + 8, sizeof(log_type));
    if (!ubb) {
        devdrv_drv_err("Invalid black_box_user parameter.(bbox_user=%s)\n", "NULL");
        return -ENOMEM;
    }
    // The device's logs are for the host's administrator only (a container
    // included), before the request is copied in.
    ret = devdrv_manager_admin_check();
    if (ret)
        return ret;
    bb = devdrv_dump_req_copy((unsigned long)ubb, true, &ret);
    if (!bb)
        return ret;
    devdrv_dump_req_read(bb, &req);
    if (req.devid >= DEVDRV_MAX_DEVICE_NUM || log_type >= DEVDRV_DEVLOG_TYPES) {
        devdrv_drv_err("Invalid black_box_user parameter. (dev_id=%u; dev_maxnum=%d; log_type=%u; logtype_maxnum=%d)\n",
                       req.devid, DEVDRV_MAX_DEVICE_NUM, log_type, DEVDRV_DEVLOG_TYPES);
        ret = -EFAULT;
        goto out;
    }
    if (req.size == 0) {
        devdrv_drv_err("Invalid black_box_user parameter. (size=%u)\n", req.size);
        ret = -EFAULT;
        goto out;
    }
    if (devdrv_devlog_addr)
        devdrv_log_addr_read((const u8 *)devdrv_devlog_addr +
                                 ((size_t)log_type * DEVDRV_MAX_DEVICE_NUM + req.devid) * DEVDRV_DEVLOG_RECORD_SIZE,
                             &area_size, &area_addr);
    if (area_size == 0) {
        devdrv_drv_err("devlog dma addr info is not refreshed by device yet. (devid=%u; log_type=%u).\n", req.devid,
                       log_type);
        ret = -ENODEV;
        goto out;
    }
    if (__builtin_add_overflow(req.offset, (u64)req.size, &end) || end > area_size) {
        devdrv_drv_err("Invalid user input parameter. (devid=%u; addr_offset=%llu; size=%u; mem_size=%u)\n", req.devid,
                       (unsigned long long)req.offset, req.size, area_size);
        ret = -EFAULT;
        goto out;
    }
    ret = devdrv_manager_log_dump_process(&req, area_addr + req.offset, false);
    if (ret && !devdrv_dump_quiet(ret))
        devdrv_drv_err("Dev log dump failed. (ret=%d; devid=%u)\n", ret, req.devid);
out:
    kfree(bb);
    return ret;
}
