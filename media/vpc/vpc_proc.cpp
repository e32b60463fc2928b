// What the picture processor's channel layer shows and accepts through its
// proc entry: the module parameters, each live channel's pictures, task
// kind, queues, times, counters and ids, the slow tasks, the hardware
// module's fault records and the core enable map; the writes "time" (the
// slow-task threshold), "VPC_SWITCH" (the core enable map) and
// "stl_interval"; and the text of the diagnostics dump.
#include <stdarg.h>

#include <linux/kstrtox.h>
#include <linux/slab.h>
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_bbox.h"
#include "ulvaris.h"
#include "vpc_proc.h"
#include "vpc_rate.h"
#include "vpc_stat.h"
#include "vpc_qfbc_road.h"
#include "vpc_vf.h"

// Longest write taken, in bytes; the buffers in vpc_proc_write add one byte to it for the
// terminator.
#define VPC_PROC_WRITE_MAX 128
// Bounds the length of each value's text, not its size. The limit covers a "0x" prefix too, so a
// hexadecimal core map has room for six digits: 0xffffff is the largest.
#define VPC_PROC_VALUE_MAX 8u
#define VPC_TIME_MIN 1u
// Still needed beside the eight-character limit: 99999999 fits in eight characters but lies above
// this bound.
#define VPC_TIME_MAX 10000000ull
#define VPC_FUNC_NAMES 19u
#define VPC_STL_CHN 512u
#define VPC_CMDBUF_BYTES 4194304u
#define VPC_INDEX_BUF_BYTES 96u

// Indexed directly by the function code, so the order is part of the meaning: code 0 prints RESIZE
// and code 18 prints REMAP. A name inserted in the middle would shift the ones after it.
static const char *const g_func_name[VPC_FUNC_NAMES] = {
    "RESIZE",      "CROP",          "CROP_RESIZE",          "CROP_RESIZE_PASTE",    "CVT_COLOR",
    "CVT_COLOR_YUV420", "CVT_COLOR_V2", "MAKE_BORDER",      "PYR_DOWN",             "MULTI_PYR_DOWN",
    "CALC_HIST",   "EQUALIZE_HIST", "CROP_RESIZE_BORDER",   "B_CROP_RESIZE_PASTE",  "B_CROP_RESIZE_BORDER",
    "ROUND_VIEW",  "ROUND_VIEW_2",  "CROP_RESIZE_RESIZE_PASTE", "REMAP",
};

// All ones means that no "VPC_SWITCH" write has been accepted since vpc_services_init. An accepted
// map cannot take this value, because eight characters are too few to spell it.
static u64 g_vpc_set_core_map = ~0ull;

// Relaxed order is enough because the map is one self-contained word; no other data is published
// through it.
u64 vpc_proc_core_map(void) { return __atomic_load_n(&g_vpc_set_core_map, __ATOMIC_RELAXED); }
EXPORT_SYMBOL(vpc_proc_core_map);

static const char *func_name(u32 chn, u32 func)
{
    // The channel number runs across devices, so it is first reduced to the index within its
    // device. Index 512 has to be tested before the range from 256 up, which would otherwise claim
    // it. Below 256 the function code decides, and codes from 19 up give "UNKNOWN".
    u32 n = chn % VPC_CHN_PER_DEV;
    if (n == VPC_STL_CHN)
        return "STL";
    if (n >= 256)
        return "VDEC_VPC";
    return func < VPC_FUNC_NAMES ? g_func_name[func] : "UNKNOWN";
}

static const char *status_text(u32 st) { return st == 1 ? "STAT_OK" : st == 2 ? "STAT_FAIL" : "UNKNOWN"; }

// The acquire load keeps the channel fields a caller reads next from being read ahead of the
// state. It does not hold the state still: without the channel's semaphore it may change right
// after the load.
static u32 chn_state(const struct vpc_chn *c) { return __atomic_load_n(&c->state, __ATOMIC_ACQUIRE); }
static bool chn_shown(const struct vpc_chn *c)
{
    // Hides the free and the dying channels and shows the rest, which may include states other
    // than VPC_CHN_CREATED. Code that needs a finished channel tests for that state itself.
    u32 s = chn_state(c);
    return s != VPC_CHN_FREE && s != VPC_CHN_DESTROYING;
}

