// Dispatch: the per-(device, VF) scheduling threads that take tasks from
// their channels in turn, reserve a core handle, fill the task's VPU
// configuration and hand it to the channel scheduler; and the callbacks
// the scheduler calls under its context lock (they never sleep).
#include <linux/list.h>
#include <linux/module.h>
#include <linux/string.h>

#include "ulvaris.h"
#include "vpc_internal.h"
#include "vpc_qfbc_road.h"
#include "vpc_stat.h"

// ---------------------------------------------------------------- configuration fill
static void set_input_format(u32 id, u32 *code)
{
    // Each range is tested against the bounds left over from the tests before it, so the order of
    // the lines matters: id 8 falls through to the fourth range and gives 3. An id that no line
    // names leaves *code as it was, which is 0 in the paths that clear the configuration first.
    if (id == 0) *code = 8;
    else if (id <= 2) *code = 0;
    else if (id <= 4) *code = 1;
    else if (id <= 6) *code = 2;
    else if (id <= 10) *code = 3;
    else if (id == 11) *code = 4;
    else if (id <= 13) *code = 5;
    else if (id <= 17) *code = 6;
    else if (id == 1000 || id == 1001) *code = 9;
    else if (id == 1002) *code = 7;
}

// The numbering differs from the input side: id 0 is 8 as an input and 6 as an output. Ids 5 to 10
// have no output code and leave *code untouched.
static void set_output_format(u32 id, u32 *code)
{
    if (id == 0) *code = 6;
    else if (id <= 2) *code = 4;
    else if (id <= 4) *code = 5;
    else if (id == 11) *code = 0;
    else if (id == 12 || id == 13) *code = 1;
    else if (id >= 14 && id <= 17) *code = 2;
    else if (id == 1002) *code = 3;
}

// Gives the component order inside a format, looked up by id: 7 gives 2 and 8 gives 4. Id 0 and
// ids outside both groups leave *order alone.
static void set_rank(u32 id, u32 *order)
{
    // Indexed by the format id itself, so a new id has to extend the table and the bound of the
    // test below together. Entry 0 is only a filler, since that test begins at 1.
    static const u32 rank[18] = {0, 0, 1, 0, 1, 0, 1, 2, 4, 3, 5, 6, 8, 9, 12, 13, 10, 11};
    if (id >= 1 && id <= 17) *order = rank[id];
    else if (id == 1000) *order = 0;
    else if (id == 1001) *order = 1;
}

// Last coordinate, inclusive, of a fetch window that reaches a little past the crop. The result is
// odd unless the picture edge cuts it: start 10 and length 20 give 31, length 21 gives 33. In a
// picture 31 wide the first case stops at 30.
static u32 win_end(u32 start, u32 len, u32 full)
{
    u32 e = start + len;
    u32 v = (e & 1) ? e + 2 : e + 1;
    // The comparison is made in 64 bits, so adding 1 to e cannot wrap. When it holds, even the
    // larger step, e + 2, is still no more than full - 1.
    return (u64)e + 1 < (u64)full - 1 ? v : full - 1;
}

// Both tests take the codes written by set_input_format and set_output_format, not format ids, so
// they are meaningful only after those calls. The two numberings differ, which is why there are
// two functions.
static bool yuv_in(u32 code) { return code <= 4 || code == 8 || code == 9; }
static bool yuv_out(u32 code) { return code == 0 || code == 4 || code == 5 || code == 6; }

// Turns a user address into the one the device uses, through the channel's own mfile. The result
// starts at 0, so a lookup that writes nothing yields 0.
static u64 dev_addr(struct vpc_chn *c, u64 uva)
{
    u64 iova = 0;
    media_mem_acquire_iova(&c->mfile, uva, 0, 0, NULL, &iova);
    return iova;
}

static u32 max4(u32 a, u32 b, u32 c, u32 d)
{
    u32 m = a > b ? a : b;
    m = m > c ? m : c;
    return m > d ? m : d;
}

