// Video buffer blocks: taking and returning blocks, per-user-module use
// counts, handle conversions, user buffers of empty pools, supplements, and
// the 37-slot export table. Everything here takes only the pools' spin lock,
// so it may run in interrupt context.
#include <linux/module.h>
#include <linux/string.h>

#include "tenmire_internal.h"
#include "vb_internal.h"

// True (and logged) while the pools are not set up: every entry point refuses then.
static bool vb_not_ready()
{
    if (g_pools)
        return false;
    QM_LOG_NOTAG(4, QM_ID_VB, "VB not initialized!");
    return true;
}

struct vb_lock {
    unsigned long flags = 0;
    vb_lock() { osal_spin_lock_irqsave_nested(&g_vb_spin_lock, &flags, VB_LOCK_SUBCLASS); }
    ~vb_lock() { osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags); }
};

// The live pool of an id (not being destroyed), under the lock.
static struct vb_pool *live_pool(u32 pool_id)
{
    if (pool_id >= g_vb_max_pools)
        return NULL;
    struct vb_pool *pool = g_pools[pool_id];
    if (!pool || pool->state == VB_POOL_DYING)
        return NULL;
    return pool;
}

// The block of a handle in a live pool, under the lock: null for a handle
// of a pool that is gone, even when its id now names another pool.
static struct vb_blk *handle_blk(vb_blk_handle handle, struct vb_pool **out_pool = NULL)
{
    if (!g_pools || handle == VB_INVALID_HANDLE)
        return NULL;
    u32 id = VB_HANDLE_POOL(handle);
    struct vb_pool *pool = live_pool(id);
    if (!pool || !g_blks[id])
        return NULL;
    u32 idx = vb_handle_idx(handle, pool->hbase);
    if (idx >= pool->blk_cnt)
        return NULL;
    if (out_pool)
        *out_pool = pool;
    return &pool->blks[idx];
}

static vb_blk_handle blk_handle(const struct vb_pool *pool, u32 idx)
{
    return vb_make_handle(pool->pool_id, pool->hbase + idx);
}

// The index of the block holding the byte at `off` from the pool's base
// (blk_size not 0). Block sizes are mostly powers of two: a shift then
// spares the return path a 64-bit division.
static inline u64 blk_index_at(const struct vb_pool *pool, u64 off)
{
    u64 size = pool->blk_size;
    if ((size & (size - 1)) == 0)
        return off >> __builtin_ctzll(size);
    return off / size;
}

// Forgets every user module's count of a block. A copy from zeros rather
// than a memset: the compiler turns this one into a few vector stores,
// where the memset of the odd-sized array became a slow string store.
static inline void blk_clear_user_cnts(struct vb_blk *b)
{
    static const s32 zero[VB_UID_MAX] = {};
    static_assert(sizeof(zero) == sizeof(b->user_cnt), "one count per user module");
    memcpy(b->user_cnt, zero, sizeof(b->user_cnt));
}

// The block of an empty pool that carries the buffer at phys (busy blocks
// first, then free ones), under the lock; null when none does.
static struct vb_blk *empty_pool_blk(struct vb_pool *pool, u64 phys)
{
    struct vb_blk *b;
    list_for_each_entry(b, &pool->busy_list, list) {
        if (b->phys == phys)
            return b;
    }
    list_for_each_entry(b, &pool->free_list, list) {
        if (b->phys == phys)
            return b;
    }
    return NULL;
}

static void blk_clear_lowdelay(struct vb_blk *b)
{
    u8 *ld = (u8 *)(unsigned long)b->supp.kva[2];
    if (!ld)
        return;
    memset(ld + 0, 0, 2);
    memset(ld + 32, 0, 2);
    memset(ld + 64, 0, 2);
    ld[66] = 0;
}

// Takes the first free block of the pool for uid, under the lock.
static inline __attribute__((always_inline)) vb_blk_handle take_blk(struct vb_pool *pool, u32 uid, bool clear_lowdelay)
{
    if (list_empty(&pool->free_list) || pool->free_cnt == 0)
        return VB_INVALID_HANDLE;
    struct vb_blk *b = list_first_entry(&pool->free_list, struct vb_blk, list);
    pool->free_cnt--;
    if (pool->free_cnt < pool->min_free_cnt)
        pool->min_free_cnt = pool->free_cnt;
    list_move_tail(&b->list, &pool->busy_list);
    b->on_free_list = 0;
    if (clear_lowdelay)
        blk_clear_lowdelay(b);
    b->user_cnt[uid]++;
    b->total_cnt++;
    return blk_handle(pool, b->blk_idx);
}

