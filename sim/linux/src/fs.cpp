// Device nodes, character devices, misc devices, procfs, seq_file, sysfs
// and the test's file calls.
#include "internal.h"

#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/jiffies.h>
#include <linux/kobject.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/capability.h>
#include <linux/uaccess.h>
#include <sim/file_ref.h>
#include <sim/kernel.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>

// Keeps a table of absolute paths for /dev, /proc and /sys and serves file calls on them by
// running the driver's callbacks. The registration functions put vnodes into g_nodes; sim_open
// looks one up, checks access and builds a struct file whose file_ext records the kind, and later
// calls branch on that kind. g_fs_lock guards the tables and is dropped around a driver's open
// callback. Reads and writes of proc and sysfs files are bracketed by kn_get and kn_put, which
// lets a removal wait for them. fs_reset empties everything between runs.
enum vnode_kind { VN_DIR, VN_CHR, VN_PROC, VN_SYSATTR };

// Active references of a sysfs or proc file: every call into the owner's
// code holds one. Removing the file first deactivates it (calls from files
// still open then fail) and waits for the calls in flight, so the owner
// may free its code and data right after the removal returns.
struct kn_active {
    std::mutex lock;
    int active = 0;
    bool dead = false;
};
// A true result must be paired with one kn_put. After kn_deactivate has set dead the answer stays
// false, so active can only fall from then on.
static bool kn_get(kn_active *kn)
{
    std::lock_guard<std::mutex> g(kn->lock);
    if (kn->dead)
        return false;
    kn->active++;
    return true;
}
static void kn_put(kn_active *kn)
{
    bool wake;
    {
        std::lock_guard<std::mutex> g(kn->lock);
        // Only the last call out of a dead file has a waiter to wake; with dead still false nobody
        // is in kn_deactivate. The kick comes after the lock is released because the waiter's
        // condition takes the same lock.
        wake = --kn->active == 0 && kn->dead;
    }
    if (wake)
        simk::kick();
}
// Sets dead before waiting, so no new call can start and the count is bound to drain. It must not
// be called from a callback that itself holds an active reference on kn, as that count would not
// reach zero.
static void kn_deactivate(kn_active *kn)
{
    {
        std::lock_guard<std::mutex> g(kn->lock);
        kn->dead = true;
    }
    simk::wait_for([&] {
        std::lock_guard<std::mutex> g(kn->lock);
        return kn->active == 0;
    }, -1);
}

struct proc_dir_entry {
    std::string path;  // full path below /proc
    // Mode, path and data are fixed by proc_add. The counts, the removed flag and the list of open
    // files change under g_fs_lock.
    umode_t mode;
    bool is_dir;
    const struct proc_ops *ops;
    void *data;
    int (*single_show)(struct seq_file *, void *);
    bool removed = false;
    // A plain int, so pde_put needs g_fs_lock held. An entry with two open files has users at 3;
    // removal takes it to 2, and the last close deletes it.
    int users = 1;  // the registry plus open files
    std::vector<struct file *> open_files;
    struct inode inode;
    std::shared_ptr<kn_active> act = std::make_shared<kn_active>();
};

struct vnode {
    vnode_kind kind;
    umode_t mode;
    dev_t devt = 0;
    // Set for misc devices, whose file operations sim_open takes straight from here; other
    // character nodes are resolved from devt by find_chr.
    struct miscdevice *misc = nullptr;
    proc_dir_entry *pde = nullptr;
    struct kobject *kobj = nullptr;
    const struct attribute *attr = nullptr;
    const struct sysfs_ops *sops = nullptr;
    // Shared with the file_ext of every open file on the attribute, so such a file can still ask
    // kn_get after the node is deleted and get a refusal.
    std::shared_ptr<kn_active> act;  // attributes
    vnode(vnode_kind k, umode_t m) : kind(k), mode(m) {}
    // Deleting an attribute's node is what removes the attribute: it blocks until running show and
    // store calls are done. Proc nodes leave act null, and proc_remove_path deactivates their
    // entry instead.
    ~vnode()
    {
        if (act)
            kn_deactivate(act.get());
    }
};

namespace {
// Recursive because the functions here call each other while holding it: __register_chrdev calls
// alloc_chrdev_region, and kobject_del can reach itself again for the parent through kobject_put.
std::recursive_mutex g_fs_lock;
// Keyed by full path, such as /dev/name or /proc/dir/name. The table owns the vnodes through raw
// pointers, so erasing an entry without deleting its node would leak it.
std::map<std::string, vnode *> g_nodes;
void pde_put(proc_dir_entry *de);
// The nodes still there when the program ends (the layer's own devices
// and proc entries outlive the last reset) are freed before the table goes.
struct NodesAtExit {
    // The object is defined after g_fs_lock and g_nodes in the same source, so it is destroyed
    // before them and may still use both.
    ~NodesAtExit()
    {
        std::lock_guard<std::recursive_mutex> g(g_fs_lock);
        for (auto &kv : g_nodes) {
            if (kv.second->pde) {
                kv.second->pde->removed = true;
                pde_put(kv.second->pde);
            }
            delete kv.second;
        }
        g_nodes.clear();
    }
} g_nodes_at_exit;

// A node already at the path is deleted and replaced. Callers that must refuse duplicates test
// node_exists first under the same lock; __sim_devnode_add does not, so there the newer node wins.
void add_node(const std::string &path, vnode *n)
{
    auto it = g_nodes.find(path);
    if (it != g_nodes.end())
        delete it->second;
    g_nodes[path] = n;
}
void remove_tree(const std::string &path)
{
    auto it = g_nodes.lower_bound(path);
    while (it != g_nodes.end()) {
        const std::string &p = it->first;
        if (p != path && p.compare(0, path.size() + 1, path + "/") != 0)
            break;
        // The delete may wait for calls in flight on an attribute. The entry is erased afterwards,
        // and g_fs_lock, held by the caller, keeps lookups from finding the dying node.
        delete it->second;
        it = g_nodes.erase(it);
    }
}
bool node_exists(const std::string &path) { return g_nodes.count(path) != 0; }

// Permission of the current task on a root-owned node.
bool may_access(umode_t mode, int flags)
{
    const struct cred *c = current_cred();
    if (__kuid_val(c->euid) == 0 && cap_raised(c->cap_effective, CAP_DAC_OVERRIDE))
        return true;
    int acc = flags & O_ACCMODE;
    // Root without the capability is checked against the owner bits and everyone else against the
    // bits for others. With mode 0640, reading as root tests 0400 and passes, while another user
    // tests 04 and is refused; the group bits play no part.
    unsigned shift = __kuid_val(c->euid) == 0 ? 6 : 0;
    if ((acc == O_RDONLY || acc == O_RDWR) && !(mode & (04 << shift)))
        return false;
    if ((acc == O_WRONLY || acc == O_RDWR) && !(mode & (02 << shift)))
        return false;
    return true;
}
}  // namespace

