// Decoded pictures on their way to the application: a firmware picture
// turned into the descriptor get image returns, get image with its waits,
// the release commands, and the firmware's given-up out buffers turned
// into error pictures.
#include <linux/module.h>
#include <linux/string.h>

#include <initializer_list>

#include "kaspind_log.h"
#include "ulvaris.h"
#include "vb.h"
#include "vdec_internal.h"
#include "vdec_jpeg.h"

#define VB_UID_VDEC 4u
#define VB_UID_VFMW 17u
#define VDEC_MOD_RAW_PIC 35u
#define VDEC_RESULT_RAW 6u
#define VDEC_MOD_VPC_PIC 45u
#define VDEC_FRAME_INFO_LEN 40u
#define VDEC_EXT_INFO_LEN 96u
#define VDEC_FRAME_INFO_OFF 80u  // of the out-buffer record

typedef int (*vb_use_fn)(u32, u64, u32);
typedef int (*vfmw_image_fn)(s32, void *);

static u32 align_u32(u32 x, u32 n) { return (x + n - 1) / n * n; }
// Events of one channel may be submitted from several threads at once
// (completions, the tandra thread, senders): their statistics change under
// a lock of their own, taken inside any other.
#define VDEC_EVENT_STAT_SUBCLASS 7
static osal_spinlock_t g_event_stat_lock;
static bool g_event_stat_lock_inited;

void vdec_event_stat_init(bool on)
{
    if (on && !g_event_stat_lock_inited)
        g_event_stat_lock_inited = osal_spin_lock_init(&g_event_stat_lock) == 0;
    else if (!on && g_event_stat_lock_inited) {
        osal_spin_lock_destroy(&g_event_stat_lock);
        g_event_stat_lock_inited = false;
    }
}

// One submission time (microseconds) into the channel's window of at most
// 3000 samples; the first and the 3001st start the window again.
void vdec_record_event_time(struct vdec_chn *c, u64 t)
{
    if (!g_event_stat_lock_inited)
        return;
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&g_event_stat_lock, &flags, VDEC_EVENT_STAT_SUBCLASS);
    struct vdec_proc_counters *p = &c->stat.proc;
    p->event_samples++;
    if (p->event_samples == 1 || p->event_samples > 3000) {
        p->event_samples = 1;
        p->max_event_us = p->min_event_us = p->ave_event_us = p->event_sum_us = t;
    } else {
        if (t > p->max_event_us)
            p->max_event_us = t;
        if (t < p->min_event_us)
            p->min_event_us = t;
        p->event_sum_us += t;
        p->ave_event_us = p->event_sum_us / p->event_samples;
    }
    osal_spin_unlock_irqrestore(&g_event_stat_lock, &flags);
}

// A submission that began at t0 and ended at t1 (microseconds of the time
// of day): a clock that went back, or a time beyond 3000 s, is not a sample.
static void event_time_sample(struct vdec_chn *c, u64 t0, u64 t1)
{
    if (t1 >= t0 && t1 - t0 <= 3000000000ull)
        vdec_record_event_time(c, t1 - t0);
}

void submit_tandra_event(struct vdec_chn *c, u32 code)
{
    c->last_event_eos = code == 66 ? 1 : 0;
    u64 t0 = vdec_now_us();
    vdec_submit_event(c, code);
    u64 t1 = vdec_now_us();
    event_time_sample(c, t0, t1);
}

#ifdef ISTROVA_TEST_SEAM
// Test builds: one submission's start and end times for channel `idx`, as
// an event of it would give them (the clock cannot be steered inside a
// submission). 0, or -1 without such a channel.
int istrova_test_event_times(u32 idx, u64 t0, u64 t1)
{
    if (!g_vdec_chn || idx >= VdecMaxChnNum)
        return -1;
    event_time_sample(&g_vdec_chn[idx], t0, t1);
    return 0;
}
EXPORT_SYMBOL(istrova_test_event_times);
#endif

