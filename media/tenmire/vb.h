#pragma once
// Video buffer pools: pools of equal picture blocks carved out of one media
// allocation (or empty pools whose blocks take user buffers), reached by the
// engines through the 37-slot export table of module id 1.
#include <linux/types.h>

#include "tenmire.h"

typedef u32 vb_blk_handle;
#define VB_INVALID_HANDLE 0xFFFFFFFFu
#define VB_MAX_POOLS 4096u
#define VB_MAX_BLKS 10240u
#define VB_UID_MAX 23u
#define VB_UID_USER 12u
#define VB_COMM_POOL_MAX 16u
#define VB_POOL_OWNER_SELF (-2)

#define VB_ERR_ILLEGAL_PARAM QM_ERR_CODE(QM_ID_VB, 3)  // 0xA0018003
#define VB_ERR_UNEXIST QM_ERR_CODE(QM_ID_VB, 5)        // 0xA0018005
#define VB_ERR_NULL_PTR QM_ERR_CODE(QM_ID_VB, 6)       // 0xA0018006
#define VB_ERR_NOT_PERM QM_ERR_CODE(QM_ID_VB, 9)       // 0xA0018009
#define VB_ERR_NOMEM QM_ERR_CODE(QM_ID_VB, 12)         // 0xA001800C
#define VB_ERR_NOBUF QM_ERR_CODE(QM_ID_VB, 13)         // 0xA001800D
#define VB_ERR_NOTREADY QM_ERR_CODE(QM_ID_VB, 16)      // 0xA0018010
#define VB_ERR_BUSY QM_ERR_CODE(QM_ID_VB, 18)          // 0xA0018012
#define VB_ERR_SIZE_NOT_ENOUGH QM_ERR_CODE(QM_ID_VB, 19)  // 0xA0018013

struct vb_pool_info {
    u32 pool_id;
    u32 blk_cnt;
    u64 blk_size;
    u64 pool_size;
    u64 base;
    u64 base_kva;
};

struct vb_pool_status {
    u32 is_comm;
    u32 blk_cnt;
    u32 free_cnt;
    u32 user_held_cnt;
};

struct vb_pool_buf {
    u32 pool_id;
    u32 pad;
    u64 phys;
    u64 kva;
    u64 buf_handle;
};

struct vb_pool_request {
    u32 pool_id;
    u32 blk_cnt;
    u64 blk_size;
    u32 unused;
    u32 is_comm;
    u32 remap_mode;
    char mmz_name[32];
};

// Supplement record of a block: shared addresses of part 0, part 1, the
// uncached part, part 2 and part 3, then the kernel addresses in that order.
struct vb_supplement {
    u64 phys[5];
    u64 kva[5];
};
#define VB_SUPP_JPEG_DCF_SIZE 204u
#define VB_SUPP_PART1_SIZE 208u
#define VB_SUPP_PART2_SIZE 240u
#define VB_SUPP_DNG_SIZE 88u
#define VB_SUPP_LOWDELAY_SIZE 80u
#define VB_SUPP_CAPABILITY 11u

// Slot order of vb_export_funcs.
enum vb_export_slot {
    VB_CREATE_POOL,
    VB_DESTROY_POOL,
    VB_GET_BLK_BY_POOL_ID,
    VB_GET_BLK_BY_SIZE,
    VB_GET_BLK_BY_SIZE_AND_MODULE,
    VB_GET_BLK_BY_SIZE_AND_POOL_ID,
    VB_GET_POOL_ID,
    VB_GET_POOL_INFO,
    VB_PUT_BLK,
    VB_PHY_TO_HANDLE,
    VB_PHY_TO_HANDLE_WITH_ID,
    VB_HANDLE_TO_POOL_ID,
    VB_HANDLE_TO_BLK_ID,
    VB_HANDLE_TO_KERN,
    VB_HANDLE_TO_PHYS,
    VB_HANDLE_TO_BLK_SIZE,
    VB_USER_ADD,
    VB_USER_SUB,
    VB_INQUIRE_USER_CNT,
    VB_INQUIRE_ONE_USER_CNT,
    VB_INQUIRE_TOTAL_USER_CNT,
    VB_INQUIRE_BLK_CNT,
    VB_IS_BLK_VALID,
    VB_IS_POOL_ID_VALID,
    VB_INQUIRE_POOL,
    VB_INQUIRE_POOL_USER_CNT,
    VB_HANDLE_TO_SUPPLEMENT,
    VB_IS_SUPPLEMENT_SUPPORT,
    VB_COPY_SUPPLEMENT,
    VB_COPY_SUPPLEMENT_WITH_ID,
    VB_HANDLE_TO_BUF_HANDLE,
    VB_GET_BUF_HANDLE,
    VB_DESTROY_POOL_BY_MMZNAME,
    VB_CREATE_EMPTY_POOL,
    VB_TRY_DESTROY_POOL,
    VB_SET_POOL_BUF,
    VB_GET_POOL_BUF,
    VB_EXPORT_SLOTS
};