// ---------------------------------------------------------------- chrdev
namespace {
struct chr_region {
    dev_t base;
    unsigned count;
    std::string name;
    // Null for a region that only reserves numbers. find_chr skips those, so such a device answers
    // through a cdev or not at all.
    const struct file_operations *fops;  // register_chrdev form
};
std::vector<chr_region> g_regions;
std::vector<struct cdev *> g_cdevs;
unsigned g_next_major = 254;

// Both ranges are half open. A region of 4 numbers from base 8 covers 8 to 11, so a request from
// 12 does not overlap it, while one from 11 does.
bool region_overlaps(dev_t base, unsigned count)
{
    for (auto &r : g_regions)
        if (base < r.base + r.count && r.base < base + count)
            return true;
    return false;
}
}  // namespace

// Walks the majors from 254 down to 234 and takes the first one that no region starts on. A single
// region on 254, whatever its minors, moves the next caller to 253. With all 21 majors taken the
// result is -EBUSY and *dev is left untouched.
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    for (unsigned major = g_next_major; major >= 234; major--) {
        dev_t base = MKDEV(major, baseminor);
        bool used = false;
        for (auto &r : g_regions)
            if (MAJOR(r.base) == major)
                used = true;
        if (used)
            continue;
        g_regions.push_back({base, count, name ? name : "", nullptr});
        *dev = base;
        return 0;
    }
    return -EBUSY;
}
int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    if (region_overlaps(from, count))
        return -EBUSY;
    g_regions.push_back({from, count, name ? name : "", nullptr});
    return 0;
}
// Both the base and the count must match the registration. A part of a region cannot be given
// back, and an unknown range is silently ignored.
void unregister_chrdev_region(dev_t from, unsigned int count)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    for (size_t i = 0; i < g_regions.size(); i++)
        if (g_regions[i].base == from && g_regions[i].count == count) {
            g_regions.erase(g_regions.begin() + (long)i);
            return;
        }
}
// A fixed major returns 0 on success, while major 0 asks for a free one and returns its number, so
// callers must treat a positive result as success too.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    dev_t base;
    if (major == 0) {
        int rc = alloc_chrdev_region(&base, baseminor, count, name);
        if (rc)
            return rc;
        // The region just added is still the last one, because g_fs_lock has been held since
        // before alloc_chrdev_region was called.
        g_regions.back().fops = fops;
        return (int)MAJOR(base);
    }
    base = MKDEV(major, baseminor);
    if (region_overlaps(base, count))
        return -EBUSY;
    g_regions.push_back({base, count, name ? name : "", fops});
    return 0;
}
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
    (void)name;
    unregister_chrdev_region(MKDEV(major, baseminor), count);
}
// Clears the whole structure, so anything the driver wants to set in it has to be set after this
// call.
void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
    memset(cdev, 0, sizeof(*cdev));
    INIT_LIST_HEAD(&cdev->list);
    cdev->ops = fops;
}
struct cdev *cdev_alloc(void)
{
    auto *c = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);
    if (c)
        INIT_LIST_HEAD(&c->list);
    return c;
}
// The range is compared with the other cdevs only, not with g_regions. The table keeps the
// pointer, so p must stay valid until cdev_del, and the device can be opened as soon as the lock
// is released.
int cdev_add(struct cdev *p, dev_t dev, unsigned int count)
{
    if (simk::alloc_should_fail())
        return -ENOMEM;
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    for (auto *c : g_cdevs)
        if (dev < c->dev + c->count && c->dev < dev + count)
            return -EBUSY;
    p->dev = dev;
    p->count = count;
    p->added = 1;
    g_cdevs.push_back(p);
    return 0;
}
// Ends lookups through find_chr but does not touch files already open, which took their operations
// at sim_open. The memory of p stays with its owner.
void cdev_del(struct cdev *p)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    for (size_t i = 0; i < g_cdevs.size(); i++)
        if (g_cdevs[i] == p) {
            g_cdevs.erase(g_cdevs.begin() + (long)i);
            break;
        }
    p->added = 0;
}

// Called by the device model for device nodes.
void __sim_devnode_add(const char *name, dev_t devt, umode_t mode)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    auto *n = new vnode{VN_CHR, mode};
    n->devt = devt;
    add_node(std::string("/dev/") + name, n);
}
void __sim_devnode_remove(const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    remove_tree(std::string("/dev/") + name);
}

// ---------------------------------------------------------------- misc
namespace {
// Holds the drivers' own structures by pointer, so each must stay valid until misc_deregister or
// fs_reset.
std::vector<struct miscdevice *> g_misc;
unsigned char g_misc_minors[256];
}
// Each check that can fail comes before the first change to the tables, so an error leaves neither
// a minor nor a node behind.
int misc_register(struct miscdevice *misc)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    int minor = misc->minor;
    if (minor == MISC_DYNAMIC_MINOR) {
        minor = -1;
        // Dynamic minors are handed out from 254 downwards and stop at 64; with 254 and 253 in use
        // the next one is 252.
        for (int i = 254; i >= 64; i--)
            if (!g_misc_minors[i]) {
                minor = i;
                break;
            }
        if (minor < 0)
            return -EBUSY;
    } else if (minor < 0 || minor > 255 || g_misc_minors[minor]) {
        return -EBUSY;
    }
    const char *node = misc->nodename ? misc->nodename : misc->name;
    if (node_exists(std::string("/dev/") + node))
        return -EEXIST;
    if (simk::alloc_should_fail())
        return -ENOMEM;
    g_misc_minors[minor] = 1;
    // The chosen number replaces the request for a dynamic one. misc_deregister relies on it to
    // free the right slot.
    misc->minor = minor;
    INIT_LIST_HEAD(&misc->list);
    g_misc.push_back(misc);
    auto *n = new vnode{VN_CHR, misc->mode ? misc->mode : (umode_t)0600};
    n->devt = MKDEV(10, (unsigned)minor);
    n->misc = misc;
    add_node(std::string("/dev/") + node, n);
    misc->this_device = nullptr;
    return 0;
}
// Acts only on a device found in g_misc, so a second call does nothing. The node's path is built
// again from nodename or name, and these must therefore not change while the device is registered.
void misc_deregister(struct miscdevice *misc)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    for (size_t i = 0; i < g_misc.size(); i++)
        if (g_misc[i] == misc) {
            g_misc.erase(g_misc.begin() + (long)i);
            g_misc_minors[misc->minor] = 0;
            remove_tree(std::string("/dev/") + (misc->nodename ? misc->nodename : misc->name));
            return;
        }
}

