// The decoder's side of its post-processing channels in `vpc`: whether the
// decoder runs them at all (the module switch), the submission of decoded
// pictures waiting on vgs as post-processing tasks and their completion,
// and the colour-space conversion settings of a channel's
// post-processing, which the system device's CSC commands reach through
// the callbacks registered here.
#include <linux/string.h>

#include <initializer_list>

#include "dvpp_pic_info.h"
#include "kaspind_log.h"
#include "ulvaris.h"
#include "vb.h"
#include "vdec_internal.h"

#define VPC_SLOT_ADD_TASK 1u
#define VPC_SLOT_QUEUE_FULL 3u
#define VPC_SLOT_GET_FREE 4u
#define VPC_SLOT_PUT_FREE 5u
#define VPC_ERR_PARAM 0xA0078003u
#define VPC_ERR_NULL_PTR 0xA0078006u
#define VPC_TASK_DONE 1u
#define VPC_TASK_REFUSED 2u
#define VB_UID_VDEC 4u
#define VDEC_MOD_VPC_PIC 45u

#define VPC_SLOT_SET_CSC 6u
#define VPC_SLOT_GET_CSC 7u

typedef int (*vpc_csc_fn)(u32, struct qm_csc_conf *);
typedef struct dvpp_device_info *(*comm_device_info_fn)(void);
typedef void (*sys_csc_cb_fn)(void *, void *);

static_assert(sizeof(struct qm_csc_conf) == 400, "colour-conversion record");

