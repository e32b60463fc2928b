// The crash box device "kbox": the reset-record query and the export of
// record logs to "kbox.txt", the image of a full area saved at load, and the
// proc file with the area's physical location.
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/semaphore.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "helvast.h"
#include "kbox_internal.h"

#define KBOX_DEV_NAME "kbox"
#define KBOX_WRITE_PIECE 4096U
#define KBOX_DIR_MAX 4086U

char kbox_log_path[KBOX_PATH_LEN];

// ---------------------------------------------------------------- files

struct file *kbox_open_file(const char *path, umode_t mode)
{
    struct file *f = filp_open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_LARGEFILE, mode);
    if (IS_ERR_OR_NULL(f)) {
        kbox_err("open file %s fail.", path);
        return NULL;
    }
    return f;
}

// "kbox.txt" in the export directory already open, never followed if it is
// a link; kbox_log_path names it in the messages.
static struct file *kbox_open_log_file(struct file *dir, umode_t mode)
{
    struct file *f =
        file_open_root(&dir->f_path, KBOX_LOG_FILE, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_LARGEFILE, mode);
    if (IS_ERR_OR_NULL(f)) {
        kbox_err("open file %s fail.", kbox_log_path);
        return NULL;
    }
    return f;
}

int kbox_write_file_data(struct file *file, const u8 *src, u32 len, loff_t *pos, const char *path)
{
    while (len > 0) {
        u32 piece = len > KBOX_WRITE_PIECE ? KBOX_WRITE_PIECE : len;
        ssize_t n = kernel_write(file, src, piece, pos);
        if (n != (ssize_t)piece) {
            kbox_err("write file %s fail, ret=%d.", path, (int)n);
            return -EAGAIN;
        }
        src += piece;
        len -= piece;
    }
    return 0;
}

// The record's data: `used_len` bytes from `start`, wrapping from the area
// end to the data ring's start. The slot must fit the ring.
static int kbox_write_slot(struct file *f, const struct kbox_log_slot *slot, loff_t *pos, const char *msg_end,
                           const char *msg_round)
{
    u32 size = kbox_data_size();
    const u8 *data = kbox_data();
    u32 to_end = size - slot->start;
    if (slot->used_len <= to_end) {
        if (kbox_write_file_data(f, data + slot->start, slot->used_len, pos, kbox_log_path)) {
            kbox_err("%s", msg_end);
            return -EAGAIN;
        }
        return 0;
    }
    if (kbox_write_file_data(f, data + slot->start, to_end, pos, kbox_log_path)) {
        kbox_err("%s", msg_end);
        return -EAGAIN;
    }
    if (kbox_write_file_data(f, data, slot->used_len - to_end, pos, kbox_log_path)) {
        kbox_err("%s", msg_round);
        return -EAGAIN;
    }
    return 0;
}

static int kbox_export_all(struct file *dir)
{
    struct kbox_manage_area *m = kbox_manage();
    if (!m)
        return -EFAULT;
    struct file *f = kbox_open_log_file(dir, 0640);
    if (!f)
        return -EFAULT;
    loff_t pos = 0;
    for (u32 i = 0; i < KBOX_SLOT_NUM; i++) {
        const struct kbox_log_slot *slot = &m->slots[i];
        if (!slot->in_use)
            continue;  // a recycled slot holds no live log
        if (!kbox_slot_fits(slot)) {
            // A slot whose start or lengths run past the data ring would be
            // read outside the area.
            kbox_err("log slot %u does not fit the data ring (start=%u used=%u), skipped.", i, slot->start,
                     slot->used_len);
            continue;
        }
        if (kbox_write_slot(f, slot, &pos, "write data fail.", "write data fail.")) {
            filp_close(f, NULL);
            return -EAGAIN;
        }
    }
    return filp_close(f, NULL);
}

