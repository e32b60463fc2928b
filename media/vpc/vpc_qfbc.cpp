// Decoder post-processing: the internal channel of each decoder channel,
// the decoder's tasks checked, queued, configured and handed back in their
// order; the colour-space parameters of the channels (built-in tables,
// user sets) through the decoder's slots and the system device.
#include <linux/module.h>
#include <linux/string.h>

#include "ulvaris.h"
#include "vpc_qfbc_road.h"
#include "vpc_stat.h"

// Built-in sets of modes 0 to 5 (BT.601, BT.709, BT.2020, each full then
// limited range): YUV to RGB is the inverse of the standard's RGB to YUV
// with the 16 and 128 biases folded into the offsets; RGB to YUV is the
// standard's matrix (scaled by 219/255 and 224/255 in limited range) with
// its biases. Mode 0's RGB to YUV offsets are half a step low.
const s64 g_yuv_to_rgb_coefficient[VPC_CSC_MODES][12] = {
    {16777216, 0, 23521657, 16777216, -5773649, -11981219, 16777216, 29729227, 0, -3010772074, 2272623044, -3805341024},
    {19535115, 0, 26776886, 19535115, -6572681, -13639334, 19535115, 33843539, 0, -3740003256, 2274576008, -4644534873},
    {16777216, 0, 26420760, 16777216, -3142780, -7853822, 16777216, 31131802, 0, -3381857249, 1407565034, -3984870657},
    {19535115, 0, 30077204, 19535115, -3577718, -8940735, 19535115, 35440221, 0, -4162443968, 1289800149, -4848910125},
    {16777216, 0, 24739683, 16777216, -2760743, -9585715, 16777216, 31564654, 0, -3166679387, 1580346646, -4040275735},
    {19535115, 0, 28163478, 19535115, -3142811, -10912309, 19535115, 35932977, 0, -3917487028, 1486493502, -4911982870},
};
const s64 g_rgb_to_yuv_coefficient[VPC_CSC_MODES][12] = {
    {5016388, 9848226, 1912603, -2830919, -5557689, 8388608, 8388608, -7024412, -1364196, -8388608, 2139095040, 2139095040},
    {4308192, 8457888, 1642588, -2486768, -4882049, 7368816, 7368816, -6170464, -1198352, 268435456, 2147483648, 2147483648},
    {3566836, 11999065, 1211315, -1922201, -6466407, 8388608, 8388608, -7619421, -769187, 0, 2147483648, 2147483648},
    {3063283, 10305079, 1040306, -1688522, -5680295, 7368816, 7368816, -6693139, -675678, 268435456, 2147483648, 2147483648},
    {4407375, 11374952, 994889, -2342604, -6046004, 8388608, 8388608, -7713924, -674684, 0, 2147483648, 2147483648},
    {3785157, 9769077, 854434, -2057817, -5311000, 7368816, 7368816, -6776153, -592664, 268435456, 2147483648, 2147483648},
};
EXPORT_SYMBOL(g_yuv_to_rgb_coefficient);
EXPORT_SYMBOL(g_rgb_to_yuv_coefficient);

// The decoder's colour-space slots take no channel lock; a per-channel
// lock keeps a set from tearing the sets a task configuration copies.
#define VPC_SUB_CSC 10
static osal_spinlock_t *g_csc_lock;

static unsigned long csc_lock(u32 chn)
{
    unsigned long f = 0;
    if (g_csc_lock && chn < VpcMaxChnNum)
        osal_spin_lock_irqsave_nested(&g_csc_lock[chn], &f, VPC_SUB_CSC);
    return f;
}
static void csc_unlock(u32 chn, unsigned long f)
{
    if (g_csc_lock && chn < VpcMaxChnNum)
        osal_spin_unlock_irqrestore(&g_csc_lock[chn], &f);
}