// A block of an empty pool can be counted while it waits on the free list;
// returning it again must not count it free twice.
static void give_back(struct vb_pool *pool, struct vb_blk *b)
{
    if (b->on_free_list)
        return;
    list_move_tail(&b->list, &pool->free_list);
    b->on_free_list = 1;
    pool->free_cnt++;
}

vb_blk_handle vb_get_blk_by_pool_id(u32 pool_id, u32 uid)
{
    if (vb_not_ready())
        return VB_INVALID_HANDLE;
    if (uid >= VB_UID_MAX || pool_id >= g_vb_max_pools)
        return VB_INVALID_HANDLE;
    vb_lock l;
    struct vb_pool *pool = live_pool(pool_id);
    if (!pool)
        return VB_INVALID_HANDLE;
    return take_blk(pool, uid, true);
}

// The best common pool for size among pools owned by key; under the lock.
static int find_comm_pool(u64 size, const char *mmz_name, u32 uid, s32 key, struct vb_pool **out)
{
    struct vb_pool *best = NULL, *pool;
    bool matched = false;
    bool use_name = uid == VB_UID_USER;
    list_for_each_entry(pool, &g_comm_pools, comm_link) {
        if (pool->state == VB_POOL_DYING || pool->owner != key || pool->blk_size < size)
            continue;
        if (use_name && (!mmz_name || strncmp(pool->mmz_name, mmz_name, sizeof(pool->mmz_name)) != 0))
            continue;
        matched = true;
        if (pool->free_cnt == 0)
            continue;
        if (pool->blk_size == size) {
            best = pool;
            break;
        }
        if (!best || pool->blk_size <= best->blk_size)
            best = pool;
    }
    if (best) {
        *out = best;
        return 0;
    }
    if (matched) {
        VB_LOG(7, "no fit common pool!");
        return VB_ERR_NOBUF;
    }
    VB_LOG(3, "all blk size of vb pool (owner %d ) is smaller than the actual size %llu required!", key,
           (unsigned long long)size);
    return VB_ERR_SIZE_NOT_ENOUGH;
}

static vb_blk_handle get_blk_by_size(u64 size, u32 uid, const char *mmz_name, s32 key)
{
    if (vb_not_ready())
        return VB_INVALID_HANDLE;
    if (uid >= VB_UID_MAX)
        return VB_INVALID_HANDLE;
    vb_lock l;
    struct vb_pool *pool = NULL;
    if (find_comm_pool(size, mmz_name, uid, key, &pool) != 0)
        return VB_INVALID_HANDLE;
    return take_blk(pool, uid, true);
}

vb_blk_handle vb_get_blk_by_size(u64 size, u32 uid, const char *mmz_name)
{
    return get_blk_by_size(size, uid, mmz_name, -1);
}

vb_blk_handle vb_get_blk_by_size_and_module(u64 size, u32 uid, const char *mmz_name)
{
    return get_blk_by_size(size, uid, mmz_name, (s32)uid);
}

vb_blk_handle vb_get_blk_by_size_and_pool_id(u32 pool_id, u64 size, u32 uid)
{
    if (vb_not_ready())
        return VB_INVALID_HANDLE;
    if (uid >= VB_UID_MAX || pool_id >= g_vb_max_pools)
        return VB_INVALID_HANDLE;
    vb_lock l;
    struct vb_pool *pool = live_pool(pool_id);
    if (!pool)
        return VB_INVALID_HANDLE;
    if (pool->blk_size < size) {
        VB_LOG(3, "input blksize%llu is larger than pool blk size:%llu !", (unsigned long long)size,
               (unsigned long long)pool->blk_size);
        return VB_INVALID_HANDLE;
    }
    if (list_empty(&pool->free_list)) {
        VB_LOG(3, "no free buffer in pool %u!", pool_id);
        return VB_INVALID_HANDLE;
    }
    if (pool->free_cnt == 0) {
        VB_LOG(3, "pool:%u free_blk_cnt is 0!", pool_id);
        return VB_INVALID_HANDLE;
    }
    return take_blk(pool, uid, false);
}

