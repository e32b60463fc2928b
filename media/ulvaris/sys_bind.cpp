// The bind manager: senders and receivers register their channels, user
// processes bind a source channel to destination channels through the
// system device, and a source then pushes data (or a reset) to all its
// destinations with one call, also from interrupt context.
//
// Locks: g_sys_bind_lock (interrupt-safe) guards the tables, lists, entries
// and counters; g_sys_dev_sem serialises bind, unbind, listing by the
// device, reset from thread context, cleanup and (un)registration.
#include <linux/list.h>
#include <linux/module.h>
#include <linux/string.h>

#include "sys_internal.h"

#define BIND_MOD_MAX 256
#define BIND_NAME_LEN 16

struct sys_src_entry {
    struct list_head head;
    u32 num;
};
struct sys_dst_entry {
    u32 bound;
    struct media_chn src;
    u32 send_cnt;
    u32 reset_cnt;
};

struct binder_ctx {
    u32 mod_id;
    char name[BIND_NAME_LEN];
    u32 max_dev_cnt;
    u32 max_chn_cnt;
    int (*give_bind_call_back)(u32 dev, u32 chn, struct sys_bind_dest_list *dests);
    int (*call_back)(u32 dev, u32 chn, u32 flag, u32 data_type, void *data);
    void (*reset_call_back)(u32 dev, u32 chn, void *data);
    u32 entry_cnt;
    u32 support_flag;
    void *tbl;  // sys_src_entry[] or sys_dst_entry[]
};

struct sys_bind_node {
    struct list_head src_link;
    struct media_chn mpp_chn;  // the destination
    struct list_head file_link;
    struct media_chn src;
    struct media_chn dest;
};

// Per sender module: one destination-list buffer per source channel,
// allocated at the channel's first bind; a channel without one was never
// bound.
struct sys_bind_send {
    u32 cnt;
    struct sys_bind_dest_list **bufs;
};

static struct binder_ctx *g_sender_tbl[BIND_MOD_MAX];
static struct binder_ctx *g_receiver_tbl[BIND_MOD_MAX];
static struct sys_bind_send g_bind_send[BIND_MOD_MAX];
static osal_spinlock_t g_sys_bind_lock;
static osal_semaphore_t g_sys_dev_sem;
// The list handed to the callbacks of sources 62 and 16 (under the semaphore).
static struct sys_bind_dest_list g_bind_cb_list;

#define BIND_LOCK(flags) osal_spin_lock_irqsave(&g_sys_bind_lock, &(flags))
#define BIND_UNLOCK(flags) osal_spin_unlock_irqrestore(&g_sys_bind_lock, &(flags))

int sys_bind_mod_init(void)
{
    if (osal_spin_lock_init(&g_sys_bind_lock) != 0)
        return -1;
    if (osal_sema_init(&g_sys_dev_sem, 1) != 0) {
        osal_spin_lock_destroy(&g_sys_bind_lock);
        return -1;
    }
    return 0;
}

void sys_bind_mod_exit(void)
{
    osal_sema_destroy(&g_sys_dev_sem);
    osal_spin_lock_destroy(&g_sys_bind_lock);
}

int sys_bind_init(void)
{
    memset(g_sender_tbl, 0, sizeof(g_sender_tbl));
    memset(g_receiver_tbl, 0, sizeof(g_receiver_tbl));
    memset(g_bind_send, 0, sizeof(g_bind_send));
    return 0;
}

static void free_ctx(struct binder_ctx *ctx)
{
    if (!ctx)
        return;
    osal_vfree(ctx->tbl);
    osal_kfree(ctx);
}

void sys_bind_exit(void)
{
    for (u32 m = 0; m < BIND_MOD_MAX; m++) {
        struct binder_ctx *s = g_sender_tbl[m];
        if (s) {
            struct sys_src_entry *e = (struct sys_src_entry *)s->tbl;
            for (u32 i = 0; i < s->entry_cnt; i++) {
                struct sys_bind_node *n, *tmp;
                list_for_each_entry_safe(n, tmp, &e[i].head, src_link) {
                    list_del(&n->src_link);
                    list_del(&n->file_link);
                    osal_kfree(n);
                }
            }
            free_ctx(s);
            g_sender_tbl[m] = NULL;
        }
        free_ctx(g_receiver_tbl[m]);
        g_receiver_tbl[m] = NULL;
        struct sys_bind_send *bs = &g_bind_send[m];
        if (bs->bufs) {
            for (u32 i = 0; i < bs->cnt; i++)
                osal_vfree(bs->bufs[i]);
            osal_vfree(bs->bufs);
        }
        bs->bufs = NULL;
        bs->cnt = 0;
    }
}

