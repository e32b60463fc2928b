// Encoding state of an H.265 channel and its intra-refresh windows.
#include "h265e_state.h"

#include <linux/string.h>

// Resets a channel's encoding state and derives its intra-refresh windows in units of 64 samples,
// rounded up. h265e_init_ctx fills the ir parameters first, because h265e_init_intra_refresh_info
// copies them to ir_work and sizes the windows from them.
static u32 units(u32 v) { return (v + 63) / 64; }

void h265e_init_ctx(struct h265e_enc_state *s, const struct h265e_state_input *in)
{
    // Everything restarts but the count of kept frames, which only a
    // GOP-mode change clears (it decides whether an IDR stays one).
    u32 frm_ok = s->frm_ok_cnt;
    memset(s, 0, sizeof(*s));
    s->frm_ok_cnt = frm_ok;
    s->chn_id = in->chn_id;
    s->pic_kind = 4;
    s->last_enc_result = 3;
    s->last_free_len = in->ring_free;
    s->last_frm_fit = s->last_frm_done = s->stream_ready = s->param_ready = 1;
    s->ir.refresh_enable = 0;
    s->ir.intra_refresh_mode = 0;
    // This is about a quarter of the 64-sample rows: height 1080 gives 1143 >> 8 = 4 of 17 rows.
    // Heights below 193 give 0.
    s->ir.refresh_num = (in->height + 63) >> 8;
    s->ir.req_i_qp = in->req_i_qp;
    h265e_init_intra_refresh_info(s, in);
    s->bit_depth_sel = 0;
}

void h265e_init_intra_refresh_info(struct h265e_enc_state *s, const struct h265e_state_input *in)
{
    s->ir_work.intra_refresh_mode = s->ir.intra_refresh_mode;
    s->ir_work.refresh_num = s->ir.refresh_num;
    s->ir_work.req_i_qp = s->ir.req_i_qp;
    u32 n = s->ir.refresh_num, rows = units(in->height);
    // Column mode sets only the column window and leaves win[] as it was.
    if (s->ir.intra_refresh_mode == 1) {
        s->column = {0, n, units(in->width), 1};
        return;
    }
    for (u32 t = 0; t < 3; t++) {
        struct h265e_ir_window *w = &s->win[t];
        if (in->chip_type == 5 || in->chip_type == 6) {
            w->start = 0;
            w->span = n;
            w->width = rows;
            w->width2 = 1;
        } else {
            // Here the span counts blocks, not rows: 1920x1080 without a tile layout and with n =
            // 4 gives tile 0 30 columns, area 510 and span 120, and the other tiles zeros.
            u32 cols = units(in->tiles ? in->tiles->width[t] : (t == 0 ? in->width : 0));
            w->start = 0;
            w->width = w->width2 = cols;
            w->area = cols * rows;
            w->span = n * cols;
        }
    }
}

void h265e_enable_venc(u32 *frame_record) { frame_record[0] = 1; }
