// Usage rates of the picture processor's cores and virtual functions: a
// timer started by the registry's init reads each core's rate from the
// channel scheduler once a period and averages them per VF; the media
// common module's performance registry (engine index 2) queries them, and
// the profiling service takes the channels' figures.
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_perf.h"
#include "kaspind_prof.h"
#include "ulvaris.h"
#include "vpc_rate.h"
#include "vpc_stat.h"

#define VPC_TIMER_CYCLE_MS 1000u

static u32 g_vpc_core_use_radio[VPC_MAX_DEV_NUM][VPC_CORES_PER_DEV];
static u32 g_vpc_core_average_use_radio[VPC_MAX_DEV_NUM][VPC_MAX_VF];
static u32 g_vpc_core_vf_id[VPC_MAX_DEV_NUM][VPC_CORES_PER_DEV];
static osal_timer_t g_vpc_calc_core_use_ratio_timer;
static u32 g_timer_made;
static u32 g_vpc_timer_cycle = VPC_TIMER_CYCLE_MS;

#define RLD(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define RST(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

static bool vpc_running(void) { return __atomic_load_n(&g_vpc_state, __ATOMIC_ACQUIRE) == VPC_STATE_RUNNING; }

static u32 sys_u32(u32 slot, bool with_arg)
{
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);
    if (!t || !t[slot])
        return 0;
    return with_arg ? ((u32(*)(u32))t[slot])(0) : ((u32(*)(void))t[slot])();
}

static u32 allowed_cores(void)
{
    void **hw = vpc_hw_table();
    return hw && hw[VPC_GET_LIMITED_NUM] ? ((decltype(&vpc_drv_get_limited_num))hw[VPC_GET_LIMITED_NUM])() : 0;
}

u32 vpc_get_core_vf_id(u32 dev, u32 core)
{
    return dev < VPC_MAX_DEV_NUM && core < VPC_CORES_PER_DEV ? RLD(g_vpc_core_vf_id[dev][core]) : 0;
}
EXPORT_SYMBOL(vpc_get_core_vf_id);

void vpc_set_core_vf_ids(u32 dev, const u32 *ids, u32 n)
{
    for (u32 c = 0; dev < VPC_MAX_DEV_NUM && c < n && c < VPC_CORES_PER_DEV; c++)
        RST(g_vpc_core_vf_id[dev][c], ids[c]);
}

void vpc_init_core_rate(void)
{
    u32 per = sys_u32(SYS_GET_IP_NUM_PER_DEVICE, true);
    for (u32 d = 0; d < VPC_MAX_DEV_NUM; d++) {
        for (u32 c = 0; c < per && c < VPC_CORES_PER_DEV; c++)
            RST(g_vpc_core_use_radio[d][c], 0u);
        for (u32 v = 0; v < VPC_MAX_VF; v++)
            RST(g_vpc_core_average_use_radio[d][v], 0u);
    }
}

static void vpc_timer_isr(unsigned long data)
{
    (void)data;
    u32 chip = sys_u32(SYS_DRV_GET_CHIP_TYPE, false);
    u32 allowed = allowed_cores();
    u32 per = sys_u32(SYS_GET_IP_NUM_PER_DEVICE, true);
    if (!vpc_running())
        return;
    // Without a device there are no cores to rate: the timer stops.
    u32 devs = g_device_num;
    if (devs == 0)
        return;
    u32 cores = allowed / devs;
    if (cores > per) {
        VPC_LOG(3, "check vpc core num failed, vpc_total_core_num = %u, device_num = %u", allowed, devs);
        return;
    }
    void **chnl = vpc_chnl_table();
    auto rate = chnl ? (decltype(&chnl_get_vpu_core_rate))chnl[CHNL_GET_VPU_CORE_RATE] : NULL;
    for (u32 d = 0; d < devs && d < VPC_MAX_DEV_NUM; d++)
        for (u32 vf = 0; vf < VPC_MAX_VF; vf++) {
            u32 r = 0;
            // Chip types 4 to 6 read the VF's rate from the media common
            // module's slot 10, which this system leaves empty.
            if (chip < 4 || chip > 6) {
                if (rate && cores) {
                    u64 sum = 0;
                    u32 n = 0;
                    for (u32 c = 0; c < cores && c < VPC_CORES_PER_DEV; c++) {
                        if (vpc_get_core_vf_id(d, c) != vf)
                            continue;
                        u32 cr = rate(8, d, c);
                        RST(g_vpc_core_use_radio[d][c], cr);
                        sum += cr;
                        n++;
                    }
                    r = n == 0 ? 0 : (sum != 0 && sum < n) ? 1 : (u32)(sum / n);
                }
            }
            RST(g_vpc_core_average_use_radio[d][vf], r);
        }
    if (vpc_running())
        osal_set_timer(&g_vpc_calc_core_use_ratio_timer, g_vpc_timer_cycle);
}

