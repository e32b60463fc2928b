// Sizes of the side buffers the encoder core uses per picture and per tile,
// and the split of the picture width into tiles.
#ifndef MEDIA_LORVEST_H265E_TILE_H
#define MEDIA_LORVEST_H265E_TILE_H

#include <linux/types.h>

// Tile layout of a channel: count (1 to 3) and widths in luma pixels.
struct h265e_tile_layout {
    u32 tile_num;
    u32 width[3];
};

// Stores the count and splits `pic_width`; a width too small for the count
// keeps the previous widths (logged).
void h265e_drv_tile_cal(struct h265e_tile_layout *t, u32 pic_width, u32 tile_num);

u32 h265e_drv_get_tmv_size(u32 w, u32 h);
u32 h265e_drv_get_pme_size(u32 w, u32 h);
u32 h265e_drv_get_pme_info_size(u32 w, u32 h);
u32 h265e_drv_get_cmp_header_size(u32 w, u32 h);
u32 h265e_drv_get_tile_rc_info_size(u32 size);
u32 h265e_drv_get_tile_tb_info_size(u32 size);
u32 h265e_drv_get_tile_bs_info_size(u32 size);
u32 h265e_drv_get_ppfd_size(void);
u32 h265e_drv_get_trans_size(void);
u32 h265e_drv_get_nbi_size(u32 size);
u32 h265e_drv_calc_y_header_size_with_cmp(u32 w, u32 h);
u32 h265e_drv_calc_c_header_size_with_cmp(u32 w, u32 h);
u32 h265e_drv_calc_cmp_size(void);

#endif
