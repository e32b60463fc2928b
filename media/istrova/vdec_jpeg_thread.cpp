// The JPEG decoding thread of a (device, VF), its passes over the channel
// lists, the threads of VF 0, and the JPEG side of a channel's create,
// start and stop; the test builds' hold points.
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "vdec_jpeg_internal.h"
#include "vdec_vf.h"
#include "zelbrin.h"

// ---------------------------------------------------------------- the JPEG thread
// The decoding threads' channel lists per (device, VF): a created JPEG
// channel is added, a destroyed one deleted, both under g_state_sema of the
// (device, VF); the thread merges them at the start of each pass and walks
// its work list.
static struct vdec_chn_lists g_jpegd_chn_lists[VDEC_MAX_DEV][VDEC_VF_NUM];

void jpegd_init_chn_list(u32 dev, u32 vf)
{
    vdec_chn_lists_init(vdec_chn_lists_at(g_jpegd_chn_lists, dev, vf));
}

void vdec_jpegd_thread_add_chn(u32 dev, u32 vf, u32 chn_in_dev, u32 chn_id)
{
    vdec_chn_lists_add(vdec_chn_lists_at(g_jpegd_chn_lists, dev, vf), chn_in_dev, chn_id);
}

void vdec_jpegd_thread_del_chn(u32 dev, u32 vf, u32 chn_in_dev)
{
    vdec_chn_lists_del(vdec_chn_lists_at(g_jpegd_chn_lists, dev, vf), chn_in_dev);
}

void update_chn_index_list(u32 dev, u32 vf)
{
    vdec_chn_lists_merge(vdec_chn_lists_at(g_jpegd_chn_lists, dev, vf), dev, vf);
}

// One round of a channel's pass (its work mutex held): 1 when it started
// a picture, -1 when the preparation could not go on (-12: the JPEG
// decoder is missing, the channel is held or not created, or no handle is
// free), else 0.
static int jpegd_pass_round(struct vdec_chn *c, struct jpegd_chn *j)
{
    defer_drain(c, j);
    int r = vdec_jpegd_prepare_decode((s32)c->chn_id);
    u32 st = JH_FREE;
    bool idle = false;
    struct jpegd_dec_ctx *h = NULL;
    if (r == 0) {
        unsigned long flags;
        spin_lock_irqsave(&j->lock, flags);
        h = j->prepared;
        st = h ? area(h)->state : (u32)JH_FREE;
        idle = !j->running;
        spin_unlock_irqrestore(&j->lock, flags);
    }
    int got = 0;
    if (st == JH_TAKEN) {
        (void)vdec_jpegd_decoding(c, j, h);
        got = 1;
    } else if ((st == JH_READY || st == JH_SOFT) && idle) {
        jpeg_schedule(c);
    }
    // Whoever waits for the channel's JPEG work to end looks again.
    if (r != 0 || got)
        osal_wakeup(&c->wait_stop_working);
    defer_drain(c, j);
    return r == -12 ? -1 : got;
}

// The channel whose pass runs on this thread, and whether something of
// that pass asked for another one. The scheduler's query and completion
// ask the channel's thread for a pass when they free the channel's
// prepare slot; when they run inside the pass itself (the pass hands its
// picture to the scheduler, which starts it at once, or completes a
// picture the engine does not take), the pass goes on with another round
// instead of waking a thread that would only wait for the work mutex to
// do the same.
static thread_local u32 t_pass_chn = ~0u;
static thread_local bool t_pass_again;

// One channel of the pass (its work mutex held): 1 when it started a
// picture, -1 when the preparation could not go on, which ends the pass,
// else 0.
static int jpegd_pass_one(struct vdec_chn *c, struct jpegd_chn *j)
{
    // A few rounds at most: a request left after them goes to the thread.
    enum { ROUNDS = 4 };
    u32 outer = t_pass_chn;
    bool outer_again = t_pass_again;
    t_pass_chn = c->chn_id;
    int got = 0, r = 0;
    for (unsigned round = 0; round < ROUNDS; round++) {
        t_pass_again = false;
        r = jpegd_pass_round(c, j);
        if (r > 0)
            got = 1;
        if (r < 0 || !t_pass_again)
            break;
    }
    bool again = t_pass_again;
    t_pass_chn = outer;
    t_pass_again = outer_again;
    if (again)
        jpeg_wake(c);
    // A channel that started a picture was served, whatever a later round
    // met.
    return got ? 1 : r < 0 ? -1 : 0;
}

