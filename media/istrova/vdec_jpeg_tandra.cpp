// Tandra results of JPEG channels: the channel's task queue of picture
// results and the JPEG submit thread's pass that sends them as events.
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "vdec_jpeg_internal.h"
#include "vdec_jpeg.h"

// ---------------------------------------------------------------- tandra results
#define JPEG_TANDRA_CAP 200u
#define JPEG_TANDRA_LOCK_SUBCLASS 3

// A picture's result (16 decoded, 17 failed) for the application of a
// channel in tandra mode; the JPEG thread sends it as an event.
void put_jpegd_task_to_tandra_queue(struct vdec_chn *c, u64 result)
{
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    jpegd_tandra_count(c, j);
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->jpegd_tandra_spin_lock, &flags, JPEG_TANDRA_LOCK_SUBCLASS);
    u32 cap = c->tandra_entries ? JPEG_TANDRA_CAP : 0;
    bool put = j->tq_count < cap;
    // The put is counted before the JPEG thread can take the result, so a
    // reader who got the result's event finds it counted.
    if (put) {
        c->tandra_entries[(j->tq_read + j->tq_count) % cap] = result;
        j->tq_count++;
        c->stat.proc.jpegd.task_put++;
    } else {
        c->stat.proc.jpegd.queue_full = 1;
    }
    osal_spin_unlock_irqrestore(&c->jpegd_tandra_spin_lock, &flags);
    if (!put)
        JPEG_LOG(3, c, "out queue is full");
}

static u64 get_jpegd_task_data_from_tandra_queue(struct vdec_chn *c)
{
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    c->stat.proc.jpegd.task_get_try++;
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->jpegd_tandra_spin_lock, &flags, JPEG_TANDRA_LOCK_SUBCLASS);
    c->stat.proc.jpegd.queue_count = j->tq_count;
    u64 v = 0xFFFFFFFFull;
    if (j->tq_count && c->tandra_entries) {
        v = c->tandra_entries[j->tq_read];
        j->tq_read = (j->tq_read + 1) % JPEG_TANDRA_CAP;
        j->tq_count--;
        c->stat.proc.jpegd.queue_full = 0;
    }
    osal_spin_unlock_irqrestore(&c->jpegd_tandra_spin_lock, &flags);
    if (v != 0xFFFFFFFFull)
        c->stat.proc.jpegd.task_get_ok++;
    return v;
}

// ---------------------------------------------------------------- submit thread
// JPEG channels in tandra mode per (device, VF): the submit thread of the
// (device, VF) works only while there are any. A channel is counted once,
// from its create through the tandra interface or from its first result
// in tandra mode (the flag may be set after the create), and uncounted
// once at its destroy.
u32 g_activate_jpegd_tandra_chn_num[VDEC_MAX_DEV * VDEC_VF_NUM];

static u32 *tandra_num(u32 idx, u32 vf) { return &g_activate_jpegd_tandra_chn_num[dev_of(idx) * VDEC_VF_NUM + vf]; }

void jpegd_tandra_count(struct vdec_chn *c, struct jpegd_chn *j)
{
    if (__atomic_exchange_n(&j->tandra_counted, 1u, __ATOMIC_ACQ_REL) == 0)
        __atomic_fetch_add(tandra_num(c->chn_id, c->vf_id), 1u, __ATOMIC_ACQ_REL);
}

void jpegd_tandra_uncount(struct vdec_chn *c, struct jpegd_chn *j)
{
    if (__atomic_exchange_n(&j->tandra_counted, 0u, __ATOMIC_ACQ_REL) == 0)
        return;
    u32 left = __atomic_sub_fetch(tandra_num(c->chn_id, c->vf_id), 1u, __ATOMIC_ACQ_REL);
    VDEC_LOG(6, "[JPEGD_TANDRA] pid %u usr chn %d device %d chn %d destroy, vf %d left channel num: %d.", c->pid,
             (int)c->usr_chn_id, (int)dev_of(c->chn_id), (int)(c->chn_id % VDEC_CHN_PER_DEV), (int)c->vf_id,
             (int)left);
}

// The submit threads' channel lists per (device, VF).
struct vdec_chn_lists g_jpegd_submit_lists[VDEC_MAX_DEV][VDEC_VF_NUM];

void jpegd_submit_thread_init_chn_list(u32 dev, u32 vf)
{
    vdec_chn_lists_init(vdec_chn_lists_at(g_jpegd_submit_lists, dev, vf));
}

void vdec_jpegd_submit_thread_add_chn(u32 dev, u32 vf, u32 chn_in_dev, u32 chn_id)
{
    vdec_chn_lists_add(vdec_chn_lists_at(g_jpegd_submit_lists, dev, vf), chn_in_dev, chn_id);
}