// Fills one output's configuration from crop, resize, padding and format. It relies on the
// defaults vpc_config_vpu_config has set, because some branches below leave chroma_pass alone. In
// a command list it runs once for each output, with a different cfg each time.
static void normal_fill(struct vpc_chn *c, struct vpc_task *t, const struct vpc_output_cfg *e, struct vpu_config *cfg)
{
    // In a batch every output carries its own source picture; otherwise all outputs read the one
    // source held by the task.
    const struct vpc_pic_desc *s = t->batch ? &e->src : &t->src;
    const struct vpc_pic_desc *d = &e->dst;
    set_input_format(s->format, &cfg->in_format);
    set_rank(s->format, &cfg->in_order);
    set_output_format(d->format, &cfg->out_format);
    set_rank(d->format, &cfg->out_order);
    cfg->src_w = s->width;
    cfg->src_h = s->height;
    cfg->src_ws = s->width_stride;
    cfg->src_hs = s->height_stride;
    cfg->dst_w = d->width;
    cfg->dst_h = d->height;
    cfg->dst_ws = d->width_stride;
    cfg->dst_hs = d->height_stride;
    cfg->in_addr = dev_addr(c, s->addr);
    cfg->out_addr = dev_addr(c, d->addr);
    u32 L = e->crop.left, T = e->crop.top, W = e->crop.width, H = e->crop.height;
    // The ports take plane starts in 16-byte steps: a fetch x start on a
    // 16-pixel boundary keeps the crop where it was asked on every chip.
    cfg->fetch_x0 = L <= 2 ? 0 : (L - 2) & ~15u;
    // The window starts at least two pixels before the crop where the picture has them: L = 40
    // gives (40 - 2) & ~15 = 32, and L = 17 gives 0. The rows below need only an even start, so T
    // = 7 gives 4.
    cfg->fetch_x1 = win_end(L, W, s->width);
    cfg->fetch_y0 = T <= 2 ? 0 : (T - 2) & ~1u;
    cfg->fetch_y1 = win_end(T, H, s->height);
    // The crop is given in picture coordinates, not relative to the fetch window, and its ends are
    // inclusive: L = 40 and W = 100 run from 40 to 139.
    cfg->crop_x0 = L;
    cfg->crop_x1 = L + W - 1;
    cfg->crop_y0 = T;
    cfg->crop_y1 = T + H - 1;
    cfg->interp = e->resize[0].interp;
    cfg->paste_x = e->paste.left;
    cfg->paste_y = e->paste.top;
    const struct vpc_resize_info *r1 = &e->resize[0];
    // With a border, the padding is whatever the destination has left around the resized picture:
    // a width of 200, a left offset of 10 and a resized width of 180 leave 10 on the right. The
    // subtraction is unsigned, so offset plus size must fit in the destination.
    if (t->make_border) {
        cfg->pad_mode = e->border.type;
        cfg->pad_word = e->border.word;
        cfg->pad_value = e->border.value;
        cfg->pad_top = e->paste.top;
        cfg->pad_bottom = d->height - e->paste.top - r1->height;
        cfg->pad_left = e->paste.left;
        cfg->pad_right = d->width - e->paste.left - r1->width;
        // The offset is already expressed as top and left padding; keeping it as a paste position
        // too would move the picture twice.
        cfg->paste_x = cfg->paste_y = 0;
    } else {
        cfg->pad_top = t->pad.top;
        cfg->pad_bottom = t->pad.bottom;
        cfg->pad_left = t->pad.left;
        cfg->pad_right = t->pad.right;
        cfg->pad_mode = t->pad.mode;
        cfg->pad_word = t->pad.word;
        cfg->pad_value = t->pad.value;
    }
    // The function number is tested before the formats, so functions 10, 11 and 5 get their pipe
    // mode whatever the output format is. Only the remaining functions are decided by the format
    // codes.
    if (t->func == 10 || t->func == 11) {
        u32 f = s->format;
        // Chosen by the source format id, not by its code: id 3 gives 4, id 5 gives 0, id 12 gives
        // 1 and id 1000 falls to the last case, 4.
        cfg->pipe_mode = f == 0 ? 5 : f <= 4 ? 4 : f <= 6 ? 0 : f <= 10 ? 4 : f == 11 ? 0 : f <= 13 ? 1 : f <= 17 ? 2 : 4;
        cfg->chroma_pass = 1;
    } else if (t->func == 5) {
        cfg->pipe_mode = 4;
        cfg->chroma_pass = 1;
    } else if (yuv_in(cfg->in_format) && yuv_out(cfg->out_format)) {
        cfg->pipe_mode = 0;
        // Chroma passes through only when the resize keeps the crop's size; a change of either
        // width or height turns it off.
        cfg->chroma_pass = W == r1->width && H == r1->height;
    } else if (cfg->in_format == 6 && cfg->out_format == 2) {
        cfg->pipe_mode = 2;
    } else {
        cfg->pipe_mode = 1;
    }
    if (t->lut_en)
        memcpy(cfg->lut, t->lut, sizeof(cfg->lut));
    cfg->prepad_w = cfg->bil0_in_w = W;
    cfg->prepad_h = cfg->bil0_in_h = H;
    cfg->alpha = t->csc_alpha;
    cfg->bil0_out_w = r1->width;
    cfg->bil0_out_h = r1->height;
    // Function 17 resizes twice, so the second stage ends at the second size. For the others both
    // stages end at the first size, which leaves the second one without any scaling.
    const struct vpc_resize_info *r2 = t->func == 17 ? &e->resize[1] : r1;
    cfg->bil1_out_w = cfg->ch1_crop_in_w = cfg->ch1_crop_out_w = cfg->postpad_in_w = r2->width;
    cfg->bil1_out_h = cfg->ch1_crop_in_h = cfg->ch1_crop_out_h = cfg->postpad_in_h = r2->height;
    // Size after padding. In the border case it comes back to the destination: 180 + 10 + 10 =
    // 200.
    cfg->out_w = r2->width + cfg->pad_left + cfg->pad_right;
    cfg->out_h = r2->height + cfg->pad_top + cfg->pad_bottom;
    // Takes the longest of the stage estimates and adds it to the task, so a command list of
    // several outputs ends up with a time-out that covers their sum.
    t->timeout += max4(vpc_calc_time_out(W, H), vpc_calc_time_out(cfg->bil0_in_w, cfg->bil0_in_h),
                       vpc_calc_time_out(cfg->bil1_out_w, cfg->bil1_out_h),
                       vpc_calc_time_out(cfg->out_w, cfg->out_h));
}

// A pyramid task: the whole yuv400 source through unscaled stages into the
// pyramid block, which writes the levels the configuration names.
static void pyramid_fill(struct vpc_chn *c, struct vpc_task *t, struct vpu_config *cfg)
{
    const struct vpc_pic_desc *s = &t->src;
    memcpy(cfg->pyramid_blk, t->pyr, sizeof(cfg->pyramid_blk));
    set_input_format(s->format, &cfg->in_format);
    cfg->out_format = 6;
    cfg->pipe_mode = 5;
    u64 level1;
    // Copied out with memcpy because the address sits at an offset inside a raw parameter block,
    // where neither its type nor its alignment may be assumed.
    memcpy(&level1, t->pyr + VPC_PYR_LEVEL_ADDR(1), sizeof(level1));
    cfg->in_addr = dev_addr(c, s->addr);
    cfg->out_addr = dev_addr(c, level1);
    cfg->src_w = s->width;
    cfg->src_h = s->height;
    cfg->src_ws = s->width_stride;
    cfg->src_hs = s->height_stride;
    // The fetch window and the crop are both the full picture with inclusive ends: a width of 640
    // gives 0 to 639.
    cfg->fetch_x0 = cfg->crop_x0 = 0;
    cfg->fetch_x1 = cfg->crop_x1 = s->width - 1;
    cfg->fetch_y0 = cfg->crop_y0 = 0;
    cfg->fetch_y1 = cfg->crop_y1 = s->height - 1;
    cfg->prepad_w = cfg->bil0_in_w = cfg->bil0_out_w = cfg->bil1_out_w = s->width;
    cfg->prepad_h = cfg->bil0_in_h = cfg->bil0_out_h = cfg->bil1_out_h = s->height;
    // All four entries take the source's size, not the reduced size of a level.
    for (u32 k = 0; k < 4; k++) {
        cfg->pyr_size[k][0] = s->width;
        cfg->pyr_size[k][1] = s->height;
    }
    cfg->read_type = 1;
    cfg->qfbc_top = 0;
    t->timeout += vpc_calc_time_out(s->width, s->height);
}