void vdec_jpegd_thread_pass(u32 dev, u32 vf)
{
    if (dev >= VDEC_MAX_DEV || vf >= VDEC_VF_NUM || !g_jchn || !g_vdec_chn)
        return;
    update_chn_index_list(dev, vf);
    struct vdec_chn_lists *l = &g_jpegd_chn_lists[dev][vf];
    // Channels that started a picture go behind the others, so that every
    // channel of the VF gets the cores in turn.
    struct list_head served;
    INIT_LIST_HEAD(&served);
    struct vdec_chn_node *n, *t;
    list_for_each_entry_safe(n, t, &l->work, work)
    {
        u32 idx = n->chn_id;
        if (idx >= vdec_chn_bound() || dev_of(idx) != dev)
            continue;
        struct jpegd_chn *j = &g_jchn[idx];
        // A channel not started, or stopped for a reset or destroy, takes
        // no work (a destroyed channel stays on the list until the next
        // merge).
        if (__atomic_load_n(&j->on, __ATOMIC_ACQUIRE) != vf + 1)
            continue;
        struct vdec_chn *c = &g_vdec_chn[idx];
        int got = 0;
        mutex_lock(&j->work);
        if (__atomic_load_n(&j->on, __ATOMIC_ACQUIRE) == vf + 1)
            got = jpegd_pass_one(c, j);
        mutex_unlock(&j->work);
        if (got < 0)
            break;
        if (got > 0)
            list_move_tail(&n->work, &served);
    }
    list_splice_tail_init(&served, &l->work);
}

// The JPEG decoding and submit threads of VF 0 (those of VFs 1 to 8 are
// the VFs' own).
enum { JT_DECODE = 0, JT_SUBMIT = 1, JT_KINDS = 2 };
struct jpeg_thread {
    struct vdec_thread th;
    u32 dev;
    u32 kind;
};
static struct jpeg_thread g_jpeg_vf0[JT_KINDS][VDEC_MAX_DEV];
// JPEG channels of VF 0 taking work, per device: the decoding thread polls
// at 1 ms while there are any.
static u32 g_jpeg_vf0_on[VDEC_MAX_DEV];

// 1 ms while the thread has channels to serve, else 10 ms.
static u32 jpeg_thread_period(const struct jpeg_thread *t)
{
    const u32 *active = t->kind == JT_DECODE ? &g_jpeg_vf0_on[t->dev] : &g_activate_jpegd_tandra_chn_num[t->dev * VDEC_VF_NUM];
    return __atomic_load_n(active, __ATOMIC_RELAXED) != 0 ? 1 : 10;
}

static int jpeg_thread_body(void *arg)
{
    struct jpeg_thread *t = (struct jpeg_thread *)arg;
    if (t->kind == JT_SUBMIT)
        VDEC_LOG(6, "device %u vf %u qm_jpegd thread start.", t->dev, 0u);
    while (vdec_thread_goes_on(&t->th)) {
        if (t->kind == JT_DECODE)
            vdec_jpegd_thread_pass(t->dev, 0);
        else
            jpegd_submit_event_thread_pass(t->dev, 0);
        int r = vdec_thread_wait(&t->th, jpeg_thread_period(t));
        if (r < 0 && t->kind == JT_SUBMIT) {
            VDEC_LOG(3, "JPEGD TANDRA thread hasn't been stopped! ret = %d", r);
            break;
        }
    }
    if (t->kind == JT_DECODE)
        vdec_wake_stop_waiters(t->dev);
    if (t->kind == JT_SUBMIT) {
        // A destroy waiting for a result being sent looks again.
        struct vdec_chn_node *n;
        list_for_each_entry(n, &g_jpegd_submit_lists[t->dev][0].work, work)
        {
            if (g_vdec_chn && n->chn_id < vdec_chn_bound())
                osal_wakeup(&g_vdec_chn[n->chn_id].wait_stop_working);
        }
        VDEC_LOG(6, "device %u vf %u qm_jpegd thread end.", t->dev, 0u);
    }
    osal_up(&t->th.exit_sem);
    return 0;
}

static void jpeg_vf0_wake(u32 kind, u32 dev) { vdec_thread_wake(&g_jpeg_vf0[kind][dev].th); }

