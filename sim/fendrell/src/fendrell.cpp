// Security-module flash stand-in: one image file per device, with faults a
// test arms (failing calls, torn writes, writes that store other bytes, bit
// flips in the stored cells) and a log of every call.
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "../fendrell.h"
#include "image.h"

// Serves flash reads, writes and erases from image files, bending the outcome when a test has
// armed a fault. The three sec_flash_ calls go through fendrell_op, which checks the range, takes
// a due fault, opens the image on first use, does the I/O and logs the result. Descriptors, armed
// faults and the log ring sit in s_fl under one mutex, so calls on different devices also run one
// after another. Images stay on disk at unload, while faults and log start empty at each load.
#define FENDRELL_MAX_DEV 4U
#define FENDRELL_MAX_FAULTS 32U
#define FENDRELL_PATH_MAX 512U

static char *image_dir = (char *)"/var/fendrell";
module_param(image_dir, charp, 0444);
MODULE_PARM_DESC(image_dir, "directory of the image files, under TORVEL_ROOT");
static unsigned int flash_size = 0x1000000;
module_param(flash_size, uint, 0444);
MODULE_PARM_DESC(flash_size, "bytes per device");
static unsigned int devices = 2;
module_param(devices, uint, 0444);
MODULE_PARM_DESC(devices, "number of devices (1 to 4)");

// lock guards every other field. An fd entry is negative until its device is first used. Only the
// first nfaults entries of faults are live. log_total counts records since the last clear, not the
// records still held.
struct fendrell_state {
    struct mutex lock;
    int fd[FENDRELL_MAX_DEV];
    struct fendrell_fault faults[FENDRELL_MAX_FAULTS];
    u32 nfaults;
    struct fendrell_log_rec *log;  // ring of FENDRELL_LOG_MAX
    u32 log_total;
};

static struct fendrell_state s_fl;

// Indexed by the op value, so the order must follow enum fendrell_op. FENDRELL_ANY has no name
// here because it only selects faults and is never performed.
static const char *const s_op_names[] = {"read", "write", "erase"};

// The caller holds the lock and has checked dev_id. A failed open is not remembered, so the next
// call on the device tries again.
static int fendrell_dev_fd(u32 dev_id)
{
    char path[FENDRELL_PATH_MAX];
    int ret;

    if (s_fl.fd[dev_id] >= 0)
        return s_fl.fd[dev_id];
    ret = fendrell_image_name(image_dir, dev_id, path, sizeof(path));
    if (ret != 0)
        return ret;
    ret = fendrell_image_open(path, flash_size);
    if (ret < 0) {
        pr_err("fendrell: cannot open %s (ret=%d)\n", path, ret);
        return ret;
    }
    s_fl.fd[dev_id] = ret;
    return ret;
}

static void fendrell_log(int op, u32 dev_id, u32 offset, u32 len, int result)
{
    // The total picks the slot, so record 4096 lands in slot 0 and overwrites the oldest one.
    struct fendrell_log_rec *rec = &s_fl.log[s_fl.log_total % FENDRELL_LOG_MAX];

    rec->op = op;
    rec->dev = dev_id;
    rec->offset = offset;
    rec->len = len;
    rec->result = result;
    s_fl.log_total++;
}

// The armed fault that this call triggers, copied into *out; false when none.
// Every matching fault counts the call down towards its turn.
static bool fendrell_take_fault(int op, u32 dev_id, struct fendrell_fault *out)
{
    bool found = false;
    u32 i = 0;

    // With after = 1 and count = 2, the first matching call only lowers after to 0, the second
    // fires and leaves count = 1, and the third fires and removes the fault.
    while (i < s_fl.nfaults) {
        struct fendrell_fault *f = &s_fl.faults[i];
        if ((f->op != FENDRELL_ANY && f->op != op) || (f->dev >= 0 && (u32)f->dev != dev_id)) {
            i++;
            continue;
        }
        if (f->after > 0) {
            f->after--;
            i++;
            continue;
        }
        // One call triggers at most one fault, the earliest armed. Another that is also due keeps
        // its count and stays due for the next matching call.
        if (found) {
            i++;
            continue;
        }
        found = true;
        *out = *f;
        if (--f->count == 0) {
            // Closing the gap keeps the arming order. The next fault now sits at index i, so i
            // must not advance or that fault would miss this call.
            memmove(f, f + 1, (s_fl.nfaults - i - 1) * sizeof(*f));
            s_fl.nfaults--;
            continue;
        }
        i++;
    }
    return found;
}

static int fendrell_check(u32 dev_id, u32 offset, u32 len)
{
    if (dev_id >= devices)
        return -ENODEV;
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 with len 16 gives 0x100000000 and is refused,
    // where a 32-bit sum would wrap to 0 and pass. A range ending exactly at flash_size is
    // allowed.
    if ((u64)offset + len > flash_size)
        return -EINVAL;
    return 0;
}

