// PNG channels: create and destroy, the send of a descriptor pair, the get
// image that hands the oldest pair to the receiving thread, the event mode
// with its send timer, and the one-second send window.
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_vf.h"
#include "marlusk.h"
#include "pngd_internal.h"
#include "ulvaris.h"

// Carries descriptor pairs from senders to receivers through each channel's free and busy lists,
// and runs the channel's life from create to destroy. The semaphore pngd_sem serializes the calls
// on a channel and is released around waits, while stream_spin_lock guards the lists, state,
// unique_id and statistics that wait callbacks and the timer also read or write. A send fills a
// free record and wakes receivers; a get returns the record and wakes senders. In event mode a
// full queue makes the send return at once, and a later event reports room or a timeout.
static u64 send_stream_pre_time;

static struct pngd_chn *chn_of(s32 idx) { return &g_pngd_chn[idx]; }
static struct pngd_proc_stat *stat_of(const struct pngd_chn *c) { return &g_pngd_proc[c->index]; }

// ---------------------------------------------------------------- events
// What an event names of its channel, taken under the stream lock so that
// it is submitted with no lock held.
struct pngd_evt_src {
    u32 index;
    u32 pid;
    // Chooses the event id in pngd_send_done_event: 21 when set, 1 when clear.
    u32 event_flag;
    u64 user_data;
    s32 usr_chn_id;
    // Starts as the user's device id at create and is then passed to dvpp_calc_get_vf_id, which
    // may replace it.
    u32 mem_dev_id;
};

// Takes no lock itself; the callers hold stream_spin_lock so that the fields belong to one
// consistent owner.
static struct pngd_evt_src evt_src(const struct pngd_chn *c)
{
    struct pngd_evt_src s = {c->index, c->pid, c->event_flag, c->user_data, c->usr_chn_id, c->mem_dev_id};
    return s;
}

// Builds the event by byte offset and submits it. It must be called with no spin lock held, and it
// works only from the snapshot, so the channel may change or be destroyed meanwhile.
static void pngd_send_done_event(const struct pngd_evt_src *c, u32 sub_event)
{
    u8 event[DVPP_SCHED_EVENT_SIZE];
    u8 msg[40];
    memset(event, 0, sizeof(event));
    memset(msg, 0, sizeof(msg));
    u32 pid = c->pid;
    u32 id = c->event_flag ? 21u : 1u;
    u32 len = sizeof(msg);
    // The event carries a pointer to msg, which lives on this stack and is valid only until this
    // function returns.
    void *mp = msg;
    memcpy(event + DVPP_EVENT_PID_OFF, &pid, 4);
    memcpy(event + DVPP_EVENT_ID_OFF, &id, 4);
    memcpy(event + DVPP_EVENT_SUBID_OFF, &sub_event, 4);
    memcpy(event + DVPP_EVENT_MSG_LEN_OFF, &len, 4);
    memcpy(event + DVPP_EVENT_MSG_OFF, &mp, sizeof(mp));
    // In the 40-byte message the user data takes bytes 0 to 7 and the user channel id bytes 36 to
    // 39; the bytes between stay zero.
    memcpy(msg, &c->user_data, 8);
    memcpy(msg + 36, &c->usr_chn_id, 4);
    u32 dev = trans_pngd_chan_id_to_device_id(c->index);
    PNGD_LOG(6, "[PNGD_TANDRA] device %d chn %d, user_chn_id %d, pid %d, Start sched_submit_event,event = %#x", (int)dev,
             (int)trans_pngd_chan_id_to_device_chan_id(c->index), (int)c->usr_chn_id, (int)c->pid, sub_event);
    int r = sched_submit_event(dvpp_calc_get_drv_required_dev_id(c->mem_dev_id, dev), event);
    // A failed submit is only logged. The queue operation that led to the event has already taken
    // effect and is not undone.
    if (r != 0)
        PNGD_LOG(3, "[PNGD_TANDRA] sched_submit_event fail. ret = %d", r);
}

// ---------------------------------------------------------------- send timer
static void pngd_mpi_timer_proc(unsigned long data)
{
    // The timer argument is the channel pointer that pngd_mpi_setup_timer stored.
    struct pngd_chn *c = (struct pngd_chn *)data;
    struct pngd_proc_stat *st = stat_of(c);
    unsigned long flags;
    bool report = false;
    struct pngd_evt_src src;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    // The snapshot is taken under the lock and used after it is released, since the submit must
    // not run under a spin lock.
    src = evt_src(c);
    st->send_timer_run++;
    c->timer_running = 0;
    // full means a sender was refused and has not been told anything since. Both this handler and
    // pngd_get_image_process test and clear it under the same lock, so one refusal yields either
    // event 51 or event 50, not both.
    if (c->full == 1) {
        c->full = 0;
        st->full_state = 0;
        st->send_timeout++;
        report = true;
    }
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    if (report) {
        PNGD_LOG(6, "pngd chn %d send stream timeout", (int)c->index);
        pngd_send_done_event(&src, PNGD_EVENT_SEND_TIMEOUT);
    }
}