// ---------------------------------------------------------------- module switch
int vdec_set_using_vpc(void)
{
    comm_device_info_fn info = VDEC_SLOT(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO, comm_device_info_fn);
    if (!info) {
        VDEC_LOG(3, "dvpp_comm_get_device_info is null!");
        return -1;
    }
    if (!info()) {
        VDEC_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    g_vdec_using_vpc = device_get_vpc_in_zqvcore() == 1 ? 1 : 0;
    return 0;
}

u32 vdec_get_using_vpc(void) { return g_vdec_using_vpc; }

// ---------------------------------------------------------------- submission
typedef s32 (*vpc_chn_fn)(u32);
typedef void *(*vpc_get_free_fn)(u32);
typedef s32 (*vpc_put_free_fn)(u32, void *);
typedef s32 (*vpc_add_fn)(void *, const void *);
typedef u32 (*vb_phy_fn)(u32, u64);
typedef int (*vb_cnt_fn)(u32);
typedef int (*vb_one_cnt_fn)(u32, u32);
typedef int (*vb_use_fn)(u32, u64, u32);

static u32 align_up(u32 x, u32 n) { return n ? (x + n - 1) / n * n : x; }
static u64 sched_clock_ns(void)
{
    u64 (*fn)(void) = VDEC_SLOT(QM_ID_SYS, SYS_GET_SCHED_CLOCK, u64 (*)(void));
    return fn ? fn() : 0;
}

// Times of a frame's post-processing in its out-buffer record
// (microseconds): submitted (offset 160), done (168), ready to fetch (176).
static void stamp(struct vdec_frame_node *n, u32 which) { n->out_buf.reserved152[1 + which] = vdec_now_us(); }

static bool is_rgb_planar(u32 f) { return f == 18 || f == 19; }
static bool is_rgb_packed(u32 f) { return f == 12 || f == 13; }

// The output size the destination needs, with (aw, ah) the output
// alignment and S the destination's width stride.
static u64 vpc_need_size(u32 f, u32 w, u32 h, u32 aw, u32 ah, u32 chip)
{
    u64 W = align_up(w, aw), H = align_up(h, ah);
    if (is_rgb_planar(f))
        return W * H * 3;
    if (is_rgb_packed(f) || f == 69 || f == 70)
        return 3 * W * h;
    u64 s = (W == 16 && chip != 4 && chip != 5) ? 32 : W;
    return H * s * 3 / 2;
}

// The task for frame `n` (its source and destination descriptors, sizes,
// callback), in `t` (VPC_QFBC_TASK_SIZE bytes).
static void build_task(struct vdec_chn *c, struct vdec_frame_node *n, u32 chip, u8 *t)
{
    const struct vdec_out_buf *ob = &n->out_buf;
    u32 f = ob->pixel_format;
    u32 aw = vdec_get_output_align(f, chip), ah = 2;
    memset(t, 0, VPC_QFBC_TASK_SIZE);
    vdec_put32(t, VPC_QFBC_SRC_WS, n->decoded_width);
    vdec_put32(t, VPC_QFBC_SRC_HS, n->decoded_height);
    u8 *s = t + VPC_QFBC_SRC, *d = t + VPC_QFBC_DST;
    memcpy(s, n->pic_info, DVPP_PIC_INFO_SIZE);
    // A frame keeps its compression; for an uncompressed source the words
    // at 44 and 48 are the alignments `vpc` rounds the decoded size up to
    // for the source's strides (a compressed one's are its data strides).
    if (vdec_get32(s, DVPP_PIC_STRUCT) != 4)
        vdec_put32(s, DVPP_PIC_COMPRESS, 0);
    if (vdec_get32(s, DVPP_PIC_COMPRESS) == 0) {
        vdec_put32(s, DVPP_PIC_ALIGN_W, 64);
        vdec_put32(s, DVPP_PIC_ALIGN_H, is_rgb_planar(f) ? 64 : 16);
    }
    if (is_rgb_planar(f))
        vdec_put32(s, DVPP_PIC_FORMAT, 0);

    memcpy(d, n->pic_info, DVPP_PIC_INFO_SIZE);
    bool out_size = ob->width != 0 || ob->height != 0;
    u32 w = out_size ? ob->width : vdec_get32(n->pic_info, DVPP_PIC_WIDTH);
    u32 h = out_size ? ob->height : vdec_get32(n->pic_info, DVPP_PIC_HEIGHT);
    vdec_put32(d, DVPP_PIC_WIDTH, w);
    vdec_put32(d, DVPP_PIC_HEIGHT, h);
    vdec_put32(d, DVPP_PIC_FORMAT,
          (f == 2 || is_rgb_packed(f) || f == 69 || f == 70) ? f : is_rgb_planar(f) ? 0 : 1);
    vdec_put32(d, DVPP_PIC_FLAG, 0);
    vdec_put32(d, DVPP_PIC_COMPRESS, 0);
    vdec_put64(d, 32, 0);
    vdec_put32(d, 40, 0);
    bool strides = ob->width_stride != 0 || ob->height_stride != 0;
    u32 ws = strides ? ob->width_stride : is_rgb_packed(f) ? 3 * align_up(w, aw) : align_up(w, aw);
    u32 hs = strides ? ob->height_stride : is_rgb_packed(f) ? h : align_up(h, ah);
    for (u32 off : {44u, 48u, 52u, 56u})
        vdec_put32(d, off, ws);
    vdec_put32(d, DVPP_PIC_STRIDE_H, hs);
    memset(d + 72, 0, 120 - 72);
    // The device address of the output buffer where the intake recorded
    // one; otherwise the buffer's own address, which `vpc` translates
    // through the channel's process.
    u64 dev = ob->reserved40[0] ? ob->reserved40[0] : ob->buffer_addr;
    vdec_put64(d, DVPP_PIC_LUMA_DATA, dev);
    vdec_put64(d, 128, 0);
    vdec_put64(d, 136, 0);
    vdec_put64(d, DVPP_PIC_RAW_ADDR, ob->buffer_addr);
    vdec_put64(d, 152, 0);
    vdec_put64(d, 160, 0);
    memset(d + 168, 0, 216 - 168);
    vdec_put32(d, DVPP_PIC_MOD_ID, VDEC_MOD_VPC_PIC);

    u64 need = vpc_need_size(f, w, h, aw, ah, chip);
    vdec_put64(t, VPC_QFBC_CALLBACK, (u64)(uintptr_t)&vdec_vgs_callback);
    vdec_put32(t, VPC_QFBC_MOD_ID, VPC_QFBC_CALLER_VDEC);
    vdec_put32(t, VPC_QFBC_CB_ARG, 0);
    vdec_put32(t, VPC_QFBC_CHN, c->chn_id);
    vdec_put32(t, VPC_QFBC_NEED, need > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)need);
    vdec_put32(t, VPC_QFBC_AVAIL, ob->buffer_size);
    vdec_put32(t, VPC_QFBC_DECOMPRESS, ob->display);
    vdec_put32(t, VPC_QFBC_CMDLIST, 0);
    vdec_put32(t, VPC_QFBC_COUNT, 1);
    vdec_put32(t, VPC_QFBC_BIT_WIDTH, c->frame_size.bit_flag);
}

