// Task statistics of the picture processor's channels (see vpc_stat.h).
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_log.h"
#include "vpc_stat.h"

// Relaxed access keeps each word whole but puts no order between words. A reader running beside a
// writer may see fields of two different tasks, which is accepted for statistics.
#define SLD(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define SST(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

// Latency stages reported to the statistics hooks of module 7.
enum { LAT_ADD = 0, LAT_GET = 1, LAT_INT = 2, LAT_BUSY = 3, LAT_RESULT = 4, LAT_TOTAL = 5 };
// Tasks above 100 ms, counted in microseconds, are logged by vpc_calc_get_result_time; this limit
// is separate from the adjustable threshold of the abnormal ring.
#define VPC_SLOW_TASK_US 100000ull

static u64 g_task_count[VPC_STAT_CHNS][VPC_CNT_STAGES];
static struct vpc_chn_stat g_stat[VPC_STAT_CHNS];

static struct vpc_abnormal_task g_vpc_abnormal_tasks[VPC_ABNORMAL_TASKS];
static u64 g_abnormal_task_threshold_us = VPC_ABNORMAL_DEFAULT_US;
// The next entry to write. Before the first wrap it is also the number of valid entries; after it,
// g_is_full_record is 1 and every entry is valid.
static u32 g_abnormal_task_record_index;
static u32 g_is_full_record;
static osal_spinlock_t g_abnormal_task_spin_lock;
// Tells whether the lock above exists. The recording, copying and reset code tests it first, so
// the other statistics work even when the lock could not be made.
static u32 g_abnormal_lock_ok;

static bool bad_chn(u32 chn) { return chn >= VPC_STAT_CHNS; }

// The system clock counts nanoseconds, as do the task stamps; the statistics are in microseconds.
u64 vpc_stat_now_us(void) { return osal_sched_clock() / 1000; }

// Empties the ring and restores the default threshold, and sets the lock's mark last, once there
// is a lock to take.
int vpc_stat_init(void)
{
    memset(g_vpc_abnormal_tasks, 0, sizeof(g_vpc_abnormal_tasks));
    g_abnormal_task_threshold_us = VPC_ABNORMAL_DEFAULT_US;
    g_abnormal_task_record_index = 0;
    g_is_full_record = 0;
    if (osal_spin_lock_init(&g_abnormal_task_spin_lock) != 0)
        return -1;
    g_abnormal_lock_ok = 1;
    return 0;
}

void vpc_stat_exit(void)
{
    if (g_abnormal_lock_ok)
        osal_spin_lock_destroy(&g_abnormal_task_spin_lock);
    g_abnormal_lock_ok = 0;
}

// ---------------------------------------------------------------- counters
void vpc_init_task_count_record(u32 chn)
{
    if (bad_chn(chn))
        return;
    for (u32 s = 0; s < VPC_CNT_STAGES; s++)
        SST(g_task_count[chn][s], 0);
    // The channel's statistics start empty with it: no task kind yet.
    struct vpc_chn_stat *st = &g_stat[chn];
    u64 *w = (u64 *)st;
    // Clears the structure as an array of 64-bit words, so each store is whole for a reader
    // running beside it. This depends on the size check further down.
    for (size_t i = 0; i < sizeof(*st) / sizeof(u64); i++)
        SST(w[i], 0);
    SST(st->func_type, (u64)VPC_FUNC_NONE);
}
EXPORT_SYMBOL(vpc_init_task_count_record);

void vpc_set_task_count_record(u32 chn, u32 stage)
{
    if (!bad_chn(chn) && stage < VPC_CNT_STAGES)
        __atomic_fetch_add(&g_task_count[chn][stage], 1, __ATOMIC_RELAXED);
}

u64 vpc_get_task_count_record(u32 chn, u32 stage)
{
    return bad_chn(chn) || stage >= VPC_CNT_STAGES ? 0 : SLD(g_task_count[chn][stage]);
}
EXPORT_SYMBOL(vpc_get_task_count_record);

// Every field is widened to 64 bits, so the stored picture consists of whole words and can be
// copied by words_load.
static void desc_store(struct vpc_stat_desc *d, const struct vpc_pic_desc *s)
{
    SST(d->addr, s->addr);
    SST(d->size, (u64)s->size);
    SST(d->width, (u64)s->width);
    SST(d->height, (u64)s->height);
    SST(d->width_stride, (u64)s->width_stride);
    SST(d->height_stride, (u64)s->height_stride);
    SST(d->format, (u64)s->format);
}

