// dma-buf: exported buffers, their descriptors and attachments.
#include "internal.h"

#include <linux/dma-buf.h>
#include <linux/err.h>
#include <linux/slab.h>
#include <sim/kernel.h>
#include <sim/pci.h>

namespace {
// Guards g_fds and g_next_fd. It is held for the table work alone: sim_fd_close lets go of it
// before dma_buf_put, since that can run the exporter's release callback.
std::mutex g_fd_lock;
// Descriptors of dma_bufs per task group: (tgid, fd) -> buffer.
std::map<std::pair<pid_t, int>, struct dma_buf *> g_fds;
int g_next_fd = 100;

// Runs once sim_refs has dropped to zero. The exporter's callback comes first, while its module is
// still pinned and b is still valid; b itself is freed here, so ops->release must leave it alone.
// Attachments left over give a warning but do not stop the release.
void release(struct dma_buf *b)
{
    if (!list_empty(&b->attachments))
        printk(KERN_WARNING "dma-buf %s: released with attachments\n", b->exp_name ? b->exp_name : "");
    b->ops->release(b);
    module_put(b->owner);
    kfree(b);
}
}  // namespace

// The new buffer starts with one reference, owned by the caller. The exporter's module is pinned
// before the allocation, so a failed kzalloc has to give that pin back; otherwise release does it.
struct dma_buf *dma_buf_export(const struct dma_buf_export_info *info)
{
    if (!info || !info->ops || !info->ops->map_dma_buf || !info->ops->unmap_dma_buf || !info->ops->release ||
        !info->size)
        return (struct dma_buf *)ERR_PTR(-EINVAL);
    if (!try_module_get(info->owner))
        return (struct dma_buf *)ERR_PTR(-ENOENT);
    auto *b = (struct dma_buf *)kzalloc(sizeof(struct dma_buf), GFP_KERNEL);
    if (!b) {
        module_put(info->owner);
        return (struct dma_buf *)ERR_PTR(-ENOMEM);
    }
    b->size = info->size;
    b->ops = info->ops;
    b->exp_name = info->exp_name;
    b->owner = info->owner;
    b->priv = info->priv;
    INIT_LIST_HEAD(&b->attachments);
    mutex_init(&b->lock);
    atomic_set(&b->sim_refs, 1);
    return b;
}

void get_dma_buf(struct dma_buf *b) { atomic_inc(&b->sim_refs); }
void dma_buf_put(struct dma_buf *b)
{
    if (IS_ERR_OR_NULL(b))
        return;
    if (atomic_dec_and_test(&b->sim_refs))
        release(b);
}

// The table takes over the caller's reference: no count is added here, and sim_fd_close drops one.
// Numbers rise from 100 and are not reused until dmabuf_reset, and a descriptor is found only from
// the task group that made it.
int dma_buf_fd(struct dma_buf *b, int flags)
{
    (void)flags;
    if (IS_ERR_OR_NULL(b))
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_fd_lock);
    int fd = g_next_fd++;
    g_fds[{current->tgid, fd}] = b;
    return fd;
}

struct dma_buf *dma_buf_get(int fd)
{
    std::lock_guard<std::mutex> g(g_fd_lock);
    auto it = g_fds.find({current->tgid, fd});
    if (it == g_fds.end())
        return (struct dma_buf *)ERR_PTR(-EBADF);
    // Taken under the lock, so a concurrent sim_fd_close cannot drop the last reference between
    // the lookup and the increment.
    get_dma_buf(it->second);
    return it->second;
}

int sim_fd_close(int fd)
{
    struct dma_buf *b;
    {
        std::lock_guard<std::mutex> g(g_fd_lock);
        auto it = g_fds.find({current->tgid, fd});
        if (it == g_fds.end())
            return -EBADF;
        b = it->second;
        g_fds.erase(it);
    }
    dma_buf_put(b);
    return 0;
}

void simk::dmabuf_reset()
{
    std::map<std::pair<pid_t, int>, struct dma_buf *> fds;
    {
        std::lock_guard<std::mutex> g(g_fd_lock);
        fds.swap(g_fds);
        g_next_fd = 100;
    }
    // Buffers whose exporters are gone are not released through them.
    (void)fds;
}

