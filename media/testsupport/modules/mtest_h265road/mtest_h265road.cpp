// The video encoder's H.265 road, played for the H.265 encoder's tests.
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>

#include "bostrel.h"
#include "h265e_chn.h"
#include "lorvest.h"
#include "mtest_chanlayer.h"
#include "mtest_h265road.h"
#include "pessarn.h"
#include "ulvaris.h"

// Drives H.265 encoder channels from picture to bit stream through functions exported to other
// modules. Creating a channel sets up its memory file, rate control, the codec and last its
// scheduler registration; destroying goes the other way. Sent pictures wait in a queue of the
// channel, and the scheduler's callbacks start the one at the head, program the core, read it back
// and take the codec's verdict, which ends the picture or keeps it for another encode. A channel's
// lock covers its queue and counters and is released before calls into other media modules, which
// are reached through function slots.
#define MTEST_H265_SCHED_TYPE 2u

struct pic_slot {
    struct venc_frame_pic pic;
    u32 lost_frm_mode;
};

// A channel of the layer, registered on device chn / H265E_CHN_PER_DEV;
// its queue and counters are under `lock`.
struct hchan {
    struct mtest_chan base;
    struct venc_chn_attr attr;
    // Filled by rate control at create through a pointer, then read there as plain words for the
    // refresh QP.
    struct venc_rc_param rc_param;
    struct venc_stream_buf_table table;
    struct media_mem_file mfile;
    // Tells release_entry whether the memory file was set up and has to be undone.
    bool mfile_ok;
    u32 addr_window;  // 8 until the first picture fixes it
    spinlock_t lock;
    struct pic_slot queue[MTEST_H265_QUEUE];
    u32 q_len;
    // While set, op_query reports nothing to do, so a channel has one picture in progress at a
    // time.
    bool busy;     // a picture is between start and frame end
    bool again;    // the picture at the head is encoded again
    bool started;  // the codec prepared the frame
    // prev_type is the type of the last picture the codec started, an input to rate control.
    // frm_type is kept so that a repeated encode uses the same type.
    u32 prev_type, frm_type;
    // Passes per frame, then how many were started, configured and completed. The last three
    // return to 0 when a frame ends, and start_pass 0 makes op_start begin a new frame.
    u32 pass_cnt, start_pass, cfg_pass, int_pass;
    // The codec's state bits ANDed over the passes of a frame: a bit survives only if each pass
    // reported it.
    u32 enc_state;
    u32 seq;
    // A copy of the head picture. The start record points here rather than into the queue, whose
    // entries move.
    struct venc_frame_pic cur;
    struct venc_frame_start_rec start;
    u32 rc_pic[128];
    struct mtest_h265road_stats st;
};

static struct hchan g_chans[MTEST_H265_MAX_CHN];

// Gives NULL when the module or the slot is absent, so callers test the result before the call.
#define SLOT(mod, s, type) ((type)mtest_slot((mod), (s)))

// NULL passes through, which lets find() report an unknown id.
static struct hchan *hchan_of(struct mtest_chan *c) { return c ? container_of(c, struct hchan, base) : NULL; }
// Channels are found by id among the listed records; a record is listed
// (zeroed) under the layer's lock before anything else of it is touched.
static struct hchan *find(s32 chn) { return hchan_of(mtest_chan_find(chn)); }

// The picture at the head of the queue ends its road (kept, discarded, or
// failed): it leaves the queue and the waiters hear of it.
static void end_picture(struct hchan *c)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    if (c->q_len) {
        // Closes the gap at the head: with three pictures queued, two move down. With one, the
        // size is 0 and nothing moves.
        memmove(&c->queue[0], &c->queue[1], sizeof(c->queue[0]) * (c->q_len - 1));
        c->q_len--;
    }
    c->busy = false;
    c->again = false;
    // Counts each way a picture can end, including a rate-control skip or a failed start, so a
    // waiter is not left hanging by a picture that gave no stream.
    c->st.ended++;
    spin_unlock_irqrestore(&c->lock, flags);
    // Woken after the unlock, since ended_at_least takes the same lock.
    wake_up_all(&c->base.wq);
}

