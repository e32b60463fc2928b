#pragma once
// The pool store and records shared by the pool and block parts.
#include <linux/list.h>

#include "vb.h"

#define VB_POOL_ALIVE 16u
#define VB_POOL_DYING 18u
#define VB_PROC_POOL_DASHES "--------------------------------------------------------------------------------"

// A block's record. Taking and returning a block touch the first two lines
// (list links, index, flags, total and the users' counts) and read the
// low-delay address of the supplement in the third; the records of a pool
// sit in one page-aligned array, each 256 bytes, so that no record shares a
// cache line with its neighbours'.
struct vb_blk {
    struct list_head list;  // free list or busy list
    u32 blk_idx;
    u32 on_free_list;  // which of the pool's two lists holds the block
    s32 total_cnt;
    u32 user_held;
    s32 user_cnt[VB_UID_MAX];
    u32 pad0;
    struct vb_supplement supp;
    u64 phys;
    u64 kva;
    u64 blk_size;
    u64 buf_handle;
    u8 pad1[16];
};
static_assert(sizeof(struct vb_blk) == 256, "a block record is four cache lines");

// What every get and put reads or writes comes first: the lists and
// counts they change, then what they only read, so that the lock's holder
// pulls in as few lines of the record as it can.
struct vb_pool {
    struct list_head free_list;
    struct list_head busy_list;
    u32 free_cnt;
    u32 min_free_cnt;
    u32 pool_id;
    u32 state;
    u32 hbase;  // the handle value of block 0 (see vb_make_handle)
    u32 pad_h;
    u32 blk_cnt;
    struct vb_blk *blks;
    u64 blk_size;
    u64 pool_size;
    u64 base;
    u32 is_empty;
    u32 is_comm;
    u64 base_kva;
    struct list_head comm_link;
    u32 proc_scratch[VB_UID_MAX];
    u32 user_created;
    char mmz_name[32];
    s32 owner;
    u32 supp_c_size;
    u32 supp_nc_size;
    u64 supp_c_phys;
    u64 supp_nc_phys;
    u64 supp_c_kva;
    u64 supp_nc_kva;
    struct media_mem_file *mfile;
    struct media_mem_file embedded_mfile;
    u32 owner_pid;
    // Kept beside the record's fields: what creation needs to free again.
    u32 supp_conf;
    u32 supp_c_per_blk;
    u32 supp_nc_per_blk;
    u32 embedded_inited;
    u32 dev_id;
    char buf_name[32];
};

// Block handles: the pool id in bits 16-27 and, in the other 20 bits
// (bits 0-15, then 28-31 above them), a handle value. Each pool id hands
// out its handle values in order over the module's life, never twice: a
// pool of n blocks takes the next n + 1 of its id, its blocks the first n
// (block i is value base + i) and the last stays unused, so that an index
// just past one pool's blocks never names a block of the pool that reuses
// the id. A handle kept past its pool's destruction therefore never reaches
// a later pool of the id, whatever the block counts. The first pool of an
// id starts at value 0, so its handles are pool id << 16 | block index.
// An id has 2^20 values: it serves 102 pools of 10240 blocks, 127 of 8192
// or 209715 of 4 before it cannot take another of that size; creation then
// takes the lowest free id that still can (vb_pool_id_fits), and refuses
// the pool when none can. No handle is the invalid one: the last value of
// every id is never given out.
#define VB_HANDLE_POOL(h) (((h) >> 16) & 0xFFFu)
#define VB_HANDLE_VALUES (1u << 20)
static inline u32 vb_handle_value(vb_blk_handle h)
{
    return ((h >> 28) << 16) | (h & 0xFFFFu);
}
static inline vb_blk_handle vb_make_handle(u32 pool_id, u32 value)
{
    return ((value >> 16) << 28) | (pool_id << 16) | (value & 0xFFFFu);
}
// The block index a handle names in a pool whose values start at `base`:
// blk_cnt or more when it names none of the pool's blocks (a handle of an
// earlier pool of the id gives a value below the base, which wraps).
static inline u32 vb_handle_idx(vb_blk_handle h, u32 base)
{
    return vb_handle_value(h) - base;
}
// Whether an id whose next unused value is `next` can take a pool of
// `blk_cnt` blocks (its n + 1 values, below the id's last value).
static inline bool vb_pool_id_fits(u32 next, u32 blk_cnt)
{
    return next < VB_HANDLE_VALUES && VB_HANDLE_VALUES - 1u - next >= blk_cnt + 1u;
}

struct vb_comm_conf {
    u64 blk_size;
    u32 blk_cnt;
    u32 remap_mode;
    char mmz_name[32];
};
struct vb_config {
    u32 max_pool_cnt;
    u32 pad;
    struct vb_comm_conf comm[VB_COMM_POOL_MAX];
};
static_assert(sizeof(struct vb_config) == 776, "configuration record layout");
struct vb_mod_config {
    struct vb_config conf;
    u32 configured;
    u32 pools_created;
};

extern struct vb_pool **g_pools;
extern struct vb_blk **g_blks;
extern struct list_head g_comm_pools;
extern osal_spinlock_t g_vb_spin_lock;
// The pools' lock is innermost: the codec modules reach the pools with
// their own channel locks (and the channel scheduler's) held, so it is a
// subclass of its own beside the other locks of the abstraction's class.
#define VB_LOCK_SUBCLASS 7
extern u32 g_vb_max_pools;
extern u32 g_supplement_conf;
extern u32 g_pool_next_handle[VB_MAX_POOLS];  // each id's next unused handle value

u32 vb_supp_cached_size(u32 conf);