// Each word is loaded whole, but the set is not one snapshot: a writer may change later words
// while earlier ones are already copied.
static void words_load(u64 *out, const u64 *in, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out[i] = SLD(in[i]);
}

static_assert(sizeof(struct vpc_chn_stat) % sizeof(u64) == 0, "statistics are whole words");

void vpc_stat_note_task(u32 chn, const struct vpc_task *t)
{
    if (bad_chn(chn) || !t)
        return;
    struct vpc_chn_stat *s = &g_stat[chn];
    desc_store(&s->src, &t->src);
    // Only the first output is kept. A task without outputs leaves the previous destination in
    // place.
    if (t->count)
        desc_store(&s->dst, &t->out[0].dst);
    SST(s->func_type, (u64)t->func);
    SST(s->count, (u64)t->count);
    SST(s->task_id, (u64)t->task_id);
}

void vpc_stat_note_status(u32 chn, u32 ok)
{
    // 1 stands for success and 2 for failure, so 0 still means that no task has finished since the
    // channel was set up.
    if (!bad_chn(chn))
        SST(g_stat[chn].int_status, ok ? 1ull : 2ull);
}

// ---------------------------------------------------------------- stage times
// The microseconds between two clock stamps, when at most the limit.
static bool stage_us(u64 from, u64 to, u64 *out)
{
    // Stamps in the wrong order give 0 instead of a huge unsigned difference; stamps 2,500,000 ns
    // apart give 2500.
    u64 d = to >= from ? (to - from) / 1000 : 0;
    if (d > VPC_STAT_TIME_MAX)
        return false;
    *out = d;
    return true;
}

// A span over the limit is neither stored nor reported, so the field keeps its last value. A
// negative latency stage stores the value without calling the hook.
static void stage_store(u32 chn, u64 *field, u64 from, u64 to, int latency)
{
    u64 v;
    if (bad_chn(chn) || !stage_us(from, to, &v))
        return;
    SST(*field, v);
    if (latency >= 0)
        dvpp_latency_update(QM_ID_VPC, chn, (u32)latency, v);
}

// The start is in microseconds, unlike the stamps, which are in nanoseconds. The result is kept in
// the task, because the totals add it later.
void vpc_calc_ioctl_cost_time(u64 start_us, struct vpc_task *t)
{
    if (!t)
        return;
    u64 now = vpc_stat_now_us();
    t->ioctl_cost = now >= start_us ? now - start_us : 0;
}

// The spans follow the stamps: 0 to 1 here, 1 to 2 in the queue, 2 to 3 until the start, 3 to 4
// until the interrupt. Each function must run after its second stamp is set.
void vpc_calc_add_task_time(u32 chn, const struct vpc_task *t)
{
    if (t && !bad_chn(chn))
        stage_store(chn, &g_stat[chn].add_task, t->stamp[0], t->stamp[1], LAT_ADD);
}

void vpc_calc_get_task_time(u32 chn, const struct vpc_task *t)
{
    if (t && !bad_chn(chn))
        stage_store(chn, &g_stat[chn].get_task, t->stamp[1], t->stamp[2], LAT_GET);
}

void vpc_calc_hardware_busy_time(u32 chn, const struct vpc_task *t)
{
    if (t && !bad_chn(chn))
        stage_store(chn, &g_stat[chn].hw_busy, t->stamp[2], t->stamp[3], LAT_BUSY);
}

void vpc_calc_receive_int_time(u32 chn, const struct vpc_task *t)
{
    if (t && !bad_chn(chn))
        stage_store(chn, &g_stat[chn].recv_int, t->stamp[3], t->stamp[4], LAT_INT);
}

void vpc_calc_write_reg_time(u32 chn, u64 start, u64 end)
{
    if (!bad_chn(chn))
        stage_store(chn, &g_stat[chn].config_reg, start, end, -1);
}

void vpc_calc_hw_cycle(u32 chn, u32 core)
{
    void **hw = vpc_hw_table();
    if (bad_chn(chn) || !hw || !hw[VPC_READ_HW_COUNT])
        return;
    SST(g_stat[chn].hw_cycle, (u64)((decltype(&vpc_drv_read_hw_count))hw[VPC_READ_HW_COUNT])(core));
}

// The rate that one task's time would allow: 20000 us gives 50. A time above one second gives 0 by
// integer division, and 0 is kept out of the divisor.
static void set_frame_rate(u32 chn, u64 total)
{
    SST(g_stat[chn].frame_rate, total ? 1000000ull / total : 0ull);
}