// The bytes the channel's queues and task pool take.
u64 vpc_queue_mem_bytes(u32 queue_len)
{
    // Widened first so that the products are computed in 64 bits. Each entry costs 16 bytes plus
    // one task pointer and one task record; the two index buffers are a fixed 192 bytes. A length
    // of 0 therefore gives 192, not 0.
    u64 n = queue_len;
    return n * 8 * 2 + n * (sizeof(struct vpc_task *) + sizeof(struct vpc_task)) + 2 * VPC_INDEX_BUF_BYTES;
}
EXPORT_SYMBOL(vpc_queue_mem_bytes);

// Zero while the channel table does not exist, so the loops over channels do nothing instead of
// indexing a null table.
static u32 chn_count(void) { return g_vpc_chn ? VpcMaxChnNum : 0; }

static u32 qcount(const struct vpc_queue *q) { return __atomic_load_n(&q->count, __ATOMIC_ACQUIRE); }

// ---------------------------------------------------------------- show
static void show_params(void *s)
{
    osal_seq_printf(s, "\n VPC PROC\n\n");
    osal_seq_printf(s, "----- MODULE PARAM "
                       "-----------------------------------------------------------------------------------------------"
                       "------\n");
    osal_seq_printf(s, "%15s%15s%15s%15s%15s\n", "VpcMaxChnNum", "MaxPicWidth", "MaxPicHeight", "MinPicWidth",
                    "MinPicHeight");
    // The first figure is worked out from the device count, not read from the variable
    // VpcMaxChnNum that bounds the loops. The picture limits are literals.
    osal_seq_printf(s, "%15u%15u%15u%15u%15u\n", g_device_num * VPC_CHN_PER_DEV, 8192u, 8192u, 10u, 6u);
}

static void show_pictures(void *s)
{
    osal_seq_printf(s, "\n----- CHN PIC ATTR & PARAMS "
                       "-------------------------------------------------------------------------------------------\n");
    osal_seq_printf(s, "%4s%15s%10s%10s%15s%15s%10s%10s%15s%15s\n", "ID", "input_fmt", "input_w", "input_h",
                    "input_stride", "output_fmt", "output_w", "output_h", "output_stride", "task_id");
    for (u32 i = 0; i < chn_count(); i++) {
        // No semaphore is taken here, so a busy channel does not hold up the listing; the row is a
        // snapshot and the channel may change state while it is printed.
        if (!chn_shown(&g_vpc_chn[i]))
            continue;
        struct vpc_chn_stat st;
        vpc_stat_read(i, &st);
        osal_seq_printf(s, "%4u%15u%10u%10u%15u%15u%10u%10u%15u%15u\n", i, (u32)st.src.format, (u32)st.src.width,
                        (u32)st.src.height, (u32)st.src.width_stride, (u32)st.dst.format, (u32)st.dst.width,
                        (u32)st.dst.height, (u32)st.dst.width_stride, (u32)st.task_id);
    }
}