// ---------------------------------------------------------------- descriptor
static void pack_colour(u8 *pi, const struct vfmw_image *img)
{
    u32 range;
    if (img->luma_bit_depth == 8 && img->chroma_bit_depth == 8)
        range = 0;
    else if (img->colour_present && img->transfer == 16)
        range = 2;
    else if (img->colour_present && img->transfer == 18)
        range = 3;
    else
        range = 1;
    u32 gamut = 1;
    if (img->colour_present) {
        u32 pair = (u32)img->colour_primaries | ((u32)img->matrix_coeffs << 8);
        gamut = pair == 0x0909 ? 2 : pair == 0x0505 ? 0 : pair == 0x0202 ? 3 : 1;
    }
    vdec_put32(pi, 24, range);
    vdec_put32(pi, 28, gamut);
}

static void pack_frame_info(struct vdec_chn *c, struct vdec_frame_node *n, struct vfmw_image *img)
{
    u8 *pi = n->pic_info;
    n->decoded_width = img->decoded_width;
    n->decoded_height = img->decoded_height;
    vdec_put32(pi, 0, img->width);
    vdec_put32(pi, 4, img->height);
    u32 structure = (img->field_flags & 1) ? 3 : 4;
    vdec_put32(pi, 8, structure);
    vdec_put32(pi, 12, 2);
    u32 flag = (img->frame_flags & 2) ? 0 : 1;
    vdec_put64(pi, 240, img->pts);
    pack_colour(pi, img);
    if (c->dec_ip == VDEC_IP_VFMW) {
        if (structure == 4 && img->compressed) {
            vdec_put32(pi, 20, 3);
            vdec_put64(pi, 120, img->luma_addr);
            vdec_put64(pi, 128, img->chroma_addr);
            vdec_put32(pi, 32, img->cmp_head_stride);
            vdec_put32(pi, 36, img->cmp_head_stride);
            if (img->luma_bit_depth == 8) {
                u64 h = img->chroma_addr + (img->chroma_addr - img->luma_addr) / 2;
                vdec_put64(pi, 72, h);
                vdec_put64(pi, 80, h + img->cmp_head_size / 2);
            } else if (img->luma_bit_depth == 10) {
                u64 h = img->luma_addr +
                        (u64)align_u32(img->decoded_width, 64) * align_u32(img->decoded_height, 64) * 2;
                vdec_put64(pi, 72, h);
                vdec_put64(pi, 80, h + img->cmp_head_size / 2);
            }
        } else {
            img->compressed = 0;
            vdec_put32(pi, 20, 0);
            vdec_put64(pi, 120, img->luma_addr);
            vdec_put64(pi, 128, img->chroma_addr);
            vdec_put64(pi, 144, img->luma_addr);
            vdec_put64(pi, 152, img->chroma_addr);
        }
        vdec_put64(pi, 168, img->luma_addr2);
        vdec_put64(pi, 176, img->chroma_addr2);
        vdec_put32(pi, 56, img->chroma_stride);
        vdec_put32(pi, 60, img->chroma_stride);
        vdec_put32(pi, 44, img->luma_stride);
        vdec_put32(pi, 48, img->luma_stride);
        vdec_put32(pi, 16, flag);
    }
    vdec_put32(pi, 224, img->light_valid ? img->max_light : 1000);
    vdec_put32(pi, 228, img->light_valid ? img->avg_light : 200);
}

// The descriptor of a raw picture: the decoder's own block, handed back
// with the inner-image release.
static void fill_frame_info(struct vdec_chn *c, struct vdec_frame_node *n)
{
    u8 *pi = n->pic_info;
    u32 w = vdec_get32(pi, 0), h = vdec_get32(pi, 4);
    u64 luma = vdec_get64(pi, 120);
    vdec_put32(pi, 12, n->out_buf.pixel_format);
    vdec_put32(pi, 16, 0);
    vdec_put32(pi, 20, 0);
    vdec_put64(pi, 32, 0);
    vdec_put32(pi, 40, 0);
    vdec_put32(pi, 44, align_u32(w, 64));
    vdec_put32(pi, 48, align_u32(n->decoded_width, 64));
    vdec_put32(pi, 52, align_u32(n->decoded_height, c->attr.type == PT_H265 ? 64 : 16));
    vdec_put32(pi, 56, align_u32(w, 64));
    vdec_put32(pi, 60, align_u32(h, 2));
    for (u32 off : {72u, 80u, 88u, 96u, 104u, 112u, 160u, 168u, 176u, 184u, 200u, 208u})
        vdec_put64(pi, off, 0);
    vdec_put64(pi, 120, n->out_buf.buffer_addr);
    vdec_put64(pi, 128, 0);
    vdec_put64(pi, 136, 0);
    vdec_put64(pi, 144, n->out_buf.buffer_addr);
    vdec_put64(pi, 152, 0);
    vdec_put64(pi, 192, luma);
    vdec_put32(pi, VDEC_PIC_INFO_RESULT_OFF, VDEC_RESULT_RAW);
    vdec_put32(pi, VDEC_PIC_INFO_MOD_OFF, VDEC_MOD_RAW_PIC);
}

