// Video buffer pools: the pool store, pool creation and destruction, the
// module record "vb", its device, parameter and proc entry.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/string.h>

#include "tenmire_internal.h"
#include "vb_internal.h"

static unsigned int vb_force_exit;
module_param(vb_force_exit, uint, 0444);
MODULE_PARM_DESC(vb_force_exit, "destroy user pools through the request path even with blocks in use");

struct vb_pool **g_pools;
struct vb_blk **g_blks;
LIST_HEAD(g_comm_pools);
osal_spinlock_t g_vb_spin_lock;
u32 g_vb_max_pools = VB_MAX_POOLS;
u32 g_supplement_conf;
u32 g_pool_next_handle[VB_MAX_POOLS];
static osal_semaphore_t g_sema;
static bool g_sema_ready;
static u32 g_vb_init;
static struct vb_config g_vb_conf;
static struct vb_mod_config g_vb_mod_conf[VB_UID_MAX];
static osal_dev_t *g_vb_dev;
static osal_proc_entry_t *g_vb_proc;

static const char *const g_vb_uid_names[VB_UID_MAX] = {
    "VI",   "VO", "VGS",  "VENC", "VDEC", "H265E", "H264E", "JPEGE", "H264D", "JPEGD", "VPSS", "DIS",
    "USER", "PCIV", "AI", "AENC", "RC",   "VFMW",  "GDC",   "AVS",   "RECT",  "MATCH", "MCF",
};

static void vb_reset_config(void)
{
    memset(&g_vb_conf, 0, sizeof(g_vb_conf));
    g_vb_conf.max_pool_cnt = VB_MAX_POOLS;
    g_vb_max_pools = VB_MAX_POOLS;
    memset(g_vb_mod_conf, 0, sizeof(g_vb_mod_conf));
}

u32 vb_supp_cached_size(u32 conf)
{
    u32 size = 0;
    if (conf & 1)
        size += VB_SUPP_JPEG_DCF_SIZE;
    if (conf & 2)
        size += VB_SUPP_PART1_SIZE;
    if (conf & 4)
        size += VB_SUPP_PART2_SIZE;
    if (conf & 8)
        size += VB_SUPP_DNG_SIZE;
    return (size + 255) & ~255u;
}

static u32 lowdelay_size(void) { return (VB_SUPP_LOWDELAY_SIZE + 255) & ~255u; }

// ---------------------------------------------------------------- creation
struct vb_create_args {
    u32 *pool_id;
    u32 blk_cnt;
    u64 blk_size;
    const char *mmz_name;
    const char *buf_name;
    u32 remap_mode;
    struct media_mem_file *mfile;
    u32 dev_id;
    u32 is_comm;
    bool is_empty;
    bool user_created;
};

// Frees what a pool holds besides its two records.
static void vb_pool_release_memory(struct vb_pool *pool)
{
    if (pool->supp_nc_phys)
        media_mem_free_(pool->mfile, pool->supp_nc_size, pool->supp_nc_phys, (void *)pool->supp_nc_kva, __func__);
    if (pool->supp_c_phys)
        media_mem_free_(pool->mfile, pool->supp_c_size, pool->supp_c_phys, (void *)pool->supp_c_kva, __func__);
    if (!pool->is_empty && pool->base)
        media_mem_free_(pool->mfile, pool->pool_size, pool->base, (void *)pool->base_kva, __func__);
    if (pool->embedded_inited)
        media_mem_file_uninit(&pool->embedded_mfile);
    pool->supp_nc_phys = pool->supp_c_phys = pool->base = 0;
    pool->embedded_inited = 0;
}

// One supplement area of `size` bytes named "<buf_name>_<suffix>".
static int vb_alloc_supp_area(struct vb_pool *pool, const char *buf_name, const char *suffix, const char *mmz_name,
                              u64 size, u64 *phys, u64 *kva_out, u32 *size_out, const char *kind)
{
    char name[32];
    int n = snprintf(name, sizeof(name), "%s_%s", buf_name, suffix);
    if (n < 0 || n >= (int)sizeof(name)) {
        VB_LOG(0, "the buf len of name(%s) too long ,copy failed!", buf_name);
        return VB_ERR_ILLEGAL_PARAM;
    }
    void *kva = NULL;
    if (media_mem_malloc_(pool->mfile, mmz_name, name, size, 0, phys, &kva, pool->dev_id, __func__) != 0) {
        VB_LOG(0, "supplement %s malloc(size:%u) from mmz:%s failed!", kind, (u32)size, mmz_name ? mmz_name : "");
        *phys = 0;
        return VB_ERR_NOMEM;
    }
    *kva_out = (u64)(unsigned long)kva;
    *size_out = (u32)size;
    return 0;
}