static void show_funcs(void *s)
{
    osal_seq_printf(s, "\n----- CHN FUNC ATTR & PARAMS "
                       "----------------------------------------------------------------------------------------\n");
    osal_seq_printf(s, "%4s%20s%8s%15s%20s%20s\n", "ID", "Func_type", "count", "int_status", "vpc_mem/byte",
                    "general_mem/byte");
    for (u32 i = 0; i < chn_count(); i++) {
        struct vpc_chn *c = &g_vpc_chn[i];
        if (!chn_shown(c))
            continue;
        struct vpc_chn_stat st;
        vpc_stat_read(i, &st);
        // The length counts for created channels alone. The 0 given to the others makes the print
        // below show 0 bytes, where vpc_queue_mem_bytes(0) would report the fixed 192.
        u32 qlen = chn_state(c) == VPC_CHN_CREATED ? __atomic_load_n(&c->queue_len, __ATOMIC_RELAXED) : 0;
        // The 4194304 bytes are reported for a channel that is not at index 512 of its device and
        // whose user_data is 0; the others show 0.
        u32 general = i % VPC_CHN_PER_DEV != VPC_STL_CHN && __atomic_load_n(&c->user_data, __ATOMIC_RELAXED) == 0
                          ? VPC_CMDBUF_BYTES
                          : 0;
        osal_seq_printf(s, "%4u%20s%8u%15s%20lu%20u\n", i, func_name(i, (u32)st.func_type), (u32)st.count,
                        status_text((u32)st.int_status), (unsigned long)(qlen ? vpc_queue_mem_bytes(qlen) : 0),
                        general);
    }
}

static void show_queues(void *s)
{
    osal_seq_printf(s, "\n----- CHN QUEUE STATUS "
                       "-------------------------------------------------------------------------------------------\n");
    osal_seq_printf(s, "%4s%15s%15s%15s\n", "ID", "free_queue", "working_queue", "event_queue");
    for (u32 i = 0; i < chn_count(); i++) {
        struct vpc_chn *c = &g_vpc_chn[i];
        if (!chn_shown(c))
            continue;
        // The three counts are loaded one after another without the queue locks, so they need not
        // add up. A task that moves from the free to the working queue between the first two loads
        // is counted in both.
        osal_seq_printf(s, "%4u%15d%15d%15d\n", i, (int)qcount(&c->free_q), (int)qcount(&c->working),
                        (int)qcount(&c->event));
    }
}

// Sections read under each channel's semaphore: false when one cannot be
// taken (the section ends there).
template <typename F> static void for_each_locked(F f)
{
    for (u32 i = 0; i < chn_count(); i++) {
        struct vpc_chn *c = &g_vpc_chn[i];
        // An interrupted wait leaves the semaphore untaken, so the return must not release it.
        // Rows already printed stay.
        if (osal_down_interruptible(&c->sem) != 0)
            return;
        // The state is tested after the semaphore is taken, and the release below also runs for
        // hidden channels. The callback runs with the semaphore held, so it must not take it
        // again.
        if (chn_shown(c))
            f(i, c);
        osal_up(&c->sem);
    }
}

static void show_times(void *s)
{
    osal_seq_printf(s, "\n----- Detail Vpc Cost Time "
                       "--------------------------------------------------------------------------------------\n");
    osal_seq_printf(s, "%4s%15s%15s%15s%15s%15s%15s%15s%20s%15s\n", "ID", "MaxEvent(us)", "MinEvent(us)",
                    "AveEvent(us)", "MaxTask(us)", "MinTask(us)", "AveTask(us)", "AveIntTime(us)",
                    "SendFrameRate(fps)", "Ioctl(us)");
    for_each_locked([s](u32 i, struct vpc_chn *) {
        struct vpc_chn_stat st;
        vpc_stat_read(i, &st);
        // The "Task" columns come from the total times and "AveIntTime" from w_int. The casts fix
        // the width of each variadic argument to match its %llu.
        osal_seq_printf(s, "%4u%15llu%15llu%15llu%15llu%15llu%15llu%15llu%20llu%15llu\n", i,
                        (unsigned long long)st.event.max, (unsigned long long)st.event.min,
                        (unsigned long long)st.event.avg, (unsigned long long)st.total.max,
                        (unsigned long long)st.total.min, (unsigned long long)st.total.avg,
                        (unsigned long long)st.w_int.avg, (unsigned long long)st.frame_rate,
                        (unsigned long long)st.ioctl_avg);
    });
}

