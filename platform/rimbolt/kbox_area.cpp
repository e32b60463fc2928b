// The crash box area: found through the firmware description, mapped cached,
// its management header checked at probe, log records kept in 32 slots over
// a data ring with the oldest recycled, and reset records in a ring of 32.
#include <linux/acpi.h>
#include <linux/atomic.h>
#include <linux/cpumask.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/kprobes.h>
#include <linux/libnvdimm.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/preempt.h>
#include <linux/property.h>
#include <linux/semaphore.h>
#include <linux/string.h>

#include "helvast.h"
#include "kbox_internal.h"

unsigned long g_kbox_phy_start;
unsigned long g_kbox_size;
unsigned long g_kbox_type;
static char *g_kbox_mem_start_sym;
static char *g_kbox_mem_size_sym;
module_param(g_kbox_phy_start, ulong, 0400);
module_param(g_kbox_size, ulong, 0400);
module_param(g_kbox_type, ulong, 0400);
module_param(g_kbox_mem_start_sym, charp, 0400);
module_param(g_kbox_mem_size_sym, charp, 0400);
EXPORT_SYMBOL_GPL(g_kbox_type);

void *g_kbox_va_start;
static bool g_kbox_ioremapped;
static u32 g_kbox_nospace_flag;
static u32 g_drv_write_lock;
struct semaphore g_kbox_sem;
atomic_t g_drv_printk_flag;

typedef unsigned long (*kbox_lookup_fn)(const char *name);
static kbox_lookup_fn g_kbox_lookup_name;

#define KBOX_COLDBOOT_MARK "reboot_reason=DEVICE_COLDBOOT"
#define KBOX_LOCK_TIMEOUT_MS 1000
#define KBOX_LOCK_RETRY_MS 10

bool kbox_slot_fits(const struct kbox_log_slot *slot)
{
    u32 size = kbox_data_size();
    return slot->start < size && (u64)slot->used_len + slot->free_len + slot->extra_len <= size;
}

// ---------------------------------------------------------------- the lock