// Common entry for every kind of task: it sets defaults and the task's switches, then lets one
// fill function do the rest. The channel number indexes the table unchecked, so the caller must
// have validated it. Translation entries (smmu) are left to the caller, which writes them after or
// beside this call.
void vpc_config_vpu_config(u32 chn, struct vpc_task *t, const struct vpc_output_cfg *e, struct vpu_config *cfg)
{
    struct vpc_chn *c = &g_vpc_chn[chn];
    cfg->reserved = 0;
    // These defaults have to come before the fill: the pyramid fill never writes padding or paste,
    // and the normal fill writes chroma_pass only in some branches.
    cfg->read_type = 1;
    cfg->qfbc_top = 0;
    cfg->chroma_pass = 0;
    cfg->pad_top = cfg->pad_bottom = cfg->pad_left = cfg->pad_right = 0;
    cfg->paste_x = cfg->paste_y = 0;
    vpc_csc_param_config(chn, cfg);
    cfg->chn_id = chn;
    cfg->pyramid = t->pyramid;
    cfg->cmdlist = t->cmdlist;
    cfg->hist_en = t->hist_en;
    cfg->lut_en = t->lut_en;
    // The order decides: a task with both marks is filled as qfbc. Only the normal fill uses the
    // output entry e; the other two work from the task.
    if (t->qfbc)
        vpc_config_qfbc_vpu_config(c, t, cfg);
    else if (t->pyramid)
        pyramid_fill(c, t, cfg);
    else
        normal_fill(c, t, e, cfg);
}

// ---------------------------------------------------------------- threads
static struct vpc_thread_param g_vpc_thread[VPC_MAX_DEV_NUM][VPC_MAX_VF];

// The record of the (device, VF) thread, null when out of range or when the
// thread does not run.
struct vpc_thread_param *vpc_get_thread_param(u32 dev, u32 vf)
{
    if (dev >= VPC_MAX_DEV_NUM || vf >= VPC_MAX_VF) {
        VPC_LOG(3, "dev id (%u) must be [0, %u), vf_id(%u) must be [0, %u)", dev, VPC_MAX_DEV_NUM, vf, VPC_MAX_VF);
        return NULL;
    }
    struct vpc_thread_param *p = &g_vpc_thread[dev][vf];
    // The acquire pairs with the release store in vpc_work_thread_create: whoever sees the thread
    // also sees its wait queue, semaphore and configuration array set up.
    return __atomic_load_n(&p->thread, __ATOMIC_ACQUIRE) ? p : NULL;
}
EXPORT_SYMBOL(vpc_get_thread_param);

// Only sets the flag and wakes nobody. The sleeping condition compares with exactly 1, so any
// other value counts as no wake-up.
void vpc_thread_set_wakeup_flag(u32 dev, u32 vf, u32 value)
{
    if (dev >= VPC_MAX_DEV_NUM || vf >= VPC_MAX_VF)
        return;
    __atomic_store_n(&g_vpc_thread[dev][vf].wake, value, __ATOMIC_RELEASE);
}

void vpc_thread_wakeup(u32 dev, u32 vf)
{
    if (dev >= VPC_MAX_DEV_NUM || vf >= VPC_MAX_VF)
        return;
    struct vpc_thread_param *p = &g_vpc_thread[dev][vf];
    if (!__atomic_load_n(&p->thread, __ATOMIC_ACQUIRE))
        return;
    // The flag goes first because the sleeper tests it again when woken; in the other order it
    // could find 0 and sleep on until its time-out.
    vpc_thread_set_wakeup_flag(dev, vf, 1);
    osal_wakeup(&p->wait);
}

// Every thread of the device: a core given back may belong to any VF.
void vpc_thread_wakeup_device(u32 dev)
{
    for (u32 v = 0; v < VPC_MAX_VF; v++)
        vpc_thread_wakeup(dev, v);
}

// Binds the (device, VF) thread to the CPUs of `bitmap`: 0, or -1 when
// there is no such thread or the bind is refused.
int vpc_thread_bind(u32 dev, u32 vf, const void *bitmap)
{
    struct vpc_thread_param *p = vpc_get_thread_param(dev, vf);
    if (!p || !bitmap)
        return -1;
    // The thread pointer comes from a record found to be running just above, so the bind must not
    // run beside the destroy of the same thread.
    return osal_kthread_bind_cpu_bitmap(p->thread, bitmap) == 0 ? 0 : -1;
}

// A VF other than 0 runs its thread on the CPUs the system module gives
// that VF; VF 0's threads are bound by the module's bind callback.
static void vpc_thread_bind_vf(u32 dev, u32 vf)
{
    void **sys = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);
    auto get = sys ? (int (*)(u32, u32, unsigned long *, u32))sys[SYS_GET_VF_OR_VFG_MASK] : NULL;
    // Sized in bytes by the system's CPU bitmap and cleared first, so CPUs that the call does not
    // mention stay unset.
    unsigned long mask[OSAL_CPU_BITMAP_BYTES / sizeof(unsigned long)] = {};
    // A failure here is only logged; the thread keeps running where the system puts it, and its
    // creation still succeeds.
    if (!get || get(dev, vf, mask, 1) != 0) {
        VPC_LOG(3, "dev %u vf %u vpc thread get vfg mask failed", dev, vf);
        return;
    }
    VPC_LOG(6, "vf %u vpc thread get vfg mask %x", vf, (u32)mask[0]);
    if (vpc_thread_bind(dev, vf, mask) != 0)
        VPC_LOG(3, "dev %u vf %u vpc thread bind failed", dev, vf);
}

