// The decoder's side of a video channel's firmware channel: init record,
// creation, configuration and wiring, destroy, firmware reset, the whole
// channel reset, the id translations and the expression callback.
#include <linux/string.h>

#include "vdec_internal.h"

// Drives a video channel's firmware channel from creation to destruction through function slots
// looked up at each use. Nearly every step is a command to one control function, sent with the
// firmware id kept in vfmw_chn_id. Creation stores that id, and a negative value means there is no
// firmware channel, which destroy and reset refuse. One routine builds the configuration record
// for both creation and later changes. The whole-channel reset wraps the firmware reset: it closes
// the channel to other work, waits for that work to leave, empties the buffers and reopens the
// channel under a new unique_id.
static_assert(sizeof(struct dvpp_smmu_bind_info) == VFMW_SMMU_REC_LEN, "SMMU binding record");

typedef int (*vfmw_ctl_fn)(s32, u32, void *);

// The return value only tells whether the control slot was there; the firmware's own answer goes
// to *fw_ret. That stays unwritten when the slot is missing, so check the return value first.
int vdec_vfmw_control(struct vdec_chn *c, u32 cmd, void *arg, int *fw_ret)
{
    vfmw_ctl_fn ctl = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_CONTROL, vfmw_ctl_fn);
    if (!ctl) {
        VDEC_LOG(3, "check function vfmw_control fail");
        return (int)VDEC_ERR_NOT_READY;
    }
    *fw_ret = ctl(c->vfmw_chn_id, cmd, arg);
    return 0;
}

// Rebuilds the whole record from the channel's current attributes and sends it. The caller picks
// the codes for a missing slot and for a refusal; the firmware's own code is only logged.
int vdec_send_vfmw_cfg(struct vdec_chn *c, u32 missing_code, u32 refused_code)
{
    struct vfmw_chan_cfg cfg;
    vdec_gen_vfmw_chan_cfg(c, &cfg);
    vfmw_ctl_fn ctl = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_CONTROL, vfmw_ctl_fn);
    if (!ctl) {
        VDEC_LOG(3, "Error 0x%x: check function vfmw_control fail", missing_code);
        return (int)missing_code;
    }
    int fw = ctl(c->vfmw_chn_id, VFMW_CID_CFG_CHAN, &cfg);
    if (fw != 0) {
        VDEC_CHN_LOG(3, c, "config fail for 0x%x", (u32)fw);
        return (int)refused_code;
    }
    return 0;
}

// vdec_vfmw_init hands this function's address to the firmware as an integer, so the compiler
// cannot catch a signature that no longer fits the caller.
u16 vdec_calculate_expression(u8 seed, u32 a, u32 b) { return vfmw_expression(seed, a, b); }

int vdec_vfmw_init(struct vdec_chn *c)
{
    int (*init)(void *) = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_INIT, int (*)(void *));
    if (!init)
        return (int)VDEC_ERR_NOT_READY;
    struct vfmw_init_param p;
    memset(&p, 0, sizeof(p));
    p.max_slice_num = g_vdec_mod_param.max_slice_num;
    p.vdh_msg_num = g_vdec_mod_param.vdh_msg_num;
    p.vdh_bin_size = g_vdec_mod_param.vdh_bin_size;
    p.max_pic_width = g_vdec_mod_param.max_pic_width;
    p.max_pic_height = g_vdec_mod_param.max_pic_height;
    p.ext_mem_level = (u8)g_vdec_mod_param.vdh_ext_mem_level;
    p.deploy_local = 1;
    p.event_cb = (u64)(uintptr_t)vdec_event_process;
    p.expression_cb = (u64)(uintptr_t)vdec_calculate_expression;
    vdec_get_exp_callbacks(p.exp_cb);
    if (init(&p) != 0) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: firmware init fail!", VDEC_ERR_NOT_READY);
        return (int)VDEC_ERR_NOT_READY;
    }
    return 0;
}