void jpeg_wake(struct vdec_chn *c)
{
    if (t_pass_chn == c->chn_id) {
        t_pass_again = true;
        return;
    }
    u32 dev = dev_of(c->chn_id);
    if (c->vf_id == 0)
        jpeg_vf0_wake(JT_DECODE, dev);
    else
        vdec_vf_thread_wake(dev, c->vf_id, VDEC_VF_THREAD_JPEGD);
}

// A result was queued: the channel's submit thread sends it now.
void jpeg_submit_wake(struct vdec_chn *c)
{
    u32 dev = dev_of(c->chn_id);
    if (c->vf_id == 0)
        jpeg_vf0_wake(JT_SUBMIT, dev);
    else
        vdec_vf_thread_wake(dev, c->vf_id, VDEC_VF_THREAD_SUBMIT);
}

// The send's own pass over its channel: the picture just queued is read,
// parsed and handed to the scheduler from the sender's call when the
// channel's work mutex is free, as the thread's pass would do it, instead
// of waking the thread and waiting for it to be scheduled (a hand-off on
// every picture). The thread is woken when the mutex is busy (its holder
// may have looked at the ring before this packet), when the pass could
// not go on (the thread retries on its period), and for a picture a test
// holds, which parks on the thread, never in the sender's call.
void vdec_jpegd_send_kick(u32 chn_id, u32 vf)
{
    u32 dev = dev_of(chn_id);
    bool done = false;
    bool held = false;
#ifdef ISTROVA_TEST_SEAM
    held = test_hold_armed(chn_id);
#endif
    if (!held && g_jchn && g_vdec_chn && chn_id < vdec_chn_bound()) {
        struct jpegd_chn *j = &g_jchn[chn_id];
        if (__atomic_load_n(&j->on, __ATOMIC_ACQUIRE) == vf + 1 && mutex_trylock(&j->work)) {
            if (__atomic_load_n(&j->on, __ATOMIC_ACQUIRE) == vf + 1)
                done = jpegd_pass_one(&g_vdec_chn[chn_id], j) >= 0;
            mutex_unlock(&j->work);
        }
    }
    if (done)
        return;
    if (vf == 0)
        jpeg_vf0_wake(JT_DECODE, dev);
    else
        vdec_vf_thread_wake(dev, vf, VDEC_VF_THREAD_JPEGD);
}

static void jpeg_threads_stop(void)
{
    for (u32 k = 0; k < JT_KINDS; k++) {
        for (u32 d = 0; d < VDEC_MAX_DEV; d++)
            vdec_thread_stop(&g_jpeg_vf0[k][d].th);
    }
}

int vdec_jpegd_init(void)
{
    g_jchn = (struct jpegd_chn *)osal_vmalloc(sizeof(struct jpegd_chn) * VDEC_MAX_CHN_NUM);
    if (!g_jchn)
        return -1;
    memset(g_jchn, 0, sizeof(struct jpegd_chn) * VDEC_MAX_CHN_NUM);
    for (u32 i = 0; i < VDEC_MAX_CHN_NUM; i++) {
        spin_lock_init(&g_jchn[i].lock);
        mutex_init(&g_jchn[i].work);
        jpegd_rotate_buffer_list_init(&g_jchn[i]);
    }
#ifdef ISTROVA_TEST_SEAM
    test_hold_init();
#endif
    // The decoding and submit threads' lists exist from load to unload,
    // whether or not the VF's threads run.
    memset(g_activate_jpegd_tandra_chn_num, 0, sizeof(g_activate_jpegd_tandra_chn_num));
    for (u32 d = 0; d < VDEC_MAX_DEV; d++) {
        for (u32 v = 0; v < VDEC_VF_NUM; v++) {
            jpegd_init_chn_list(d, v);
            jpegd_submit_thread_init_chn_list(d, v);
        }
    }
    for (u32 k = 0; k < JT_KINDS; k++) {
        for (u32 d = 0; d < vdec_device_num(); d++) {
            struct jpeg_thread *t = &g_jpeg_vf0[k][d];
            memset(t, 0, sizeof(*t));
            t->dev = d;
            t->kind = k;
            if (osal_sema_init(&t->th.exit_sem, 0) != 0)
                goto fail;
            if (osal_wait_init(&t->th.wait) != 0) {
                osal_sema_destroy(&t->th.exit_sem);
                goto fail;
            }
            char name[32];
            snprintf(name, sizeof(name), k == JT_DECODE ? "qm_jpegd_t_%u_0" : "qm_jpegd_submit_%u_0", d);
            t->th.task = osal_kthread_create(jpeg_thread_body, t, name);
            if (!t->th.task) {
                VDEC_LOG(3, "create %s failed! ret = %d", name, -1);
                osal_wait_destroy(&t->th.wait);
                osal_sema_destroy(&t->th.exit_sem);
                goto fail;
            }
        }
    }
    return 0;
fail:
    vdec_jpegd_exit();
    return -1;
}