// ---------------------------------------------------------------- channel operations
static s32 op_query(struct mtest_chan *mc, void *)
{
    struct hchan *c = hchan_of(mc);
    s32 chn = mc->id;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->st.queries++;
    // With three pictures queued and one of them in progress the answer is 0, not 2.
    s32 n = c->busy ? 0 : (s32)c->q_len;
    spin_unlock_irqrestore(&c->lock, flags);
    if (n == 0)
        return 0;
    // The codec answers whether its ring has room for another frame.
    auto state = SLOT(QM_ID_H265E, H265E_STREAM_BUF_STATE, u32(*)(s32, u32 *));
    u32 ok = 0;
    // An absent slot, an error and a full ring are treated alike: the pictures stay queued and the
    // scheduler is told there is nothing to start.
    if (!state || state(chn, &ok) != 0 || ok == 0) {
        spin_lock_irqsave(&c->lock, flags);
        c->st.no_room++;
        spin_unlock_irqrestore(&c->lock, flags);
        return 0;
    }
    return n;
}

static s32 op_start(struct mtest_chan *mc, void *ext)
{
    struct hchan *c = hchan_of(mc);
    s32 chn = mc->id;
    if (!ext)
        return -1;
    u32 *e = (u32 *)ext;
    // Preset for the paths that return early; a start that succeeds overwrites it with whether
    // this was the frame's last pass.
    e[CHNL_EXT_DONE] = 1;
    // Passes after the first of a frame need no new start.
    if (c->start_pass != 0) {
        c->start_pass++;
        e[CHNL_EXT_DONE] = c->pass_cnt == c->start_pass;
        return 0;
    }
    auto start = SLOT(QM_ID_H265E, H265E_START_ONE_FRM, u32(*)(s32, struct venc_frame_start_rec *));
    auto rc_start = SLOT(QM_ID_RC, RC_SLOT_START_ONE_FRAME,
                         u32(*)(u32, struct rc_frame_start_in *, struct rc_frame_start_out *));
    if (!start || !rc_start)
        return -1;
    // Goes round again only when rate control skips a picture, and then tries the next one; an
    // empty queue ends it with -1.
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        if (c->q_len == 0) {
            spin_unlock_irqrestore(&c->lock, flags);
            return -1;
        }
        c->cur = c->queue[0].pic;
        u32 lost = c->queue[0].lost_frm_mode;
        bool again = c->again;
        // Set before the lock is dropped, so op_query does not offer this picture while rate
        // control and the codec work on it.
        c->busy = true;
        c->started = false;
        spin_unlock_irqrestore(&c->lock, flags);
        // A repeated encode keeps its frame type and does not ask rate control again.
        u32 kind = c->frm_type;
        if (!again) {
            memset(c->rc_pic, 0, sizeof(c->rc_pic));
            c->rc_pic[0] = c->cur.width;
            c->rc_pic[1] = c->cur.height;
            // Counts the pictures put to rate control, skipped ones included; a repeated encode
            // does not advance it.
            c->rc_pic[58] = c->seq++;
            struct rc_frame_start_in in = {c->rc_pic, NULL, c->prev_type};
            struct rc_frame_start_out out = {};
            u32 rr = rc_start((u32)chn, &in, &out);
            if (rr != 0) {
                spin_lock_irqsave(&c->lock, flags);
                // The picture stays at the head and is not counted as ended, so a later start asks
                // rate control again. A failure of the codec below ends the picture instead.
                c->busy = false;
                c->st.start_failed++;
                spin_unlock_irqrestore(&c->lock, flags);
                return (s32)rr;
            }
            kind = out.frame_type;
            if (kind == RC_FRAME_SKIP) {
                spin_lock_irqsave(&c->lock, flags);
                c->st.rc_skipped++;
                spin_unlock_irqrestore(&c->lock, flags);
                // A skipped picture never reaches the codec but still counts as ended. This also
                // clears busy, which the next round sets again.
                end_picture(c);
                continue;
            }
        }
        c->frm_type = kind;
        // The count comes out as 1 for each frame type, so a frame closes after one start, one
        // configuration and one interrupt.
        c->pass_cnt = kind == RC_FRAME_IDR || kind == RC_FRAME_BG ? 1 : 0;
        if (c->pass_cnt == 0)
            c->pass_cnt = 1;
        memset(&c->start, 0, sizeof(c->start));
        c->start.frm_type = kind;
        c->start.lost_frm_mode = lost;
        c->start.frm_node = &c->cur;
        c->start.tile_cnt = c->pass_cnt;
        spin_lock_irqsave(&c->lock, flags);
        // The window is fixed by the first picture sent, under the lock.
        c->start.addr_window = c->addr_window;
        c->st.starts++;
        spin_unlock_irqrestore(&c->lock, flags);
        u32 r = start(chn, &c->start);
        if (r != 0) {
            // The picture failed: it ends here, the channel goes on.
            spin_lock_irqsave(&c->lock, flags);
            c->st.start_failed++;
            spin_unlock_irqrestore(&c->lock, flags);
            end_picture(c);
            return (s32)r;
        }
        // When the codec does not enable the encode, op_write_regs and op_read_regs do nothing and
        // op_int ends the picture as failed.
        c->started = c->start.enc_enable != 0;
        c->prev_type = kind;
        c->start_pass = 1;
        c->cfg_pass = 0;
        c->int_pass = 0;
        // All bits set, as the neutral value for the AND in op_int.
        c->enc_state = 0xFF;
        e[CHNL_EXT_DONE] = c->pass_cnt == c->start_pass;
        return 0;
    }
}

