// The event interface of video channels in tandra mode: the channel lists
// of the tandra threads, the checks a tandra thread runs on each of its
// channels every pass (a finished frame waits: 65; the end of stream is
// drained: 66; the ring has room again: 64; the channel is stuck: 69, and
// 70 when its end of stream will not drain), the end of stream reported
// from a send, and the send time-out timer (68).
#include <linux/list.h>
#include <linux/string.h>

#include "ulvaris.h"
#include "vdec_internal.h"

// ---------------------------------------------------------------- channel lists
struct vdec_chn_lists *vdec_chn_lists_at(struct vdec_chn_lists (*table)[VDEC_VF_NUM], u32 dev, u32 vf)
{
    if (dev >= VDEC_MAX_DEV || vf >= VDEC_VF_NUM)
        return NULL;
    return &table[dev][vf];
}

void vdec_chn_lists_init(struct vdec_chn_lists *l)
{
    if (!l)
        return;
    INIT_LIST_HEAD(&l->work);
    INIT_LIST_HEAD(&l->add);
    INIT_LIST_HEAD(&l->del);
    __atomic_store_n(&l->changes, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&l->merged, 0u, __ATOMIC_RELAXED);
    for (u32 i = 0; i < VDEC_CHN_PER_DEV; i++) {
        l->node[i].in_list = 0;
        l->node[i].deleting = 0;
        l->node[i].chn_id = 0;
    }
}

void vdec_chn_lists_add(struct vdec_chn_lists *l, u32 chn_in_dev, u32 chn_id)
{
    if (!l || chn_in_dev >= VDEC_CHN_PER_DEV)
        return;
    struct vdec_chn_node *n = &l->node[chn_in_dev];
    // A node still on a list keeps its channel id (the same for the node
    // whatever the create): the thread's pass reads it without the lock.
    if (!n->in_list) {
        n->chn_id = chn_id;
        list_add_tail(&n->work, &l->add);
        n->in_list = 1;
    }
    // A deletion not yet merged is cancelled: the node stays where it is.
    if (n->deleting) {
        list_del(&n->del);
        n->deleting = 0;
    }
    __atomic_add_fetch(&l->changes, 1u, __ATOMIC_RELEASE);
}

void vdec_chn_lists_del(struct vdec_chn_lists *l, u32 chn_in_dev)
{
    if (!l || chn_in_dev >= VDEC_CHN_PER_DEV)
        return;
    struct vdec_chn_node *n = &l->node[chn_in_dev];
    if (!n->in_list || n->deleting)
        return;
    list_add_tail(&n->del, &l->del);
    n->deleting = 1;
    __atomic_add_fetch(&l->changes, 1u, __ATOMIC_RELEASE);
}