// ---------------------------------------------------------------- seq_file
static int seq_fill(struct seq_file *m)
{
    // Produces the whole output in one go. When it does not fit, the buffer is thrown away and the
    // iteration starts again from position 0 in one twice as large, so start, show and stop may
    // run several times for one read and must give the same result when repeated.
    size_t size = m->size ? m->size : PAGE_SIZE;
    for (;;) {
        kvfree(m->buf);
        m->buf = (char *)kvmalloc(size, GFP_KERNEL);
        if (!m->buf)
            return -ENOMEM;
        m->size = size;
        m->count = 0;
        m->overflow = false;
        loff_t pos = 0;
        void *p = m->op->start(m, &pos);
        int err = 0;
        // start and next may return null for the end or an error pointer for a failure; both end
        // the loop.
        while (p && !IS_ERR(p)) {
            err = m->op->show(m, p);
            if (err < 0 || m->overflow)
                break;
            p = m->op->next(m, p, &pos);
        }
        // stop runs on every pass, even when start gave null or an error, so that a lock taken in
        // start is given back before any return or retry.
        m->op->stop(m, p);
        if (IS_ERR(p))
            return (int)PTR_ERR(p);
        if (err < 0)
            return err;
        if (!m->overflow)
            return 0;
        // From 4096 bytes the tries go to 8192, 16384 and so on. A buffer of 64 MiB is still
        // tried; output that overflows it as well ends in -ENOMEM.
        size *= 2;
        if (size > (64UL << 20))
            return -ENOMEM;
    }
}
// Takes over file->private_data, which seq_read and seq_release expect to find here. A driver's
// own pointer belongs in the seq_file, as single_open does it.
int seq_open(struct file *file, const struct seq_operations *op)
{
    auto *m = (struct seq_file *)kzalloc(sizeof(struct seq_file), GFP_KERNEL);
    if (!m)
        return -ENOMEM;
    m->op = op;
    m->file = file;
    file->private_data = m;
    return 0;
}
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
    auto *m = (struct seq_file *)file->private_data;
    // Position 0 builds fresh output, and later positions read on in the same snapshot. For 5000
    // bytes read in pieces of 4096, the first call returns 4096, the second 904 from the same
    // buffer and the third 0. A first read at another position fills the buffer too.
    if (*ppos == 0 || !m->buf) {
        int rc = seq_fill(m);
        if (rc)
            return rc;
    }
    return simple_read_from_buffer(buf, size, ppos, m->buf, m->count);
}
// Moving back to 0 makes the next seq_read generate the output again. SEEK_END is refused with
// -EINVAL, and a refused seek leaves f_pos as it was.
loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
    if (whence == SEEK_SET && offset >= 0) {
        file->f_pos = offset;
        return offset;
    }
    if (whence == SEEK_CUR && file->f_pos + offset >= 0) {
        file->f_pos += offset;
        return file->f_pos;
    }
    return -EINVAL;
}
int seq_release(struct inode *inode, struct file *file)
{
    (void)inode;
    auto *m = (struct seq_file *)file->private_data;
    if (m) {
        kvfree(m->buf);
        kfree(m);
    }
    // Cleared so that a second release finds null and frees nothing twice.
    file->private_data = nullptr;
    return 0;
}
// The sequence has exactly one element: position 0 yields the token, which is neither null nor an
// error pointer, and single_next then ends it. One pass of seq_fill thus calls show once.
static void *single_start(struct seq_file *m, loff_t *pos) { (void)m; return *pos ? nullptr : SEQ_START_TOKEN; }
static void *single_next(struct seq_file *m, void *v, loff_t *pos) { (void)m; (void)v; ++*pos; return nullptr; }
static void single_stop(struct seq_file *m, void *v) { (void)m; (void)v; }
static int single_show_thunk(struct seq_file *m, void *v)
{
    (void)v;
    // The pointer was stored as void * by single_open, so it has to be cast back to exactly the
    // type that function accepts.
    auto show = (int (*)(struct seq_file *, void *))m->priv_single_show;
    return show(m, m->private_data);
}
static const struct seq_operations s_single_ops = {single_start, single_stop, single_next, single_show_thunk};
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
    int rc = seq_open(file, &s_single_ops);
    if (rc)
        return rc;
    auto *m = (struct seq_file *)file->private_data;
    // Both fields are in place before any read, and show itself runs only from seq_fill, not
    // during the open.
    m->priv_single_show = (void *)show;
    m->private_data = data;
    return 0;
}
// The size is a first guess that spares retries for output known to be long. seq_fill still
// doubles it when it is too small, and 0 means one page.
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
    int rc = single_open(file, show, data);
    if (!rc)
        ((struct seq_file *)file->private_data)->size = size;
    return rc;
}
int single_release(struct inode *inode, struct file *file) { return seq_release(inode, file); }
void seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
    if (m->overflow)
        return;
    size_t room = m->size - m->count;
    // Formatting uses a copy, so the caller's va_list is not consumed by this function.
    va_list ap;
    va_copy(ap, args);
    int n = vsnprintf(m->buf + m->count, room, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted without the terminating zero. With 10 bytes of room a
    // text of 9 fits, but one of 10 does not and marks the overflow; count stays put and seq_fill
    // starts over.
    if (n < 0 || (size_t)n >= room) {
        m->overflow = true;
        return;
    }
    m->count += (size_t)n;
}
void seq_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    seq_vprintf(m, fmt, ap);
    va_end(ap);
}
// Raw bytes need no terminating zero, so 10 bytes do fit in 10 bytes of room. After an overflow
// every further write is dropped, since this pass is discarded anyway.
void seq_write(struct seq_file *m, const void *data, size_t len)
{
    if (m->overflow || m->size - m->count < len) {
        m->overflow = true;
        return;
    }
    memcpy(m->buf + m->count, data, len);
    m->count += len;
}
void seq_puts(struct seq_file *m, const char *s) { seq_write(m, s, strlen(s)); }
void seq_putc(struct seq_file *m, char c) { seq_write(m, &c, 1); }

