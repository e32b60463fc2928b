// H.265 channels: creation with every resource it takes (undone in full on
// any failure), destruction, reset, attribute checks and changes, the
// parameter defaults and their re-initialisation, and the channel's stream
// rings.
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include <cstdio>

#include "h265e_chn.h"
#include "ulvaris.h"
#include "vb.h"

#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

#define H265E_ERR_RC_SEM QM_ERR_CODE(QM_ID_VENC, 0x15)  // 0xA0088015

#ifdef LORVEST_TEST_SEAM
// Test builds: the create step that fails (0: none): 5 the context, 7 the
// SMMU bind, 8 the work memory, 11 the stream rings, 16 the pools, 18 the
// lock, 19 the attribute copy, 22 the semaphore.
static unsigned int create_fail_step;
module_param(create_fail_step, uint, 0644);
static bool create_fails(unsigned int step) { return create_fail_step == step; }
#else
// Outside test builds this is a constant false, so the injected failure branches below can never
// be taken.
static bool create_fails(unsigned int) { return false; }
#endif

// Code here that calls through a table tests both the table and the slot first, as either may be
// null.
static void **table(u32 mod) { return (void **)cmpi_get_module_func_by_id(mod); }

// Channel ids are flat: device times 256 plus the channel on that device, so id 259 is channel 3
// of device 1. The sign is tested before the cast to u32.
static u32 check_chn_id(s32 chn)
{
    if (chn < 0 || (u32)chn >= H265E_MAX_CHN) {
        H265E_LOG(3, "h265e device(%d) chn_id(%d) error! Should be in [%d,%d)!\n", chn / 256, chn, 0,
                  (int)H265E_MAX_CHN);
        return H265E_ERR_INVALID_CHNID;
    }
    return 0;
}

static struct h265e_chn *ctx_of(s32 chn)
{
    // Pairs with the release store in h265e_create_chn: whoever sees the pointer also sees the
    // filled-in context. The table holds the address of the context's head, so the cast back needs
    // head to stay the first member. chn indexes the table directly and must have been
    // range-checked.
    return (struct h265e_chn *)__atomic_load_n(&g_h265e_ctx[chn], __ATOMIC_ACQUIRE);
}

u32 h265e_check_chn_id(s32 chn) { return check_chn_id(chn); }

// Returns the context, or NULL with the reason in *ret. It takes neither a lock nor a reference,
// so the pointer is valid only as long as the channel is not destroyed.
struct h265e_chn *h265e_chn_get(s32 chn, u32 *ret)
{
    *ret = check_chn_id(chn);
    if (*ret)
        return NULL;
    struct h265e_chn *c = ctx_of(chn);
    if (!c) {
        H265E_LOG(3, "h265e device(%d) chn(%d) not exist!\n", chn / 256, chn % 256);
        *ret = H265E_ERR_UNEXIST;
    }
    return c;
}

static bool null_ptr(const void *p)
{
    // True means null, so calls can be chained with || and the chain stops, with one log line, at
    // the first missing pointer.
    if (p)
        return false;
    H265E_LOG(3, "NULL pointer occur!\n");
    return true;
}

// ---------------------------------------------------------------- checks
static void frm_layout(u32 w, u32 h, struct h265e_frm_size *fs)
{
    memset(fs, 0, sizeof(*fs));
    fs->width = w;
    fs->height = h;
    h265e_get_frm_size_8bit(fs, 100);
}