// Error pictures at the head of vgs once every picture ahead of them is
// through post-processing: to busy, in their order. Image lock held; true
// when the caller owes the tandra completion event.
static bool release_waiting_errors(struct vdec_chn *c)
{
    bool complete = false;
    struct vdec_frame_node *n;
    while (vdec_buf_is_empty(&c->bufs, VDEC_Q_VGS_WORKING) && (n = vdec_buf_query(&c->bufs, VDEC_Q_VGS)) != NULL &&
           vdec_node_is_error(n)) {
        vdec_buf_unlink(&c->bufs, VDEC_Q_VGS, n);
        vdec_buf_put(&c->bufs, VDEC_Q_BUSY, n);
        osal_wakeup(&c->wait_pic);
        if (c->tandra_mode && !c->complete_pending) {
            c->complete_pending = 1;
            complete = true;
        }
    }
    return complete;
}

static void send_complete(struct vdec_chn *c)
{
    c->stat.submit_complete++;
    submit_tandra_event(c, 65);
}

static void give_record(struct vdec_chn *c, void *rec)
{
    vpc_put_free_fn put = VDEC_SLOT(QM_ID_VPC, VPC_SLOT_PUT_FREE, vpc_put_free_fn);
    if (!put)
        VDEC_CHN_LOG(3, c, "check function vpc_put_task_data_to_free fail");
    else
        (void)put(c->chn_id, rec);
}

// `vpc` calls its decoder callback with its own queue locks held, so the
// image lock is never held across a call into `vpc`: the frame is put on
// vgs_working before its task is queued (a completion coming at once finds
// it there) and back at the head of vgs when the task is not taken.
// `vgs_submitting` keeps the pass alone on the channel meanwhile.
static void end_pass(struct vdec_chn *c, unsigned long *flags)
{
    c->vgs_submitting = 0;
    osal_spin_unlock_irqrestore(&c->image_spin_lock, flags);
    osal_wakeup(&c->wait_stop_working);
}