static int check_out_pic_info_valid(struct vdec_chn *c, struct vdec_frame_node *n, const struct vfmw_image *img)
{
    struct vdec_out_buf *ob = &n->out_buf;
    if ((ob->width && ob->width != img->width) || (ob->height && ob->height != img->height)) {
        VDEC_LOG(3, "pid %u user chn %d, device %d chn %d target width/height[%u/%u]not match original "
                 "width/height[%u/%u]", c->pid, (int)c->usr_chn_id, (int)(c->chn_id / VDEC_CHN_PER_DEV),
                 (int)(c->chn_id % VDEC_CHN_PER_DEV), ob->width, ob->height, img->width, img->height);
        ob->err_flag = 0;
        ob->err_code = 5;
        return -1;
    }
    u32 need = align_u32(img->width, 64) * align_u32(img->height, 2) * 3 / 2;
    if (ob->buffer_size < need) {
        VDEC_LOG(3, "pid %u user chn %d, device %d chn %d user set outbuf size %u smaller than needed outbuf size "
                 "%u, origin width:height [%u, %u]", c->pid, (int)c->usr_chn_id,
                 (int)(c->chn_id / VDEC_CHN_PER_DEV), (int)(c->chn_id % VDEC_CHN_PER_DEV), ob->buffer_size, need,
                 img->width, img->height);
        ob->err_flag = 0;
        ob->err_code = 5;
        return -1;
    }
    return 0;
}

// Gives back the firmware's use of a picture that cannot be output and
// sends its out buffer back as an error picture; image lock held.
static void give_back_failed(struct vdec_chn *c, struct vdec_frame_node *n)
{
    vb_use_fn sub = VDEC_SLOT(QM_ID_VB, VB_USER_SUB, vb_use_fn);
    bool last = false;
    if (!vdec_blk_last_use(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VFMW, &last))
        VDEC_CHN_LOG(3, c, "can not find phy_addr in vb pool!");
    else if (!sub)
        VDEC_LOG(3, "check function vb_user_sub failed");
    else if (sub(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VFMW) == 0 && last && c->vb_cnt)
        c->vb_cnt--;
    if (n->out_buf.err_flag == 0 && submit_vdec_error_out_buffer(c->chn_id, &n->out_buf) != 0)
        VDEC_CHN_LOG(3, c, "submit error out buffer fail");
    vdec_buf_put(&c->bufs, VDEC_Q_FREE, n);
}