static int vb_alloc_supplements(struct vb_pool *pool, const char *buf_name, const char *mmz_name)
{
    u32 nc_per_blk = lowdelay_size();
    u32 c_per_blk = vb_supp_cached_size(pool->supp_conf);
    int ret = vb_alloc_supp_area(pool, buf_name, "sup_nc", mmz_name, (u64)pool->blk_cnt * nc_per_blk,
                                 &pool->supp_nc_phys, &pool->supp_nc_kva, &pool->supp_nc_size, "nocache");
    if (ret == 0 && c_per_blk >= 256)
        ret = vb_alloc_supp_area(pool, buf_name, "sup_c", mmz_name, (u64)pool->blk_cnt * c_per_blk,
                                 &pool->supp_c_phys, &pool->supp_c_kva, &pool->supp_c_size, "cached");
    if (ret != 0)
        return ret;
    pool->supp_c_per_blk = c_per_blk;
    pool->supp_nc_per_blk = nc_per_blk;
    return 0;
}

static void vb_fill_supplement(struct vb_pool *pool, struct vb_blk *blk, u32 i)
{
    memset(&blk->supp, 0, sizeof(blk->supp));
    if (pool->supp_nc_phys) {
        blk->supp.phys[2] = pool->supp_nc_phys + (u64)i * pool->supp_nc_per_blk;
        blk->supp.kva[2] = pool->supp_nc_kva + (u64)i * pool->supp_nc_per_blk;
    }
    if (!pool->supp_c_phys)
        return;
    u64 off = (u64)i * pool->supp_c_per_blk;
    static const u32 part_size[4] = {VB_SUPP_JPEG_DCF_SIZE, VB_SUPP_PART1_SIZE, VB_SUPP_PART2_SIZE,
                                     VB_SUPP_DNG_SIZE};
    static const int part_slot[4] = {0, 1, 3, 4};
    for (int bit = 0; bit < 4; bit++) {
        if (!(pool->supp_conf & (1u << bit)))
            continue;
        blk->supp.phys[part_slot[bit]] = pool->supp_c_phys + off;
        blk->supp.kva[part_slot[bit]] = pool->supp_c_kva + off;
        off += part_size[bit];
    }
}

// The creator's memory context, or the pool's own one for the calling
// process.
static int vb_pool_use_mfile(struct vb_pool *pool, struct media_mem_file *mfile, bool warn)
{
    if (mfile) {
        pool->mfile = mfile;
        return 0;
    }
    if (warn)
        VB_LOG(4, "mfile is null, tgid=%d", osal_get_current_tgid());
    int r = media_mem_file_init(&pool->embedded_mfile, (u32)osal_get_current_tgid(), 0, QM_ID_VB);
    if (r != 0) {
        VB_LOG(0, "initialize mfile fail, ret = %d", r);
        return VB_ERR_NOMEM;
    }
    pool->embedded_inited = 1;
    pool->mfile = &pool->embedded_mfile;
    return 0;
}