// True when work was signalled or the thread has been told to stop (state 2 or above). Without the
// second test a stop request would have to wait out the sleep.
static int thread_wake_cond(const void *arg)
{
    const struct vpc_thread_param *p = (const struct vpc_thread_param *)arg;
    return __atomic_load_n(&p->wake, __ATOMIC_ACQUIRE) == 1 || __atomic_load_n(&p->state, __ATOMIC_ACQUIRE) >= 2;
}

// Gives a slot's core back. The pointer is taken out of the channel before the hardware module
// gets the handle, so the channel no longer refers to a handle that may be given to someone else.
// It does not touch current_task, which the callers clear first where they have set it.
static void slot_release(struct vpc_chn *c, u32 i)
{
    void **hw = vpc_hw_table();
    struct vpc_handle *h = c->handle[i];
    __atomic_store_n(&c->handle[i], (struct vpc_handle *)NULL, __ATOMIC_RELEASE);
    __atomic_store_n(&c->slot_state[i], 0u, __ATOMIC_RELEASE);
    if (h && hw && hw[VPC_RELEASE_HANDLE])
        ((decltype(&vpc_release_handle))hw[VPC_RELEASE_HANDLE])(h, vpc_dev_of(c->id));
}

extern void vpc_fail_unbuilt_task(struct vpc_chn *c, struct vpc_task *t);

// Reserves a core handle for the channel's oldest task and fills its
// configuration: 0 with the slot and the task's time-out, -12 when no core
// or slot is free, -1 or a code otherwise.
static s32 vpc_prepare_process(struct vpc_chn *c, u32 *idx, struct vpu_config *cfgs, u32 *timeout)
{
    void **hw = vpc_hw_table();
    // The mutex covers the state test, the queue test and the search for a slot. It is released
    // before the wait on the semaphore, which is why the state is tested once more after that
    // wait.
    osal_mutex_lock(&c->status_mutex);
    if (c->state != VPC_CHN_CREATED) {
        osal_mutex_unlock(&c->status_mutex);
        return -1;
    }
    if (__atomic_load_n(&c->working.count, __ATOMIC_ACQUIRE) == 0) {
        osal_mutex_unlock(&c->status_mutex);
        // This code tells dispatch_scan to go on with the next channel, while -12 ends the whole
        // scan, since a lack of cores would usually stop the others as well.
        return (s32)VPC_ERR_EMPTY;
    }
    if (!hw || !hw[VPC_GET_LIMITED_NUM] || !hw[VPC_GET_HANDLE] || g_device_num == 0) {
        osal_mutex_unlock(&c->status_mutex);
        return -12;
    }
    // Cores for each device: 10 allowed, 2 of them held back and 2 devices give (10 - 2) / 2 = 4.
    // The casts to signed let a result below zero show up as such and be refused by the next test,
    // instead of turning into a huge count.
    s32 n = ((s32)((decltype(&vpc_drv_get_limited_num))hw[VPC_GET_LIMITED_NUM])() -
             (hw[VPC_GET_NSC_NUM] ? (s32)((decltype(&vpc_drv_get_nsc_num))hw[VPC_GET_NSC_NUM])() : 0)) /
            (s32)g_device_num;
    if (n <= 0) {
        osal_mutex_unlock(&c->status_mutex);
        return -12;
    }
    // Two slots a core, as the hardware module has handles: a core that
    // completes finds its channel's next task filled and starts it from
    // the completion, while this thread fills the one after.
    n *= 2;
    // The slot arrays have VPC_CORES_PER_DEV entries, so the doubled count may not pass that.
    if (n > (s32)VPC_CORES_PER_DEV)
        n = VPC_CORES_PER_DEV;
    s32 slot = -1;
    // Takes the lowest free slot. A slot is free when its handle pointer is null, and slots from n
    // upwards are not used even if they are empty.
    for (s32 i = 0; i < n; i++)
        if (!__atomic_load_n(&c->handle[i], __ATOMIC_ACQUIRE)) {
            slot = i;
            break;
        }
    osal_mutex_unlock(&c->status_mutex);
    if (slot < 0)
        return -12;
    if (osal_down_interruptible(&c->sem) != 0)
        return -1;
    // The channel may have begun to be destroyed while this thread waited for the semaphore;
    // nothing has been reserved yet, so it can simply leave.
    if (c->state != VPC_CHN_CREATED) {
        osal_up(&c->sem);
        return -1;
    }
    struct vpc_handle *h = ((decltype(&vpc_get_handle))hw[VPC_GET_HANDLE])(vpc_dev_of(c->id), c->vf_id);
    if (!h) {
        osal_up(&c->sem);
        return -12;
    }
    // The state is written before the pointer. A reader that finds the handle then also finds the
    // slot marked as taken, not a state left from its last use.
    __atomic_store_n(&c->slot_state[slot], VPC_HDL_TAKEN, __ATOMIC_RELEASE);
    __atomic_store_n(&c->handle[slot], h, __ATOMIC_RELEASE);
    osal_up(&c->sem);
    // The count seen earlier was read before the mutex was dropped, so the queue may be empty by
    // now. In that case the slot and the core go straight back.
    struct vpc_task *t = vpc_queue_get(&c->working, &c->task_lock);
    if (!t) {
        slot_release(c, (u32)slot);
        return (s32)VPC_ERR_EMPTY;
    }
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->list_lock, &flags, VPC_SUB_LIST);
    // Set under the list lock because the scheduler callbacks read the same entry under it.
    c->current_task[slot] = t;
    osal_spin_unlock_irqrestore(&c->list_lock, &flags);
    t->stamp[2] = osal_sched_clock();
    // Needs stamp 2 from the line above: the time in the queue is measured from stamp 1 to stamp
    // 2.
    vpc_stat_task_taken(c->id, t);
    if (t->qfbc && vpc_qfbc_refused_at_dispatch(c, t)) {
        osal_spin_lock_irqsave_nested(&c->list_lock, &flags, VPC_SUB_LIST);
        c->current_task[slot] = NULL;
        osal_spin_unlock_irqrestore(&c->list_lock, &flags);
        slot_release(c, (u32)slot);
        // The refused task is out of the queue, but others may wait behind it. The wake-up flag
        // makes the thread scan again at once instead of sleeping first.
        vpc_thread_wakeup(vpc_dev_of(c->id), c->vf_id);
        return (s32)VPC_ERR_EMPTY;
    }
    __atomic_store_n(&h->head, c->id, __ATOMIC_RELAXED);
    *idx = (u32)slot;
    // Handles are reused, so without this a field that the new task does not set would keep the
    // last task's value.
    memset(&h->cfg, 0, sizeof(h->cfg));
    // Both arrays are walked with this bound, so a channel with more than 16 entries uses only the
    // first 16.
    u32 nsmmu = c->smmu.num < 16 ? c->smmu.num : 16;
    for (u32 k = 0; k < nsmmu; k++) {
        h->cfg.smmu[k].smmu_id = c->smmu.entry[k].smmu_id;
        h->cfg.smmu[k].sid = c->smmu.entry[k].sid;
        h->cfg.smmu[k].pasid = c->smmu.entry[k].pasid;
    }
    h->cfg.smmu_num = nsmmu;
    if (t->cmdlist) {
        // Each slot has its own piece of the command buffer, a twelfth rounded down to 128 bytes,
        // so a list can be built while another slot's list is in use. A buffer of 100000 bytes
        // gives 8333, rounded to 8320, and slot 3 starts at 24960.
        u32 size = (c->cmdbuf.size / 12) & ~127u;
        struct vpc_cmdbuf_ctx ctx = {};
        ctx.vbase = (u64)(uintptr_t)c->cmdbuf.kva + (u64)size * (u32)slot;
        ctx.dbase = c->cmdbuf.iova + (u64)size * (u32)slot;
        ctx.size = size;
        // For a list, the handle's own configuration carries only what concerns the job as a
        // whole; the settings of each output go into the thread's scratch array, from which the
        // list is built.
        h->cfg.chn_id = c->id;
        h->cfg.pyramid = t->pyramid;
        h->cfg.cmdlist = 1;
        u32 r = VPC_ERR_PARAM;
        // The scratch array holds VPC_MAX_OUTPUTS entries. A larger count skips the build and
        // takes the failure path with the parameter error set above.
        if (t->count <= VPC_MAX_OUTPUTS) {
            memset(cfgs, 0, sizeof(struct vpu_config) * t->count);
            for (u32 k = 0; k < t->count; k++) {
                vpc_config_vpu_config(c->id, t, &t->out[k], &cfgs[k]);
                cfgs[k].smmu_num = nsmmu;
                memcpy(cfgs[k].smmu, h->cfg.smmu, sizeof(cfgs[k].smmu));
            }
            r = hw[VPC_CONFIG_CMDLIST]
                    ? ((decltype(&vpc_drv_config_cmdlist))hw[VPC_CONFIG_CMDLIST])(cfgs, t->count, &ctx, &h->cfg.job)
                    : VPC_ERR_PARAM;
        }
        if (r != 0) {
            VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u generate cmdlist config failed, ret = %d", c->owner,
                    (int)c->user_chn_id, vpc_dev_of(c->id), c->id, (int)r);
            osal_spin_lock_irqsave_nested(&c->list_lock, &flags, VPC_SUB_LIST);
            // The task is detached from the slot before it is queued again or failed, so no
            // callback can reach it through this slot afterwards.
            c->current_task[slot] = NULL;
            osal_spin_unlock_irqrestore(&c->list_lock, &flags);
            slot_release(c, (u32)slot);
            // One more try on the next scan; a list that fails twice fails
            // the task rather than blocking the channel behind it.
            if (++t->build_fails < 2) {
                vpc_queue_put(&c->working, &c->task_lock, t);
                // The ring runs downwards: the task is taken next only if
                // it is the only one; otherwise it waits its turn again.
            } else {
                vpc_fail_unbuilt_task(c, t);
            }
            return (s32)r;
        }
    } else {
        // Without a list there is one output, and it is filled directly into the handle.
        vpc_config_vpu_config(c->id, t, &t->out[0], &h->cfg);
        h->cfg.smmu_num = nsmmu;
    }
    *timeout = t->timeout;
    return 0;
}