// Converts one firmware picture; image lock held. 0, or -1 with the
// picture's out buffer on the firmware's error list.
static int process_firm_ware_image(struct vdec_chn *c, struct vfmw_image *img, bool *failed_out)
{
    struct vdec_frame_node *n = vdec_buf_find(&c->bufs, VDEC_Q_VFMW, img->luma_addr, true);
    if (!n) {
        c->stat.inv_frm++;
        VDEC_CHN_LOG(3, c, "get pic node from vfmw list fail!");
        return -1;
    }
    vb_use_fn add = VDEC_SLOT(QM_ID_VB, VB_USER_ADD, vb_use_fn);
    vb_use_fn sub = VDEC_SLOT(QM_ID_VB, VB_USER_SUB, vb_use_fn);
    if (!add || !sub) {
        VDEC_LOG(3, "check function %s fail", add ? "vb_user_sub" : "vb_user_add");
        vdec_buf_put(&c->bufs, VDEC_Q_VFMW, n);
        return -1;
    }
    // The output never needs the motion-vector block; a reference keeps
    // its own use of it.
    if (n->vb.pmv_flag == 1 && sub(n->vb.pmv.pool_id, n->vb.pmv.phys, VB_UID_VFMW) != 0)
        VDEC_CHN_LOG(3, c, "sub pmv vb fail!");
    c->sec_out_cnt++;
    pack_frame_info(c, n, img);
    // Every bit depth the firmware outputs is supported here.
    u32 range = vdec_get32(n->pic_info, 24);
    c->stat.last_width = img->width;
    c->stat.last_height = img->height;
    c->stat.last_dynamic_range = range;
    c->stat.last_gamut = vdec_get32(n->pic_info, 28);
    c->stat.last_pts = img->pts;
    c->out_cnt++;
    vdec_put32(n->pic_info, 232, 2 * c->out_cnt);
    n->out_buf.out_done = 1;
    if (n->out_buf.err_flag == 1)
        goto fail;
    // A picture decoded with more damage than the channel accepts (the
    // firmware's errors, concealment or missing references) is an error
    // picture, not a good one with wrong pixels.
    if (img->err_rate > c->chn_param.word2) {
        c->stat.discard++;
        VDEC_CHN_LOG(4, c, "picture %ux%u decoded with errors (%u%%), above chan_err_thr %u", img->width,
                     img->height, img->err_rate, c->chn_param.word2);
        goto fail;
    }
    if (g_vdec_using_vpc == 1 && n->out_buf.display && check_out_pic_info_valid(c, n, img) != 0)
        goto fail;
    if (g_vdec_using_vpc == 1) {
        fill_frame_info(c, n);
        if (!n->out_buf.display)
            c->stat.no_disp++;
        vdec_buf_put(&c->bufs, VDEC_Q_BUSY, n);
        osal_wakeup(&c->wait_pic);
    } else {
        vdec_buf_put(&c->bufs, VDEC_Q_VGS, n);
    }
    if (add(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VDEC) != 0)
        VDEC_CHN_LOG(3, c, "add pic vb fail!");
    if (sub(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VFMW) != 0)
        VDEC_CHN_LOG(3, c, "sub pic vb fail!");
    return 0;
fail:
    give_back_failed(c, n);
    *failed_out = true;
    return -1;
}

int vdec_get_firm_ware_image(s32 idx)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    unsigned long flags;
    vdec_image_lock(c, &flags);
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        return (int)VDEC_ERR_UNEXIST;
    }
    u32 uid = c->unique_id;
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    // Counted on the firmware's thread while the channel's threads and
    // readers look at it without the image lock: a word-sized atomic count.
    __atomic_fetch_add(&c->stat.fm_new_pic, 1u, __ATOMIC_RELAXED);
    vfmw_image_fn get = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_GET_IMAGE, vfmw_image_fn);
    vfmw_image_fn rel = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_RELEASE_IMAGE, vfmw_image_fn);
    if (!get || !rel) {
        VDEC_CHN_LOG(3, c, "check function vfmw_get_image fail");
        return (int)VDEC_ERR_NOT_READY;
    }
    struct vfmw_image img;
    memset(&img, 0, sizeof(img));
    r = get(c->vfmw_chn_id, &img);
    if (r != 0) {
        VDEC_CHN_LOG(3, c, "get image from vfmw fail!");
        return r;
    }
    bool failed_out = false;
    vdec_image_lock(c, &flags);
    if (c->unique_id != uid || c->state != VDEC_CHN_STATE_CREATED) {
        VDEC_CHN_LOG(3, c, "been reset or destroyed");
    } else if (!c->video_chn) {
        VDEC_CHN_LOG(4, c, "context is not video, type is %d!", (int)c->attr.type);
    } else {
        c->stat.get_from_fm++;
        if (process_firm_ware_image(c, &img, &failed_out) != 0)
            VDEC_CHN_LOG(4, c, "process image from vfmw fail!");
    }
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    // Every image taken goes back, whatever became of the picture: the
    // firmware keeps a bounded number of them.
    if (rel(c->vfmw_chn_id, &img) != 0)
        VDEC_CHN_LOG(4, c, "release vfmw image fail!");
    if (failed_out)
        (void)submit_error_out_buffer_to_busy(idx);
    if (g_vdec_using_vpc == 0)
        vdec_submit_job_to_vgs((u32)idx);
    return 0;
}

