// Optional kernel services bound by name: each slot holds the address
// osal_symbol_get returned (and the reference it took on the provider),
// each wrapper calls through its slot or answers the absent result.
#include <linux/errno.h>
#include <linux/module.h>

#include "drv_abstract.h"
#include "dulvarn.h"
#include "osal.h"

// ---------------------------------------------------------------- slots
// Slots are read by every wrapper without a lock; after load they change
// only from null to bound (first-use bindings), so they are accessed
// atomically.
static inline void *drval_slot_read(void *const *slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }

static void drval_bind(void **slot, const char *name)
{
    __atomic_store_n(slot, osal_symbol_get(name), __ATOMIC_RELEASE);
}
static void drval_unbind(void **slot, const char *name)
{
    void *p = __atomic_exchange_n(slot, (void *)NULL, __ATOMIC_ACQ_REL);
    if (p)
        osal_symbol_put(name);
}
// Binding on first use: two first calls may both look the symbol up; the
// one that does not install its result gives its reference back, so the
// references held always equal the slots bound.
static void *drval_bind_late(void **slot, const char *name)
{
    void *p = drval_slot_read(slot);
    if (p)
        return p;
    p = osal_symbol_get(name);
    if (!p)
        return NULL;
    void *expected = NULL;
    if (!__atomic_compare_exchange_n(slot, &expected, p, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        osal_symbol_put(name);
        return expected;
    }
    return p;
}

// power
void *g_pfn_hal_kernel_send_ipc_to_lp_async;
void *g_pfn_lpm_freqscaling_handle;
void *g_pfn_lpm_freqscaling_get_curr_freq_gear;
void *g_pfn_lpm_freqscaling_register_notify;
void *g_pfn_lpm_freqscaling_unregister_notify;
// memory
void *g_pfn_sys_mem_check_attribute;
// QoS: 0 register, 1 unregister
void *g_drval_qos_func[2];
static const char *const drval_qos_names[2] = {"hal_kernel_qos_node_register", "hal_kernel_qos_node_unregister"};
// fault report
#define DRVAL_FAULT_SLOTS 18
void *g_drval_fault_report_func[DRVAL_FAULT_SLOTS];
static const char *const drval_fault_names[DRVAL_FAULT_SLOTS] = {
    "dfm_struct_init",
    "dfm_struct_final",
    "dfm_register_nodes",
    "dfm_unregister_nodes",
    "dfm_register_safety_irq_hwinfo",
    "dfm_unregister_safety_irq_hwinfo",
    "dfm_scan_events",
    "dfm_safety_handler",
    "dfm_add_event",
    "drvfault_send_safety_info_to_sils",
    "dms_sensor_event_notify",
    "fpdc_register_fault_notifier",
    "fpdc_unregister_fault_notifier",
    "dms_get_event_severity",
    "dms_register_dev_node",
    "dms_unregister_dev_node",
    "dms_sensor_register",
    "dms_sensor_node_unregister",
};
enum {
    F_STRUCT_INIT, F_STRUCT_FINAL, F_REG_NODES, F_UNREG_NODES, F_REG_SAFETY, F_UNREG_SAFETY, F_SCAN, F_SAFETY,
    F_ADD_EVENT, F_SILS, F_SENSOR_EVENT, F_FPDC_REG, F_FPDC_UNREG, F_SEVERITY, F_REG_DEV, F_UNREG_DEV,
    F_SENSOR_REG, F_SENSOR_UNREG,
};
// virtual device
void *g_pfn_sys_query_process_host_pid;
void *g_pfn_sys_drv_logical_id_to_physical_id;
void *g_pfn_eskarn_register_client_func;
void *g_pfn_eskarn_unregister_client_func;
void *g_pfn_eskarn_get_pfvf_id_by_devid;
// platform
void *g_get_pg_info_func;
void *g_get_devinfo_func;
void *get_soc_type_func;

#define S_LPM_HANDLE "lpm_freqscaling_handle"
#define S_LPM_GEAR "lpm_freqscaling_get_curr_freq_gear"
#define S_LPM_REG "lpm_freqscaling_register_notify"
#define S_LPM_UNREG "lpm_freqscaling_unregister_notify"
#define S_SOC "hal_kernel_get_soc_type"

// Calls the slot as the given type, or answers `absent`.
#define DRVAL_CALL(slot, type, absent, ...)                         \
    do {                                                            \
        void *__p = drval_slot_read(&(slot));                       \
        if (!__p)                                                   \
            return absent;                                          \
        return ((type)__p)(__VA_ARGS__);                            \
    } while (0)
#define DRVAL_CALL_VOID(slot, type, ...)                            \
    do {                                                            \
        void *__p = drval_slot_read(&(slot));                       \
        if (__p)                                                    \
            ((type)__p)(__VA_ARGS__);                               \
    } while (0)
#define DRVAL_CALL_LATE(slot, name, type, absent, ...)              \
    do {                                                            \
        void *__p = drval_bind_late(&(slot), name);                 \
        if (!__p)                                                   \
            return absent;                                          \
        return ((type)__p)(__VA_ARGS__);                            \
    } while (0)

typedef int (*fn_u32_3)(u32, u32, u32);
typedef int (*fn_u32_2_ptr)(u32, u32, void *);
typedef int (*fn_ptr)(void *);
typedef void (*fn_ptr_void)(void *);
typedef int (*fn_ptr_u32_2)(void *, u32, u32);
typedef void (*fn_ptr_u32_2_void)(void *, u32, u32);
typedef int (*fn_u32_ptr_u32)(u32, void *, u32);
typedef void (*fn_u32_ptr_u32_void)(u32, void *, u32);
typedef int (*fn_u32_ptr)(u32, void *);
typedef void (*fn_u32_ptr_void)(u32, void *);
typedef int (*fn_u32_ptr_ptr)(u32, void *, void *);
typedef int (*fn_ptr_ptr)(void *, void *);

// ---------------------------------------------------------------- power
int drval_hal_kernel_send_ipc_to_lp_async(u32 dev_id, u8 cmd_type, u8 sub_cmd, void *payload, u32 len)
{
    DRVAL_CALL(g_pfn_hal_kernel_send_ipc_to_lp_async, int (*)(u32, u8, u8, void *, u32), DRVAL_ABSENT, dev_id,
               cmd_type, sub_cmd, payload, len);
}
EXPORT_SYMBOL(drval_hal_kernel_send_ipc_to_lp_async);
int drval_lpm_freqscaling_handle(u32 a, u32 b, u32 c)
{
    DRVAL_CALL_LATE(g_pfn_lpm_freqscaling_handle, S_LPM_HANDLE, fn_u32_3, DRVAL_ABSENT, a, b, c);
}
EXPORT_SYMBOL(drval_lpm_freqscaling_handle);
int drval_lpm_freqscaling_get_curr_freq_gear(u32 a, u32 b, void *out)
{
    DRVAL_CALL_LATE(g_pfn_lpm_freqscaling_get_curr_freq_gear, S_LPM_GEAR, fn_u32_2_ptr, DRVAL_ABSENT, a, b, out);
}
EXPORT_SYMBOL(drval_lpm_freqscaling_get_curr_freq_gear);
int drval_lpm_freqscaling_register_notify(u32 a, u32 b, void *nb)
{
    DRVAL_CALL_LATE(g_pfn_lpm_freqscaling_register_notify, S_LPM_REG, fn_u32_2_ptr, DRVAL_ABSENT, a, b, nb);
}
EXPORT_SYMBOL(drval_lpm_freqscaling_register_notify);
int drval_lpm_freqscaling_unregister_notify(u32 a, u32 b, void *nb)
{
    DRVAL_CALL_LATE(g_pfn_lpm_freqscaling_unregister_notify, S_LPM_UNREG, fn_u32_2_ptr, DRVAL_ABSENT, a, b, nb);
}
EXPORT_SYMBOL(drval_lpm_freqscaling_unregister_notify);
int drval_dynamic_power_ctrl_support(void) { return drval_slot_read(&g_pfn_hal_kernel_send_ipc_to_lp_async) != NULL; }
EXPORT_SYMBOL(drval_dynamic_power_ctrl_support);

// ---------------------------------------------------------------- memory
int drval_svm_check_mem_attribute(u32 dev_id, u64 addr, u64 len, u32 attr)
{
    DRVAL_CALL(g_pfn_sys_mem_check_attribute, int (*)(u32, u64, u64, u32), DRVAL_ABSENT, dev_id, addr, len, attr);
}
EXPORT_SYMBOL(drval_svm_check_mem_attribute);
int ckfn_drval_svm_check_mem_attribute(void) { return drval_slot_read(&g_pfn_sys_mem_check_attribute) != NULL; }
EXPORT_SYMBOL(ckfn_drval_svm_check_mem_attribute);

// ---------------------------------------------------------------- QoS
int drval_qos_node_register(void *node) { DRVAL_CALL(g_drval_qos_func[0], fn_ptr, 0, node); }
EXPORT_SYMBOL(drval_qos_node_register);
void drval_qos_node_unregister(void *node) { DRVAL_CALL_VOID(g_drval_qos_func[1], fn_ptr_void, node); }
EXPORT_SYMBOL(drval_qos_node_unregister);

// ---------------------------------------------------------------- fault report
#define FAULT(i) g_drval_fault_report_func[i]
int drval_dfm_struct_init(void *p, u32 a, u32 b) { DRVAL_CALL(FAULT(F_STRUCT_INIT), fn_ptr_u32_2, DRVAL_ABSENT, p, a, b); }
EXPORT_SYMBOL(drval_dfm_struct_init);
void drval_dfm_struct_final(void *p, u32 a, u32 b) { DRVAL_CALL_VOID(FAULT(F_STRUCT_FINAL), fn_ptr_u32_2_void, p, a, b); }
EXPORT_SYMBOL(drval_dfm_struct_final);
int drval_dfm_register_nodes(void *p) { DRVAL_CALL(FAULT(F_REG_NODES), fn_ptr, DRVAL_ABSENT, p); }
EXPORT_SYMBOL(drval_dfm_register_nodes);
void drval_dfm_unregister_nodes(void *p) { DRVAL_CALL_VOID(FAULT(F_UNREG_NODES), fn_ptr_void, p); }
EXPORT_SYMBOL(drval_dfm_unregister_nodes);
int drval_dfm_register_safety_irq_hwinfo(u32 a, void *p, u32 b)
{
    DRVAL_CALL(FAULT(F_REG_SAFETY), fn_u32_ptr_u32, DRVAL_ABSENT, a, p, b);
}
EXPORT_SYMBOL(drval_dfm_register_safety_irq_hwinfo);
void drval_dfm_unregister_safety_irq_hwinfo(u32 a, void *p, u32 b)
{
    DRVAL_CALL_VOID(FAULT(F_UNREG_SAFETY), fn_u32_ptr_u32_void, a, p, b);
}
EXPORT_SYMBOL(drval_dfm_unregister_safety_irq_hwinfo);
int drval_dfm_scan_events(void *p, u32 a, u8 b, void *q)
{
    DRVAL_CALL(FAULT(F_SCAN), int (*)(void *, u32, u8, void *), DRVAL_ABSENT, p, a, b, q);
}
EXPORT_SYMBOL(drval_dfm_scan_events);
int drval_dfm_safety_handler(u64 a, u64 b, u64 c, u64 d)
{
    DRVAL_CALL(FAULT(F_SAFETY), int (*)(u64, u64, u64, u64), DRVAL_ABSENT, a, b, c, d);
}
EXPORT_SYMBOL(drval_dfm_safety_handler);
int drval_dfm_add_event(void *p, u32 a, void *q)
{
    DRVAL_CALL(FAULT(F_ADD_EVENT), int (*)(void *, u32, void *), DRVAL_ABSENT, p, a, q);
}
EXPORT_SYMBOL(drval_dfm_add_event);
void drval_drvfault_send_safety_info_to_sils(u32 a, void *p) { DRVAL_CALL_VOID(FAULT(F_SILS), fn_u32_ptr_void, a, p); }
EXPORT_SYMBOL(drval_drvfault_send_safety_info_to_sils);
int drval_dms_sensor_event_notify(u32 a, void *p) { DRVAL_CALL(FAULT(F_SENSOR_EVENT), fn_u32_ptr, DRVAL_ABSENT, a, p); }
EXPORT_SYMBOL(drval_dms_sensor_event_notify);
int drval_fpdc_register_fault_notifier(u32 node_type, void *callback)
{
    DRVAL_CALL(FAULT(F_FPDC_REG), fn_u32_ptr, DRVAL_ABSENT, node_type, callback);
}
EXPORT_SYMBOL(drval_fpdc_register_fault_notifier);
int drval_fpdc_unregister_fault_notifier(u32 node_type)
{
    DRVAL_CALL(FAULT(F_FPDC_UNREG), int (*)(u32), DRVAL_ABSENT, node_type);
}
EXPORT_SYMBOL(drval_fpdc_unregister_fault_notifier);
int drval_dms_get_event_severity(u32 a, u8 b, u8 c, void *p)
{
    DRVAL_CALL(FAULT(F_SEVERITY), int (*)(u32, u8, u8, void *), DRVAL_ABSENT, a, b, c, p);
}
EXPORT_SYMBOL(drval_dms_get_event_severity);
int drval_dms_register_dev_node(void *p) { DRVAL_CALL(FAULT(F_REG_DEV), fn_ptr, DRVAL_ABSENT, p); }
EXPORT_SYMBOL(drval_dms_register_dev_node);
int drval_dms_unregister_dev_node(void *p) { DRVAL_CALL(FAULT(F_UNREG_DEV), fn_ptr, DRVAL_ABSENT, p); }
EXPORT_SYMBOL(drval_dms_unregister_dev_node);
// These two answer +52 when absent: their callers read that value.
int drval_dms_sensor_register(void *p, void *q) { DRVAL_CALL(FAULT(F_SENSOR_REG), fn_ptr_ptr, -DRVAL_ABSENT, p, q); }
EXPORT_SYMBOL(drval_dms_sensor_register);
int drval_dms_sensor_node_unregister(void *p) { DRVAL_CALL(FAULT(F_SENSOR_UNREG), fn_ptr, -DRVAL_ABSENT, p); }
EXPORT_SYMBOL(drval_dms_sensor_node_unregister);
int drval_check_dfm_support(void) { return drval_slot_read(&FAULT(F_STRUCT_INIT)) != NULL; }
EXPORT_SYMBOL(drval_check_dfm_support);
int drval_check_ras_dms_support(void) { return drval_slot_read(&FAULT(F_REG_DEV)) != NULL; }
EXPORT_SYMBOL(drval_check_ras_dms_support);

// ---------------------------------------------------------------- virtual device
int drval_devdrv_query_process_host_pid(u32 pid, void *a, void *b, void *c, void *d)
{
    DRVAL_CALL(g_pfn_sys_query_process_host_pid, int (*)(u32, void *, void *, void *, void *), DRVAL_ABSENT, pid, a,
               b, c, d);
}
EXPORT_SYMBOL(drval_devdrv_query_process_host_pid);
int drval_container_logical_id_to_physical_id(u32 logical_id, void *a, void *b)
{
    DRVAL_CALL(g_pfn_sys_drv_logical_id_to_physical_id, fn_u32_ptr_ptr, DRVAL_ABSENT, logical_id, a, b);
}
EXPORT_SYMBOL(drval_container_logical_id_to_physical_id);
int drval_eskarn_register_client(void *client) { DRVAL_CALL(g_pfn_eskarn_register_client_func, fn_ptr, DRVAL_ABSENT, client); }
EXPORT_SYMBOL(drval_eskarn_register_client);
int drval_eskarn_unregister_client(void *client)
{
    DRVAL_CALL(g_pfn_eskarn_unregister_client_func, fn_ptr, DRVAL_ABSENT, client);
}
EXPORT_SYMBOL(drval_eskarn_unregister_client);
int drval_eskarn_get_pfvf_id_by_devid(u32 dev_id, void *a, void *b)
{
    DRVAL_CALL(g_pfn_eskarn_get_pfvf_id_by_devid, fn_u32_ptr_ptr, DRVAL_ABSENT, dev_id, a, b);
}
EXPORT_SYMBOL(drval_eskarn_get_pfvf_id_by_devid);
int ckfn_drval_devdrv_query_process_host_pid(void) { return drval_slot_read(&g_pfn_sys_query_process_host_pid) != NULL; }
EXPORT_SYMBOL(ckfn_drval_devdrv_query_process_host_pid);
int ckfn_drval_container_logical_id_to_physical_id(void)
{
    return drval_slot_read(&g_pfn_sys_drv_logical_id_to_physical_id) != NULL;
}
EXPORT_SYMBOL(ckfn_drval_container_logical_id_to_physical_id);
int ckfn_drval_eskarn_register_client(void) { return drval_slot_read(&g_pfn_eskarn_register_client_func) != NULL; }
EXPORT_SYMBOL(ckfn_drval_eskarn_register_client);
int ckfn_drval_eskarn_unregister_client(void) { return drval_slot_read(&g_pfn_eskarn_unregister_client_func) != NULL; }
EXPORT_SYMBOL(ckfn_drval_eskarn_unregister_client);
int ckfn_drval_eskarn_get_pfvf_id_by_devid(void) { return drval_slot_read(&g_pfn_eskarn_get_pfvf_id_by_devid) != NULL; }
EXPORT_SYMBOL(ckfn_drval_eskarn_get_pfvf_id_by_devid);

// ---------------------------------------------------------------- platform
int drval_get_pg_info(u32 dev_id, void *req_holder, u64 *core_map)
{
    void *p = drval_slot_read(&g_get_pg_info_func);
    if (!p)
        return DRVAL_ABSENT;
    if (!req_holder || !*(void **)req_holder)
        return -1;
    u64 req = **(u64 **)req_holder;
    return ((int (*)(u32, u64, u64 *))p)(dev_id, req, core_map);
}
EXPORT_SYMBOL(drval_get_pg_info);
int drval_check_pg_info_support(void) { return drval_slot_read(&g_get_pg_info_func) != NULL; }
EXPORT_SYMBOL(drval_check_pg_info_support);
int drval_devdrv_get_devinfo(u32 dev_id, void *info) { DRVAL_CALL(g_get_devinfo_func, fn_u32_ptr, DRVAL_ABSENT, dev_id, info); }
EXPORT_SYMBOL(drval_devdrv_get_devinfo);
u32 drval_get_soc_type(void)
{
    u32 type = DRVAL_SOC_TYPE_UNKNOWN;
    void *p = drval_bind_late(&get_soc_type_func, S_SOC);
    if (!p)
        return DRVAL_SOC_TYPE_UNKNOWN;
    if (((int (*)(u32, u32 *))p)(0, &type) != 0)
        return DRVAL_SOC_TYPE_UNKNOWN;
    return type;
}
EXPORT_SYMBOL(drval_get_soc_type);
int drval_numa_get_nid(u32 dev_id, u32 *nids, u32 ignored)
{
    (void)ignored;
    int n = dbl_get_ai_nid(dev_id, nids, 64);
    return n >= 1 && n <= 64 ? n : -1;
}
EXPORT_SYMBOL(drval_numa_get_nid);

// ---------------------------------------------------------------- black box
int drval_bbox_register_module(void *ops, void *result)
{
    return bbox_register_module((const struct bbox_module_ops *)ops, (struct bbox_module_result *)result);
}
EXPORT_SYMBOL(drval_bbox_register_module);
int drval_bbox_unregister_module(u32 module_id) { return bbox_unregister_module((u8)(module_id & 0xFF)); }
EXPORT_SYMBOL(drval_bbox_unregister_module);
int drval_bbox_register_exception(void *exception) { return bbox_register_exception(exception); }
EXPORT_SYMBOL(drval_bbox_register_exception);
int drval_bbox_unregister_exception(u32 exception_id) { return bbox_unregister_exception(exception_id); }
EXPORT_SYMBOL(drval_bbox_unregister_exception);
int drval_bbox_exception_report(void *report) { return bbox_exception_report(report); }
EXPORT_SYMBOL(drval_bbox_exception_report);

// ---------------------------------------------------------------- statistics
// Forwards to weakly linked providers; 0 when none is linked.
#define DRVAL_PFSTAT2(name)                                                                      \
    extern int name##_func(void *a, void *b) __attribute__((weak, visibility("default")));      \
    int name(void *a, void *b) { return name##_func ? name##_func(a, b) : 0; }                   \
    EXPORT_SYMBOL(name)
#define DRVAL_PFSTAT1(name)                                                                      \
    extern int name##_func(void *a) __attribute__((weak, visibility("default")));               \
    int name(void *a) { return name##_func ? name##_func(a) : 0; }                               \
    EXPORT_SYMBOL(name)
#define DRVAL_PFSTAT3(name)                                                                      \
    extern int name##_func(void *a, u32 b, void *c) __attribute__((weak, visibility("default"))); \
    int name(void *a, u32 b, void *c) { return name##_func ? name##_func(a, b, c) : 0; }         \
    EXPORT_SYMBOL(name)
DRVAL_PFSTAT2(drval_pfstat_create_errno);
DRVAL_PFSTAT2(drval_pfstat_create_latency);
DRVAL_PFSTAT2(drval_pfstat_create_dot);
DRVAL_PFSTAT2(drval_pfstat_create_collection);
DRVAL_PFSTAT2(drval_pfstat_create_per);
DRVAL_PFSTAT2(drval_pfstat_dump_collection);
DRVAL_PFSTAT1(drval_pfstat_delete_errno);
DRVAL_PFSTAT1(drval_pfstat_delete_latency);
DRVAL_PFSTAT1(drval_pfstat_delete_dot);
DRVAL_PFSTAT1(drval_pfstat_delete_collection);
DRVAL_PFSTAT1(drval_pfstat_delete_per);
DRVAL_PFSTAT3(drval_pfstat_update_errno_item);
DRVAL_PFSTAT3(drval_pfstat_get_errno_item);
DRVAL_PFSTAT3(drval_pfstat_update_latency_item);
DRVAL_PFSTAT3(drval_pfstat_get_latency_item);
DRVAL_PFSTAT3(drval_pfstat_get_dot);
DRVAL_PFSTAT3(drval_pfstat_update_per_item);
DRVAL_PFSTAT3(drval_pfstat_get_per);
extern int drval_pfstat_inc_dot_func(void *a, u32 b) __attribute__((weak, visibility("default")));
int drval_pfstat_inc_dot(void *a, u32 b) { return drval_pfstat_inc_dot_func ? drval_pfstat_inc_dot_func(a, b) : 0; }
EXPORT_SYMBOL(drval_pfstat_inc_dot);

// ---------------------------------------------------------------- load and unload
int drval_mem_init(void)
{
    drval_bind(&g_pfn_sys_mem_check_attribute, "hal_kernel_svm_check_mem_attribute");
    return 0;
}
void drval_mem_deinit(void) { drval_unbind(&g_pfn_sys_mem_check_attribute, "hal_kernel_svm_check_mem_attribute"); }
int drval_platform_info_init(void)
{
    drval_bind(&g_get_pg_info_func, "sec_read_pg_info");
    drval_bind(&g_get_devinfo_func, "devdrv_get_devinfo");
    drval_bind(&get_soc_type_func, S_SOC);
    return 0;
}
void drval_platform_info_deinit(void)
{
    drval_unbind(&get_soc_type_func, S_SOC);
    drval_unbind(&g_get_devinfo_func, "devdrv_get_devinfo");
    drval_unbind(&g_get_pg_info_func, "sec_read_pg_info");
}
int drval_eskarn_init(void)
{
    drval_bind(&g_pfn_sys_query_process_host_pid, "devdrv_query_process_host_pid");
    drval_bind(&g_pfn_sys_drv_logical_id_to_physical_id, "devdrv_manager_container_logical_id_to_physical_id");
    drval_bind(&g_pfn_eskarn_register_client_func, "eskarn_register_client");
    drval_bind(&g_pfn_eskarn_unregister_client_func, "eskarn_unregister_client");
    drval_bind(&g_pfn_eskarn_get_pfvf_id_by_devid, "eskarn_get_pfvf_id_by_devid");
    return 0;
}
void drval_eskarn_deinit(void)
{
    drval_unbind(&g_pfn_eskarn_get_pfvf_id_by_devid, "eskarn_get_pfvf_id_by_devid");
    drval_unbind(&g_pfn_eskarn_unregister_client_func, "eskarn_unregister_client");
    drval_unbind(&g_pfn_eskarn_register_client_func, "eskarn_register_client");
    drval_unbind(&g_pfn_sys_drv_logical_id_to_physical_id, "devdrv_manager_container_logical_id_to_physical_id");
    drval_unbind(&g_pfn_sys_query_process_host_pid, "devdrv_query_process_host_pid");
}
int drval_fault_report_init(void)
{
    for (int i = 0; i < DRVAL_FAULT_SLOTS; i++)
        drval_bind(&g_drval_fault_report_func[i], drval_fault_names[i]);
    return 0;
}
void drval_fault_report_deinit(void)
{
    for (int i = DRVAL_FAULT_SLOTS - 1; i >= 0; i--)
        drval_unbind(&g_drval_fault_report_func[i], drval_fault_names[i]);
}
int drval_dynamic_power_ctrl_init(void)
{
    drval_bind(&g_pfn_hal_kernel_send_ipc_to_lp_async, "hal_kernel_send_ipc_to_lp_async");
    drval_bind(&g_pfn_lpm_freqscaling_handle, S_LPM_HANDLE);
    drval_bind(&g_pfn_lpm_freqscaling_get_curr_freq_gear, S_LPM_GEAR);
    drval_bind(&g_pfn_lpm_freqscaling_register_notify, S_LPM_REG);
    drval_bind(&g_pfn_lpm_freqscaling_unregister_notify, S_LPM_UNREG);
    return 0;
}
void drval_dynamic_power_ctrl_deinit(void)
{
    drval_unbind(&g_pfn_lpm_freqscaling_unregister_notify, S_LPM_UNREG);
    drval_unbind(&g_pfn_lpm_freqscaling_register_notify, S_LPM_REG);
    drval_unbind(&g_pfn_lpm_freqscaling_get_curr_freq_gear, S_LPM_GEAR);
    drval_unbind(&g_pfn_lpm_freqscaling_handle, S_LPM_HANDLE);
    drval_unbind(&g_pfn_hal_kernel_send_ipc_to_lp_async, "hal_kernel_send_ipc_to_lp_async");
}
int drval_pfstat_init(void) { return 0; }
void drval_pfstat_deinit(void) {}
int drval_qos_init(void)
{
    for (int i = 0; i < 2; i++)
        drval_bind(&g_drval_qos_func[i], drval_qos_names[i]);
    return 0;
}
void drval_qos_deinit(void)
{
    for (int i = 1; i >= 0; i--)
        drval_unbind(&g_drval_qos_func[i], drval_qos_names[i]);
}

int drval_module_init(void)
{
    drval_mem_init();
    drval_platform_info_init();
    drval_eskarn_init();
    drval_fault_report_init();
    drval_dynamic_power_ctrl_init();
    drval_pfstat_init();
    drval_qos_init();
    return 0;
}
void drval_module_exit(void)
{
    drval_qos_deinit();
    drval_pfstat_deinit();
    drval_dynamic_power_ctrl_deinit();
    drval_fault_report_deinit();
    drval_eskarn_deinit();
    drval_platform_info_deinit();
    drval_mem_deinit();
}
module_init(drval_module_init);
module_exit(drval_module_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("driver abstraction of the media modules");