// One pass over the channels of this (device, VF), placing at most one task for each. Channels
// that were served move behind those that were not: with A, B, C, where A is served and B finds no
// core, the pass ends and the next one starts with B, C, A.
static void dispatch_scan(struct vpc_thread_param *p, bool *dispatched)
{
    u32 dev = p->dev, vf = p->vf;
    struct list_head *work = vpc_chn_work_list(dev, vf);
    vpc_sched_lists_take(dev, vf, work);
    struct list_head served;
    INIT_LIST_HEAD(&served);
    void **chnl = vpc_chnl_table();
    struct list_head *pos, *nxt;
    for (pos = work->next; pos != work; pos = nxt) {
        // Read in advance, because a served channel is moved to another list below and its next
        // pointer then leads elsewhere.
        nxt = pos->next;
        struct vpc_chn_list_node *node = vpc_chn_node(pos);
        u32 id = __atomic_load_n(&node->chn_id, __ATOMIC_RELAXED);
        if (id >= VpcMaxChnNum)
            continue;
        struct vpc_chn *c = &g_vpc_chn[id];
        // A channel's VF changes under the VF lock as it is created or
        // destroyed beside this scan: read whole, it only picks the
        // channels to try, and the preparation checks the state again.
        if (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != VPC_CHN_CREATED ||
            __atomic_load_n(&c->vf_id, __ATOMIC_RELAXED) != vf)
            continue;
        u32 idx = 0, timeout = 0;
        s32 r = vpc_prepare_process(c, &idx, p->cfgs, &timeout);
        if (r != 0) {
            // Someone waiting for the channel to stop looks again, since the attempt may have
            // changed what it waits for.
            osal_wakeup(&c->wait_stop);
            if (r == -12)
                break;
            continue;
        }
        struct chnl_ctx *ctx = chnl && chnl[CHNL_GET_CTX_BY_TYPE]
                                   ? ((decltype(&chnl_get_ctx_by_type))chnl[CHNL_GET_CTX_BY_TYPE])(VPC_CHNL_TYPE, dev)
                                   : NULL;
        struct vpc_handle *h = __atomic_load_n(&c->handle[idx], __ATOMIC_ACQUIRE);
        if (!ctx || !h) {
            VPC_LOG(3, "pid %u,  usr_chn_id %d, device %u, chn %u get scheduler context failed.", c->owner,
                    (int)c->user_chn_id, dev, id);
            continue;
        }
        // Marked before its index is queued: the query callback hands out only configured slots
        // and would leave this one at the head.
        __atomic_store_n(&c->slot_state[idx], VPC_HDL_CONFIGURED, __ATOMIC_RELEASE);
        unsigned long flags;
        // The context lock holds the time-out, the first channel to try, the queued index and the
        // scheduling call together, so no other pass can use a half-written set. The order of
        // locks is context lock first, channel list lock inside it.
        osal_spin_lock_irqsave(&ctx->lock, &flags);
        ctx->wd_period = timeout;
        ctx->first_chn = (s32)id;
        vpc_queue_put_index(c, idx);
        ((decltype(&chnl_schedule_at_once_without_lock))chnl[CHNL_SCHEDULE_AT_ONCE_WITHOUT_LOCK])(ctx, vf);
        osal_spin_unlock_irqrestore(&ctx->lock, &flags);
        osal_wakeup(&c->wait_stop);
        unsigned long lf = vpc_chn_lists_lock(dev, vf);
        list_move_tail(pos, &served);
        vpc_chn_lists_unlock(dev, vf, lf);
        *dispatched = true;
    }
    // The served channels go to the tail in the order they were served, which is what makes the
    // turns fair from one scan to the next.
    unsigned long lf = vpc_chn_lists_lock(dev, vf);
    list_splice_tail_init(&served, work);
    vpc_chn_lists_unlock(dev, vf, lf);
}

