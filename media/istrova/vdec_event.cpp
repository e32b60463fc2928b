// What the firmware reports on a video channel (its event callback) and
// the channel status record the state command reads.
#include <linux/string.h>

#include "kaspind_log.h"
#include "vdec_internal.h"

// Turns what the firmware reports on a channel into counters, log lines and buffer actions, and
// builds the status record from those same counters. An event arrives with the firmware's channel
// id, is mapped to the driver's channel, refused unless that channel is in the created state, and
// then dispatched on its type number. Reports that a picture or frame ended feed meet_end, which
// the query sets against the number of frames sent. The query works on a local array of 18 words
// and takes the image lock by itself, so its callers must not hold that lock.
#define VDEC_EVT_UNKNOWN 0xFFFFFFFFu

// Reads four bytes at `off` of an event's arguments, or gives 0 when the arguments are null or too
// short: with len 6 and off 4 the test is 6 >= 8, so the result is 0. A log line can thus print a
// value without checking the record first.
static u32 word(const void *args, u32 len, u32 off)
{
    u32 v = 0;
    if (args && len >= off + 4)
        memcpy(&v, (const u8 *)args + off, 4);
    return v;
}
// The same for two bytes, widened to u32; a missing field also reads as 0.
static u32 half(const void *args, u32 len, u32 off)
{
    u16 v = 0;
    if (args && len >= off + 2)
        memcpy(&v, (const u8 *)args + off, 2);
    return v;
}

// Reached from event 108 and from the frame request in vdec_frame.cpp. The latter calls it with
// the image lock held, so it must not take that lock or sleep.
void vdec_pic_size_err(struct vdec_chn *c, u32 w, u32 h, u32 max_w, u32 max_h)
{
    c->stat.pic_size_err++;
    VDEC_CHN_LOG(3, c, "pic size (wxh unit:pixel): %dx%d larger than set %dx%d", (int)w, (int)h, (int)max_w,
                 (int)max_h);
}