static int kbox_export_one(u32 reset_type, u32 occurrence, struct file *dir)
{
    struct kbox_manage_area *m = kbox_manage();
    if (!m) {
        kbox_err("kbox start area error.");
        return -EFAULT;
    }
    const struct kbox_reset_record *recs =
        (const struct kbox_reset_record *)((const u8 *)g_kbox_va_start + KBOX_RESET_OFFSET);
    u64 id = 0;
    u32 seen = 0;
    bool found = false;
    for (u32 i = 0; i < KBOX_RESET_NUM && !found; i++) {
        const struct kbox_reset_record *r = &recs[(m->reset_count + 2 * KBOX_RESET_NUM - 1 - i) % KBOX_RESET_NUM];
        if (r->valid == 1 && r->type == reset_type && ++seen == occurrence) {
            id = r->id;
            found = true;
        }
    }
    if (!found || id == 0) {
        kbox_err("can't find the log under input conditions.");
        return -EFAULT;
    }
    const struct kbox_log_slot *slot = NULL;
    for (u32 i = 0; i < KBOX_SLOT_NUM; i++)
        if (m->slots[i].in_use && m->slots[i].id == id) {
            slot = &m->slots[i];
            break;
        }
    if (!slot) {
        kbox_err("can't match the log under input conditions.");
        return -EFAULT;
    }
    if (!kbox_slot_fits(slot)) {
        kbox_err("log slot %u does not fit the data ring (start=%u used=%u), skipped.", (u32)(slot - m->slots),
                 slot->start, slot->used_len);
        return -EFAULT;
    }
    struct file *f = kbox_open_log_file(dir, 0440);
    if (!f)
        return -EFAULT;
    loff_t pos = 0;
    const char *end_msg = slot->used_len <= kbox_data_size() - slot->start ? "write data fail." : "write end data fail.";
    if (kbox_write_slot(f, slot, &pos, end_msg, "write round data fail.")) {
        filp_close(f, NULL);
        return -EFAULT;
    }
    return filp_close(f, NULL);
}

int kbox_export_dev_info(u32 reset_type, u32 occurrence, struct file *dir)
{
    if (reset_type == 0 && occurrence == 0)
        return kbox_export_all(dir);
    if (reset_type >= 1 && reset_type <= KBOX_RESET_TYPE_MAX && occurrence >= 1 && occurrence < KBOX_RESET_NUM)
        return kbox_export_one(reset_type, occurrence, dir);
    kbox_err("export log param error.");
    return -EINVAL;
}

int kbox_export_memory_image(void)
{
    if (!g_kbox_va_start)
        return -EFAULT;
    struct file *f = kbox_open_file(KBOX_IMAGE_PATH, 0640);
    if (!f)
        return -EFAULT;
    loff_t pos = 0;
    int ret = kbox_write_file_data(f, (const u8 *)g_kbox_va_start, (u32)g_kbox_size, &pos, KBOX_IMAGE_PATH);
    if (ret)
        kbox_err("write image data fail.");
    int cr = filp_close(f, NULL);
    return ret ? ret : cr;
}

int kbox_query_reset(struct kbox_query_req *req)
{
    struct kbox_manage_area *m = kbox_manage();
    if (!m)
        return -EFAULT;
    const struct kbox_reset_record *recs =
        (const struct kbox_reset_record *)((const u8 *)g_kbox_va_start + KBOX_RESET_OFFSET);
    u32 out = 0;
    for (u32 i = 0; i < KBOX_RESET_NUM; i++) {
        const struct kbox_reset_record *r = &recs[(m->reset_count + 2 * KBOX_RESET_NUM - 1 - i) % KBOX_RESET_NUM];
        if (r->valid == 1)
            req->records[out++] = *r;
    }
    req->reset_seen = m->reset_seen;
    req->reset_flag = m->reset_flag;
    return 0;
}

// ---------------------------------------------------------------- ioctls