// Closes a task whose result was fetched: the total runs from stamp 0 to stamp 6 plus the ioctl
// cost. The frame rate is set for any total, but one above the limit stays out of the window
// statistics.
void vpc_calc_get_result_time(u32 chn, const struct vpc_task *t)
{
    if (!t || bad_chn(chn))
        return;
    struct vpc_chn_stat *s = &g_stat[chn];
    stage_store(chn, &s->get_result, t->stamp[4], t->stamp[6], LAT_RESULT);
    u64 span = t->stamp[6] >= t->stamp[0] ? (t->stamp[6] - t->stamp[0]) / 1000 : 0;
    u64 total = t->ioctl_cost + span;
    if (total > VPC_SLOW_TASK_US && log_suppression_get_need_print(QM_ID_VPC, chn, 4, 0, 1))
        VPC_LOG(6,
                "chn_id = %d, task_id = %u, vpc_func = %d, ioctl_cost_time = %llu, add_task_time = %llu,get_task_time = "
                "%llu, receive_int_time = %llu, get_result_time = %llu, hardware_busy_time = %llu,g_vpc_hw_cycle = %u",
                (int)chn, t->task_id, (int)t->func, (unsigned long long)t->ioctl_cost,
                (unsigned long long)SLD(s->add_task), (unsigned long long)SLD(s->get_task),
                (unsigned long long)SLD(s->recv_int), (unsigned long long)SLD(s->get_result),
                (unsigned long long)SLD(s->hw_busy), (u32)SLD(s->hw_cycle));
    set_frame_rate(chn, total);
    if (total > VPC_STAT_TIME_MAX)
        return;
    vpc_record_task_time(chn, t, total);
}

// The same closing for a task that ends with an event, with stamp 5 as its end. Both closings feed
// vpc_record_task_time, so a task passed to both is counted twice in the window.
void vpc_calc_done_event_time(u32 chn, const struct vpc_task *t)
{
    if (!t || bad_chn(chn))
        return;
    u64 v;
    if (!stage_us(t->stamp[4], t->stamp[5], &v))
        return;
    SST(g_stat[chn].done_event, v);
    u64 span = t->stamp[5] >= t->stamp[0] ? (t->stamp[5] - t->stamp[0]) / 1000 : 0;
    u64 total = span + t->ioctl_cost;
    set_frame_rate(chn, total);
    if (total > VPC_STAT_TIME_MAX)
        return;
    vpc_record_task_time(chn, t, total);
}

// The minimum must have been seeded by mmas_restart: a field still at its cleared 0 would never be
// replaced, as no unsigned value is smaller.
void deal_with_max_min_time(u64 value, u64 *max, u64 *min)
{
    if (value > SLD(*max))
        SST(*max, value);
    if (value < SLD(*min))
        SST(*min, value);
}

static void mmas_restart(struct vpc_stat_mmas *m, u64 v)
{
    SST(m->max, v);
    SST(m->min, v);
    SST(m->avg, v);
    SST(m->sum, v);
}

// The count already includes the new value and must not be 0: a sum of 300 with a new 500 as the
// fourth value gives 800 / 4 = 200. A value above the limit changes none of the four fields.
static void mmas_add(struct vpc_stat_mmas *m, u64 v, u64 count)
{
    if (v > VPC_STAT_TIME_MAX)
        return;
    deal_with_max_min_time(v, &m->max, &m->min);
    u64 sum = SLD(m->sum) + v;
    SST(m->sum, sum);
    SST(m->avg, sum / count);
}

static u64 span_us(u64 from, u64 to) { return to >= from ? (to - from) / 1000 : 0; }

static void abnormal_record(u32 chn, const struct vpc_task *t, u64 total)
{
    if (!g_abnormal_lock_ok)
        return;
    const struct vpc_chn_stat *s = &g_stat[chn];
    unsigned long flags;
    // The lock keeps two channels from writing the same entry and keeps a copy from seeing a
    // half-filled one. Interrupts are off while it is held.
    osal_spin_lock_irqsave(&g_abnormal_task_spin_lock, &flags);
    struct vpc_abnormal_task *a = &g_vpc_abnormal_tasks[g_abnormal_task_record_index];
    a->chn = chn;
    // Copied as whole words, so the two picture structures must stay made up of 64-bit fields
    // only.
    words_load((u64 *)&a->src, (const u64 *)&s->src, sizeof(a->src) / sizeof(u64));
    words_load((u64 *)&a->dst, (const u64 *)&s->dst, sizeof(a->dst) / sizeof(u64));
    a->func_type = (u32)SLD(s->func_type);
    a->count = (u32)SLD(s->count);
    a->int_status = (u32)SLD(s->int_status);
    a->total = total;
    a->add_task = SLD(s->add_task);
    a->get_task = SLD(s->get_task);
    a->hw_busy = SLD(s->hw_busy);
    a->recv_int = SLD(s->recv_int);
    a->done_event = SLD(s->done_event);
    a->get_result = SLD(s->get_result);
    a->hw_cycle = (u32)SLD(s->hw_cycle);
    (void)t;
    // After the last entry the ring starts over at 0 and overwrites the oldest record; the flag
    // stays set until someone resets it.
    if (++g_abnormal_task_record_index >= VPC_ABNORMAL_TASKS) {
        g_abnormal_task_record_index = 0;
        g_is_full_record = 1;
    }
    osal_spin_unlock_irqrestore(&g_abnormal_task_spin_lock, &flags);
}