// Thread body. After a scan that placed something it scans again without sleeping, and it sleeps
// only once a scan has placed nothing. The state is tested around every sleep, so a stop takes
// effect after the current scan at the latest.
static int vpc_thread_scheduler(void *data)
{
    struct vpc_thread_param *p = (struct vpc_thread_param *)data;
    if (!p || p->dev >= VPC_MAX_DEV_NUM || p->vf >= VPC_MAX_VF)
        return 0;
    bool dispatched = false;
    while (__atomic_load_n(&p->state, __ATOMIC_ACQUIRE) < 2) {
        if (!dispatched) {
            if (!thread_wake_cond(p)) {
                // The sleep is bounded even without a wake-up, and shorter while there are active
                // channels (1 against 10), so work that nobody signalled is still found.
                int r = osal_wait_timeout_uninterruptible(&p->wait, thread_wake_cond, p,
                                                          vpc_active_chn_num(p->dev, p->vf) ? 1 : 10);
                if (r < 0) {
                    VPC_LOG(3, "device_id %u, vpc thread hasn't been stoped!", p->dev);
                    break;
                }
            }
            // Cleared before the scan, not after it: a wake-up that arrives while scanning stays
            // set and causes another pass instead of being lost.
            __atomic_store_n(&p->wake, 0u, __ATOMIC_RELEASE);
            if (__atomic_load_n(&p->state, __ATOMIC_ACQUIRE) >= 2)
                break;
        }
        dispatched = false;
        if (vpc_active_chn_num(p->dev, p->vf))
            dispatch_scan(p, &dispatched);
    }
    // On the way out, anyone waiting for a channel of this device to stop is woken, as this thread
    // will not do it again. Channels whose context was never set up have no wait queue to wake.
    for (u32 n = 0; n < VPC_CHN_PER_DEV; n++) {
        u32 id = p->dev * VPC_CHN_PER_DEV + n;
        if (id < VpcMaxChnNum && g_vpc_chn[id].ctx_inited)
            osal_wakeup(&g_vpc_chn[id].wait_stop);
    }
    // Must be the last use of the record: the destroy waits for this semaphore and then tears down
    // the queue, the semaphore and the array.
    osal_up(&p->exit_sem);
    return 0;
}