struct kbox_area_name {
    const char *name;
    unsigned long type;
};
static const struct kbox_area_name g_device_array[] = {
    {"hmem", 1}, {"hmem", 2}, {"biosnvram", 3}, {"pcie", 4}, {NULL, 0},
};

static bool kbox_area_name_ok(const char *name)
{
    for (const struct kbox_area_name *d = g_device_array; d->name; d++)
        if (d->type == g_kbox_type && strncmp(name, d->name, strlen(d->name)) == 0)
            return true;
    kbox_err("device %s not found.", name);
    return false;
}

static int kbox_do_query(void *arg)
{
    struct kbox_query_req *req = (struct kbox_query_req *)arg;
    if (req->num < 1 || req->num > KBOX_RESET_NUM) {
        kbox_err("ioctl query failed. query reset number should be [1, %d].", KBOX_RESET_NUM);
        return -EINVAL;
    }
    if (!kbox_area_name_ok(req->name))
        return -EINVAL;
    return kbox_query_reset(req);
}

// The export directory must lie under the module's own export root: no ".."
// component, and every component from the top a real directory, opened
// without following a link (a link anywhere could lead the export out of
// the root). Each component is opened from the one before it, so the
// directory returned is the one checked, whatever its path names by the
// time the file is written: the export never opens the path again. The
// open directory, or null with *ret -EINVAL for a directory refused,
// -EFAULT for one missing.
static struct file *kbox_open_export_dir(const char *dir, size_t len, int *ret)
{
    static const char root[] = KBOX_DEFAULT_DIR;
    const size_t root_len = sizeof(root) - 2;  // without the final '/'
    if (len < root_len || memcmp(dir, root, root_len) != 0 || (len > root_len && dir[root_len] != '/')) {
        kbox_err("export dir %.*s is not under %s, refused.", (int)len, dir, root);
        *ret = -EINVAL;
        return NULL;
    }
    char *prefix = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!prefix) {
        *ret = -ENOMEM;
        return NULL;
    }
    struct file *cur = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR_OR_NULL(cur)) {
        kbox_err("open export dir / fail, ret=%ld.", cur ? PTR_ERR(cur) : -ENOENT);
        kfree(prefix);
        *ret = -EFAULT;
        return NULL;
    }
    *ret = 0;
    size_t i = 0;
    while (i < len) {
        while (i < len && dir[i] == '/')
            i++;
        size_t start = i;
        while (i < len && dir[i] != '/')
            i++;
        size_t n = i - start;
        if (n == 0)
            break;
        if (n == 2 && dir[start] == '.' && dir[start + 1] == '.') {
            kbox_err("export dir %.*s has a \"..\" component, refused.", (int)len, dir);
            *ret = -EINVAL;
            break;
        }
        memcpy(prefix, dir, i);
        prefix[i] = '\0';
        struct file *d = file_open_root(&cur->f_path, prefix + start, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        if (IS_ERR_OR_NULL(d)) {
            long err = d ? PTR_ERR(d) : -ENOENT;
            if (err == -ELOOP || err == -ENOTDIR) {
                kbox_err("export dir %s is a link or not a directory, refused.", prefix);
                *ret = -EINVAL;
            } else {
                kbox_err("open export dir %s fail, ret=%ld.", prefix, err);
                *ret = -EFAULT;
            }
            break;
        }
        filp_close(cur, NULL);
        cur = d;
    }
    kfree(prefix);
    if (*ret) {
        filp_close(cur, NULL);
        return NULL;
    }
    return cur;
}