void vdec_jpegd_exit(void)
{
    jpeg_threads_stop();
#ifdef ISTROVA_TEST_SEAM
    test_hold_exit();
#endif
    if (g_jchn) {
        for (u32 i = 0; i < VDEC_MAX_CHN_NUM; i++)
            mutex_destroy(&g_jchn[i].work);
        osal_vfree(g_jchn);
        g_jchn = NULL;
    }
}

// ---------------------------------------------------------------- channel lifecycle
int vdec_jpegd_chn_create(struct vdec_chn *c)
{
    if (c->video_chn)
        return 0;
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    if (__atomic_exchange_n(&j->on, 0, __ATOMIC_ACQ_REL) == 1)
        __atomic_fetch_sub(&g_jpeg_vf0_on[dev_of(c->chn_id)], 1u, __ATOMIC_RELAXED);
    j->prepared = j->running = NULL;
    j->defer_head = j->defer_count = 0;
    j->rot_free_count = 0;
    j->tq_read = j->tq_count = 0;
    __atomic_store_n(&j->submitting, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&j->lock_fails_pending, 0ull, __ATOMIC_RELAXED);
    memset(j->pkt, 0, sizeof(j->pkt));
    int r = vdec_reigster2_chnl(c);
    if (r != 0)
        return r;
    // The channel joins its VF's decoding and submit threads; one created
    // through the tandra interface counts as a tandra channel from now on.
    u32 dev = dev_of(c->chn_id);
    osal_down_uninterruptible(&g_state_sema[dev][c->vf_id]);
    vdec_jpegd_thread_add_chn(dev, c->vf_id, c->chn_id % VDEC_CHN_PER_DEV, c->chn_id);
    vdec_jpegd_submit_thread_add_chn(dev, c->vf_id, c->chn_id % VDEC_CHN_PER_DEV, c->chn_id);
    if (c->interface_mode == 1)
        jpegd_tandra_count(c, j);
    osal_up(&g_state_sema[dev][c->vf_id]);
    return 0;
}

void vdec_jpegd_chn_start(struct vdec_chn *c)
{
    if (c->video_chn)
        return;
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    u32 was = __atomic_exchange_n(&j->on, c->vf_id + 1, __ATOMIC_ACQ_REL);
    if (was == 0 && c->vf_id == 0)
        __atomic_fetch_add(&g_jpeg_vf0_on[dev_of(c->chn_id)], 1u, __ATOMIC_RELAXED);
    jpeg_wake(c);
    jpeg_submit_wake(c);
}

struct quiet_ctx {
    struct jpegd_chn *j;
};
static int not_submitting(const void *p)
{
    struct jpegd_chn *j = ((const struct quiet_ctx *)p)->j;
    return __atomic_load_n(&j->submitting, __ATOMIC_ACQUIRE) == 0 ? 1 : 0;
}
static int quiet_cond(const void *p)
{
    struct jpegd_chn *j = ((const struct quiet_ctx *)p)->j;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    bool q = !j->running && (!j->prepared || area(j->prepared)->state == JH_TAKEN);
    spin_unlock_irqrestore(&j->lock, flags);
    return q ? 1 : 0;
}