// ---------------------------------------------------------------- get image
struct get_wait {
    struct vdec_chn *c;
    u32 uid;
    bool adapt_blocked;  // a pending adaptation could not run: do not wake for it
};

static int wait_get_image_callback(const void *p)
{
    const struct get_wait *w = (const struct get_wait *)p;
    struct vdec_chn *c = w->c;
    unsigned long flags;
    vdec_image_lock(c, &flags);
    int wake = c->state != VDEC_CHN_STATE_CREATED || !vdec_buf_is_empty(&c->bufs, VDEC_Q_BUSY) ||
               c->unique_id != w->uid || (!w->adapt_blocked && c->vdec_mem_flag == 1);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    return wake || __atomic_load_n(&g_vdec_state, __ATOMIC_ACQUIRE) != VDEC_STATE_READY;
}

// Takes the head picture of busy into the three buffers; image lock held.
// A raw picture stays on busy; any other comes off and is returned in
// *taken for the caller to put on free once the application has it.
static int get_image_process(struct vdec_chn *c, u8 *pi, u8 *fi, u8 *ei, struct vdec_frame_node **taken)
{
    *taken = NULL;
    struct vdec_frame_node *n = vdec_buf_query(&c->bufs, VDEC_Q_BUSY);
    if (!n)
        return (int)VDEC_ERR_BUF_EMPTY;
    bool raw = g_vdec_using_vpc == 1 && vdec_get32(n->pic_info, VDEC_PIC_INFO_RESULT_OFF) == VDEC_RESULT_RAW;
    // A turned JPEG picture hands its before-rotate buffer to the
    // application, which gives it back with the inner-frame free.
    if (!c->video_chn && jpegd_rotate_buffer_put_using(c, &n->out_buf) != 0)
        return (int)VDEC_ERR_BUF_FULL;
    if (!raw) {
        vdec_buf_unlink(&c->bufs, VDEC_Q_BUSY, n);
        *taken = n;
    }
    n->out_buf.reserved152[4] = vdec_now_us();  // time of fetch (record offset 184)
    memcpy(pi, n->pic_info, VDEC_PIC_INFO_LEN);
    memcpy(fi, (const u8 *)&n->out_buf + VDEC_FRAME_INFO_OFF, VDEC_FRAME_INFO_LEN);
    memset(ei, 0, VDEC_EXT_INFO_LEN);
    vdec_put32(ei, 0, c->video_chn);
    c->stat.usr_snd++;
    if (!c->video_chn)
        c->stat.proc.jpegd.get_frame++;
    dvpp_dot_update(QM_ID_VDEC, c->chn_id, 1);
    return 0;
}

// The end of a take: the copy to the application succeeded (the node goes
// to free) or failed (it goes back to the head of busy, for the next get).
static void finish_take(struct vdec_chn *c, struct vdec_frame_node *n, u32 uid, bool delivered)
{
    if (!n)
        return;
    unsigned long flags;
    vdec_image_lock(c, &flags);
    if (!delivered && c->unique_id == uid && c->state == VDEC_CHN_STATE_CREATED) {
        vdec_buf_put_head(&c->bufs, VDEC_Q_BUSY, n);
        c->stat.usr_snd--;
        if (!c->video_chn)
            c->stat.proc.jpegd.get_frame--;
    } else {
        // A post-processed frame counted as the channel's output until now.
        if (vdec_get32(n->pic_info, VDEC_PIC_INFO_MOD_OFF) == VDEC_MOD_VPC_PIC && c->unique_id == uid && c->vpc_vb_cnt)
            c->vpc_vb_cnt--;
        vdec_buf_put(&c->bufs, VDEC_Q_FREE, n);
    }
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    if (!delivered)
        osal_wakeup(&c->wait_pic);
}

