// Completion events of channels with an extended attribute (tandra and
// host-MPI modes): the event record handed to the event scheduler, the
// sweep the per-(device, VF) event threads make over their channels, and
// the host-MPI timer that reports a refused send's time-out.
#include <linux/kallsyms.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/string.h>

#include "ulvaris.h"
#include "venc_chn.h"
#include "venc_internal.h"
#include "venc_vf.h"

// Decides under the channel lock which events are due, clears the flags behind them, and submits
// after the lock is dropped, since submission takes the same lock to copy the channel's words.
// Ready frames and input room are found by the sweep; a send time-out comes from the timer, which
// a refused send arms. `events_live` gates the sweep and is tested again at submission, so an
// event chosen just before a channel goes down is still dropped.
#define VENC_ERR_BUF_FULL VENC_ERR(0x0D)
#define VENC_ERR_TIMER VENC_ERR(0x0C)
#define VENC_EVENT_MSG_LEN 40u
#define VENC_EVENT_LAT_SAMPLES 3000u
#define VENC_EVENT_LAT_CEIL 3000000000ull

// The event scheduler lives outside this module: it is found by name at
// each submission, so the encoder loads and runs without it (its events are
// then refused and logged).
typedef int (*sched_submit_fn)(u32 dev_id, const void *event);

static void put32(u8 *p, u32 off, u32 v) { memcpy(p + off, &v, sizeof(v)); }

static bool is_jpeg(const struct venc_chn_ctx *x) { return x->attr.type == VENC_PT_JPEG; }

static void venc_event_latency(struct venc_chn_ctx *x, u64 t)
{
    // Samples are in microseconds, so anything above 3000 seconds is left out of the statistics.
    if (t > VENC_EVENT_LAT_CEIL)
        return;
    unsigned long f;
    venc_ctx_lock(x, &f);
    if (!x->events_live) {
        osal_spin_unlock_irqrestore(&x->lock, &f);
        return;
    }
    u32 n = x->ev_lat.cnt + 1;
    // After 3000 samples the next one starts a new series, so the sum covers at most 3000 samples
    // and the average follows recent behaviour.
    if (n > VENC_EVENT_LAT_SAMPLES || n == 1) {
        // The first sample, or the statistics start again with this one.
        x->ev_lat.cnt = 1;
        x->ev_lat.max = x->ev_lat.min = x->ev_lat.avg = x->ev_lat.sum = t;
    } else {
        x->ev_lat.cnt = n;
        if (t > x->ev_lat.max)
            x->ev_lat.max = t;
        if (t < x->ev_lat.min)
            x->ev_lat.min = t;
        x->ev_lat.sum += t;
        x->ev_lat.avg = x->ev_lat.sum / n;
    }
    osal_spin_unlock_irqrestore(&x->lock, &f);
}

void venc_submit_event(u32 dev, s32 chn, u32 sub_event)
{
    if (mkp_venc_check_chn(chn) != 0)
        return;
    struct venc_chn_ctx *x = venc_chn(chn);
    // Offsets in this record are fixed by the put32 calls below. It carries the message by
    // address, at offset 40, and the message is a local of this function, so the pointer is good
    // only until the function returns.
    u8 event[96] = {};
    u8 msg[VENC_EVENT_MSG_LEN] = {};
    // The channel's words are copied under its lock while its events are
    // live: a channel being destroyed sends nothing more.
    unsigned long f;
    venc_ctx_lock(x, &f);
    bool live = x->events_live != 0;
    memcpy(msg, x->tag, sizeof(x->tag));
    memcpy(msg + 36, &x->user_chn, sizeof(x->user_chn));
    put32(event, 8, x->event_pid);
    put32(event, 20, x->user_mode == VENC_USER_MODE_HOSTMPI ? 21u : 1u);
    osal_spin_unlock_irqrestore(&x->lock, &f);
    if (!live)
        return;
    put32(event, 24, sub_event);
    put32(event, 32, VENC_EVENT_MSG_LEN);
    void *mp = msg;
    memcpy(event + 40, &mp, sizeof(mp));
    VENC_LOG(7, "device(%d) chn_id(%d) submit event", (int)dev, (int)chn);
    u64 t0 = ktime_get_ns();
    int r = -ENODEV;
    // The lookup takes a reference on the module that exports the symbol, so it cannot be unloaded
    // during the call; the put afterwards gives the reference back. Without the symbol `r` stays
    // -ENODEV and is logged below.
    auto submit = (sched_submit_fn)__symbol_get("sched_submit_event");
    if (submit) {
        r = submit(dev, event);
        __symbol_put("sched_submit_event");
    }
    // The measured time includes the symbol lookup, and failed submissions are counted as well.
    venc_event_latency(x, (ktime_get_ns() - t0) / 1000);
    if (r != 0)
        VENC_LOG(3, "device(%d) chn_id(%d) sched_submit_event fail. ret = %d", (int)dev, (int)chn, r);
}