// f is NULL for an honest write. Otherwise it is a TEAR or a LIE, since fendrell_op has already
// answered a FAIL without coming here.
static int fendrell_do_write(int fd, u32 offset, const u8 *data, u32 len, const struct fendrell_fault *f)
{
    int ret;
    u8 *tmp;

    if (f == NULL)
        return fendrell_image_pwrite(fd, offset, data, len);
    if (f->kind == FENDRELL_TEAR) {
        // A keep beyond the write is cut to len. With keep = 10 and len = 64, 10 data bytes are
        // stored and the other 54 become 0xFF.
        u32 keep = f->keep < len ? f->keep : len;
        ret = fendrell_image_pwrite(fd, offset, data, keep);
        if (ret == 0)
            ret = fendrell_image_fill(fd, (u64)offset + keep, 0xFF, len - keep);
        // A real I/O error takes precedence over the armed one.
        return ret != 0 ? ret : f->err;
    }
    // FENDRELL_LIE: stored bytes differ from the data at one position.
    if (len == 0)
        return 0;
    // The caller's data is const, so the wrong byte is made in a copy.
    tmp = (u8 *)kmalloc(len, GFP_KERNEL);
    if (tmp == NULL)
        return -ENOMEM;
    memcpy(tmp, data, len);
    // The modulo keeps the position inside the write: pos 70 in a 64-byte write changes byte 6. It
    // relies on the zero-length return above.
    tmp[f->pos % len] ^= f->mask;
    ret = fendrell_image_pwrite(fd, offset, tmp, len);
    kfree(tmp);
    return ret;
}

static int fendrell_op(int op, u32 dev_id, u32 offset, u8 *rbuf, const u8 *wbuf, u32 len)
{
    struct fendrell_fault f = {};
    bool faulty;
    int ret;
    int fd;

    // These calls return before the lock is taken, so they are neither logged nor counted by any
    // fault.
    if ((op == FENDRELL_READ && rbuf == NULL) || (op == FENDRELL_WRITE && wbuf == NULL))
        return -EINVAL;
    mutex_lock(&s_fl.lock);
    ret = fendrell_check(dev_id, offset, len);
    if (ret != 0)
        goto out;
    // Taken after the range check, so a refused call does not bring any fault closer to its turn.
    faulty = fendrell_take_fault(op, dev_id, &f);
    if (faulty && f.kind == FENDRELL_FAIL) {
        ret = f.err;
        goto out;
    }
    fd = fendrell_dev_fd(dev_id);
    if (fd < 0) {
        // The caller sees -EIO whatever kept the image from opening; the real errno is in the
        // message from fendrell_dev_fd.
        ret = -EIO;
        goto out;
    }
    if (op == FENDRELL_READ)
        ret = fendrell_image_pread(fd, offset, rbuf, len);
    else if (op == FENDRELL_WRITE)
        ret = fendrell_do_write(fd, offset, wbuf, len, faulty ? &f : NULL);
    else
        ret = fendrell_image_fill(fd, offset, 0xFF, len);
out:
    // Refused and faulted calls come through here too. Logging before the unlock keeps the records
    // in the order the calls took effect.
    fendrell_log(op, dev_id, offset, len, ret);
    mutex_unlock(&s_fl.lock);
    if (ret != 0)
        pr_debug("fendrell: %s dev %u offset 0x%x len %u: %d\n", s_op_names[op], dev_id, offset, len, ret);
    return ret;
}

int sec_flash_read(u32 dev_id, u32 offset, u8 *buf, u32 len)
{
    return fendrell_op(FENDRELL_READ, dev_id, offset, buf, NULL, len);
}
EXPORT_SYMBOL(sec_flash_read);

int sec_flash_write(u32 dev_id, u32 offset, const u8 *data, u32 len)
{
    return fendrell_op(FENDRELL_WRITE, dev_id, offset, NULL, data, len);
}
EXPORT_SYMBOL(sec_flash_write);

int sec_flash_erase(u32 dev_id, u32 offset, u32 len)
{
    return fendrell_op(FENDRELL_ERASE, dev_id, offset, NULL, NULL, len);
}
EXPORT_SYMBOL(sec_flash_erase);