static bool copy_out(const struct vdec_image_dest *d, const u8 *pi, const u8 *fi, const u8 *ei)
{
    if (!d)
        return true;
    bool ok = osal_copy_to_user(d->pic_info, pi, VDEC_PIC_INFO_LEN) == 0;
    ok = osal_copy_to_user(d->frame_info, fi, VDEC_FRAME_INFO_LEN) == 0 && ok;
    ok = osal_copy_to_user(d->ext_info, ei, VDEC_EXT_INFO_LEN) == 0 && ok;
    return ok;
}

// Takes a picture under the image lock and hands it over with vdec_sem
// held; the lock and the semaphore are released. 0, VDEC_ERR_BUF_EMPTY,
// or VDEC_ERR_ILLEGAL_PARAM for a failed copy (the picture stays).
static int take_and_deliver(struct vdec_chn *c, unsigned long *flags, u8 *pi, u8 *fi, u8 *ei,
                            const struct vdec_image_dest *dest)
{
    struct vdec_frame_node *n = NULL;
    int r = get_image_process(c, pi, fi, ei, &n);
    u32 uid = c->unique_id;
    osal_spin_unlock_irqrestore(&c->image_spin_lock, flags);
    if (r == 0) {
        c->stat.last_get_us = vdec_now_us();
        bool ok = copy_out(dest, pi, fi, ei);
        finish_take(c, n, uid, ok);
        if (!ok)
            r = (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    osal_up(&c->vdec_sem);
    return r;
}

static bool gone(const struct vdec_chn *c, u32 uid)
{
    return c->state != VDEC_CHN_STATE_CREATED || c->unique_id != uid || g_vdec_state != VDEC_STATE_READY;
}

int vdec_get_image(s32 idx, u8 *pi, u8 *fi, u8 *ei, s32 milli_sec, const struct vdec_image_dest *dest)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    if (!pi || !fi || !ei) {
        VDEC_LOG(3, "Error 0x%x: null ptr ", VDEC_ERR_NULL_PTR);
        return (int)VDEC_ERR_NULL_PTR;
    }
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (milli_sec < -1) {
        VDEC_CHN_LOG(3, c, "milli_sec %d is illegal!", milli_sec);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    // The three destinations are checked before a picture is taken.
    if (dest && (!osal_access_ok(1, dest->pic_info, VDEC_PIC_INFO_LEN) ||
                 !osal_access_ok(1, dest->frame_info, VDEC_FRAME_INFO_LEN) ||
                 !osal_access_ok(1, dest->ext_info, VDEC_EXT_INFO_LEN)))
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    if (osal_down(&c->vdec_sem) != 0)
        return VDEC_ERR_RESTART;
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_up(&c->vdec_sem);
        return (int)VDEC_ERR_UNEXIST;
    }
    struct get_wait gw = {c, c->unique_id, false};
    r = vdec_process_frame_adapt(idx);
    if (r != 0) {
        osal_up(&c->vdec_sem);
        return r;
    }
    unsigned long flags;
    vdec_image_lock(c, &flags);
    if (!vdec_buf_is_empty(&c->bufs, VDEC_Q_BUSY))
        return take_and_deliver(c, &flags, pi, fi, ei, dest);
    gw.adapt_blocked = c->vdec_mem_flag == 1;
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    if (milli_sec == 0) {
        osal_up(&c->vdec_sem);
        return (int)VDEC_ERR_BUF_EMPTY;
    }
    osal_up(&c->vdec_sem);
    u64 start = vdec_now_us();
    u64 limit = milli_sec > 0 ? (u64)milli_sec * 1000 : 0;
    for (;;) {
        // Slices of at most 100 ms: an adaptation that had to wait for
        // frames to come back is tried again at each.
        int w;
        u64 spent = vdec_now_us() - start;
        if (milli_sec > 0 && spent >= limit) {
            w = 0;
        } else {
            unsigned long slice = 100;
            if (milli_sec > 0 && (limit - spent + 999) / 1000 < slice)
                slice = (unsigned long)((limit - spent + 999) / 1000);
            w = osal_wait_timeout_interruptible(&c->wait_pic, wait_get_image_callback, &gw, slice);
        }
        if (w < 0)
            return VDEC_ERR_RESTART;
        if (w == 0 && !gw.adapt_blocked && (milli_sec == -1 || vdec_now_us() - start < limit))
            continue;
        if (osal_down(&c->vdec_sem) != 0)
            return VDEC_ERR_RESTART;
        r = vdec_process_frame_adapt(idx);
        if (r != 0) {
            osal_up(&c->vdec_sem);
            return r;
        }
        vdec_image_lock(c, &flags);
        if (gone(c, gw.uid)) {
            osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
            osal_up(&c->vdec_sem);
            VDEC_CHN_LOG(3, c, "get frame error! it's been destroyed or reset!");
            return (int)VDEC_ERR_UNEXIST;
        }
        if (!vdec_buf_is_empty(&c->bufs, VDEC_Q_BUSY))
            return take_and_deliver(c, &flags, pi, fi, ei, dest);
        gw.adapt_blocked = c->vdec_mem_flag == 1;
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        osal_up(&c->vdec_sem);
        if (milli_sec > 0 && vdec_now_us() - start >= limit)
            return (int)VDEC_ERR_BUF_EMPTY;
    }
}

// ---------------------------------------------------------------- releases
int vdec_release_image(s32 idx, const u8 *pi)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    if (!pi)
        return (int)VDEC_ERR_NULL_PTR;
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (!c->tandra_mode)
        return 0;
    if (osal_down(&c->vdec_sem) != 0)
        return VDEC_ERR_RESTART;
    c->stat.last_release_us = vdec_now_us();
    VDEC_CHN_LOG(6, c, ", call release image!");
    unsigned long flags;
    u32 event = 0;
    vdec_image_lock(c, &flags);
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        VDEC_CHN_LOG(4, c, "has been destroyed but still releasing VB!");
        osal_up(&c->vdec_sem);
        return 0;
    }
    c->stat.call_release++;
    if (c->video_chn) {
        if (!vdec_buf_is_empty(&c->bufs, VDEC_Q_BUSY)) {
            event = 65;
        } else {
            c->complete_pending = 0;
            if (c->eos_pending == 1 && vdec_query_using_count(c) == 0 && vdec_all_out_buffer_is_empty(c->chn_id) == 1 &&
                valg_cb_used(c->stream_cb) == 0) {
                c->eos_pending = 0;
                event = 66;
            }
        }
    }
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    osal_up(&c->vdec_sem);
    if (event == 65)
        c->stat.submit_complete++;
    else if (event == 66)
        c->stat.submit_eos++;
    if (event)
        submit_tandra_event(c, event);
    return 0;
}