int vb_get_pool_id(u64 size, u32 *pool_id, const char *mmz_name, u32 uid)
{
    if (vb_not_ready())
        return VB_ERR_NOTREADY;
    if (!pool_id)
        return VB_ERR_NULL_PTR;
    if (uid >= VB_UID_MAX)
        return VB_ERR_ILLEGAL_PARAM;
    vb_lock l;
    struct vb_pool *pool = NULL;
    int ret = find_comm_pool(size, mmz_name, uid, (s32)uid, &pool);
    *pool_id = ret == 0 ? pool->pool_id : 0xFFFFFFFFu;
    return ret;
}

int vb_get_pool_info(struct vb_pool_info *info)
{
    if (!info)
        return VB_ERR_NULL_PTR;
    if (vb_not_ready())
        return VB_ERR_NOTREADY;
    vb_lock l;
    struct vb_pool *pool = live_pool(info->pool_id);
    if (!pool)
        return -1;
    info->blk_cnt = pool->blk_cnt;
    info->blk_size = pool->blk_size;
    info->pool_size = pool->pool_size;
    info->base = pool->base;
    info->base_kva = pool->base_kva;
    return 0;
}

// The block holding phys, under the lock; null (logged) when none. The
// block must be in use: counted, or (in an empty pool) with its buffer at
// the user; a free block of any pool is refused.
static inline __attribute__((always_inline)) struct vb_blk *vb_check_phy_addr_and_get_blk(struct vb_pool *pool, u64 phys)
{
    struct vb_blk *b;
    if (pool->is_empty) {
        b = empty_pool_blk(pool, phys);
        if (!b) {
            VB_LOG(3, "invalid phys_addr for pool_id=%u.!", pool->pool_id);
            return NULL;
        }
        if (b->on_free_list && b->total_cnt <= 0) {
            VB_LOG(3, "try to increase counter for a free buffer!");
            return NULL;
        }
        return b;
    }
    if (phys < pool->base || phys >= pool->base + pool->pool_size) {
        VB_LOG(3, "phy_addr error! pool[%d]: size = %llu", (int)pool->pool_id, (unsigned long long)pool->pool_size);
        return NULL;
    }
    b = &pool->blks[blk_index_at(pool, phys - pool->base)];
    if (b->total_cnt <= 0) {
        VB_LOG(3, "try to increase counter for a free buffer!");
        return NULL;
    }
    return b;
}

// Common start of the address-taking slots: the live pool, or an error.
static inline __attribute__((always_inline)) int addr_pool(u32 pool_id, struct vb_pool **out)
{
    if (vb_not_ready())
        return VB_ERR_NOTREADY;
    if (pool_id >= g_vb_max_pools)
        return VB_ERR_ILLEGAL_PARAM;
    struct vb_pool *pool = live_pool(pool_id);
    if (!pool)
        return -1;
    if (pool->blk_size == 0) {
        VB_LOG(3, "pool->blk_size to be divisor is 0");
        return -1;
    }
    *out = pool;
    return 0;
}

int vb_put_blk(u32 pool_id, u64 phys)
{
    vb_lock l;
    struct vb_pool *pool;
    int ret = addr_pool(pool_id, &pool);
    if (ret != 0)
        return ret;
    struct vb_blk *b = vb_check_phy_addr_and_get_blk(pool, phys);
    if (!b || b->total_cnt <= 0)
        return VB_ERR_ILLEGAL_PARAM;
    blk_clear_user_cnts(b);
    b->total_cnt = 0;
    // A buffer the user holds stays with the user when the modules let go.
    if (!b->user_held)
        give_back(pool, b);
    return 0;
}

// The block index of phys in the pool (no count needed), or -1.
static s32 pool_addr_index(struct vb_pool *pool, u64 phys, bool quiet)
{
    if (pool->is_empty) {
        struct vb_blk *b = empty_pool_blk(pool, phys);
        return b ? (s32)b->blk_idx : -1;
    }
    if (pool->blk_size == 0 || phys < pool->base)
        return -1;
    u64 idx = blk_index_at(pool, phys - pool->base);
    if (idx >= pool->blk_cnt) {
        if (!quiet)
            VB_LOG(3, "invalid blk_id: %u, pool->blk_cnt: %u", (u32)idx, pool->blk_cnt);
        return -1;
    }
    return (s32)idx;
}