// Adds a finished task to the channel's window, and to the abnormal ring when its total is above
// the threshold; a total equal to it is not recorded.
void vpc_record_task_time(u32 chn, const struct vpc_task *t, u64 total)
{
    if (!t || bad_chn(chn))
        return;
    struct vpc_chn_stat *s = &g_stat[chn];
    dvpp_latency_update(QM_ID_VPC, chn, LAT_TOTAL, total);
    if (total > vpc_get_abnormal_task_threshold())
        abnormal_record(chn, t, total);
    u64 add = span_us(t->stamp[0], t->stamp[1]), get = span_us(t->stamp[1], t->stamp[2]);
    u64 irq = span_us(t->stamp[3], t->stamp[4]), busy = span_us(t->stamp[2], t->stamp[3]);
    u64 reg = SLD(s->config_reg), ioctl = t->ioctl_cost;
    u64 now = osal_sched_clock();
    u64 count = SLD(s->total_cnt) + 1;
    // The first task, and the one after a full window, start a new window with themselves as its
    // only sample, so maximum, minimum and average all begin at the same value.
    if (count > VPC_STAT_WINDOW || count == 1) {
        SST(s->total_cnt, 1ull);
        mmas_restart(&s->total, total);
        mmas_restart(&s->w_add, add);
        mmas_restart(&s->w_get, get);
        mmas_restart(&s->w_int, irq);
        mmas_restart(&s->w_busy, busy);
        mmas_restart(&s->w_reg, reg);
        SST(s->ioctl_avg, ioctl);
        SST(s->ioctl_sum, ioctl);
        SST(s->window_start, now);
        return;
    }
    SST(s->total_cnt, count);
    u64 start = SLD(s->window_start);
    if (now != start)
        SST(s->tasks_per_sec, count * 1000000000ull / (now - start));
    mmas_add(&s->total, total, count);
    mmas_add(&s->w_add, add, count);
    mmas_add(&s->w_get, get, count);
    mmas_add(&s->w_int, irq, count);
    mmas_add(&s->w_busy, busy, count);
    mmas_add(&s->w_reg, reg, count);
    if (ioctl <= VPC_STAT_TIME_MAX) {
        u64 sum = SLD(s->ioctl_sum) + ioctl;
        SST(s->ioctl_sum, sum);
        SST(s->ioctl_avg, sum / count);
    }
}
EXPORT_SYMBOL(vpc_record_task_time);

// Event times have their own counter, so their window restarts independently of the tasks' window.
void vpc_record_event_time(u64 us, u32 chn)
{
    if (bad_chn(chn) || us > VPC_STAT_TIME_MAX)
        return;
    struct vpc_chn_stat *s = &g_stat[chn];
    u64 count = SLD(s->event_cnt) + 1;
    if (count > VPC_STAT_WINDOW || count == 1) {
        SST(s->event_cnt, 1ull);
        mmas_restart(&s->event, us);
        return;
    }
    SST(s->event_cnt, count);
    mmas_add(&s->event, us, count);
}
EXPORT_SYMBOL(vpc_record_event_time);

// Clears the output first, so a channel out of range reads as all zeros. For a valid one the words
// come from a running channel and may mix two tasks.
void vpc_stat_read(u32 chn, struct vpc_chn_stat *out)
{
    memset(out, 0, sizeof(*out));
    if (bad_chn(chn))
        return;
    words_load((u64 *)out, (const u64 *)&g_stat[chn], sizeof(*out) / sizeof(u64));
}
EXPORT_SYMBOL(vpc_stat_read);

// ---------------------------------------------------------------- stages
void vpc_stat_task_queued(u32 chn, struct vpc_task *t)
{
    if (!t)
        return;
    vpc_set_task_count_record(chn, VPC_CNT_ADD);
    vpc_calc_add_task_time(chn, t);
    // Stamp 0 is in nanoseconds and is divided to match the microseconds the function expects.
    vpc_calc_ioctl_cost_time(t->stamp[0] / 1000, t);
}