int kbox_try_get_spinlock_irq(u32 *lock, unsigned long *flags, int timeout_ms)
{
    if (!lock || !flags || timeout_ms <= 0)
        return 0;
    for (int tries = timeout_ms / KBOX_LOCK_RETRY_MS; tries > 0; tries--) {
        unsigned long f;
        local_irq_save(f);
        if (atomic_cmpxchg_acquire((atomic_t *)lock, 0, 1) == 0) {
            *flags = f;
            return 1;
        }
        local_irq_restore(f);
        // A busy wait: the caller may itself run with interrupts off.
        for (int i = 0; i < KBOX_LOCK_RETRY_MS; i++)
            mdelay(1);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(kbox_try_get_spinlock_irq);

static void kbox_release_spinlock_irq(u32 *lock, unsigned long flags)
{
    smp_store_release(lock, 0U);
    local_irq_restore(flags);
}

// ---------------------------------------------------------------- header

static int reinit_kbox_manage_area(void)
{
    struct kbox_manage_area *m = kbox_manage();
    if (memset_s(m, KBOX_MANAGE_SIZE, 0, KBOX_MANAGE_SIZE) != EOK) {
        kbox_err("memset error, init kbox driver fail.");
        return -EAGAIN;
    }
    m->magic = KBOX_MAGIC;
    m->magic2 = KBOX_MAGIC;
    m->reset_offset = KBOX_RESET_OFFSET;
    m->reset_seen = 0;
    m->reset_flag = 0;
    m->data_offset = KBOX_DATA_OFFSET;
    m->slots[0].free_len = kbox_data_size();
    return 0;
}

// A header that carries the magic but whose indexes, slots or reset count
// point outside the area would send later opens, writes and exports astray.
static bool kbox_manage_area_sane(const struct kbox_manage_area *m)
{
    if (m->cur_idx >= KBOX_SLOT_NUM || m->oldest_idx >= KBOX_SLOT_NUM || m->reset_count >= KBOX_RESET_COUNT_MAX)
        return false;
    for (u32 i = 0; i < KBOX_SLOT_NUM; i++)
        if (!kbox_slot_fits(&m->slots[i]))
            return false;
    return true;
}

static int kbox_manage_area_init(void)
{
    struct kbox_manage_area *m = kbox_manage();
    if (!m)
        return -EFAULT;
    if (m->cur_idx == 0 && m->oldest_idx == 0 && m->slots[0].in_use) {
        kbox_err("kbox_mange struct error, reinit kbox.");
        return reinit_kbox_manage_area();
    }
    if (m->magic == KBOX_MAGIC) {
        if (!kbox_manage_area_sane(m)) {
            kbox_err("kbox manage area corrupted (cur=%u oldest=%u reset count=%u), reinit kbox.", m->cur_idx,
                     m->oldest_idx, m->reset_count);
            return reinit_kbox_manage_area();
        }
        if (m->reset_flag == 1) {
            m->reset_seen = 1;
            m->reset_flag = 2;
        }
        return 0;
    }
    if (m->magic == KBOX_NOSPACE_MAGIC) {
        kbox_err("there is no enough space to storage last exception event completely, we storage kbox memory "
                 "image to /var/log/kbox, then reinit it.");
        (void)kbox_export_memory_image();
        return reinit_kbox_manage_area();
    }
    kbox_err("device need init! magic number=0x%lx, flag=0x%lx", (unsigned long)m->magic, (unsigned long)KBOX_MAGIC);
    return reinit_kbox_manage_area();
}

// ---------------------------------------------------------------- records

int kbox_log_open(u64 id)
{
    if (id == 0)
        return -EINVAL;
    struct kbox_manage_area *m = kbox_manage();
    if (!m)
        return -ENOMEM;
    u32 cur = m->cur_idx;
    if (cur >= KBOX_SLOT_NUM) {
        kbox_err("oldest_idx bigger or equal to MAX_LOG_CONTENT.");
        return -EINVAL;
    }
    struct kbox_log_slot *slot = &m->slots[cur];
    u32 recycled = 0;
    if (cur == m->oldest_idx && slot->in_use) {
        recycled = slot->used_len + slot->extra_len;
        slot->used_len = 0;
        slot->extra_len = 0;
        slot->free_len = 0;
        slot->start = 0;
        slot->in_use = 0;
        m->oldest_idx = (cur + 1) % KBOX_SLOT_NUM;
    }
    const struct kbox_log_slot *prev = &m->slots[(cur + KBOX_SLOT_NUM - 1) % KBOX_SLOT_NUM];
    u32 free_len = slot->free_len;
    u32 start = 0;
    if (prev->in_use) {
        free_len = prev->free_len;
        start = (u32)(((u64)prev->start + prev->used_len) % kbox_data_size());
    }
    slot->used_len = 0;
    slot->extra_len = 0;
    slot->free_len = free_len + recycled;
    slot->start = start;
    slot->id = id;
    slot->in_use = 1;
    m->cur_idx = (cur + 1) % KBOX_SLOT_NUM;
    return (int)cur;
}
EXPORT_SYMBOL_GPL(kbox_log_open);

static void kbox_slot_clear(struct kbox_log_slot *slot)
{
    slot->used_len = 0;
    slot->free_len = 0;
    slot->extra_len = 0;
    slot->start = 0;
    slot->id = 0;
    slot->in_use = 0;
}

// Frees the oldest records until `need` more bytes are available to slot s.
static int kbox_recycle(struct kbox_manage_area *m, u32 s, u32 need, u64 *sum_out)
{
    if (m->oldest_idx >= KBOX_SLOT_NUM)
        return -EBADF;
    kbox_info("recycle oldest_idx=%u recycle size=%u", m->oldest_idx, need);
    u64 sum = 0;
    while (sum < need) {
        u32 o = m->oldest_idx;
        if (o == s) {
            smp_store_release(&g_kbox_nospace_flag, 1U);
            m->magic = KBOX_NOSPACE_MAGIC;
            return -ENOMEM;
        }
        struct kbox_log_slot *old = &m->slots[o];
        sum += (u64)old->used_len + old->extra_len;
        kbox_info("recycled size = %u", (u32)sum);
        kbox_slot_clear(old);
        m->oldest_idx = (o + 1) % KBOX_SLOT_NUM;
    }
    kbox_info("recycled out = %u", (u32)sum);
    if (sum > kbox_data_size())
        return -EFAULT;
    *sum_out = sum;
    return 0;
}

static int kbox_copy_in(struct kbox_log_slot *slot, const char *buf, u32 len)
{
    u32 size = kbox_data_size();
    u8 *data = kbox_data();
    u32 pos = (u32)(((u64)slot->start + slot->used_len) % size);
    u32 to_end = size - pos;
    u32 room = slot->free_len > to_end ? to_end : slot->free_len;
    errno_t rc;
    if (len <= room) {
        rc = memcpy_s(data + pos, to_end, buf, len);
        if (rc != EOK) {
            kbox_err("log not round up, memcpy_s fail. ret=%d", rc);
            return rc;
        }
        return 0;
    }
    rc = memcpy_s(data + pos, to_end, buf, room);
    if (rc != EOK) {
        kbox_err("log round up, memcpy_s head fail. ret=%d", rc);
        return rc;
    }
    rc = memcpy_s(data, size, buf + room, len - room);
    if (rc != EOK) {
        kbox_err("log not round up, memcpy_s tail fail. ret=%d", rc);
        return rc;
    }
    return 0;
}

int kbox_log_write(int idx, const char *buf, u32 len)
{
    if (atomic_read(&g_drv_printk_flag))
        return 0;
    if (smp_load_acquire(&g_kbox_nospace_flag))
        return -ENOMEM;
    if (!buf || len > kbox_data_size())
        return -EINVAL;
    struct kbox_manage_area *m = kbox_manage();
    if (!m)
        return -ENOMEM;
    u32 cur = m->cur_idx;
    if (cur >= KBOX_SLOT_NUM || idx < 0 || (u32)idx != (cur + KBOX_SLOT_NUM - 1) % KBOX_SLOT_NUM)
        return -EINVAL;
    unsigned long flags;
    if (!kbox_try_get_spinlock_irq(&g_drv_write_lock, &flags, KBOX_LOCK_TIMEOUT_MS))
        return 0;
    if (smp_load_acquire(&g_kbox_nospace_flag)) {
        // Another writer ran the ring out of space while this one waited.
        kbox_release_spinlock_irq(&g_drv_write_lock, flags);
        return -ENOMEM;
    }
    struct kbox_log_slot *slot = &m->slots[idx];
    int ret;
    if (len > slot->free_len) {
        u64 sum = 0;
        ret = kbox_recycle(m, (u32)idx, len - slot->free_len, &sum);
        if (ret) {
            kbox_err("recycle buf fail, ret=%d", ret);
            kbox_release_spinlock_irq(&g_drv_write_lock, flags);
            return -EFAULT;
        }
        slot->free_len += (u32)sum;
    }
    ret = kbox_copy_in(slot, buf, len);
    if (ret) {
        kbox_err("copy log fail. ret=%d", ret);
        kbox_release_spinlock_irq(&g_drv_write_lock, flags);
        return -EFAULT;
    }
    slot->used_len += len;
    slot->free_len -= len;
    kbox_release_spinlock_irq(&g_drv_write_lock, flags);
    return (int)len;
}
EXPORT_SYMBOL_GPL(kbox_log_write);

int kbox_log_close(int idx)
{
    struct kbox_manage_area *m = kbox_manage();
    if (!m)
        return -ENOMEM;
    if (idx < 0 || (u32)idx != (m->cur_idx + KBOX_SLOT_NUM - 1) % KBOX_SLOT_NUM)
        return -EINVAL;
    arch_wb_cache_pmem(g_kbox_va_start, g_kbox_size);
    return 0;
}
EXPORT_SYMBOL_GPL(kbox_log_close);

int kbox_write_reset(u32 type, u64 id)
{
    if (type < 1 || type > KBOX_RESET_TYPE_MAX || id == 0)
        return -EINVAL;
    struct kbox_manage_area *m = kbox_manage();
    if (!m)
        return -EFAULT;
    u32 count = m->reset_count;
    struct kbox_reset_record *r =
        (struct kbox_reset_record *)((u8 *)g_kbox_va_start + KBOX_RESET_OFFSET) + count % KBOX_RESET_NUM;
    memset(r, 0, sizeof(*r));
    r->valid = 1;
    r->id = id;
    r->type = type;
    m->reset_count = (count + 1) % KBOX_RESET_COUNT_MAX;
    m->reset_flag = 1;
    return (int)count;
}
EXPORT_SYMBOL_GPL(kbox_write_reset);

u32 kbox_get_nospace_flag(void) { return smp_load_acquire(&g_kbox_nospace_flag); }
EXPORT_SYMBOL_GPL(kbox_get_nospace_flag);

// ---------------------------------------------------------------- probe

static int kbox_get_range(struct platform_device *pdev, u64 *start, u64 *size)
{
    struct device *dev = &pdev->dev;
    if (has_acpi_companion(dev) && !dev->of_node) {
        u32 addr = 0, len = 0;
        int ret = device_property_read_u32(dev, "oskbox_addr", &addr);
        if (ret) {
            kbox_err("failed to acquire oskbox_addr: %d", ret);
            return -EINVAL;
        }
        ret = device_property_read_u32(dev, "oskbox_size", &len);
        if (ret) {
            kbox_err("failed to acquire oskbox_size: %d", ret);
            return -EINVAL;
        }
        *start = addr;
        *size = len;
        return 0;
    }
    if (!dev->of_node) {
        kbox_err("failed to find os_kbox memory node");
        return -ENODEV;
    }
    struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!res) {
        kbox_err("failed to acquire os_kbox node addr");
        return -EINVAL;
    }
    *start = res->start;
    *size = (u64)res->end + 1 - res->start;
    return 0;
}

static int kbox_check_param(u64 start, u64 size)
{
    // The range is kept at its full width; one that wraps the address space
    // describes no memory.
    if (start == 0 || size == 0 || start + size < start) {
        kbox_err("g_kbox_phy_start param error.");
        return -EINVAL;
    }
    if (size < KBOX_SIZE_MIN || size > KBOX_SIZE_MAX) {
        kbox_err("g_kbox_size error, size should be 0x%x<g_kbox_size<0x%x", (unsigned)KBOX_SIZE_MIN,
                 (unsigned)KBOX_SIZE_MAX);
        return -EINVAL;
    }
    return 0;
}

static int kbox_cmdline_coldboot(bool *coldboot)
{
    static const char sym[] = "saved_command_line";
    unsigned long addr = g_kbox_lookup_name ? g_kbox_lookup_name(sym) : 0;
    if (!addr) {
        kbox_err("can not find symbol %s.", sym);
        return -EINVAL;
    }
    const char *cmdline = *(char **)addr;
    if (!cmdline) {
        kbox_err("symbol %s is null.", sym);
        return -EINVAL;
    }
    *coldboot = strstr(cmdline, KBOX_COLDBOOT_MARK) != NULL;
    return 0;
}

static void kbox_unmap(void)
{
    if (g_kbox_va_start && g_kbox_ioremapped)
        iounmap(g_kbox_va_start);
    g_kbox_va_start = NULL;
    g_kbox_ioremapped = false;
}

static int kbox_device_probe(struct platform_device *pdev)
{
    u64 start = 0, size = 0;
    int ret = kbox_get_range(pdev, &start, &size);
    if (ret)
        return ret;
    g_kbox_phy_start = start;
    g_kbox_size = size;
    g_kbox_type = KBOX_AREA_TYPE_PHYS;
    ret = kbox_check_param(start, size);
    if (ret)
        return ret;
    kbox_info("check kboxdriver param success.");
    kbox_info("-------- init start --------");
    kbox_info("num of online cpus: %u", num_online_cpus());
    sema_init(&g_kbox_sem, 1);
    g_drv_write_lock = 0;
    smp_store_release(&g_kbox_nospace_flag, 0U);

    g_kbox_va_start = ioremap_cache(start, size);
    if (!g_kbox_va_start) {
        // Without a mapping of its own the module has no safe way to reach
        // the reserved range: refuse the device.
        kbox_err("call ioremap phy addr failed, phy=0x%lx size=0x%lx", (unsigned long)start, (unsigned long)size);
        ret = -ENOMEM;
        goto fail;
    }
    g_kbox_ioremapped = true;

    bool coldboot;
    ret = kbox_cmdline_coldboot(&coldboot);
    if (ret) {
        kbox_err("kbox init addr fail.");
        goto fail;
    }
    if (coldboot) {
        kbox_info("init kbox buf after coldboot.");
        if (memset_s(g_kbox_va_start, size, 0, size) != EOK) {
            kbox_err("memset error, init kbox driver fail.");
            ret = -EAGAIN;
            goto fail;
        }
    }
    kbox_info("kbox start: 0x%pK, kbox size: 0x%lx", g_kbox_va_start, (unsigned long)size);
    kbox_info("addr init success.");

    ret = kbox_manage_area_init();
    if (ret) {
        kbox_err("manage area init fail.");
        goto fail;
    }
    ret = kbox_dev_init();
    if (ret) {
        kbox_err("dev init fail.");
        goto fail;
    }
    ret = kbox_proc_init();
    if (ret) {
        kbox_err("proc init fail.");
        kbox_dev_fini();
        goto fail;
    }
    kbox_info("-------- load OK --------");
    return 0;
fail:
    kbox_unmap();
    g_kbox_type = 0;
    kbox_err("load failed");
    return ret;
}

static int kbox_device_remove(struct platform_device *pdev)
{
    (void)pdev;
    down(&g_kbox_sem);
    kbox_proc_fini();
    kbox_info("unregister proc finish");
    kbox_dev_fini();
    kbox_info("unregister dev finish");
    kbox_unmap();
    kbox_info("unmap manage area finish");
    up(&g_kbox_sem);
    kbox_info("remove kboxdriver module finish");
    return 0;
}

static const struct of_device_id kbox_of_match[] = {
    {.compatible = "os_kbox"},
    {},
};
static const struct acpi_device_id kbox_acpi_match[] = {
    {"KBOX0000", 0},
    {"", 0},
};

static struct platform_driver kbox_driver = {
    .probe = kbox_device_probe,
    .remove = kbox_device_remove,
    .driver =
        {
            .name = "os_kbox",
            .of_match_table = kbox_of_match,
            .acpi_match_table = kbox_acpi_match,
        },
};
static bool g_kbox_driver_registered;

static int kbox_find_lookup_name(void)
{
    struct kprobe kp;
    memset(&kp, 0, sizeof(kp));
    kp.symbol_name = "kallsyms_lookup_name";
    int ret = register_kprobe(&kp);
    if (ret < 0) {
        kbox_err("register kprobe for kallsyms_lookup_name failed, ret=%d", ret);
        return ret;
    }
    g_kbox_lookup_name = (kbox_lookup_fn)(void *)kp.addr;
    unregister_kprobe(&kp);
    return g_kbox_lookup_name ? 0 : -EINVAL;
}

static int __init kbox_driver_init(void)
{
    (void)g_kbox_mem_start_sym;
    (void)g_kbox_mem_size_sym;
    int ret = kbox_find_lookup_name();
    if (ret)
        return ret;
    ret = platform_driver_register(&kbox_driver);
    if (ret) {
        kbox_err("register kbox driver failed, ret=%d", ret);
        g_kbox_type = 0;
        return 0;
    }
    g_kbox_driver_registered = true;
    return 0;
}

static void __exit kbox_driver_exit(void)
{
    if (g_kbox_driver_registered)
        platform_driver_unregister(&kbox_driver);
    g_kbox_driver_registered = false;
}

module_init(kbox_driver_init);
module_exit(kbox_driver_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("crash box: log and reset records in a reserved area kept across warm resets");