int vdec_release_inner_image(s32 idx, const u8 *pi)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    if (!pi)
        return (int)VDEC_ERR_NULL_PTR;
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (osal_down(&c->vdec_sem) != 0)
        return VDEC_ERR_RESTART;
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_up(&c->vdec_sem);
        return (int)VDEC_ERR_UNEXIST;
    }
    u64 addr = vdec_get64(pi, VDEC_PIC_INFO_INNER_OFF);
    if (!c->video_chn) {
        r = jpegd_rotate_buffer_free_inner(c, addr) == 0 ? 0 : (int)VDEC_ERR_ILLEGAL_PARAM;
        osal_up(&c->vdec_sem);
        return r;
    }
    unsigned long flags;
    vdec_image_lock(c, &flags);
    struct vdec_frame_node *n = vdec_buf_find(&c->bufs, VDEC_Q_BUSY, addr, true);
    if (!n) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        osal_up(&c->vdec_sem);
        VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d query busy node fail!", VDEC_ERR_ILLEGAL_PARAM,
                 c->pid, (int)c->usr_chn_id, (int)(c->chn_id / VDEC_CHN_PER_DEV), (int)(c->chn_id % VDEC_CHN_PER_DEV));
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    // The decoder's use of the picture block ends here.
    vb_use_fn sub = VDEC_SLOT(QM_ID_VB, VB_USER_SUB, vb_use_fn);
    bool last = false;
    if (!vdec_blk_last_use(n->vb.pic.pool_id, addr, VB_UID_VDEC, &last))
        VDEC_CHN_LOG(3, c, "can not find phy_addr in vb pool");
    else if (!sub)
        VDEC_LOG(3, "check function vb_user_sub fail");
    else if (sub(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VDEC) == 0 && last && c->vb_cnt)
        c->vb_cnt--;
    vdec_buf_put(&c->bufs, VDEC_Q_FREE, n);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    osal_up(&c->vdec_sem);
    return 0;
}