// ---------------------------------------------------------------- procfs
namespace {
// Gives the path below /proc: a null parent means the top level, so "a" becomes "/a". Callers put
// "/proc" in front to get the key in g_nodes.
std::string proc_child_path(struct proc_dir_entry *parent, const char *name)
{
    return (parent ? parent->path : std::string()) + "/" + name;
}
// The caller must hold g_fs_lock and must not use de afterwards, as this may have been the last
// reference.
void pde_put(proc_dir_entry *de)
{
    if (--de->users == 0)
        delete de;
}
struct proc_dir_entry *proc_add(const char *name, umode_t mode, struct proc_dir_entry *parent, bool dir,
                                const struct proc_ops *ops, void *data)
{
    // The name must be a single path component; nested entries are made through the parent
    // argument.
    if (!name || !*name || strchr(name, '/'))
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    // A removed directory can still be in memory, but a child added to it would have no parent in
    // the table.
    if (parent && parent->removed)
        return nullptr;
    std::string path = proc_child_path(parent, name);
    if (node_exists("/proc" + path)) {
        printk(KERN_WARNING "proc_dir_entry '%s' already registered\n", path.c_str() + 1);
        return nullptr;
    }
    if (simk::alloc_should_fail())
        return nullptr;
    auto *de = new proc_dir_entry();
    de->path = path;
    // A mode of 0 selects the default, 0555 for a directory and 0444 for a file.
    de->mode = dir ? (umode_t)(mode ? mode : 0555) : (umode_t)(mode ? mode : 0444);
    de->is_dir = dir;
    de->ops = ops;
    de->data = data;
    de->single_show = nullptr;
    memset(&de->inode, 0, sizeof(de->inode));
    de->inode.i_private = data;
    de->inode.i_mode = de->mode;
    auto *n = new vnode{dir ? VN_DIR : VN_PROC, de->mode};
    // The node only points at the entry. The initial count in users stands for this link, and the
    // removal code has to drop it with pde_put, since deleting the vnode does not.
    n->pde = de;
    add_node("/proc" + path, n);
    return de;
}
void proc_release_open_files(proc_dir_entry *de);
void proc_remove_path(const std::string &path)
{
    // The entries are collected before remove_tree, because deleting the vnodes loses the only
    // pointers the table has to them.
    std::vector<proc_dir_entry *> victims;
    auto it = g_nodes.lower_bound("/proc" + path);
    while (it != g_nodes.end()) {
        const std::string &p = it->first;
        std::string full = "/proc" + path;
        if (p != full && p.compare(0, full.size() + 1, full + "/") != 0)
            break;
        if (it->second->pde)
            victims.push_back(it->second->pde);
        ++it;
    }
    remove_tree("/proc" + path);
    // proc_remove passes the entry's own path string by reference, so path must not be read once
    // this loop has begun to drop entries.
    for (auto *de : victims) {
        de->removed = true;
        // Calls in flight have to finish before the release callbacks run, or a read could use
        // data that the release has just freed.
        kn_deactivate(de->act.get());
        // Open files get their release now, while the owner's code is still there. Each is marked
        // released, so the later close does not call the owner again.
        proc_release_open_files(de);
        // Drops the count held for the table. Files still open hold their own, so the entry itself
        // can outlive its removal.
        pde_put(de);
    }
}
}  // namespace

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    return proc_add(name, 0555, parent, true, nullptr, nullptr);
}
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
    return proc_add(name, mode, parent, true, nullptr, nullptr);
}
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct proc_ops *proc_ops, void *data)
{
    return proc_add(name, mode, parent, false, proc_ops, data);
}
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                   const struct proc_ops *proc_ops)
{
    return proc_add(name, mode, parent, false, proc_ops, nullptr);
}
// ops stays null for such an entry; sim_open, do_read and release_proc_file go by single_show
// instead and use the seq_file functions directly.
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                               int (*show)(struct seq_file *, void *), void *data)
{
    struct proc_dir_entry *de = proc_add(name, mode, parent, false, nullptr, data);
    if (de)
        de->single_show = show;
    return de;
}
void proc_remove(struct proc_dir_entry *de)
{
    if (!de)
        return;
    // Held through the whole removal, including the wait for running calls and the release
    // callbacks of open files.
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    if (de->removed)
        return;
    proc_remove_path(de->path);
}
// A missing name is only reported in the log. An existing one goes through the same removal as in
// proc_remove, with its wait and the release of open files.
void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    std::string path = proc_child_path(parent, name);
    auto it = g_nodes.find("/proc" + path);
    if (it == g_nodes.end()) {
        printk(KERN_WARNING "remove_proc_entry: removing non-existent /proc entry '%s'\n", path.c_str() + 1);
        return;
    }
    proc_remove_path(path);
}
// Differs from remove_proc_entry in telling the caller about a missing name with -ENOENT instead
// of a log line.
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    std::string path = proc_child_path(parent, name);
    if (!node_exists("/proc" + path))
        return -ENOENT;
    proc_remove_path(path);
    return 0;
}
// Works on the inode passed to the proc callbacks, since sim_open copies the entry's data pointer
// into it.
void *PDE_DATA(const struct inode *inode) { return inode->i_private; }
// Ownership is ignored: may_access treats each node as owned by root.
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid) { (void)de; (void)uid; (void)gid; }
void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->inode.i_size = size; }

// ---------------------------------------------------------------- sysfs
namespace {
// Valid only for an attribute embedded in a kobj_attribute, because container_of steps back from
// the member to the outer structure without any check.
ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *ka = container_of(attr, struct kobj_attribute, attr);
    return ka->show ? ka->show(kobj, ka, buf) : -EIO;
}
ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    auto *ka = container_of(attr, struct kobj_attribute, attr);
    return ka->store ? ka->store(kobj, ka, buf, count) : -EIO;
}
void dynamic_kobj_release(struct kobject *kobj)
{
    kfree(kobj->name);
    kfree(kobj);
}
// Belongs to objects made by kobject_create_and_add, whose name and body both come from the kernel
// allocator and are freed by dynamic_kobj_release.
const struct kobj_type s_dynamic_ktype = {dynamic_kobj_release, &kobj_sysfs_ops, nullptr};
}  // namespace
const struct sysfs_ops kobj_sysfs_ops = {kobj_attr_show, kobj_attr_store};
struct kobject *kernel_kobj = nullptr;

// kobj->sd points to one of these exactly while the object is in the tree, which is why the sysfs
// functions test sd before they do anything.
struct sim_sysfs_dir {
    std::string path;
};

static std::string kobj_path(struct kobject *kobj)
{
    // A null parent, or one that is not in the tree itself, places the object directly under /sys.
    return kobj && kobj->sd ? kobj->sd->path : std::string("/sys");
}

// Sets the first reference, which the caller owns. The name and parent fields are not touched, yet
// kobject_add reads the name, so the memory must have been zeroed beforehand.
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
    kobj->ktype = ktype;
    atomic_set(&kobj->refcount, 1);
    kobj->state_initialized = 1;
    kobj->sd = nullptr;
}
static int kobject_add_va(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list ap)
{
    // Longer names are cut to 127 characters by vsnprintf.
    char name[128];
    vsnprintf(name, sizeof(name), fmt, ap);
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    std::string path = kobj_path(parent) + "/" + name;
    if (node_exists(path)) {
        printk(KERN_ERR "sysfs: cannot create duplicate filename '%s'\n", path.c_str());
        return -EEXIST;
    }
    if (!kobj->name || strcmp(kobj->name, name) != 0) {
        // The copy is made before the old name is freed, so on -ENOMEM the object still has a
        // valid name.
        char *n = kstrdup(name, GFP_KERNEL);
        if (!n)
            return -ENOMEM;
        kfree(kobj->name);
        kobj->name = n;
    }
    kobj->parent = parent;
    // The child keeps its parent alive until kobject_del drops this reference. No error return
    // follows this point, so a failed add leaves no reference behind.
    if (parent)
        kobject_get(parent);
    kobj->sd = new sim_sysfs_dir{path};
    kobj->state_in_sysfs = 1;
    add_node(path, new vnode{VN_DIR, 0755});
    return 0;
}
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = kobject_add_va(kobj, parent, fmt, ap);
    va_end(ap);
    return rc;
}
// After a failure the object still holds its first reference, and the caller ends it with
// kobject_put so that the type's release runs.
int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
                         const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    va_list ap;
    va_start(ap, fmt);
    int rc = kobject_add_va(kobj, parent, fmt, ap);
    va_end(ap);
    return rc;
}
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
    if (simk::alloc_should_fail())
        return nullptr;
    auto *kobj = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &s_dynamic_ktype);
    int rc = kobject_add(kobj, parent, "%s", name);
    if (rc) {
        // Dropping the only reference runs dynamic_kobj_release, which frees the object together
        // with any name already set.
        kobject_put(kobj);
        return nullptr;
    }
    return kobj;
}
struct kobject *kobject_get(struct kobject *kobj)
{
    if (kobj)
        atomic_inc(&kobj->refcount);
    return kobj;
}
// Takes the object out of the tree without dropping the caller's own reference. Deleting attribute
// nodes waits for running show and store calls. A second call returns early because sd is null by
// then.
void kobject_del(struct kobject *kobj)
{
    if (!kobj || !kobj->sd)
        return;
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    remove_tree(kobj->sd->path);
    delete kobj->sd;
    kobj->sd = nullptr;
    kobj->state_in_sysfs = 0;
    // The parent is read and cleared before its reference goes; the put comes last because it may
    // free the parent and carry on up the chain.
    struct kobject *parent = kobj->parent;
    kobj->parent = nullptr;
    kobject_put(parent);
}
// The last reference removes the object from the tree first and then calls the type's release.
// That call must stay last, since it normally frees kobj.
void kobject_put(struct kobject *kobj)
{
    if (!kobj)
        return;
    if (!atomic_dec_and_test(&kobj->refcount))
        return;
    if (kobj->sd)
        kobject_del(kobj);
    if (kobj->ktype && kobj->ktype->release)
        kobj->ktype->release(kobj);
}
int kobject_uevent(struct kobject *kobj, int action) { (void)kobj; (void)action; return 0; }