int venc_thread_is_needed(void)
{
    auto t = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);
    auto get = t ? (u32(*)(void))t[SYS_DRV_GET_CHIP_TYPE] : NULL;
    // Without the system module the type counts as 0, which is not in the list, so the threads are
    // used.
    u32 chip = get ? get() : 0;
    return chip != 1 && chip != 2 && chip != 3 && chip != 6;
}

// A ready frame is announced once the user asked for one (at creation and
// after each returned stream); room after a refused send is announced once.
void venc_event_sweep(u32 dev, u32 vf)
{
    for (u32 n = 0; n < VENC_CHN_PER_DEV; n++) {
        s32 chn = (s32)(dev * VENC_CHN_PER_DEV + n);
        // Ids rise with `n`, so the first one outside the table ends the sweep.
        if ((u32)chn >= g_venc_chn_num)
            break;
        struct venc_chn_ctx *x = venc_chn(chn);
        if (!venc_created(x))
            continue;
        bool ready = false, space = false, jpeg = false;
        unsigned long f;
        venc_ctx_lock(x, &f);
        // Each call serves one VF; channels of other VFs on the device are left for their own
        // sweep.
        if (!x->events_live || x->vf_id != vf) {
            osal_spin_unlock_irqrestore(&x->lock, &f);
            continue;
        }
        jpeg = is_jpeg(x);
        // One request yields one event. With three frames ready and `event_req` set, this sweep
        // announces one and leaves two; later sweeps stay silent until the request is set again.
        if (x->ready_frames_inited && x->event_req && osal_atomic_read(&x->ready_frames) > 0) {
            x->event_req = 0;
            osal_atomic_dec_return(&x->ready_frames);
            ready = true;
        }
        if (!jpeg && x->input_space == 1) {
            x->input_space = 0;
            space = true;
        }
        osal_spin_unlock_irqrestore(&x->lock, &f);
        if (ready)
            venc_submit_event(dev, chn, jpeg ? VENC_EVENT_JPEG_READY : VENC_EVENT_FRAME_READY);
        if (space)
            venc_submit_event(dev, chn, VENC_EVENT_INPUT_SPACE);
    }
}

void venc_event_stop_notify(void)
{
    if (!venc_chn_sync_ready())
        return;
    for (u32 c = 0; c < g_venc_chn_num; c++) {
        struct venc_chn_ctx *x = venc_chn((s32)c);
        if (!venc_created(x))
            continue;
        bool live = false;
        u32 dev = 0, vf = 0;
        unsigned long f;
        venc_ctx_lock(x, &f);
        if (x->events_live && x->ready_frames_inited) {
            // Adds one to the ready count without a new frame, so that a sweep finds it above zero
            // and answers a user whose request is still pending.
            osal_atomic_inc_return(&x->ready_frames);
            live = true;
            dev = x->device_id;
            vf = x->vf_id;
        }
        osal_spin_unlock_irqrestore(&x->lock, &f);
        // The wake-up uses the device and VF copied under the lock.
        if (live)
            wake_up_venc_submit_thread(dev, vf);
    }
}

