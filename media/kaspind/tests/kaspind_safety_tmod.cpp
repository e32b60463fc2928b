// Plays the module frame around the safety-fault manager: the device
// information record (filled by the test), the clock, the error-log rate
// limiter (counting instances) and the block level (made to fail on
// demand); the manager's entry points are exported for the test.
#include <linux/module.h>

#include "kaspind_log.h"
#include "kaspind_safety.h"
#include "kaspind_services.h"

static struct dvpp_device_info kst_record;
static bool kst_has_record = true;
static int kst_limiters;       // rate-limiter instances alive
static int kst_config_ret;     // result of the block level's set-up
static int kst_config_live;    // block level set up and not torn down

struct dvpp_device_info *dvpp_comm_get_device_info(void) { return kst_has_record ? &kst_record : NULL; }
u64 get_virtual_time_by_msec(void) { return 1234; }

int log_suppression_init(u32 mod_id, u32 id_in_mod, u32 item_cnt)
{
    if (mod_id == QM_ID_DVPP_COMM && id_in_mod == (u32)-1 && item_cnt == DVPP_SAFETY_LOG_POINTS)
        kst_limiters++;
    return 0;
}
void log_suppression_exit(u32 mod_id, u32 id_in_mod)
{
    if (mod_id == QM_ID_DVPP_COMM && id_in_mod == (u32)-1 && kst_limiters > 0)
        kst_limiters--;
}

int dvpp_safetyfault_config_init(void)
{
    if (kst_config_ret == 0)
        kst_config_live++;
    return kst_config_ret;
}
void dvpp_safetyfault_config_unit(void)
{
    if (kst_config_live > 0)
        kst_config_live--;
}

struct dvpp_device_info *kst_info(void) { return &kst_record; }
EXPORT_SYMBOL(kst_info);
void kst_set_has_record(bool has) { kst_has_record = has; }
EXPORT_SYMBOL(kst_set_has_record);
void kst_set_config_ret(int ret) { kst_config_ret = ret; }
EXPORT_SYMBOL(kst_set_config_ret);
int kst_limiter_count(void) { return kst_limiters; }
EXPORT_SYMBOL(kst_limiter_count);
int kst_config_count(void) { return kst_config_live; }
EXPORT_SYMBOL(kst_config_count);

EXPORT_SYMBOL(dvpp_register_safetyfault_mgr);
EXPORT_SYMBOL(dvpp_unregister_safetyfault_mgr);
EXPORT_SYMBOL(dvpp_is_send_safetyisland);
EXPORT_SYMBOL(dvpp_sub_node_enable);
EXPORT_SYMBOL(dvpp_sub_node_is_enabled);
EXPORT_SYMBOL(dvpp_safety_sensor_event_scan);
EXPORT_SYMBOL(dvpp_safety_converge);
EXPORT_SYMBOL(dvpp_sub_sys_safety_irq_handler);
EXPORT_SYMBOL(dvpp_safety_ops_init);
EXPORT_SYMBOL(dvpp_safety_dms_node);
EXPORT_SYMBOL(dvpp_safety_sensor_rec);
EXPORT_SYMBOL(dvpp_safety_hwinfo);
EXPORT_SYMBOL(dvpp_safety_irq_desc);
EXPORT_SYMBOL(dvpp_safety_subsys_set);
EXPORT_SYMBOL(dvpp_safety_subsys_num);
EXPORT_SYMBOL(dvpp_safety_is_enabled);

static int __init kst_init(void) { return 0; }
static void __exit kst_exit(void) { dvpp_unregister_safetyfault_mgr(); }
module_init(kst_init);
module_exit(kst_exit);
MODULE_LICENSE("GPL");
