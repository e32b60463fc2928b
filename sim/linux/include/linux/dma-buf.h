#pragma once
// Buffers shared between devices. The exporter describes its buffer with
// dma_buf_ops; importers attach their device and map the attachment to get
// an sg table of bus addresses in their own DMA view. A dma_buf counts
// references: dma_buf_export returns one, which dma_buf_fd hands to the
// descriptor it makes (closing it drops it); dma_buf_get and get_dma_buf
// take one each. The last put calls the exporter's release.
#include <linux/kernel.h>
#include <linux/dma-direction.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/scatterlist.h>

struct device;
struct dma_buf;
struct dma_buf_attachment;
struct vm_area_struct;

struct dma_buf_ops {
    bool cache_sgt_mapping;
    int (*attach)(struct dma_buf *, struct dma_buf_attachment *);
    void (*detach)(struct dma_buf *, struct dma_buf_attachment *);
    struct sg_table *(*map_dma_buf)(struct dma_buf_attachment *, enum dma_data_direction);
    void (*unmap_dma_buf)(struct dma_buf_attachment *, struct sg_table *, enum dma_data_direction);
    void (*release)(struct dma_buf *);
    int (*begin_cpu_access)(struct dma_buf *, enum dma_data_direction);
    int (*end_cpu_access)(struct dma_buf *, enum dma_data_direction);
    int (*mmap)(struct dma_buf *, struct vm_area_struct *vma);
    void *(*vmap)(struct dma_buf *);
    void (*vunmap)(struct dma_buf *, void *vaddr);
};
struct dma_buf {
    size_t size;
    struct file *file;
    struct list_head attachments;
    const struct dma_buf_ops *ops;
    struct mutex lock;
    const char *exp_name;
    struct module *owner;
    void *priv;
    atomic_t sim_refs;
};
struct dma_buf_attachment {
    struct dma_buf *dmabuf;
    struct device *dev;
    struct list_head node;
    struct sg_table *sgt;
    enum dma_data_direction dir;
    void *priv;
};
struct dma_buf_export_info {
    const char *exp_name;
    struct module *owner;
    const struct dma_buf_ops *ops;
    size_t size;
    int flags;
    void *resv;
    void *priv;
};
#define DEFINE_DMA_BUF_EXPORT_INFO(name) \
    struct dma_buf_export_info name = {.exp_name = KBUILD_MODNAME, .owner = THIS_MODULE}

// The buffer, or ERR_PTR(-EINVAL) for missing ops (map, unmap, release)
// or a zero size, ERR_PTR(-ENOMEM).
struct dma_buf *dma_buf_export(const struct dma_buf_export_info *exp_info);
// A descriptor of the current task group that takes over the caller's
// reference, or a negative errno.
int dma_buf_fd(struct dma_buf *dmabuf, int flags);
// The buffer behind the descriptor, referenced; ERR_PTR(-EBADF) when the
// descriptor is not a dma_buf's.
struct dma_buf *dma_buf_get(int fd);
void dma_buf_put(struct dma_buf *dmabuf);
void get_dma_buf(struct dma_buf *dmabuf);
struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev);
void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *attach);
struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach, enum dma_data_direction direction);
void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sgt,
                              enum dma_data_direction direction);
int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, enum dma_data_direction dir);
int dma_buf_end_cpu_access(struct dma_buf *dmabuf, enum dma_data_direction dir);
void *dma_buf_vmap(struct dma_buf *dmabuf);
void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr);