static void op_write_regs(struct mtest_chan *mc, u64 base, void *ext)
{
    struct hchan *c = hchan_of(mc);
    s32 chn = mc->id;
    if (!c->started)
        return;
    auto cfg = SLOT(QM_ID_H265E, H265E_CFG_REGS, u32(*)(s32, void __iomem *, const u32 *, u32));
    static const u32 none[6] = {0, 0, 0, 0, 0, 0};
    if (cfg)
        (void)cfg(chn, (void __iomem *)(uintptr_t)base, ext ? (const u32 *)ext : none, c->cfg_pass);
    // Advanced after the call, so the first pass is configured as pass 0.
    c->cfg_pass++;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->st.cfgs++;
    spin_unlock_irqrestore(&c->lock, flags);
}

static void op_read_regs(struct mtest_chan *mc, u64 base, void *ext)
{
    struct hchan *c = hchan_of(mc);
    s32 chn = mc->id;
    if (!ext || !c->started)
        return;
    auto rd = SLOT(QM_ID_H265E, H265E_READ_REGS, u32(*)(s32, const struct venc_read_rec *, void *));
    u32 *e = (u32 *)ext;
    // int_pass is still the index of the pass that just ended, because op_int raises it. Reading
    // the registers therefore has to come before that callback.
    struct venc_read_rec rec = {1, e[CHNL_EXT_VPU_ID], c->int_pass, 0, (void __iomem *)(uintptr_t)base};
    u64 out = 0;
    if (rd)
        (void)rd(chn, &rec, &out);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->st.reads++;
    spin_unlock_irqrestore(&c->lock, flags);
}