// The caller holds g_fs_lock. The node stores the pointers it is given, so the attribute and the
// operations must stay valid until the file is removed.
static int add_attr(struct kobject *kobj, const std::string &dir, const struct attribute *attr,
                    const struct sysfs_ops *ops)
{
    std::string path = dir + "/" + attr->name;
    if (node_exists(path)) {
        printk(KERN_ERR "sysfs: cannot create duplicate filename '%s'\n", path.c_str());
        return -EEXIST;
    }
    auto *n = new vnode{VN_SYSATTR, attr->mode};
    n->kobj = kobj;
    n->attr = attr;
    n->sops = ops;
    n->act = std::make_shared<kn_active>();
    add_node(path, n);
    return 0;
}
static const struct sysfs_ops *kobj_ops(struct kobject *kobj)
{
    // A type without its own operations gets the default pair, and then its attributes must be
    // kobj_attribute objects.
    return kobj->ktype && kobj->ktype->sysfs_ops ? kobj->ktype->sysfs_ops : &kobj_sysfs_ops;
}
// A named group gets a subdirectory of its own, while an unnamed one puts its files next to the
// object's other attributes. Either the whole group is created or an error is returned after the
// files made so far are taken away.
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
    if (!kobj || !kobj->sd || !grp)
        return -EINVAL;
    if (simk::alloc_should_fail())
        return -ENOMEM;
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    std::string dir = kobj->sd->path;
    if (grp->name) {
        dir += std::string("/") + grp->name;
        if (node_exists(dir)) {
            printk(KERN_ERR "sysfs: cannot create duplicate filename '%s'\n", dir.c_str());
            return -EEXIST;
        }
        add_node(dir, new vnode{VN_DIR, 0755});
    }
    for (int i = 0; grp->attrs && grp->attrs[i]; i++) {
        struct attribute *a = grp->attrs[i];
        // A zero from is_visible leaves the attribute out; the index passed is its place in attrs,
        // counting hidden ones.
        if (grp->is_visible && !grp->is_visible(kobj, a, i))
            continue;
        int rc = add_attr(kobj, dir, a, kobj_ops(kobj));
        if (rc) {
            if (grp->name)
                remove_tree(dir);
            else
                for (int j = 0; j < i; j++)
                    remove_tree(dir + "/" + grp->attrs[j]->name);
            return rc;
        }
    }
    return 0;
}
// Follows the same split as the creation: a named group goes with its directory, an unnamed one
// file by file. The wait for running calls happens as each node is deleted.
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
    if (!kobj || !kobj->sd || !grp)
        return;
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    std::string dir = kobj->sd->path;
    if (grp->name) {
        remove_tree(dir + "/" + grp->name);
        return;
    }
    for (int i = 0; grp->attrs && grp->attrs[i]; i++)
        remove_tree(dir + "/" + grp->attrs[i]->name);
}
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
    for (int i = 0; groups && groups[i]; i++) {
        int rc = sysfs_create_group(kobj, groups[i]);
        if (rc) {
            // The group that failed has already cleaned up after itself, so the undo starts one
            // before it. A failure at index 2 removes group 1 and then group 0.
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            return rc;
        }
    }
    return 0;
}
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
    for (int i = 0; groups && groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}
int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
    if (!kobj || !kobj->sd || !attr)
        return -EINVAL;
    // The lock covers both the duplicate test and the insertion in add_attr, so two callers cannot
    // create the same file.
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    return add_attr(kobj, kobj->sd->path, attr, kobj_ops(kobj));
}
void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
    if (!kobj || !kobj->sd || !attr)
        return;
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    remove_tree(kobj->sd->path + "/" + attr->name);
}
// Lets the caller choose the operations, for attributes that are not kobj_attribute objects and
// would not suit the default pair.
int __sim_sysfs_add_attr(struct kobject *kobj, const struct attribute *attr, const struct sysfs_ops *ops)
{
    if (!kobj || !kobj->sd)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    return add_attr(kobj, kobj->sd->path, attr, ops);
}
// buf must be the start of a full page, as sys_read_active provides it. The result counts the
// bytes really stored, at most PAGE_SIZE - 1, so show can return it directly.
int sysfs_emit(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, PAGE_SIZE, fmt, ap);
    va_end(ap);
    return n;
}
// Returns only what this call added, so callers sum the results to get the next offset. With a
// page of 4096 and at = 4090, 6 bytes are left and at most 5 characters are stored before the
// zero; an offset outside the page adds nothing.
int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
    if (at < 0 || (size_t)at >= PAGE_SIZE)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf + at, PAGE_SIZE - (size_t)at, fmt, ap);
    va_end(ap);
    return n;
}
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr) { (void)kobj; (void)dir; (void)attr; }

// ---------------------------------------------------------------- files
namespace {
struct file_ext {
    vnode_kind kind;
    proc_dir_entry *pde = nullptr;
    struct kobject *kobj = nullptr;
    const struct attribute *attr = nullptr;
    const struct sysfs_ops *sops = nullptr;
    // The text from the last show call. Reads beyond position 0 are served from it, so a reader
    // working in small pieces sees one consistent value.
    std::string sysbuf;
    bool filled = false;
    bool released = false;
    // f->sim_path points into this string, so it must not change while the file is open.
    std::string path;
    std::shared_ptr<kn_active> act;
    std::atomic<int> refs{1};  // the opener's and one per mapping
};
// sim_open sets sim_entry on each file it returns; a struct file from elsewhere must not be passed
// to the functions that use this.
file_ext *ext(struct file *f) { return (file_ext *)const_cast<void *>(f->sim_entry); }

struct open_chr {
    const struct file_operations *fops;
    struct cdev *cdev;
};
// Cdevs take precedence over regions with operations of their own. The caller holds g_fs_lock, and
// a null fops means that no driver serves the number.
open_chr find_chr(dev_t devt)
{
    for (auto *c : g_cdevs)
        if (devt >= c->dev && devt < c->dev + c->count)
            return {c->ops, c};
    for (auto &r : g_regions)
        if (r.fops && devt >= r.base && devt < r.base + r.count)
            return {r.fops, nullptr};
    return {nullptr, nullptr};
}

// Kernel-side release of a proc file whose entry is going away.
void release_proc_file(struct file *f)
{
    file_ext *e = ext(f);
    if (e->released)
        return;
    // Set before the callback runs, so the removal of the entry and the close of the file together
    // make only one release call.
    e->released = true;
    proc_dir_entry *de = e->pde;
    if (de->ops && de->ops->proc_release)
        de->ops->proc_release(f->f_inode, f);
    else if (de->single_show)
        single_release(f->f_inode, f);
}
void proc_release_open_files(proc_dir_entry *de)
{
    // Loops over a copy, so a change to the entry's list during a callback does not invalidate the
    // iteration.
    std::vector<struct file *> files = de->open_files;
    for (auto *f : files)
        release_proc_file(f);
}

}  // namespace