// Builds the record, starts the thread and binds it. Each failure undoes the steps already taken,
// in reverse, and leaves the thread pointer null, so a later create can start again.
s32 vpc_work_thread_create(u32 dev, u32 vf)
{
    if (dev >= VPC_MAX_DEV_NUM || vf >= VPC_MAX_VF) {
        VPC_LOG(3, "dev id (%u) must be [0, %u), vf_id(%u) must be [0, %u)", dev, VPC_MAX_DEV_NUM, vf, VPC_MAX_VF);
        return -1;
    }
    struct vpc_thread_param *p = &g_vpc_thread[dev][vf];
    if (__atomic_load_n(&p->thread, __ATOMIC_ACQUIRE)) {
        // One thread per (device, VF): a second create keeps the running one.
        VPC_LOG(4, "vpc_thread[%u][%u] already runs", dev, vf);
        return 0;
    }
    // Also puts the state back to 0; a record whose thread was destroyed still holds 2, and a new
    // thread would leave its loop at once.
    memset(p, 0, sizeof(*p));
    p->dev = dev;
    p->vf = vf;
    int r = osal_wait_init(&p->wait);
    if (r != 0) {
        VPC_LOG(3, "init vpc_thread[%u][%u] wait_event failed! ret = %d", dev, vf, r);
        VPC_LOG(3, "vpc thread_param init fail.");
        return -1;
    }
    r = osal_sema_init(&p->exit_sem, 0);
    if (r != 0) {
        VPC_LOG(3, "init vpc_thread[%u][%u] exit_sem failed! ret = %d", dev, vf, r);
        osal_wait_destroy(&p->wait);
        VPC_LOG(3, "vpc thread_param init fail.");
        return -1;
    }
    p->cfgs = (struct vpu_config *)osal_vmalloc_(sizeof(struct vpu_config) * VPC_MAX_OUTPUTS, __func__);
    if (!p->cfgs) {
        VPC_LOG(3, "dev %u vf %u malloc memory for vpu config array fail.", dev, vf);
        osal_sema_destroy(&p->exit_sem);
        osal_wait_destroy(&p->wait);
        VPC_LOG(3, "vpc thread_param init fail.");
        return -1;
    }
    // The channel lists and everything above must be ready before the thread is created, because
    // it may run before this function goes on.
    vpc_init_chn_list(dev, vf);
    // Long enough for the largest numbers: 7 characters of prefix, twice 10 digits, one underscore
    // and the end mark make 29.
    char name[30];
    snprintf(name, sizeof(name), "qm_vpc_%u_%u", dev, vf);
    osal_task_t *t = osal_kthread_create(vpc_thread_scheduler, p, name);
    if (!t) {
        VPC_LOG(3, "create qm_vpc_thread_%u_%u fail! ret = %d", dev, vf, -1);
        osal_vfree_(p->cfgs, __func__);
        osal_sema_destroy(&p->exit_sem);
        osal_wait_destroy(&p->wait);
        p->cfgs = NULL;
        return -1;
    }
    // Publishes the record. The bind for a VF other than 0 has to come after it, since
    // vpc_thread_bind looks the record up and gets null until the pointer is set.
    __atomic_store_n(&p->thread, t, __ATOMIC_RELEASE);
    if (vf != 0)
        vpc_thread_bind_vf(dev, vf);
    else
        vpc_bind_vf0_thread(dev);
    return 0;
}
EXPORT_SYMBOL(vpc_work_thread_create);

// Null when out of range or when no thread runs. The caller gets a bare pointer, valid only until
// the thread is destroyed.
osal_task_t *vpc_work_thread_task(u32 dev, u32 vf)
{
    return dev < VPC_MAX_DEV_NUM && vf < VPC_MAX_VF ? g_vpc_thread[dev][vf].thread : NULL;
}

// Stops the thread and waits for it without a time limit. It must therefore not be called from the
// scheduling thread itself, which could never reach the semaphore, nor from a context that cannot
// sleep. Without a running thread it does nothing, so a second call is harmless.
void vpc_work_thread_destory(u32 dev, u32 vf)
{
    if (dev >= VPC_MAX_DEV_NUM || vf >= VPC_MAX_VF)
        return;
    struct vpc_thread_param *p = &g_vpc_thread[dev][vf];
    osal_task_t *t = __atomic_load_n(&p->thread, __ATOMIC_ACQUIRE);
    if (!t)
        return;
    // State first, then the wake-up, so the woken thread finds the stop request when it tests its
    // condition.
    __atomic_store_n(&p->state, 2u, __ATOMIC_RELEASE);
    osal_wakeup(&p->wait);
    osal_down_uninterruptible(&p->exit_sem);
    osal_kthread_destroy(t, 0);
    // Cleared before the wait queue goes away: from here on vpc_thread_wakeup finds no thread and
    // leaves the queue alone.
    __atomic_store_n(&p->thread, (osal_task_t *)NULL, __ATOMIC_RELEASE);
    osal_wait_destroy(&p->wait);
    osal_sema_destroy(&p->exit_sem);
    osal_vfree_(p->cfgs, __func__);
    p->cfgs = NULL;
}
EXPORT_SYMBOL(vpc_work_thread_destory);

// ---------------------------------------------------------------- scheduler callbacks
// The channel's core-index queue: slots configured and waiting for the
// scheduler to offer a core. Guarded by the channel's list lock.
void vpc_queue_put_index(struct vpc_chn *c, u32 idx)
{
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->list_lock, &flags, VPC_SUB_LIST);
    if (c->index_buf[0] && c->idx_count < VPC_CORES_PER_DEV) {
        // A ring: the new index goes behind the last one and wraps. In a ring of 8 with head 6 and
        // 3 entries it lands at (6 + 3) % 8 = 1. A full ring or a missing buffer takes nothing.
        c->index_buf[0][(c->idx_head + c->idx_count) % VPC_CORES_PER_DEV] = idx;
        c->idx_count++;
    }
    osal_spin_unlock_irqrestore(&c->list_lock, &flags);
}

// Asked by the scheduler whether the channel has something for a core. Returns 1 after putting the
// slot's number in the channel's extension words, where the start and register callbacks pick it
// up, and 0 when there is nothing to start.
s32 vpc_query_one_frame(s32 chn, void *status)
{
    (void)status;
    if (chn < 0 || (u32)chn >= VpcMaxChnNum)
        return 0;
    struct vpc_chn *c = &g_vpc_chn[chn];
    unsigned long flags;
    s32 ret = 0;
    osal_spin_lock_irqsave_nested(&c->list_lock, &flags, VPC_SUB_LIST);
    // A channel being destroyed starts nothing more: its destroy waits only
    // for the tasks already on a core, and frees the ones still queued.
    if (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != VPC_CHN_CREATED || c->idx_count == 0 || !c->index_buf[0]) {
        osal_spin_unlock_irqrestore(&c->list_lock, &flags);
        return 0;
    }
    // Counts the queries that find an index queued, including those that then hand out nothing.
    vpc_set_task_count_record((u32)chn, VPC_CNT_QUERY);
    u32 i = c->index_buf[0][c->idx_head];
    struct vpc_handle *h = i < VPC_CORES_PER_DEV ? __atomic_load_n(&c->handle[i], __ATOMIC_ACQUIRE) : NULL;
    if (!h) {
        // The slot lost its handle after its index was queued. The stale index is dropped and this
        // query returns 0; the next one looks at the index behind it.
        c->idx_head = (c->idx_head + 1) % VPC_CORES_PER_DEV;
        c->idx_count--;
    } else if (__atomic_load_n(&c->slot_state[i], __ATOMIC_ACQUIRE) != VPC_HDL_CONFIGURED) {
        // stays at the head
    } else if ((s32)c->ext_info[CHNL_EXT_TASK_IDX] < 0) {
        c->idx_head = (c->idx_head + 1) % VPC_CORES_PER_DEV;
        c->idx_count--;
        c->ext_info[CHNL_EXT_TASK_IDX] = i;
        // Counted until the scheduler's start takes the slot, which it
        // does at once in the same pass: a destroy waits for the count.
        __atomic_add_fetch(&c->handed_out, 1u, __ATOMIC_SEQ_CST);
        ret = 1;
    } else {
        VPC_LOG(3, "query frame fail, chnl cur task is not assigned to vpu:%d,task_idx:%d", -1,
                (int)c->ext_info[CHNL_EXT_TASK_IDX]);
    }
    osal_spin_unlock_irqrestore(&c->list_lock, &flags);
    if (ret)
        osal_wakeup(&c->wait_stop);
    return ret;
}