void vdec_gen_vfmw_chan_cfg(struct vdec_chn *c, struct vfmw_chan_cfg *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    const struct vdec_chn_attr *a = &c->attr;
    const struct vdec_chn_param *p = &c->chn_param;
    const struct vdec_prtcl_param *pr = &c->prtcl_param;
    // Any type other than H.264 and H.265 is sent as 0.
    cfg->standard = a->type == PT_H264 ? VFMW_STD_H264 : a->type == PT_H265 ? VFMW_STD_HEVC : 0;
    cfg->five = 5;
    cfg->chan_err_thr = p->word2;
    // Only modes 1 and 2 pass through; any other value becomes 0.
    cfg->dec_mode = p->word3 == 1 || p->word3 == 2 ? p->word3 : 0;
    cfg->dec_order_output = p->dec_order_output;
    cfg->compress = p->compress_mode ? 1 : 0;
    cfg->linear = p->video_format == 0 ? 1 : 0;
    // The channel's own buffer size counts only when both the module switch and its stream input
    // mode are set; otherwise the size is derived from the picture.
    if (g_vdec_mod_param.viza_buf_mode && a->stream_input_mode) {
        cfg->stream_buf_size = a->stream_buf_size;
    } else {
        // One picture at 1.5 bytes per pixel, but at least 262144 bytes: 1920 x 1080 gives
        // 3110400, while 320 x 240 gives 115200 and is raised to 262144.
        u32 s = a->pic_width * a->pic_height * 3u / 2u;
        cfg->stream_buf_size = s > 262144u ? s : 262144u;
    }
    cfg->max_slice_num = pr->max_slice_num;
    // The parameter words shift with the standard: H.265 has video parameter sets, so its words 2,
    // 3 and 4 are VPS, SPS and PPS, while for other types words 2 and 3 are SPS and PPS.
    if (a->type == PT_H265) {
        cfg->max_vps_num = pr->word2;
        cfg->max_sps_num = pr->word3;
        cfg->max_pps_num = pr->word4;
    } else {
        cfg->max_vps_num = 0;
        cfg->max_sps_num = pr->word2;
        cfg->max_pps_num = pr->word3;
    }
    cfg->ref_frame_num = a->ref_frame_num;
    cfg->frame_buf_cnt = a->frame_buf_cnt;
    cfg->frame_buf_size = a->frame_buf_size;
}

// Creates, configures and wires the firmware channel in that order. Each failure returns
// VDEC_ERR_NOT_SUPPORT, and one after creation destroys the new channel first, so the caller has
// no firmware channel to undo.
int vdec_local_create_vfmw(struct vdec_chn *c)
{
    vfmw_ctl_fn ctl = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_CONTROL, vfmw_ctl_fn);
    if (!ctl) {
        VDEC_CHN_LOG(3, c, "check function vfmw_control fail");
        return (int)VDEC_ERR_NOT_SUPPORT;
    }
    struct vfmw_create_param cp;
    memset(&cp, 0, sizeof(cp));
    cp.mem_file = (u64)(uintptr_t)&c->mem_file;
    memcpy(cp.smmu_rec, &c->smmu_rec, sizeof(cp.smmu_rec));
    // The control call replaces this with the new channel's id, which is read back below.
    cp.chan_id = -1;
    cp.vdec_chn_id = c->chn_id;
    cp.pid = c->pid;
    cp.usr_chn_id = c->usr_chn_id;
    cp.vf_id = c->vf_id;
    // Base addresses are rounded down to a 4096-byte boundary, so 0x12345678 becomes 0x12345000;
    // the sizes and sub-area offsets go through unchanged.
    cp.mem.seg_iova = c->seg.iova & ~4095ull;
    cp.mem.seg_kva = (u64)(uintptr_t)c->seg.kva & ~4095ull;
    cp.mem.base_size = c->base_size;
    cp.mem.prot_iova = c->prot.iova & ~4095ull;
    cp.mem.prot_kva = (u64)(uintptr_t)c->prot.kva & ~4095ull;
    cp.mem.prot_size = c->prot.size;
    for (int i = 0; i < 3; i++) {
        cp.mem.sub[i].offset = c->sub[i].offset;
        cp.mem.sub[i].size = c->sub[i].size;
    }
    cp.stream_mem_type = c->stream_mem_type;
    // No firmware channel exists yet, so the command is addressed to -1.
    if (ctl(-1, VFMW_CID_CREATE_CHAN, &cp) != 0) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: :can't create vfmw channel!", VDEC_ERR_NOT_SUPPORT);
        return (int)VDEC_ERR_NOT_SUPPORT;
    }
    // Stored before configuration because the commands below and the cleanup at the label address
    // the channel by it.
    c->vfmw_chn_id = cp.chan_id;
    struct vfmw_chan_cfg cfg;
    vdec_gen_vfmw_chan_cfg(c, &cfg);
    if (ctl(c->vfmw_chn_id, VFMW_CID_CFG_CHAN, &cfg) != 0) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: cfg vfmw error", VDEC_ERR_NOT_SUPPORT);
        // The stream and frame records below sit in a block of their own because C++ rejects a
        // goto that jumps past an initialised variable still in scope at the label.
        goto destroy;
    }
    {
        // The firmware cannot take stream or give frames without its
        // interfaces, so a refused interface fails the create.
        struct vfmw_stream_intf si = {c->chn_id, 0, (u64)(uintptr_t)vdec_read_stream,
                                      (u64)(uintptr_t)vdec_release_stream};
        if (ctl(c->vfmw_chn_id, VFMW_CID_SET_STREAM_INTF, &si) != 0) {
            VDEC_CHN_LOG(3, c, "set stream intf error");
            goto destroy;
        }
        struct vfmw_frame_intf fi = {(u64)(uintptr_t)vdec_is_frame_avalible, (u64)(uintptr_t)vdec_alloc_frame,
                                     (u64)(uintptr_t)vdec_release_frame, (u64)(uintptr_t)vdec_set_ref};
        if (ctl(c->vfmw_chn_id, VFMW_CID_SET_FRAME_INTF, &fi) != 0) {
            VDEC_CHN_LOG(3, c, "set frame intf error");
            goto destroy;
        }
    }
    return 0;
