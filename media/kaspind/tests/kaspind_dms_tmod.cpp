// Plays the module frame around the engine registries and the
// device-management commands, and stands in for the VF id translation:
// the test scripts which VF ids it rejects and where it maps the rest.
#include <linux/module.h>

#include "kaspind_dms.h"
#include "kaspind_perf.h"

static u32 g_tmod_reject_vf = 0xFFFFFFFFu;
static u32 g_tmod_dev_map = 0;
static u32 g_tmod_vf_map = 0;

int dvpp_calc_dev_id_to_pf_vf_id(u32 dev_id, u32 vf_id, u32 *pf_id_out, u32 *vf_id_out)
{
    if (pf_id_out == NULL || vf_id_out == NULL || vf_id == g_tmod_reject_vf)
        return -1;
    *pf_id_out = dev_id + g_tmod_dev_map;
    *vf_id_out = vf_id + g_tmod_vf_map;
    return 0;
}

// Rejects `reject_vf` and adds the offsets to the ids it accepts.
void kaspind_dms_tmod_translate(u32 reject_vf, u32 dev_add, u32 vf_add)
{
    g_tmod_reject_vf = reject_vf;
    g_tmod_dev_map = dev_add;
    g_tmod_vf_map = vf_add;
}
EXPORT_SYMBOL(kaspind_dms_tmod_translate);

int kaspind_dms_tmod_start(void)
{
    int ret = dvpp_performance_init();

    if (ret == 0)
        dms_dvpp_init();
    return ret;
}
EXPORT_SYMBOL(kaspind_dms_tmod_start);
void kaspind_dms_tmod_stop(void)
{
    dms_dvpp_exit();
    dvpp_performance_deinit();
}
EXPORT_SYMBOL(kaspind_dms_tmod_stop);

static int __init kaspind_dms_tmod_init(void) { return 0; }
static void __exit kaspind_dms_tmod_exit(void) {}
module_init(kaspind_dms_tmod_init);
module_exit(kaspind_dms_tmod_exit);
MODULE_LICENSE("GPL");
