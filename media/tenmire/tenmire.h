#pragma once
// The media base module: the registry every media module registers with,
// the per-module log gate, media memory (shared, kernel-only, protected),
// memory zones, and the video buffer pools reached through the export table
// of module id 1.
#include <linux/list.h>
#include <linux/printk.h>
#include <linux/types.h>

#include "osal.h"

// ---------------------------------------------------------------- registry
#define QM_MOD_ID_MAX 70
#define QM_VER_MAGIC 0x013413B3
#define QM_MOD_STATE_IDLE 17
#define QM_MOD_STATE_BUSY 34
#define QM_MOD_STATE_NOT_BUSY 51
#define QM_MOD_EVENT_STOP 17

enum {
    QM_ID_CMPI = 0,
    QM_ID_VB = 1,
    QM_ID_SYS = 2,
    QM_ID_CHNL = 4,
    QM_ID_VDEC = 5,
    QM_ID_VPC = 7,
    QM_ID_VENC = 8,
    QM_ID_H264E = 10,
    QM_ID_JPEGE = 11,
    QM_ID_H265E = 13,
    QM_ID_JPEGD = 14,
    QM_ID_RC = 19,
    QM_ID_VEDU = 25,
    QM_ID_VFMW = 35,
    QM_ID_VPC_HW = 63,
    QM_ID_PNGD = 64,
    QM_ID_DVPP_COMM = 68,
};

// The registration record, owned (as a static) by the registering module.
struct cmpi_module_info {
    struct list_head list;  // written by the registry
    char name[16];
    u32 mod_id;
    int (*pfn_init)(void *init_arg);
    void (*pfn_exit)(void);
    void (*pfn_bind)(void);
    void (*pfn_query_state)(int *state);
    void (*pfn_notify)(int event);
    int (*pfn_get_ver_magic)(void);
    void (*pfn_module_ref_ctrl)(int op);  // 0 take, 1 drop a module reference
    int (*pfn_full_init)(void *init_arg);
    u32 inited;
    void *export_funcs;
    void *init_arg;
    void *reserved;
    u32 ref_held;
};

int cmpi_register_module(struct cmpi_module_info *info);
void cmpi_unregister_module(u32 mod_id);
struct cmpi_module_info *cmpi_get_module_by_id(u32 mod_id);
void *cmpi_get_module_func_by_id(u32 mod_id);
const char *cmpi_get_module_name(u32 mod_id);
int cmpi_init_modules(void);
int cmpi_full_init_modules(void);
void cmpi_stop_modules(void);
int cmpi_query_modules(void);
void cmpi_exit_modules(void);

// media_err_code: 0xA0000000 | mod_id << 16 | level << 13 | error number.
#define QM_ERR_CODE(mod, err) (0xA0000000u | ((u32)(mod) << 16) | (4u << 13) | (u32)(err))

// ---------------------------------------------------------------- log gate
int qm_chk_log_level(int level, int mod_id);
int qm_chk_debug_log_level(int a, int b);