destroy:
    (void)ctl(c->vfmw_chn_id, VFMW_CID_DESTROY_CHAN, NULL);
    // Marks the firmware channel as gone, so that a later destroy or reset does not address a
    // stale id.
    c->vfmw_chn_id = -1;
    return (int)VDEC_ERR_NOT_SUPPORT;
}

// True (and logged) when the channel has no firmware channel any more.
static bool vfmw_gone(const struct vdec_chn *c)
{
    if (c->vfmw_chn_id >= 0)
        return false;
    VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d firmware chn:%d has been destroy!", VDEC_ERR_NOT_PERM, c->pid,
             (int)c->usr_chn_id, (int)(c->chn_id / VDEC_CHN_PER_DEV), c->vfmw_chn_id);
    return true;
}

// A channel that is not a video channel has nothing to undo and succeeds. If the stop or the
// destroy is refused, the id and the memory are kept.
int vdec_destroy_vfmw(s32 idx, struct vdec_chn *c)
{
    (void)idx;
    if (!c->video_chn)
        return 0;
    if (vfmw_gone(c))
        return (int)VDEC_ERR_NOT_PERM;
    vfmw_ctl_fn ctl = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_CONTROL, vfmw_ctl_fn);
    if (!ctl)
        return (int)VDEC_ERR_NOT_READY;
    if (ctl(c->vfmw_chn_id, VFMW_CID_STOP_CHAN, NULL) != 0) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: stop vfmw fail!", VDEC_ERR_NOT_PERM);
        return (int)VDEC_ERR_NOT_PERM;
    }
    c->vfmw_started = 0;
    if (ctl(c->vfmw_chn_id, VFMW_CID_DESTROY_CHAN, NULL) != 0) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: destroy vfmw fail!", VDEC_ERR_NOT_PERM);
        return (int)VDEC_ERR_NOT_PERM;
    }
    // Freed only once the firmware has accepted the destroy, since until then the channel there
    // may still use this memory.
    vdec_free_vfwm_mem(c);
    int (*fw_exit)(int) = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_EXIT, int (*)(int));
    if (!fw_exit) {
        VDEC_CHN_LOG(3, c, "check function vfmw_exit fail");
        return (int)VDEC_ERR_NOT_READY;
    }
    // A refused exit is only logged: the firmware channel is already destroyed, so the id is
    // cleared and the call succeeds.
    if (fw_exit(0) != 0)
        VDEC_CHN_LOG(3, c, "vfmw exit fail!");
    c->vfmw_chn_id = -1;
    return 0;
}

// Stops and then resets the firmware channel, which keeps its id and its memory. On success the
// result is that of releasing the reference blocks.
int vdec_reset_vfmw(s32 idx, struct vdec_chn *c)
{
    (void)idx;
    if (!c->video_chn)
        return 0;
    if (vfmw_gone(c))
        return (int)VDEC_ERR_NOT_PERM;
    vfmw_ctl_fn ctl = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_CONTROL, vfmw_ctl_fn);
    if (!ctl) {
        VDEC_CHN_LOG(3, c, "check function vfmw_control fail");
        return (int)VDEC_ERR_BUSY;
    }
    int r = ctl(c->vfmw_chn_id, VFMW_CID_STOP_CHAN, NULL);
    if (r != 0) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: stop vfmw fail for 0x%x", VDEC_ERR_BUSY, (u32)r);
        return (int)VDEC_ERR_BUSY;
    }
    c->vfmw_started = 0;
    r = ctl(c->vfmw_chn_id, VFMW_CID_RESET_CHAN, NULL);
    if (r != 0) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: reset fail for 0x%x", VDEC_ERR_BUSY, (u32)r);
        return (int)VDEC_ERR_BUSY;
    }
    return vdec_release_ref_vbs(c, "check function vb_user_sub failed!",
                                "vfmw reset chn have not call set_ref to subtract vb yet.");
}