static u32 vpc_get_usage_rate(u32 dev, u32 vf)
{
    if (!vpc_running() || vf >= VPC_MAX_VF || dev >= VPC_MAX_DEV_NUM)
        return 0;
    return RLD(g_vpc_core_average_use_radio[dev][vf]);
}

static u32 vpc_get_single_core_rate(u32 dev, u32 core)
{
    if (!vpc_running() || dev >= VPC_MAX_DEV_NUM || core >= sys_u32(SYS_GET_IP_NUM_PER_DEVICE, true) ||
        core >= VPC_CORES_PER_DEV)
        return 0;
    return RLD(g_vpc_core_use_radio[dev][core]);
}

static const struct dvpp_performance_ops g_vpc_perf_ops = {vpc_get_usage_rate, vpc_get_single_core_rate,
                                                           vpc_get_core_vf_id};

// ---------------------------------------------------------------- profiling
static void vpc_record_profiling(u32 c, struct dvpp_vpc_profiling *p)
{
    struct vpc_chn_stat s;
    vpc_stat_read(c, &s);
    p->add_task[c] = s.add_task;
    p->get_task[c] = s.get_task;
    p->recei_int[c] = s.recv_int;
    p->hw_busy[c] = s.hw_busy;
    p->done_evt[c] = s.done_event;
    p->get_res[c] = s.get_result;
    p->hw_cycle[c] = (u32)s.hw_cycle;
    p->frame_rate[c] = (u32)s.frame_rate;
    p->send_frame_rate[c] = s.tasks_per_sec;
    p->max_event[c] = s.event.max;
    p->min_event[c] = s.event.min;
    p->ave_event[c] = s.event.avg;
    p->max_task[c] = s.total.max;
    p->min_task[c] = s.total.min;
    p->ave_task[c] = s.total.avg;
    const struct vpc_stat_mmas *w[5] = {&s.w_add, &s.w_get, &s.w_int, &s.w_busy, &s.w_reg};
    for (u32 k = 0; k < 5; k++) {
        p->time[k][0][c] = w[k]->max;
        p->time[k][1][c] = w[k]->min;
        p->time[k][2][c] = w[k]->avg;
    }
    p->ioctl[c] = s.ioctl_avg;
}

int vpc_get_profiling_data(struct dvpp_vpc_profiling *p)
{
    if (!p || !g_vpc_chn)
        return 0;
    for (u32 c = 0; c < VpcMaxChnNum && c < DVPP_PROF_VPC_CHN_NUM; c++) {
        struct vpc_chn *ch = &g_vpc_chn[c];
        if (osal_down_interruptible(&ch->sem) != 0)
            return -22;
        u32 st = __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE);
        if (st != VPC_CHN_FREE && st != VPC_CHN_DESTROYING) {
            struct vpc_chn_stat s;
            vpc_stat_read(c, &s);
            p->state[c] = 1;
            p->in_width[c] = (u32)s.src.width;
            p->in_height[c] = (u32)s.src.height;
            p->out_width[c] = (u32)s.dst.width;
            p->out_height[c] = (u32)s.dst.height;
            p->in_fmt[c] = (u8)s.src.format;
            p->out_fmt[c] = (u8)s.dst.format;
            p->func_type[c] = (u8)s.func_type;
            p->vf_id[c] = ch->vf_id;
            vpc_record_profiling(c, p);
        }
        osal_up(&ch->sem);
    }
    return 0;
}
EXPORT_SYMBOL(vpc_get_profiling_data);

// ---------------------------------------------------------------- load, start, unload
int vpc_rate_init(void)
{
    g_vpc_calc_core_use_ratio_timer.function = vpc_timer_isr;
    g_vpc_calc_core_use_ratio_timer.data = 0;
    if (osal_timer_init(&g_vpc_calc_core_use_ratio_timer) != 0)
        return -1;
    g_timer_made = 1;
    dvpp_comm_regist_performance_func(DVPP_ENGINE_VPC, &g_vpc_perf_ops);
    dvpp_set_vpc_profile_func(vpc_get_profiling_data);
    return 0;
}

void vpc_rate_start(void)
{
    vpc_init_core_rate();
    if (g_timer_made)
        osal_set_timer(&g_vpc_calc_core_use_ratio_timer, g_vpc_timer_cycle);
}

void vpc_rate_exit(void)
{
    dvpp_set_vpc_profile_func(NULL);
    dvpp_comm_unregist_performance_func(DVPP_ENGINE_VPC);
    if (g_timer_made) {
        osal_del_timer(&g_vpc_calc_core_use_ratio_timer);
        osal_timer_destroy(&g_vpc_calc_core_use_ratio_timer);
    }
    g_timer_made = 0;
}