// The test-side poller's table: the queues the driver registered, each
// with its wake-up count when registered (before the driver looked at its
// state), so a wake-up in between is not lost.
namespace {
constexpr int kPollQueues = 16;
struct sim_poll_table {
    poll_table pt;
    int n = 0;
    struct wait_queue_head *q[kPollQueues];
    unsigned long seq[kPollQueues];
};
void sim_poll_queue(struct file *filp, struct wait_queue_head *wq, poll_table *p)
{
    (void)filp;
    auto *t = container_of(p, sim_poll_table, pt);
    // A queue named twice keeps its first, older count, so a wake-up between the two registrations
    // still shows as a change.
    for (int i = 0; i < t->n; i++)
        if (t->q[i] == wq)
            return;
    // The seventeenth different queue is reported and not watched, so its wake-ups would not end
    // the wait.
    if (t->n == kPollQueues) {
        simk::report_bug("poll_wait: more wait queues than the poller can watch");
        return;
    }
    t->q[t->n] = wq;
    t->seq[t->n] = __sim_wq_seq(wq);
    t->n++;
}
// Compares for inequality rather than for order, so it holds even if a counter wraps around.
bool poll_table_woken(const sim_poll_table &t)
{
    for (int i = 0; i < t.n; i++)
        if (__sim_wq_seq(t.q[i]) != t.seq[i])
            return true;
    return false;
}
}  // namespace

// Returns null and a negative code through err on failure, or a file with one reference that
// sim_close must drop. A null err is allowed and discards the code.
struct file *sim_open(const char *path, int flags, int *err)
{
    int dummy;
    int &rc = err ? *err : dummy;
    std::unique_lock<std::recursive_mutex> g(g_fs_lock);
    auto it = g_nodes.find(path ? path : "");
    if (it == g_nodes.end()) {
        rc = -ENOENT;
        return nullptr;
    }
    vnode *n = it->second;
    if (n->kind == VN_DIR) {
        rc = -EISDIR;
        return nullptr;
    }
    if (!may_access(n->mode, flags)) {
        rc = -EACCES;
        return nullptr;
    }
    // sysfs opens a file for writing only when its mode has a write bit and
    // for reading only with a read bit, whoever asks.
    if (n->kind == VN_SYSATTR) {
        int acc = flags & O_ACCMODE;
        // This holds even for a caller that may_access let through: opening a 0444 attribute with
        // O_RDWR fails on the missing write bit although root may override modes.
        if ((acc != O_RDONLY && !(n->mode & 0222)) || (acc != O_WRONLY && !(n->mode & 0444))) {
            rc = -EACCES;
            return nullptr;
        }
    }
    auto *f = new file();
    memset(f, 0, sizeof(*f));
    auto *e = new file_ext();
    e->kind = n->kind;
    e->path = path;
    f->sim_entry = e;
    f->f_flags = (unsigned)flags;
    int acc = flags & O_ACCMODE;
    f->f_mode = (acc == O_RDONLY || acc == O_RDWR ? FMODE_READ : 0) | (acc == O_WRONLY || acc == O_RDWR ? FMODE_WRITE : 0);
    f->sim_path = e->path.c_str();
    f->f_inode = new inode();
    memset(f->f_inode, 0, sizeof(struct inode));
    f->f_inode->i_mode = n->mode;
    rc = 0;
    if (n->kind == VN_CHR) {
        const struct file_operations *fops;
        if (n->misc) {
            fops = n->misc->fops;
            // A misc driver's open finds its own miscdevice here and can get from it to its
            // surrounding structure. Other drivers start with null and use i_cdev.
            f->private_data = n->misc;
        } else {
            open_chr oc = find_chr(n->devt);
            fops = oc.fops;
            f->f_inode->i_cdev = oc.cdev;
        }
        f->f_inode->i_rdev = n->devt;
        if (!fops) {
            rc = -ENXIO;
        } else if (!try_module_get(fops->owner)) {
            rc = -ENXIO;
        } else {
            f->f_op = fops;
            f->sim_owner = fops->owner;
            // The driver's open runs without the table lock, so it may sleep or wait for another
            // task that needs the lock.
            g.unlock();
            if (fops->open) {
                rc = fops->open(f->f_inode, f);
                if (rc) {
                    module_put(fops->owner);
                    f->sim_owner = nullptr;
                }
            }
            g.lock();
        }
    } else if (n->kind == VN_PROC) {
        proc_dir_entry *de = n->pde;
        e->pde = de;
        // Counted before the lock is dropped, so the entry stays in memory even if it is removed
        // while proc_open runs.
        de->users++;
        f->f_inode->i_private = de->data;
        g.unlock();
        if (de->ops && de->ops->proc_open)
            rc = de->ops->proc_open(f->f_inode, f);
        else if (de->single_show)
            rc = single_open(f, de->single_show, de->data);
        g.lock();
        // Only a successful open goes on the list that proc_remove_path releases from; after a
        // failed one the count is simply returned.
        if (rc)
            pde_put(de);
        else
            de->open_files.push_back(f);
    } else {
        // No reference on the kobject: its owner may go while the file is
        // open; the active references keep calls out after the removal.
        e->kobj = n->kobj;
        e->attr = n->attr;
        e->sops = n->sops;
        e->act = n->act;
    }
    // A failed open gets no release call, so the driver must have undone its own work. Only the
    // layer's three objects are freed here.
    if (rc) {
        delete f->f_inode;
        delete e;
        delete f;
        return nullptr;
    }
    return f;
}

// The last reference to an open file went: the driver's flush and release.
static int file_release(struct file *f)
{
    file_ext *e = ext(f);
    int rc = 0;
    // The module's pin goes after its release callback, whose code it protects. A sysfs file has
    // no callback and needs only the frees at the end.
    if (e->kind == VN_CHR) {
        if (f->f_op && f->f_op->flush)
            f->f_op->flush(f, nullptr);
        if (f->f_op && f->f_op->release)
            rc = f->f_op->release(f->f_inode, f);
        module_put(f->sim_owner);
    } else if (e->kind == VN_PROC) {
        std::lock_guard<std::recursive_mutex> g(g_fs_lock);
        // Does nothing if removing the entry has already released the file. The file still has to
        // leave the list and drop its count on the entry.
        release_proc_file(f);
        auto &v = e->pde->open_files;
        for (size_t i = 0; i < v.size(); i++)
            if (v[i] == f) {
                v.erase(v.begin() + (long)i);
                break;
            }
        pde_put(e->pde);
    }
    delete f->f_inode;
    delete e;
    delete f;
    return rc;
}
void simk::file_get(struct file *f) { ext(f)->refs.fetch_add(1); }
void simk::file_put(struct file *f)
{
    // fetch_sub returns the value before the subtraction, so 1 marks the last reference. The
    // result of the driver's release is dropped here, while sim_close passes it on.
    if (ext(f)->refs.fetch_sub(1) == 1)
        file_release(f);
}
void sim_file_get(struct file *f) { simk::file_get(f); }
void sim_file_put(struct file *f) { simk::file_put(f); }
// A mapping of the file keeps it open: then the release runs at the last
// munmap, as close(2) on a mapped file does.
int sim_close(struct file *f)
{
    if (!f)
        return -EBADF;
    if (ext(f)->refs.fetch_sub(1) == 1)
        return file_release(f);
    return 0;
}