// Returns 0 for a handled event, an error code for a channel or argument it refuses, and all ones
// for a type it does not know.
int vdec_event_process(s32 vfmw_id, s32 type, void *args, u32 len)
{
    u32 idx = 0;
    int r = vdec_chn_of_vfmw(vfmw_id, &idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    // The firmware calls beside a reset or destroy changing the state.
    if (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != VDEC_CHN_STATE_CREATED)
        return (int)VDEC_ERR_UNEXIST;
    // Counted before the dispatch, so unknown types and events refused for null arguments are
    // included; events for a channel that is not created are not.
    c->stat.notify++;
    int dev = (int)(idx / VDEC_CHN_PER_DEV);
    switch (type) {
    case 1:
        VDEC_LOG(6, "pid %u usr chn %d device %d EVNT_DISP_EREA at chn %d", c->pid, (int)c->usr_chn_id, dev, vfmw_id);
        return 0;
    case 2:
        // Without this check a null record would read as a 0x0 picture and overwrite the last
        // reported size.
        if (!args) {
            VDEC_LOG(3, "Error 0x%x: null ptr ", VDEC_ERR_NULL_PTR);
            return (int)VDEC_ERR_NULL_PTR;
        }
        c->stat.pic_width = half(args, len, 4);
        c->stat.pic_height = half(args, len, 6);
        return 0;
    case 3:
        VDEC_LOG(6, "pid %u usr chn %d device %d EVNT_FRMRATE_CHANGE at event chn %d", c->pid, (int)c->usr_chn_id, dev,
                 vfmw_id);
        return 0;
    case 4:
        VDEC_LOG(6, "pid %u usr chn %d device %d EVNT_SCAN_CHANGE at event chn %d", c->pid, (int)c->usr_chn_id, dev,
                 vfmw_id);
        return 0;
    case 5:
        return vdec_get_firm_ware_image((s32)idx);
    case 7:
        VDEC_LOG(6, "pid %u usr chn %d device %d EVNT_ASPR_CHANGE at event chn %d", c->pid, (int)c->usr_chn_id, dev,
                 vfmw_id);
        return 0;
    case 20:
        VDEC_LOG(6, "pid %u usr chn %d devcie %d EVNT_FIND_IFRAME at event chn %d", c->pid, (int)c->usr_chn_id, dev,
                 vfmw_id);
        return 0;
    case 100:
    case 114:
    case 121:
        c->stat.strm_error++;
        return 0;
    case 101:
        VDEC_LOG(3, "pid %u usr chn %d device %d VDM ERROR at event chn %d", c->pid, (int)c->usr_chn_id, dev, vfmw_id);
        return 0;
    // The counter rises on each such event, also when the suppression check holds the log line
    // back.
    case 102:
        c->stat.strm_unsp++;
        if (log_suppression_get_need_print(QM_ID_VDEC, idx, 0, 0, 5))
            VDEC_LOG(3, "pid %u usr chn %d device %d video format unsupport at event chn %d", c->pid,
                     (int)c->usr_chn_id, dev, vfmw_id);
        return 0;
    case 103:
        c->stat.strm_error++;
        VDEC_LOG(3, "pid %u usr chn %d device %d SE error at event chn %d", c->pid, (int)c->usr_chn_id, dev, vfmw_id);
        return 0;
    case 104:
        c->stat.strm_error++;
        VDEC_LOG(3, "pid %u usr chn %d device %d stream error rate %d larger than set %d at event chn %d", c->pid,
                 (int)c->usr_chn_id, dev, (int)word(args, len, 0), (int)word(args, len, 4), vfmw_id);
        return 0;
    case 105:
        VDEC_LOG(3, "pid %u usr chn %d device %d stream out rate larger than thresh at event chn %d", c->pid,
                 (int)c->usr_chn_id, dev, vfmw_id);
        return 0;
    case 106:
        c->stat.ref_num_err++;
        VDEC_CHN_LOG(3, c, "pic ref num:%d larger than set %d", (int)word(args, len, 0), (int)word(args, len, 4));
        return 0;
    case 107:
        c->stat.pic_buf_size_err++;
        VDEC_CHN_LOG(3, c, "pic buffer size:%d larger than set %d", (int)word(args, len, 0), (int)word(args, len, 4));
        return 0;
    case 108:
        // Refused before the error is counted; otherwise a null record would be logged as a 0x0
        // picture.
        if (!args) {
            VDEC_LOG(3, "Error 0x%x: null ptr ", VDEC_ERR_NULL_PTR);
            return (int)VDEC_ERR_NULL_PTR;
        }
        vdec_pic_size_err(c, half(args, len, 0), half(args, len, 2), half(args, len, 4), half(args, len, 6));
        return 0;
    // Events 109, 110, 111 and 120 share prtcl_err and log the second word of the record, at byte
    // 4.
    case 109:
        c->stat.prtcl_err++;
        VDEC_CHN_LOG(3, c, "slice num %d is not enough,part of image will be discarded.", (int)word(args, len, 4));
        return 0;
    case 110:
        c->stat.prtcl_err++;
        VDEC_CHN_LOG(3, c, "SPS num %d is not enough, some sequences will be discarded", (int)word(args, len, 4));
        return 0;
    case 111:
        c->stat.prtcl_err++;
        VDEC_CHN_LOG(3, c, "PPS num %d is not enough, some images will be discarded", (int)word(args, len, 4));
        return 0;
    case 112:
        c->stat.strm_error++;
        VDEC_CHN_LOG(3, c, "find I frame error.");
        return 0;
    // Moves meet_end towards mpi_snd_num: with 10 frames sent and 7 ended, the query reports 3
    // left.
    case 113:
        c->stat.fm_frame_cnt++;
        c->stat.meet_end++;
        return 0;
    case 116:
        // No user picture is ever inserted as the last frame.
        VDEC_CHN_LOG(6, c, "is out put last frame!");
        return 0;
    case 118:
        VDEC_CHN_LOG(6, c, "meet stream end code!");
        return 0;
    case 120:
        c->stat.prtcl_err++;
        VDEC_CHN_LOG(3, c, "VPS num %d is not enough, some sequences will be discarded", (int)word(args, len, 4));
        return 0;
    case 122:
        return 0;
    case 123:
        c->stat.strm_not_rls++;
        VDEC_CHN_LOG(3, c, "stream error !! long time not release!!");
        return 0;
    case 124:
        c->stat.str_size_over++;
        VDEC_CHN_LOG(3, c, "stream is too big, and force discard stream!");
        return 0;
    case 126:
        // The size the firmware reports; the pools follow it with the
        // frame-buffer adaptation.
        if (args && len >= sizeof(struct vfmw_evt_size)) {
            // A full record is copied out before use; a shorter one is ignored and still answered
            // with 0. The adaptation takes the image lock, so it must not be held here.
            struct vfmw_evt_size e;
            memcpy(&e, args, sizeof(e));
            vdec_frame_buf_adapt(vfmw_id, &e);
        }
        return 0;
    case 128:
        vdec_error_buf_process((s32)idx, args, len);
        return 0;
    default:
        return (int)VDEC_EVT_UNKNOWN;
    }
}

// Adds the stretch from rd_head to wr_tail and the one from rd_tail to rd_head. Adding buf_len
// before subtracting keeps the unsigned values from wrapping: with length 100, wr_tail 10, rd_head
// 90 and rd_tail 70, it is 20 + 20 = 40. Equal positions count as 0, and a zero length returns
// early because the modulo would divide by it.
static u32 ring_bytes(const struct valg_cb *cb)
{
    if (!cb || !cb->buf_len)
        return 0;
    u32 a = (cb->wr_tail + cb->buf_len - cb->rd_head) % cb->buf_len;
    u32 b = (cb->rd_head + cb->buf_len - cb->rd_tail) % cb->buf_len;
    return a + b;
}

// Fills out[0] to out[17]; out[15] stays 0 from the memset. It also changes state: see meet_end
// below.
int vdec_query_no_lock(struct vdec_chn *c, u32 out[18])
{
    memset(out, 0, 18 * sizeof(u32));
    out[0] = c->attr.type;
    u32 held = ring_bytes(c->stream_cb);
    if (c->video_chn && c->vfmw_chn_id >= 0) {
        // The firmware's own amount is added when both the call and its result code succeed;
        // otherwise the ring's bytes stand alone.
        u32 fw = 0;
        int fr = 0;
        if (vdec_vfmw_control(c, VFMW_CID_GET_CHAN_STATE, &fw, &fr) == 0 && fr == 0)
            held += fw;
    }
    out[1] = held;
    bool stream_mode = c->attr.stream_input_mode == 0 && c->video_chn;
    // In stream mode the input is not counted in frames, so both frame counts are given as all
    // ones.
    if (stream_mode) {
        out[2] = 0xFFFFFFFFu;
        out[5] = 0xFFFFFFFFu;
    } else {
        u32 sent = c->stat.mpi_snd_num;
        // With no data held nothing can be left to decode. A video channel's meet_end is moved up
        // to the sent count, so frames that ended without a report do not stay pending: with 12
        // sent and 9 ended it becomes 12, and two more frames then show as 2.
        if (held == 0) {
            out[2] = 0;
            if (c->video_chn)
                c->stat.meet_end = sent;
        } else {
            // The ended count can exceed the sent count; 6 sent and 8 ended gives 0 instead of a
            // wrapped huge number.
            out[2] = c->stat.meet_end < sent ? sent - c->stat.meet_end : 0;
        }
        out[5] = sent;
    }
    {
        // The queues' counts change under the image lock only.
        unsigned long flags;
        vdec_image_lock(c, &flags);
        out[3] = vdec_query_using_count(c);
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    }
    out[4] = c->recv_started;
    out[6] = __atomic_load_n(&c->stat.fm_new_pic, __ATOMIC_RELAXED);
    out[7] = c->stat.fmt_error;
    out[8] = c->stat.pic_size_err;
    out[9] = c->stat.strm_unsp;
    out[10] = c->stat.strm_error;
    out[11] = c->stat.prtcl_err;
    out[12] = c->stat.ref_num_err;
    out[13] = c->stat.pic_buf_size_err;
    out[14] = c->stat.str_size_over;
    out[16] = c->stat.last_width;
    out[17] = c->stat.last_height;
    return 0;
}

// `rec` needs room for 72 bytes (18 words) and stays untouched on an error.
int vdec_query(s32 idx, u8 *rec)
{
    if (!rec)
        return (int)VDEC_ERR_NULL_PTR;
    struct vdec_chn *c = NULL;
    int r = vdec_chn_lock(idx, &c, true, true);
    if (r != 0)
        return r;
    u32 out[18];
    (void)vdec_query_no_lock(c, out);
    {
        // out[3] is counted again so that the queues and the error buffers are read in one locked
        // section. The image lock is taken first and the out-buffer lock inside it; code that
        // takes both must keep this order.
        unsigned long flags, oflags;
        vdec_image_lock(c, &flags);
        out[3] = vdec_query_using_count(c);
        if (c->video_chn) {
            vdec_out_buffer_lock(c->chn_id, &oflags);
            out[3] += get_vdec_error_out_buffer_count(c->chn_id);
            vdec_out_buffer_unlock(c->chn_id, &oflags);
        }
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    }
    // The record is copied from the local array, so the channel need not stay locked while `rec`
    // is written.
    osal_up(&c->vdec_sem);
    memcpy(rec, out, sizeof(out));
    return 0;
}
