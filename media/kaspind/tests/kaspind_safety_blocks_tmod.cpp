// Plays the module frame around the whole safety-fault manager (subsystem
// level, blocks and reporting) with the error-log rate limiter: the device
// information record is the test's, the clock is fixed; the entry points
// are exported for the test.
#include <linux/module.h>

#include "kaspind_log.h"
#include "kaspind_safety_blocks.h"
#include "kaspind_services.h"

static struct dvpp_device_info ksb_record;

struct dvpp_device_info *dvpp_comm_get_device_info(void) { return &ksb_record; }
u64 get_virtual_time_by_msec(void) { return 1234; }

struct dvpp_device_info *ksb_info(void) { return &ksb_record; }
EXPORT_SYMBOL(ksb_info);

EXPORT_SYMBOL(dvpp_register_safetyfault_mgr);
EXPORT_SYMBOL(dvpp_unregister_safetyfault_mgr);
EXPORT_SYMBOL(dvpp_enable_send_safetyisland);
EXPORT_SYMBOL(dvpp_is_send_safetyisland);
EXPORT_SYMBOL(dvpp_sub_node_enable);
EXPORT_SYMBOL(dvpp_submodule_sensor_scan);
EXPORT_SYMBOL(dvpp_submodule_safety_converge);
EXPORT_SYMBOL(dvpp_get_safety_cfg);
EXPORT_SYMBOL(dvpp_get_subsys_global_id);
EXPORT_SYMBOL(dvpp_submodule_set);
EXPORT_SYMBOL(dvpp_submodule_num);
EXPORT_SYMBOL(dvpp_submodule_cfg);
EXPORT_SYMBOL(dvpp_submodule_cfg_num);
EXPORT_SYMBOL(dvpp_submodule_listed_cfg_num);
EXPORT_SYMBOL(dvpp_submodule_dms_node);
EXPORT_SYMBOL(dvpp_submodule_parent_node);
EXPORT_SYMBOL(dvpp_submodule_sensor_rec);
EXPORT_SYMBOL(dvpp_submodule_irq_desc);
EXPORT_SYMBOL(dvpp_submodule_hwinfo);
EXPORT_SYMBOL(dvpp_submodule_safety_irq_handler);
EXPORT_SYMBOL(dvpp_fpdc_callback);
EXPORT_SYMBOL(dvpp_submodule_report_safety_fault);
EXPORT_SYMBOL(dvpp_submodule_smmu_post_proc);
EXPORT_SYMBOL(dvpp_safety_event_serial);
EXPORT_SYMBOL(dvpp_safety_ops_init);
EXPORT_SYMBOL(dvpp_add_dfm_event);
EXPORT_SYMBOL(dvpp_sub_node_is_enabled);

static int __init ksb_init(void) { return load_dvpp_pfstat_func(); }
static void __exit ksb_exit(void)
{
    dvpp_unregister_safetyfault_mgr();
    unload_dvpp_pfstat_func();
}
module_init(ksb_init);
module_exit(ksb_exit);
MODULE_LICENSE("GPL");