void vdec_jpegd_chn_stop(struct vdec_chn *c, bool unregister)
{
    if (c->video_chn || !g_jchn)
        return;
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    if (__atomic_exchange_n(&j->on, 0, __ATOMIC_ACQ_REL) == 1)
        __atomic_fetch_sub(&g_jpeg_vf0_on[dev_of(c->chn_id)], 1u, __ATOMIC_RELAXED);
    // The thread is out of the channel once the work mutex is ours.
    mutex_lock(&j->work);
    struct quiet_ctx q = {j};
    // A picture on the engine or queued to the scheduler finishes (the
    // scheduler's time-out ends one that never completes).
    if (!quiet_cond(&q)) {
        jpeg_schedule(c);
        int w = osal_wait_timeout_uninterruptible(&c->wait_stop_working, quiet_cond, &q, 20000);
        if (w <= 0)
            JPEG_LOG(3, c, "wait jpegd stop working error, ret %d.", w);
    }
    if (unregister)
        vdec_un_reigster2_chnl(c);
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    struct jpegd_dec_ctx *h = j->running ? NULL : j->prepared;
    if (h)
        j->prepared = NULL;
    spin_unlock_irqrestore(&j->lock, flags);
    // A picture given up before the engine took it never finished, so its
    // out buffer is still registered: the walk below frees its mapping and
    // its before-rotate buffer, once. The handle keeps only a copy.
    struct vdec_out_buf given = {};
    if (h) {
        restore_eoi_tail(c, h);
        given = area(h)->out_buf;
        area(h)->out_buf.before_rotate_phy_addr = area(h)->out_buf.before_rotate_vir_addr = 0;
        jpegd_release_handle_fn rel = JSLOT(J_RELEASE, jpegd_release_handle_fn);
        if (rel)
            rel(h, c->chn_id);
    }
    memset(j->pkt, 0, sizeof(j->pkt));
    defer_drain(c, j);
    rot_free_drain(c, j);
    // Pictures sent but never finished: their mappings and before-rotate
    // buffers go with their out buffers.
    struct vdec_out_buf ob;
    while (vdec_out_buffer_list_read_head(c->chn_id, &ob) == 0) {
        (void)vdec_out_buffer_list_head_inc(c->chn_id);
        if (ob.iova_second)
            media_mem_release_iova(&c->mem_file, ob.stream_len, 0, (void *)(uintptr_t)ob.iova_second);
        if (given.before_rotate_phy_addr && ob.before_rotate_phy_addr == given.before_rotate_phy_addr)
            given.before_rotate_phy_addr = 0;
        jpegd_rotate_buffer_release(c, &ob);
    }
    // Not among them: the handle's copy is the only one left.
    jpegd_rotate_buffer_release(c, &given);
    osal_atomic_set(&c->jpegd_send_count, 0);
    // Frames not fetched yet give their before-rotate buffers back: the
    // reset or destroy that follows drops the frames.
    struct vdec_out_buf held[VDEC_FRAME_NODES];
    u32 nheld = 0;
    vdec_image_lock(c, &flags);
    for (u32 i = vdec_buf_count(&c->bufs, VDEC_Q_BUSY); i > 0; i--) {
        struct vdec_frame_node *n = vdec_buf_get(&c->bufs, VDEC_Q_BUSY);
        if (!n)
            break;
        if (rotating(n->out_buf.orientation) && n->out_buf.before_rotate_phy_addr && nheld < VDEC_FRAME_NODES) {
            held[nheld++] = n->out_buf;
            n->out_buf.before_rotate_phy_addr = n->out_buf.before_rotate_vir_addr = 0;
        }
        vdec_buf_put(&c->bufs, VDEC_Q_BUSY, n);
    }
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    for (u32 i = 0; i < nheld; i++)
        jpegd_rotate_buffer_release(c, &held[i]);
    if (unregister)
        jpegd_rotate_buffer_release_all(c);
    mutex_unlock(&j->work);
    // A result the submit thread took before the channel left the created
    // state is sent before the channel goes on (a destroy frees the queue);
    // the thread takes no other, as the channel is no longer created.
    if (!not_submitting(&q)) {
        int w = osal_wait_timeout_uninterruptible(&c->wait_stop_working, not_submitting, &q, 20000);
        if (w <= 0)
            JPEG_LOG(3, c, "wait jpegd submit event error, ret %d.", w);
    }
    if (unregister) {
        u32 dev = dev_of(c->chn_id);
        osal_down_uninterruptible(&g_state_sema[dev][c->vf_id]);
        vdec_jpegd_thread_del_chn(dev, c->vf_id, c->chn_id % VDEC_CHN_PER_DEV);
        vdec_jpegd_submit_thread_del_chn(dev, c->vf_id, c->chn_id % VDEC_CHN_PER_DEV);
        jpegd_tandra_uncount(c, j);
        osal_up(&g_state_sema[dev][c->vf_id]);
    }
}