vb_blk_handle vb_phy_to_handle(u64 phys)
{
    if (vb_not_ready())
        return VB_INVALID_HANDLE;
    vb_lock l;
    for (u32 id = 0; id < g_vb_max_pools; id++) {
        struct vb_pool *pool = live_pool(id);
        if (!pool)
            continue;
        s32 idx = pool_addr_index(pool, phys, true);
        if (idx >= 0)
            return blk_handle(pool, (u32)idx);
    }
    VB_LOG(3, "cannot find vb_handle.");
    return VB_INVALID_HANDLE;
}

vb_blk_handle vb_phy_to_handle_with_id(u32 pool_id, u64 phys)
{
    if (vb_not_ready())
        return VB_INVALID_HANDLE;
    vb_lock l;
    struct vb_pool *pool = live_pool(pool_id);
    if (!pool)
        return VB_INVALID_HANDLE;
    s32 idx = pool_addr_index(pool, phys, false);
    return idx < 0 ? VB_INVALID_HANDLE : blk_handle(pool, (u32)idx);
}

u32 vb_handle_to_pool_id(vb_blk_handle handle)
{
    vb_lock l;
    return handle_blk(handle) ? VB_HANDLE_POOL(handle) : 0xFFFFFFFFu;
}

u32 vb_handle_to_blk_id(vb_blk_handle handle)
{
    vb_lock l;
    struct vb_pool *pool = NULL;
    return handle_blk(handle, &pool) ? vb_handle_idx(handle, pool->hbase) : 0xFFFFFFFFu;
}

u64 vb_handle_to_kern(vb_blk_handle handle)
{
    vb_lock l;
    struct vb_blk *b = handle_blk(handle);
    return b ? b->kva : 0;
}

u64 vb_handle_to_phys(vb_blk_handle handle)
{
    vb_lock l;
    struct vb_blk *b = handle_blk(handle);
    return b ? b->phys : 0;
}

u64 vb_handle_to_blk_size(vb_blk_handle handle)
{
    vb_lock l;
    struct vb_blk *b = handle_blk(handle);
    return b ? b->blk_size : 0;
}

// The counted block of the user-count slots, under the lock.
static int user_blk(u32 pool_id, u64 phys, u32 uid, struct vb_pool **pool, struct vb_blk **blk)
{
    if (uid >= VB_UID_MAX)
        return VB_ERR_ILLEGAL_PARAM;
    int ret = addr_pool(pool_id, pool);
    if (ret != 0)
        return ret == -1 ? VB_ERR_UNEXIST : ret;
    *blk = vb_check_phy_addr_and_get_blk(*pool, phys);
    return *blk ? 0 : VB_ERR_ILLEGAL_PARAM;
}

int vb_user_add(u32 pool_id, u64 phys, u32 uid)
{
    vb_lock l;
    struct vb_pool *pool;
    struct vb_blk *b;
    int ret = user_blk(pool_id, phys, uid, &pool, &b);
    if (ret != 0)
        return ret;
    b->user_cnt[uid]++;
    b->total_cnt++;
    return 0;
}

int vb_user_sub(u32 pool_id, u64 phys, u32 uid)
{
    vb_lock l;
    struct vb_pool *pool;
    struct vb_blk *b;
    int ret = user_blk(pool_id, phys, uid, &pool, &b);
    if (ret != 0)
        return ret;
    if (b->user_cnt[uid] == 0) {
        VB_LOG(3, "try to sub user for a free buffer!");
        return VB_ERR_ILLEGAL_PARAM;
    }
    b->user_cnt[uid]--;
    b->total_cnt--;
    if (b->total_cnt > 0)
        return 0;
    if (pool->is_empty && uid == VB_UID_USER) {
        b->user_held = 1;
        return 1;
    }
    // A buffer the user holds stays with the user when the modules let go.
    if (!b->user_held)
        give_back(pool, b);
    return 0;
}