// On success the attachment stays on b->attachments until dma_buf_detach frees it. It adds no
// reference to b, so the caller must hold one for as long as the attachment exists.
struct dma_buf_attachment *dma_buf_attach(struct dma_buf *b, struct device *dev)
{
    if (IS_ERR_OR_NULL(b) || !dev)
        return (struct dma_buf_attachment *)ERR_PTR(-EINVAL);
    auto *a = (struct dma_buf_attachment *)kzalloc(sizeof(struct dma_buf_attachment), GFP_KERNEL);
    if (!a)
        return (struct dma_buf_attachment *)ERR_PTR(-ENOMEM);
    a->dmabuf = b;
    a->dev = dev;
    mutex_lock(&b->lock);
    if (b->ops->attach) {
        int rc = b->ops->attach(b, a);
        if (rc) {
            mutex_unlock(&b->lock);
            kfree(a);
            return (struct dma_buf_attachment *)ERR_PTR(rc);
        }
    }
    list_add(&a->node, &b->attachments);
    mutex_unlock(&b->lock);
    return a;
}

void dma_buf_detach(struct dma_buf *b, struct dma_buf_attachment *a)
{
    if (IS_ERR_OR_NULL(b) || IS_ERR_OR_NULL(a))
        return;
    if (a->sgt) {
        // A mapping cached for the attachment goes with it.
        b->ops->unmap_dma_buf(a, a->sgt, a->dir);
        a->sgt = nullptr;
    }
    mutex_lock(&b->lock);
    list_del(&a->node);
    if (b->ops->detach)
        b->ops->detach(b, a);
    mutex_unlock(&b->lock);
    kfree(a);
}

struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *a, enum dma_data_direction dir)
{
    might_sleep();
    if (IS_ERR_OR_NULL(a) || !valid_dma_direction(dir))
        return (struct sg_table *)ERR_PTR(-EINVAL);
    struct dma_buf *b = a->dmabuf;
    // A cached bidirectional mapping serves every direction, while a cached DMA_TO_DEVICE one
    // asked for DMA_FROM_DEVICE gives -EBUSY.
    if (a->sgt) {
        // Mapped once per attachment while the exporter caches mappings.
        if (a->dir != dir && a->dir != DMA_BIDIRECTIONAL)
            return (struct sg_table *)ERR_PTR(-EBUSY);
        return a->sgt;
    }
    struct sg_table *sgt = b->ops->map_dma_buf(a, dir);
    if (!sgt)
        sgt = (struct sg_table *)ERR_PTR(-ENOMEM);
    // Without cache_sgt_mapping a->sgt stays null, so each call asks the exporter for a mapping
    // and dma_buf_unmap_attachment hands it back at once.
    if (!IS_ERR(sgt) && b->ops->cache_sgt_mapping) {
        a->sgt = sgt;
        a->dir = dir;
    }
    return sgt;
}

void dma_buf_unmap_attachment(struct dma_buf_attachment *a, struct sg_table *sgt, enum dma_data_direction dir)
{
    might_sleep();
    if (IS_ERR_OR_NULL(a) || IS_ERR_OR_NULL(sgt))
        return;
    if (a->sgt == sgt)
        return;  // kept until detach
    a->dmabuf->ops->unmap_dma_buf(a, sgt, dir);
}

int dma_buf_begin_cpu_access(struct dma_buf *b, enum dma_data_direction dir)
{
    // The callback is optional; without it the call counts as a success.
    return b->ops->begin_cpu_access ? b->ops->begin_cpu_access(b, dir) : 0;
}
int dma_buf_end_cpu_access(struct dma_buf *b, enum dma_data_direction dir)
{
    return b->ops->end_cpu_access ? b->ops->end_cpu_access(b, dir) : 0;
}
void *dma_buf_vmap(struct dma_buf *b) { return b->ops->vmap ? b->ops->vmap(b) : nullptr; }
void dma_buf_vunmap(struct dma_buf *b, void *vaddr)
{
    if (b->ops->vunmap)
        b->ops->vunmap(b, vaddr);
}