template <typename T>
static T rd(const u8 *p, u32 off)
{
    T v;
    memcpy(&v, p + off, sizeof(T));
    return v;
}
template <typename T>
static void wr(u8 *p, u32 off, T v)
{
    memcpy(p + off, &v, sizeof(T));
}

// ---------------------------------------------------------------- colour space
static void put_set(u8 *dst, const s64 *vals)
{
    for (u32 k = 0; k < 12; k++) {
        u64 w = (u64)vals[k] & ((1ull << 40) - 1);
        memcpy(dst + 8 * k, &w, 8);
    }
}

void vpc_csc_chn_init(struct vpc_chn *c)
{
    unsigned long f = csc_lock(c->id);
    c->csc_mode = 0;
    memset(c->csc, 0, sizeof(c->csc));
    put_set(c->csc, g_yuv_to_rgb_coefficient[0]);
    put_set(c->csc + 96, g_rgb_to_yuv_coefficient[0]);
    csc_unlock(c->id, f);
}

void vpc_csc_param_config(u32 chn, struct vpu_config *cfg)
{
    struct vpc_chn *c = &g_vpc_chn[chn];
    unsigned long f = csc_lock(chn);
    memcpy(cfg->yuv2rgb, c->csc, sizeof(cfg->yuv2rgb));
    memcpy(cfg->rgb2yuv, c->csc + 96, sizeof(cfg->rgb2yuv));
    csc_unlock(chn, f);
}

static s32 vpc_set_csc(struct vpc_chn *c, const struct qm_csc_conf *r)
{
    unsigned long f = csc_lock(c->id);
    u32 mode = r->mode;
    c->csc_mode = mode;
    s32 ret = 0;
    if (mode == VPC_CSC_MODE_USER) {
        memcpy(c->csc, r->coef0, sizeof(r->coef0));
        memcpy(c->csc + 192, r->coef1, sizeof(r->coef1));
    } else if (mode < VPC_CSC_MODES) {
        put_set(c->csc, g_yuv_to_rgb_coefficient[mode]);
        put_set(c->csc + 96, g_rgb_to_yuv_coefficient[mode]);
    } else {
        ret = (s32)VPC_ERR_PARAM;
    }
    csc_unlock(c->id, f);
    if (ret)
        VPC_LOG(3, "vpc_chn->csc_param.csc_mode[%d] is illegal", (int)mode);
    return ret;
}

static s32 vpc_get_csc(struct vpc_chn *c, struct qm_csc_conf *r)
{
    unsigned long f = csc_lock(c->id);
    r->mode = c->csc_mode;
    if (c->csc_mode == VPC_CSC_MODE_USER) {
        memcpy(r->coef0, c->csc, sizeof(r->coef0));
        memcpy(r->coef1, c->csc + 192, sizeof(r->coef1));
    }
    csc_unlock(c->id, f);
    return 0;
}

// ---------------------------------------------------------------- decoder channel ids
static u32 vdec_limit(void) { return g_device_num * VPC_USER_CHN_PER_DEV; }

static u32 trans_vdec_chn_id_to_vpc_internal_chn_id(u32 vdec_chn)
{
    return vdec_chn / VPC_USER_CHN_PER_DEV * VPC_CHN_PER_DEV + VPC_USER_CHN_PER_DEV + vdec_chn % VPC_USER_CHN_PER_DEV;
}

static s32 check_vdec_chn(u32 vdec_chn)
{
    if (vdec_chn >= vdec_limit()) {
        VPC_LOG(3, "device num is %u, vdec internal chn %d is invalid!", g_device_num, (int)vdec_chn);
        return (s32)VPC_ERR_CHN_RANGE;
    }
    return 0;
}

// ---------------------------------------------------------------- slots 0 to 7
s32 vpc_create_qfbc_chnl(u32 vdec_chn, u32 mode_flag, u32 logic_dev)
{
    s32 r = check_vdec_chn(vdec_chn);
    if (r)
        return r;
    return vpc_chnl_create_internal(trans_vdec_chn_id_to_vpc_internal_chn_id(vdec_chn), VPC_QFBC_QUEUE_LEN,
                                    mode_flag == 1 ? 2u : 0u, logic_dev);
}

