// Side-buffer sizes and the tile split of an H.265 channel. A coding tree
// unit is 64 x 64; the core keeps no compressed references, so the
// compression sizes are 0.
#include "h265e_tile.h"

#include "tenmire.h"

// Splits a picture width into tile columns cut at multiples of 128 pixels, and sizes side buffers
// by rounding dimensions up to whole blocks. Nothing is kept between calls; the layout lives in
// the caller's struct.
#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

void h265e_drv_tile_cal(struct h265e_tile_layout *t, u32 w, u32 n)
{
    // Entries of `width` past the count keep old values, so readers must go by `tile_num`.
    t->tile_num = n;
    if (n == 1) {
        t->width[0] = w;
    } else if (n == 2) {
        if (w < 512) {
            H265E_LOG(3, "when encode 2 tile, pic_width should not less than 512");
            return;
        }
        // Half the width, rounded down to 128; the last tile takes the remainder: 1920 gives 896
        // and 1024.
        t->width[0] = (w >> 8) * 128;
        t->width[1] = w - t->width[0];
    } else if (n == 3) {
        if (w < 768) {
            H265E_LOG(3, "when encode 3 tile,pic_width should not less than 768");
            return;
        }
        u32 cols = w >> 7, a = (cols / 3) * 128;
        t->width[0] = a;
        // The middle tile absorbs one spare 128-pixel column: 2048 has 16 columns, giving 640,
        // 768, 640.
        t->width[1] = a + (cols % 3 != 0 ? 128 : 0);
        t->width[2] = w - t->width[0] - t->width[1];
    }
}

u32 h265e_drv_get_tmv_size(u32 w, u32 h) { return (((h + 63) >> 6) * 128) * ((w + 63) >> 6); }
u32 h265e_drv_get_pme_size(u32 w, u32 h) { return (((w + 63) >> 6) * 16) * (((h + 63) >> 6) * 16); }
u32 h265e_drv_get_pme_info_size(u32 w, u32 h) { return ((w + 127) >> 7) * ((h + 255) >> 8) * 32; }
// Width in 64-pixel units, rounded up to even: 320 counts as 6, not 5.
u32 h265e_drv_get_cmp_header_size(u32 w, u32 h) { return (((w + 127) >> 6) & ~1u) * (((h + 63) >> 6) * 32); }
// 32 bytes per unit, padded to 64: 1080 gives 17 units, 544 bytes, hence 576.
u32 h265e_drv_get_tile_rc_info_size(u32 size) { return ((((size + 63) >> 6) * 32) + 63) & ~63u; }
u32 h265e_drv_get_tile_tb_info_size(u32 size) { return ((size + 63) >> 6) * 768; }
u32 h265e_drv_get_tile_bs_info_size(u32 size) { return ((size + 63) >> 6) * 128; }
u32 h265e_drv_get_ppfd_size(void) { return 4096; }
u32 h265e_drv_get_trans_size(void) { return 0; }
u32 h265e_drv_get_nbi_size(u32) { return 0; }
u32 h265e_drv_calc_y_header_size_with_cmp(u32, u32) { return 0; }
u32 h265e_drv_calc_c_header_size_with_cmp(u32, u32) { return 0; }
u32 h265e_drv_calc_cmp_size(void) { return 0; }