int vb_inquire_user_cnt(vb_blk_handle handle)
{
    vb_lock l;
    struct vb_blk *b = handle_blk(handle);
    if (!b)
        return 0;
    int n = 0;
    for (u32 u = 0; u < VB_UID_MAX; u++)
        n += b->user_cnt[u] != 0;
    return n;
}

int vb_inquire_one_user_cnt(vb_blk_handle handle, u32 uid)
{
    if (uid >= VB_UID_MAX)
        return 0;
    vb_lock l;
    struct vb_pool *pool = g_pools ? live_pool(VB_HANDLE_POOL(handle)) : NULL;
    // A handle past the pool's blocks is logged; one of an earlier pool of
    // the id (a value below the pool's) is refused by handle_blk.
    if (pool && vb_handle_value(handle) >= pool->hbase && vb_handle_idx(handle, pool->hbase) >= pool->blk_cnt) {
        VB_LOG(3, "invalid blk_id: %u, pool->blk_cnt: %u", vb_handle_idx(handle, pool->hbase), pool->blk_cnt);
        return 0;
    }
    struct vb_blk *b = handle_blk(handle);
    return b ? b->user_cnt[uid] : 0;
}

int vb_inquire_total_user_cnt(vb_blk_handle handle)
{
    vb_lock l;
    struct vb_blk *b = handle_blk(handle);
    if (!b)
        return 0;
    int n = 0;
    for (u32 u = 0; u < VB_UID_MAX; u++)
        n += b->user_cnt[u];
    return n;
}

int vb_inquire_blk_cnt(u32 uid, u32 comm_only)
{
    if (!g_pools || uid >= VB_UID_MAX)
        return 0;
    vb_lock l;
    int n = 0;
    for (u32 id = 0; id < g_vb_max_pools; id++) {
        struct vb_pool *pool = live_pool(id);
        if (!pool || (comm_only && !pool->is_comm))
            continue;
        for (u32 i = 0; i < pool->blk_cnt; i++)
            n += pool->blks[i].user_cnt[uid] != 0;
    }
    return n;
}

int vb_is_blk_valid(u32 pool_id, u64 phys)
{
    if (vb_not_ready())
        return 0;
    vb_lock l;
    struct vb_pool *pool = live_pool(pool_id);
    if (!pool) {
        VB_LOG(3, "pool %u is invalid!", pool_id);
        return 0;
    }
    if (pool->blk_size == 0) {
        VB_LOG(3, "pool->blk_size to be divisor is 0");
        return -1;
    }
    return vb_check_phy_addr_and_get_blk(pool, phys) ? 1 : 0;
}

int vb_is_pool_id_valid(u32 pool_id)
{
    if (!g_pools)
        return 0;
    vb_lock l;
    return live_pool(pool_id) ? 1 : 0;
}

int vb_inquire_pool(u32 pool_id, struct vb_pool_status *status)
{
    if (!status)
        return VB_ERR_NULL_PTR;
    if (vb_not_ready())
        return VB_ERR_NOTREADY;
    if (pool_id >= g_vb_max_pools)
        return VB_ERR_ILLEGAL_PARAM;
    vb_lock l;
    struct vb_pool *pool = live_pool(pool_id);
    if (!pool)
        return -1;
    status->is_comm = pool->is_comm;
    status->blk_cnt = pool->blk_cnt;
    status->free_cnt = pool->free_cnt;
    status->user_held_cnt = 0;
    if (pool->is_empty) {
        struct vb_blk *b;
        list_for_each_entry(b, &pool->busy_list, list) {
            status->user_held_cnt += b->user_held != 0;
        }
    }
    return 0;
}

int vb_inquire_pool_user_cnt(u32 pool_id, u32 uid, u32 *cnt)
{
    if (!cnt)
        return VB_ERR_NULL_PTR;
    if (vb_not_ready())
        return VB_ERR_NOTREADY;
    if (uid >= VB_UID_MAX || pool_id >= g_vb_max_pools)
        return VB_ERR_ILLEGAL_PARAM;
    vb_lock l;
    struct vb_pool *pool = live_pool(pool_id);
    if (!pool)
        return VB_ERR_UNEXIST;
    u32 n = 0;
    for (u32 i = 0; i < pool->blk_cnt; i++)
        n += (u32)pool->blks[i].user_cnt[uid];
    *cnt = n;
    return 0;
}