s32 vpc_destroy_qfbc_chnl(u32 vdec_chn)
{
    s32 r = check_vdec_chn(vdec_chn);
    if (r)
        return r;
    return vpc_chnl_destory((s32)trans_vdec_chn_id_to_vpc_internal_chn_id(vdec_chn));
}

s32 vpc_task_queue_is_full(u32 vdec_chn)
{
    if (check_vdec_chn(vdec_chn) != 0)
        return 0;
    struct vpc_chn *c = &g_vpc_chn[trans_vdec_chn_id_to_vpc_internal_chn_id(vdec_chn)];
    unsigned long f;
    osal_spin_lock_irqsave_nested(&c->task_lock, &f, VPC_SUB_QUEUE);
    bool full = c->working.cap != 0 && c->working.count >= c->working.cap;
    osal_spin_unlock_irqrestore(&c->task_lock, &f);
    return full ? 1 : 0;
}

void *vpc_get_task_data_from_free(u32 vdec_chn)
{
    if (check_vdec_chn(vdec_chn) != 0)
        return NULL;
    struct vpc_chn *c = &g_vpc_chn[trans_vdec_chn_id_to_vpc_internal_chn_id(vdec_chn)];
    if (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != VPC_CHN_CREATED)
        return NULL;
    return get_task_data_from_free(c);
}

// Whether `t` is one of the channel's own task records.
static bool own_record(const struct vpc_chn *c, const struct vpc_task *t)
{
    if (!c->pool || c->queue_len == 0)
        return false;
    uintptr_t a = (uintptr_t)t, b = (uintptr_t)c->pool;
    return a >= b && a < b + (uintptr_t)c->queue_len * sizeof(*t) && (a - b) % sizeof(*t) == 0;
}

s32 vpc_put_task_data_to_free(u32 vdec_chn, void *record)
{
    s32 r = check_vdec_chn(vdec_chn);
    if (r)
        return r;
    struct vpc_chn *c = &g_vpc_chn[trans_vdec_chn_id_to_vpc_internal_chn_id(vdec_chn)];
    if (!record || !own_record(c, (struct vpc_task *)record))
        return (s32)VPC_ERR_NULL_PTR;
    return put_task_data_to_free(c, (struct vpc_task *)record);
}

static s32 vdec_csc(u32 vdec_chn, void *conf, bool set)
{
    if (!conf)
        return (s32)VPC_ERR_NULL_PTR;
    u32 chn = trans_vdec_chn_id_to_vpc_internal_chn_id(vdec_chn);
    s32 r = vpc_check_internal_chn((s32)chn);
    if (r)
        return r;
    struct vpc_chn *c = &g_vpc_chn[chn];
    // Settings of a post-processing channel that is not there would be
    // kept for the next channel of the record.
    if (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != VPC_CHN_CREATED) {
        VPC_LOG(3, "vdec internal chn %u is not created!", chn);
        return (s32)VPC_ERR_UNEXIST;
    }
    return set ? vpc_set_csc(c, (const struct qm_csc_conf *)conf) : vpc_get_csc(c, (struct qm_csc_conf *)conf);
}
s32 vdec_set_vpc_csc_param(u32 vdec_chn, void *conf) { return vdec_csc(vdec_chn, conf, true); }
s32 vdec_get_vpc_csc_param(u32 vdec_chn, void *conf) { return vdec_csc(vdec_chn, conf, false); }