// The start of a slot a query handed out: it is started (its state says
// so from here on) or refused; either way a destroy waiting for the
// handed-out count looks again.
static void slot_taken_or_dropped(struct vpc_chn *c)
{
    // The count is unsigned, so a start that no query had counted must not take it below zero.
    if (__atomic_load_n(&c->handed_out, __ATOMIC_SEQ_CST) == 0)
        return;
    __atomic_sub_fetch(&c->handed_out, 1u, __ATOMIC_SEQ_CST);
    osal_wakeup(&c->wait_stop);
}

// Moves a slot from configured to started. When it refuses, it sets the index word back to -1, or
// the next query would take the channel as still having a slot assigned.
s32 vpc_start_one_frame_ready(s32 chn, void *ext)
{
    if (chn < 0 || (u32)chn >= VpcMaxChnNum)
        return (s32)VPC_ERR_CHN_RANGE;
    struct vpc_chn *c = &g_vpc_chn[chn];
    u32 *e = (u32 *)ext;
    u32 i = e ? e[CHNL_EXT_TASK_IDX] : 0;
    struct vpc_handle *h = i < VPC_CORES_PER_DEV ? __atomic_load_n(&c->handle[i], __ATOMIC_ACQUIRE) : NULL;
    if (!h) {
        if (e)
            e[CHNL_EXT_TASK_IDX] = (u32)-1;
        slot_taken_or_dropped(c);
        return (s32)VPC_ERR_NULL_PTR;
    }
    if (__atomic_load_n(&c->slot_state[i], __ATOMIC_ACQUIRE) != VPC_HDL_CONFIGURED) {
        if (e)
            e[CHNL_EXT_TASK_IDX] = (u32)-1;
        slot_taken_or_dropped(c);
        return (s32)VPC_ERR_NOT_PERM;
    }
    // The state changes before the count drops: a destroy that sees the count at zero then also
    // sees the slot as started and waits for it.
    __atomic_store_n(&c->slot_state[i], VPC_HDL_STARTED, __ATOMIC_RELEASE);
    slot_taken_or_dropped(c);
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->list_lock, &flags, VPC_SUB_LIST);
    struct vpc_task *started = c->current_task[i];
    // Stamp 3 ends the span that begins when the task was taken from its queue; the time is worked
    // out from both stamps after the lock is released.
    if (started)
        started->stamp[3] = osal_sched_clock();
    osal_spin_unlock_irqrestore(&c->list_lock, &flags);
    if (started)
        vpc_calc_hardware_busy_time(c->id, started);
    return 0;
}

void vpc_write_reg(s32 chn, u64 base, void *ext)
{
    if (chn < 0 || (u32)chn >= VpcMaxChnNum || !ext)
        return;
    struct vpc_chn *c = &g_vpc_chn[chn];
    u32 *e = (u32 *)ext;
    u32 i = e[CHNL_EXT_TASK_IDX];
    if (i >= VPC_CORES_PER_DEV)
        return;
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->list_lock, &flags, VPC_SUB_LIST);
    // The task id and the core number are recorded before the registers are written, so whatever
    // the write sets going finds them in place.
    if (c->current_task[i])
        e[CHNL_EXT_TASK_ID] = c->current_task[i]->task_id;
    __atomic_store_n(&c->slot_core[i], e[CHNL_EXT_VPU_ID], __ATOMIC_RELEASE);
    osal_spin_unlock_irqrestore(&c->list_lock, &flags);
    struct vpc_handle *h = __atomic_load_n(&c->handle[i], __ATOMIC_ACQUIRE);
    void **hw = vpc_hw_table();
    // The two clock readings enclose only the register write, so the statistic leaves out the wait
    // for the list lock.
    u64 w0 = osal_sched_clock();
    if (h && hw && hw[VPC_WRITE_REGS])
        ((decltype(&vpc_drv_write_regs))hw[VPC_WRITE_REGS])(h, base);
    vpc_stat_reg_written((u32)chn, w0, osal_sched_clock());
}

void vpc_read_reg(s32 chn, u64 base, void *ext)
{
    if (chn < 0 || (u32)chn >= VpcMaxChnNum || !ext)
        return;
    struct vpc_chn *c = &g_vpc_chn[chn];
    u32 *e = (u32 *)ext;
    u32 i = e[CHNL_EXT_TASK_IDX];
    struct vpc_handle *h = i < VPC_CORES_PER_DEV ? __atomic_load_n(&c->handle[i], __ATOMIC_ACQUIRE) : NULL;
    void **hw = vpc_hw_table();
    if (h && hw && hw[VPC_READ_INT_REGS])
        ((decltype(&vpc_drv_read_int_regs))hw[VPC_READ_INT_REGS])(h, base);
    // Frees the channel's single assignment, also when there was no handle to read; without it no
    // later query could hand out a slot.
    e[CHNL_EXT_TASK_IDX] = (u32)-1;
}
