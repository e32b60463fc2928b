// Kernel-side file access. filp_open of an absolute path opens the layer's
// own /dev, /proc or /sys entry when it has one (reads and writes then go to
// its driver), else the machine's file at that path under TORVEL_ROOT;
// file_open_root opens a name beneath a directory already open. Also
// the executable file of a task, which carries its path as the task's own
// and as the initial mount namespace name it.
#include "internal.h"
#include <linux/fs.h>
#include <linux/slab.h>
#include <sim/kernel.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Files of this layer: the machine's files and the executables of tasks.
// Files of layer entries (sim_open) have none of this.
struct kfile {
    struct file f;
    struct inode inode;
    struct dentry dentry;
    int fd;
    bool layer;              // f is a layer entry opened with sim_open
    struct file *layer_file;
    std::string path;        // as the caller names it
    std::string abs_path;    // from the initial namespace's root
    std::string base;        // last component, the dentry's name
};

const struct file_operations kfile_fops = {};

std::string root_dir()
{
    const char *r = std::getenv("TORVEL_ROOT");
    std::string s = r ? r : "";
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

bool is_layer_path(const char *p)
{
    return strncmp(p, "/dev/", 5) == 0 || strncmp(p, "/proc/", 6) == 0 || strncmp(p, "/sys/", 5) == 0;
}

kfile *new_kfile(const std::string &path, const std::string &abs_path)
{
    auto *k = new kfile();
    memset(&k->f, 0, sizeof(k->f));
    memset(&k->inode, 0, sizeof(k->inode));
    k->fd = -1;
    k->layer = false;
    k->layer_file = nullptr;
    k->path = path;
    k->abs_path = abs_path;
    size_t slash = path.rfind('/');
    k->base = slash == std::string::npos ? path : path.substr(slash + 1);
    k->dentry.d_name = k->base.c_str();
    k->dentry.d_inode = &k->inode;
    k->f.f_op = &kfile_fops;
    k->f.f_inode = &k->inode;
    k->f.f_path_dentry = &k->dentry;
    k->f.f_path.dentry = &k->dentry;
    k->f.sim_path = k->path.c_str();
    return k;
}

kfile *as_kfile(struct file *f)
{
    if (IS_ERR_OR_NULL(f) || f->f_op != &kfile_fops)
        return nullptr;
    return container_of(f, struct kfile, f);
}

// Runs a layer entry's read or write on a kernel buffer: the entry copies
// to and from user memory, so the buffer is user memory of the calling
// process for the call (unless it already is).
template <typename F> ssize_t with_user_buffer(const void *buf, size_t count, F op)
{
    if (count == 0)
        return op();
    char probe;
    bool mapped = sim_user_read(buf, &probe, 1) == 1;
    if (!mapped)
        sim_user_map(buf, count);
    ssize_t n = op();
    if (!mapped)
        sim_user_unmap(buf);
    return n;
}

}  // namespace

namespace {
std::mutex g_open_hook_lock;
void (*g_open_hook)(void *ctx, const char *path) = nullptr;
void *g_open_hook_ctx = nullptr;

// A kernel file of the machine's descriptor fd (just opened with flags),
// named `path`; the open hook runs before the caller gets it.
struct file *host_file(int fd, int flags, const std::string &path)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return (struct file *)ERR_PTR(-e);
    }
    kfile *k = new_kfile(path, path);
    k->fd = fd;
    k->inode.i_mode = (umode_t)st.st_mode;
    k->inode.i_size = S_ISREG(st.st_mode) ? st.st_size : 0;
    k->f.f_flags = (unsigned)flags;
    int acc = flags & O_ACCMODE;
    k->f.f_mode = (acc == O_RDONLY || acc == O_RDWR ? FMODE_READ : 0) | (acc == O_WRONLY || acc == O_RDWR ? FMODE_WRITE : 0);
    void (*hook)(void *, const char *);
    void *ctx;
    {
        std::lock_guard<std::mutex> g(g_open_hook_lock);
        hook = g_open_hook;
        ctx = g_open_hook_ctx;
    }
    if (hook)
        hook(ctx, k->path.c_str());
    return &k->f;
}

// True when some component of the relative name is "..".
bool has_dotdot(const char *name)
{
    for (const char *p = name; *p;) {
        const char *e = strchrnul(p, '/');
        if (e - p == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p = *e ? e + 1 : e;
    }
    return false;
}
}  // namespace