struct vb_supplement *vb_handle_to_supplement(vb_blk_handle handle)
{
    vb_lock l;
    struct vb_blk *b = handle_blk(handle);
    return b ? &b->supp : NULL;
}

int vb_is_supplement_support(u32 mask)
{
    return (mask & VB_SUPP_CAPABILITY) == mask && (g_supplement_conf & mask) == mask ? 1 : 0;
}

#define VB_PIC_PHYS_OFFSET 120

static u64 pic_phys(const void *pic)
{
    u64 v;
    memcpy(&v, (const u8 *)pic + VB_PIC_PHYS_OFFSET, sizeof(v));
    return v;
}

// The block of the picture's buffer, in pool_id or (for -1) any pool, under
// the lock.
static struct vb_blk *pic_blk(u32 pool_id, const void *pic)
{
    u64 phys = pic_phys(pic);
    for (u32 id = 0; id < g_vb_max_pools; id++) {
        if (pool_id != 0xFFFFFFFFu && id != pool_id)
            continue;
        struct vb_pool *pool = live_pool(id);
        if (!pool)
            continue;
        s32 idx = pool_addr_index(pool, phys, true);
        if (idx >= 0)
            return &pool->blks[idx];
    }
    return NULL;
}

// Copies the second picture's supplement parts into the first picture's.
void vb_copy_supplement_with_id(u32 dst_pool, void *dst_pic, u32 src_pool, const void *src_pic)
{
    if (!dst_pic || !src_pic || !g_pools)
        return;
    vb_lock l;
    struct vb_blk *first = pic_blk(dst_pool, dst_pic);
    if (!first) {
        VB_LOG(6, "src VB handle is invalid, phy_addr 0x%pK!!!", (void *)(unsigned long)pic_phys(dst_pic));
        return;
    }
    struct vb_blk *second = pic_blk(src_pool, src_pic);
    if (!second) {
        VB_LOG(6, "dst VB handle is invalid, phy_addr 0x%pK!!!", (void *)(unsigned long)pic_phys(src_pic));
        first->supp.phys[0] = 0;
        first->supp.kva[0] = 0;
        return;
    }
    if (g_supplement_conf & 1) {
        if (!first->supp.kva[0] || !second->supp.kva[0]) {
            VB_LOG(3, "jpeg_dcf_vir_addr is null.");
            return;
        }
        memcpy((void *)first->supp.kva[0], (const void *)second->supp.kva[0], VB_SUPP_JPEG_DCF_SIZE);
    }
    if (first->supp.kva[1] && second->supp.kva[1])
        memcpy((void *)first->supp.kva[1], (const void *)second->supp.kva[1], VB_SUPP_PART1_SIZE);
    if (g_supplement_conf & 8) {
        if (!first->supp.kva[4] || !second->supp.kva[4]) {
            VB_LOG(3, "frame_dng_vir_addr is null.");
            return;
        }
        memcpy((void *)first->supp.kva[4], (const void *)second->supp.kva[4], VB_SUPP_DNG_SIZE);
    }
}

void vb_copy_supplement(void *dst_pic, const void *src_pic)
{
    vb_copy_supplement_with_id(0xFFFFFFFFu, dst_pic, 0xFFFFFFFFu, src_pic);
}

u64 vb_handle_to_buf_handle(vb_blk_handle handle)
{
    vb_lock l;
    struct vb_blk *b = handle_blk(handle);
    return b ? b->buf_handle : 0;
}

int vb_get_buf_handle(u32 pool_id, u64 phys, u64 *buf_handle)
{
    if (!buf_handle)
        return VB_ERR_NULL_PTR;
    if (vb_not_ready())
        return VB_ERR_NOTREADY;
    vb_lock l;
    struct vb_pool *pool = live_pool(pool_id);
    if (!pool)
        return VB_ERR_UNEXIST;
    *buf_handle = 0;
    if (!pool->is_empty)
        return VB_ERR_NOT_PERM;
    // Not for a buffer that is with the user.
    struct vb_blk *b = empty_pool_blk(pool, phys);
    if (!b || (b->user_held && !b->on_free_list))
        return VB_ERR_NOT_PERM;
    *buf_handle = b->buf_handle;
    return 0;
}

