// Reference decisions of an H.265 channel and its picture classes.
#include "h265e_ref.h"

#include "tenmire.h"

#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

// A pure lookup with results from 1 to 3. The result 1 needs mode 0, prediction on, base 1 and
// enhance below 2; enhance 2 already gives 2.
u32 h265e_get_ref_frm_num(const struct h265e_ref_param *p, u32 gop_mode, u32 sp_interval)
{
    u32 base = p->base, enh = p->enhance;
    bool pred = p->enable_pred != 0;
    switch (gop_mode) {
    case 0:
        return pred && base == 1 ? (enh < 2 ? 1 : 2) : 2;
    case 1:
        if (sp_interval == 0 && pred) {
            if (base == 0)
                return 2;
            if (base == 1)
                return enh < 3 ? 2 : 3;
            return enh < 2 ? 2 : 3;
        }
        if (!pred && base != 0)
            return enh < 2 ? 2 : 3;
        return 2;
    case 2:
    case 3:
        if (pred && base == 1)
            return enh < 2 ? 2 : 3;
        if (pred && base == 2)
            return enh == 0 ? 2 : 3;
        return 3;
    default:
        if (gop_mode == 4 && pred && base < 3)
            return enh < 4 ? 2 : 3;
        return 3;
    }
}

// A step is one base picture and its enhance pictures, hence the period of enhance + 1.
void h265e_ref_init(struct h265e_ref_state *s, const struct h265e_ref_param *p)
{
    s->base = p->base;
    s->period = p->enhance + 1;
    s->enable_pred = p->enable_pred;
    s->b = s->e = 0;
    s->pic_class = 0;
    s->saved_b = s->saved_e = 0;
}

// Puts back the counters saved by the last reference decision, so the same picture can be decided
// again without advancing twice. The picture class is not restored.
void h265e_backup_ref(struct h265e_ref_state *s)
{
    s->b = s->saved_b;
    s->e = s->saved_e;
}

// A negative POC argument means no such reference.
static void set_refs(struct h265e_slice_hdr *h, int neg_poc, int lt_poc, u32 lt_used)
{
    h->num_negative_pics = 0;
    h->num_long_term_pics = 0;
    if (neg_poc >= 0) {
        h->negative_poc[0] = (u32)neg_poc;
        h->used_s0[0] = 1;
        h->num_negative_pics = 1;
    }
    if (lt_poc >= 0) {
        h->long_term_poc[0] = (u32)lt_poc;
        h->used_lt[0] = lt_used;
        h->num_long_term_pics = 1;
    }
}

static void unmark(struct h265e_slice_hdr *h, u32 poc)
{
    if (h->unmark_cnt < 4)
        h->unmark_poc[h->unmark_cnt++] = poc;
}

int h265e_set_slice_header_ref_param(struct h265e_ref_state *s, const struct h265e_ref_input *in,
                                     struct h265e_slice_hdr *h)
{
    h->saved_unmark_cnt = h->unmark_cnt;
    for (u32 i = 0; i < 4; i++)
        h->saved_unmark_poc[i] = h->unmark_poc[i];
    h->extension_byte = 0;
    if (in->gop_mode != 0) {
        H265E_LOG(3, "GopType :%u,Not Support Type\n", in->gop_mode);
        return -1;
    }
    h->num_positive_pics = 0;
    h->unmark_cnt = 0;
    u32 poc = in->poc;
    if (s->enable_pred == 1 && s->period == 1 && s->base == 1) {
        // Plain IPPP: the last picture actually coded.
        u32 p = poc - (in->after_copy ? 1 : 0);
        // A stream copy used up a POC, so the reference lies one further back: at POC 8 it is 7,
        // or 6 after a copy.
        set_refs(h, (int)(p - 1), -1, 0);
        s->pic_class = H265E_CLASS_GROUP_START;
        unmark(h, p - 1);
        h->extension_byte = H265E_EXT_RELEASE_PREV;
        h265e_get_active_ref_num(h);
        return 0;
    }
    // Saved before the increment, for h265e_backup_ref. With base 2, enhance 2, prediction on and
    // an IDR at 0, pictures 1 and 2 are enhance, 3 is a base picture referring to 0, 4 and 5 are
    // enhance, and 6 refers to 0, releases it and starts the next group.
    s->saved_b = s->b;
    s->saved_e = s->e;
    if (++s->e >= s->period) {
        s->b++;
        s->e = 0;
    }
    u32 g = s->period * s->b, i = s->e + g;
    // A refresh refers to the group's anchor alone, then releases it and becomes the new anchor,
    // so both counters restart.
    if (in->refresh) {
        set_refs(h, -1, (int)(poc - i), 1);
        s->pic_class = H265E_CLASS_GROUP_START;
        unmark(h, poc - i);
        h->extension_byte = H265E_EXT_RELEASE_LT;
        s->b = s->e = 0;
    } else if (s->e != 0) {
        if (s->b == 0 && s->e == 1) {
            set_refs(h, -1, (int)(poc - 1), 1);
        } else {
            set_refs(h, (int)(poc - 1), (int)(poc - i), 0);
            unmark(h, poc - 1);
            h->extension_byte = H265E_EXT_RELEASE_PREV;
        }
        s->pic_class = H265E_CLASS_ENHANCE;
    } else {
        set_refs(h, -1, (int)(poc - g), 1);
        if (s->enable_pred == 1 && s->b == s->base) {
            s->pic_class = H265E_CLASS_GROUP_START;
            unmark(h, poc - g);
            h->extension_byte = H265E_EXT_RELEASE_LT;
        } else {
            s->pic_class = H265E_CLASS_BASE;
        }
    }
    // No later picture refers to the last enhance picture of a step, so it releases itself. With
    // the previous picture that makes at most two unmark entries.
    if (s->pic_class == H265E_CLASS_ENHANCE && s->e + 1 == s->period) {
        s->pic_class = H265E_CLASS_ENHANCE_LAST;
        unmark(h, poc);
        h->extension_byte |= H265E_EXT_RELEASE_SELF;
    }
    if (s->enable_pred == 1 && s->pic_class == H265E_CLASS_GROUP_START)
        s->b = 0;
    h265e_get_active_ref_num(h);
    return 0;
}

// Looks ahead from the current counters without changing them: when the step is full, the next
// picture is a base picture or a group start.
u32 h265e_get_slice_type(const struct h265e_ref_state *s, u32 since_idr)
{
    if (since_idr == 0)
        return 0;
    if (s->enable_pred == 1 && s->period == 1 && s->base == 1)
        return H265E_CLASS_GROUP_START;
    if (s->e + 1 == s->period)
        return s->b + 1 == s->base ? H265E_CLASS_GROUP_START : H265E_CLASS_BASE;
    return H265E_CLASS_ENHANCE;
}
