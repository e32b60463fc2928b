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
    u32 gen;  // generation of the pool id's slot, carried in the block handles
    u32 idx_bits;  // handle bits of the block index (vb_idx_bits of blk_cnt)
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

// Block handles: the pool id in bits 16-27, the block index in the low
// bits, as many as the pool's block count needs (vb_idx_bits), and the
// generation of the pool id in every other bit (those above the index up
// to bit 15, then bits 28-31). The generation changes each time the id is
// given to a new pool, so a handle kept past its pool's destruction does
// not reach the pool that reuses the id: 20 - vb_idx_bits bits of it, 14
// for a pool of up to 63 blocks, so such a handle aliases only after
// 16384 pools of that id, and 6 bits even for the largest pool.
#define VB_HANDLE_POOL(h) (((h) >> 16) & 0xFFFu)
// Index bits of a pool of `blk_cnt` blocks: enough for the count itself,
// so the index field is never all ones (and no handle is the invalid one).
static inline u32 vb_idx_bits(u32 blk_cnt)
{
    return 32u - (u32)__builtin_clz(blk_cnt | 1u);
}
static inline u32 vb_gen_mask(u32 idx_bits)
{
    return (1u << (20u - idx_bits)) - 1u;
}
static inline vb_blk_handle vb_make_handle(u32 pool_id, u32 gen, u32 idx_bits, u32 idx)
{
    u32 low = 16u - idx_bits;  // generation bits below the pool id
    gen &= vb_gen_mask(idx_bits);
    return ((gen >> low) << 28) | (pool_id << 16) | ((gen & ((1u << low) - 1u)) << idx_bits) | idx;
}
static inline u32 vb_handle_gen(vb_blk_handle h, u32 idx_bits)
{
    u32 low = 16u - idx_bits;
    return ((h >> 28) << low) | ((h & 0xFFFFu) >> idx_bits);
}
static inline u32 vb_handle_idx(vb_blk_handle h, u32 idx_bits)
{
    return h & ((1u << idx_bits) - 1u);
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
extern u32 g_pool_gen[VB_MAX_POOLS];

u32 vb_supp_cached_size(u32 conf);
