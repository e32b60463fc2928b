// The slice-header patch that turns a copy of a coded picture's slice into
// the next picture's: POC LSB + 1 and short_term_ref_pic_set_idx 1, done in
// place on the escaped bytes.
#ifndef MEDIA_LORVEST_H265E_PATCH_H
#define MEDIA_LORVEST_H265E_PATCH_H

#include <linux/types.h>

// The first bit after slice_pic_order_cnt_lsb, counted from the first bit
// after the NAL unit header, for a first slice (no address) or another.
u32 h265e_poc_end_bit(u32 width, u32 height, u32 addr_flag);
// Whether the unit at p (len bytes, start code first) can take the patch:
// a TRAIL_R slice, no emulation-prevention byte up to the patched bits, no
// start-code prefix made by the patch.
bool h265e_slice_patchable(const u8 *p, u32 len, u32 end_bit);
// Patches the unit at p (start code first).
void h265e_slice_patch(u8 *p, u32 end_bit);

#endif