int fendrell_inject(const struct fendrell_fault *fault)
{
    int ret = 0;

    if (fault == NULL || fault->count == 0 || fault->op < FENDRELL_READ || fault->op > FENDRELL_ANY)
        return -EINVAL;
    if (fault->kind == FENDRELL_FAIL || fault->kind == FENDRELL_TEAR) {
        if (fault->err >= 0)
            return -EINVAL;
    }
    // FENDRELL_ANY is refused as well, because a tear or a lie has a meaning only for writes.
    if ((fault->kind == FENDRELL_TEAR || fault->kind == FENDRELL_LIE) && fault->op != FENDRELL_WRITE)
        return -EINVAL;
    if (fault->kind < FENDRELL_FAIL || fault->kind > FENDRELL_LIE)
        return -EINVAL;
    mutex_lock(&s_fl.lock);
    if (s_fl.nfaults == FENDRELL_MAX_FAULTS)
        ret = -ENOSPC;
    else
        s_fl.faults[s_fl.nfaults++] = *fault;
    mutex_unlock(&s_fl.lock);
    return ret;
}
EXPORT_SYMBOL(fendrell_inject);

void fendrell_clear_faults(void)
{
    mutex_lock(&s_fl.lock);
    s_fl.nfaults = 0;
    mutex_unlock(&s_fl.lock);
}
EXPORT_SYMBOL(fendrell_clear_faults);

// Changes the stored byte by read, XOR and write under one lock hold. It bypasses fendrell_op, so
// it uses up no fault and leaves no log record. Applying the same mask twice restores the byte.
int fendrell_flip(u32 dev_id, u32 offset, u8 mask)
{
    int ret;
    int fd;
    u8 b;

    mutex_lock(&s_fl.lock);
    ret = fendrell_check(dev_id, offset, 1);
    if (ret == 0) {
        fd = fendrell_dev_fd(dev_id);
        ret = fd < 0 ? fd : fendrell_image_pread(fd, offset, &b, 1);
        if (ret == 0) {
            b ^= mask;
            ret = fendrell_image_pwrite(fd, offset, &b, 1);
        }
    }
    mutex_unlock(&s_fl.lock);
    return ret;
}
EXPORT_SYMBOL(fendrell_flip);

u32 fendrell_log_count(void)
{
    u32 n;

    mutex_lock(&s_fl.lock);
    n = s_fl.log_total < FENDRELL_LOG_MAX ? s_fl.log_total : FENDRELL_LOG_MAX;
    mutex_unlock(&s_fl.lock);
    return n;
}
EXPORT_SYMBOL(fendrell_log_count);

int fendrell_log_get(u32 index, struct fendrell_log_rec *rec)
{
    int ret = -ENOENT;
    u32 kept;
    u32 first;

    if (rec == NULL)
        return -EINVAL;
    mutex_lock(&s_fl.lock);
    kept = s_fl.log_total < FENDRELL_LOG_MAX ? s_fl.log_total : FENDRELL_LOG_MAX;
    if (index < kept) {
        // Number of the oldest record still held. After 5000 calls kept is 4096 and first is 904,
        // so index 0 reads slot 904 and index 4095 wraps round to slot 903.
        first = s_fl.log_total - kept;
        *rec = s_fl.log[(first + index) % FENDRELL_LOG_MAX];
        ret = 0;
    }
    mutex_unlock(&s_fl.lock);
    return ret;
}
EXPORT_SYMBOL(fendrell_log_get);

void fendrell_log_clear(void)
{
    mutex_lock(&s_fl.lock);
    // Resetting the total is enough: readers look only at records below it.
    s_fl.log_total = 0;
    mutex_unlock(&s_fl.lock);
}
EXPORT_SYMBOL(fendrell_log_clear);

int fendrell_image_path(u32 dev_id, char *buf, u32 size)
{
    if (dev_id >= devices)
        return -ENODEV;
    return fendrell_image_name(image_dir, dev_id, buf, size);
}
EXPORT_SYMBOL(fendrell_image_path);

static int __init fendrell_init(void)
{
    u32 i;

    if (devices == 0 || devices > FENDRELL_MAX_DEV || flash_size == 0 || image_dir == NULL)
        return -EINVAL;
    mutex_init(&s_fl.lock);
    // 0 is a valid descriptor, so the zeroed static state would look like open images.
    for (i = 0; i < FENDRELL_MAX_DEV; i++)
        s_fl.fd[i] = -1;
    s_fl.nfaults = 0;
    s_fl.log_total = 0;
    s_fl.log = (struct fendrell_log_rec *)kcalloc(FENDRELL_LOG_MAX, sizeof(*s_fl.log), GFP_KERNEL);
    if (s_fl.log == NULL)
        return -ENOMEM;
    return 0;
}

static void __exit fendrell_exit(void)
{
    u32 i;

    for (i = 0; i < FENDRELL_MAX_DEV; i++) {
        // Devices that were never used still hold -1, which the close ignores.
        fendrell_image_close(s_fl.fd[i]);
        s_fl.fd[i] = -1;
    }
    kfree(s_fl.log);
    s_fl.log = NULL;
    mutex_destroy(&s_fl.lock);
}

module_init(fendrell_init);
module_exit(fendrell_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("security-module flash over image files");
