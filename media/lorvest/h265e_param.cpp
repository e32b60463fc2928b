// The channel's coding-parameter records the application sets and reads
// through the encoder channel layer: slice split, stream copy, VUI,
// reference parameters, unique id, intra refresh, scene mode, channel
// parameters (colour to grey) and CU prediction costs. Setters copy under
// the channel lock so the frame path sees the old or the new record whole;
// getters take no lock.
#include <linux/string.h>

#include "h265e_chn.h"
#include "pessarn.h"

// Checks, stores and hands back per-channel coding records. A call that works on a channel first
// resolves it through chn_rec, or h265e_chn_get where there is no pointer to test; plain records
// then go through set_locked and get_plain, while records with range checks or side effects have
// their own setter. A change is signalled by bumping either the channel's unique index (slice
// split, stream copy) or param_change_cnt (VUI, reference parameters, intra refresh). Where a
// change calls for an IDR picture, the deciding state is read under the lock and request_idr runs
// after the unlock, because it enters the rate-control module.
#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

#define H265E_ERR_NOT_READY_RC H265E_ERR(0x10)  // 0xA00D8010

// The channel of an index with a record pointer: checks in the common order.
static struct h265e_chn *chn_rec(s32 chn, const void *rec, u32 *ret)
{
    // The index is judged before the pointer, so a bad channel with a null record reports the
    // channel's error. Callers read *ret only when NULL comes back.
    struct h265e_chn *c = h265e_chn_get(chn, ret);
    if (!c)
        return NULL;
    if (!rec) {
        H265E_LOG(3, "NULL pointer occur!\n");
        *ret = H265E_ERR_NULL_PTR;
        return NULL;
    }
    return c;
}