// ---------------------------------------------------------------- checks
static const char *mod_name(u32 mod_id)
{
    const char *n = mod_id < QM_MOD_ID_MAX ? cmpi_get_module_name(mod_id) : NULL;
    return n ? n : "unknow mod";
}

static u32 check_mod_id(u32 mod_id)
{
    if (mod_id >= BIND_MOD_MAX) {
        FUNC_LOG(3, "sender/receiver mod_id:%d invalid !", (int)mod_id);
        return SYS_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

// The context of an end in its role and the index of its channel entry.
static u32 check_end(const struct media_chn *c, bool sender, struct binder_ctx **out, u32 *index)
{
    u32 ret = check_mod_id(c->mod_id);
    if (ret)
        return ret;
    struct binder_ctx *ctx = sender ? g_sender_tbl[c->mod_id] : g_receiver_tbl[c->mod_id];
    if (!ctx) {
        FUNC_LOG(3, "mod_id:%d(%s) is not supported !", (int)c->mod_id, mod_name(c->mod_id));
        return SYS_ERR_NULL_PTR;
    }
    if (c->dev_id < 0 || (u32)c->dev_id >= ctx->max_dev_cnt || c->chn_id < 0 || (u32)c->chn_id >= ctx->max_chn_cnt) {
        FUNC_LOG(3, "bind dev or chn is invalid, dev:%d, chn:%d !", c->dev_id, c->chn_id);
        return SYS_ERR_ILLEGAL_PARAM;
    }
    *out = ctx;
    *index = (u32)c->dev_id * ctx->max_chn_cnt + (u32)c->chn_id;
    return 0;
}

static bool chn_equal(const struct media_chn *a, const struct media_chn *b)
{
    return a->mod_id == b->mod_id && a->dev_id == b->dev_id && a->chn_id == b->chn_id;
}

// ---------------------------------------------------------------- registration
static u32 check_registration(u32 mod_id, u32 dev_cnt, u32 chn_cnt)
{
    u32 ret = check_mod_id(mod_id);
    if (ret)
        return ret;
    if ((u64)dev_cnt * chn_cnt == 0 || (u64)dev_cnt * chn_cnt > 0x1000000) {
        FUNC_LOG(3, "max_dev_cnt or max_chn_cnt invalid !");
        return SYS_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

static struct binder_ctx *new_ctx(u32 mod_id, u32 dev_cnt, u32 chn_cnt, size_t entry_size, u32 *err)
{
    struct binder_ctx *ctx = (struct binder_ctx *)osal_kmalloc(sizeof(*ctx));
    if (!ctx) {
        FUNC_LOG(3, "malloc binder_ctx null !");
        *err = SYS_ERR_NOMEM;
        return NULL;
    }
    memset(ctx, 0, sizeof(*ctx));
    int n = snprintf(ctx->name, sizeof(ctx->name), "%s", mod_name(mod_id));
    if (n < 0) {
        osal_kfree(ctx);
        *err = SYS_ERR_ILLEGAL_PARAM;
        return NULL;
    }
    ctx->mod_id = mod_id;
    ctx->max_dev_cnt = dev_cnt;
    ctx->max_chn_cnt = chn_cnt;
    ctx->entry_cnt = dev_cnt * chn_cnt;
    ctx->tbl = osal_vmalloc(entry_size * ctx->entry_cnt);
    if (!ctx->tbl) {
        FUNC_LOG(3, "no memory for bind table!");
        osal_kfree(ctx);
        *err = SYS_ERR_NOMEM;
        return NULL;
    }
    memset(ctx->tbl, 0, entry_size * ctx->entry_cnt);
    return ctx;
}

// The checks of a registration and its new context: 0 with the semaphore
// held, or the refusal with it released.
static u32 begin_registration(struct binder_ctx *const *tbl, u32 mod_id, u32 dev_cnt, u32 chn_cnt, size_t entry_size,
                              struct binder_ctx **out)
{
    u32 ret = check_registration(mod_id, dev_cnt, chn_cnt);
    if (ret)
        return ret;
    if (osal_down(&g_sys_dev_sem) != 0)
        return SYS_ERR_INTERRUPTED;
    if (tbl[mod_id]) {
        FUNC_LOG(3, "mod %d have register !", (int)mod_id);
        osal_up(&g_sys_dev_sem);
        return SYS_ERR_NOT_PERM;
    }
    *out = new_ctx(mod_id, dev_cnt, chn_cnt, entry_size, &ret);
    if (!*out) {
        osal_up(&g_sys_dev_sem);
        return ret;
    }
    return 0;
}

u32 sys_bind_register_sender(const struct sys_bind_sender_info *info)
{
    if (!info) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return SYS_ERR_NULL_PTR;
    }
    struct binder_ctx *ctx;
    u32 ret = begin_registration(g_sender_tbl, info->mod_id, info->max_dev_cnt, info->max_chn_cnt,
                                 sizeof(struct sys_src_entry), &ctx);
    if (ret)
        return ret;
    // The buffer array of an earlier registration of the module is reused;
    // a registration with more channels gets a larger array holding the
    // old buffers, so no channel indexes past it.
    struct sys_bind_send *bs = &g_bind_send[info->mod_id];
    if (!bs->bufs || bs->cnt < ctx->entry_cnt) {
        size_t bytes = sizeof(*bs->bufs) * ctx->entry_cnt;
        struct sys_bind_dest_list **bufs = (struct sys_bind_dest_list **)osal_vmalloc(bytes);
        if (!bufs) {
            FUNC_LOG(3, "no memory for bind SRC!");
            free_ctx(ctx);
            osal_up(&g_sys_dev_sem);
            return SYS_ERR_NOMEM;
        }
        memset(bufs, 0, bytes);
        struct sys_bind_dest_list **old = bs->bufs;
        unsigned long flags;
        BIND_LOCK(flags);
        if (old)
            memcpy(bufs, old, sizeof(*old) * bs->cnt);
        bs->bufs = bufs;
        bs->cnt = ctx->entry_cnt;
        BIND_UNLOCK(flags);
        osal_vfree(old);
    }
    struct sys_src_entry *e = (struct sys_src_entry *)ctx->tbl;
    for (u32 i = 0; i < ctx->entry_cnt; i++) {
        INIT_LIST_HEAD(&e[i].head);
        e[i].num = 0;
    }
    ctx->give_bind_call_back = info->give_bind_call_back;
    unsigned long flags;
    BIND_LOCK(flags);
    g_sender_tbl[info->mod_id] = ctx;
    BIND_UNLOCK(flags);
    osal_up(&g_sys_dev_sem);
    return 0;
}

u32 sys_bind_register_receiver(const struct sys_bind_receiver_info *info)
{
    if (!info || !info->call_back) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return SYS_ERR_NULL_PTR;
    }
    struct binder_ctx *ctx;
    u32 ret = begin_registration(g_receiver_tbl, info->mod_id, info->max_dev_cnt, info->max_chn_cnt,
                                 sizeof(struct sys_dst_entry), &ctx);
    if (ret)
        return ret;
    ctx->call_back = info->call_back;
    ctx->reset_call_back = info->reset_call_back;
    ctx->support_flag = info->support_flag;
    unsigned long flags;
    BIND_LOCK(flags);
    g_receiver_tbl[info->mod_id] = ctx;
    BIND_UNLOCK(flags);
    osal_up(&g_sys_dev_sem);
    return 0;
}

// Marks a destination unbound when its receiver is still registered.
static void clear_dest_mark(const struct media_chn *dest)
{
    if (dest->mod_id >= BIND_MOD_MAX)
        return;
    struct binder_ctx *r = g_receiver_tbl[dest->mod_id];
    if (!r || dest->dev_id < 0 || (u32)dest->dev_id >= r->max_dev_cnt || dest->chn_id < 0 ||
        (u32)dest->chn_id >= r->max_chn_cnt)
        return;
    struct sys_dst_entry *e = (struct sys_dst_entry *)r->tbl + (u32)dest->dev_id * r->max_chn_cnt + (u32)dest->chn_id;
    e->bound = 0;
    memset(&e->src, 0, sizeof(e->src));
}

u32 sys_bind_unregister_sender(u32 mod_id)
{
    u32 ret = check_mod_id(mod_id);
    if (ret)
        return ret;
    if (osal_down(&g_sys_dev_sem) != 0)
        return SYS_ERR_INTERRUPTED;
    unsigned long flags;
    BIND_LOCK(flags);
    struct binder_ctx *ctx = g_sender_tbl[mod_id];
    if (!ctx) {
        BIND_UNLOCK(flags);
        osal_up(&g_sys_dev_sem);
        FUNC_LOG(3, "mod:%d have not register ! ", (int)mod_id);
        return SYS_ERR_NOT_PERM;
    }
    g_sender_tbl[mod_id] = NULL;
    // The nodes leave the lists of the files that made them too, and their
    // destinations become free again, so nothing reaches a freed node.
    struct sys_src_entry *e = (struct sys_src_entry *)ctx->tbl;
    struct list_head freed;
    INIT_LIST_HEAD(&freed);
    for (u32 i = 0; i < ctx->entry_cnt; i++) {
        struct sys_bind_node *n, *tmp;
        list_for_each_entry_safe(n, tmp, &e[i].head, src_link) {
            list_del(&n->src_link);
            list_del(&n->file_link);
            clear_dest_mark(&n->dest);
            list_add_tail(&n->src_link, &freed);
        }
        e[i].num = 0;
    }
    BIND_UNLOCK(flags);
    struct sys_bind_node *n, *tmp;
    list_for_each_entry_safe(n, tmp, &freed, src_link) {
        list_del(&n->src_link);
        osal_kfree(n);
    }
    free_ctx(ctx);
    osal_up(&g_sys_dev_sem);
    return 0;
}

u32 sys_bind_unregister_receiver(u32 mod_id)
{
    u32 ret = check_mod_id(mod_id);
    if (ret)
        return ret;
    if (osal_down(&g_sys_dev_sem) != 0)
        return SYS_ERR_INTERRUPTED;
    unsigned long flags;
    BIND_LOCK(flags);
    struct binder_ctx *ctx = g_receiver_tbl[mod_id];
    g_receiver_tbl[mod_id] = NULL;
    BIND_UNLOCK(flags);
    osal_up(&g_sys_dev_sem);
    if (!ctx) {
        FUNC_LOG(3, "mod:%d have not register ! ", (int)mod_id);
        return SYS_ERR_NOT_PERM;
    }
    free_ctx(ctx);
    return 0;
}

// ---------------------------------------------------------------- listing
// Copies the destinations of a source entry (oldest first); under the spin lock.
static u32 list_dests(const struct sys_src_entry *e, const struct media_chn *src, struct sys_bind_dest_list *list)
{
    list->num = 0;
    const struct sys_bind_node *n;
    list_for_each_entry(n, &e->head, src_link) {
        if (list->num >= SYS_BIND_MAX_DEST) {
            FUNC_LOG(3, "bind src(mod:%d,dev:%d,chn:%d) too many ", (int)src->mod_id, src->dev_id, src->chn_id);
            return SYS_ERR_INTERRUPTED;
        }
        list->dest[list->num++] = n->mpp_chn;
    }
    return 0;
}

static u32 get_bind_by_src_locked(const struct media_chn *src, struct sys_bind_dest_list *list)
{
    if (!src || !list) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return SYS_ERR_NULL_PTR;
    }
    struct binder_ctx *ctx;
    u32 index;
    u32 ret = check_end(src, true, &ctx, &index);
    if (ret)
        return ret;
    return list_dests((struct sys_src_entry *)ctx->tbl + index, src, list);
}

u32 sys_get_bind_by_src_with_lock(const struct media_chn *src, struct sys_bind_dest_list *list)
{
    unsigned long flags;
    BIND_LOCK(flags);
    u32 ret = get_bind_by_src_locked(src, list);
    BIND_UNLOCK(flags);
    return ret;
}

u32 sys_get_bind_by_src(const struct media_chn *src, struct sys_bind_dest_list *list)
{
    if (osal_down_interruptible(&g_sys_dev_sem) != 0)
        return SYS_ERR_INTERRUPTED;
    u32 ret = sys_get_bind_by_src_with_lock(src, list);
    osal_up(&g_sys_dev_sem);
    return ret;
}

u32 sys_get_bind_num_by_src(const struct media_chn *src, u32 *num)
{
    if (!src || !num) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return SYS_ERR_NULL_PTR;
    }
    unsigned long flags;
    BIND_LOCK(flags);
    struct binder_ctx *ctx;
    u32 index;
    u32 ret = check_end(src, true, &ctx, &index);
    if (!ret)
        *num = ((struct sys_src_entry *)ctx->tbl)[index].num;
    BIND_UNLOCK(flags);
    return ret;
}

