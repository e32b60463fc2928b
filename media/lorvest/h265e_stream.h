// Stream packs of an H.265 channel: the fetch of the NAL records of a
// frame from the channel's rings as 144-byte packs (software records by
// their head, slices by the head the core's registers give), the merged
// pack of parameter sets, SEI and first slice, the pack of a failed frame,
// the release that frees ring space, and the room check for the next frame.
#ifndef MEDIA_LORVEST_H265E_STREAM_H
#define MEDIA_LORVEST_H265E_STREAM_H

#include <linux/types.h>

#include "h265e_bits.h"
#include "h265e_param_set.h"

struct h265e_pack_info {
    u32 pack_type, pack_offset, pack_length;
};

// The pack record handed to the channel layer (a wire format: the same
// 144 bytes as the other encoders' packs).
struct h265e_stream_pack {
    u64 phys_addr;
    u64 addr;
    u32 len;
    u32 reserved0;
    u64 pts;
    u32 is_frame_end;
    u32 data_type;
    u32 pack_offset;
    u32 pack_info_num;
    struct h265e_pack_info pack_info[6];
    u8 reserved1[24];
};
static_assert(sizeof(struct h265e_stream_pack) == 144, "a wire format");
static_assert(__builtin_offsetof(struct h265e_stream_pack, pack_info) == 48, "a wire format");

// The stream part of a channel.
// What the fetch reads of the core's registers for one frame: the length
// and description of each slice, the channel word, the time stamp and the
// input addresses, and the rings the frame used.
#define H265E_HEAD_FRAMES 200u
#define H265E_HEAD_SLICES 16u
struct h265e_frame_heads {
    u32 len[H265E_HEAD_SLICES];   // 0x3850
    u32 info[H265E_HEAD_SLICES];  // 0x3890
    u32 chn_word;                 // 0x554
    u32 pts_lo, pts_hi;           // 0x4DC, 0x4E0
    u32 in_lo, in_hi;             // 0x4E4, 0x4E8
    u32 tile_num;
};

struct h265e_stream_ctx {
    s32 chn_id;  // device * 256 + channel
    struct valg_crcl_buf *ring[3];
    u32 stream_buf_num;  // rings allocated
    u32 tile_num;        // rings in use for the current frame
    u32 rd_ring_idx;
    u32 tail_skip_len;
    u64 tail_skip_addr;
    u32 slice_idx;
    u32 soft_cnt[3];  // software records of the frame in each ring not yet fetched
    u32 stream_cnt, rls_stream_cnt, max_stream_cnt;
    u32 last_free_len, last_frm_fit;
    u32 width, height;
    u32 stream_bytes;    // word 0 of the stream information
    u32 one_stream_buf;  // module parameter: parameter sets merged with the first slice
    const struct h265e_header_cache *cache;
    // The register snapshot of the core that coded the frame (word i holds
    // the register at byte offset 4 i); words past `reg_words` read 0.
    const u32 *regs;
    u32 reg_words;
    // The slice heads of every frame committed and not yet fetched, oldest
    // first: a frame's packs are read with its own heads however many
    // frames were coded after it. With none kept, `regs` serves.
    struct h265e_frame_heads heads[H265E_HEAD_FRAMES];
    u32 heads_rd, heads_wr;  // running counts
};

// Keeps the heads of the frame just committed from `regs` (under the
// channel lock). -1 when H265E_HEAD_FRAMES frames are waiting already.
int h265e_stream_keep_heads(struct h265e_stream_ctx *c);
// Forgets every kept frame's heads (the rings were emptied).
void h265e_stream_clear_heads(struct h265e_stream_ctx *c);

// The head of the current slice from the core's registers.
void h265e_drv_get_nal_header(struct h265e_stream_ctx *c, struct h265e_nal_info *head);
void h265e_drv_get_input_addr(struct h265e_stream_ctx *c, u64 *lo, u64 *hi);
u32 h265e_drv_get_pack_offset(u32 nal_type);

// The channel lock is the caller's (the slot wrappers take it).
u32 h265e_stream_get(struct h265e_stream_ctx *c, struct h265e_stream_pack *pack, const u32 *extra_byte,
                     u64 *src_addr);
u32 h265e_stream_set_err_pack(struct h265e_stream_ctx *c, struct h265e_stream_pack *pack, u64 *src_addr);
u32 h265e_stream_put(struct h265e_stream_ctx *c, const struct h265e_stream_pack *pack);
// 1 when ring 0 has room for the next frame, else 0.
u32 h265e_stream_buf_stat(struct h265e_stream_ctx *c);

#endif