static int vb_create_pool_locked(const struct vb_create_args *a)
{
    if (a->is_comm > 1) {
        VB_LOG(0, "is_comm_pool is illegal!");
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (!a->pool_id) {
        VB_LOG(0, "poolid NULL!");
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (a->remap_mode > 2) {
        VB_LOG(0, "vb_remap_mode:%d is illegal!", (int)a->remap_mode);
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (!a->buf_name) {
        VB_LOG(0, "buf_name NULL!");
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (a->blk_cnt < 1 || a->blk_cnt > VB_MAX_BLKS) {
        VB_LOG(0, "illegal blk_cnt(%u), out of range [1, %u]!", a->blk_cnt, VB_MAX_BLKS);
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (a->blk_size > 0xFFFFFFFFull || (u64)a->blk_cnt * a->blk_size >= 0x100000000ull) {
        VB_LOG(0, "[size = %llu, cnt = %u]vb mmz alloc total size is larger than 4GB!",
               (unsigned long long)a->blk_size, a->blk_cnt);
        return VB_ERR_ILLEGAL_PARAM;
    }
    const char *mmz = (a->mmz_name && a->mmz_name[0]) ? a->mmz_name : NULL;
    if (mmz)
        VB_LOG(6, "mmzname:%s!", mmz);

    struct vb_pool *pool = (struct vb_pool *)osal_kmalloc(sizeof(*pool));
    if (!pool) {
        VB_LOG(0, "failed to malloc vb_pool_attr memory!");
        return VB_ERR_NOMEM;
    }
    memset(pool, 0, sizeof(*pool));
    struct vb_blk *blks = (struct vb_blk *)osal_vmalloc((unsigned long)a->blk_cnt * sizeof(struct vb_blk));
    if (!blks) {
        VB_LOG(0, "failed to malloc blk memory blk_cnt=%u,size=%llu!", a->blk_cnt, (unsigned long long)a->blk_size);
        osal_kfree(pool);
        return VB_ERR_NOMEM;
    }
    memset(blks, 0, (size_t)a->blk_cnt * sizeof(struct vb_blk));
    pool->blks = blks;
    pool->supp_conf = g_supplement_conf;
    strscpy(pool->buf_name, a->buf_name, sizeof(pool->buf_name));
    pool->blk_cnt = a->blk_cnt;
    pool->dev_id = a->dev_id;
    int ret = 0;

    if (!a->is_empty) {
        u64 size = (a->blk_size + 255) & ~255ull;
        if (size * a->blk_cnt > 0xFFFFFFFEull) {
            VB_LOG(0, "[size = %llu, cnt = %u]vb mmz alloc:%s total size is larger than 4GB!",
                   (unsigned long long)size, a->blk_cnt, mmz ? mmz : "");
            ret = VB_ERR_NOMEM;
            goto fail;
        }
        pool->blk_size = size;
        pool->pool_size = size * a->blk_cnt;
        static const u32 remap_flag[3] = {0, 2, 1};
        u32 flag = remap_flag[a->remap_mode];
        ret = vb_pool_use_mfile(pool, a->mfile, true);
        if (ret != 0)
            goto fail;
        void *kva = NULL;
        if (media_mem_malloc_(pool->mfile, mmz, a->buf_name, pool->pool_size, flag, &pool->base, &kva, a->dev_id,
                              __func__) != 0) {
            VB_LOG(0, "cmpi_mmz_malloc_nocache failed");
            pool->base = 0;
            ret = VB_ERR_NOMEM;
            goto fail;
        }
        pool->base_kva = (u64)(unsigned long)kva;
        pool->free_cnt = pool->min_free_cnt = a->blk_cnt;
    } else {
        pool->blk_size = a->blk_size;
        pool->pool_size = 0;
        pool->supp_conf |= 2;
        ret = vb_pool_use_mfile(pool, a->mfile, false);
        if (ret != 0)
            goto fail;
    }
    if (a->user_created) {
        ret = vb_alloc_supplements(pool, a->buf_name, mmz);
        if (ret != 0)
            goto fail;
    }

    pool->owner = VB_POOL_OWNER_SELF;
    pool->state = VB_POOL_ALIVE;
    pool->user_created = a->user_created ? 1 : 0;
    pool->is_empty = a->is_empty ? 1 : 0;
    pool->is_comm = a->is_comm;
    INIT_LIST_HEAD(&pool->free_list);
    INIT_LIST_HEAD(&pool->busy_list);
    INIT_LIST_HEAD(&pool->comm_link);
    for (u32 i = 0; i < a->blk_cnt; i++) {
        struct vb_blk *b = &blks[i];
        b->blk_idx = i;
        b->blk_size = pool->blk_size;
        if (pool->is_empty) {
            b->user_held = 1;
            list_add_tail(&b->list, &pool->busy_list);
        } else {
            b->phys = pool->base + (u64)i * pool->blk_size;
            b->kva = a->remap_mode ? pool->base_kva + (u64)i * pool->blk_size : 0;
            list_add_tail(&b->list, &pool->free_list);
            b->on_free_list = 1;
        }
        vb_fill_supplement(pool, b, i);
    }
    if (mmz)
        strscpy(pool->mmz_name, mmz, sizeof(pool->mmz_name));
    pool->owner_pid = (u32)osal_get_current_tgid();

    {
        unsigned long flags = 0;
        osal_spin_lock_irqsave_nested(&g_vb_spin_lock, &flags, VB_LOCK_SUBCLASS);
        if (!g_pools) {
            osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
            VB_LOG(0, "g_pools is null!!");
            ret = VB_ERR_NULL_PTR;
            goto fail;
        }
        // The lowest free id, passing over those that have given out too
        // many handle values to take this pool's (vb_internal.h).
        u32 id = 0;
        bool free_id = false;
        for (; id < g_vb_max_pools; id++) {
            if (g_pools[id])
                continue;
            free_id = true;
            if (vb_pool_id_fits(g_pool_next_handle[id], pool->blk_cnt))
                break;
        }
        if (id >= g_vb_max_pools) {
            osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
            if (free_id)
                VB_LOG(0, "no free pool id has %u handles left, a pool id hands out %u in all!", pool->blk_cnt + 1,
                       VB_HANDLE_VALUES - 1);
            else
                VB_LOG(0, "too many pools!");
            ret = VB_ERR_NOMEM;
            goto fail;
        }
        if (pool->is_comm)
            list_add_tail(&pool->comm_link, &g_comm_pools);
        pool->pool_id = id;
        pool->hbase = g_pool_next_handle[id];
        g_pool_next_handle[id] += pool->blk_cnt + 1u;
        *a->pool_id = id;
        g_pools[id] = pool;
        g_blks[id] = blks;
        osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
        VB_LOG(7, "created pool %u!", id);
    }
    return 0;

fail:
    vb_pool_release_memory(pool);
    osal_vfree(blks);
    osal_kfree(pool);
    return ret;
}

int vb_create_pool(u32 *pool_id, u32 blk_cnt, u64 blk_size, const char *mmz_name, const char *buf_name,
                   u32 remap_mode, struct media_mem_file *mfile, u32 dev_id)
{
    if (remap_mode > 2) {
        VB_LOG(0, "vb remap mode:%u is illegal!", remap_mode);
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (!g_pools) {
        VB_LOG(0, "QM_ERR_VB_NOTREADY");
        return VB_ERR_NOTREADY;
    }
    if (!pool_id) {
        VB_LOG(0, "pool_id is null.");
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (osal_down_interruptible(&g_sema) != 0) {
        VB_LOG(0, "osal_down failed");
        return -512;
    }
    struct vb_create_args a = {pool_id, blk_cnt, blk_size, mmz_name, buf_name, remap_mode, mfile, dev_id, 0,
                               false, false};
    int ret = vb_create_pool_locked(&a);
    osal_up(&g_sema);
    return ret;
}

int vb_create_empty_pool(struct vb_pool_request *req)
{
    if (!req) {
        VB_LOG(0, "NULL arg!");
        return VB_ERR_NULL_PTR;
    }
    char mmz[sizeof(req->mmz_name) + 1];
    memcpy(mmz, req->mmz_name, sizeof(req->mmz_name));
    mmz[sizeof(req->mmz_name)] = '\0';
    if (req->blk_size == 0 || req->blk_cnt == 0) {
        VB_LOG(0, "illegal parameter blk_size:%llu, blk_cnt:%u!", (unsigned long long)req->blk_size, req->blk_cnt);
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (req->remap_mode > 2) {
        VB_LOG(0, "illegal parameter remap_mode %u of pool_name=%s", req->remap_mode, mmz);
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (!g_pools) {
        QM_LOG_NOTAG(0, QM_ID_VB, "VB not initialized!");
        return VB_ERR_NOTREADY;
    }
    if (osal_down_interruptible(&g_sema) != 0)
        return -512;
    struct vb_create_args a = {&req->pool_id, req->blk_cnt, req->blk_size, mmz, "user_pool", req->remap_mode, NULL,
                               0, req->is_comm, true, true};
    int ret = vb_create_pool_locked(&a);
    osal_up(&g_sema);
    return ret;
}

// ---------------------------------------------------------------- destruction
// Blocks nobody uses: the free ones and, in an empty pool, those whose
// buffer is with the user and that no module counts. A block with a count
// is in use whatever else marks it.
static u32 vb_free_like_cnt(const struct vb_pool *pool)
{
    u32 n = pool->free_cnt;
    if (pool->is_empty) {
        const struct vb_blk *b;
        list_for_each_entry(b, &pool->busy_list, list) {
            if (b->user_held && b->total_cnt <= 0)
                n++;
        }
    }
    return n;
}

// How a destruction treats a pool with blocks in use.
enum vb_destroy_mode {
    VB_DESTROY_DIRECT,   // a module's destroy: refused
    VB_DESTROY_REQUEST,  // a user's request: refused unless vb_force_exit
    VB_DESTROY_EXIT,     // module exit: the pools go whatever holds them
};

// Under g_sema, with a valid id. A pool with blocks in use is refused
// (0xA0018009) except at module exit, or on the request path when
// vb_force_exit is set; the check and the start of the destruction share
// one hold of the spin lock, so a block taken meanwhile cannot be freed
// under its holder.
static int destroy_pool(u32 pool_id, enum vb_destroy_mode mode)
{
    unsigned long flags = 0;
    osal_spin_lock_irqsave_nested(&g_vb_spin_lock, &flags, VB_LOCK_SUBCLASS);
    struct vb_pool *pool = g_pools[pool_id];
    if (!pool) {
        osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
        VB_LOG(0, "try to destroy a NOT existed pool!");
        return VB_ERR_UNEXIST;
    }
    if (vb_free_like_cnt(pool) != pool->blk_cnt) {
        if (mode == VB_DESTROY_DIRECT || (mode == VB_DESTROY_REQUEST && vb_force_exit == 0)) {
            osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
            VB_LOG(0, "someone is using vb now, please make sure to release vb block first!");
            return VB_ERR_NOT_PERM;
        }
        VB_LOG(4, "blk in this pool(%d) occupied by someone!!", (int)pool_id);
    }
    if (pool->state == VB_POOL_DYING) {
        osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
        return -1;
    }
    pool->state = VB_POOL_DYING;
    g_pools[pool_id] = NULL;
    g_blks[pool_id] = NULL;
    if (pool->is_comm)
        list_del_init(&pool->comm_link);
    osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);

    if (pool->supp_c_kva)
        osal_flush_dcache_area((void *)pool->supp_c_kva, pool->supp_c_size);
    vb_pool_release_memory(pool);
    osal_vfree(pool->blks);
    osal_kfree(pool);
    VB_LOG(5, "tgid=%d destroyed pool success, pool_id = %u!", osal_get_current_tgid(), pool_id);
    return 0;
}

int vb_destroy_pool(u32 pool_id)
{
    if (!g_pools) {
        QM_LOG_NOTAG(4, QM_ID_VB, "VB not initialized!");
        return -1;
    }
    if (pool_id >= g_vb_max_pools) {
        VB_LOG(0, "pool id(%u) error, must be [0, %u)", pool_id, g_vb_max_pools);
        return -1;
    }
    if (osal_down_interruptible(&g_sema) != 0)
        return -512;
    int ret = destroy_pool(pool_id, VB_DESTROY_DIRECT);
    osal_up(&g_sema);
    return ret;
}

int vb_try_destroy_pool(u32 *pool_id)
{
    if (!pool_id) {
        VB_LOG(0, "NULL arg!");
        return VB_ERR_NULL_PTR;
    }
    if (!g_pools)
        return VB_ERR_NOTREADY;
    if (osal_down_interruptible(&g_sema) != 0)
        return -512;
    int ret;
    u32 id = *pool_id;
    unsigned long flags = 0;
    if (id >= g_vb_max_pools) {
        VB_LOG(0, "invalid pool ID [%u]!", id);
        ret = VB_ERR_ILLEGAL_PARAM;
        goto out;
    }
    osal_spin_lock_irqsave_nested(&g_vb_spin_lock, &flags, VB_LOCK_SUBCLASS);
    {
        struct vb_pool *pool = g_pools[id];
        if (!pool) {
            osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
            VB_LOG(0, "try to destroy a NOT existed pool!");
            ret = VB_ERR_UNEXIST;
            goto out;
        }
        if (!pool->user_created) {
            osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
            VB_LOG(0, "try to destroy a kernel pool!");
            ret = VB_ERR_NOT_PERM;
            goto out;
        }
        if (!pool->is_empty && pool->free_cnt > pool->blk_cnt) {
            osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
            VB_LOG(0, "pool=%u blk_cnt=%u free_blk_cnt=%u err!", id, pool->blk_cnt, pool->free_cnt);
            ret = VB_ERR_NOT_PERM;
            goto out;
        }
        osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
    }
    ret = destroy_pool(id, VB_DESTROY_REQUEST);
out:
    osal_up(&g_sema);
    return ret;
}

int vb_destroy_pool_by_mmzname(const char *mmz_name, u32 len)
{
    if (!mmz_name) {
        VB_LOG(0, "input mmz_name is null!");
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (strnlen(mmz_name, len) < len) {
        VB_LOG(0, "input mmz_name=%s len=%u err!", mmz_name, len);
        return VB_ERR_ILLEGAL_PARAM;
    }
    if (!g_pools)
        return VB_ERR_NOTREADY;
    if (osal_down_interruptible(&g_sema) != 0)
        return -512;
    u32 me = (u32)osal_get_current_tgid();
    for (u32 id = 0; id < g_vb_max_pools; id++) {
        unsigned long flags = 0;
        osal_spin_lock_irqsave_nested(&g_vb_spin_lock, &flags, VB_LOCK_SUBCLASS);
        struct vb_pool *pool = g_pools[id];
        bool match = pool && pool->owner_pid == me && strncmp(pool->mmz_name, mmz_name, len) == 0;
        osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
        if (match)
            destroy_pool(id, VB_DESTROY_DIRECT);
    }
    osal_up(&g_sema);
    return 0;
}

static int vb_do_vb_exit(bool comm_only)
{
    if (!g_sema_ready || !g_pools) {
        VB_LOG(6, "vb already exited!");
        return 0;
    }
    if (osal_down_interruptible(&g_sema) != 0) {
        VB_LOG(0, "osal_down error !");
        return -512;
    }
    if (g_vb_init == 1) {
        VB_LOG(0, "please exit sys first!");
        osal_up(&g_sema);
        return VB_ERR_NOT_PERM;
    }
    for (u32 id = 0; id < VB_MAX_POOLS; id++) {
        unsigned long flags = 0;
        osal_spin_lock_irqsave_nested(&g_vb_spin_lock, &flags, VB_LOCK_SUBCLASS);
        struct vb_pool *pool = g_pools[id];
        bool take = pool && (!comm_only || pool->is_comm);
        osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
        if (take)
            destroy_pool(id, VB_DESTROY_EXIT);
    }
    if (!list_empty(&g_comm_pools))
        VB_LOG(0, "vb_do_vb_exit failed!");
    vb_reset_config();
    VB_LOG(7, "vb exited!");
    osal_up(&g_sema);
    return 0;
}

// ---------------------------------------------------------------- module record
static int vb_mod_init(void *arg)
{
    (void)arg;
    g_vb_init = 1;
    return 0;
}

static void vb_mod_exit(void)
{
    g_vb_init = 0;
    g_supplement_conf = 0;
    vb_do_vb_exit(true);
}

static int vb_get_ver_magic(void) { return QM_VER_MAGIC; }

extern void *vb_export_funcs[VB_EXPORT_SLOTS];

static struct cmpi_module_info g_vb_module = {
    .name = "vb",
    .mod_id = QM_ID_VB,
    .pfn_init = vb_mod_init,
    .pfn_exit = vb_mod_exit,
    .pfn_get_ver_magic = vb_get_ver_magic,
    .export_funcs = vb_export_funcs,
};

// ---------------------------------------------------------------- device and proc
static int vb_open(void **) { return 0; }
static int vb_release(void *) { return 0; }
static long vb_ioctl(unsigned int, unsigned long, void *) { return 0; }

static osal_fileops_t g_vb_fops = {
    .open = vb_open,
    .release = vb_release,
    .unlocked_ioctl = vb_ioctl,
    .compat_ioctl = vb_ioctl,
};

static void vb_proc_conf_rows(void *s, const struct vb_config *conf)
{
    osal_seq_printf(s, "PoolId");
    for (u32 i = 0; i < VB_COMM_POOL_MAX; i++)
        osal_seq_printf(s, "%10u", i);
    osal_seq_printf(s, "\nSize  ");
    for (u32 i = 0; i < VB_COMM_POOL_MAX; i++)
        osal_seq_printf(s, "%10llu", (unsigned long long)conf->comm[i].blk_size);
    osal_seq_printf(s, "\nCount ");
    for (u32 i = 0; i < VB_COMM_POOL_MAX; i++)
        osal_seq_printf(s, "%10u", conf->comm[i].blk_cnt);
    osal_seq_printf(s, "\n");
}

static void vb_proc_pool(void *s, struct vb_pool *pool)
{
    osal_seq_printf(s, "\n-----%s%s\n", pool->mmz_name, VB_PROC_POOL_DASHES);
    osal_seq_printf(s, "%-8s%-20s%-8s%-7s%-10s%-8s%-8s%-8s\n", "PoolId", "PhysAddr", "IsComm", "Owner", "BlkSz",
                    "BlkCnt", "Free", "MinFree");
    osal_seq_printf(s, "%-8u0x%-18llx%-8d%-7d%-10llu%-8d%-8u%-8u\n", pool->pool_id, (unsigned long long)pool->base,
                    (int)pool->is_comm, pool->owner, (unsigned long long)pool->blk_size, (int)pool->blk_cnt,
                    pool->free_cnt, pool->min_free_cnt);
    if (pool->free_cnt == pool->blk_cnt)
        return;
    osal_seq_printf(s, "BLK   ");
    for (u32 u = 0; u < VB_UID_MAX; u++)
        osal_seq_printf(s, "%6s", g_vb_uid_names[u]);
    osal_seq_printf(s, "\n");
    memset(pool->proc_scratch, 0, sizeof(pool->proc_scratch));
    struct vb_blk *b;
    list_for_each_entry(b, &pool->busy_list, list) {
        osal_seq_printf(s, "%-6u", b->blk_idx);
        for (u32 u = 0; u < VB_UID_MAX; u++) {
            osal_seq_printf(s, "%-6u", (u32)b->user_cnt[u]);
            if (b->user_cnt[u])
                pool->proc_scratch[u]++;
        }
        osal_seq_printf(s, "\n");
    }
    osal_seq_printf(s, "Sum   ");
    for (u32 u = 0; u < VB_UID_MAX; u++)
        osal_seq_printf(s, "%-6u", pool->proc_scratch[u]);
    osal_seq_printf(s, "\n");
}

static int vb_proc_show(osal_proc_entry_t *entry)
{
    void *s = entry->seqfile;
    if (osal_down_interruptible(&g_sema) != 0)
        return -512;
    osal_seq_printf(s, "\n[VB] Version: [QmDVPP]\n\n");
    qm_seq_heading(s, "-----VB PUB CONFIG");
    osal_seq_printf(s, "MaxPoolCnt\n");
    osal_seq_printf(s, "%10d\n", (int)g_vb_conf.max_pool_cnt);
    qm_seq_heading(s, "-----VB SUPPLEMENT ATTR");
    osal_seq_printf(s, "%8s%8s%8s\n", "Config", "Size", "VbCnt");
    u32 total_blks = 0;
    unsigned long flags = 0;
    if (g_pools) {
        osal_spin_lock_irqsave_nested(&g_vb_spin_lock, &flags, VB_LOCK_SUBCLASS);
        for (u32 id = 0; id < g_vb_max_pools; id++) {
            if (g_pools[id])
                total_blks += g_pools[id]->blk_cnt;
        }
        osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
    }
    osal_seq_printf(s, "%8d%8d", (int)g_supplement_conf, (int)vb_supp_cached_size(g_supplement_conf));
    osal_seq_printf(s, "%8d\n", (int)total_blks);
    qm_seq_heading(s, "-----COMMON POOL CONFIG");
    vb_proc_conf_rows(s, &g_vb_conf);
    osal_seq_printf(s, "\n");
    for (u32 u = 0; u < VB_UID_MAX; u++) {
        if (!g_vb_mod_conf[u].configured || !g_vb_mod_conf[u].pools_created)
            continue;
        osal_seq_printf(s, "\n-----MODULE COMMON POOL CONFIG of VB_UID <%d> %s\n", (int)u, VB_PROC_POOL_DASHES);
        vb_proc_conf_rows(s, &g_vb_mod_conf[u].conf);
    }
    if (g_pools) {
        for (u32 id = 0; id < g_vb_max_pools; id++) {
            osal_spin_lock_irqsave_nested(&g_vb_spin_lock, &flags, VB_LOCK_SUBCLASS);
            if (g_pools[id])
                vb_proc_pool(s, g_pools[id]);
            osal_spin_unlock_irqrestore(&g_vb_spin_lock, &flags);
        }
    }
    osal_up(&g_sema);
    return 0;
}

// ---------------------------------------------------------------- init and exit
int vb_init(void)
{
    if (osal_sema_init(&g_sema, 1) != 0) {
        VB_LOG(0, "sema init failed!");
        return -1;
    }
    if (osal_spin_lock_init(&g_vb_spin_lock) != 0) {
        VB_LOG(0, "spinlock init failed!");
        osal_sema_destroy(&g_sema);
        return -1;
    }
    g_sema_ready = true;
    g_vb_dev = osal_createdev("vb");
    if (!g_vb_dev) {
        VB_LOG(0, "VB createdev failed!");
        goto destroy_locks;
    }
    g_vb_dev->minor = 9;
    g_vb_dev->fops = &g_vb_fops;
    {
        int ret = osal_registerdevice(g_vb_dev);
        if (ret != 0) {
            VB_LOG(0, "VB register device failed! ret = %d", ret);
            goto destroy_dev;
        }
    }
    if (cmpi_register_module(&g_vb_module) < 0) {
        VB_LOG(0, "vb register module failed!");
        goto deregister_dev;
    }
    g_vb_proc = osal_create_proc_entry("vb", NULL);
    if (!g_vb_proc) {
        VB_LOG(0, "vb create_proc_entry failed!");
        goto unregister;
    }
    g_vb_proc->read = vb_proc_show;
    vb_reset_config();
    INIT_LIST_HEAD(&g_comm_pools);
    g_pools = (struct vb_pool **)osal_vmalloc(VB_MAX_POOLS * sizeof(*g_pools));
    if (!g_pools) {
        VB_LOG(0, "no memory! malloc g_pool fail");
        goto remove_proc;
    }
    memset(g_pools, 0, VB_MAX_POOLS * sizeof(*g_pools));
    g_blks = (struct vb_blk **)osal_vmalloc(VB_MAX_POOLS * sizeof(*g_blks));
    if (!g_blks) {
        VB_LOG(0, "no memory! malloc g_blk fail");
        goto free_pools;
    }
    memset(g_blks, 0, VB_MAX_POOLS * sizeof(*g_blks));
    memset(g_pool_next_handle, 0, sizeof(g_pool_next_handle));
    VB_LOG(6, "VB init OK!");
    return 0;

free_pools:
    osal_vfree(g_pools);
    g_pools = NULL;
remove_proc:
    osal_remove_proc_entry("vb", NULL);
    g_vb_proc = NULL;
unregister:
    cmpi_unregister_module(QM_ID_VB);
deregister_dev:
    osal_deregisterdevice(g_vb_dev);
destroy_dev:
    VB_LOG(0, "load tenmire.ko fail!");
    osal_destroydev(g_vb_dev);
    g_vb_dev = NULL;
destroy_locks:
    g_sema_ready = false;
    osal_spin_lock_destroy(&g_vb_spin_lock);
    osal_sema_destroy(&g_sema);
    return -1;
}

int vb_exit(void)
{
    cmpi_unregister_module(QM_ID_VB);
    osal_remove_proc_entry("vb", NULL);
    g_vb_proc = NULL;
    osal_deregisterdevice(g_vb_dev);
    osal_destroydev(g_vb_dev);
    g_vb_dev = NULL;
    if (vb_do_vb_exit(false) != 0)
        VB_LOG(0, "VB exit FAILED!");
    else
        VB_LOG(0, "VB exit OK!");
    osal_vfree(g_blks);
    g_blks = NULL;
    osal_vfree(g_pools);
    g_pools = NULL;
    g_sema_ready = false;
    osal_sema_destroy(&g_sema);
    osal_spin_lock_destroy(&g_vb_spin_lock);
    return 0;
}