u32 sys_get_bind_by_dest(const struct media_chn *dest, struct media_chn *src, int quiet)
{
    if (!dest || !src) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return SYS_ERR_NULL_PTR;
    }
    unsigned long flags;
    BIND_LOCK(flags);
    struct binder_ctx *ctx;
    u32 index;
    u32 ret = check_end(dest, false, &ctx, &index);
    if (!ret) {
        struct sys_dst_entry *e = (struct sys_dst_entry *)ctx->tbl + index;
        if (!e->bound) {
            ret = SYS_ERR_ILLEGAL_PARAM;
        } else {
            *src = e->src;
        }
    }
    BIND_UNLOCK(flags);
    if (ret == SYS_ERR_ILLEGAL_PARAM && !quiet)
        FUNC_LOG(3, "dest have not bind any src ");
    else if (ret == SYS_ERR_ILLEGAL_PARAM)
        FUNC_LOG(4, "dest have not bind any src ");
    return ret;
}

u32 sys_get_bind_by_dest_inner(const struct media_chn *dest, struct media_chn *src)
{
    return sys_get_bind_by_dest(dest, src, 1);
}

// ---------------------------------------------------------------- bind and unbind
// The sender callback after a bind or unbind of S (under the semaphore):
// sources 62 and 16 are told their destinations, source 5 is asked on bind.
static int sender_callback(const struct media_chn *src, bool bind)
{
    int (*cb)(u32, u32, struct sys_bind_dest_list *) = NULL;
    unsigned long flags;
    BIND_LOCK(flags);
    struct binder_ctx *ctx = src->mod_id < BIND_MOD_MAX ? g_sender_tbl[src->mod_id] : NULL;
    if (ctx)
        cb = ctx->give_bind_call_back;
    if (cb && (src->mod_id == 62 || src->mod_id == 16))
        (void)get_bind_by_src_locked(src, &g_bind_cb_list);
    BIND_UNLOCK(flags);
    if (!cb)
        return 0;
    if (src->mod_id == 62 || src->mod_id == 16) {
        (void)cb((u32)src->dev_id, (u32)src->chn_id, &g_bind_cb_list);
        return 0;
    }
    if (src->mod_id == 5 && bind)
        return cb((u32)src->dev_id, (u32)src->chn_id, NULL);
    return 0;
}