// Closes a pass, and after the last one the frame: asks the codec for its verdict, counts it, then
// ends the picture or leaves it queued for another encode.
static s32 op_int(struct mtest_chan *mc, struct chnl_task_rec *)
{
    struct hchan *c = hchan_of(mc);
    s32 chn = mc->id;
    // This callback gets no ext argument, so it reads the words kept in the channel record.
    u32 *e = mc->ext;
    u32 core = e[CHNL_EXT_VPU_ID];
    auto err_rec = SLOT(QM_ID_VEDU, VPU_UPDATE_INT_ERR_RECORD, void (*)(u32, u32));
    if (err_rec)
        err_rec(core, e[CHNL_EXT_INT_STATUS]);
    struct venc_int_ext_info ie = {e[0], e[1], e[2], e[3]};
    auto vstate = SLOT(QM_ID_H265E, H265E_GET_VEDU_STATE, u32(*)(s32, u32, const struct venc_int_ext_info *));
    // With no slot the state is 0, which the check below counts as a hardware error.
    u8 st = vstate ? (u8)vstate(chn, 1, &ie) : 0;
    c->enc_state &= st;
    unsigned long flags;
    // Both bits must be set: 0x34 passes, while 0x14 has only one of them and is counted.
    if ((st & 0x30u) != 0x30u) {
        spin_lock_irqsave(&c->lock, flags);
        c->st.hw_err++;
        spin_unlock_irqrestore(&c->lock, flags);
    }
    // Worked out before int_pass goes up, hence the + 1: with one pass, 1 == 0 + 1 marks the frame
    // done.
    e[CHNL_EXT_DONE] = c->pass_cnt == c->int_pass + 1;
    c->int_pass++;
    // More passes are due: the picture stays busy and no verdict is asked for yet.
    if (c->int_pass < c->pass_cnt)
        return 0;
    auto intp = SLOT(QM_ID_H265E, H265E_INT_PROCESS, u32(*)(s32, struct venc_frame_int_rec *));
    struct venc_frame_int_rec ir = {};
    ir.ext_info = &ie;
    ir.int_state = (u8)c->enc_state;
    // All ones stands for a frame the codec never started or could not process. It matches no
    // verdict, so the picture ends without being counted as kept or discarded.
    u32 r = c->started && intp ? intp(chn, &ir) : 0xFFFFFFFFu;
    bool again = r == 0 && ir.result == RC_VERDICT_REENCODE;
    // Cleared before busy is, so that the next op_start begins a frame instead of counting another
    // pass of this one.
    c->start_pass = c->cfg_pass = c->int_pass = 0;
    c->started = false;
    spin_lock_irqsave(&c->lock, flags);
    c->st.ints++;
    // Holds the verdict when the codec's call succeeded, otherwise its error code.
    c->st.last_result = r == 0 ? ir.result : r;
    c->st.last_core = core;
    if (r == 0 && ir.result == RC_VERDICT_ACCEPT)
        c->st.kept++;
    else if (r == 0 && ir.result == RC_VERDICT_DISCARD)
        c->st.discarded++;
    else if (again)
        c->st.recoded++;
    if (again) {
        c->again = true;  // the picture stays for the next start
        // Makes op_query count the picture again. It has not ended, so the ended count stays and
        // no waiter is woken.
        c->busy = false;
    }
    spin_unlock_irqrestore(&c->lock, flags);
    if (!again)
        end_picture(c);
    // A core that ran its stream buffer full, or that the encoder unit
    // marks, is reset before its next task.
    auto need = SLOT(QM_ID_VEDU, VPU_IS_NEED_RESET_AFTER_INT_PROC, u32(*)(u32));
    auto reset = SLOT(QM_ID_VEDU, VPU_RESET, int (*)(u32));
    // One pass without bit 4 is enough: states 0x34 and 0x30 AND to 0x30, and the core is reset.
    // This comes last, after the codec has dealt with the frame.
    if (reset && (!(c->enc_state & 4u) || (need && need(core) == 1)))
        (void)reset(core);
    return (s32)r;
}

static const struct mtest_layer_ops g_layer_ops = {op_query, op_start, op_write_regs, op_read_regs, op_int};

// ---------------------------------------------------------------- test API
static void release_entry(struct hchan *c)
{
    // Usable from any point after the record is listed. Unlisting comes last, because the record
    // may then be zeroed and given to another channel.
    if (c->mfile_ok)
        media_mem_file_uninit(&c->mfile);
    c->mfile_ok = false;
    mtest_chan_unlist(&c->base, NULL);
}