static ssize_t sys_read_active(struct file *f, char __user *buf, size_t count);
static ssize_t sys_write_active(struct file *f, const char __user *buf, size_t count);
// A file whose attribute was removed (its owner unloaded) answers -ENODEV.
static ssize_t sys_read(struct file *f, char __user *buf, size_t count)
{
    file_ext *e = ext(f);
    // e->act is shared with the node and outlives it, so this test works after the attribute is
    // gone. The kobject and attribute pointers may be used only once it has succeeded.
    if (!kn_get(e->act.get()))
        return -ENODEV;
    ssize_t n = sys_read_active(f, buf, count);
    kn_put(e->act.get());
    return n;
}
static ssize_t sys_write(struct file *f, const char __user *buf, size_t count)
{
    file_ext *e = ext(f);
    if (!kn_get(e->act.get()))
        return -ENODEV;
    ssize_t n = sys_write_active(f, buf, count);
    kn_put(e->act.get());
    return n;
}
static ssize_t sys_read_active(struct file *f, char __user *buf, size_t count)
{
    file_ext *e = ext(f);
    // show runs on the first read and again whenever the position is back at 0. A reader that
    // wants a new value has to seek to 0 or open the file again.
    if (!e->filled || f->f_pos == 0) {
        char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
        if (!page)
            return -ENOMEM;
        ssize_t n = e->sops->show ? e->sops->show(e->kobj, const_cast<struct attribute *>(e->attr), page) : -EIO;
        if (n < 0) {
            kfree(page);
            return n;
        }
        // A full page is already too much, because show needs room for the terminating zero. The
        // length is cut to the page so that the copy stays inside the buffer.
        if ((size_t)n >= PAGE_SIZE) {
            simk::report_bug("fill_read_buffer: show returned more than a page");
            n = PAGE_SIZE;
        }
        e->sysbuf.assign(page, (size_t)n);
        e->filled = true;
        kfree(page);
    }
    return simple_read_from_buffer(buf, count, &f->f_pos, e->sysbuf.data(), e->sysbuf.size());
}
static ssize_t sys_write_active(struct file *f, const char __user *buf, size_t count)
{
    file_ext *e = ext(f);
    if (!e->sops->store)
        return -EIO;
    // Keeps the last byte of the zeroed page free, so store gets a terminated string. With a page
    // of 4096, a write of 5000 bytes passes on 4095, and the caller sees whatever count store
    // returns.
    if (count >= PAGE_SIZE)
        count = PAGE_SIZE - 1;
    char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    if (copy_from_user(page, buf, count)) {
        kfree(page);
        return -EFAULT;
    }
    ssize_t n = e->sops->store(e->kobj, const_cast<struct attribute *>(e->attr), page, count);
    kfree(page);
    return n;
}

static ssize_t do_read(struct file *f, void *buf, size_t count)
{
    file_ext *e = ext(f);
    if (!(f->f_mode & FMODE_READ))
        return -EBADF;
    // No active reference is taken for character devices; the module pinned at open keeps their
    // code in place.
    if (e->kind == VN_CHR)
        return f->f_op->read ? f->f_op->read(f, (char *)buf, count, &f->f_pos) : -EINVAL;
    if (e->kind == VN_PROC) {
        // As the kernel's proc does, a removed entry answers -EIO.
        if (e->released || !kn_get(e->pde->act.get()))
            return -EIO;
        const struct proc_ops *ops = e->pde->ops;
        ssize_t n;
        // Such entries have no proc_ops, so this has to be asked before ops is used.
        if (e->pde->single_show)
            n = seq_read(f, (char *)buf, count, &f->f_pos);
        else
            n = ops && ops->proc_read ? ops->proc_read(f, (char *)buf, count, &f->f_pos) : -EIO;
        kn_put(e->pde->act.get());
        return n;
    }
    return sys_read(f, (char *)buf, count);
}
static ssize_t do_write(struct file *f, const void *buf, size_t count)
{
    // Mirrors do_read: the open mode is checked first, then the kind decides which callback gets
    // the data.
    file_ext *e = ext(f);
    if (!(f->f_mode & FMODE_WRITE))
        return -EBADF;
    if (e->kind == VN_CHR)
        return f->f_op->write ? f->f_op->write(f, (const char *)buf, count, &f->f_pos) : -EINVAL;
    if (e->kind == VN_PROC) {
        if (e->released || !kn_get(e->pde->act.get()))
            return -EIO;
        const struct proc_ops *ops = e->pde->ops;
        ssize_t n = ops && ops->proc_write ? ops->proc_write(f, (const char *)buf, count, &f->f_pos) : -EIO;
        kn_put(e->pde->act.get());
        return n;
    }
    return sys_write(f, (const char *)buf, count);
}

// The test's own buffer counts as mapped for the duration of the call.
ssize_t sim_read(struct file *f, void *buf, size_t count)
{
    sim_user_map(buf, count);
    ssize_t n = do_read(f, buf, count);
    sim_user_unmap(buf);
    return n;
}
ssize_t sim_write(struct file *f, const void *buf, size_t count)
{
    sim_user_map(buf, count);
    ssize_t n = do_write(f, buf, count);
    sim_user_unmap(buf);
    return n;
}
// Takes the buffer as it is, without the temporary mapping sim_read makes, so buf must already
// count as user memory when the driver copies to it.
ssize_t sim_read_user(struct file *f, void *buf, size_t count) { return do_read(f, buf, count); }
ssize_t sim_write_user(struct file *f, const void *buf, size_t count) { return do_write(f, buf, count); }