// Removes the binding S -> D (under the semaphore); D is marked unbound
// also when no node is found.
static void remove_binding(const struct media_chn *src, const struct media_chn *dest)
{
    struct sys_bind_node *found = NULL;
    unsigned long flags;
    BIND_LOCK(flags);
    struct binder_ctx *ctx;
    u32 index;
    if (check_end(src, true, &ctx, &index) == 0) {
        struct sys_src_entry *e = (struct sys_src_entry *)ctx->tbl + index;
        struct sys_bind_node *n;
        list_for_each_entry(n, &e->head, src_link) {
            if (chn_equal(&n->mpp_chn, dest)) {
                found = n;
                break;
            }
        }
        if (found) {
            list_del(&found->src_link);
            list_del(&found->file_link);
            if (e->num > 0)
                e->num--;
        }
    }
    clear_dest_mark(dest);
    BIND_UNLOCK(flags);
    osal_kfree(found);
}

static u32 unbind_locked(const struct media_chn *src, const struct media_chn *dest)
{
    struct binder_ctx *rctx;
    u32 rindex;
    unsigned long flags;
    BIND_LOCK(flags);
    u32 ret = check_end(dest, false, &rctx, &rindex);
    struct sys_dst_entry e = {};
    if (!ret)
        e = ((struct sys_dst_entry *)rctx->tbl)[rindex];
    void (*reset_cb)(u32, u32, void *) = ret ? NULL : rctx->reset_call_back;
    BIND_UNLOCK(flags);
    if (ret)
        return ret;
    if (!e.bound) {
        FUNC_LOG(4, "src and dest is not bound!");
        return 0;
    }
    if (!chn_equal(&e.src, src)) {
        FUNC_LOG(3, "src and dest is not bound!");
        return SYS_ERR_ILLEGAL_PARAM;
    }
    remove_binding(src, dest);
    (void)sender_callback(src, false);
    if (src->mod_id == 5 && reset_cb)
        reset_cb((u32)dest->dev_id, (u32)dest->chn_id, NULL);
    return 0;
}