// ---------------------------------------------------------------- host-MPI timer
static void venc_mpi_timer_proc(unsigned long data)
{
    s32 chn = (s32)data;
    struct venc_chn_ctx *x = venc_chn(chn);
    unsigned long f;
    venc_ctx_lock(x, &f);
    x->mpi_expiries++;
    // Testing and clearing in one locked step makes a refusal reported at most once. If the flag
    // is already clear, the expiry is only counted.
    bool full = x->input_full == 1;
    if (full)
        x->input_full = 0;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    if (!full)
        return;
    VENC_LOG(4, "venc device %d chn %d send stream timeout", (int)(x->device_id), (int)(x->chn_num));
    venc_ctx_lock(x, &f);
    x->mpi_timeouts++;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    venc_submit_event(x->device_id, chn, is_jpeg(x) ? VENC_EVENT_JPEG_SEND_TIMEOUT : VENC_EVENT_SEND_TIMEOUT);
}

u32 venc_mpi_setup_timer(s32 chn, struct venc_chn_ctx *x, u32 milli_sec)
{
    // The timer is initialised once per channel and afterwards only set again. The flag is raised
    // last, so a failed initialisation is tried anew on the next refusal.
    if (!x->mpi_timer_inited) {
        memset(&x->mpi_timer, 0, sizeof(x->mpi_timer));
        x->mpi_timer.function = venc_mpi_timer_proc;
        x->mpi_timer.data = (unsigned long)chn;
        if (osal_timer_init(&x->mpi_timer) != 0) {
            VENC_LOG(3, "venc device %d chn %d init mpi_timer fail", (int)x->device_id, (int)x->chn_num);
            return VENC_ERR_TIMER;
        }
        auto t = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);
        auto cpu_of = t ? (int (*)(u32, u32, u32))t[SYS_GET_CPU_ID_BY_INDEX] : NULL;
        // A missing lookup or a negative answer falls back to CPU 0.
        int cpu = cpu_of ? cpu_of(x->device_id, x->chn_num, 1) : -1;
        x->mpi_timer.cpu = cpu >= 0 ? (unsigned)cpu : 0;
        x->mpi_timer_inited = 1;
    }
    (void)osal_set_timer_on_cpu(&x->mpi_timer, milli_sec);
    x->mpi_timer_armed = 1;
    x->mpi_setups++;
    return 0;
}

void venc_mpi_stop_timer(struct venc_chn_ctx *x)
{
    if (!x->mpi_timer_armed)
        return;
    osal_del_timer(&x->mpi_timer);
    x->mpi_timer_armed = 0;
    x->mpi_stops++;
}

void venc_mpi_destroy_timer(struct venc_chn_ctx *x)
{
    if (!x->mpi_timer_inited)
        return;
    // Stopped first, so that an armed timer is not destroyed.
    venc_mpi_stop_timer(x);
    osal_timer_destroy(&x->mpi_timer);
    x->mpi_timer_inited = 0;
}

u32 venc_mpi_handle_input_full(s32 chn, struct venc_chn_ctx *x, s32 milli_sec)
{
    unsigned long f;
    venc_ctx_lock(x, &f);
    // Set before the timer is armed: an expiry that found the flag clear would report nothing.
    x->input_full = 1;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    // With 0 or -1 no timer is armed and the caller learns of the refusal from the return code
    // alone.
    if (milli_sec > 0) {
        u32 r = venc_mpi_setup_timer(chn, x, (u32)milli_sec);
        if (r != 0)
            return r;
    }
    VENC_LOG(4, "venc device %d chn %d input free queue is empty!\n", (int)x->device_id, (int)x->chn_num);
    return VENC_ERR_BUF_FULL;
}
