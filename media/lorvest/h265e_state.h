// Encoding state of an H.265 channel: the per-frame counters and flags the
// frame path keeps, and the intra-refresh windows of its tiles.
#ifndef MEDIA_LORVEST_H265E_STATE_H
#define MEDIA_LORVEST_H265E_STATE_H

#include <linux/types.h>

#include "h265e_tile.h"

// The channel's intra-refresh parameters (16 bytes as the user sets them).
struct h265e_intra_refresh {
    u32 refresh_enable;
    u32 intra_refresh_mode;  // 1 column refresh, 0 row refresh
    u32 refresh_num;         // rows or columns refreshed per picture
    u32 req_i_qp;
};

// A tile's row-refresh window (units of 64 samples).
struct h265e_ir_window {
    u32 start, span, width, area, width2;
};

struct h265e_ir_column {
    u32 start, count, width, mode;
};

struct h265e_enc_state {
    u32 chn_id;
    // Frame counters.
    u32 enc_start_cnt, enc_succeed_cnt, lost_cnt, disc_cnt, pskip_cnt;
    u32 recode_cnt, recode_mark, max_recode_cnt, start_fail_cnt, stream_cnt;
    u32 since_idr;
    u32 frm_ok_cnt;  // frames kept since creation or the last GOP-mode change
    u32 pic_kind;
    u32 last_enc_result;  // 0 kept, 1 discarded, 2 encode again, 3 none yet
    u32 last_free_len;
    u64 last_sei_addr;
    u32 prev_pskip_frm, pskip_frm, gop_restart, result;
    // Ready flags.
    u32 last_frm_fit, last_frm_done, stream_ready, param_ready;
    u32 refresh_pending;
    u32 bit_depth_sel;
    struct h265e_intra_refresh ir;       // the channel's parameters
    struct h265e_intra_refresh ir_work;  // the copy the frame path uses
    struct h265e_ir_window win[3];
    struct h265e_ir_column column;
};

// What the state is set up from.
struct h265e_state_input {
    u32 chn_id;
    u32 req_i_qp;
    u32 width, height;
    const struct h265e_tile_layout *tiles;
    u32 ring_free;  // free space of the current stream ring
    int chip_type;  // 0 when the system module is missing
};

void h265e_init_ctx(struct h265e_enc_state *s, const struct h265e_state_input *in);
void h265e_init_intra_refresh_info(struct h265e_enc_state *s, const struct h265e_state_input *in);
// Marks a frame record started (its first word).
void h265e_enable_venc(u32 *frame_record);

#endif
