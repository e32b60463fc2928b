// Plays the module frame around profiling and stands in for the units it
// reads: the VF id translation, the STARS task, busy and utilisation
// counters, the VF token share and the media device information. Each
// answer is scripted by the test.
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind.h"
#include "kaspind_prof.h"

// The translation fails for the one VF id equal to this. All ones means no VF is rejected, as long
// as no caller passes that id itself.
static u32 g_reject_vf = 0xFFFFFFFFu;
static u32 g_task_cnt[8][DVPP_PROF_DEV_NUM];
static u32 g_busy_cnt[8][DVPP_PROF_DEV_NUM][DVPP_PROF_VF_NUM];
static u32 g_core_util[8][DVPP_PROF_DEV_NUM][DVPP_PROF_VF_NUM];
static u32 g_ratio[DVPP_PROF_DEV_NUM][DVPP_PROF_VF_NUM];
static struct dvpp_device_info *g_info;

int dvpp_calc_dev_id_to_pf_vf_id(u32 dev_id, u32 vf_id, u32 *pf_id_out, u32 *vf_id_out)
{
    // A refusal returns before either output is written, so the caller's values stay as they were.
    if (pf_id_out == NULL || vf_id_out == NULL || vf_id == g_reject_vf)
        return -1;
    *pf_id_out = dev_id;
    *vf_id_out = vf_id;
    return 0;
}

// One bound check serves every table. A caller whose table lacks a dimension passes 0 for it: the
// task counters pass VF 0 and the ratio table passes node type 0.
static bool in_range(u32 t, u32 d, u32 v) { return t < 8 && d < DVPP_PROF_DEV_NUM && v < DVPP_PROF_VF_NUM; }

u32 dvpp_get_task_cnt(u32 node_type, u32 chip_id)
{
    // The relaxed load pairs with the relaxed store in the setter, so a test can change the count
    // while another thread samples it. The value is read whole, but nothing is ordered against the
    // other tables.
    return in_range(node_type, chip_id, 0) ? __atomic_load_n(&g_task_cnt[node_type][chip_id], __ATOMIC_RELAXED) : 0;
}
u32 dvpp_get_busy_cnt(u32 node_type, u32 chip_id, u32 vf_id)
{
    return in_range(node_type, chip_id, vf_id) ? g_busy_cnt[node_type][chip_id][vf_id] : 0;
}
u32 dvpp_get_stars_core_utilization(u32 node_type, u32 chip_id, u32 vf_id)
{
    return in_range(node_type, chip_id, vf_id) ? g_core_util[node_type][chip_id][vf_id] : 0;
}
u32 dvpp_get_vf_tocken_ratio(u32 dev_id, u32 vf_id)
{
    return in_range(0, dev_id, vf_id) ? g_ratio[dev_id][vf_id] : 0;
}
// The pointer is handed out as scripted and may be NULL. The structure stays the test's, which
// must keep it alive until it sets another pointer or resets.
struct dvpp_device_info *dvpp_comm_get_device_info(void) { return g_info; }

void kaspind_prof_tmod_reject_vf(u32 vf) { g_reject_vf = vf; }
EXPORT_SYMBOL(kaspind_prof_tmod_reject_vf);
void kaspind_prof_tmod_task_cnt(u32 node_type, u32 chip_id, u32 value)
{
    if (in_range(node_type, chip_id, 0))
        __atomic_store_n(&g_task_cnt[node_type][chip_id], value, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(kaspind_prof_tmod_task_cnt);
void kaspind_prof_tmod_vf(u32 node_type, u32 chip_id, u32 vf_id, u32 busy, u32 util)
{
    // Out-of-range indexes are dropped silently and neither table changes; the getters answer 0
    // for the same indexes.
    if (!in_range(node_type, chip_id, vf_id))
        return;
    g_busy_cnt[node_type][chip_id][vf_id] = busy;
    g_core_util[node_type][chip_id][vf_id] = util;
}
EXPORT_SYMBOL(kaspind_prof_tmod_vf);
void kaspind_prof_tmod_ratio(u32 dev_id, u32 vf_id, u32 ratio)
{
    if (in_range(0, dev_id, vf_id))
        g_ratio[dev_id][vf_id] = ratio;
}
EXPORT_SYMBOL(kaspind_prof_tmod_ratio);
void kaspind_prof_tmod_device_info(struct dvpp_device_info *info) { g_info = info; }
EXPORT_SYMBOL(kaspind_prof_tmod_device_info);

// Resets every scripted answer: no VF rejected, counters 0, the physical
// functions' share 100 and the VFs' 0, no device information.
void kaspind_prof_tmod_reset(void)
{
    g_reject_vf = 0xFFFFFFFFu;
    memset(g_task_cnt, 0, sizeof(g_task_cnt));
    memset(g_busy_cnt, 0, sizeof(g_busy_cnt));
    memset(g_core_util, 0, sizeof(g_core_util));
    memset(g_ratio, 0, sizeof(g_ratio));
    // Must follow the memset of the table, which would wipe it. Only VF 0 of devices 0 and 1 gets
    // a share.
    g_ratio[0][0] = g_ratio[1][0] = 100;
    g_info = NULL;
}
EXPORT_SYMBOL(kaspind_prof_tmod_reset);

int kaspind_prof_tmod_start(void) { return dvpp_comm_profiling_init(); }
EXPORT_SYMBOL(kaspind_prof_tmod_start);
void kaspind_prof_tmod_stop(void) { dvpp_comm_profiling_exit(); }
EXPORT_SYMBOL(kaspind_prof_tmod_stop);
u32 kaspind_prof_tmod_dump(u32 mod_id, void *buf, u64 len) { return dvpp_profiling_dump_info(mod_id, buf, len); }
EXPORT_SYMBOL(kaspind_prof_tmod_dump);

static int __init kaspind_prof_tmod_init(void)
{
    // Static storage starts at zero, but the two shares of 100 do not, so loading goes through the
    // reset.
    kaspind_prof_tmod_reset();
    return 0;
}
// Unloading does not end profiling, so a test that started it calls kaspind_prof_tmod_stop first.
static void __exit kaspind_prof_tmod_exit(void) {}
module_init(kaspind_prof_tmod_init);
module_exit(kaspind_prof_tmod_exit);
MODULE_LICENSE("GPL");