static void show_abnormal(void *s)
{
    osal_seq_printf(s,
                    "\n----- Abnormal Tasks (threshold = %llu us, max %llu us, min %llu us)"
                    "---------------------------------------\n",
                    (unsigned long long)vpc_get_abnormal_task_threshold(), (unsigned long long)VPC_TIME_MAX,
                    (unsigned long long)VPC_TIME_MIN);
    osal_seq_printf(s, "%4s%6s%6s%6s%6s%21s%6s%12s%15s%9s%9s%9s%9s%9s%9s%9s\n", "ID", "in_w", "in_h", "out_h", "out_w",
                    "func_type", "count", "int_status", "TotalTime(us)", "AddTask", "GetTask", "HwBusy", "recvInt",
                    "GetRes", "DoneEvt", "HwCycle");
    // The records are copied out first and printed from this private copy. The same constant sizes
    // the buffer and bounds the copy, so they must change together. If the allocation fails, the
    // section ends after its headings.
    struct vpc_abnormal_task *copy =
        (struct vpc_abnormal_task *)kmalloc(sizeof(*copy) * VPC_ABNORMAL_TASKS, GFP_KERNEL);
    if (!copy)
        return;
    u32 n = vpc_abnormal_tasks_copy(copy, VPC_ABNORMAL_TASKS);
    for (u32 k = 0; k < n; k++) {
        const struct vpc_abnormal_task *a = &copy[k];
        // The output height is printed before the width, as in the heading, while the input has
        // width first.
        osal_seq_printf(s, "%4u%6u%6u%6u%6u%21s%6u%12s%15llu%9llu%9llu%9llu%9llu%9llu%9llu%9llu\n", a->chn,
                        (u32)a->src.width, (u32)a->src.height, (u32)a->dst.height, (u32)a->dst.width,
                        func_name(a->chn, a->func_type), a->count, status_text(a->int_status),
                        (unsigned long long)a->total, (unsigned long long)a->add_task,
                        (unsigned long long)a->get_task, (unsigned long long)a->hw_busy,
                        (unsigned long long)a->recv_int, (unsigned long long)a->get_result,
                        (unsigned long long)a->done_event, (unsigned long long)a->hw_cycle);
    }
    kfree(copy);
}