// Builds the channel step by step, each failure undoing the steps before it in reverse. Returns 0,
// a negative errno, or the error of the module that refused.
int mtest_h265road_create(s32 chn, const struct venc_chn_attr *attr, u32 vf_id)
{
    if (!mtest_table(QM_ID_H265E) || !mtest_table(QM_ID_CHNL) || !mtest_table(QM_ID_RC))
        return -ENODEV;
    if (chn < 0 || (u32)chn >= H265E_MAX_CHN || !attr)
        return -EINVAL;
    // NULL means either that the id is in use or that no record is free; both give -EBUSY. The
    // record comes zeroed, so its flags and counters need no setting.
    struct hchan *c = hchan_of(mtest_chan_list_from(g_chans, sizeof(g_chans[0]), MTEST_H265_MAX_CHN, chn));
    if (!c)
        return -EBUSY;
    spin_lock_init(&c->lock);
    c->attr = *attr;
    c->base.dev = (u32)chn / H265E_CHN_PER_DEV;
    c->base.vf = vf_id;
    c->addr_window = 8;
    c->prev_type = RC_FRAME_NONE;
    // Made for the calling process; mtest_h265road_send later looks up picture addresses through
    // it.
    if (media_mem_file_init(&c->mfile, (u32)current->tgid, (u32)chn, QM_ID_VENC) != 0) {
        release_entry(c);
        return -ENOMEM;
    }
    c->mfile_ok = true;
    // Rate control first, from the attribute's rate-control and GOP words.
    struct rc_create_info ri = {(struct rc_user_attr *)c->attr.rc, (struct rc_gop_attr *)c->attr.gop,
                                c->attr.pic_width, c->attr.pic_height, &c->rc_param, c->attr.codec[0]};
    auto rc_create = SLOT(QM_ID_RC, RC_SLOT_CREATE_CHN, u32(*)(u32, struct rc_create_info *));
    auto rc_destroy = SLOT(QM_ID_RC, RC_SLOT_DESTROY_CHN, u32(*)(u32));
    u32 r = rc_create ? rc_create((u32)chn, &ri) : (u32)-ENODEV;
    if (r != 0) {
        release_entry(c);
        return (int)r;
    }
    // The codec's create record: the refresh QP is the mode's largest QP
    // as rate control's defaults give it (a fixed-QP channel's I QP); the
    // GOP length is the attribute's.
    const u32 *rp = (const u32 *)&c->rc_param;
    // 51, the highest QP of 8-bit H.265, remains for modes not listed below.
    u32 idr_qp = 51;
    // Has to follow rate control's create, which fills the words read here. Mode 14, for example,
    // takes word 60, while modes 6 and 16 take the QP straight from the attribute.
    switch (c->attr.rc[0]) {
    case 1: case 11: idr_qp = rp[57]; break;
    case 2: case 14: case 15: idr_qp = rp[60]; break;
    case 3: idr_qp = rp[63]; break;
    case 4: case 5: case 12: idr_qp = rp[59]; break;
    case 13: idr_qp = rp[62]; break;
    case 6: case 16: idr_qp = c->attr.rc[4]; break;
    default: break;
    }
    struct h265e_create_info ci = {};
    ci.buf_table = &c->table;
    ci.gop_attr = c->attr.gop;
    ci.idr_qp = idr_qp;
    ci.gop_len = c->attr.rc[1];
    ci.tile_cnt = 1;
    ci.attr = &c->attr;
    ci.device_id = c->base.dev;
    // The number within the device: with N channels per device, channel N + 1 is channel 1 of
    // device 1. The codec's slots themselves are called with the full number.
    ci.chn = (u32)chn % H265E_CHN_PER_DEV;
    ci.vf_id = vf_id;
    ci.vf_device_id = c->base.dev;
    auto create = SLOT(QM_ID_H265E, H265E_CREATE_CHN, u32(*)(s32, struct h265e_create_info *));
    auto destroy = SLOT(QM_ID_H265E, H265E_DESTROY_CHN, u32(*)(s32));
    r = create ? create(chn, &ci) : (u32)-ENODEV;
    if (r != 0) {
        if (rc_destroy)
            rc_destroy((u32)chn);
        release_entry(c);
        return (int)r;
    }
    // Taken from the record after the call, so a count changed by the codec is honoured; 0 is
    // treated as one pass.
    c->pass_cnt = ci.tile_cnt ? ci.tile_cnt : 1;
    // Last, because callbacks may arrive from here on and they need both rate control and the
    // codec.
    r = mtest_chan_register(&c->base, c->attr.max_pic_width, c->attr.max_pic_height);
    if (r != 0) {
        if (destroy)
            destroy(chn);
        if (rc_destroy)
            rc_destroy((u32)chn);
        release_entry(c);
        return (int)r;
    }
    return 0;
}
EXPORT_SYMBOL(mtest_h265road_create);