static int sys_csc(void *conf, bool set)
{
    if (!conf)
        return (int)VPC_ERR_NULL_PTR;
    struct qm_csc_conf *r = (struct qm_csc_conf *)conf;
    u32 chn = r->chn;
    s32 ret = vpc_check_internal_chn((s32)chn);
    if (ret)
        return ret;
    struct vpc_chn *c = &g_vpc_chn[chn];
    if (osal_down_interruptible(&c->sem) != 0)
        return -512;
    u32 pid = (u32)osal_get_current_tgid();
    if (c->state != VPC_CHN_CREATED) {
        if (set)
            VPC_LOG(3, "pid %u usr_chn_id %u device_id %u chn %u is not created!", pid, c->user_chn_id,
                    vpc_dev_of(chn), chn);
        else
            VPC_LOG(3, "pid %u usr_chn_id %u device id %u chn %u is not created!", pid, c->user_chn_id,
                    vpc_dev_of(chn), chn);
        osal_up(&c->sem);
        return (int)VPC_ERR_UNEXIST;
    }
    ret = set ? vpc_set_csc(c, r) : vpc_get_csc(c, r);
    if (ret && set)
        VPC_LOG(3, "pid %u usr_chn_id %u device_id %u chn %u set csc failed!", pid, c->user_chn_id, vpc_dev_of(chn),
                chn);
    else if (ret)
        VPC_LOG(3, "pid %u usr_chn_id %u device_id %u chn %u get csc failed!", pid, c->user_chn_id, vpc_dev_of(chn),
                chn);
    osal_up(&c->sem);
    return ret;
}
int vpc_set_csc_param(void *conf) { return sys_csc(conf, true); }
int vpc_get_csc_param(void *conf) { return sys_csc(conf, false); }

// ---------------------------------------------------------------- queuing
static u32 check_qfbc_task(const struct vpc_task *t, const u8 *q, u32 chn, u32 *status)
{
    s32 r = vpc_check_internal_chn((s32)chn);
    if (r)
        return (u32)r;
    if (!q || rd<u64>(q, VPC_QFBC_CALLBACK) == 0) {
        VPC_LOG(3, "qfbc task or qfbc_task call_back is null!");
        return VPC_ERR_NULL_PTR;
    }
    (void)t;
    u32 mod = rd<u32>(q, VPC_QFBC_MOD_ID);
    if (mod != VPC_QFBC_CALLER_VDEC) {
        VPC_LOG(3, "call mode id should be QM_ID_VDEC, now is %u", mod);
        *status = 2;
        return VPC_ERR_PARAM;
    }
    const u8 *s = q + VPC_QFBC_SRC;
    if (rd<u32>(s, DVPP_PIC_COMPRESS) != 0 &&
        (rd<u64>(s, DVPP_PIC_LUMA_HEAD) == 0 || rd<u64>(s, DVPP_PIC_CHROMA_HEAD) == 0 ||
         rd<u64>(s, DVPP_PIC_LUMA_DATA) == 0 || rd<u64>(s, DVPP_PIC_CHROMA_DATA) == 0)) {
        VPC_LOG(3, "input phy addr is null");
        *status = 2;
        return VPC_ERR_PARAM;
    }
    if (rd<u32>(q, VPC_QFBC_DECOMPRESS) != 0 && rd<u64>(q + VPC_QFBC_DST, DVPP_PIC_LUMA_DATA) == 0) {
        VPC_LOG(3, "output phy addr is null");
        *status = 2;
        return VPC_ERR_NULL_PTR;
    }
    u32 bw = rd<u32>(q, VPC_QFBC_BIT_WIDTH);
    if (bw > 1) {
        VPC_LOG(3, "input bit width should be 8 or 10, bit_width = %d, ", (int)bw);
        return VPC_ERR_PARAM;
    }
    // A destination format without an output code in the configuration
    // tables would be written as another format: refused here.
    u32 f = rd<u32>(q + VPC_QFBC_DST, DVPP_PIC_FORMAT);
    if (!(f <= 4 || (f >= 11 && f <= 17))) {
        VPC_LOG(3, "output format[%u] is not supported", f);
        *status = 2;
        return VPC_ERR_PARAM;
    }
    return 0;
}