static void show_counts(void *s)
{
    osal_seq_printf(s, "\n----- Detail Vpc Task Cnt Info "
                       "--------------------------------------------------------------------------------------\n");
    osal_seq_printf(s, "%4s%15s%15s%15s%15s%15s%15s%15s%15s%15s%20s%15s\n", "ID", "UserChnId", "add_task_cnt",
                    "get_task_cnt", "query_task_cnt", "config_reg_cnt", "recv_nor_cnt", "recv_err_cnt", "lost_int_cnt",
                    "retry_cnt", "put_evt_que_cnt", "get_result_cnt");
    for_each_locked([s](u32 i, struct vpc_chn *c) {
        // The row prints entries 0 to 9 by position, so VPC_CNT_STAGES must be at least 10 and the
        // stage numbers must follow the order of the column headings.
        unsigned long long v[VPC_CNT_STAGES];
        for (u32 k = 0; k < VPC_CNT_STAGES; k++)
            v[k] = vpc_get_task_count_record(i, k);
        osal_seq_printf(s, "%4d%15u%15llu%15llu%15llu%15llu%15llu%15llu%15llu%15llu%20llu%15llu\n", (int)i,
                        c->user_chn_id, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    });
}

static void show_ids(void *s)
{
    osal_seq_printf(s, "\n----- Detail Vpc Chn Id Info "
                       "--------------------------------------------------------------------------------------\n");
    osal_seq_printf(s, "%4s%15s%15s%15s%15s\n", "ID", "UserChnId", "VFID", "Pid", "ChnStatus");
    for_each_locked([s](u32 i, struct vpc_chn *c) {
        // The user channel id is printed as signed here and as unsigned in the counts section: an
        // id of all ones reads -1 here and 4294967295 there.
        osal_seq_printf(s, "%4u%15d%15u%15d%15d\n", i, (int)c->user_chn_id, c->vf_id, (int)c->owner,
                        (int)chn_state(c));
    });
}

static void show_faults(void *s)
{
    void **hw = vpc_hw_table();
    // The hardware module's functions are reached through a table of untyped pointers. Without the
    // table or this slot the section is left out, headings included.
    if (!hw || !hw[VPC_GET_RAS_FAULT_INFO])
        return;
    auto get = (decltype(&vpc_drv_get_ras_fault_info))hw[VPC_GET_RAS_FAULT_INFO];
    osal_seq_printf(s, "\n----- Vpc RAS Fault Info "
                       "--------------------------------------------------------------------------------------\n");
    osal_seq_printf(s, "%10s%20s%15s%15s%20s%20s\n", "VPC_ID", "FaultName", "FaultStatus", "SumCnt", "CntBeforeRecover",
                    "NewestTimeStamp(ms)");
    for (u32 core = 0; core < VPC_MAX_CORE; core++)
        for (u32 kind = 0; kind < VPC_RAS_KINDS; kind++) {
            struct vpc_ras_fault_info f;
            // Cleared before each query, so a field the call leaves untouched prints as zero and
            // not as the value of the previous core or kind.
            memset(&f, 0, sizeof(f));
            // A row appears for a fault kind that has occurred at least once on that core; a
            // failed query is skipped and the scan goes on.
            if (get(core, kind, &f) != 0 || f.occur_count == 0)
                continue;
            osal_seq_printf(s, "%10u%20s%15u%15llu%20llu%20llu\n", core, f.name ? f.name : "", f.status,
                            (unsigned long long)f.occur_count, (unsigned long long)f.occur_count_before_recover,
                            (unsigned long long)f.timestamp_ms);
        }
}

int vpc_proc_show_sections(osal_proc_entry_t *entry)
{
    // The module reference is taken last in the condition, so an exit for a missing entry leaves
    // nothing to give back. Past this point the one module_put below balances it; a return added
    // in between would have to release it as well.
    if (!entry || !entry->seqfile || !try_module_get(THIS_MODULE))
        return 0;
    void *s = entry->seqfile;
    show_params(s);
    show_pictures(s);
    show_funcs(s);
    show_queues(s);
    show_times(s);
    show_abnormal(s);
    show_counts(s);
    show_ids(s);
    show_faults(s);
    u64 map = vpc_proc_core_map();
    // All ones is the untouched value, so the line appears once a switch has been accepted.
    if (map != ~0ull)
        osal_seq_printf(s, "\n-----vpc set core enable map 0x%llx ------------------------------------------\n",
                        (unsigned long long)map);
    module_put(THIS_MODULE);
    return 0;
}

// ---------------------------------------------------------------- write
static void usage(void)
{
    VPC_LOG(3, "cmd error, please 'echo 'time=10000' > /proc/umap/vpc' or 'echo 'VPC_SWITCH=0x5' > /proc/umap/vpc or "
               "'echo 'stl_interval=50' > /proc/umap/vpc'\n");
}

static bool all_digits(const char *v)
{
    // An empty string would pass the loop below without a single test, so it is refused here.
    // Signs, "0x" and decimal points fail the loop.
    if (!*v)
        return false;
    for (; *v; v++)
        if (*v < '0' || *v > '9')
            return false;
    return true;
}

// A decimal value of at most 8 characters; each refusal logs its line.
static bool decimal_value(const char *v, const char *too_long, const char *not_digits)
{
    // Checks the form of the text and converts nothing; the range is the caller's business. Length
    // is tested first, so "123456789" is refused for its nine characters.
    u32 len = (u32)strlen(v);
    if (len > VPC_PROC_VALUE_MAX) {
        VPC_LOG(3, "%s%u cannot be larger than %u ", too_long, len, VPC_PROC_VALUE_MAX);
        return false;
    }
    if (!all_digits(v)) {
        VPC_LOG(3, "%s", not_digits);
        return false;
    }
    return true;
}

static int write_time(const char *v)
{
    if (!decimal_value(v, "the lenght of time threshold ", "time value is unknown. Please input num 0 - 9 "))
        return -1;
    unsigned long long t = 0;
    // "10000" passes; "0" falls below the minimum and "99999999" exceeds the maximum. A refused
    // value returns before the reset below, so the current threshold stays.
    if (kstrtoull(v, 10, &t) != 0 || t < VPC_TIME_MIN || t > VPC_TIME_MAX) {
        VPC_LOG(3, "time threshold %llu (us) should be in [%u, %llu] ", t, VPC_TIME_MIN, (unsigned long long)VPC_TIME_MAX);
        return -1;
    }
    vpc_abnormal_tasks_reset(t);
    return 0;
}

static void core_nums(u32 *n, u32 *k)
{
    // Yields the number of cores and how many of them, at the top of the numbering, form the
    // second group. A missing function counts as 0. The limits keep n within a 64-bit map and keep
    // n - k from wrapping below zero.
    void **hw = vpc_hw_table();
    *n = hw && hw[VPC_GET_LIMITED_NUM] ? ((decltype(&vpc_drv_get_limited_num))hw[VPC_GET_LIMITED_NUM])() : 0;
    *k = hw && hw[VPC_GET_NSC_NUM] ? ((decltype(&vpc_drv_get_nsc_num))hw[VPC_GET_NSC_NUM])() : 0;
    if (*n > 64)
        *n = 64;
    if (*k > *n)
        *k = *n;
}

// Shifting a 64-bit value by 64 is undefined, so a full map is a case of its own. low_bits(3) is 7
// and low_bits(0) is 0.
static u64 low_bits(u32 n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

static int write_core_switch(const char *v)
{
    u32 len = (u32)strlen(v);
    if (len > VPC_PROC_VALUE_MAX) {
        VPC_LOG(3, "the lenght of core switch bitmap %u cannot be larger than %u", len, VPC_PROC_VALUE_MAX);
        return -1;
    }
    unsigned long long map = 0;
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is octal 8 and "10" is ten.
    if (kstrtoull(v, 0, &map) != 0) {
        VPC_LOG(3, "core switch bitmap is unknown. Please input num");
        return -1;
    }
    u32 n, k;
    core_nums(&n, &k);
    // With n = 10 and k = 2, bits 0 to 7 are the first group and bits 8 and 9 the second. 0x400 is
    // refused here and 0x5 further down, as it leaves the second group empty; 0x101 passes. With
    // no cores known, a nonzero map ends here.
    if (map & ~low_bits(n)) {
        VPC_LOG(3, "core switch bitmap 0x%llx should not be bigger than limit num %u", map, n);
        return -1;
    }
    if (map == 0) {
        VPC_LOG(3, "core switch bitmap should not be 0");
        return -1;
    }
    if ((map & low_bits(n - k)) == 0) {
        VPC_LOG(3, "vpc core switch bitmap should not be 0");
        return -1;
    }
    // Testing k first drops the demand when there is no second group. It also keeps the shift at
    // 63 or less, since n is at most 64 and k at least 1.
    if (k && (map >> (n - k)) == 0) {
        VPC_LOG(3, "nsc core switch bitmap should not be 0");
        return -1;
    }
    // Stored after the last check, so a refused map leaves the previous one in force.
    __atomic_store_n(&g_vpc_set_core_map, (u64)map, __ATOMIC_RELAXED);
    core_nums(&n, &k);
    void **chnl = vpc_chnl_table();
    void **hw = vpc_hw_table();
    // An empty slot casts to a null pointer, which the loop tests; each of the two notifications
    // is skipped by itself when its function is absent.
    auto sw = chnl ? (decltype(&chnl_switch_vpu))chnl[CHNL_SWITCH_VPU] : NULL;
    auto en = hw ? (decltype(&vpc_set_core_enable))hw[VPC_SET_CORE_ENABLE] : NULL;
    // Each core is told its bit, set or clear, so cores left out of the map are switched off
    // explicitly.
    for (u32 i = 0; i < n; i++) {
        u32 bit = (u32)((map >> i) & 1);
        bool nsc = i >= n - k;
        // The second group is numbered from its own start here, while the call below takes the
        // overall number. With n = 10 and k = 2, core 8 is passed as 9 and 0 here and as 8 there.
        if (sw)
            (void)sw(0, nsc ? 9u : 8u, bit, nsc ? i - (n - k) : i);
        if (en)
            en(i, bit);
    }
    return 0;
}

static int write_stl_interval(const char *v)
{
    if (!decimal_value(v, "the lenght of time ", "time value is unknown. Please input num [30,3600000] "))
        return -1;
    // The safety-test timer hooks do nothing in this system.
    return 0;
}

int vpc_proc_write(osal_proc_entry_t *entry, const char *ubuf, int count, long long *ppos)
{
    (void)entry;
    // The position is checked but not advanced, and nothing is kept between calls: each write has
    // to carry a whole command.
    if (!ubuf || !ppos || *ppos > 127)
        return -1;
    // Must come before the copy: it keeps the count within buf and keeps a negative one from
    // becoming a huge unsigned length.
    if (count <= 0 || count > VPC_PROC_WRITE_MAX) {
        VPC_LOG(3, "string length %d should be in (0, %d]!", count, VPC_PROC_WRITE_MAX);
        return -1;
    }
    char buf[VPC_PROC_WRITE_MAX + 1];
    if (osal_copy_from_user(buf, ubuf, (unsigned long)count) != 0)
        return -1;
    // The terminator goes after the bytes copied: a value written without
    // a trailing newline keeps its last character.
    buf[count] = '\0';
    char text[VPC_PROC_WRITE_MAX + 1];
    u32 t = 0;
    // Spaces are dropped wherever they stand and the text ends at the first newline or zero byte:
    // "time = 100" followed by a newline becomes "time=100". The result is never longer than the
    // input, so text needs no bound check.
    for (int i = 0; i < count && buf[i]; i++) {
        if (buf[i] == '\n')
            break;
        if (buf[i] != ' ')
            text[t++] = buf[i];
    }
    text[t] = '\0';
    char key[VPC_PROC_WRITE_MAX], value[VPC_PROC_WRITE_MAX];
    const char *eq = strchr(text, '=');
    // Refuses text without "=", with nothing before it or with nothing after it. The first "="
    // splits, so "time=1=2" has the value "1=2", which then fails the digit test.
    if (!eq || eq == text || !eq[1]) {
        usage();
        return count;
    }
    // The text has at most 128 characters, and at least one "=" and one value character are not
    // part of the key. It therefore has at most 126 characters and fits with its terminator; the
    // same holds for the value.
    size_t klen = (size_t)(eq - text);
    memcpy(key, text, klen);
    key[klen] = '\0';
    snprintf(value, sizeof(value), "%s", eq + 1);
    if (strcmp(key, "time") == 0) {
        if (write_time(value) != 0)
            VPC_LOG(3, "vpc_proc_write_abnormal_task_threshold_time failed! ret=%d", -1);
    } else if (strcmp(key, "VPC_SWITCH") == 0) {
        if (write_core_switch(value) != 0)
            VPC_LOG(3, "vpc_proc_write_core_switch failed! ret=%d", -1);
    } else if (strcmp(key, "stl_interval") == 0) {
        if (write_stl_interval(value) != 0)
            VPC_LOG(3, "vpc_proc_write_stl_interval failed! ret=%d", -1);
    } else {
        usage();
    }
    // Unknown keys and refused values also return the full count; their failure shows in the log,
    // not in the result.
    return count;
}

// ---------------------------------------------------------------- diagnostics dump
static int dfx_append(char *buf, u32 size, u32 *off, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
static int dfx_append(char *buf, u32 size, u32 *off, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *off, size - *off, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needs without its terminator, so a result equal
    // to the space left means truncation. With size 100 and offset 90, nine characters fit and ten
    // are refused. The offset moves on success alone. Callers must keep it at or below size, or
    // the subtraction wraps.
    if (n < 0 || (u32)n >= size - *off)
        return -1;
    *off += (u32)n;
    return 0;
}

int vpc_bbox_dump_dfx_ret(char *buf, u32 size, u32 *off)
{
    if (!buf || !off) {
        VPC_LOG(3, "bbox_buff is null");
        return -1;
    }
    // An offset equal to size passes here and fails in the first append, which then has no room
    // for a terminator.
    if (*off > size) {
        VPC_LOG(3, "buffer size %u is smaller than offset %u", size, *off);
        return -1;
    }
    if (dfx_append(buf, size, off, "==========vpc info===========\n") != 0)
        return -1;
    for (u32 i = 0; i < chn_count(); i++) {
        struct vpc_chn *c = &g_vpc_chn[i];
        // Takes no semaphore, so the dump does not wait for a channel's holder. If a later line
        // does not fit, the lines before it stay and the offset points just past them.
        if (chn_state(c) != VPC_CHN_CREATED)
            continue;
        struct vpc_chn_stat st;
        vpc_stat_read(i, &st);
        u32 qlen = __atomic_load_n(&c->queue_len, __ATOMIC_RELAXED);
        if (dfx_append(buf, size, off,
                       "chn %u, que_len %u, pid %u, vf_id %u, vmalloc %u, kmalloc %llu , last func type %u input format "
                       "%u, size %u * %u, output format %u, size %u * %u\n",
                       i, qlen, c->owner, c->vf_id, (u32)vpc_queue_mem_bytes(qlen), 0ull, (u32)st.func_type,
                       (u32)st.src.format, (u32)st.src.width, (u32)st.src.height, (u32)st.dst.format,
                       (u32)st.dst.width, (u32)st.dst.height) != 0)
            return -1;
    }
    return 0;
}

EXPORT_SYMBOL(vpc_bbox_dump_dfx_ret);

// Gives the dump the void signature used for registration; the result is dropped here and remains
// available through the exported function.
static void vpc_bbox_dump_dfx(char *buf, u32 size, u32 *off) { (void)vpc_bbox_dump_dfx_ret(buf, size, off); }

// ---------------------------------------------------------------- load and unload
static bool g_services_up;

// Brings the services up in order; a step that fails undoes the ones before it in reverse, so the
// caller has nothing to clean up after -1. A service added here needs its undo call in each later
// failure branch and in vpc_services_exit.
int vpc_services_init(void)
{
    __atomic_store_n(&g_vpc_set_core_map, ~0ull, __ATOMIC_RELAXED);
    if (vpc_stat_init() != 0)
        return -1;
    if (vpc_chn_vf_manager_init() != 0) {
        vpc_stat_exit();
        return -1;
    }
    if (vpc_rate_init() != 0) {
        vpc_chn_vf_manager_uninit();
        vpc_stat_exit();
        return -1;
    }
    if (vpc_qfbc_init() != 0) {
        vpc_rate_exit();
        vpc_chn_vf_manager_uninit();
        vpc_stat_exit();
        return -1;
    }
    vpc_load_calc_func();
    // Registered after the statistics are up, because the dump reads them for each created
    // channel.
    dvpp_comm_register_dfx(DVPP_VPC, vpc_bbox_dump_dfx);
    vpc_init_hardware_vf_info();
    g_services_up = true;
    return 0;
}

void vpc_services_exit(void)
{
    // The flag is set at the very end of a successful init, so an exit after a failed init, or a
    // second exit, does not tear the services down again.
    if (!g_services_up)
        return;
    // The dump goes first, before the statistics it reads; the rest follows in the reverse of the
    // order in which it was brought up.
    dvpp_comm_unregister_dfx(DVPP_VPC);
    vpc_unload_calc_func();
    vpc_qfbc_exit();
    vpc_rate_exit();
    vpc_chn_vf_manager_uninit();
    vpc_stat_exit();
    g_services_up = false;
}