#ifdef ISTROVA_TEST_SEAM
// Test builds: hold points where a picture of a channel waits for the
// test. HOLD_RECEIVE is where a finished picture's frame is made or dropped
// (the frame-receive step), before the channel's state is looked at; tests
// arm it only for pictures that fail before the engine, which the JPEG
// decoding thread completes itself with no spin lock held.
// HOLD_BEFORE_PROGRAM is on the JPEG decoding thread after the picture's
// checks and before the full parse that programs it. istrova_test_jpeg_hold
// (idx) and istrova_test_jpeg_hold_at(idx, where) arm one of them for the
// next picture of channel `idx`; whatever context reaches it parks there
// (istrova_test_jpeg_held gives the channel it waits on, -1 when none)
// until istrova_test_jpeg_release, or at most 30 s, so a failed test never
// leaves a thread stuck.
static const u32 kNoHold = 0xFFFFFFFFu;
static u32 g_hold_idx = kNoHold;
static u32 g_hold_where = HOLD_RECEIVE;
static s32 g_hold_parked = -1;
static osal_wait_t g_hold_wait;
static bool g_hold_ready;

void test_hold_init(void)
{
    __atomic_store_n(&g_hold_idx, kNoHold, __ATOMIC_RELEASE);
    __atomic_store_n(&g_hold_parked, -1, __ATOMIC_RELEASE);
    g_hold_ready = osal_wait_init(&g_hold_wait) == 0;
}

void test_hold_exit(void)
{
    if (g_hold_ready)
        osal_wait_destroy(&g_hold_wait);
    g_hold_ready = false;
}

bool test_hold_armed(u32 idx) { return g_hold_ready && __atomic_load_n(&g_hold_idx, __ATOMIC_ACQUIRE) == idx; }

static int hold_released(const void *p)
{
    u32 idx = (u32)(uintptr_t)p;
    return __atomic_load_n(&g_hold_idx, __ATOMIC_ACQUIRE) != idx ? 1 : 0;
}

void test_hold_point(u32 idx, u32 where)
{
    if (!g_hold_ready || __atomic_load_n(&g_hold_idx, __ATOMIC_ACQUIRE) != idx ||
        __atomic_load_n(&g_hold_where, __ATOMIC_ACQUIRE) != where)
        return;
    __atomic_store_n(&g_hold_parked, (s32)idx, __ATOMIC_RELEASE);
    (void)osal_wait_timeout_uninterruptible(&g_hold_wait, hold_released, (const void *)(uintptr_t)idx, 30000);
    // Once only: the next picture goes on.
    u32 want = idx;
    (void)__atomic_compare_exchange_n(&g_hold_idx, &want, kNoHold, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    __atomic_store_n(&g_hold_parked, -1, __ATOMIC_RELEASE);
}

int istrova_test_jpeg_hold_at(u32 idx, u32 where)
{
    if (!g_hold_ready || idx >= VdecMaxChnNum || where > HOLD_BEFORE_PROGRAM)
        return -1;
    __atomic_store_n(&g_hold_where, where, __ATOMIC_RELEASE);
    __atomic_store_n(&g_hold_idx, idx, __ATOMIC_RELEASE);
    return 0;
}
EXPORT_SYMBOL(istrova_test_jpeg_hold_at);

int istrova_test_jpeg_hold(u32 idx) { return istrova_test_jpeg_hold_at(idx, HOLD_RECEIVE); }
EXPORT_SYMBOL(istrova_test_jpeg_hold);

int istrova_test_jpeg_held(void) { return __atomic_load_n(&g_hold_parked, __ATOMIC_ACQUIRE); }
EXPORT_SYMBOL(istrova_test_jpeg_held);

void istrova_test_jpeg_release(void)
{
    __atomic_store_n(&g_hold_idx, kNoHold, __ATOMIC_RELEASE);
    if (g_hold_ready)
        osal_wakeup(&g_hold_wait);
}
EXPORT_SYMBOL(istrova_test_jpeg_release);

// The state of channel `idx` (5 free, 1 created, 3 resetting, 4
// destroying), -1 without such a channel.
int istrova_test_chn_state(u32 idx)
{
    if (!g_vdec_chn || idx >= VdecMaxChnNum)
        return -1;
    return (int)__atomic_load_n(&g_vdec_chn[idx].state, __ATOMIC_ACQUIRE);
}
EXPORT_SYMBOL(istrova_test_chn_state);
#endif