s32 vpc_add_qfbc_task(void *record, const void *task)
{
    struct vpc_task *t = (struct vpc_task *)record;
    if (!t) {
        VPC_LOG(3, "vdec qfbc_task is null");
        return (s32)VPC_ERR_NULL_PTR;
    }
    if (!task) {
        VPC_LOG(3, "qfbc task or qfbc_task call_back is null!");
        return (s32)VPC_ERR_NULL_PTR;
    }
    const u8 *q = (const u8 *)task;
    u32 vdec_chn = rd<u32>(q, VPC_QFBC_CHN);
    s32 r = check_vdec_chn(vdec_chn);
    if (r)
        return r;
    u32 chn = trans_vdec_chn_id_to_vpc_internal_chn_id(vdec_chn);
    struct vpc_chn *c = &g_vpc_chn[chn];
    // A record of another channel's pool would be queued here and freed
    // there: refused, and it stays with the decoder.
    if (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != VPC_CHN_CREATED || !own_record(c, t)) {
        VPC_LOG(3, "check qfbc task failed");
        return (s32)VPC_ERR_NULL_PTR;
    }
    memcpy(t->qfbc_task, q, VPC_QFBC_TASK_SIZE);
    wr<u64>(t->qfbc_task, VPC_QFBC_SEQ, t->seq);
    wr<u32>(t->qfbc_task, VPC_QFBC_POOL_IDX, t->index);
    u32 status = t->status;
    u32 cr = check_qfbc_task(t, t->qfbc_task, chn, &status);
    if (cr != 0) {
        t->status = status;
        VPC_LOG(3, "check qfbc task failed");
        return (s32)cr;
    }
    u32 cmdlist = rd<u32>(t->qfbc_task, VPC_QFBC_CMDLIST);
    vpc_task_init(t);
    t->cmdlist = cmdlist;
    t->qfbc = 1;
    t->count = 1;  // one output: the destination picture
    t->status = rd<u32>(t->qfbc_task, VPC_QFBC_STATUS);
    memset(t->stl_info, 0, sizeof(t->stl_info));
    t->task_id = (u32)-1;
    t->func = 0;
    t->stamp[0] = osal_sched_clock();
    const u8 *s = t->qfbc_task + VPC_QFBC_SRC, *d = t->qfbc_task + VPC_QFBC_DST;
    memset(&t->src, 0, sizeof(t->src));
    t->src.width = t->src.width_stride = rd<u32>(s, DVPP_PIC_WIDTH);
    t->src.height = rd<u32>(s, DVPP_PIC_HEIGHT);
    memset(&t->out[0], 0, sizeof(t->out[0]));
    t->out[0].dst.width = rd<u32>(d, DVPP_PIC_WIDTH);
    t->out[0].dst.height = rd<u32>(d, DVPP_PIC_HEIGHT);
    t->out[0].dst.width_stride = rd<u32>(d, DVPP_PIC_STRIDE_W);
    t->out[0].dst.height_stride = rd<u32>(d, DVPP_PIC_STRIDE_H);
    t->out[0].dst.format = rd<u32>(d, DVPP_PIC_FORMAT);
    vpc_stat_note_task(chn, t);
    // The completion's in-order scan reads every record's ready flag and
    // number under the state lock: they change under it here too.
    {
        unsigned long f;
        osal_spin_lock_irqsave_nested(&c->state_lock, &f, VPC_SUB_STATE);
        t->qfbc_ready = 0;
        t->seq = rd<u32>(t->qfbc_task, VPC_QFBC_DECOMPRESS) != 0 ? ++c->last_seq : 0;
        wr<u64>(t->qfbc_task, VPC_QFBC_SEQ, t->seq);
        osal_spin_unlock_irqrestore(&c->state_lock, &f);
    }
    t->stamp[1] = osal_sched_clock();
    vpc_stat_task_queued(chn, t);
    if (vpc_queue_put(&c->working, &c->task_lock, t) != 0)
        return (s32)VPC_ERR_BUF_FULL;
    vpc_thread_wakeup(vpc_dev_of(chn), c->vf_id);
    return 0;
}