#define QM_BUILD_ID 631
#define QM_KLVL_0 KERN_EMERG
#define QM_KLVL_1 KERN_ALERT
#define QM_KLVL_2 KERN_CRIT
#define QM_KLVL_3 KERN_ERR
#define QM_KLVL_4 KERN_WARNING
#define QM_KLVL_5 KERN_NOTICE
#define QM_KLVL_6 KERN_INFO
#define QM_KLVL_7 KERN_DEBUG
// A media log line of `lvl` (a literal 0..7) for module `mod` under `tag`,
// printed only when the gate lets that level through for the module.
#define QM_LOG(lvl, mod, tag, fmt, ...)                                                                  \
    do {                                                                                                 \
        if (qm_chk_log_level(lvl, mod))                                                                  \
            printk(QM_KLVL_##lvl "[torvel][QmDvpp][A%d] [" tag "]:%s [Line]:%d " fmt "\n", QM_BUILD_ID, \
                   __func__, __LINE__, ##__VA_ARGS__);                                                   \
    } while (0)
// The same line without the tag part.
#define QM_LOG_NOTAG(lvl, mod, fmt, ...)                                                   \
    do {                                                                                   \
        if (qm_chk_log_level(lvl, mod))                                                    \
            printk(QM_KLVL_##lvl "[torvel][QmDvpp][A%d] " fmt "\n", QM_BUILD_ID, ##__VA_ARGS__); \
    } while (0)

// ---------------------------------------------------------------- media memory
struct dvpp_mem_device;
// A per-channel memory context (owned by the caller, usually inside its
// channel record).
struct media_mem_file {
    struct dvpp_mem_device *device;
    struct list_head list;
    osal_spinlock_t lock;
    u64 total;
    u64 reserved;
    u32 chn_id;
    u32 mod_id;
    u32 pid;
    void *mm;
    u32 sp_group;
    u32 prot_blk;
    u8 pad[64];
};

#define MEDIA_MEM_FLAG_HUGE_ONLY 0x4000u
#define MEDIA_MEM_FLAG_HUGE_FIRST 0x2000u
#define MEDIA_MEM_FLAG_VA_ONLY 0x200u
#define MEDIA_MEM_FLAG_SP_DVPP 0x10000u
#define QM_MEM_PAGE_NORMAL 0u
#define QM_MEM_PAGE_HUGE_FIRST 1u
#define QM_MEM_PAGE_HUGE_ONLY 2u

int media_mem_file_init(struct media_mem_file *mfile, u32 pid, u32 chn_id, u32 mod_id);
void media_mem_file_uninit(struct media_mem_file *mfile);
int media_mem_malloc_(struct media_mem_file *mfile, const char *mmz_name, const char *buf_name, u64 len, u32 flag,
                      u64 *iova, void **kva, u32 dev_id, const char *caller);
// The media memory calls the engines make, as implemented here (engine
// drivers follow these lines whatever order their own notes give).
// media_mem_free_(ctx, len, device address, kernel address, caller): the
// device (shared) address comes before the kernel address, the two values
// media_mem_malloc_ wrote into its `iova` and `kva` outputs.
// media_mem_acquire_iova(ctx, user address, len, kind, &kernel address,
// &device address): the fifth argument receives the kernel address, the
// sixth the device address. The device address is the user address itself
// (the engines work in the calling process's address space through its
// PASID) and is written on every success. Only when kind & 7 is non-zero
// and the fifth argument is not null is the range also shared into the
// kernel: it must lie inside the one mapping of the process that holds the
// user address, `len` bytes long, and that sharing is undone by
// media_mem_release_iova; kind 0, or a null fifth argument, maps nothing
// and needs no release. Result 0, or -1 (no context, no process memory or
// a null sixth argument, no mapping at the address, a range beyond its
// mapping, a failed share).
// media_mem_release_iova(ctx, len, unused, kernel address): the fourth
// argument is the kernel address the acquire wrote into its fifth; the
// third is not read (callers may pass the device address or 0).
void media_mem_free_(struct media_mem_file *mfile, u64 len, u64 iova, void *kva, const char *caller);
int media_mem_acquire_iova(struct media_mem_file *mfile, u64 uva, u64 len, u32 flag, void **kva, u64 *iova);
void media_mem_release_iova(struct media_mem_file *mfile, u64 len, u64 unused, void *kva);
int media_mem_region_check(u64 a, u64 b, u64 c);
int media_mem_check_sharepool(u64 uva, u32 size);
int media_kernel_mem_malloc(u64 len, u32 flag, void **kva);
void media_kernel_mem_free(void *kva);
int media_kernel_mem_map(struct media_mem_file *mfile, u64 len, void *kva, u64 *uva);
int media_kernel_mem_unmap(struct media_mem_file *mfile, u64 len, u64 uva);
int media_protect_mem_malloc_(struct media_mem_file *mfile, u64 len, u64 *iova, void **kva, u32 dev_id,
                              const char *caller);
void media_protect_mem_free_(struct media_mem_file *mfile, u64 len, u64 iova, void *kva, const char *caller);
void media_protect_mem_release_iova(struct media_mem_file *mfile);

int qm_kernel_mem_alloc(u32 size, u32 flags, void **mem);
int qm_kernel_mem_free(void *mem);
int qm_kernel_mem_make_share_u2k(u64 uva, u64 len, int pid, void **kva);
int qm_kernel_mem_make_share_k2u(void *kva, u64 len, int pid, int grp_id, u32 sp_flag, u64 *uva);
int qm_kernel_mem_make_unshare(u64 va, u64 len, int pid, int grp_id);

// The protected I/O window of a context: 16 blocks of 1 MiB per channel.
#define PROT_IOVA_BASE 0xFFFF000000000000ull
#define PROT_BLK_SIZE 0x100000ull
#define PROT_BLKS_PER_CHN 16u

// ---------------------------------------------------------------- memory zones
int cmpi_mmz_malloc_cached(const char *mmz_name, const char *buf_name, u64 *phys, void **kva, u64 len);
int cmpi_mmz_malloc_nocache(const char *mmz_name, const char *buf_name, u64 *phys, void **kva, u64 len);
u64 cmpi_mmz_malloc(const char *mmz_name, const char *buf_name, u64 len);
void cmpi_mmz_free(u64 phys);
int cmpi_mmz_acquire_uva(u64 len, void *kva, u64 *uva, u32 pid);
int cmpi_mmz_release_uva(u64 uva);
void cmpi_unmap(void);

// ---------------------------------------------------------------- profiling and registers
// A profile request as the profiling service hands it in (72 bytes); the
// engines' handlers read their fields from it.
struct dvpp_profile_record {
    u8 data[72];
};
typedef int (*dvpp_profile_func_t)(struct dvpp_profile_record rec);
void dvpp_profile_regist_profile_func(u32 index, dvpp_profile_func_t func);
void dvpp_profile_unregist_profile_func(u32 index);
int dvpp_jpegd_profile_func(struct dvpp_profile_record rec);
int dvpp_jpege_profile_func(struct dvpp_profile_record rec);
int dvpp_vpc_profile_func(struct dvpp_profile_record rec);
int dvpp_vdec_profile_func(struct dvpp_profile_record rec);
int dvpp_venc_profile_func(struct dvpp_profile_record rec);
u32 reg_rd(const volatile void *addr);
void reg_wr(volatile void *addr, u32 value);

// Destroying a video buffer pool (vb.h), as implemented: a pool with a
// block in use is never destroyed under its holders. A block is in use
// when any module counts it (a taken block, or a vb_user_add), whatever
// else marks it; in an empty pool a block whose buffer is with the user
// and that nobody counts is not in use. vb_destroy_pool (slot 1) and
// vb_destroy_pool_by_mmzname (slot 32) refuse such a pool with 0xA0018009
// (the latter skips it and still answers 0); vb_try_destroy_pool (slot 34)
// refuses it the same way unless the module parameter vb_force_exit is
// set; only the module's exit destroys pools whatever holds them. Block
// handles carry, beside their pool id, a value their id never gives out
// twice, so a handle kept past its pool's destruction is refused
// (0xFFFFFFFF, 0 or null answers) by every pool that reuses the id; an id
// serves pools until it has given out 2^20 values (a pool of n blocks takes
// n + 1: 102 pools of 10240 blocks), after which creation takes another
// free id, and refuses the pool with 0xA001800C when no free id has room
// left, until the module is loaded again. Only the first pool of an id has
// the handles pool id << 16 | block index; engines take pool ids from
// handles with vb_handle_to_pool_id and block indexes with
// vb_handle_to_blk_id, never by shifting the handle.