void vdec_chn_lists_merge(struct vdec_chn_lists *l, u32 dev, u32 vf)
{
    if (!l || dev >= VDEC_MAX_DEV || vf >= VDEC_VF_NUM)
        return;
    // The thread passes every millisecond or so: without a change since
    // its last merge it leaves the semaphore alone (an up wakes sleepers).
    if (__atomic_load_n(&l->changes, __ATOMIC_ACQUIRE) == __atomic_load_n(&l->merged, __ATOMIC_RELAXED))
        return;
    osal_semaphore_t *sema = &g_state_sema[dev][vf];
    if (osal_down(sema) != 0)
        return;
    __atomic_store_n(&l->merged, __atomic_load_n(&l->changes, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    list_splice_tail_init(&l->add, &l->work);
    struct vdec_chn_node *n, *t;
    list_for_each_entry_safe(n, t, &l->del, del)
    {
        list_del(&n->work);
        list_del(&n->del);
        n->in_list = 0;
        n->deleting = 0;
    }
    osal_up(sema);
}

// Per (device, VF): the tandra thread's lists.
static struct vdec_chn_lists g_tandra_lists[VDEC_MAX_DEV][VDEC_VF_NUM];

void vdec_tandra_thread_init_chn_list(u32 dev, u32 vf)
{
    vdec_chn_lists_init(vdec_chn_lists_at(g_tandra_lists, dev, vf));
}

void vdec_tandra_thread_add_chn(u32 dev, u32 vf, u32 chn_in_dev, u32 chn_id)
{
    vdec_chn_lists_add(vdec_chn_lists_at(g_tandra_lists, dev, vf), chn_in_dev, chn_id);
}

void vdec_tandra_thread_del_chn(u32 dev, u32 vf, u32 chn_in_dev)
{
    vdec_chn_lists_del(vdec_chn_lists_at(g_tandra_lists, dev, vf), chn_in_dev);
}

void vdec_tandra_thread_update_chn_index_list(u32 dev, u32 vf)
{
    vdec_chn_lists_merge(vdec_chn_lists_at(g_tandra_lists, dev, vf), dev, vf);
}

u32 vdec_tandra_work_list(u32 dev, u32 vf, u32 *ids, u32 max)
{
    struct vdec_chn_lists *l = vdec_chn_lists_at(g_tandra_lists, dev, vf);
    if (!l)
        return 0;
    u32 n = 0;
    struct vdec_chn_node *e;
    list_for_each_entry(e, &l->work, work)
    {
        if (n < max)
            ids[n] = e->chn_id;
        n++;
    }
    return n;
}

// ---------------------------------------------------------------- status
static u32 ring_held(const struct valg_cb *cb)
{
    if (!cb || !cb->buf_len)
        return 0;
    u32 a = (cb->wr_tail + cb->buf_len - cb->rd_head) % cb->buf_len;
    u32 b = (cb->rd_head + cb->buf_len - cb->rd_tail) % cb->buf_len;
    return a + b;
}

// ---------------------------------------------------------------- end of stream
// The end of stream of a tandra video channel's send: event 66 at once when
// nothing is left to drain, else -1 (the send then leaves it pending for
// the tandra thread). vdec_sem held.
int vdec_submit_eos_event(struct vdec_chn *c)
{
    u32 st[18];
    if (vdec_query_no_lock(c, st) != 0)
        return -1;
    unsigned long flags;
    vdec_image_lock(c, &flags);
    bool drained = st[3] == 0 && st[1] == 0 && vdec_query_using_count(c) == 0 && c->complete_pending == 0 &&
                   vdec_all_out_buffer_is_empty(c->chn_id) == 1 && ring_held(c->stream_cb) == 0;
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    if (!drained)
        return -1;
    c->stat.submit_eos++;
    submit_tandra_event(c, 66);
    VDEC_CHN_LOG(6, c, "submit eos success.");
    return 0;
}

// ---------------------------------------------------------------- checks
// Each check takes the channel's semaphore (skipping the channel when that
// fails), tests its condition, tests it again under the spin lock before
// it changes anything, and submits its event with no lock held.
static struct vdec_chn *check_chn(s32 idx)
{
    if (idx < 0) {
        VDEC_LOG(3, "vdec chnl has not been created ");
        return NULL;
    }
    if ((u32)idx >= vdec_chn_bound()) {
        VDEC_LOG(3, "device id %d is out of range[0, %d) ", (int)((u32)idx / VDEC_CHN_PER_DEV), (int)vdec_device_num());
        return NULL;
    }
    struct vdec_chn *c = &g_vdec_chn[idx];
    return osal_down(&c->vdec_sem) == 0 ? c : NULL;
}

void check_submit_complete(s32 idx)
{
    struct vdec_chn *c = check_chn(idx);
    if (!c)
        return;
    bool go = false;
    if (c->state == VDEC_CHN_STATE_CREATED && c->tandra_mode == 1 && c->video_chn == 1 && c->complete_pending == 0) {
        unsigned long flags;
        vdec_image_lock(c, &flags);
        if (c->complete_pending == 0 && !vdec_buf_is_empty(&c->bufs, VDEC_Q_BUSY)) {
            c->complete_pending = 1;
            go = true;
        }
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    }
    if (go)
        c->stat.submit_complete++;
    osal_up(&c->vdec_sem);
    if (go)
        submit_tandra_event(c, 65);
}

void check_submit_eos(s32 idx)
{
    struct vdec_chn *c = check_chn(idx);
    if (!c)
        return;
    bool go = false;
    u32 st[18];
    if (c->state == VDEC_CHN_STATE_CREATED && c->tandra_mode == 1 && c->video_chn == 1 && c->eos_pending == 1 &&
        c->complete_pending == 0 && vdec_query_no_lock(c, st) == 0) {
        unsigned long flags;
        vdec_image_lock(c, &flags);
        u32 in_use = vdec_query_using_count(c);
        int empty = vdec_all_out_buffer_is_empty(c->chn_id);
        if (st[3] == 0 && st[1] == 0 && in_use == 0 && c->complete_pending == 0 && empty == 1 && c->eos_pending == 1) {
            c->eos_pending = 0;
            go = true;
        }
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    }
    if (go)
        c->stat.submit_eos++;
    osal_up(&c->vdec_sem);
    if (go)
        submit_tandra_event(c, 66);
}

// Room for the writer: at least 7/8 of the ring free, and neither of the
// firmware's out-buffer rings full.
static bool has_room(struct vdec_chn *c)
{
    const struct valg_cb *cb = c->stream_cb;
    if (!cb || !cb->buf_len)
        return false;
    return valg_cb_free(cb) >= (u32)(((u64)cb->buf_len * 7) / 8) && vdec_out_buffer_is_full(c->chn_id) == -1 &&
           vdec_error_out_buffer_is_full(c->chn_id) == -1;
}

void check_submit_full_to_not_full(s32 idx)
{
    struct vdec_chn *c = check_chn(idx);
    if (!c)
        return;
    bool go = false;
    if (c->state == VDEC_CHN_STATE_CREATED && c->video_chn == 1 && c->stream_full == 1 && c->complete_pending == 0 &&
        has_room(c)) {
        unsigned long flags;
        osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
        if (c->stream_full == 1 && has_room(c)) {
            c->stream_full = 0;
            c->stat.input_full = 0;
            go = true;
        }
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    }
    if (go)
        c->stat.not_full_events++;
    osal_up(&c->vdec_sem);
    if (go)
        submit_tandra_event(c, 64);
}

// The stall test: stuck when at least 4 stream bytes are left and neither
// they nor the frames received and decoded changed since the last test.
// vdec_sem held.
static int is_abnormal(struct vdec_chn *c)
{
    // The status record's received and announced frame counts; the left
    // bytes are the ring's own (the firmware is not asked).
    bool stream_mode = c->attr.stream_input_mode == 0 && c->video_chn;
    u32 left = ring_held(c->stream_cb);
    u32 recv = stream_mode ? 0xFFFFFFFFu : c->stat.mpi_snd_num, decoded = __atomic_load_n(&c->stat.fm_new_pic, __ATOMIC_RELAXED);
    int stuck = left >= 4 && left == c->stall_left && recv != 0 && recv == c->stall_recv && decoded != 0 &&
                decoded == c->stall_decoded;
    if (stuck)
        VDEC_CHN_LOG(3, c, "is abnormal, left_stream_bytes %u, receive frames %u decoded frames %u!", left, recv,
                     decoded);
    c->stat.proc.abnormal = stuck ? 1 : 0;
    c->stall_left = left;
    c->stall_recv = recv;
    c->stall_decoded = decoded;
    return stuck;
}

int vdec_is_abnormal(s32 idx)
{
    struct vdec_chn *c = check_chn(idx);
    if (!c)
        return 0;
    int r = 0;
    if (c->state == VDEC_CHN_STATE_CREATED && c->video_chn && c->complete_pending != 1 && c->stat.proc.abnormal != 1)
        r = is_abnormal(c);
    osal_up(&c->vdec_sem);
    return r;
}

void check_submit_vdec_abnormal(s32 idx)
{
    struct vdec_chn *c = check_chn(idx);
    if (!c)
        return;
    bool stuck = false, eos = false;
    if (c->state == VDEC_CHN_STATE_CREATED && c->video_chn && c->complete_pending != 1 && c->stat.proc.abnormal != 1 &&
        is_abnormal(c) && c->tandra_mode == 1) {
        stuck = true;
        c->stat.proc.submit_chn_abnormal++;
        if (c->eos_pending == 1) {
            c->eos_pending = 0;
            c->stat.proc.submit_eos_abnormal++;
            eos = true;
        }
    }
    osal_up(&c->vdec_sem);
    if (stuck) {
        submit_tandra_event(c, 69);
        VDEC_CHN_LOG(3, c, "channel is abnormal, event %d.", 69);
    }
    if (eos) {
        submit_tandra_event(c, 70);
        VDEC_CHN_LOG(3, c, "eos is abnormal, event %d.", 70);
    }
}

// ---------------------------------------------------------------- the tandra thread's pass
// A created channel of the VF in tandra mode (read under its semaphore).
// Channels that get their pictures by get image are left to their own
// paths: the pass's checks read channel state that their threads change.
static bool chn_of_vf(s32 idx, u32 vf)
{
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (osal_down(&c->vdec_sem) != 0)
        return false;
    bool ok = c->state == VDEC_CHN_STATE_CREATED && c->vf_id == vf && c->tandra_mode == 1;
    osal_up(&c->vdec_sem);
    return ok;
}

void vdec_tandra_pass(u32 dev, u32 vf, u64 *abn_clock_us)
{
    if (dev >= VDEC_MAX_DEV || vf >= VDEC_VF_NUM || !g_vdec_chn)
        return;
    vdec_tandra_thread_update_chn_index_list(dev, vf);
    struct vdec_chn_lists *l = &g_tandra_lists[dev][vf];
    struct vdec_chn_node *n;
    list_for_each_entry(n, &l->work, work)
    {
        s32 idx = (s32)n->chn_id;
        if ((u32)idx >= vdec_chn_bound())
            continue;
        if (!chn_of_vf(idx, vf))
            continue;
        // The drain returns at once when the error ring is empty.
        (void)submit_error_out_buffer_to_busy(idx);
        check_submit_complete(idx);
        check_submit_eos(idx);
        check_submit_full_to_not_full(idx);
    }
    u32 chip = vdec_chip_type();
    if (chip == 1 || chip == 2 || chip == 3)
        return;
    // The interval is measured on the monotonic clock: a wall clock set
    // back or forth would hold the checks off or run them at once.
    osal_timespec64_t ts;
    osal_ktime_get_raw_ts64(&ts);
    u64 now = (u64)ts.tv_sec * 1000000ull + (u64)ts.tv_nsec / 1000;
    if (now < *abn_clock_us) {
        *abn_clock_us = now;
        return;
    }
    if (now - *abn_clock_us < 5000000ull)
        return;
    list_for_each_entry(n, &l->work, work)
    {
        s32 idx = (s32)n->chn_id;
        if ((u32)idx < vdec_chn_bound() && chn_of_vf(idx, vf))
            check_submit_vdec_abnormal(idx);
    }
    *abn_clock_us = now;
}

// ---------------------------------------------------------------- send time-out timer
static void mpi_timer_proc(unsigned long data)
{
    struct vdec_chn *c = (struct vdec_chn *)data;
    c->stat.proc.send_timer_run++;
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    bool timeout = c->stream_full == 1;
    if (timeout)
        c->stream_full = 0;
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    if (!timeout)
        return;
    VDEC_LOG(6, "vdec chn %d send stream timeout", (int)c->chn_id);
    c->stat.proc.send_timeout++;
    submit_tandra_event(c, 68);
}

int vdec_mpi_setup_timer(struct vdec_chn *c, u32 ms)
{
    if (!c->send_timer.timer) {
        c->send_timer.function = mpi_timer_proc;
        c->send_timer.data = (unsigned long)c;
        if (osal_timer_init(&c->send_timer) != 0) {
            c->send_timer.timer = NULL;
            VDEC_LOG(3, "Error 0x%x: vdec chn %d init mpi_timer fail", VDEC_ERR_NOMEM, (int)c->chn_id);
            return (int)VDEC_ERR_NOMEM;
        }
        u32 (*cpu_of)(u32, u32, u32) = VDEC_SLOT(QM_ID_SYS, SYS_GET_CPU_ID_BY_INDEX, u32 (*)(u32, u32, u32));
        c->send_timer.cpu = cpu_of ? cpu_of(c->chn_id / VDEC_CHN_PER_DEV, c->chn_id % VDEC_CHN_PER_DEV, 1) : 0;
    }
    (void)osal_set_timer_on_cpu(&c->send_timer, ms);
    c->send_timer_armed = 1;
    c->stat.proc.send_timer_setup++;
    return 0;
}

void vdec_mpi_stop_timer(struct vdec_chn *c)
{
    if (!c->send_timer_armed)
        return;
    (void)osal_del_timer(&c->send_timer);
    c->send_timer_armed = 0;
    c->stat.proc.send_timer_kill++;
}

void vdec_mpi_destroy_timer(struct vdec_chn *c)
{
    if (!c->send_timer.timer)
        return;
    vdec_mpi_stop_timer(c);
    (void)osal_timer_destroy(&c->send_timer);
    c->send_timer.timer = NULL;
}