// ---------------------------------------------------------------- configuration
static u32 round_up(u32 v, u32 a) { return a ? (v + a - 1) / a * a : 0; }

static void set_out_format(u32 id, u32 *code, u32 *order)
{
    static const u32 rank[18] = {0, 0, 1, 0, 1, 0, 1, 2, 4, 3, 5, 6, 8, 9, 12, 13, 10, 11};
    *code = id == 0 ? 6 : id <= 2 ? 4 : id <= 4 ? 5 : id == 11 ? 0 : id <= 13 ? 1 : 2;
    *order = id <= 17 ? rank[id] : 0;
}

static u64 dev_addr(struct vpc_chn *c, u64 a)
{
    u64 iova = 0;
    media_mem_acquire_iova(&c->mfile, a, 0, 0, NULL, &iova);
    return iova;
}

void vpc_config_qfbc_vpu_config(struct vpc_chn *c, struct vpc_task *t, struct vpu_config *cfg)
{
    if (!c || !t || !cfg) {
        VPC_LOG(3, "input ptr is null. ");
        return;
    }
    const u8 *q = t->qfbc_task, *s = q + VPC_QFBC_SRC, *d = q + VPC_QFBC_DST;
    u32 sw = rd<u32>(s, DVPP_PIC_WIDTH), sh = rd<u32>(s, DVPP_PIC_HEIGHT);
    u32 dw = rd<u32>(d, DVPP_PIC_WIDTH), dh = rd<u32>(d, DVPP_PIC_HEIGHT), df = rd<u32>(d, DVPP_PIC_FORMAT);
    // The decoder's frames are semi-planar 4:2:0; the source descriptor's
    // format says in which chroma order (1: U first, 2: V first). Any other
    // word is read as U first.
    cfg->in_format = 0;
    cfg->in_order = rd<u32>(s, DVPP_PIC_FORMAT) == 2 ? 1 : 0;
    set_out_format(df, &cfg->out_format, &cfg->out_order);
    if (rd<u32>(s, DVPP_PIC_COMPRESS) != 0) {
        cfg->read_type = 0;
        cfg->qfbc_addr[0] = dev_addr(c, rd<u64>(s, DVPP_PIC_LUMA_HEAD));
        cfg->qfbc_addr[1] = dev_addr(c, rd<u64>(s, DVPP_PIC_CHROMA_HEAD));
        cfg->qfbc_addr[2] = dev_addr(c, rd<u64>(s, DVPP_PIC_LUMA_DATA));
        cfg->qfbc_addr[3] = dev_addr(c, rd<u64>(s, DVPP_PIC_CHROMA_DATA));
        cfg->qfbc_geo[0] = rd<u32>(s, DVPP_PIC_LAYOUT0);
        cfg->qfbc_geo[1] = rd<u32>(s, DVPP_PIC_LAYOUT1);
        cfg->qfbc_geo[2] = rd<u32>(s, DVPP_PIC_ALIGN_W);
        cfg->qfbc_geo[3] = rd<u32>(s, DVPP_PIC_ALIGN_H);
        cfg->qfbc_geo[4] = sw;
        cfg->qfbc_geo[5] = sh;
    } else {
        cfg->read_type = 1;
        cfg->src_w = sw;
        cfg->src_h = sh;
        cfg->src_ws = round_up(rd<u32>(q, VPC_QFBC_SRC_WS), rd<u32>(s, DVPP_PIC_ALIGN_W));
        cfg->src_hs = round_up(rd<u32>(q, VPC_QFBC_SRC_HS), rd<u32>(s, DVPP_PIC_ALIGN_H));
        cfg->in_addr = dev_addr(c, rd<u64>(s, DVPP_PIC_RAW_ADDR));
    }
    cfg->qfbc_top = rd<u32>(q, VPC_QFBC_BIT_WIDTH);
    cfg->dst_w = dw;
    cfg->dst_h = dh;
    cfg->dst_ws = rd<u32>(d, DVPP_PIC_STRIDE_W);
    cfg->dst_hs = rd<u32>(d, DVPP_PIC_STRIDE_H);
    cfg->out_addr = dev_addr(c, rd<u64>(d, DVPP_PIC_LUMA_DATA));
    cfg->fetch_x0 = cfg->crop_x0 = 0;
    cfg->fetch_x1 = cfg->crop_x1 = sw - 1;
    cfg->fetch_y0 = cfg->crop_y0 = 0;
    cfg->fetch_y1 = cfg->crop_y1 = sh - 1;
    cfg->prepad_w = cfg->bil0_in_w = sw;
    cfg->prepad_h = cfg->bil0_in_h = sh;
    bool rgb = df == 12 || df == 13;
    u32 ow = sw, oh = sh;
    if (((u64)sw << 32 | sh) == ((u64)dw << 32 | dh)) {
        // Packed RGB goes through the colour converter; a YUV destination
        // keeps its chroma. The core's pipeline mode 4 carries pixel pairs
        // of packed YUV, not the semi-planar pictures the decoder hands
        // over: those pass in mode 0.
        cfg->pipe_mode = rgb ? 1 : 0;
        cfg->chroma_pass = rgb ? 0 : 1;
    } else {
        ow = dw;
        oh = dh;
        cfg->chroma_pass = 0;
        // Chip types 0 and 1 take bilinear as 0, the others as 2.
        cfg->interp = vpc_chip_type() <= 1 ? 0 : 2;
        cfg->pipe_mode = rgb ? 1 : 0;
    }
    cfg->bil0_out_w = cfg->bil1_out_w = cfg->ch1_crop_in_w = cfg->ch1_crop_out_w = cfg->postpad_in_w = cfg->out_w = ow;
    cfg->bil0_out_h = cfg->bil1_out_h = cfg->ch1_crop_in_h = cfg->ch1_crop_out_h = cfg->postpad_in_h = cfg->out_h = oh;
    // The task's own descriptors (statistics and the listing).
    t->src.width = t->src.width_stride = sw;
    t->src.height = sh;
    t->src.format = 1;
    u32 a = vpc_calc_time_out(cfg->src_w, cfg->src_h), b = vpc_calc_time_out(dw, dh);
    t->timeout += a > b ? a : b;
}