// The checks of the user-buffer slots made before the lock is taken.
static int pool_buf_args(const struct vb_pool_buf *buf)
{
    if (!buf)
        return VB_ERR_NULL_PTR;
    if (vb_not_ready())
        return VB_ERR_NOTREADY;
    if (buf->pool_id >= g_vb_max_pools)
        return VB_ERR_ILLEGAL_PARAM;
    return 0;
}

int vb_set_pool_buf(struct vb_pool_buf *buf)
{
    int ret = pool_buf_args(buf);
    if (ret != 0)
        return ret;
    vb_lock l;
    struct vb_pool *pool = live_pool(buf->pool_id);
    if (!pool)
        return VB_ERR_NULL_PTR;
    if (!pool->is_empty)
        return VB_ERR_NOT_PERM;
    // A block whose old buffer a module still counts keeps that buffer.
    struct vb_blk *b;
    list_for_each_entry(b, &pool->busy_list, list) {
        if (b->user_held && b->total_cnt <= 0) {
            b->phys = buf->phys;
            b->kva = buf->kva;
            b->buf_handle = buf->buf_handle;
            b->user_held = 0;
            give_back(pool, b);
            return 0;
        }
    }
    return VB_ERR_UNEXIST;
}

int vb_get_pool_buf(struct vb_pool_buf *buf)
{
    int ret = pool_buf_args(buf);
    if (ret != 0)
        return ret;
    vb_lock l;
    struct vb_pool *pool = live_pool(buf->pool_id);
    if (!pool)
        return VB_ERR_NULL_PTR;
    if (pool->free_cnt == 0) {
        VB_LOG(3, "pool:%u free_blk_cnt is 0!", buf->pool_id);
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (!pool->is_empty)
        return VB_ERR_ILLEGAL_PARAM;
    struct vb_blk *b;
    list_for_each_entry(b, &pool->free_list, list) {
        if (!b->user_held) {
            buf->phys = b->phys;
            buf->kva = b->kva;
            buf->buf_handle = b->buf_handle;
            b->user_held = 1;
            pool->free_cnt--;
            if (pool->free_cnt < pool->min_free_cnt)
                pool->min_free_cnt = pool->free_cnt;
            list_move_tail(&b->list, &pool->busy_list);
            b->on_free_list = 0;
            return 0;
        }
    }
    return VB_ERR_NOMEM;
}

void *vb_export_funcs[VB_EXPORT_SLOTS] = {
    (void *)vb_create_pool,
    (void *)vb_destroy_pool,
    (void *)vb_get_blk_by_pool_id,
    (void *)vb_get_blk_by_size,
    (void *)vb_get_blk_by_size_and_module,
    (void *)vb_get_blk_by_size_and_pool_id,
    (void *)vb_get_pool_id,
    (void *)vb_get_pool_info,
    (void *)vb_put_blk,
    (void *)vb_phy_to_handle,
    (void *)vb_phy_to_handle_with_id,
    (void *)vb_handle_to_pool_id,
    (void *)vb_handle_to_blk_id,
    (void *)vb_handle_to_kern,
    (void *)vb_handle_to_phys,
    (void *)vb_handle_to_blk_size,
    (void *)vb_user_add,
    (void *)vb_user_sub,
    (void *)vb_inquire_user_cnt,
    (void *)vb_inquire_one_user_cnt,
    (void *)vb_inquire_total_user_cnt,
    (void *)vb_inquire_blk_cnt,
    (void *)vb_is_blk_valid,
    (void *)vb_is_pool_id_valid,
    (void *)vb_inquire_pool,
    (void *)vb_inquire_pool_user_cnt,
    (void *)vb_handle_to_supplement,
    (void *)vb_is_supplement_support,
    (void *)vb_copy_supplement,
    (void *)vb_copy_supplement_with_id,
    (void *)vb_handle_to_buf_handle,
    (void *)vb_get_buf_handle,
    (void *)vb_destroy_pool_by_mmzname,
    (void *)vb_create_empty_pool,
    (void *)vb_try_destroy_pool,
    (void *)vb_set_pool_buf,
    (void *)vb_get_pool_buf,
};
