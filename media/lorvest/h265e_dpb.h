// Decoded picture buffer of an H.265 channel and the video buffer pools its
// reconstruction pictures and motion-information blocks come from.
#ifndef MEDIA_LORVEST_H265E_DPB_H
#define MEDIA_LORVEST_H265E_DPB_H

#include <linux/types.h>

#include "h265e_slice_hdr.h"

struct media_mem_file;
struct media_chn;

#define H265E_POOL_NONE 0xFFFFFFFFu
#define H265E_RCN_POOLS 5u
#define H265E_DPB_FRAMES 32u
#define H265E_VB_UID 5u

// Frame layout of the channel's pictures (8 bit).
struct h265e_frm_size {
    u32 width, height;
    u32 luma_stride, chroma_stride;
    u32 luma_size, chroma_size;
    u32 reserved;
    u32 luma_hdr_size, chroma_hdr_size;
    u32 pic_size, info_size;
    u32 tmv_size, pme_size, pme_info_size;
};

struct h265e_dpb_ref_slot {
    u32 valid, long_term, selector, poc;
};

struct h265e_dpb_frm {
    u32 index;
    u32 pic_handle, pic_pool;
    u32 info_handle, info_pool;
    u32 width, height;
    u64 luma_addr, chroma_addr;
    u64 luma_hdr_addr, chroma_hdr_addr;
    u32 cmp_mode;
    u64 tmv_addr, pme_addr, pme_info_addr;
    u32 luma_stride, chroma_stride, reserved, chroma_hdr_size;
    u32 is_ref, is_long_term;
    u32 poc;
    u32 ref_num;  // NumPicTotalCurr of the picture
    struct h265e_dpb_ref_slot ref[2];
    u64 pic_addr, info_addr;  // the blocks' device addresses, for their release
};

struct h265e_dpb {
    struct h265e_dpb_frm frm[H265E_DPB_FRAMES];
    s32 cur;         // the picture being encoded, -1 none
    s32 ref0, ref1;  // its references, -1 none
    u32 capacity;    // frames the channel may hold
    u32 need;        // frames the reference structure needs
    u32 used, peak;
};

// The buffer-pool operations the DPB calls (module 1's export table and the
// system module's zone-name lookup).
struct h265e_vb_ops {
    int (*create)(u32 *pool_id, u32 blk_cnt, u64 blk_size, const char *mmz_name, const char *buf_name,
                  u32 remap_mode, struct media_mem_file *mfile, u32 dev_id);
    int (*destroy)(u32 pool_id);
    u32 (*get_blk)(u32 pool_id, u32 uid);
    u32 (*handle_to_pool_id)(u32 handle);
    u64 (*handle_to_phys)(u32 handle);
    u64 (*handle_to_blk_size)(u32 handle);
    int (*user_sub)(u32 pool_id, u64 phys, u32 uid);
    u32 (*mmz_name)(const struct media_chn *chn, const char **name);
};

// Fills `o` from the two export tables (either may be null: its operations
// stay null and every call that needs one fails cleanly).
void h265e_vb_ops_bind(struct h265e_vb_ops *o, void **vb_table, void **sys_table);

// The part of a channel the reference buffers and the DPB work on.
struct h265e_rcn_ctx {
    u32 chn_id;
    u32 vb_source;       // module parameter of the channel's device and VF
    u32 shared_rcn;      // reconstruction and reference share buffers: no picture block
    struct media_mem_file *mfile;
    u32 pic_pool[H265E_RCN_POOLS];
    u32 info_pool[H265E_RCN_POOLS];
    u32 max_pic_size, max_info_size;  // block sizes of the pools
    struct h265e_frm_size fs;         // the current picture's layout
    struct h265e_vb_ops vb;
    struct h265e_dpb dpb;
};

// Layout for fs->width and fs->height; a ratio outside 70..100 is only logged.
void h265e_get_frm_size_8bit(struct h265e_frm_size *fs, u32 frame_buf_ratio);

// Marks every pool none (a fresh channel).
void h265e_rcn_ctx_init(struct h265e_rcn_ctx *c);
u32 h265e_alloc_rcn_ref_pic_info_buf(struct h265e_rcn_ctx *c, u32 n);
u32 h265e_alloc_rcn_ref_pic_buf(struct h265e_rcn_ctx *c, u32 n);
// Pools for R + 1 frames; a failure leaves no pool of this call behind.
u32 h265e_init_rcn_ref_buf(struct h265e_rcn_ctx *c, u32 ref_num);
void h265e_free_rcn_ref_pic_info_buf(struct h265e_rcn_ctx *c, u32 first);
void h265e_free_rcn_ref_buf(struct h265e_rcn_ctx *c);
// Takes one block from the first pool that yields one; returns 0, or the
// handle 0xFFFFFFFF when none does.
u32 h265e_get_rcn_pic_vb(struct h265e_rcn_ctx *c, u32 *handle, u32 *pool, u64 *addr, u64 *size);
u32 h265e_get_rcn_info_vb(struct h265e_rcn_ctx *c, u32 *handle, u32 *pool, u64 *addr, u64 *size);
// Room for `ref_num` reference frames: grows the pools when needed.
// 0, 0xA00D800D (more than one frame beyond the capacity) or 0xA00D8009.
u32 h265e_dpb_fit_refs(struct h265e_rcn_ctx *c, u32 ref_num);

void h265e_dpb_init(struct h265e_rcn_ctx *c, u32 capacity);
int h265e_dpb_flush(struct h265e_rcn_ctx *c);
void h265e_dpb_generate_ref_list(struct h265e_rcn_ctx *c, const struct h265e_slice_hdr *h);
// 0, or nonzero with no block kept and the DPB unchanged.
int h265e_dpb_get_new_frm(struct h265e_rcn_ctx *c, u32 pic_kind, u32 num_pic_total_curr);
void h265e_dpb_insert_frm(struct h265e_rcn_ctx *c, u32 poc);
void h265e_dpb_unmark(struct h265e_rcn_ctx *c, const struct h265e_slice_hdr *h);
// Gives back the current picture's blocks (a frame that was not kept).
void h265e_dpb_drop_cur(struct h265e_rcn_ctx *c);
// Entries holding blocks.
u32 h265e_dpb_held(const struct h265e_rcn_ctx *c);

#endif