bool vpc_qfbc_refused_at_dispatch(struct vpc_chn *c, struct vpc_task *t)
{
    if (rd<u32>(t->qfbc_task, VPC_QFBC_NEED) <= rd<u32>(t->qfbc_task, VPC_QFBC_AVAIL))
        return false;
    VPC_LOG(3, "pid %u, device %u, chn %u output buffer size %u is smaller than need size %u", c->owner,
            vpc_dev_of(c->id), c->id, rd<u32>(t->qfbc_task, VPC_QFBC_AVAIL), rd<u32>(t->qfbc_task, VPC_QFBC_NEED));
    vpc_fail_unbuilt_task(c, t);
    return true;
}

// ---------------------------------------------------------------- completion
void vpc_qfbc_call_back(struct vpc_task *t)
{
    u8 *q = t->qfbc_task;
    bool ok = t->status == VPC_TASK_DONE;
    wr<u32>(q, VPC_QFBC_STATUS, ok ? VPC_TASK_DONE : VPC_TASK_FAILED);
    wr<u32>(q, VPC_QFBC_RESULT, ok ? 0u : VPC_ERR_EXEC);
    auto cb = (vpc_qfbc_callback)(uintptr_t)rd<u64>(q, VPC_QFBC_CALLBACK);
    if (cb)
        cb(rd<u32>(q, VPC_QFBC_MOD_ID), rd<u32>(q, VPC_QFBC_CB_ARG), rd<u32>(q, VPC_QFBC_CHN), t, q);
}