void vdec_jpegd_submit_thread_del_chn(u32 dev, u32 vf, u32 chn_in_dev)
{
    vdec_chn_lists_del(vdec_chn_lists_at(g_jpegd_submit_lists, dev, vf), chn_in_dev);
}

void jpegd_submit_thread_update_chn_index_list(u32 dev, u32 vf)
{
    vdec_chn_lists_merge(vdec_chn_lists_at(g_jpegd_submit_lists, dev, vf), dev, vf);
}

// Counters of the submit thread: proc reads them while it moves them.
static void stat_add64(vdec_cnt64 *v) { (*v)++; }

// One pass of the submit thread of (dev, vf): each channel of its work list
// that is created, in tandra mode and of this VF has its oldest result sent
// as its done event.
void jpegd_submit_event_thread_pass(u32 dev, u32 vf)
{
    if (dev >= VDEC_MAX_DEV || vf >= VDEC_VF_NUM || !g_jchn || !g_vdec_chn)
        return;
    if (!__atomic_load_n(&g_activate_jpegd_tandra_chn_num[dev * VDEC_VF_NUM + vf], __ATOMIC_ACQUIRE))
        return;
    jpegd_submit_thread_update_chn_index_list(dev, vf);
    struct vdec_chn_node *n;
    list_for_each_entry(n, &g_jpegd_submit_lists[dev][vf].work, work)
    {
        u32 idx = n->chn_id;
        if (idx >= vdec_chn_bound())
            continue;
        struct vdec_chn *c = &g_vdec_chn[idx];
        struct jpegd_chn *j = &g_jchn[idx];
        struct vdec_jpegd_proc *p = &c->stat.proc.jpegd;
        // Never waited for: whoever holds the channel (a send waiting for
        // room, a destroy) may be waiting for this thread's wake.
        if (osal_down_trylock(&c->vdec_sem) != 0) {
            __atomic_fetch_add(&j->lock_fails_pending, 1ull, __ATOMIC_RELAXED);
            continue;
        }
        u64 missed = __atomic_exchange_n(&j->lock_fails_pending, 0ull, __ATOMIC_RELAXED);
        p->submit_lock_fail += missed;
        p->submit_visit += missed + 1;
        stat_add64(&p->submit_locked);
        bool ready = __atomic_load_n(&c->state, __ATOMIC_ACQUIRE) == VDEC_CHN_STATE_CREATED && c->tandra_mode &&
                     c->video_chn != 1 && c->vf_id == vf;
        if (ready)
            __atomic_store_n(&j->submitting, 1u, __ATOMIC_RELEASE);
        else
            stat_add64(&p->submit_not_ready);
        osal_up(&c->vdec_sem);
        // A channel being sent a result is not cleared meanwhile: reset and
        // destroy wait for the send before they go on.
        if (!ready)
            continue;
        u64 r = get_jpegd_task_data_from_tandra_queue(c);
        if (r == 0xFFFFFFFFull) {
            stat_add64(&p->submit_empty);
        } else {
            stat_add64(r == 16 ? &p->submit_ok_evt : &p->submit_err_evt);
            JPEG_LOG(6, c, "start send jpegd event!");
            submit_tandra_event(c, (u32)r);
            JPEG_LOG(6, c, "end send jpegd event!");
            osal_wakeup(&c->wait_stream);
        }
        __atomic_store_n(&j->submitting, 0u, __ATOMIC_RELEASE);
        osal_wakeup(&c->wait_stop_working);
    }
}

#ifdef ISTROVA_TEST_SEAM
// Test builds: `count` results put into the tandra queue of channel
// `idx` in order at once, with the channel's submit thread kept off the
// channel meanwhile (as completions arriving faster than the thread's
// passes would); the thread is woken after. The results that went in,
// -1 without such a channel; *full takes the queue's full flag after the
// last put.
int istrova_test_tandra_burst(u32 idx, const u64 *results, u32 count, u32 *full)
{
    if (!g_vdec_chn || !g_jchn || idx >= VdecMaxChnNum || !full || (count && !results))
        return -1;
    struct vdec_chn *c = &g_vdec_chn[idx];
    struct jpegd_chn *j = &g_jchn[idx];
    // Held as a process call holds the channel: the submit thread skips a
    // channel it cannot lock, so nothing drains the queue during the burst.
    if (osal_down(&c->vdec_sem) != 0)
        return -1;
    mutex_lock(&j->work);
    u64 before = (u64)c->stat.proc.jpegd.task_put;
    for (u32 i = 0; i < count; i++)
        put_jpegd_task_to_tandra_queue(c, results[i]);
    *full = c->stat.proc.jpegd.queue_full;
    int in = (int)((u64)c->stat.proc.jpegd.task_put - before);
    mutex_unlock(&j->work);
    osal_up(&c->vdec_sem);
    jpeg_submit_wake(c);
    return in;
}
EXPORT_SYMBOL(istrova_test_tandra_burst);
#endif