u32 sys_unbind(const struct media_chn *src, const struct media_chn *dest)
{
    if (!src || !dest) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return SYS_ERR_NULL_PTR;
    }
    if (osal_down_interruptible(&g_sys_dev_sem) != 0)
        return SYS_ERR_INTERRUPTED;
    u32 ret = unbind_locked(src, dest);
    osal_up(&g_sys_dev_sem);
    return ret;
}

u32 sys_bind_chn(const struct media_chn *src, const struct media_chn *dest, struct list_head *file_list)
{
    if (!src || !dest || !file_list) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return SYS_ERR_NULL_PTR;
    }
    if (osal_down_interruptible(&g_sys_dev_sem) != 0)
        return SYS_ERR_INTERRUPTED;
    struct binder_ctx *sctx, *rctx;
    u32 sindex, rindex;
    unsigned long flags;
    u32 ret;
    BIND_LOCK(flags);
    ret = check_end(src, true, &sctx, &sindex);
    if (!ret)
        ret = check_end(dest, false, &rctx, &rindex);
    struct sys_dst_entry de = {};
    u32 src_num = 0;
    bool have_buf = false;
    if (!ret) {
        de = ((struct sys_dst_entry *)rctx->tbl)[rindex];
        src_num = ((struct sys_src_entry *)sctx->tbl)[sindex].num;
        struct sys_bind_send *bs = &g_bind_send[src->mod_id];
        have_buf = sindex < bs->cnt && bs->bufs[sindex];
    }
    BIND_UNLOCK(flags);
    if (ret)
        goto out;
    if (de.bound) {
        FUNC_LOG(3, "dest have bind src:(%s,%d,%d) !", mod_name(de.src.mod_id), de.src.dev_id, de.src.chn_id);
        ret = SYS_ERR_NOT_PERM;
        goto out;
    }
    if (src_num >= SYS_BIND_MAX_DEST) {
        FUNC_LOG(3, "src bind max(%d) err!", (int)src_num);
        ret = SYS_ERR_NOT_PERM;
        goto out;
    }
    {
        struct sys_bind_dest_list *buf = NULL;
        if (!have_buf) {
            buf = (struct sys_bind_dest_list *)osal_vmalloc(sizeof(*buf));
            if (!buf) {
                FUNC_LOG(3, "no memory for bind SRC!");
                ret = SYS_ERR_NOMEM;
                goto out;
            }
            memset(buf, 0, sizeof(*buf));
        }
        struct sys_bind_node *node = (struct sys_bind_node *)osal_kmalloc(sizeof(*node));
        if (!node) {
            FUNC_LOG(3, "kmalloc err!");
            osal_vfree(buf);
            ret = SYS_ERR_NOMEM;
            goto out;
        }
        memset(node, 0, sizeof(*node));
        node->mpp_chn = *dest;
        node->src = *src;
        node->dest = *dest;
        BIND_LOCK(flags);
        if (buf) {
            g_bind_send[src->mod_id].bufs[sindex] = buf;
        }
        struct sys_dst_entry *e = (struct sys_dst_entry *)rctx->tbl + rindex;
        e->bound = 1;
        e->src = *src;
        e->send_cnt = 0;
        e->reset_cnt = 0;
        struct sys_src_entry *se = (struct sys_src_entry *)sctx->tbl + sindex;
        list_add_tail(&node->src_link, &se->head);
        se->num++;
        list_add_tail(&node->file_link, file_list);
        BIND_UNLOCK(flags);
    }
    {
        int cb = sender_callback(src, true);
        if (cb != 0) {
            remove_binding(src, dest);
            ret = (u32)cb;
        }
    }