void vdec_submit_job_to_vgs(u32 idx)
{
    if (idx >= VdecMaxChnNum || !g_vdec_chn)
        return;
    struct vdec_chn *c = &g_vdec_chn[idx];
    u32 chip = vdec_chip_type();
    unsigned long flags;
    vdec_image_lock(c, &flags);
    if (c->state != VDEC_CHN_STATE_CREATED || c->vgs_submitting) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        osal_wakeup(&c->wait_stop_working);
        return;
    }
    if (c->suspended == 1) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        return;
    }
    u32 uid = c->unique_id;
    c->vgs_submitting = 1;
    u8 t[VPC_QFBC_TASK_SIZE];
    bool complete = false;
    for (;;) {
        if (c->unique_id != uid || c->state != VDEC_CHN_STATE_CREATED)
            break;
        if (release_waiting_errors(c))
            complete = true;
        struct vdec_frame_node *head = vdec_buf_query(&c->bufs, VDEC_Q_VGS);
        // Empty, or an error picture waiting for the pictures ahead of it.
        if (!head || vdec_node_is_error(head))
            break;
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        vpc_chn_fn full = VDEC_SLOT(QM_ID_VPC, VPC_SLOT_QUEUE_FULL, vpc_chn_fn);
        vpc_get_free_fn get = VDEC_SLOT(QM_ID_VPC, VPC_SLOT_GET_FREE, vpc_get_free_fn);
        vpc_add_fn add = VDEC_SLOT(QM_ID_VPC, VPC_SLOT_ADD_TASK, vpc_add_fn);
        void *rec = NULL;
        if (!full)
            VDEC_CHN_LOG(3, c, "check function vpc_task_queue_is_full fail ");
        else if (full(c->chn_id) == 1)
            VDEC_CHN_LOG(3, c, "vpc_task_queue is full!");
        else if (!get)
            VDEC_CHN_LOG(3, c, "check func vpc_get_task_data_from_free fail");
        else
            rec = get(c->chn_id);
        if (rec && !add) {
            VDEC_CHN_LOG(3, c, "check function vpc_add_qfbc_task fail ");
            give_record(c, rec);
            rec = NULL;
        }
        vdec_image_lock(c, &flags);
        if (!rec)
            break;
        struct vdec_frame_node *n = vdec_buf_get(&c->bufs, VDEC_Q_VGS);
        if (!n || c->unique_id != uid || c->state != VDEC_CHN_STATE_CREATED) {
            // Reset or destroyed meanwhile: its frames are gone.
            if (n)
                vdec_buf_put_head(&c->bufs, VDEC_Q_VGS, n);
            VDEC_CHN_LOG(3, c, "been reset or destroyed and create again!");
            osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
            give_record(c, rec);
            vdec_image_lock(c, &flags);
            break;
        }
        build_task(c, n, chip, t);
        n->vb.out.size = n->out_buf.buffer_size;
        n->vb.out.phys = vdec_get64(t + VPC_QFBC_DST, DVPP_PIC_LUMA_DATA);
        n->vb.out.kva = n->out_buf.buffer_addr;
        c->stat.proc.vpc_size = n->out_buf.buffer_size;
        stamp(n, 0);
        vdec_buf_put(&c->bufs, VDEC_Q_VGS_WORKING, n);
        c->vpc_vb_cnt++;
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        s32 r = add(rec, t);
        vdec_image_lock(c, &flags);
        if ((u32)r == VPC_ERR_NULL_PTR || (u32)r == VPC_ERR_PARAM) {
            // Refused: the frame completes as failed through the callback,
            // which gives the record back.
            vdec_put32(t, VPC_QFBC_STATUS, VPC_TASK_REFUSED);
            osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
            VDEC_CHN_LOG(3, c, "vpc_add_rotate_task fail for %x!", (u32)r);
            vdec_vgs_callback(VPC_QFBC_CALLER_VDEC, 0, c->chn_id, rec, t);
            vdec_image_lock(c, &flags);
            continue;
        }
        if (r != 0) {
            // Not queued: the record and the frame come back (the frame
            // unless a reset took it meanwhile).
            VDEC_CHN_LOG(3, c, "vpc_add_rotate_task fail for %x!", (u32)r);
            if (c->unique_id == uid &&
                vdec_buf_find(&c->bufs, VDEC_Q_VGS_WORKING, n->vb.pic.phys, false) == n) {
                vdec_buf_unlink(&c->bufs, VDEC_Q_VGS_WORKING, n);
                vdec_buf_put_head(&c->bufs, VDEC_Q_VGS, n);
                if (c->vpc_vb_cnt)
                    c->vpc_vb_cnt--;
            }
            osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
            give_record(c, rec);
            vdec_image_lock(c, &flags);
            break;
        }
        // Queued: the record is `vpc`'s until its completion gives it back.
        c->stat.proc.submit_vpc++;
    }
    end_pass(c, &flags);
    if (complete)
        send_complete(c);
}

// ---------------------------------------------------------------- completion
// Gives back the decoder's use of the frame's picture block: true when the
// decoder alone held it with one use (the channel's block count drops).
static bool give_back_picture(struct vdec_chn *c, struct vdec_frame_node *n, bool *last)
{
    vb_phy_fn to_handle = VDEC_SLOT(QM_ID_VB, VB_PHY_TO_HANDLE_WITH_ID, vb_phy_fn);
    vb_cnt_fn holders = VDEC_SLOT(QM_ID_VB, VB_INQUIRE_USER_CNT, vb_cnt_fn);
    vb_one_cnt_fn one = VDEC_SLOT(QM_ID_VB, VB_INQUIRE_ONE_USER_CNT, vb_one_cnt_fn);
    vb_use_fn sub = VDEC_SLOT(QM_ID_VB, VB_USER_SUB, vb_use_fn);
    if (!to_handle) {
        VDEC_LOG(3, "check function vb_phy_to_handle fail");
        return false;
    }
    u32 handle = to_handle(n->vb.pic.pool_id, n->vb.pic.phys);
    if (handle == VB_INVALID_HANDLE) {
        VDEC_CHN_LOG(3, c, "can not find phy_addr in vb pool!");
        return false;
    }
    if (!holders) {
        VDEC_LOG(3, "check function vb_inquire_user_cnt fail");
        return false;
    }
    if (!one) {
        VDEC_LOG(3, "check function vb_inquire_one_user_cnt fail");
        return false;
    }
    if (!sub) {
        VDEC_LOG(3, "check function vb_user_sub fail");
        return false;
    }
    *last = holders(handle) == 1 && one(handle, VB_UID_VDEC) == 1;
    (void)sub(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VDEC);
    return true;
}