// Used both at creation and for a later change of attributes. Width and height are not compared
// with their maxima one by one: what counts is whether the computed picture and info sizes fit in
// those of the maximum picture.
static u32 check_attr(const struct h265e_attr *a, u32 viza_buf_mode)
{
    if (a->profile != 0) {
        H265E_LOG(3, "h265e profile %u err! should be 0!", a->profile);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    struct h265e_frm_size pic, max;
    frm_layout(a->pic_width, a->pic_height, &pic);
    frm_layout(a->max_pic_width, a->max_pic_height, &max);
    if (pic.pic_size > max.pic_size) {
        H265E_LOG(3,
                  "Pic width(%d) and height(%d) err, rcn_frm_size: %u should less than or equal to max_rcn_frm_size "
                  "%u!\n",
                  (int)a->pic_width, (int)a->pic_height, pic.pic_size, max.pic_size);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    if (pic.info_size > max.info_size) {
        H265E_LOG(3,
                  "Pic width(%d) and height(%d) err, frm_info_size: %u should less than or equal to "
                  "max_frm_info_size %u\n",
                  (int)a->pic_width, (int)a->pic_height, pic.info_size, max.info_size);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    if (viza_buf_mode == 0) {
        // Half a YUV420 picture of the maximum size: 1920 x 1080 x 3 / 4 gives at least 1555200
        // bytes.
        u32 min = (u32)(a->max_pic_width * a->max_pic_height * 3) / 4;
        if (a->buf_size < min) {
            H265E_LOG(3, "profile: %d, buffer size(%d) err! should >= %d (which is 1/2 YUV420 size)!\n",
                      (int)a->profile, (int)a->buf_size, (int)min);
            return H265E_ERR_ILLEGAL_PARAM;
        }
    } else if (a->buf_size < 32768) {
        H265E_LOG(3, "buffer size(%d) err! should >= %d (h265e_viza_buf_mode = 1)!\n", (int)a->buf_size, 32768);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    // At this cap the largest ring allocation, twice the length plus a page, is 2147487744 bytes
    // and still passes the 32-bit limit in h265e_alloc_stream_buf.
    if (a->buf_size > 0x40000000u) {
        H265E_LOG(3, "buffer size(%u) err! should <= %u", a->buf_size, 0x40000000u);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    // A size that passes may still grow, since the ring length is rounded up to 4096: 1555200 is a
    // multiple of 64 and becomes 1556480.
    if (a->buf_size % 64) {
        H265E_LOG(3, "Buffer size(%d) err! should be multi of 64!\n", (int)a->buf_size);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

// gop[0] is the mode and gop[1] the B frame count, which is looked at in mode 4 alone. Modes 0 to
// 4 are accepted; 5 is within the range test but refused with a message of its own.
static u32 check_gop(const u32 *gop)
{
    u32 mode = gop[0];
    if (mode >= 6) {
        H265E_LOG(3, "chn gop mode (%d) err! should in [%d,%d)!\n", (int)mode, 0, 6);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    if (mode == 5) {
        H265E_LOG(3, "not support lowdelayB, gop_mode: %d is illegal param\n", (int)mode);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    if (mode == 4 && (gop[1] < 1 || gop[1] > 3)) {
        H265E_LOG(3, "h265e B frame num %d err, should in [1, 3]! \n", (int)gop[1]);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

static u32 viza_mode(u32 device, u32 vf) { return h265e_mod_param_with_vf(device, vf)->viza_buf_mode; }

// ---------------------------------------------------------------- stream rings
static u32 round4k(u64 v) { return (u32)((v + 4095) & ~4095ull); }

// Names the memory zone for the channel's allocations. chn_id must be set before the call. The
// lookup's return code is dropped, so the zone stays NULL when there is no lookup function or it
// stores nothing, and NULL is then handed on to the allocator.
static const char *zone_of(const struct h265e_chn *c)
{
    void **sys = table(QM_ID_SYS);
    const char *zone = NULL;
    struct media_chn mc = {QM_ID_VENC, 0, c->chn_id};
    if (sys && sys[SYS_GET_MMZ_NAME])
        (void)((u32(*)(const struct media_chn *, const char **))sys[SYS_GET_MMZ_NAME])(&mc, &zone);
    return zone;
}

static void free_ring(struct h265e_chn *c, u32 i)
{
    // The data buffer goes before the record, because its size is worked out from the record's
    // buf_len. Each half is tested on its own and cleared once freed, so an empty slot or a second
    // call does nothing.
    struct valg_crcl_buf *r = c->strm.ring[i];
    if (c->str_vir_addr[i]) {
        // With a nonzero stream_mem_mode ring 0 lies in memory the caller supplied: its address is
        // forgotten but the memory is not freed.
        if (c->stream_mem_mode == 0 || i != 0)
            media_mem_free_(&c->mfile, 4096 + 2ull * (r ? r->buf_len : 0), c->str_phy_addr[i], c->str_vir_addr[i],
                            __func__);
        c->str_phy_addr[i] = 0;
        c->str_vir_addr[i] = NULL;
    }
    if (r) {
        media_mem_free_(&c->mfile, sizeof(*r), c->ring_rec_phys[i], r, __func__);
        c->strm.ring[i] = NULL;
        c->ring_rec_phys[i] = 0;
    }
}

// Frees from ring 0 upwards and leaves stream_buf_num as it was; counts above 3 are cut to the
// three slots.
void h265e_free_stream_buf(struct h265e_chn *c, u32 count)
{
    for (u32 i = 0; i < count && i < 3; i++)
        free_ring(c, i);
}

// Grows the channel from the rings it has to count rings, keeping the existing ones untouched. On
// failure only the rings added by this call are undone. size matters just for the first ring; with
// a ring present the lengths follow from ring 0.
u32 h265e_alloc_stream_buf(struct h265e_chn *c, u32 count, u32 size)
{
    int dev = (int)c->head.device_id, ch = (int)c->dev_chn;
    if (count > 3) {
        H265E_LOG(3, "device:%d chn:%d stream buf num %u err!", dev, ch, count);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    u32 have = c->strm.stream_buf_num;
    if (count <= have) {
        H265E_LOG(7, "no need alloc stream buf");
        return 0;
    }
    // Ring 1 gets half of ring 0 and ring 2 a third of ring 1, each rounded up to a page. A size
    // of 1555200 gives 1556480, 778240 and 262144.
    u64 len0 = have > 0 && c->strm.ring[0] ? c->strm.ring[0]->buf_len : round4k(size);
    u64 lens[3] = {len0, round4k(len0 / 2), 0};
    lens[2] = round4k(lens[1] / 3);
    // Ring 0 is the largest, so checking its doubled length plus the alignment page covers the
    // other two.
    if (2 * len0 + 4096 > 0xFFFFFFFFull) {
        H265E_LOG(3, "alloc encoder stream buf len %d byte failed. ", (int)(2 * len0));
        return H265E_ERR_NO_MEM;
    }
    const char *zone = zone_of(c);
    for (u32 i = have; i < count; i++) {
        u32 len = (u32)lens[i];
        u64 phys = 0;
        void *virt = NULL;
        // True just for ring 0 on the first allocation; rings added later come from the driver
        // even when the caller supplied the first.
        bool caller = c->stream_mem_mode != 0 && i == have && have == 0;
        if (caller) {
            phys = c->user_buf_phys;
            virt = (void *)(uintptr_t)c->user_buf_virt;
        } else {
            // Fifteen bytes hold a channel id of four digits, as in h265e1234_Str0 with its
            // terminator. A longer name is cut by snprintf and logged, and the allocation goes on
            // with the cut name.
            char name[15];
            int n = snprintf(name, sizeof(name), "h265e%d_Str%d", (int)c->chn_id, (int)i);
            if (n < 0 || n >= (int)sizeof(name))
                H265E_LOG(3, "snprintf_s fail!, ret = %d\n", n);
            // The extra 4096 bytes leave room to move the start up to a page boundary below. A
            // null address counts as a failure even when the call returns 0.
            if (create_fails(11) || media_mem_malloc_(&c->mfile, zone, name, 4096 + 2ull * len, 0x80000002u, &phys,
                                                      &virt, c->head.device_id, __func__) != 0 ||
                !virt) {
                H265E_LOG(3, "device:%d chn:%d alloc encoder stream: %d buf len %lu failed.", dev, ch, (int)i,
                          (unsigned long)(4096 + 2ull * len));
                goto fail;
            }
        }
        // The unaligned addresses are kept because the free call needs exactly what the allocator
        // returned; the aligned ones go into the record.
        c->str_phy_addr[i] = phys;
        c->str_vir_addr[i] = (u8 *)virt;
        // Both addresses are rounded up separately, 0x12345678 becoming 0x12346000. They go on
        // naming the same byte only if they share the same offset within a page.
        u64 aphys = (phys + 4095) & ~4095ull;
        u8 *avirt = (u8 *)(((uintptr_t)virt + 4095) & ~(uintptr_t)4095);
        u64 rphys = 0;
        void *rvirt = NULL;
        if (media_mem_malloc_(&c->mfile, zone, "h265e_cb", sizeof(struct valg_crcl_buf), 2, &rphys, &rvirt,
                              c->head.device_id, __func__) != 0 ||
            !rvirt) {
            H265E_LOG(3, "device:%d chn:%d alloc valg_crcl_buf failed ret:%d", dev, ch, -1);
            // The slot is undone by hand here because the loop at fail covers just the rings
            // already counted in stream_buf_num, and this one is not counted yet. The caller's own
            // memory is left alone.
            if (!caller)
                media_mem_free_(&c->mfile, 4096 + 2ull * len, phys, virt, __func__);
            c->str_phy_addr[i] = 0;
            c->str_vir_addr[i] = NULL;
            goto fail;
        }
        auto *r = (struct valg_crcl_buf *)rvirt;
        // Zeroed positions make the ring start out empty.
        memset(r, 0, sizeof(*r));
        // Lengths arrive rounded to whole pages, so a zero length is the one case that misses this
        // test; the record then keeps null data and position pointers.
        if (len > 63 && len % 4 == 0) {
            r->data_virt = avirt;
            r->buf_len = len;
            // These 64 bytes are held back from the writers: h265e_ring_free does not count them
            // as free space.
            r->reserve = 64;
            h265e_ring_bind(r);
            memset(avirt, 0, len);
        } else {
            H265E_LOG(3, "buf_len must be 4B aligned!");
        }
        r->data_phys = aphys;
        r->rec_phys = rphys;
        r->rec_virt = (u64)(uintptr_t)rvirt;
        c->strm.ring[i] = r;
        c->ring_rec_phys[i] = rphys;
        c->str_aligned_phys[i] = aphys;
        // Raised only once the slot is complete, so the count at any moment tells the clean-up
        // below which rings are whole.
        c->strm.stream_buf_num = i + 1;
    }
    return 0;
fail:
    // Walks down from the last complete ring to the first new one. With one ring at entry and the
    // third failing, the count is 2, so ring 1 is freed and ring 0 stays.
    for (u32 i = c->strm.stream_buf_num; i-- > have;)
        free_ring(c, i);
    c->strm.stream_buf_num = have;
    return H265E_ERR_NO_MEM;
}

// Describes the rings from index from onwards; entries below it are not touched. Unused slots are
// zeroed but still carry the payload type, and count is the channel's total, not the number of new
// rings.
static void fill_table(const struct h265e_chn *c, struct venc_stream_buf_table *t, u32 from)
{
    for (u32 i = from; i < 3; i++) {
        t->phys[i] = t->virt[i] = 0;
        t->len[i] = 0;
        t->payload[i] = VENC_PT_H265;
    }
    for (u32 i = from; i < c->strm.stream_buf_num; i++) {
        t->phys[i] = c->strm.ring[i]->data_phys;
        t->virt[i] = (u64)(uintptr_t)c->strm.ring[i]->data_virt;
        t->len[i] = c->strm.ring[i]->buf_len;
    }
    t->count = c->strm.stream_buf_num;
}

// Can only add rings. A count the channel already has returns success and leaves the table
// unwritten, so the caller cannot take a zero return as proof that the table was filled.
u32 h265e_change_stream_buf(s32 chn, u32 count, struct venc_stream_buf_table *t)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    if (null_ptr(t))
        return H265E_ERR_NULL_PTR;
    if (count <= c->strm.stream_buf_num) {
        H265E_LOG(4, "no need alloc stream buf");
        return 0;
    }
    u32 from = c->strm.stream_buf_num;
    // The size of 0 is not used when the channel has a ring, as the new lengths are then derived
    // from ring 0.
    r = h265e_alloc_stream_buf(c, count, 0);
    if (r != 0)
        return r;
    fill_table(c, t, from);
    return 0;
}

// ---------------------------------------------------------------- defaults
static void ref_param_from_gop(struct h265e_chn *c)
{
    // In mode 4 the enhance count is the B frame count, 1 to 3 after check_gop; in the other modes
    // it is 0.
    c->ref_param.base = 1;
    c->ref_param.enhance = c->gop[0] == 4 ? c->gop[1] : 0;
    c->ref_param.enable_pred = 1;
}

static void init_sse_cfg(struct h265e_chn *c)
{
    memset(c->sse, 0, sizeof(c->sse));
    // Each window spans the whole picture with inclusive edges, so 1920 x 1080 gives 1919 and
    // 1079. A zero dimension stays 0 instead of wrapping to the largest u32.
    for (u32 i = 0; i < 8; i++) {
        c->sse[i].right = c->attr.pic_width ? c->attr.pic_width - 1 : 0;
        c->sse[i].bottom = c->attr.pic_height ? c->attr.pic_height - 1 : 0;
    }
}

static void init_vui(struct h265e_vui *v)
{
    // Fields not set below stay 0. Under H.265 timing rules 60 units per second with two ticks per
    // picture order step mean 30 pictures per second; the three colour codes of 1 stand for BT.709
    // and video format 5 for unspecified.
    memset(v, 0, sizeof(*v));
    v->aspect_ratio_idc = 1;
    v->sar_width = v->sar_height = 1;
    v->num_units_in_tick = 1;
    v->time_scale = 60;
    v->num_ticks_poc_diff_one_minus1 = 1;
    v->video_signal_type_present_flag = 1;
    v->video_format = 5;
    v->colour_description_present_flag = 1;
    v->colour_primaries = v->transfer_characteristics = v->matrix_coefficients = 1;
}

// The defaults of every coding parameter a re-initialisation restores.
static void init_params(struct h265e_chn *c)
{
    // attr and gop must already be in place: the SSE windows are computed from the picture size
    // and the reference parameters from the GOP mode.
    c->slice_split = {0, 1, 1, 0, {0, 0}};
    memset(&c->trans, 0, sizeof(c->trans));
    c->entropy = 0;
    c->dblk = {0, 0, 0, 1, 1};
    c->sao = {1, 1};
    c->roi_bg_src_fr = c->roi_bg_tar_fr = -1;
    init_sse_cfg(c);
    // Every region (all disabled) goes into the next frame's images.
    c->reg_flags.sse_changed = 1;
    c->bg_acc = 0;
    c->bg_decision = 0;
    h265e_drv_init_face_cfg(&c->face);
    c->pred_mode_adapt[0] = c->pred_mode_adapt[1] = 0;
    c->cu_pred = {0, 8, 8, 8, 8, 8, 8, 8, 8};
    c->skip_bias = {0, 8, 8, 0, 0};
    memset(&c->pu_ext, 0, sizeof(c->pu_ext));
    ref_param_from_gop(c);
    init_vui(&c->vui);
}

static void init_state(struct h265e_chn *c)
{
    // Reads the tiles, the IDR QP, the picture size and the current ring, so these have to be set
    // before the state is initialised.
    struct h265e_state_input in = {(u32)c->chn_id, c->idr_qp, c->attr.pic_width, c->attr.pic_height, &c->tiles, 0, 0};
    const struct valg_crcl_buf *r = c->strm.ring[c->cur_ring_idx];
    if (r) {
        s64 f = h265e_ring_free(r);
        // The free space is signed and may be below zero when the reserve is eaten into. Without
        // the clamp, -64 would turn into 4294967232 free bytes.
        in.ring_free = f > 0 ? (u32)f : 0;
    }
    void **sys = table(QM_ID_SYS);
    // Without this function the chip type stays 0.
    if (sys && sys[SYS_DRV_GET_CHIP_TYPE])
        in.chip_type = (int)((u32(*)(void))sys[SYS_DRV_GET_CHIP_TYPE])();
    h265e_init_ctx(&c->st, &in);
}

static void frame_layout(struct h265e_chn *c)
{
    // Has to run again after each change of the picture size, as the reconstruction layout and the
    // stream side keep their own copies of it.
    c->rcn.fs.width = c->attr.pic_width;
    c->rcn.fs.height = c->attr.pic_height;
    h265e_get_frm_size_8bit(&c->rcn.fs, 100);
    c->strm.width = c->attr.pic_width;
    c->strm.height = c->attr.pic_height;
}

// ---------------------------------------------------------------- create and destroy
static void smmu_unbind(struct h265e_chn *c)
{
    void **comm = table(QM_ID_DVPP_COMM);
    if (!c->bound)
        return;
    // Cleared before the call, so an unbind is tried once at most; a failure is logged and not
    // repeated.
    c->bound = 0;
    if (!comm || !comm[DVPP_COMM_SMMU_UNBIND])
        return;
    u32 r = ((u32(*)(struct dvpp_smmu_bind_info *, struct dvpp_kiova *))comm[DVPP_COMM_SMMU_UNBIND])(&c->bind,
                                                                                                    NULL);
    if (r != 0)
        H265E_LOG(3, "device:%d ve_chn:%d call_dvpp_comm_smmu_unbind failed ret:%d \n", (int)c->head.device_id,
                  (int)c->dev_chn, (int)r);
}

// Gives back everything the context holds and frees it.
static void release_all(struct h265e_chn *c)
{
    // Also runs on half-built contexts: vzalloc left the rest zero and the guarded steps skip what
    // was never obtained. If the SMMU bind fails, the DPB and reference calls see a still zeroed
    // rcn and must cope with that. The context itself is freed last, so callers must not touch c
    // afterwards.
    h265e_dpb_flush(&c->rcn);
    h265e_free_rcn_ref_buf(&c->rcn);
    h265e_free_stream_buf(c, 3);
    if (c->ud_rec[4]) {
        kfree((void *)(uintptr_t)c->ud_rec[4]);
        c->ud_rec[4] = 0;
    }
    // kfree accepts NULL, so nodes without data need no test.
    for (u32 i = 0; i < H265E_UD_NODES; i++) {
        kfree(c->ud_node[i].data);
        c->ud_node[i].data = NULL;
    }
    if (c->work_virt) {
        media_mem_free_(&c->mfile, c->work_len, c->work_phys, c->work_virt, __func__);
        c->work_virt = NULL;
        c->work_phys = 0;
    }
    smmu_unbind(c);
    // Comes after the media memory is given back, because those free calls still pass this mfile.
    if (c->mfile_ready) {
        media_protect_mem_release_iova(&c->mfile);
        media_mem_file_uninit(&c->mfile);
        c->mfile_ready = 0;
    }
    vfree(c);
}

// Lays out the one work allocation as a parameter block and a PPFD area per tile, then the trans
// area, then the NBI area. Physical and virtual addresses must advance by the same steps, and the
// sum has to match work_len in h265e_create_chn, so a new area must be added in both places.
static void carve_work(struct h265e_chn *c)
{
    u64 p = c->work_phys;
    u8 *v = (u8 *)c->work_virt;
    for (u32 t = 0; t < H265E_WORK_TILES; t++) {
        c->param_phys[t] = p;
        c->param_virt[t] = v;
        p += H265E_PARAM_BLOCK;
        v += H265E_PARAM_BLOCK;
        c->ppfd_phys[t] = p;
        p += c->ppfd_size;
        v += c->ppfd_size;
    }
    c->trans_phys = p;
    c->trans_virt = v;
    c->nbi_phys = p + c->trans_size;
}

// Puts each node on the free queue in index order and leaves the pending queue empty. The node
// data pointers are cleared without being freed, so this suits a fresh context only.
static void ud_queue_init(struct h265e_chn *c)
{
    memset(&c->ud_free, 0, sizeof(c->ud_free));
    memset(&c->ud_pend, 0, sizeof(c->ud_pend));
    for (u32 i = 0; i < H265E_UD_NODES; i++)
        c->ud_free.node[c->ud_free.cnt++] = i;
    memset(c->ud_rec, 0, sizeof(c->ud_rec));
    memset(c->ud_node, 0, sizeof(c->ud_node));
    c->frm_colour_gamut = 1;
    c->skip_coef[0] = 1, c->skip_coef[1] = 8, c->skip_coef[2] = 8, c->skip_coef[3] = 0;
    c->reg_flags.skip_coef_apply = 1;
}

// Builds the whole context in private and publishes it as the last fallible matter is settled, so
// the steps before that need no lock. Once the SMMU bind is tried, each failure goes through
// release_all.
u32 h265e_create_chn(s32 chn, struct h265e_create_info *info)
{
    u32 r = check_chn_id(chn);
    if (r)
        return r;
    if (null_ptr(info) || null_ptr(info->attr) || null_ptr(info->gop_attr) || null_ptr(info->buf_table))
        return H265E_ERR_NULL_PTR;
    int dev = chn / 256, ch = chn % 256;
    // An early refusal that saves the work of building. It is made without the semaphore, so the
    // deciding test is repeated under it before publishing.
    if (ctx_of(chn)) {
        H265E_LOG(3, "The device %d chn %d has been created!\n", dev, ch);
        return H265E_ERR_EXIST;
    }
    struct h265e_attr attr;
    // The checks and the later set-up both use this copy, so they work on the same attribute
    // values.
    memcpy(&attr, info->attr, sizeof(attr));
    // The device and VF ids index the module parameters: out of range they
    // are refused rather than read as device 0's.
    if (info->vf_id >= H265E_VF_NUM || (u32)dev >= H265E_MAX_DEV ||
        check_attr(&attr, viza_mode((u32)dev, info->vf_id)) != 0 || check_gop(info->gop_attr) != 0 ||
        info->tile_cnt < 1 || info->tile_cnt > 3 || info->mem_mode > 2 ||
        (info->mem_mode != 0 && (!info->user_buf_phys || !info->user_buf_virt))) {
        H265E_LOG(3, "create device %d channel %d fail!\n", dev, ch);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    // The cores code one tile per picture here: a channel of several
    // tiles would fail each of its frames, so it is refused now.
    if (info->tile_cnt > 1) {
        H265E_LOG(3, "create device %d channel %d fail: %u tiles asked, one tile per picture is supported\n", dev,
                  ch, info->tile_cnt);
        return H265E_ERR_NOT_SUPPORT;
    }
    u32 ppfd = h265e_drv_get_ppfd_size(), trans = h265e_drv_get_trans_size(),
        nbi = h265e_drv_get_nbi_size(attr.pic_width);
    auto *c = create_fails(5) ? NULL : (struct h265e_chn *)vzalloc(sizeof(struct h265e_chn));
    if (!c) {
        H265E_LOG(3, "Alloc encoder context failed!\n");
        return H265E_ERR_NO_MEM;
    }
    c->ppfd_size = ppfd;
    c->trans_size = trans;
    c->nbi_size = nbi;
    // Must equal the total that carve_work hands out.
    c->work_len = H265E_WORK_TILES * H265E_PARAM_BLOCK + H265E_WORK_TILES * ppfd + trans + nbi;
    // The memory file is opened for the calling process. On failure nothing but the context is
    // held, so a plain vfree is enough.
    if (media_mem_file_init(&c->mfile, (u32)current->tgid, (u32)chn, QM_ID_H265E) != 0) {
        H265E_LOG(3, "Alloc encoder context failed!\n");
        vfree(c);
        return H265E_ERR_NO_MEM;
    }
    c->mfile_ready = 1;
    c->vf_device_id = info->vf_device_id;
    c->head.device_id = (u32)dev;
    c->head.vf_id = info->vf_id;
    c->chn_id = chn;
    c->dev_chn = (u32)ch;
    {
        void **comm = table(QM_ID_DVPP_COMM);
        // Starting from an error makes a missing module or function take the same path as a failed
        // bind.
        u32 br = H265E_ERR_NOT_READY;
        if (!create_fails(7) && comm && comm[DVPP_COMM_SMMU_BIND])
            br = ((u32(*)(struct dvpp_smmu_bind_info *, u32, struct dvpp_kiova *))comm[DVPP_COMM_SMMU_BIND])(
                &c->bind, (u32)dev, NULL);
        if (br != 0) {
            H265E_LOG(3, "device:%d ve_chn:%d call_sys_dvpp_smmu_bind failed ret:%d \n", dev, ch, (int)br);
            release_all(c);
            return H265E_ERR_NOT_READY;
        }
        // Set only after success, so release_all never unbinds what was not bound.
        c->bound = 1;
    }
    // The core fetches the images and writes the ring words with the
    // channel's own stream identity, so they live in memory that identity
    // reaches (the process's shared media memory).
    if (create_fails(8) ||
        media_mem_malloc_(&c->mfile, zone_of(c), "h265e_work", c->work_len, 2, &c->work_phys, &c->work_virt, (u32)dev,
                          __func__) != 0 ||
        !c->work_virt) {
        H265E_LOG(3, "Alloc encoder context failed!\n");
        // Keeps release_all from freeing an allocation that did not succeed.
        c->work_virt = NULL;
        release_all(c);
        return H265E_ERR_NO_MEM;
    }
    memset(c->work_virt, 0, c->work_len);
    // The memory mode and the caller's buffer must be stored before h265e_alloc_stream_buf, which
    // decides by them where ring 0 lives.
    c->stream_mem_mode = info->mem_mode;
    c->user_buf_phys = info->user_buf_phys;
    c->user_buf_virt = info->user_buf_virt;
    h265e_rcn_ctx_init(&c->rcn);
    carve_work(c);
    struct venc_stream_buf_table *t = info->buf_table;
    c->strm.chn_id = chn;
    c->strm.stream_buf_num = 0;
    r = h265e_alloc_stream_buf(c, info->tile_cnt, attr.buf_size);
    if (r != 0) {
        H265E_LOG(3, "device %d chnl %d, Alloc Stream Buf  failed!\n", dev, ch);
        release_all(c);
        return r;
    }
    // The caller's table is filled while later steps can still fail, so its contents mean
    // something only when the create returns 0.
    memset(t, 0, sizeof(*t));
    fill_table(c, t, 0);
    ud_queue_init(c);
    memcpy(&c->attr, &attr, sizeof(attr));
    memcpy(c->gop, info->gop_attr, sizeof(c->gop));
    ref_param_from_gop(c);
    u32 ref_num = h265e_get_ref_frm_num(&c->ref_param, c->gop[0], 0);
    frame_layout(c);
    // These limits come from the maximum picture, not the current one. h265e_check_chn_attr
    // refuses any change of the maxima, so the limits still hold after the picture size changes.
    struct h265e_frm_size max;
    frm_layout(attr.max_pic_width, attr.max_pic_height, &max);
    c->max_rcn_frm_size = max.pic_size;
    c->max_frm_info_size = max.info_size;
    H265E_LOG(7, "265 max_rcn_frm_size is %u.\n", c->max_rcn_frm_size);
    c->rcn.chn_id = (u32)chn;
    c->rcn.vb_source = h265e_mod_param_with_vf((u32)dev, info->vf_id)->vb_source;
    c->rcn.mfile = &c->mfile;
    c->rcn.max_pic_size = c->max_rcn_frm_size;
    c->rcn.max_info_size = c->max_frm_info_size;
    // The buffer operations are bound before the reference buffers are set up, and the size limits
    // above are stored first as well.
    h265e_vb_ops_bind(&c->rcn.vb, table(QM_ID_VB), table(QM_ID_SYS));
    if (create_fails(16) || h265e_init_rcn_ref_buf(&c->rcn, ref_num) != 0) {
        release_all(c);
        return H265E_ERR_NO_MEM;
    }
    // Holds one entry more than the reference count, so two references give three; need must be
    // kept at the same number.
    h265e_dpb_init(&c->rcn, ref_num + 1);
    c->rcn.dpb.need = ref_num + 1;
    if (create_fails(18)) {
        H265E_LOG(3, "h265e_param_lock_init failed!\n");
        release_all(c);
        return H265E_ERR_NO_MEM;
    }
    spin_lock_init(&c->lock);
    c->lock_ready = 1;
    if (create_fails(19)) {
        H265E_LOG(3, "memcopy failed! ret=%d\n", -1);
        release_all(c);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    // The tiles, the IDR QP and the ring index are set ahead of init_state, which reads them.
    h265e_drv_tile_cal(&c->tiles, attr.pic_width, info->tile_cnt);
    c->strm.tile_num = info->tile_cnt;
    c->strm.max_stream_cnt = H265E_MAX_STREAM_CNT;
    c->strm.one_stream_buf = h265e_mod_param_with_vf((u32)dev, info->vf_id)->one_stream_buf;
    c->gop_len = info->gop_len;
    c->idr_qp = info->idr_qp;
    c->color2grey = 0;
    c->cur_ring_idx = 0;
    c->max_stream_cnt = H265E_MAX_STREAM_CNT;
    init_state(c);
    init_params(c);
    c->scene_mode = 0;
    c->pu = {1, 1, 1, 2, 1};
    // The low-power record for scene mode 0, and the presets' creation
    // values; the first frame gives them their tuned values.
    h265e_drv_init_low_power(&c->lp, 0, h265e_mod_param_with_vf((u32)dev, info->vf_id)->power_save_en);
    (void)h265e_drv_update_face_cfg_reg(c->preset, &c->face);
    c->face_fmt = 0;
    c->slice.tile_num = c->tiles.tile_num;
    // The two values belong together: 16 bits of POC LSB give 65536 steps.
    c->slice.poc.max_lsb = 65536;
    c->slice.poc.lsb_bits = 16;
    // -512 is the kernel's ERESTARTSYS, returned when a signal breaks the wait. Everything has
    // been released by then, so a repeated call starts from nothing.
    if (create_fails(22) || osal_down_interruptible(&g_h265e_sem) != 0) {
        release_all(c);
        return (u32)-512;
    }
    if (g_h265e_ctx[chn]) {
        // Another create of the same index got there first.
        osal_up(&g_h265e_sem);
        H265E_LOG(3, "The device %d chn %d has been created!\n", dev, ch);
        release_all(c);
        return H265E_ERR_EXIST;
    }
    // The parameter blocks are prepared before the store below makes the channel visible to
    // lookups.
    h265e_drv_init_reg_cfg_param(c->param_virt, &c->lp);
    __atomic_store_n(&g_h265e_ctx[chn], &c->head, __ATOMIC_RELEASE);
    // Switched under the semaphore, as in h265e_destroy_chn. Otherwise a destroy that found the
    // table empty could clear the flag just after a new channel had set it.
    h265e_set_working(1);
    osal_up(&g_h265e_sem);
    g_h265e_chn_unique_idx[chn]++;
    return 0;
}

u32 h265e_destroy_chn(s32 chn)
{
    H265E_LOG(6, "device:%d chn_id:%d, enter h265e_destroy_chn\n", chn / 256, chn);
    u32 r;
    // Only turns away bad or absent ids before waiting; the pointer is not kept, since another
    // destroy may run meanwhile.
    if (!h265e_chn_get(chn, &r))
        return r;
    if (osal_down(&g_h265e_sem) != 0) {
        // The module reference belongs to the channels: nothing was
        // changed, so nothing is given back either.
        H265E_LOG(3, "device:%d chn:%d, semaphore down fail!\n", chn / 256, chn % 256);
        return (u32)-512;
    }
    // Looked up again under the semaphore, so that of two concurrent destroys just one releases
    // the context.
    struct h265e_chn *c = ctx_of(chn);
    if (!c) {
        osal_up(&g_h265e_sem);
        H265E_LOG(3, "h265e device(%d) chn(%d) not exist!\n", chn / 256, chn % 256);
        return H265E_ERR_UNEXIST;
    }
    // The frame path and the stream calls look the channel up under its
    // lock; it leaves the table first.
    unsigned long flags;
    // Waits for a current lock holder to finish before the entry is cleared. The lock lies inside
    // the context, so it has to be dropped before release_all frees that memory.
    spin_lock_irqsave(&c->lock, flags);
    __atomic_store_n(&g_h265e_ctx[chn], (struct h265e_chn_ctx *)NULL, __ATOMIC_RELEASE);
    spin_unlock_irqrestore(&c->lock, flags);
    release_all(c);
    // The working flag goes off only when no channel of any device is left in the table.
    bool any = false;
    for (u32 k = 0; k < H265E_MAX_CHN && !any; k++)
        any = g_h265e_ctx[k] != NULL;
    if (!any)
        h265e_set_working(0);
    osal_up(&g_h265e_sem);
    return 0;
}

u32 h265e_reset_chn(s32 chn)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    // Slots beyond stream_buf_num are null, and both counts are set so that each ring the channel
    // owns is reset.
    struct h265e_ring_set rs = {{c->strm.ring[0], c->strm.ring[1], c->strm.ring[2]}, c->strm.stream_buf_num,
                                c->strm.stream_buf_num};
    h265e_reset_buf(&rs);
    h265e_stream_clear_heads(&c->strm);
    // Pending user-data nodes go back ahead of the free ones, newest last
    // taken first, so the returned ones keep their order.
    u32 n = c->ud_pend.cnt;
    for (u32 i = 0; i < n; i++) {
        if (c->ud_pend.cnt == 0) {
            H265E_LOG(3, "get node from UserDQE failed!\n");
            continue;
        }
        // Takes the newest pending node. With 3, 4, 5 pending, 5 is taken first and 3 last; each
        // is put in front of the free queue, which then begins 3, 4, 5.
        u32 node = c->ud_pend.node[(c->ud_pend.head + c->ud_pend.cnt - 1) % H265E_UD_NODES];
        c->ud_pend.cnt--;
        if (c->ud_free.cnt >= H265E_UD_NODES) {
            H265E_LOG(3, "put node to UserDQE failed!\n");
            continue;
        }
        // Steps the head back by one. Adding the node count less one avoids going below zero: from
        // 0 the head moves to the last slot.
        c->ud_free.head = (c->ud_free.head + H265E_UD_NODES - 1) % H265E_UD_NODES;
        c->ud_free.node[c->ud_free.head] = node;
        c->ud_free.cnt++;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    h265e_dpb_flush(&c->rcn);
    spin_unlock_irqrestore(&c->lock, flags);
    // Comes after the rings are reset, so the state starts from the free space of the emptied
    // ring.
    init_state(c);
    return 0;
}

// Only judges the new attributes and stores nothing. The maximum size, buffer size, by_frame and
// profile are fixed at creation; the picture size and GOP may change within the usual checks.
u32 h265e_check_chn_attr(s32 chn, const struct venc_chn_attr *attr, const u32 *gop)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    if (null_ptr(attr) || null_ptr(gop))
        return H265E_ERR_NULL_PTR;
    struct h265e_attr a;
    // Copies the leading bytes of the caller's structure, so venc_chn_attr must begin with the
    // same layout as h265e_attr.
    memcpy(&a, attr, sizeof(a));
    if (a.max_pic_width != c->attr.max_pic_width || a.max_pic_height != c->attr.max_pic_height ||
        a.buf_size != c->attr.buf_size || a.by_frame != c->attr.by_frame || a.profile != c->attr.profile) {
        H265E_LOG(3, "Can't set static channel attr!\n");
        return H265E_ERR_NOT_PERM;
    }
    r = check_attr(&a, viza_mode(c->head.device_id, c->head.vf_id));
    if (r != 0) {
        H265E_LOG(3, "h265 chn attr err (0x%x) !\n", r);
        return r;
    }
    r = check_gop(gop);
    if (r != 0) {
        H265E_LOG(3, "h265 gop attr err (0x%x) !\n", r);
        return r;
    }
    return 0;
}

// Restores the parameter defaults (the channel lock held).
static void param_init_locked(struct h265e_chn *c)
{
    // The defaults depend on attr and gop, so after a change the new values must be stored before
    // this runs. The register parameter block is rewritten at the end from the current c->lp,
    // which is not reset here.
    init_state(c);
    c->color2grey = 0;
    c->max_stream_cnt = H265E_MAX_STREAM_CNT;
    init_params(c);
    h265e_drv_init_reg_cfg_param(c->param_virt, &c->lp);
}

void h265e_param_init(s32 chn)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    param_init_locked(c);
    spin_unlock_irqrestore(&c->lock, flags);
}

// Stores the attributes without judging them; the values are expected to have passed
// h265e_check_chn_attr.
u32 h265e_set_chn_attr(s32 chn, const struct venc_chn_attr *attr, const u32 *gop, u32 gop_len)
{
    if (null_ptr(attr) || null_ptr(gop))
        return H265E_ERR_NULL_PTR;
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    struct h265e_attr a;
    memcpy(&a, attr, sizeof(a));
    // The size comparison and the old mode must be taken before the copies below overwrite the
    // stored values.
    bool resized = a.pic_width != c->attr.pic_width || a.pic_height != c->attr.pic_height;
    u32 old_mode = c->gop[0];
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    // A new GOP length turns intra refresh off, and it is not turned on again here.
    if (gop_len != c->gop_len) {
        c->st.ir.refresh_enable = 0;
        c->gop_len = gop_len;
        H265E_LOG(4, "Intra Refresh is disable because Gop is changed \n");
    }
    memcpy(&c->attr, &a, sizeof(a));
    memcpy(c->gop, gop, sizeof(c->gop));
    // A new picture size puts all the parameters covered by init_params back to their defaults,
    // including ones set since creation. A call that keeps the size leaves them alone.
    if (resized) {
        param_init_locked(c);
        frame_layout(c);
        h265e_drv_tile_cal(&c->tiles, a.pic_width, c->tiles.tile_num);
    }
    if (c->gop[0] != old_mode)
        c->st.frm_ok_cnt = 0;
    // If the reference parameters still have their non-B defaults of 1, 0, 1, a switch to mode 4
    // takes the B frame count: gop {4, 2} turns enhance from 0 to 2. A nonzero enhance is kept,
    // and after a resize init_params has already set it.
    if (c->gop[0] == 4 && c->ref_param.base == 1 && c->ref_param.enhance == 0 && c->ref_param.enable_pred == 1)
        c->ref_param.enhance = c->gop[1];
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}