out:
    osal_up(&g_sys_dev_sem);
    return ret;
}

// ---------------------------------------------------------------- send and reset
// Looks up the source channel and copies its destinations into the caller's
// list; under the spin lock.
static u32 source_dests(u32 mod_id, u32 dev, u32 chn, struct sys_bind_dest_list *list)
{
    struct media_chn src = {mod_id, (s32)dev, (s32)chn};
    if (mod_id == 5)
        src.dev_id = 0;
    if (mod_id == 15)
        src.chn_id = 0;
    struct binder_ctx *ctx = g_sender_tbl[mod_id];
    if (!ctx) {
        FUNC_LOG(3, "mod %d have not register !", (int)mod_id);
        return SYS_ERR_NOT_PERM;
    }
    struct binder_ctx *c;
    u32 index;
    u32 ret = check_end(&src, true, &c, &index);
    if (ret)
        return ret;
    struct sys_bind_send *bs = &g_bind_send[mod_id];
    if (index >= bs->cnt || !bs->bufs[index]) {
        FUNC_LOG(6, "mod %d, dev %d, chn %d, have not bind !", (int)mod_id, src.dev_id, src.chn_id);
        return SYS_ERR_NOT_PERM;
    }
    return list_dests((struct sys_src_entry *)ctx->tbl + index, &src, list);
}