static int kbox_do_export_dev(void *arg)
{
    struct kbox_export_req *req = (struct kbox_export_req *)arg;
    if (!kbox_area_name_ok(req->name))
        return -EINVAL;
    size_t len = strnlen(req->dir, KBOX_PATH_LEN);
    if (len > KBOX_DIR_MAX) {
        kbox_err("kbox log path too long, input %d, max %ld", (int)len, (long)KBOX_DIR_MAX + 1);
        return -EINVAL;
    }
    // The request's directory (the export root when none is given), checked
    // and kept open; kbox_log_path names the file in messages.
    const char *dir = len ? req->dir : KBOX_DEFAULT_DIR;
    size_t dir_len = len ? len : strlen(KBOX_DEFAULT_DIR);
    int ret = 0;
    struct file *d = kbox_open_export_dir(dir, dir_len, &ret);
    if (!d)
        return ret;
    memcpy(kbox_log_path, dir, dir_len);
    kbox_log_path[dir_len] = '\0';
    if (kbox_log_path[dir_len - 1] != '/')
        (void)strcat_s(kbox_log_path, sizeof(kbox_log_path), "/");
    (void)strcat_s(kbox_log_path, sizeof(kbox_log_path), KBOX_LOG_FILE);
    ret = kbox_export_dev_info(req->reset_type, req->occurrence, d);
    filp_close(d, NULL);
    return ret > 0 ? 0 : ret;
}

struct kbox_ioctl_entry {
    u32 cmd;
    u32 size;
    int (*handler)(void *arg);
};
static const struct kbox_ioctl_entry g_kbox_ioctl_tbl[] = {
    {KBOX_IOCTL_EXPORT, sizeof(struct kbox_export_req), kbox_do_export_dev},
    {KBOX_IOCTL_QUERY, sizeof(struct kbox_query_req), kbox_do_query},
};
#define KBOX_IOCTL_BUF_SIZE sizeof(struct kbox_export_req)

static long kbox_dev_ioctl_common(struct file *file, unsigned int cmd, unsigned long arg)
{
    (void)file;
    if (_IOC_TYPE(cmd) != KBOX_IOC_MAGIC) {
        kbox_err("kbox_dev_ioctl_common: cmd type fail.");
        return -EINVAL;
    }
    int ret = down_interruptible(&g_kbox_sem);
    if (ret)
        return ret;
    u8 *buf = (u8 *)kmalloc(KBOX_IOCTL_BUF_SIZE, GFP_KERNEL);
    const struct kbox_ioctl_entry *e = NULL;
    if (!buf) {
        ret = -ENOMEM;
        goto out;
    }
    for (size_t i = 0; i < ARRAY_SIZE(g_kbox_ioctl_tbl); i++)
        if (g_kbox_ioctl_tbl[i].cmd == cmd)
            e = &g_kbox_ioctl_tbl[i];
    if (!e) {
        ret = -EINVAL;
        goto out;
    }
    if (memset_s(buf, KBOX_IOCTL_BUF_SIZE, 0, e->size) != EOK) {
        kbox_err("kbox_dev_ioctl_common: memset_s fail, ret=%d!", -EINVAL);
        ret = -EINVAL;
        goto out;
    }
    if (copy_from_user(buf, (const void __user *)arg, e->size)) {
        memset(buf, 0, KBOX_IOCTL_BUF_SIZE);
        ret = -EFAULT;
        goto out;
    }
    buf[KBOX_NAME_LEN - 1] = '\0';
    ret = e->handler(buf);
    if (ret == 0 && copy_to_user((void __user *)arg, buf, e->size))
        ret = -EFAULT;
out:
    kfree(buf);
    up(&g_kbox_sem);
    return ret;
}

static int kbox_dev_open(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    return 0;
}
static int kbox_dev_release(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    return 0;
}
static ssize_t kbox_dev_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    (void)file;
    (void)buf;
    (void)count;
    (void)pos;
    return 0;
}
static ssize_t kbox_dev_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    (void)file;
    (void)buf;
    (void)count;
    (void)pos;
    return 0;
}

static const struct file_operations kbox_fops = {
    .owner = THIS_MODULE,
    .read = kbox_dev_read,
    .write = kbox_dev_write,
    .unlocked_ioctl = kbox_dev_ioctl_common,
    .open = kbox_dev_open,
    .release = kbox_dev_release,
};

