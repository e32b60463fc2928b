// Reference structure of an H.265 channel: plain IPPP or the two-layer
// skip-reference structure, the per-picture reference decision that fills
// the slice header's reference sets, unmark list and extension byte, and
// the picture classes rate control and the register layer read.
#ifndef MEDIA_LORVEST_H265E_REF_H
#define MEDIA_LORVEST_H265E_REF_H

#include <linux/types.h>

#include "h265e_slice_hdr.h"

// Reference parameters as the user sets them (12 bytes).
struct h265e_ref_param {
    u32 base;
    u32 enhance;
    u32 enable_pred;
};

struct h265e_ref_state {
    u32 base, period, enable_pred;
    u32 b, e;  // base pictures since the group start; position in the step
    u32 pic_class;
    u32 saved_b, saved_e;
};

// Picture classes.
enum {
    H265E_CLASS_GROUP_START = 2,
    H265E_CLASS_BASE = 3,
    H265E_CLASS_ENHANCE = 4,
    H265E_CLASS_ENHANCE_LAST = 5,
};

// Extension byte bits.
#define H265E_EXT_RELEASE_PREV 2u
#define H265E_EXT_RELEASE_LT 4u
#define H265E_EXT_RELEASE_SELF 8u

// What the decision reads of the channel.
struct h265e_ref_input {
    u32 poc;          // current POC
    u32 gop_mode;
    u32 refresh;      // intra-refresh start, or picture kind 12
    u32 after_copy;   // the previous output picture was a stream copy
};

u32 h265e_get_ref_frm_num(const struct h265e_ref_param *p, u32 gop_mode, u32 sp_interval);
void h265e_ref_init(struct h265e_ref_state *s, const struct h265e_ref_param *p);
void h265e_backup_ref(struct h265e_ref_state *s);
// Returns 0, or -1 for a GOP mode without reference decisions (logged; the
// reference fields keep their values).
int h265e_set_slice_header_ref_param(struct h265e_ref_state *s, const struct h265e_ref_input *in,
                                     struct h265e_slice_hdr *h);
// The class of the next picture; `since_idr` pictures were coded since the IDR.
u32 h265e_get_slice_type(const struct h265e_ref_state *s, u32 since_idr);

#endif