// field maps a channel to its record of type T, so one body serves several records. after, when
// given, runs with the lock still held, so its side effect appears together with the new record.
// The copy is a plain memcpy, so in must already be in kernel memory.
template <typename T>
static u32 set_locked(s32 chn, const T *in, T *(*field)(struct h265e_chn *), void (*after)(struct h265e_chn *))
{
    u32 r;
    struct h265e_chn *c = chn_rec(chn, in, &r);
    if (!c)
        return r;
    unsigned long flags;
    // Interrupts stay off while the lock is held; otherwise a handler on this CPU that wanted the
    // same lock would spin forever.
    spin_lock_irqsave(&c->lock, flags);
    memcpy(field(c), in, sizeof(T));
    if (after)
        after(c);
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

// Counterpart of set_locked: out is written on success only and keeps its old content when the
// channel or the pointer is refused.
template <typename T>
static u32 get_plain(s32 chn, T *out, T *(*field)(struct h265e_chn *))
{
    u32 r;
    struct h265e_chn *c = chn_rec(chn, out, &r);
    if (!c)
        return r;
    // Under the lock as well, so a get beside a set reads one record whole.
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    memcpy(out, field(c), sizeof(T));
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

// Asks rate control for an IDR frame (after a change intra refresh cannot
// carry over).
static u32 request_idr(s32 chn)
{
    // The function table is looked up on each call. A missing table or an empty slot gives
    // H265E_ERR_NOT_READY_RC, a code h265e_set_vui tells apart from a failure of the request
    // itself.
    void **rc = (void **)cmpi_get_module_func_by_id(QM_ID_RC);
    if (!rc || !rc[RC_SLOT_REQUEST_IDR]) {
        H265E_LOG(3, "rc requiring idr function not found\n");
        return H265E_ERR_NOT_READY_RC;
    }
    // The slot is an untyped pointer, so this cast has to match the signature of the function
    // registered there; the compiler cannot check it.
    u32 r = ((u32(*)(u32, u32))rc[RC_SLOT_REQUEST_IDR])((u32)chn, 1);
    if (r != 0)
        H265E_LOG(4, "rc requiring idr failed \n");
    return r;
}

// ---------------------------------------------------------------- slice split
u32 h265e_split_slices(const struct h265e_slice_split *sp, u32 pic_height)
{
    // Both divisions round up: 720 lines make (720 + 63) / 64 = 12 CTU rows, and 5 rows per slice
    // give (12 + 4) / 5 = 3 slices, the last one shorter. Anything but an enabled split by rows
    // counts as one slice, which also keeps a zero split_size out of the division.
    u32 rows = (pic_height + 63) / 64;
    if (sp->split_enable != 1 || sp->split_mode != 1 || sp->split_size == 0 || rows == 0)
        return 1;
    return (rows + sp->split_size - 1) / sp->split_size;
}

// Sorts a request into three outcomes: malformed (H265E_ERR_ILLEGAL_PARAM), well formed but beyond
// the cores (H265E_ERR_NOT_SUPPORT), or stored. The checks run under the lock because they depend
// on the channel's picture size.
u32 h265e_set_slice_split(s32 chn, const struct h265e_slice_split *in)
{
    u32 r;
    struct h265e_chn *c = chn_rec(chn, in, &r);
    if (!c)
        return r;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    bool bad = false, bytes = false;
    u32 several = 0;  // the picture's CTU rows when the split gives slices the cores cannot code
    if (in->split_enable > 1) {
        H265E_LOG(3, "split_enable is err, should be TRUE or FALSE");
        bad = true;
    } else if (in->slice_output_en != 0) {
        H265E_LOG(3, "slice_output_en should be FALSE.\n");
        bad = true;
    } else if (in->split_enable == 1) {
        // lo is the row count divided by 16, rounded up, so a split inside [lo, rows] never gives
        // more than 16 slices. For 2160 lines rows is 34 and lo is 3; of that range only 17 (two
        // slices) and 34 (one slice) pass the divisor test below.
        u32 rows = (c->attr.pic_height + 63) / 64, lo = (rows + 15) / 16;
        if (in->split_mode == 0) {
            bytes = true;
        } else if (in->split_mode != 1) {
            H265E_LOG(3, "split_mode only support 1\n");
            bad = true;
        } else if (in->split_size < lo || in->split_size > rows) {
            H265E_LOG(3, "set slice split_size %u out [%u, %u]\n", in->split_size, lo, rows);
            bad = true;
        } else if (in->split_size < rows &&
                   (rows % in->split_size != 0 || c->attr.pic_width <= 128 || rows / in->split_size > 15)) {
            // The row count doubles as the flag and as the number logged after the unlock, when
            // the channel's attributes may no longer be read. With 16 rows a split_size of 1 is in
            // range yet ends here, since it would make 16 slices.
            several = rows;
        }
    }
    // Tested even when a split by bytes or an uncodable row split was noted above, so a record
    // with non-zero reserved words is reported as illegal rather than as unsupported.
    if (!bad && (in->rsv[0] != 0 || in->rsv[1] != 0)) {
        H265E_LOG(3, "reserved should both be 0.\n");
        bad = true;
    }
    if (bad) {
        spin_unlock_irqrestore(&c->lock, flags);
        H265E_LOG(3, "user slice split cfg is invalid \n");
        return H265E_ERR_ILLEGAL_PARAM;
    }
    // The cores split a picture by CTU rows into slices of equal whole rows
    // (the split divides the picture's CTU rows) when it is wider than two
    // CTUs, into at most 15 slices (or code it as one slice): a split by
    // bytes, into slices of unequal rows, or of another picture, would fail
    // every frame, so it is refused here and nothing is stored.
    if (bytes || several) {
        spin_unlock_irqrestore(&c->lock, flags);
        // chn packs device and channel as device * 256 + channel: index 259 is logged as device 1,
        // channel 3.
        if (bytes)
            H265E_LOG(3, "device %d chnl %d: slice split by bytes is not supported\n", chn / 256, chn % 256);
        else
            H265E_LOG(3,
                      "device %d chnl %d: slices of %u of %u CTU rows are not supported, only slices of rows that "
                      "divide the picture's rows, at most 15, in pictures wider than 128, or one slice per picture\n",
                      chn / 256, chn % 256, in->split_size, several);
        return H265E_ERR_NOT_SUPPORT;
    }
    c->slice_split = *in;
    g_h265e_chn_unique_idx[chn]++;
    // Another slice count starts with an IDR picture, asked for here.
    bool idr = h265e_split_slices(in, c->attr.pic_height) !=
               h265e_split_slices(&c->slice_split_run, c->attr.pic_height);
    spin_unlock_irqrestore(&c->lock, flags);
    // Asked for outside the lock, so rate control does not run with interrupts off. The result is
    // dropped because the split is already stored and stays valid. With 12 rows, going from no
    // split to split_size 12 keeps one slice and asks for nothing; going to split_size 4 gives
    // three and asks.
    if (idr)
        (void)request_idr(chn);
    return 0;
}

static struct h265e_slice_split *f_split(struct h265e_chn *c) { return &c->slice_split; }
u32 h265e_get_slice_split(s32 chn, struct h265e_slice_split *out) { return get_plain(chn, out, f_split); }

// ---------------------------------------------------------------- stream copy
static struct h265e_stream_copy *f_copy(struct h265e_chn *c) { return &c->stream_copy; }
// Passed to set_locked as its after hook, so the index moves while the channel lock is held.
static void bump_unique(struct h265e_chn *c) { g_h265e_chn_unique_idx[c->chn_id]++; }
u32 h265e_set_stream_copy(s32 chn, const struct h265e_stream_copy *in)
{
    return set_locked(chn, in, f_copy, bump_unique);
}
u32 h265e_get_stream_copy(s32 chn, struct h265e_stream_copy *out) { return get_plain(chn, out, f_copy); }

// ---------------------------------------------------------------- VUI
static bool vui_valid(const struct h265e_vui *v)
{
    // Fields that depend on a presence flag are range-checked only when that flag is set, so stale
    // timing or video signal values are accepted while their flag is 0.
    if (v->timing_info_present_flag > 1) {
        H265E_LOG(3, "timing_info_present_flag(%u) err! should be [0, 1]. \n", v->timing_info_present_flag);
        return false;
    }
    if (v->timing_info_present_flag) {
        if (v->num_units_in_tick == 0) {
            H265E_LOG(3, "num_units_in_tick(%u) err! should be larger than 0.\n", v->num_units_in_tick);
            return false;
        }
        if (v->time_scale == 0) {
            H265E_LOG(3, "time_scale(%u) err! should be larger than 0.\n", v->time_scale);
            return false;
        }
        // This field is written as an Exp-Golomb code, which encodes the value plus one;
        // 0xFFFFFFFF plus one no longer fits in 32 bits.
        if (v->num_ticks_poc_diff_one_minus1 == 0xFFFFFFFFu) {
            H265E_LOG(3, "num_ticks_poc_diff_one_minus1(%u) err! should be [0, 2^(32)-2]. \n",
                      v->num_ticks_poc_diff_one_minus1);
            return false;
        }
    }
    // Fields that accept a single value. They are compared even when their presence flag is 0, so
    // a zero-filled record is refused: aspect_ratio_idc, sar_width and sar_height have to be 1.
    struct {
        u32 value, want;
        const char *name;
    } fixed[] = {
        {v->aspect_ratio_info_present_flag, 0, "aspect_ratio_info_present_flag"},
        {v->aspect_ratio_idc, 1, "aspect_ratio_idc"},
        {v->sar_width, 1, "sar_width"},
        {v->sar_height, 1, "sar_height"},
        {v->overscan_info_present_flag, 0, "overscan_info_present_flag"},
        {v->overscan_appropriate_flag, 0, "overscan_appropriate_flag"},
    };
    for (auto &f : fixed)
        if (f.value != f.want) {
            H265E_LOG(3, "%s(%u) err! should be %u. \n", f.name, f.value, f.want);
            return false;
        }
    if (v->video_signal_type_present_flag > 1) {
        H265E_LOG(3, "video_signal_type_present_flag(%u) err! should be [0, 1] \n",
                  (u32)v->video_signal_type_present_flag);
        return false;
    }
    if (v->video_signal_type_present_flag) {
        if (v->video_format > 5) {
            H265E_LOG(3, "video_format(%u) err, should be [0, 5]\n", (u32)v->video_format);
            return false;
        }
        if (v->video_full_range_flag > 1) {
            H265E_LOG(3, "video_full_range_flag(%u) err, should be [0, 1] \n", (u32)v->video_full_range_flag);
            return false;
        }
        if (v->colour_description_present_flag > 1) {
            H265E_LOG(3, "colour_description_present_flag(%u) err, should be [0, 1] \n",
                      (u32)v->colour_description_present_flag);
            return false;
        }
    }
    if (v->bitstream_restriction_flag != 0) {
        H265E_LOG(3, "bitstream_restriction_flag(%d) err, should be 0. \n", (int)v->bitstream_restriction_flag);
        return false;
    }
    return true;
}

u32 h265e_set_vui(s32 chn, const struct h265e_vui *in)
{
    u32 r;
    struct h265e_chn *c = chn_rec(chn, in, &r);
    if (!c)
        return r;
    // Needs only the caller's record, so it runs before the lock is taken and a refused record
    // leaves the channel untouched.
    if (!vui_valid(in)) {
        H265E_LOG(3, "User Vui cfg is invalid.\n");
        return H265E_ERR_ILLEGAL_PARAM;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    // The colour description follows the pictures, never the user.
    u8 keep[4] = {c->vui.colour_description_present_flag, c->vui.colour_primaries, c->vui.transfer_characteristics,
                  c->vui.matrix_coefficients};
    c->vui = *in;
    c->vui.colour_description_present_flag = keep[0];
    c->vui.colour_primaries = keep[1];
    c->vui.transfer_characteristics = keep[2];
    c->vui.matrix_coefficients = keep[3];
    c->param_change_cnt++;
    // Sampled in the same locked section as the store, so the decision below belongs to the record
    // just written.
    u32 refresh = c->st.ir.refresh_enable;
    spin_unlock_irqrestore(&c->lock, flags);
    if (refresh) {
        u32 q = request_idr(chn);
        // Only a missing rate-control function is passed on. A request that was made and failed
        // has been logged by request_idr, and the call still returns 0; in both cases the new VUI
        // stays stored.
        if (q == H265E_ERR_NOT_READY_RC)
            return q;
    }
    return 0;
}

static struct h265e_vui *f_vui(struct h265e_chn *c) { return &c->vui; }
u32 h265e_get_vui(s32 chn, struct h265e_vui *out) { return get_plain(chn, out, f_vui); }

// ---------------------------------------------------------------- reference parameters
u32 h265e_set_ref_param(s32 chn, const struct h265e_ref_param *in, const u32 *gop_attr)
{
    u32 r;
    struct h265e_chn *c = chn_rec(chn, in, &r);
    if (!c)
        return r;
    if (!gop_attr) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    // The second GOP word is passed on only in mode 1, where h265e_check_ref_param reads it as the
    // sp interval. In modes 4 and 5 the same word is a B frame count, so 0 goes in instead.
    u32 refs = h265e_get_ref_frm_num(in, gop_attr[0], gop_attr[0] == 1 ? gop_attr[1] : 0);
    // The reference count is fitted before anything is stored, so a failure here returns with the
    // channel's old reference parameters and intra refresh still in force.
    r = h265e_dpb_fit_refs(&c->rcn, refs);
    if (r != 0)
        return r;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->ref_param = *in;
    c->param_change_cnt++;
    // A running intra refresh does not survive a change of reference parameters. Both are altered
    // in one locked section, so no reader holding the lock finds the new references with the old
    // refresh still enabled.
    if (c->st.ir.refresh_enable) {
        c->st.ir.refresh_enable = 0;
        H265E_LOG(4, "Intra Refresh is disable because Reference Mode is changed \n");
    }
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

static struct h265e_ref_param *f_ref(struct h265e_chn *c) { return &c->ref_param; }
u32 h265e_get_ref_param(s32 chn, struct h265e_ref_param *out) { return get_plain(chn, out, f_ref); }

// Checks a record against GOP words without a channel or a lock, and stores nothing. gop[0] is the
// mode; gop[1] is the sp interval in mode 1 and the B frame count in modes 4 and 5, and is not
// read in the others.
u32 h265e_check_ref_param(const struct h265e_ref_param *p, const u32 *gop)
{
    if (!p || !gop) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    if (p->base == 0) {
        H265E_LOG(3, "u32Base err, should larger than 0\n");
        return H265E_ERR_ILLEGAL_PARAM;
    }
    if (p->enhance > 255) {
        H265E_LOG(3, "u32Enhance err, should in [0,255] \n");
        return H265E_ERR_ILLEGAL_PARAM;
    }
    if (p->enable_pred > 1) {
        H265E_LOG(3, "bEnablePred err, should be QM_TRUE or QM_FALSE \n");
        return H265E_ERR_ILLEGAL_PARAM;
    }
    u32 mode = gop[0];
    if (mode == 1) {
        u32 sp = gop[1];
        // Without an sp interval, mode 1 sets no further condition on the record.
        if (sp == 0)
            return 0;
        if (p->enhance != 0) {
            // The interval has to span whole groups of base * (enhance + 1) frames: base 2 with
            // enhance 3 requires 8. The product is taken in 64 bits because base has no upper
            // limit here, and a wrapped 32-bit product could match sp by accident.
            u64 want = (u64)p->base * (p->enhance + 1);
            if (sp != want) {
                H265E_LOG(3, "sp_interval:%u is err,should be %u!\n", sp, (u32)want);
                return H265E_ERR_ILLEGAL_PARAM;
            }
        }
        if (p->enable_pred != 1) {
            H265E_LOG(3,
                      "when sp_interval:%u isn't equal to 0 ,this condition doesn't support that bEnablePred :%d "
                      "is false\n",
                      sp, (int)p->enable_pred);
            return H265E_ERR_ILLEGAL_PARAM;
        }
        return 0;
    }
    if ((mode == 2 || mode == 3) && p->enable_pred != 1) {
        H265E_LOG(3, "When GopMode(%d) is SMARTP,bEnablePred should be QM_TRUE \n", (int)mode);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    if (mode == 4 && p->enable_pred == 1 && p->base > 16) {
        H265E_LOG(3, "When GopMode(%d) is BIPREDB,u32Base should not larger than 16\n", (int)mode);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    // Reached by modes 4 and 5 after the other tests: the B frame count and enhance must be the
    // same number, so 2 B frames need enhance 2.
    if ((mode == 4 || mode == 5) && gop[1] != p->enhance) {
        H265E_LOG(3, "b_frm_num:%u is err,should be equal to u32Enhance:%u!\n", gop[1], p->enhance);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

// ---------------------------------------------------------------- unique id
u32 h265e_set_unique_id(s32 chn, u32 id)
{
    // Only the index is checked and no channel record is fetched, as the ids live in a global
    // array indexed by channel.
    u32 r = h265e_check_chn_id(chn);
    if (r)
        return r;
    // Relaxed order is enough for a whole-word store; it publishes no other data along with the
    // id.
    __atomic_store_n(&g_h265e_chn_unique_idx[chn], id, __ATOMIC_RELAXED);
    return 0;
}

u32 h265e_get_unique_id(s32 chn, u32 *out)
{
    u32 r = h265e_check_chn_id(chn);
    if (r)
        return r;
    if (!out) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    *out = __atomic_load_n(&g_h265e_chn_unique_idx[chn], __ATOMIC_RELAXED);
    return 0;
}

// ---------------------------------------------------------------- intra refresh
u32 h265e_set_intra_refresh(s32 chn, const struct h265e_intra_refresh *in)
{
    u32 r;
    struct h265e_chn *c = chn_rec(chn, in, &r);
    if (!c)
        return r;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->st.ir = *in;
    // Signals the change through the same counter as the VUI and reference parameter setters. No
    // IDR picture is requested here.
    c->param_change_cnt++;
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

u32 h265e_get_intra_refresh(s32 chn, struct h265e_intra_refresh *out)
{
    u32 r;
    struct h265e_chn *c = chn_rec(chn, out, &r);
    if (!c)
        return r;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    *out = c->st.ir;
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

// ---------------------------------------------------------------- scene mode
u32 h265e_set_scene_mode(s32 chn, u32 mode)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    // Setting the current mode again returns early, so the low-power settings are not rebuilt and
    // lp_changed is not raised.
    if (mode == c->scene_mode)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->scene_mode = mode;
    // The low-power settings are derived from the mode and the power_save_en of this device and
    // VF. Mode, settings and lp_changed change in one locked section, so code holding the lock
    // cannot pair the new mode with the old settings.
    h265e_drv_init_low_power(&c->lp, mode, h265e_mod_param_with_vf(c->head.device_id, c->head.vf_id)->power_save_en);
    c->reg_flags.lp_changed = 1;
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

// The mode is a single 32-bit word, so it is read without the lock; there is no multi-field record
// that could be seen half written.
u32 h265e_get_scene_mode(s32 chn, u32 *out)
{
    u32 r;
    struct h265e_chn *c = chn_rec(chn, out, &r);
    if (!c)
        return r;
    *out = c->scene_mode;
    return 0;
}

// ---------------------------------------------------------------- channel parameters
static u32 set_color_to_grey(s32 chn, struct h265e_chn *c, u32 v)
{
    // An unchanged value returns before anything else, so repeating a setting costs no IDR
    // picture.
    if (v == c->color2grey)
        return 0;
    if (v > 1) {
        H265E_LOG(3, "h265e device(%d) chn(%d) set color to grey param err\n", chn / 256, chn % 256);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->color2grey = v;
    u32 refresh = c->st.ir.refresh_enable;
    spin_unlock_irqrestore(&c->lock, flags);
    // An IDR picture is needed only while intra refresh runs. If the request fails its error is
    // returned, but the new grey setting is already stored.
    return refresh ? request_idr(chn) : 0;
}

u32 h265e_set_chn_param(s32 chn, const u32 *rec)
{
    u32 r;
    struct h265e_chn *c = chn_rec(chn, rec, &r);
    if (!c)
        return r;
    // Only the first word of the record is used, for grey mode. h265e_get_chn_param likewise fills
    // in just that word and leaves the rest of the caller's buffer as it was.
    r = set_color_to_grey(chn, c, rec[0]);
    if (r)
        H265E_LOG(3, "h265e device(%d) chn(%d) set chn param err\n", chn / 256, chn % 256);
    return r;
}

u32 h265e_get_chn_param(s32 chn, u32 *rec)
{
    u32 r;
    struct h265e_chn *c = chn_rec(chn, rec, &r);
    if (!c)
        return r;
    rec[0] = c->color2grey;
    return 0;
}

// ---------------------------------------------------------------- CU prediction
static struct h265e_cu_pred *f_pred(struct h265e_chn *c) { return &c->cu_pred; }
// No after hook: a change of prediction costs moves neither the unique index nor param_change_cnt.
u32 h265e_set_pred(s32 chn, const struct h265e_cu_pred *in) { return set_locked(chn, in, f_pred, nullptr); }
u32 h265e_get_pred(s32 chn, struct h265e_cu_pred *out) { return get_plain(chn, out, f_pred); }