static dev_t g_kbox_devno;
static struct cdev g_kbox_cdev;
static struct kclass *g_kbox_class;

int kbox_dev_init(void)
{
    int ret = alloc_chrdev_region(&g_kbox_devno, 0, 1, KBOX_DEV_NAME);
    if (ret) {
        kbox_err("alloc chrdev failed. ret: %d", ret);
        return ret;
    }
    cdev_init(&g_kbox_cdev, &kbox_fops);
    g_kbox_cdev.owner = THIS_MODULE;
    ret = cdev_add(&g_kbox_cdev, g_kbox_devno, 1);
    if (ret) {
        kbox_err("add kbox dev fail, ret=%d", ret);
        goto fail_region;
    }
    g_kbox_class = class_create(THIS_MODULE, KBOX_DEV_NAME);
    if (IS_ERR_OR_NULL(g_kbox_class)) {
        kbox_err("create class fail!");
        g_kbox_class = NULL;
        ret = -ENODEV;
        goto fail_cdev;
    }
    if (IS_ERR_OR_NULL(device_create(g_kbox_class, NULL, g_kbox_devno, NULL, KBOX_DEV_NAME))) {
        kbox_err("create dev kbox file fail");
        ret = -ENODEV;
        goto fail_class;
    }
    return 0;
fail_class:
    class_destroy(g_kbox_class);
    g_kbox_class = NULL;
fail_cdev:
    cdev_del(&g_kbox_cdev);
fail_region:
    unregister_chrdev_region(g_kbox_devno, 1);
    return ret;
}

void kbox_dev_fini(void)
{
    if (!g_kbox_class)
        return;
    device_destroy(g_kbox_class, g_kbox_devno);
    class_destroy(g_kbox_class);
    g_kbox_class = NULL;
    cdev_del(&g_kbox_cdev);
    unregister_chrdev_region(g_kbox_devno, 1);
}

// ---------------------------------------------------------------- proc

static struct proc_dir_entry *g_kbox_proc_root;
static struct proc_dir_entry *g_kbox_proc_devs;
static struct proc_dir_entry *g_kbox_proc_mem;

static int kbox_mem_info_show(struct seq_file *m, void *v)
{
    (void)v;
    seq_printf(m, "mem_phy_start_addr=0x%lx\nmem_phy_size=0x%lx\n", g_kbox_phy_start, g_kbox_size);
    return 0;
}

int kbox_proc_init(void)
{
    kbox_info("start proc init.");
    g_kbox_proc_root = proc_mkdir("kbox", NULL);
    if (!g_kbox_proc_root) {
        kbox_err("creat %s failed.", "kbox");
        return -EIO;
    }
    g_kbox_proc_devs = proc_mkdir("devs", g_kbox_proc_root);
    if (!g_kbox_proc_devs) {
        kbox_err("creat %s failed.", "devs");
        goto fail;
    }
    g_kbox_proc_mem = proc_create_single("mem_info", 0400, g_kbox_proc_devs, kbox_mem_info_show);
    if (!g_kbox_proc_mem) {
        kbox_err("creat %s failed.", "mem_info");
        goto fail;
    }
    return 0;
fail:
    if (g_kbox_proc_devs)
        proc_remove(g_kbox_proc_devs);
    proc_remove(g_kbox_proc_root);
    g_kbox_proc_root = g_kbox_proc_devs = NULL;
    return -1;
}

void kbox_proc_fini(void)
{
    if (g_kbox_proc_mem)
        proc_remove(g_kbox_proc_mem);
    if (g_kbox_proc_devs)
        proc_remove(g_kbox_proc_devs);
    if (g_kbox_proc_root)
        proc_remove(g_kbox_proc_root);
    g_kbox_proc_root = g_kbox_proc_devs = g_kbox_proc_mem = NULL;
    kbox_info("proc fini OK");
}