// Stops (on) or resumes (off) the scheduling of one channel, so that pictures can be queued up and
// released together.
int mtest_h265road_hold(s32 chn, int on)
{
    struct hchan *c = find(chn);
    if (!c)
        return -ENOENT;
    auto fn = SLOT(QM_ID_CHNL, on ? CHNL_STOP_SCHEDULE : CHNL_RESUME_SCHEDULE, u32(*)(u32, s32, u32));
    if (!fn)
        return -ENODEV;
    u32 r = fn(MTEST_H265_SCHED_TYPE, chn, c->base.dev);
    // Resuming is followed by a request to schedule, so pictures queued during the hold do not
    // have to wait for the next send.
    if (r == 0 && !on)
        mtest_chan_schedule(&c->base);
    return (int)r;
}
EXPORT_SYMBOL(mtest_h265road_hold);

// Unregisters first, so no callback can use the codec or rate control while they are taken down.
int mtest_h265road_destroy(s32 chn)
{
    struct hchan *c = find(chn);
    if (!c)
        return -ENOENT;
    // The scheduler calls no callback of the channel after it returns.
    u32 ur = mtest_chan_unregister(&c->base);
    auto destroy = SLOT(QM_ID_H265E, H265E_DESTROY_CHN, u32(*)(s32));
    auto rc_destroy = SLOT(QM_ID_RC, RC_SLOT_DESTROY_CHN, u32(*)(u32));
    u32 r = destroy ? destroy(chn) : 0;
    if (rc_destroy)
        rc_destroy((u32)chn);
    release_entry(c);
    wake_up_all(&c->base.wq);
    // The codec's error takes precedence; the scheduler's is returned only when the codec had
    // none.
    return (int)(r ? r : ur);
}
EXPORT_SYMBOL(mtest_h265road_destroy);

// Maps the picture's two planes, queues it and asks for scheduling. It does not wait for the
// encode; mtest_h265road_wait does.
int mtest_h265road_send(s32 chn, const struct mtest_h265_pic *pic)
{
    struct hchan *c = find(chn);
    if (!c || !pic)
        return -ENOENT;
    // The second plane has half the lines: 1920 x 1080 with both strides 1920 gives 2073600 and
    // 1036800 bytes. The casts make the products 64-bit, so large sizes do not wrap.
    u64 ylen = (u64)pic->stride[0] * pic->height, clen = (u64)pic->stride[1] * (pic->height / 2);
    struct pic_slot s = {};
    if (media_mem_acquire_iova(&c->mfile, pic->uva[0], ylen, 0, NULL, &s.pic.phys[0]) != 0 ||
        media_mem_acquire_iova(&c->mfile, pic->uva[1], clen, 0, NULL, &s.pic.phys[1]) != 0)
        return -EFAULT;
    // Only two planes are mapped; the third entry repeats the second, here and in the strides.
    s.pic.phys[2] = s.pic.phys[1];
    s.pic.stride[0] = pic->stride[0];
    s.pic.stride[1] = s.pic.stride[2] = pic->stride[1];
    s.pic.width = pic->width;
    s.pic.height = pic->height;
    s.pic.pixel_format = pic->pixel_format;
    s.pic.pts = pic->pts;
    s.lost_frm_mode = pic->lost_frm_mode;
    // The address window follows the picture's place: chip type 0 has its
    // fixed windows, others the window of the user address's half.
    auto chip = SLOT(QM_ID_SYS, SYS_DRV_GET_CHIP_TYPE, u32(*)(void));
    // Bit 35 of the address picks the half: below 0x800000000 gives window 1, from there up to
    // 0xFFFFFFFFF window 2. No result is 8, which is why 8 can mean not fixed yet.
    u32 window = chip && chip() == 0 ? 5u : 1u + (u32)((pic->uva[0] >> 35) & 1u);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    // All pictures of a channel must share the first one's window; one from another window is
    // refused and the channel carries on.
    if (c->addr_window != 8 && c->addr_window != window) {
        spin_unlock_irqrestore(&c->lock, flags);
        return -EFAULT;
    }
    c->addr_window = window;
    if (c->q_len >= MTEST_H265_QUEUE) {
        spin_unlock_irqrestore(&c->lock, flags);
        return -ENOSPC;
    }
    c->queue[c->q_len++] = s;
    c->st.sent++;
    spin_unlock_irqrestore(&c->lock, flags);
    // After the unlock, because op_query takes the channel's lock.
    mtest_chan_schedule(&c->base);
    return 0;
}
EXPORT_SYMBOL(mtest_h265road_send);

