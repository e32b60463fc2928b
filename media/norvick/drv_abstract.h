#pragma once
// Wrappers of optional kernel services, bound by symbol name at load (five
// of them again at first use). An absent service gives a fixed result.
#include <linux/types.h>

#define DRVAL_ABSENT (-52)
#define DRVAL_SOC_TYPE_UNKNOWN 15u

int drval_hal_kernel_send_ipc_to_lp_async(u32 dev_id, u8 cmd_type, u8 sub_cmd, void *payload, u32 len);
int drval_lpm_freqscaling_handle(u32 a, u32 b, u32 c);
int drval_lpm_freqscaling_get_curr_freq_gear(u32 a, u32 b, void *out);
int drval_lpm_freqscaling_register_notify(u32 a, u32 b, void *nb);
int drval_lpm_freqscaling_unregister_notify(u32 a, u32 b, void *nb);
int drval_svm_check_mem_attribute(u32 dev_id, u64 addr, u64 len, u32 attr);
int drval_qos_node_register(void *node);
void drval_qos_node_unregister(void *node);
int drval_dfm_struct_init(void *p, u32 a, u32 b);
void drval_dfm_struct_final(void *p, u32 a, u32 b);
int drval_dfm_register_nodes(void *p);
void drval_dfm_unregister_nodes(void *p);
int drval_dfm_register_safety_irq_hwinfo(u32 a, void *p, u32 b);
void drval_dfm_unregister_safety_irq_hwinfo(u32 a, void *p, u32 b);
int drval_dfm_scan_events(void *p, u32 a, u8 b, void *q);
int drval_dfm_safety_handler(u64 a, u64 b, u64 c, u64 d);
int drval_dfm_add_event(void *p, u32 a, void *q);
void drval_drvfault_send_safety_info_to_sils(u32 a, void *p);
int drval_dms_sensor_event_notify(u32 a, void *p);
int drval_fpdc_register_fault_notifier(u32 node_type, void *callback);
int drval_fpdc_unregister_fault_notifier(u32 node_type);
int drval_dms_get_event_severity(u32 a, u8 b, u8 c, void *p);
int drval_dms_register_dev_node(void *p);
int drval_dms_unregister_dev_node(void *p);
int drval_dms_sensor_register(void *p, void *q);
int drval_dms_sensor_node_unregister(void *p);
int drval_devdrv_query_process_host_pid(u32 pid, void *a, void *b, void *c, void *d);
int drval_container_logical_id_to_physical_id(u32 logical_id, void *a, void *b);
int drval_eskarn_register_client(void *client);
int drval_eskarn_unregister_client(void *client);
int drval_eskarn_get_pfvf_id_by_devid(u32 dev_id, void *a, void *b);
int drval_get_pg_info(u32 dev_id, void *req_holder, u64 *core_map);
int drval_devdrv_get_devinfo(u32 dev_id, void *info);
u32 drval_get_soc_type(void);
int drval_numa_get_nid(u32 dev_id, u32 *nids, u32 ignored);

int drval_dynamic_power_ctrl_support(void);
int ckfn_drval_svm_check_mem_attribute(void);
int drval_check_dfm_support(void);
int drval_check_ras_dms_support(void);
int ckfn_drval_devdrv_query_process_host_pid(void);
int ckfn_drval_container_logical_id_to_physical_id(void);
int ckfn_drval_eskarn_register_client(void);
int ckfn_drval_eskarn_unregister_client(void);
int ckfn_drval_eskarn_get_pfvf_id_by_devid(void);
int drval_check_pg_info_support(void);

int drval_bbox_register_module(void *ops, void *result);
int drval_bbox_unregister_module(u32 module_id);
int drval_bbox_register_exception(void *exception);
int drval_bbox_unregister_exception(u32 exception_id);
int drval_bbox_exception_report(void *report);

int drval_pfstat_create_errno(void *a, void *b);
int drval_pfstat_create_latency(void *a, void *b);
int drval_pfstat_create_dot(void *a, void *b);
int drval_pfstat_create_collection(void *a, void *b);
int drval_pfstat_create_per(void *a, void *b);
int drval_pfstat_dump_collection(void *a, void *b);
int drval_pfstat_delete_errno(void *a);
int drval_pfstat_delete_latency(void *a);
int drval_pfstat_delete_dot(void *a);
int drval_pfstat_delete_collection(void *a);
int drval_pfstat_delete_per(void *a);
int drval_pfstat_update_errno_item(void *a, u32 b, void *c);
int drval_pfstat_get_errno_item(void *a, u32 b, void *c);
int drval_pfstat_update_latency_item(void *a, u32 b, void *c);
int drval_pfstat_get_latency_item(void *a, u32 b, void *c);
int drval_pfstat_get_dot(void *a, u32 b, void *c);
int drval_pfstat_update_per_item(void *a, u32 b, void *c);
int drval_pfstat_get_per(void *a, u32 b, void *c);
int drval_pfstat_inc_dot(void *a, u32 b);

// Load and unload steps.
int drval_module_init(void);
void drval_module_exit(void);