static void count_rate(struct vdec_chn *c)
{
    c->vpc_rate_now = sched_clock_ns();
    if (c->vpc_rate_now > c->create_time && c->vpc_rate_now - c->create_time > 999999999ull) {
        if (c->video_chn) {
            u64 secs = (c->vpc_rate_now - c->create_time) / 1000000000ull;
            c->stat.proc.vpc_frame_rate = (u32)(c->vpc_frame_cnt / secs);
            c->vpc_frame_cnt = 0;
        }
        c->create_time = c->vpc_rate_now;
    }
}

void vdec_vgs_callback(u32 mod_id, u32 arg, u32 vdec_chn, void *record, void *task)
{
    (void)mod_id;
    (void)arg;
    if (vdec_chn >= VdecMaxChnNum || !g_vdec_chn) {
        VDEC_LOG(3, "device %d chn %d is invalid", (int)(vdec_chn / VDEC_CHN_PER_DEV),
                 (int)(vdec_chn % VDEC_CHN_PER_DEV));
        return;
    }
    struct vdec_chn *c = &g_vdec_chn[vdec_chn];
    if (!record) {
        VDEC_CHN_LOG(3, c, ", task is nullptr");
        return;
    }
    if (!task) {
        VDEC_CHN_LOG(3, c, ", vdec_task is nullptr");
        return;
    }
    const u8 *t = (const u8 *)task;
    bool complete_event = false;
    unsigned long flags;
    vdec_image_lock(c, &flags);
    struct vdec_frame_node *n =
        vdec_buf_find(&c->bufs, VDEC_Q_VGS_WORKING, vdec_get64(t + VPC_QFBC_SRC, DVPP_PIC_LUMA_DATA), true);
    if (!n) {
        c->vpc_frame_cnt++;
        count_rate(c);
        VDEC_CHN_LOG(6, c, "can not get node from vpc_working!");
    } else {
        stamp(n, 1);
        bool last = false;
        if (give_back_picture(c, n, &last)) {
            c->vpc_frame_cnt++;
            if (last && c->vb_cnt)
                c->vb_cnt--;
            count_rate(c);
        }
        // The frame now stands for the post-processing output.
        n->vb.pic = n->vb.out;
        n->vb.pmv_flag = 0;
        memcpy(n->pic_info, t + VPC_QFBC_DST, DVPP_PIC_INFO_SIZE);
        u64 out = vdec_get64(n->pic_info, DVPP_PIC_RAW_ADDR);
        vdec_put64(n->pic_info, DVPP_PIC_LUMA_DATA, out);
        n->vb.pic.phys = out;
        u32 status = vdec_get32(t, VPC_QFBC_STATUS);
        if (status == VPC_TASK_DONE) {
            VDEC_CHN_LOG(6, c, "[ImageInfo] Vpc Process Success! is_display = %u", n->out_buf.display);
            vdec_put32(n->pic_info, DVPP_PIC_RESULT, 0);
            c->stat.proc.vpc_success++;
            dvpp_dot_update(QM_ID_VDEC, c->chn_id, 2);
        } else {
            VDEC_CHN_LOG(3, c, "[ImageInfo] Vpc Process Fail! is_display = %u", n->out_buf.display);
            vdec_put32(n->pic_info, DVPP_PIC_RESULT, 1);
            c->stat.proc.vpc_fail++;
            dvpp_dot_update(QM_ID_VDEC, c->chn_id, 3);
        }
        if (!n->out_buf.display)
            c->stat.no_disp++;
        stamp(n, 2);
        vdec_buf_put(&c->bufs, VDEC_Q_BUSY, n);
        osal_wakeup(&c->wait_pic);
        if (c->tandra_mode && c->video_chn && status == VPC_TASK_DONE && !c->complete_pending) {
            c->complete_pending = 1;
            complete_event = true;
        }
        if (release_waiting_errors(c))
            complete_event = true;
    }
    osal_wakeup(&c->wait_vgs_finish);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    give_record(c, record);
    if (complete_event)
        send_complete(c);
}