static bool ended_at_least(struct mtest_chan *mc, u32 n)
{
    struct hchan *c = hchan_of(mc);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    bool ok = c->st.ended >= n;
    spin_unlock_irqrestore(&c->lock, flags);
    return ok;
}

// `ended` is a total since the channel was created, not a number of further pictures: after
// waiting for 3, waiting for two more means passing 5.
int mtest_h265road_wait(s32 chn, u32 ended, u32 timeout_ms)
{
    struct hchan *c = find(chn);
    return c ? mtest_chan_wait(&c->base, ended_at_least, ended, timeout_ms) : -ENOENT;
}
EXPORT_SYMBOL(mtest_h265road_wait);

// Fetches the codec's next stream pack and copies its payload out. The pack is handed back
// separately, with mtest_h265road_put.
int mtest_h265road_get(s32 chn, struct venc_stream_pack *pack, void *buf, u32 buf_len, u32 *copied)
{
    if (!find(chn) || !pack)
        return -ENOENT;
    auto get = SLOT(QM_ID_H265E, H265E_GET_BIT_STREAM, u32(*)(s32, struct venc_stream_pack *, u32 *, u64 *));
    if (!get)
        return -ENODEV;
    u32 extra = 0;
    u64 src = 0;
    memset(pack, 0, sizeof(*pack));
    u32 r = get(chn, pack, &extra, &src);
    u32 n = 0;
    // The payload starts at pack_offset: length 1000 with offset 64 leaves 936 bytes, and a buffer
    // of 512 gets the first 512. With no buffer the count is still reported.
    if (r == 0 && pack->len > pack->pack_offset) {
        n = pack->len - pack->pack_offset;
        if (n > buf_len)
            n = buf_len;
        if (buf)
            memcpy(buf, (const u8 *)(uintptr_t)pack->addr + pack->pack_offset, n);
    }
    if (copied)
        *copied = n;
    return (int)r;
}
EXPORT_SYMBOL(mtest_h265road_get);

int mtest_h265road_put(s32 chn, const struct venc_stream_pack *pack)
{
    if (!find(chn))
        return -ENOENT;
    auto put = SLOT(QM_ID_H265E, H265E_PUT_BIT_STREAM, u32(*)(s32, const struct venc_stream_pack *));
    return put ? (int)put(chn, pack) : -ENODEV;
}
EXPORT_SYMBOL(mtest_h265road_put);

// Copies the counters under the lock so they belong together; an unknown channel gives all zeros.
void mtest_h265road_get_stats(s32 chn, struct mtest_h265road_stats *st)
{
    struct hchan *c = find(chn);
    if (c)
        mtest_copy_locked(&c->lock, st, &c->st, sizeof(*st));
    else
        memset(st, 0, sizeof(*st));
}
EXPORT_SYMBOL(mtest_h265road_get_stats);

static int __init mtest_h265road_init(void)
{
    static const struct mtest_layer_desc desc = {"mtest_h265road", MTEST_H265_SCHED_TYPE, MTEST_H265_MAX_CHN,
                                                 &g_layer_ops};
    mtest_layer_setup(&desc);
    return 0;
}

static void __exit mtest_h265road_exit(void)
{
    // Ends because each destroy takes the channel it was given out of the table. It clears up what
    // the callers left open before the module's code goes away.
    for (struct mtest_chan *c; (c = mtest_chan_any()) != NULL;)
        mtest_h265road_destroy(c->id);
}

module_init(mtest_h265road_init);
module_exit(mtest_h265road_exit);
MODULE_LICENSE("GPL");