int vb_create_pool(u32 *pool_id, u32 blk_cnt, u64 blk_size, const char *mmz_name, const char *buf_name,
                   u32 remap_mode, struct media_mem_file *mfile, u32 dev_id);
// Refused (0xA0018009) while a block is in use: see the rule in tenmire.h.
int vb_destroy_pool(u32 pool_id);
vb_blk_handle vb_get_blk_by_pool_id(u32 pool_id, u32 uid);
vb_blk_handle vb_get_blk_by_size(u64 size, u32 uid, const char *mmz_name);
vb_blk_handle vb_get_blk_by_size_and_module(u64 size, u32 uid, const char *mmz_name);
vb_blk_handle vb_get_blk_by_size_and_pool_id(u32 pool_id, u64 size, u32 uid);
int vb_get_pool_id(u64 size, u32 *pool_id, const char *mmz_name, u32 uid);
int vb_get_pool_info(struct vb_pool_info *info);
int vb_put_blk(u32 pool_id, u64 phys);
vb_blk_handle vb_phy_to_handle(u64 phys);
vb_blk_handle vb_phy_to_handle_with_id(u32 pool_id, u64 phys);
u32 vb_handle_to_pool_id(vb_blk_handle handle);
u32 vb_handle_to_blk_id(vb_blk_handle handle);
u64 vb_handle_to_kern(vb_blk_handle handle);
u64 vb_handle_to_phys(vb_blk_handle handle);
u64 vb_handle_to_blk_size(vb_blk_handle handle);
int vb_user_add(u32 pool_id, u64 phys, u32 uid);
int vb_user_sub(u32 pool_id, u64 phys, u32 uid);
int vb_inquire_user_cnt(vb_blk_handle handle);
int vb_inquire_one_user_cnt(vb_blk_handle handle, u32 uid);
int vb_inquire_total_user_cnt(vb_blk_handle handle);
int vb_inquire_blk_cnt(u32 uid, u32 comm_only);
int vb_is_blk_valid(u32 pool_id, u64 phys);
int vb_is_pool_id_valid(u32 pool_id);
int vb_inquire_pool(u32 pool_id, struct vb_pool_status *status);
int vb_inquire_pool_user_cnt(u32 pool_id, u32 uid, u32 *cnt);
// The supplement record inside the block record. It stays valid only while
// the caller holds a use count on the block (the pool cannot be destroyed by
// the request path meanwhile); a pool destroyed directly frees it.
struct vb_supplement *vb_handle_to_supplement(vb_blk_handle handle);
int vb_is_supplement_support(u32 mask);
void vb_copy_supplement(void *dst_pic, const void *src_pic);
void vb_copy_supplement_with_id(u32 dst_pool, void *dst_pic, u32 src_pool, const void *src_pic);
u64 vb_handle_to_buf_handle(vb_blk_handle handle);
int vb_get_buf_handle(u32 pool_id, u64 phys, u64 *buf_handle);
int vb_destroy_pool_by_mmzname(const char *mmz_name, u32 len);
int vb_create_empty_pool(struct vb_pool_request *req);
int vb_try_destroy_pool(u32 *pool_id);
int vb_set_pool_buf(struct vb_pool_buf *buf);
int vb_get_pool_buf(struct vb_pool_buf *buf);

// Module-internal (the module entry).
int vb_init(void);
int vb_exit(void);