// Holds once no get is blocked and no submission pass is running; vdec_submit_job_to_vgs clears
// vgs_submitting and wakes wait_stop_working when its pass ends.
static int stop_working_cond(const void *p)
{
    const struct vdec_chn *c = (const struct vdec_chn *)p;
    return c->get_blocked == 0 && c->vgs_submitting == 0;
}

// Receiving must have been stopped first; otherwise the call is refused with the channel
// unchanged.
int vdec_reset_process(s32 idx, struct vdec_chn *c)
{
    if (c->recv_started) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: has not stop to receive stream yet", VDEC_ERR_NOT_PERM);
        return (int)VDEC_ERR_NOT_PERM;
    }
    unsigned long f1, f2;
    // The image lock is taken before the stream lock, here and at the end; the opposite order
    // elsewhere could deadlock. With both held, a holder of either lock never sees the state
    // change midway.
    vdec_image_lock(c, &f1);
    osal_spin_lock_irqsave_nested(&c->stream_spin_lock, &f2, 1);
    __atomic_store_n(&c->state, VDEC_CHN_STATE_RESETTING, __ATOMIC_RELEASE);
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &f2);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &f1);
    int code = vdec_reset_vfmw(idx, c);
    if (code != 0) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: reset vfmw fail!", VDEC_ERR_BUSY);
        code = (int)VDEC_ERR_BUSY;
        goto out;
    }
    // Sleepers must wake to notice the new state and leave, or the wait below would run to its
    // limit.
    osal_wakeup(&c->wait_stream);
    osal_wakeup(&c->wait_data);
    osal_wakeup(&c->wait_pic);
    {
        int w = osal_wait_timeout_uninterruptible(&c->wait_stop_working, stop_working_cond, c, 20000);
        // A timeout is only logged and the reset goes on. A submission pass still running sees the
        // changed state or unique_id when it next takes the image lock, and stops.
        if (w <= 0)
            VDEC_CHN_LOG(3, c, "wait stop_working_callback error, ret %d.", w);
    }
    vdec_image_lock(c, &f1);
    vdec_buf_clean_up_with_vb(c, false);
    if (reset_vdec_out_buffer(c->chn_id) != 0) {
        // Released before the jump because the code at the label takes this lock again, and a spin
        // lock cannot be taken twice by its holder.
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &f1);
        VDEC_CHN_LOG(3, c, "Error 0x%x: , reset_vdec_out_buffer fail", VDEC_ERR_NOT_READY);
        code = (int)VDEC_ERR_NOT_READY;
        goto out;
    }
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &f1);
    osal_spin_lock_irqsave(&c->stream_spin_lock, &f2);
    vdec_stream_ring_init(c);
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &f2);
    memset(&c->stat, 0, sizeof(c->stat));
    c->get_blocked = 0;
    c->vgs_submitting = 0;
    c->complete_pending = 0;
    c->stall_left = c->stall_recv = c->stall_decoded = 0;
out:
    // Every path ends with the channel created again and its identity
    // moved on, so waiters notice the reset.
    vdec_image_lock(c, &f1);
    osal_spin_lock_irqsave_nested(&c->stream_spin_lock, &f2, 1);
    // Changed together with the state under both locks. A submission pass that saved 7 finds 8 and
    // gives its task record back, even though the state reads created again.
    c->unique_id++;
    __atomic_store_n(&c->state, VDEC_CHN_STATE_CREATED, __ATOMIC_RELEASE);
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &f2);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &f1);
    return code;
}

// Scans the table for the first channel with this firmware id; 0xFFFFFFFF means no match or no
// table.
u32 vdec_tran_vfmw_id_to_vdec_id(s32 vfmw_id)
{
    for (u32 i = 0; g_vdec_chn && i < VdecMaxChnNum; i++)
        if (g_vdec_chn[i].vfmw_chn_id == vfmw_id)
            return i;
    return 0xFFFFFFFFu;
}

// A refused index comes back as its error code in the same u32 as a user channel id, so callers
// must tell the two apart by value.
u32 vdec_tran_vdec_id_to_user_chan_id(s32 idx)
{
    int r = vdec_check_chn_index(idx);
    return r != 0 ? (u32)r : g_vdec_chn[idx].usr_chn_id;
}

u32 vdec_tran_vdec_id_to_user_chan_pid(s32 idx)
{
    int r = vdec_check_chn_index(idx);
    return r != 0 ? (u32)r : g_vdec_chn[idx].pid;
}