// ---------------------------------------------------------------- error pictures
void vdec_error_buf_process(s32 idx, const void *args, u32 len)
{
    if (!args || len < sizeof(struct vfmw_evt_err_buf))
        return;
    struct vfmw_evt_err_buf e;
    memcpy(&e, args, sizeof(e));
    if (!e.out_buf)
        return;
    struct vdec_out_buf ob;
    memcpy(&ob, (const void *)(uintptr_t)e.out_buf, sizeof(ob));
    ob.err_flag = e.err_flag;
    ob.err_code = e.err_code;
    ob.reserved0 = e.out_buf;
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (submit_vdec_error_out_buffer(c->chn_id, &ob) != 0)
        VDEC_CHN_LOG(3, c, "submit error out buffer fail");
    (void)submit_error_out_buffer_to_busy(idx);
}

int submit_error_out_buffer_to_busy(s32 idx)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    unsigned long flags, oflags;
    // The state changes under the image lock (destroy and reset run on
    // other threads): it is read under it.
    vdec_image_lock(c, &flags);
    if (c->state != VDEC_CHN_STATE_CREATED || !c->video_chn || c->vdec_mem_flag == 1) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        return 0;
    }
    vdec_out_buffer_lock(c->chn_id, &oflags);
    u32 head = get_error_out_buffer_head(c->chn_id), tail = get_error_out_buffer_tail(c->chn_id);
    bool complete = false, woke = false;
    while (head != tail) {
        struct vdec_frame_node *n = vdec_buf_get(&c->bufs, VDEC_Q_FREE);
        if (!n)
            break;
        memset(n, 0, sizeof(*n));
        if (copy_error_out_buffer(c->chn_id, &n->out_buf) != 0) {
            vdec_buf_put(&c->bufs, VDEC_Q_FREE, n);
            break;
        }
        u8 *pi = n->pic_info;
        vdec_put64(pi, 144, n->out_buf.buffer_addr);
        n->vb.pic.phys = 0;
        n->vb.pic.size = 1;
        u32 code = n->out_buf.err_code;
        u32 result = code == 3 || code == 4 ? code : 1;
        if (n->out_buf.err_flag == 1)
            result = 2;
        vdec_put32(pi, VDEC_PIC_INFO_RESULT_OFF, result);
        vdec_put64(pi, 120, n->out_buf.buffer_addr);
        vdec_put64(pi, 240, n->out_buf.pts);
        c->stat.err_frames++;
        dvpp_dot_update(QM_ID_VDEC, (u32)idx, 3);
        if (g_vdec_using_vpc == 0 &&
            (!vdec_buf_is_empty(&c->bufs, VDEC_Q_VGS) || !vdec_buf_is_empty(&c->bufs, VDEC_Q_VGS_WORKING))) {
            // Pictures output before it are still post-processed: it
            // waits behind them on vgs and reaches busy in its turn.
            vdec_buf_put(&c->bufs, VDEC_Q_VGS, n);
        } else {
            vdec_buf_put(&c->bufs, VDEC_Q_BUSY, n);
            woke = true;
            if (c->tandra_mode && !c->complete_pending) {
                c->complete_pending = 1;
                complete = true;
            }
        }
        add_error_out_buffer_head(c->chn_id);
        head = get_error_out_buffer_head(c->chn_id);
    }
    vdec_out_buffer_unlock(c->chn_id, &oflags);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    if (woke)
        osal_wakeup(&c->wait_pic);
    if (complete) {
        c->stat.submit_complete++;
        submit_tandra_event(c, 65);
    }
    return 0;
}