void sim_set_file_open_hook(void (*hook)(void *ctx, const char *path), void *ctx)
{
    std::lock_guard<std::mutex> g(g_open_hook_lock);
    g_open_hook = hook;
    g_open_hook_ctx = ctx;
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
    might_sleep();
    if (!filename || filename[0] != '/')
        return (struct file *)ERR_PTR(-EINVAL);
    if (is_layer_path(filename)) {
        int err = 0;
        struct file *lf = sim_open(filename, flags, &err);
        if (lf)
            return lf;
        if (err != -ENOENT)
            return (struct file *)ERR_PTR(err);
    }
    std::string host = root_dir() + filename;
    int fd = open(host.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        return (struct file *)ERR_PTR(-errno);
    return host_file(fd, flags, filename);
}

struct file *file_open_root(const struct path *root, const char *filename, int flags, umode_t mode)
{
    might_sleep();
    if (!root || !root->dentry || !filename)
        return (struct file *)ERR_PTR(-EINVAL);
    kfile *dir = container_of(root->dentry, struct kfile, dentry);
    if (dir->f.f_op != &kfile_fops || dir->fd < 0)
        return (struct file *)ERR_PTR(-ENOTDIR);
    while (*filename == '/')
        filename++;
    if (!*filename)
        return (struct file *)ERR_PTR(-ENOENT);
    if (has_dotdot(filename))
        return (struct file *)ERR_PTR(-EXDEV);
    int fd = openat(dir->fd, filename, flags | O_CLOEXEC, mode);
    if (fd < 0)
        return (struct file *)ERR_PTR(-errno);
    std::string path = dir->path;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return host_file(fd, flags, path + "/" + filename);
}

int filp_close(struct file *filp, void *id)
{
    (void)id;
    if (IS_ERR_OR_NULL(filp))
        return -EINVAL;
    kfile *k = as_kfile(filp);
    if (!k)
        return sim_close(filp);
    if (k->fd >= 0)
        close(k->fd);
    delete k;
    return 0;
}

void fput(struct file *file) { filp_close(file, nullptr); }

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
    might_sleep();
    if (IS_ERR_OR_NULL(file))
        return -EBADF;
    kfile *k = as_kfile(file);
    if (!k) {
        file->f_pos = pos ? *pos : 0;
        ssize_t n = with_user_buffer(buf, count, [&] { return sim_read_user(file, buf, count); });
        if (n > 0 && pos)
            *pos = file->f_pos;
        return n;
    }
    if (k->fd < 0 || !(file->f_mode & FMODE_READ))
        return -EBADF;
    ssize_t n = pread(k->fd, buf, count, pos ? *pos : 0);
    if (n < 0)
        return -errno;
    if (pos)
        *pos += n;
    return n;
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
    might_sleep();
    if (IS_ERR_OR_NULL(file))
        return -EBADF;
    kfile *k = as_kfile(file);
    if (!k) {
        file->f_pos = pos ? *pos : 0;
        ssize_t n = with_user_buffer(buf, count, [&] { return sim_write_user(file, buf, count); });
        if (n > 0 && pos)
            *pos = file->f_pos;
        return n;
    }
    if (k->fd < 0 || !(file->f_mode & FMODE_WRITE))
        return -EBADF;
    ssize_t n = pwrite(k->fd, buf, count, pos ? *pos : 0);
    if (n < 0)
        return -errno;
    if (pos)
        *pos += n;
    if (pos && *pos > k->inode.i_size)
        k->inode.i_size = *pos;
    return n;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
    if (IS_ERR_OR_NULL(file))
        return -EBADF;
    kfile *k = as_kfile(file);
    if (!k)
        return sim_lseek(file, offset, whence);
    return default_llseek(file, offset, whence);
}

char *file_path(struct file *file, char *buf, int buflen)
{
    const char *p = file && file->sim_path ? file->sim_path : "";
    size_t len = strlen(p);
    if (buflen <= 0 || len + 1 > (size_t)buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    char *dst = buf + buflen - len - 1;
    memcpy(dst, p, len + 1);
    return dst;
}

char *d_path(const struct path *path, char *buf, int buflen)
{
    if (!path || !path->dentry)
        return (char *)ERR_PTR(-ENOENT);
    kfile *k = container_of(path->dentry, struct kfile, dentry);
    if (k->f.f_op != &kfile_fops)
        return (char *)ERR_PTR(-ENOENT);
    return file_path(&k->f, buf, buflen);
}

char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
    if (!path || !path->dentry)
        return (char *)ERR_PTR(-EINVAL);
    kfile *k = container_of(path->dentry, struct kfile, dentry);
    if (k->f.f_op != &kfile_fops)
        return (char *)ERR_PTR(-EINVAL);
    size_t len = k->abs_path.size();
    if (buflen <= 0 || len + 1 > (size_t)buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    char *dst = buf + buflen - len - 1;
    memcpy(dst, k->abs_path.c_str(), len + 1);
    return dst;
}

struct file *get_task_exe_file(struct task_struct *task)
{
    if (!task || !task->sim || task->sim->exe.empty() || (task->flags & PF_KTHREAD))
        return nullptr;
    kfile *k = new_kfile(task->sim->exe, task->sim->exe_init_ns.empty() ? task->sim->exe : task->sim->exe_init_ns);
    k->inode.i_mode = S_IFREG | 0755;
    return &k->f;
}