// ---------------------------------------------------------------- colour conversion
// The checks set and get share: 0 with vdec_sem held and *out set, or the
// error code.
static int csc_enter(const struct qm_csc_conf *conf, const char *what, struct vdec_chn **out)
{
    if (!conf) {
        VDEC_LOG(3, "Error 0x%x: null ptr ", VDEC_ERR_NULL_PTR);
        return (int)VDEC_ERR_NULL_PTR;
    }
    s32 idx = (s32)conf->chn;
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (g_vdec_using_vpc == 1) {
        VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d not support %s csc!", VDEC_ERR_NOT_SUPPORT, c->pid,
                 (int)c->usr_chn_id, idx / (int)VDEC_CHN_PER_DEV, idx % (int)VDEC_CHN_PER_DEV, what);
        return (int)VDEC_ERR_NOT_SUPPORT;
    }
    if (osal_down(&c->vdec_sem) != 0) {
        VDEC_CHN_LOG(3, c, "semaphore down fail!");
        return VDEC_ERR_RESTART;
    }
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_up(&c->vdec_sem);
        VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device id %d, chn %d doesn't created!", VDEC_ERR_UNEXIST, c->pid,
                 (int)c->usr_chn_id, idx / (int)VDEC_CHN_PER_DEV, idx % (int)VDEC_CHN_PER_DEV);
        return (int)VDEC_ERR_UNEXIST;
    }
    *out = c;
    return 0;
}

// A set or a get forwarded to the channel's post-processing in `vpc`;
// the two differ only in the slot and the answer when it is missing.
static int csc_forward(struct qm_csc_conf *conf, bool set)
{
    struct vdec_chn *c = NULL;
    int r = csc_enter(conf, set ? "set" : "get", &c);
    if (r != 0)
        return r;
    vpc_csc_fn fn = VDEC_SLOT(QM_ID_VPC, set ? VPC_SLOT_SET_CSC : VPC_SLOT_GET_CSC, vpc_csc_fn);
    if (!fn) {
        osal_up(&c->vdec_sem);
        if (set)
            VDEC_LOG(3, "Error 0x%x: pfn_vpc_exp_func or pfn_vpc_exp_func->pfn_vpc_set_csc_param is null!",
                     VDEC_ERR_SYS);
        else
            VDEC_CHN_LOG(3, c, "pfn_vpc_exp_func or pfn_vpc_get_csc_param is null!");
        return (int)(set ? VDEC_ERR_SYS : VDEC_ERR_NULL_PTR);
    }
    r = fn(conf->chn, conf);
    if (r != 0 && set)
        VDEC_LOG(3, "vdec set vpc csc param failed!, ret %d", r);
    else if (r != 0)
        VDEC_CHN_LOG(3, c, "get vpc csc param failed! ret %d", r);
    osal_up(&c->vdec_sem);
    return r;
}

int set_vdec_csc_param(struct qm_csc_conf *conf) { return csc_forward(conf, true); }
int get_vdec_csc_param(struct qm_csc_conf *conf) { return csc_forward(conf, false); }

// The conversion of a channel's post-processing back to its default (mode
// 0) after a reset; vdec_sem held by the caller.
int set_vpc_default_csc_param(s32 idx)
{
    vpc_csc_fn set = VDEC_SLOT(QM_ID_VPC, VPC_SLOT_SET_CSC, vpc_csc_fn);
    if (!set) {
        VDEC_LOG(3, "Error 0x%x: pfn_vpc_exp_func or pfn_vpc_exp_func->pfn_vpc_set_csc_param is null!",
                 VDEC_ERR_NULL_PTR);
        return (int)VDEC_ERR_NULL_PTR;
    }
    struct qm_csc_conf conf;
    memset(&conf, 0, sizeof(conf));
    conf.mod_id = QM_ID_VDEC;
    conf.chn = (u32)idx;
    conf.mode = 0;
    int r = set((u32)idx, &conf);
    if (r != 0)
        VDEC_LOG(3, "vdec set vpc csc param failed!");
    return r;
}

// The callbacks of the system device's CSC commands for decoder channels.
static int vdec_set_csc_param(struct qm_csc_conf *conf) { return set_vdec_csc_param(conf); }
static int vdec_get_csc_param(struct qm_csc_conf *conf) { return get_vdec_csc_param(conf); }

void vdec_register_csc(bool on)
{
    sys_csc_cb_fn reg = VDEC_SLOT(QM_ID_SYS, SYS_SET_VDEC_CSC_CALLBACK, sys_csc_cb_fn);
    if (!reg) {
        VDEC_LOG(3, "check function sys_set_vdec_csc_callback fail");
        return;
    }
    if (on)
        reg((void *)vdec_set_csc_param, (void *)vdec_get_csc_param);
    else
        reg(NULL, NULL);
}