// Creates the timer on first use and only rearms it afterwards. The caller holds pngd_sem, which
// keeps two senders from creating it twice.
static int pngd_mpi_setup_timer(struct pngd_chn *c, u32 ms)
{
    if (!c->timer_created) {
        c->send_timer.function = pngd_mpi_timer_proc;
        c->send_timer.data = (unsigned long)c;
        // The processor for the timer comes from a system slot, asked with the device and the
        // channel's number on it; processor 0 is used if the slot is empty.
        u32 (*cpu_of)(u32, u32, u32) = (u32(*)(u32, u32, u32))pngd_sys_slot(SYS_GET_CPU_ID_BY_INDEX);
        c->send_timer.cpu = cpu_of ? cpu_of(trans_pngd_chan_id_to_device_id(c->index),
                                            trans_pngd_chan_id_to_device_chan_id(c->index), 1)
                                   : 0;
        // timer_created stays 0 on this path, so the next refused send tries the initialization
        // again.
        if (osal_timer_init(&c->send_timer) != 0) {
            PNGD_LOG(3, "pid %u usr chn %d device %d pngd chn %d init mpi_timer fail", c->pid, (int)c->usr_chn_id,
                     (int)trans_pngd_chan_id_to_device_id(c->index),
                     (int)trans_pngd_chan_id_to_device_chan_id(c->index));
            return (int)PNGD_ERR_NOMEM;
        }
        c->timer_created = 1;
    }
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    // Set before the timer is armed. In the other order a very short timeout could fire first and
    // clear the flag, and this line would then mark an expired timer as running.
    c->timer_running = 1;
    stat_of(c)->send_timer_setup++;
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    (void)osal_set_timer_on_cpu(&c->send_timer, ms);
    return 0;
}

// Stops a pending timeout but keeps the timer object, so a later full queue can arm it again
// without another initialization.
static void pngd_kill_timer(struct pngd_chn *c)
{
    if (!c->timer_created)
        return;
    (void)osal_del_timer(&c->send_timer);
    // The lock is taken only after the timer was deleted, because the timer handler takes the same
    // lock.
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    c->timer_running = 0;
    stat_of(c)->send_timer_kill++;
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
}

// Unlike pngd_kill_timer this also destroys the timer object, so the next use has to initialize it
// again. Clearing timer_created makes a second call harmless.
static void pngd_delete_timer(struct pngd_chn *c)
{
    if (!c->timer_created)
        return;
    (void)osal_del_timer(&c->send_timer);
    (void)osal_timer_destroy(&c->send_timer);
    c->timer_created = 0;
    c->timer_running = 0;
    memset(&c->send_timer, 0, sizeof(c->send_timer));
}