void vpc_stat_task_taken(u32 chn, const struct vpc_task *t)
{
    vpc_set_task_count_record(chn, VPC_CNT_GET);
    vpc_calc_get_task_time(chn, t);
}

void vpc_stat_reg_written(u32 chn, u64 start, u64 end)
{
    vpc_set_task_count_record(chn, VPC_CNT_CONFIG);
    vpc_calc_write_reg_time(chn, start, end);
}

// The kind picks the counter; one of 3 or more counts nothing, but the core's cycle count is still
// read.
void vpc_stat_interrupt(u32 chn, u32 core, u32 kind)
{
    static const u32 stage[3] = {VPC_CNT_RECV_NOR, VPC_CNT_RECV_ERR, VPC_CNT_LOST_INT};
    if (kind < 3)
        vpc_set_task_count_record(chn, stage[kind]);
    vpc_calc_hw_cycle(chn, core);
}

// Stamp 4 and the final status must be in the task before this call, since both are read here.
void vpc_stat_task_done(u32 chn, const struct vpc_task *t)
{
    if (!t)
        return;
    vpc_calc_receive_int_time(chn, t);
    vpc_stat_note_status(chn, t->status == VPC_TASK_DONE);
    vpc_set_task_count_record(chn, VPC_CNT_PUT_EVT);
}

void vpc_stat_result_fetched(u32 chn, const struct vpc_task *t)
{
    // Counted even without a task; only the time needs one.
    vpc_set_task_count_record(chn, VPC_CNT_GET_RESULT);
    vpc_calc_get_result_time(chn, t);
}

// ---------------------------------------------------------------- abnormal ring
struct vpc_abnormal_task *vpc_get_abnormal_task_inst(void) { return g_vpc_abnormal_tasks; }
u32 vpc_get_is_full_record(void) { return SLD(g_is_full_record); }
EXPORT_SYMBOL(vpc_get_is_full_record);
void vpc_set_full_record(u32 v) { SST(g_is_full_record, v); }
u64 vpc_get_abnormal_task_threshold(void) { return SLD(g_abnormal_task_threshold_us); }
EXPORT_SYMBOL(vpc_get_abnormal_task_threshold);
void vpc_set_abnormal_task_threshold(u64 us) { SST(g_abnormal_task_threshold_us, us); }
u32 vpc_get_abnormal_task_record_index(void) { return SLD(g_abnormal_task_record_index); }
EXPORT_SYMBOL(vpc_get_abnormal_task_record_index);
// The remainder keeps the index inside the ring, since abnormal_record uses it without a check.
void vpc_set_abnormal_task_record_index(u32 v) { SST(g_abnormal_task_record_index, v % VPC_ABNORMAL_TASKS); }

// Copies the entries in storage order, not by age: once the ring is full, the oldest one is at the
// record index. Returns how many were copied, at most max, and 0 when there is no lock or no
// output.
u32 vpc_abnormal_tasks_copy(struct vpc_abnormal_task *out, u32 max)
{
    if (!g_abnormal_lock_ok || !out)
        return 0;
    unsigned long flags;
    osal_spin_lock_irqsave(&g_abnormal_task_spin_lock, &flags);
    u32 n = g_is_full_record ? VPC_ABNORMAL_TASKS : g_abnormal_task_record_index;
    if (n > max)
        n = max;
    memcpy(out, g_vpc_abnormal_tasks, n * sizeof(*out));
    osal_spin_unlock_irqrestore(&g_abnormal_task_spin_lock, &flags);
    return n;
}
EXPORT_SYMBOL(vpc_abnormal_tasks_copy);

// Threshold, index and flag change under one lock, so no record lands between them. The old
// entries stay in memory, but with index and flag at 0 a copy returns none of them. Without the
// lock only the threshold is set.
void vpc_abnormal_tasks_reset(u64 threshold_us)
{
    if (!g_abnormal_lock_ok) {
        vpc_set_abnormal_task_threshold(threshold_us);
        return;
    }
    unsigned long flags;
    osal_spin_lock_irqsave(&g_abnormal_task_spin_lock, &flags);
    SST(g_abnormal_task_threshold_us, threshold_us);
    SST(g_abnormal_task_record_index, 0u);
    SST(g_is_full_record, 0u);
    osal_spin_unlock_irqrestore(&g_abnormal_task_spin_lock, &flags);
}