// The open mode is not checked here, so a driver has to look at f_mode itself if a command needs
// write access. Files without a handler answer -ENOTTY.
long sim_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    file_ext *e = ext(f);
    if (e->kind == VN_CHR)
        return f->f_op->unlocked_ioctl ? f->f_op->unlocked_ioctl(f, cmd, arg) : -ENOTTY;
    if (e->kind == VN_PROC) {
        if (!kn_get(e->pde->act.get()))
            return -EIO;
        long rc = e->pde->ops && e->pde->ops->proc_ioctl ? e->pde->ops->proc_ioctl(f, cmd, arg) : -ENOTTY;
        kn_put(e->pde->act.get());
        return rc;
    }
    return -ENOTTY;
}
// Asks for the current state without sleeping. A file with no poll handler counts as ready with
// DEFAULT_POLLMASK, and a removed proc entry reports EPOLLERR.
static __poll_t poll_once(struct file *f, poll_table *pt)
{
    file_ext *e = ext(f);
    if (e->kind == VN_CHR)
        return f->f_op->poll ? f->f_op->poll(f, pt) : DEFAULT_POLLMASK;
    if (e->kind == VN_PROC) {
        if (!kn_get(e->pde->act.get()))
            return EPOLLERR;
        __poll_t m = e->pde->ops && e->pde->ops->proc_poll ? e->pde->ops->proc_poll(f, pt) : DEFAULT_POLLMASK;
        kn_put(e->pde->act.get());
        return m;
    }
    return DEFAULT_POLLMASK;
}
__poll_t sim_poll(struct file *f)
{
    // The table is needed only because the driver's poll registers its queues in it; it is dropped
    // unread, as this call does not wait.
    sim_poll_table t;
    init_poll_funcptr(&t.pt, sim_poll_queue);
    return poll_once(f, &t.pt);
}
__poll_t sim_poll_wait(struct file *f, __poll_t events, long timeout_ms)
{
    might_sleep();
    // Errors and hang-ups are reported even when the caller did not ask for them, so they also end
    // the wait.
    events |= EPOLLERR | EPOLLHUP;
    // A negative timeout means no limit. Larger values are capped at INT_MAX before the narrowing
    // cast, which would otherwise cut off their high bits.
    long total = timeout_ms < 0 ? -1 : (long)msecs_to_jiffies((unsigned int)min_t(long, timeout_ms, INT_MAX));
    unsigned long start = (unsigned long)get_jiffies_64();
    for (;;) {
        // Each round starts with an empty table, so the wake-up counts are read anew before the
        // driver looks at its state again. Old counts would differ at once and the loop would not
        // sleep.
        sim_poll_table t;
        init_poll_funcptr(&t.pt, sim_poll_queue);
        t.pt._key = events;
        __poll_t mask = poll_once(f, &t.pt) & events;
        if (mask)
            return mask;
        long left = -1;
        if (total >= 0) {
            // Counts from the start of the call, so wake-ups for other events do not extend the
            // wait: with 100 jiffies in total and 30 gone, 70 are left. A timeout of 0 polls once
            // and returns here.
            left = total - (long)((unsigned long)get_jiffies_64() - start);
            if (left <= 0)
                return 0;
        }
        // Sleeps until a registered queue is woken or the time is up (a
        // driver that registered nothing can only time out), counted as a
        // sleeper of each queue so their wake-ups reach it.
        simk::wq_sleeper in[kPollQueues];
        for (int i = 0; i < t.n; i++)
            in[i].enter(t.q[i]);
        simk::wait_on(&simk::kOnQueues, [&] { return poll_table_woken(t); }, left);
    }
}
// A driver's own handler is preferred, and default_llseek covers the rest. For sysfs files it
// moves f_pos, which is how a seek to 0 leads to a fresh show.
loff_t sim_lseek(struct file *f, loff_t off, int whence)
{
    file_ext *e = ext(f);
    if (e->kind == VN_CHR && f->f_op->llseek)
        return f->f_op->llseek(f, off, whence);
    if (e->kind == VN_PROC && e->pde->ops && e->pde->ops->proc_lseek) {
        if (!kn_get(e->pde->act.get()))
            return -EIO;
        loff_t r = e->pde->ops->proc_lseek(f, off, whence);
        kn_put(e->pde->act.get());
        return r;
    }
    return default_llseek(f, off, whence);
}
// Only looks the handler up and does not call it; null means that the file cannot be mapped.
simk::mmap_fn simk::file_mmap_op(struct file *f)
{
    file_ext *e = ext(f);
    if (e->kind == VN_CHR)
        return f->f_op->mmap;
    if (e->kind == VN_PROC && e->pde->ops)
        return e->pde->ops->proc_mmap;
    return nullptr;
}
bool sim_path_exists(const char *path)
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    return node_exists(path ? path : "");
}
// Reads in pieces of 1024 bytes until a read returns 0. If the open fails, out is left alone; if a
// later read fails, it holds what came before.
int sim_read_file(const char *path, std::string *out)
{
    int err = 0;
    struct file *f = sim_open(path, O_RDONLY, &err);
    if (!f)
        return err;
    out->clear();
    char buf[1024];
    for (;;) {
        ssize_t n = sim_read(f, buf, sizeof(buf));
        if (n < 0) {
            sim_close(f);
            return (int)n;
        }
        if (n == 0)
            break;
        out->append(buf, (size_t)n);
    }
    sim_close(f);
    return 0;
}
// Makes one write call and returns its result, so a short count is not continued. The position is
// set directly and no llseek handler is asked.
ssize_t sim_write_file(const char *path, const std::string &data, loff_t pos)
{
    int err = 0;
    struct file *f = sim_open(path, O_WRONLY, &err);
    if (!f)
        return err;
    f->f_pos = pos;
    ssize_t n = sim_write(f, data.data(), data.size());
    sim_close(f);
    return n;
}

// Reports success without moving, for devices where seeking has no meaning but should not fail;
// no_llseek refuses with -ESPIPE instead.
loff_t noop_llseek(struct file *file, loff_t offset, int whence) { (void)offset; (void)whence; return file->f_pos; }
loff_t no_llseek(struct file *file, loff_t offset, int whence) { (void)file; (void)offset; (void)whence; return -ESPIPE; }
loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
    loff_t np;
    switch (whence) {
    case SEEK_SET: np = offset; break;
    case SEEK_CUR: np = file->f_pos + offset; break;
    case SEEK_END: np = (file->f_inode ? file->f_inode->i_size : 0) + offset; break;
    default: return -EINVAL;
    }
    // Checked before f_pos is stored, so a refused seek changes nothing. From position 10,
    // SEEK_CUR with -4 gives 6 and with -11 gives -EINVAL.
    if (np < 0)
        return -EINVAL;
    file->f_pos = np;
    return np;
}
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) { return default_llseek(file, offset, whence); }
int nonseekable_open(struct inode *inode, struct file *filp) { (void)inode; (void)filp; return 0; }
int stream_open(struct inode *inode, struct file *filp) { (void)inode; (void)filp; return 0; }
int simple_open(struct inode *inode, struct file *file)
{
    // Null is not copied, so a private_data set earlier, such as the miscdevice from sim_open,
    // survives.
    if (inode->i_private)
        file->private_data = inode->i_private;
    return 0;
}

void simk::fs_reset()
{
    std::lock_guard<std::recursive_mutex> g(g_fs_lock);
    // Must come before the loop below, which deletes bare vnodes: the entries behind them need
    // their deactivation, the release of open files and the final pde_put.
    proc_remove_path("");  // the proc entries go as proc_remove takes them
    // Clearing the map frees no nodes, so they are deleted first; attribute nodes wait for their
    // running calls here.
    for (auto &kv : g_nodes)
        delete kv.second;
    g_nodes.clear();
    // The remaining tables only point to the drivers' structures or hold plain values, so emptying
    // them frees nothing that belongs to a driver.
    g_regions.clear();
    g_cdevs.clear();
    g_misc.clear();
    memset(g_misc_minors, 0, sizeof(g_misc_minors));
}