// ---------------------------------------------------------------- one-second window
static void pngd_sync_decode_count(void)
{
    // Without a clock the window never closes: the channels' counters keep growing and sec_bytes
    // and sec_sends keep their values.
    u64 (*clk)(void) = (u64(*)(void))pngd_sys_slot(SYS_GET_SCHED_CLOCK);
    if (!clk) {
        PNGD_LOG(3, "check function sys_get_sched_clock fail");
        return;
    }
    u64 t = clk();
    u64 pre = __atomic_load_n(&send_stream_pre_time, __ATOMIC_RELAXED);
    // Times are in nanoseconds. With a window begun at 5.0 s, a send at 5.9 s leaves it open; one
    // at 6.3 s closes it and starts the next at 6.0 s, keeping the one-second grid. One at 7.5 s
    // is more than two seconds late, so the next window starts at 7.5 s itself.
    if (t - pre <= 999999999ull)
        return;
    // One sender closes the window: the one that moves its start.
    u64 next = t - pre > 2000000000ull ? t : pre + 1000000000ull;
    // Fails when another sender has moved the start since it was read; that sender then publishes
    // the counts, and this one must not zero them a second time.
    if (!__atomic_compare_exchange_n(&send_stream_pre_time, &pre, next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        return;
    for (int i = 0; i < PngdMaxChnNum; i++) {
        struct pngd_chn *c = &g_pngd_chn[i];
        unsigned long flags;
        osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
        // Reading and zeroing are one atomic step because senders add to these counters without
        // the stream lock. An add that races with this line lands in the old window or the new
        // one, but is not lost.
        g_pngd_proc[i].sec_bytes = __atomic_exchange_n(&c->send_bytes, 0, __ATOMIC_RELAXED);
        g_pngd_proc[i].sec_sends = __atomic_exchange_n(&c->send_count, 0, __ATOMIC_RELAXED);
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    }
}

// ---------------------------------------------------------------- create
static int pngd_query_and_set_vf_id(struct pngd_chn *c, u32 mode, u32 *vf_out)
{
    // Finds the caller's VF and takes one unit of its channel quota on this device. After success
    // every later failure has to return the unit through pngd_vf_give_back.
    u32 vf = 0;
    c->mem_dev_id = c->usr_dev_id;
    if (dvpp_calc_get_vf_id(c->usr_dev_id, &c->mem_dev_id, &vf, mode) != 0) {
        PNGD_CHN_ERR(c, PNGD_ERR_SYS, "dvpp_calc_get_vf_id failed");
        return (int)PNGD_ERR_SYS;
    }
    // vf indexes the lock and quota tables below, so 9 and above must be refused before they are
    // touched.
    if (vf >= PNGD_VF_NUM) {
        PNGD_CHN_ERR(c, PNGD_ERR_SYS, "vf_id %u >= %d is error", vf, (int)PNGD_VF_NUM);
        return (int)PNGD_ERR_SYS;
    }
    u32 dev = trans_pngd_chan_id_to_device_id(c->index);
    struct pngd_vf_manager *m = &g_pngd_chn_vf_manager;
    unsigned long flags;
    osal_spin_lock_irqsave(&m->vf_lock[dev][vf], &flags);
    // The test and the increment share one hold of the lock, or two creates could both take the
    // last place. With a limit of 4 and 3 created, the first caller makes it 4 and the second gets
    // PNGD_ERR_NOT_PERM with the count left at 4.
    bool room = m->created[dev][vf] < m->max_chn[dev][vf];
    u32 had = m->created[dev][vf];
    if (room)
        m->created[dev][vf]++;
    osal_spin_unlock_irqrestore(&m->vf_lock[dev][vf], &flags);
    if (!room) {
        PNGD_CHN_ERR(c, PNGD_ERR_NOT_PERM, "vf_id %u has created chn num(%u) is full", vf, had);
        return (int)PNGD_ERR_NOT_PERM;
    }
    PNGD_CHN_LOG(6, c, "vf_id = %u.", vf);
    *vf_out = vf;
    return 0;
}

void pngd_vf_give_back(u32 dev, u32 vf)
{
    struct pngd_vf_manager *m = &g_pngd_chn_vf_manager;
    unsigned long flags;
    osal_spin_lock_irqsave(&m->vf_lock[dev][vf], &flags);
    // The count is unsigned, so stopping at 0 keeps a surplus give-back from wrapping it to a huge
    // value that would block every later create.
    if (m->created[dev][vf] > 0)
        m->created[dev][vf]--;
    osal_spin_unlock_irqrestore(&m->vf_lock[dev][vf], &flags);
}

// Clears what the last owner left behind. It leaves state, index and unique_id alone, and it
// resets the queue heads, so the earlier records must already have been released.
static void pngd_ctx_init(struct pngd_chn *c)
{
    // The statistics are guarded by the stream lock (the send window of
    // other channels' senders writes them too).
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    memset(stat_of(c), 0, sizeof(struct pngd_proc_stat));
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    memset(c->smmu_rec, 0, sizeof(c->smmu_rec));
    pngd_buf_init(&c->buf, PNGD_NODE_SIZE);
    c->word0 = 0;
    c->word1 = 0;
    __atomic_store_n(&c->send_bytes, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&c->send_count, 0, __ATOMIC_RELAXED);
    c->tandra = 0;
    c->full = 0;
    c->user_data = 0;
    c->event_flag = 0;
    c->milli_sec = 0;
    memset(&c->send_timer, 0, sizeof(c->send_timer));
    c->timer_created = 0;
    c->timer_running = 0;
    c->pid = (u32)osal_get_current_tgid();
}

// The module's own export slot `slot` (pngd_add_chn or pngd_del_chn),
// called under g_pngd_state_spin_lock.
static void pngd_call_export(u32 slot, const char *name)
{
    // A missing table or an empty slot is only logged; create and destroy carry on without the
    // call.
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_PNGD);
    void (*fn)(void) = t ? (void (*)(void))t[slot] : NULL;
    if (!fn) {
        PNGD_LOG(3, "check function %s fail", name);
        return;
    }
    fn();
}

// Acquires the quota unit, the memory file and the queue records in that order, and each failure
// undoes just what was acquired before it. The state becomes PNGD_CHN_CREATED only at the end, so
// a failed create leaves the channel free.
int pngd_create(s32 idx, const struct pngd_create_rec *rec)
{
    struct pngd_chn *c = chn_of(idx);
    u32 dev = trans_pngd_chan_id_to_device_id((u32)idx);
    if (osal_down(&c->pngd_sem) != 0) {
        PNGD_LOG(3, "pid %d usr chn %d device %d chn %d semaphore down fail!", osal_get_current_tgid(),
                 (int)rec->usr_chn_id, (int)dev, (int)trans_pngd_chan_id_to_device_chan_id((u32)idx));
        return PNGD_ERR_RESTART;
    }
    // Tested under the semaphore, so of two creates racing for one index the second finds it
    // taken.
    if (c->state != PNGD_CHN_FREE) {
        PNGD_CHN_ERR(c, PNGD_ERR_EXIST, "chn has been created!");
        osal_up(&c->pngd_sem);
        return (int)PNGD_ERR_EXIST;
    }
    // The log lines of a refused create name the caller, not the last owner.
    c->pid = (u32)osal_get_current_tgid();
    c->usr_chn_id = rec->usr_chn_id;
    c->usr_dev_id = rec->usr_dev_id;
    u32 vf = 0;
    int r = pngd_query_and_set_vf_id(c, rec->interface_mode, &vf);
    if (r != 0) {
        osal_up(&c->pngd_sem);
        return r;
    }
    if (media_mem_file_init(&c->mem_file, (u32)osal_get_current_tgid(), (u32)idx, QM_ID_PNGD) != 0) {
        PNGD_CHN_ERR(c, PNGD_ERR_NOMEM, "init memfile fail");
        pngd_vf_give_back(dev, vf);
        osal_up(&c->pngd_sem);
        return (int)PNGD_ERR_NOMEM;
    }
    memcpy(c->attr, rec->attr, sizeof(c->attr));
    pngd_ctx_init(c);
    if (pngd_buf_alloc(&c->buf) != 0) {
        // The allocation may have stopped partway, for example after 10 of the 40 records; the
        // release frees those 10.
        pngd_buf_release(&c->buf);
        media_mem_file_uninit(&c->mem_file);
        PNGD_CHN_ERR(c, PNGD_ERR_NOMEM, "alloc_free_node err!");
        pngd_vf_give_back(dev, vf);
        osal_up(&c->pngd_sem);
        return (int)PNGD_ERR_NOMEM;
    }
    unsigned long flags;
    osal_spin_lock_irqsave(&g_pngd_state_spin_lock, &flags);
    pngd_call_export(PNGD_EXPORT_ADD_CHN, "pngd_add_chn");
    osal_spin_unlock_irqrestore(&g_pngd_state_spin_lock, &flags);
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    // A new number for each life of this slot. A thread that slept through a destroy and a new
    // create sees that its remembered number differs and gives up, though the state reads created
    // again.
    c->unique_id++;
    c->state = PNGD_CHN_CREATED;
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    // Kept so that destroy returns the quota unit to the same VF it was taken from.
    c->vf_id = vf;
    PNGD_LOG(6, "pid %u device %d chn %d user_chn_id %d, create end, kernel_mem:%lu", c->pid, (int)dev,
             (int)trans_pngd_chan_id_to_device_chan_id((u32)idx), (int)c->usr_chn_id,
             (unsigned long)c->mem_file.total);
    osal_up(&c->pngd_sem);
    return 0;
}

// ---------------------------------------------------------------- destroy
// The release of a file takes the semaphore whatever signals arrive: a
// channel left behind by an interrupted release would have no file left to
// destroy it through.
int pngd_destroy(s32 idx, bool from_release)
{
    // Checked before the index is used to reach a channel and its semaphore.
    int r = pngd_check_chn_valid(idx);
    if (r != 0)
        return r;
    struct pngd_chn *c = chn_of(idx);
    if (from_release) {
        osal_down_uninterruptible(&c->pngd_sem);
    } else if (osal_down(&c->pngd_sem) != 0) {
        PNGD_CHN_LOG(3, c, "semaphore down fail!");
        return PNGD_ERR_RESTART;
    }
    // Whatever the event flag says now (a later tandra parameter may have
    // cleared it), a timer the channel made goes with it.
    pngd_delete_timer(c);
    unsigned long flags;
    // A channel already marked as being destroyed skips the marking and the wakeups and goes
    // straight to the cleanup.
    if (c->state != PNGD_CHN_DESTROYING) {
        if (c->state != PNGD_CHN_CREATED) {
            PNGD_CHN_ERR(c, PNGD_ERR_UNEXIST, "chn has not been created!");
            osal_up(&c->pngd_sem);
            return (int)PNGD_ERR_UNEXIST;
        }
        osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
        // Set before the wakeups, since the wait callbacks stay blocked as long as they read the
        // created state. The woken threads then queue for the semaphore, which is held to the end
        // of the cleanup, and return PNGD_ERR_UNEXIST.
        c->state = PNGD_CHN_DESTROYING;
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
        osal_wakeup(&c->wait_stream);
        osal_wakeup(&c->wait_pic);
    }
    struct pngd_proc_stat *st = stat_of(c);
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    // Pairs that no receiver has taken are dropped with their records. The lists and the state
    // change under one hold, so no callback sees a created channel with an emptied queue.
    pngd_buf_release(&c->buf);
    c->state = PNGD_CHN_FREE;
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    osal_spin_lock_irqsave(&g_pngd_state_spin_lock, &flags);
    pngd_call_export(PNGD_EXPORT_DEL_CHN, "pngd_del_chn");
    osal_spin_unlock_irqrestore(&g_pngd_state_spin_lock, &flags);
    PNGD_CHN_LOG(5, c, "kernel_mem %llu", (unsigned long long)c->mem_file.total);
    media_mem_file_uninit(&c->mem_file);
    // Must come before vf_id is cleared, or the unit would go back to VF 0 instead of its owner.
    pngd_vf_give_back(trans_pngd_chan_id_to_device_id((u32)idx), c->vf_id);
    c->vf_id = 0;
    osal_up(&c->pngd_sem);
    PNGD_CHN_LOG(6, c, "pngd_destroy end. send:%u, get:%u", (u32)st->send_frame, (u32)st->get_frame);
    return 0;
}

// ---------------------------------------------------------------- send
struct pngd_wait_arg {
    struct pngd_chn *c;
    // The channel's number when the wait began, compared to detect that the slot has since been
    // given to a new owner.
    u32 unique_id;
};

// Evaluated under the stream lock, which guards everything it reads.
static int pngd_wait_send_stream_callback(const void *param)
{
    const struct pngd_wait_arg *w = (const struct pngd_wait_arg *)param;
    struct pngd_chn *c = w->c;
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    bool blocked = __atomic_load_n(&g_pngd_state, __ATOMIC_ACQUIRE) == PNGD_STATE_RUNNING &&
                   c->state == PNGD_CHN_CREATED && c->unique_id == w->unique_id && pngd_buf_is_free_empty(&c->buf);
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    // A nonzero result ends the wait. That happens for a free record but also for a stopping
    // module, a destroyed channel or a new owner, so the waiter has to check again which it was.
    return blocked ? 0 : 1;
}

static int pngd_wait_get_image_callback(const void *param)
{
    const struct pngd_wait_arg *w = (const struct pngd_wait_arg *)param;
    struct pngd_chn *c = w->c;
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    // Mirrors the send callback for the busy list: a queued pair or any reason to give up ends the
    // wait.
    bool ready = c->state != PNGD_CHN_CREATED || !pngd_buf_is_busy_empty(&c->buf) || c->unique_id != w->unique_id ||
                 __atomic_load_n(&g_pngd_state, __ATOMIC_ACQUIRE) != PNGD_STATE_RUNNING;
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    return ready ? 1 : 0;
}

// Whether the caller may read every byte of the range.
static bool user_readable(u64 addr, u32 len)
{
    const u8 *a = (const u8 *)(uintptr_t)addr;
    u8 b;
    if (!osal_access_ok(0, a, len))
        return false;
    return osal_copy_from_user(&b, a, 1) == 0 && osal_copy_from_user(&b, a + len - 1, 1) == 0;
}

// Runs under pngd_sem and refuses the call before anything is queued. Cheap argument tests come
// first, then the device memory checks.
static int pngd_check_send_stream(struct pngd_chn *c, const struct pngd_send_rec *rec)
{
    if (c->state != PNGD_CHN_CREATED) {
        PNGD_CHN_ERR(c, PNGD_ERR_UNEXIST, "not create!");
        return (int)PNGD_ERR_UNEXIST;
    }
    // -1 waits without limit, 0 does not wait, and a positive value is a timeout.
    if (rec->milli_sec < -1) {
        PNGD_CHN_ERR(c, PNGD_ERR_ILLEGAL_PARAM, "milli_sec %d is illegal!", rec->milli_sec);
        return (int)PNGD_ERR_ILLEGAL_PARAM;
    }
    // The zero length is refused before user_readable runs, because that function probes byte len
    // - 1, which for length 0 would lie before the buffer.
    if (rec->stream.addr == 0 || rec->stream.len == 0 || !user_readable(rec->stream.addr, rec->stream.len)) {
        PNGD_CHN_ERR(c, PNGD_ERR_ILLEGAL_PARAM, "buff can't access! len:0x%u", rec->stream.len);
        return (int)PNGD_ERR_ILLEGAL_PARAM;
    }
    if (rec->pic.size == 0) {
        PNGD_CHN_ERR(c, PNGD_ERR_ILLEGAL_PARAM, "picture_buffer_size can not be 0");
        return (int)PNGD_ERR_ILLEGAL_PARAM;
    }
    if (rec->pic.addr == 0) {
        PNGD_CHN_ERR(c, PNGD_ERR_NULL_PTR, "picture_address is null");
        return (int)PNGD_ERR_NULL_PTR;
    }
    c->milli_sec = rec->milli_sec;
    u32 dev = trans_pngd_chan_id_to_device_id(c->index);
    if (dvpp_check_mem(dev, rec->stream.addr, rec->stream.len, 0) != 0) {
        PNGD_CHN_ERR(c, PNGD_ERR_BADADDR, "stream input address check failed!");
        return (int)PNGD_ERR_BADADDR;
    }
    if (dvpp_check_mem(dev, rec->pic.addr, rec->pic.size, 0) != 0) {
        PNGD_CHN_ERR(c, PNGD_ERR_BADADDR, "output address check failed!");
        return (int)PNGD_ERR_BADADDR;
    }
    return 0;
}

static int pngd_send_stream_process(struct pngd_chn *c, const struct pngd_send_rec *rec)
{
    // Added before the window check, so that a window closed by this very call includes this send.
    __atomic_fetch_add(&c->send_bytes, rec->stream.len, __ATOMIC_RELAXED);
    __atomic_fetch_add(&c->send_count, 1, __ATOMIC_RELAXED);
    pngd_sync_decode_count();
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    struct pngd_node *n = pngd_buf_get_free(&c->buf);
    if (!n) {
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
        PNGD_CHN_LOG(4, c, "get free node fail!");
        return (int)PNGD_ERR_BUF_FULL;
    }
    // The 72-byte payload holds the 32-byte picture descriptor first and the 40-byte stream
    // descriptor from offset 32. pngd_get_image_process splits it at the same place, so both must
    // change together.
    memcpy(n->payload, &rec->pic, sizeof(rec->pic));
    memcpy(n->payload + sizeof(rec->pic), &rec->stream, sizeof(rec->stream));
    pngd_buf_put_busy(&c->buf, n);
    stat_of(c)->send_frame++;
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    return 0;
}

// The answer stays true while the caller holds pngd_sem, because sends, gets and destroy move
// records only under it.
static bool free_empty(struct pngd_chn *c)
{
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    bool e = pngd_buf_is_free_empty(&c->buf);
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    return e;
}

// A full queue of a plain channel: waits by milli_sec with the semaphore
// released; 0 with the semaphore held again and a free record, or the code
// (semaphore released).
static int pngd_send_wait(struct pngd_chn *c, s32 m, u32 len)
{
    // The number is read before the semaphore is released; read later, it could already belong to
    // a new owner.
    struct pngd_wait_arg w = {c, c->unique_id};
    // Receivers need the semaphore to free a record, so waiting with it held could never succeed.
    osal_up(&c->pngd_sem);
    if (m == 0) {
        PNGD_CHN_LOG(4, c, "file mode is no block and buff full!");
        return (int)PNGD_ERR_BUF_FULL;
    }
    if (m == -1) {
        // A result of 0 only means that a slice of 100 passed, and the wait starts again. A signal
        // or a true callback ends it.
        for (;;) {
            int r = osal_wait_timeout_interruptible(&c->wait_stream, pngd_wait_send_stream_callback, &w, 100);
            if (r < 0) {
                PNGD_CHN_LOG(3, c, "is stop with interruptible!");
                return PNGD_ERR_RESTART;
            }
            if (r > 0)
                break;
        }
    } else {
        int r = osal_wait_timeout_interruptible(&c->wait_stream, pngd_wait_send_stream_callback, &w, (unsigned long)m);
        if (r < 0) {
            PNGD_CHN_LOG(3, c, "is stop with interruptible!");
            return PNGD_ERR_RESTART;
        }
        if (r == 0) {
            PNGD_CHN_LOG(4, c, "timeout!");
            return (int)PNGD_ERR_BUF_FULL;
        }
    }
    if (osal_down(&c->pngd_sem) != 0)
        return PNGD_ERR_RESTART;
    // Anything may have happened while the semaphore was free, so the channel's state, its owner
    // and the module state are all tested again.
    if (c->state != PNGD_CHN_CREATED || c->unique_id != w.unique_id ||
        __atomic_load_n(&g_pngd_state, __ATOMIC_ACQUIRE) != PNGD_STATE_RUNNING) {
        PNGD_CHN_LOG(6, c, "is destroyed");
        osal_up(&c->pngd_sem);
        return (int)PNGD_ERR_UNEXIST;
    }
    // If one record was freed and two senders woke, the first to get the semaphore takes it and
    // the second arrives here with the queue full again.
    if (free_empty(c)) {
        PNGD_CHN_LOG(4, c, "wake osal_up error datalen: %d usrlen:%d", 0, (int)len);
        osal_up(&c->pngd_sem);
        return (int)PNGD_ERR_BUF_FULL;
    }
    return 0;
}

// Checks the arguments, deals with a full queue by event or by waiting, then queues the pair and
// wakes a receiver. The semaphore is released on every path, in pngd_send_wait for the paths that
// fail there.
int pngd_send_stream(s32 idx, const struct pngd_send_rec *rec)
{
    struct pngd_chn *c = chn_of(idx);
    if (osal_down(&c->pngd_sem) != 0)
        return PNGD_ERR_RESTART;
    int r = pngd_check_send_stream(c, rec);
    if (r != 0) {
        PNGD_CHN_LOG(3, c, "check send stream param failed!");
        osal_up(&c->pngd_sem);
        return r;
    }
    s32 m = rec->milli_sec;
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    bool running = c->timer_running != 0;
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    // This send replaces an earlier refused one, so its timeout must not be reported any more. The
    // stream lock is dropped first because pngd_kill_timer takes it itself.
    if (c->event_flag && running)
        pngd_kill_timer(c);
    if (free_empty(c)) {
        // Event mode does not sleep: the send is marked as refused and returns PNGD_ERR_BUF_FULL,
        // and the sender tries again after an event.
        if (c->event_flag) {
            struct pngd_proc_stat *st = stat_of(c);
            osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
            // Set before the timer is armed, since a handler that found it still 0 would report
            // nothing.
            c->full = 1;
            st->full_state = 1;
            st->full_count++;
            osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
            // Only a positive milli_sec arms the timer. With 0 or -1 no timeout event follows, and
            // the sender hears of room through event 50 when a receiver frees a record.
            int tr = m > 0 ? pngd_mpi_setup_timer(c, (u32)m) : 0;
            osal_up(&c->pngd_sem);
            return tr != 0 ? tr : (int)PNGD_ERR_BUF_FULL;
        }
        // On a nonzero code the semaphore is already released, so the return below must not
        // release it again.
        r = pngd_send_wait(c, m, rec->stream.len);
        if (r != 0)
            return r;
    }
    r = pngd_send_stream_process(c, rec);
    // Only a pair that was really queued is reported as accepted.
    bool report = false;
    struct pngd_evt_src src;
    if (r == 0) {
        osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
        report = c->tandra == 1;
        if (report)
            stat_of(c)->submit_complete_succ++;
        // Copied before the semaphore is released, because afterwards the channel could be
        // destroyed and created again for another process.
        src = evt_src(c);
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    }
    // Released before the wakeup, as the woken receiver needs this semaphore to take the pair.
    osal_up(&c->pngd_sem);
    osal_wakeup(&c->wait_pic);
    if (report)
        pngd_send_done_event(&src, PNGD_EVENT_STREAM_ACCEPTED);
    return r;
}

// ---------------------------------------------------------------- get image
// Hands the oldest pair to the caller's two addresses, under pngd_sem. The
// record stays at the head of the busy queue until both copies succeeded,
// so a bad destination loses nothing: 0, 1 when nothing is queued, or
// 0xA0408003. *not_full is set when event 50 is due.
static int pngd_get_image_process(struct pngd_chn *c, const struct pngd_get_rec *rec, bool *not_full,
                                  struct pngd_evt_src *src)
{
    // The payload goes through this local copy because copying to user memory may fault and sleep,
    // which is not allowed under a spin lock.
    u8 copy[PNGD_NODE_SIZE];
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    struct pngd_node *n = pngd_buf_peek_busy(&c->buf);
    if (n)
        memcpy(copy, n->payload, sizeof(copy));
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    if (!n)
        return 1;
    const u32 pic_len = sizeof(struct pngd_pic_desc);
    if (osal_copy_to_user((void *)(uintptr_t)rec->pic_addr, copy, pic_len) != 0 ||
        osal_copy_to_user((void *)(uintptr_t)rec->stream_addr, copy + pic_len, sizeof(copy) - pic_len) != 0) {
        PNGD_CHN_ERR(c, PNGD_ERR_ILLEGAL_PARAM, "copy image info to user fail!");
        return (int)PNGD_ERR_ILLEGAL_PARAM;
    }
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    // This is the record peeked at above: pngd_sem is still held, and other takers need it, so the
    // head cannot have changed.
    n = pngd_buf_get_busy(&c->buf);
    pngd_buf_put_free(&c->buf, n);
    struct pngd_proc_stat *st = stat_of(c);
    st->get_frame++;
    // The record just freed is the room a refused event-mode sender waits for. Clearing full here
    // also silences the timer if it fires later.
    if (c->event_flag && c->full == 1) {
        c->full = 0;
        st->full_state = 0;
        st->submit_not_full++;
        *not_full = true;
        *src = evt_src(c);
    }
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    return 0;
}

// Tries the queue at once and, when it is empty, sleeps with the semaphore released. With -1 it
// loops until it has a pair or the wait is broken off; with a positive value it waits once and
// tries once more.
int pngd_get_image(s32 idx, const struct pngd_get_rec *rec)
{
    struct pngd_chn *c = chn_of(idx);
    s32 m = rec->milli_sec;
    if (m < -1) {
        PNGD_LOG(3, "Error 0x%x: milli_sec %d is illegal!", PNGD_ERR_ILLEGAL_PARAM, m);
        return (int)PNGD_ERR_ILLEGAL_PARAM;
    }
    if (osal_down(&c->pngd_sem) != 0)
        return PNGD_ERR_RESTART;
    if (c->state != PNGD_CHN_CREATED) {
        osal_up(&c->pngd_sem);
        return (int)PNGD_ERR_UNEXIST;
    }
    // Taken under the semaphore, so it names the channel the caller found created and not a later
    // one.
    struct pngd_wait_arg w = {c, c->unique_id};
    if (c->tandra == 1) {
        unsigned long flags;
        osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
        stat_of(c)->tandra_get_frame++;
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    }
    for (;;) {
        bool not_full = false;
        struct pngd_evt_src src;
        int r = pngd_get_image_process(c, rec, &not_full, &src);
        // 1 means only that the queue was empty. A copy error is returned at once and leaves the
        // pair at the head for the next call.
        if (r != 1) {
            // Released before senders are woken and the event is sent, so that a sender reacting
            // to either can enter the channel.
            osal_up(&c->pngd_sem);
            if (r == 0) {
                osal_wakeup(&c->wait_stream);
                if (not_full)
                    pngd_send_done_event(&src, PNGD_EVENT_NOT_FULL);
            }
            return r;
        }
        osal_up(&c->pngd_sem);
        if (m == 0)
            return (int)PNGD_ERR_BUF_EMPTY;
        int wr;
        do {
            // For -1 each slice of 100 that passes without a result just waits again; a positive
            // timeout is used as given, and its expiry falls through to one last try.
            wr = osal_wait_timeout_interruptible(&c->wait_pic, pngd_wait_get_image_callback, &w,
                                                 m == -1 ? 100ul : (unsigned long)m);
        } while (wr == 0 && m == -1);
        if (wr < 0)
            return PNGD_ERR_RESTART;
        if (osal_down(&c->pngd_sem) != 0)
            return PNGD_ERR_RESTART;
        // A pair found now could belong to a new owner of the slot, so the remembered number is
        // compared before the queue is touched.
        if (c->state != PNGD_CHN_CREATED || c->unique_id != w.unique_id ||
            __atomic_load_n(&g_pngd_state, __ATOMIC_ACQUIRE) != PNGD_STATE_RUNNING) {
            PNGD_CHN_ERR(c, PNGD_ERR_UNEXIST, "get frame error! it's been destroyed or reset!");
            osal_up(&c->pngd_sem);
            return (int)PNGD_ERR_UNEXIST;
        }
        if (m == -1)
            continue;  // with the semaphore held: take the record or wait again
        // m > 0: woken or timed out; a record may have come meanwhile (or
        // another receiver took it).
        r = pngd_get_image_process(c, rec, &not_full, &src);
        osal_up(&c->pngd_sem);
        if (r == 0) {
            osal_wakeup(&c->wait_stream);
            if (not_full)
                pngd_send_done_event(&src, PNGD_EVENT_NOT_FULL);
            return 0;
        }
        // An empty queue after the one timed wait becomes PNGD_ERR_BUF_EMPTY; the internal 1 must
        // not reach the caller.
        return r == 1 ? (int)PNGD_ERR_BUF_EMPTY : r;
    }
}

// ---------------------------------------------------------------- event mode
int pngd_set_tandra(s32 idx, const struct pngd_tandra_rec *rec)
{
    // Switches the channel to reporting accepted sends. With a nonzero event flag a full queue is
    // also reported by events; with a zero flag the send still waits by milli_sec.
    struct pngd_chn *c = chn_of(idx);
    if (osal_down(&c->pngd_sem) != 0)
        return PNGD_ERR_RESTART;
    unsigned long flags;
    // The timer handler and the get path read these fields through evt_src under this lock, so
    // they must change together.
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    c->tandra = 1;
    // Forgets a refusal from before the switch: a timer still pending then finds nothing to
    // report.
    c->full = 0;
    // Events go to the process that makes this call, which replaces the one recorded at create.
    c->pid = (u32)osal_get_current_tgid();
    c->user_data = rec->user_data;
    // Stored as 0 or 1, so a flag of 7 becomes 1.
    c->event_flag = rec->event_flag != 0 ? 1 : 0;
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    osal_up(&c->pngd_sem);
    return 0;
}

// ---------------------------------------------------------------- module stop
void pngd_notify_channels(void)
{
    // The module state must have left PNGD_STATE_RUNNING before this runs; otherwise the wait
    // callbacks still see a running module and the woken threads go back to sleep.
    for (int i = 0; i < PngdMaxChnNum; i++) {
        struct pngd_chn *c = &g_pngd_chn[i];
        // A channel not marked inited is skipped before its semaphore is touched.
        if (!c->inited || osal_down(&c->pngd_sem) != 0)
            continue;
        if (c->state == PNGD_CHN_CREATED) {
            osal_wakeup(&c->wait_stream);
            osal_wakeup(&c->wait_pic);
        }
        osal_up(&c->pngd_sem);
    }
}

#ifdef GALVREN_TEST_SEAM
// Test builds: one admission on device `dev` for the calling process, as a
// create in interface mode `mode` asks for it, without a channel behind it
// (a device has only as many channel indices as VF 0's quota, so VF 0's
// limit cannot be met through creates). The admission's code; *vf the VF.
int galvren_test_admit(u32 dev, u32 mode, u32 *vf)
{
    if (dev >= PNGD_MAX_DEV || !vf)
        return -1;
    struct pngd_chn *c = (struct pngd_chn *)osal_kmalloc(sizeof(*c));
    if (!c)
        return -1;
    memset(c, 0, sizeof(*c));
    // The device is derived from the index, so the first index of the wanted device is used:
    // device 1 gives 128.
    c->index = dev * PNGD_CHN_PER_DEV;
    c->usr_chn_id = -1;
    c->usr_dev_id = dev;
    c->pid = (u32)osal_get_current_tgid();
    int r = pngd_query_and_set_vf_id(c, mode, vf);
    // The unit taken is counted in the VF manager and not in this record, so the record can go at
    // once while the admission stays until pngd_vf_give_back.
    osal_kfree(c);
    return r;
}
EXPORT_SYMBOL(galvren_test_admit);
// The admission given back again.
EXPORT_SYMBOL(pngd_vf_give_back);
#endif