// Hands a finished task to the decoder: its callback runs from the
// device's completion tasklet, in the order tasks are handed here, with
// none of this module's or the scheduler's locks held (the decoder takes
// its own locks there and calls back into this module).
static void hand_over(struct vpc_chn *c, struct vpc_task *t)
{
    if (vpc_queue_put(&c->event, &c->event_lock, t) != 0) {
        // Never more finished tasks than records; called back here
        // rather than lost.
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u event queue is full", c->owner, (int)c->user_chn_id,
                vpc_dev_of(c->id), c->id);
        vpc_qfbc_call_back(t);
        return;
    }
    vpc_done_schedule(vpc_dev_of(c->id));
}

void vpc_qfbc_deliver_locked(struct vpc_chn *c, struct vpc_task *t)
{
    if (t->seq == 0) {
        hand_over(c, t);
        return;
    }
    // Numbered tasks reach the decoder in their order: a task that ends
    // before those queued ahead of it waits for them. A task that failed
    // (an output too small included) counts as delivered, so the ones
    // after it are not held back.
    t->qfbc_ready = 1;
    for (;;) {
        struct vpc_task *next = NULL;
        for (u32 k = 0; k < c->queue_len; k++)
            if (c->pool[k].qfbc_ready && c->pool[k].qfbc && c->pool[k].seq == c->next_seq) {
                next = &c->pool[k];
                break;
            }
        if (!next)
            return;
        next->qfbc_ready = 0;
        c->next_seq++;
        hand_over(c, next);
    }
}

// ---------------------------------------------------------------- load and unload
void vpc_qfbc_export_fill(void **slots)
{
    slots[VPC_EXP_CREATE_QFBC_CHNL] = (void *)vpc_create_qfbc_chnl;
    slots[VPC_EXP_ADD_QFBC_TASK] = (void *)vpc_add_qfbc_task;
    slots[VPC_EXP_DESTROY_QFBC_CHNL] = (void *)vpc_destroy_qfbc_chnl;
    slots[VPC_EXP_TASK_QUEUE_IS_FULL] = (void *)vpc_task_queue_is_full;
    slots[VPC_EXP_GET_TASK_DATA_FROM_FREE] = (void *)vpc_get_task_data_from_free;
    slots[VPC_EXP_PUT_TASK_DATA_TO_FREE] = (void *)vpc_put_task_data_to_free;
    slots[VPC_EXP_SET_CSC_PARAM] = (void *)vdec_set_vpc_csc_param;
    slots[VPC_EXP_GET_CSC_PARAM] = (void *)vdec_get_vpc_csc_param;
}

static void sys_callbacks(void *set_fn, void *get_fn)
{
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);
    if (t && t[SYS_SET_VPC_CSC_CALLBACK])
        ((void (*)(void *, void *))t[SYS_SET_VPC_CSC_CALLBACK])(set_fn, get_fn);
}

int vpc_qfbc_init(void)
{
    g_csc_lock = (osal_spinlock_t *)osal_kmalloc_(sizeof(*g_csc_lock) * VpcMaxChnNum, __func__);
    if (!g_csc_lock)
        return -1;
    for (u32 i = 0; i < VpcMaxChnNum; i++)
        osal_spin_lock_init(&g_csc_lock[i]);
    sys_callbacks((void *)vpc_set_csc_param, (void *)vpc_get_csc_param);
    return 0;
}

void vpc_qfbc_exit(void)
{
    sys_callbacks(NULL, NULL);
    if (!g_csc_lock)
        return;
    for (u32 i = 0; i < VpcMaxChnNum; i++)
        osal_spin_lock_destroy(&g_csc_lock[i]);
    osal_kfree_(g_csc_lock, __func__);
    g_csc_lock = NULL;
}