// The delivery filter: whether the destination takes data sent with these
// flags. Under the spin lock.
static bool sys_send_check_reciever_valid(u32 mod_id, u32 flags)
{
    struct binder_ctx *r = g_receiver_tbl[mod_id];
    if (!r) {
        FUNC_LOG(4, "mod %d have not register !", (int)mod_id);
        return false;
    }
    if (!r->call_back)
        return false;
    switch ((flags >> 1) & 3) {
    case 1:
        return r->support_flag != 0;
    case 2:
        return r->support_flag == 0;
    default:
        return true;
    }
}

static struct sys_dst_entry *dest_entry(struct binder_ctx *r, const struct media_chn *d)
{
    if (d->dev_id < 0 || (u32)d->dev_id >= r->max_dev_cnt || d->chn_id < 0 || (u32)d->chn_id >= r->max_chn_cnt)
        return NULL;
    return (struct sys_dst_entry *)r->tbl + (u32)d->dev_id * r->max_chn_cnt + (u32)d->chn_id;
}

u32 sys_bind_send_data(u32 mod_id, u32 dev, u32 chn, u32 flags, u32 data_type, void *data)
{
    if (mod_id >= BIND_MOD_MAX) {
        FUNC_LOG(3, "module: %d is invalid, should be in [0, %d)", (int)mod_id, BIND_MOD_MAX);
        return SYS_ERR_ILLEGAL_PARAM;
    }
    if (data_type > 9) {
        FUNC_LOG(3, "data_type: %d is invalid, should be in [0, %d)", (int)data_type, 10);
        return SYS_ERR_ILLEGAL_PARAM;
    }
    if (!data) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return SYS_ERR_NULL_PTR;
    }
    // Each send lists the destinations into its own list, so concurrent
    // sends of one source never share a buffer.
    struct sys_bind_dest_list list;
    unsigned long lf;
    BIND_LOCK(lf);
    u32 ret = source_dests(mod_id, dev, chn, &list);
    BIND_UNLOCK(lf);
    if (ret)
        return ret;
    if (list.num == 0) {
        FUNC_LOG(4, "have not binder !");
        return SYS_ERR_NOT_PERM;
    }
    u32 result = (flags & 1) ? 0u : 0xFFFFFFFFu;
    for (u32 i = 0; i < list.num; i++) {
        const struct media_chn *d = &list.dest[i];
        int (*cb)(u32, u32, u32, u32, void *) = NULL;
        BIND_LOCK(lf);
        if (d->mod_id < BIND_MOD_MAX && sys_send_check_reciever_valid(d->mod_id, flags)) {
            struct binder_ctx *r = g_receiver_tbl[d->mod_id];
            struct sys_dst_entry *e = dest_entry(r, d);
            if (e) {
                e->send_cnt++;
                cb = r->call_back;
            }
        }
        BIND_UNLOCK(lf);
        if (!cb)
            continue;
        u32 r = (u32)cb((u32)d->dev_id, (u32)d->chn_id, flags & 1, data_type, data);
        if (flags & 1)
            result |= r;
        else
            result &= r;
    }
    return result;
}

u32 sys_bind_reset_data(u32 mod_id, u32 dev, u32 chn, void *data)
{
    if (mod_id >= BIND_MOD_MAX) {
        FUNC_LOG(3, "module: %d is invalid, should be in [0, %d)", (int)mod_id, BIND_MOD_MAX);
        return SYS_ERR_ILLEGAL_PARAM;
    }
    if (!data) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return SYS_ERR_NULL_PTR;
    }
    bool thread = !osal_in_interrupt();
    if (thread && osal_down_interruptible(&g_sys_dev_sem) != 0)
        return SYS_ERR_INTERRUPTED;
    struct sys_bind_dest_list list;
    unsigned long lf;
    BIND_LOCK(lf);
    u32 ret = source_dests(mod_id, dev, chn, &list);
    BIND_UNLOCK(lf);
    if (!ret && list.num == 0)
        FUNC_LOG(4, "have not binder !");
    for (u32 i = 0; !ret && i < list.num; i++) {
        const struct media_chn *d = &list.dest[i];
        void (*cb)(u32, u32, void *) = NULL;
        BIND_LOCK(lf);
        struct binder_ctx *r = d->mod_id < BIND_MOD_MAX ? g_receiver_tbl[d->mod_id] : NULL;
        struct sys_dst_entry *e = r ? dest_entry(r, d) : NULL;
        if (e) {
            e->reset_cnt++;
            cb = r->reset_call_back;
        }
        BIND_UNLOCK(lf);
        if (cb)
            cb((u32)d->dev_id, (u32)d->chn_id, data);
    }
    if (thread)
        osal_up(&g_sys_dev_sem);
    return ret;
}

// ---------------------------------------------------------------- close cleanup
int sys_destroy_bind_info(struct list_head *file_list)
{
    int result = 0;
    if (!file_list)
        return -1;
    if (osal_down(&g_sys_dev_sem) != 0) {
        SYS_LOG(3, "sys clean src bind fail");
        return -1;
    }
    for (;;) {
        unsigned long flags;
        BIND_LOCK(flags);
        if (list_empty(file_list)) {
            BIND_UNLOCK(flags);
            break;
        }
        struct sys_bind_node *n = list_first_entry(file_list, struct sys_bind_node, file_link);
        struct media_chn src = n->src, dest = n->dest;
        bool receiver = dest.mod_id < BIND_MOD_MAX && g_receiver_tbl[dest.mod_id];
        BIND_UNLOCK(flags);
        if (receiver) {
            if (unbind_locked(&src, &dest) != 0) {
                SYS_LOG(3, "sys unbind fail");
                result = -1;
            }
        } else {
            remove_binding(&src, &dest);
        }
        // A binding its source no longer knows (its destination was freed
        // and registered again, say) leaves the file's list anyway, so the
        // walk ends.
        struct sys_bind_node *stale = NULL;
        BIND_LOCK(flags);
        if (!list_empty(file_list) && list_first_entry(file_list, struct sys_bind_node, file_link) == n) {
            list_del(&n->file_link);
            list_del(&n->src_link);
            struct binder_ctx *ctx = src.mod_id < BIND_MOD_MAX ? g_sender_tbl[src.mod_id] : NULL;
            u32 index;
            if (ctx && check_end(&src, true, &ctx, &index) == 0) {
                struct sys_src_entry *e = (struct sys_src_entry *)ctx->tbl + index;
                if (e->num > 0)
                    e->num--;
            }
            stale = n;
        }
        BIND_UNLOCK(flags);
        osal_kfree(stale);
    }
    osal_up(&g_sys_dev_sem);
    return result;
}
