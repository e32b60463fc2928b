#pragma once
// What the parts of the media common services module share among
// themselves: log gates, the frame's state and the set-up and tear-down
// functions each load step calls.
#include <linux/time64.h>

#include "kaspind.h"
#include "osal.h"
#include "ulvaris.h"

// Most lines are gated by the system module's level under "[Sys]", the
// black-box lines by module 0 under "[bbox]".
#define COMM_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_SYS, "Sys", fmt, ##__VA_ARGS__)
#define BBOX_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_CMPI, "bbox", fmt, ##__VA_ARGS__)

// ---------------------------------------------------------------- frame
// The export lock shared by the registration tables (dump callbacks, VF
// callbacks); a sleeping mutex, live from load step 6 to the unload.
extern osal_mutex_t g_dvpp_comm_export_func_mutex;


// The system module's export table (null while it is not registered).
static inline void **dvpp_sys_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_SYS); }
// The chip type from the system module; -1 when its table or slot is
// missing.
int dvpp_get_chip_type(u32 *chip_type);

// Milliseconds of a seconds-and-nanoseconds or seconds-and-microseconds
// reading, each division truncating.
static inline u64 dvpp_ms_of_ts(s64 sec, long nsec) { return (u64)sec * 1000 + (u64)nsec / 1000000; }
static inline u64 dvpp_ms_of_tv(u64 sec, u64 usec) { return (sec * 1000000 + usec) / 1000; }

// ---------------------------------------------------------------- hardware description
int dvpp_common_device_info_init(void);
void dvpp_common_device_info_deinit(void);
int dvpp_module_cpu_mask_init(void);
void dvpp_module_cpu_mask_uninit(void);

// ---------------------------------------------------------------- black box
int dvpp_black_box_init(void);
void dvpp_black_box_deinit(void);

// ---------------------------------------------------------------- VF compute sharing
void load_vmng_func(void);
void unload_vmng_func(void);
int dvpp_calc_dev_id_to_pf_vf_id(u32 dev_id, u32 vf_id, u32 *pf_id_out, u32 *vf_id_out);

// ---------------------------------------------------------------- JPEG sub-controller power
int jpegd_subctrl_init_clk_spinlock(void);
int jpege_subctrl_init_clk_spinlock(void);
void jpegd_subctrl_destory_clk_spinlock(void);
void jpege_subctrl_destory_clk_spinlock(void);
int jpeg_subsys_init(void);
void jpeg_subsys_exit(void);
int jpege_hal_subctrl_power_up(struct dvpp_module_info *entry, u32 index);
int jpege_hal_subctrl_power_down(struct dvpp_module_info *entry, u32 index);
int jpegd_hal_subctrl_power_up(u32 index);
int jpegd_hal_subctrl_power_down(u32 index);

// ---------------------------------------------------------------- statistics hooks
int load_dvpp_pfstat_func(void);
void unload_dvpp_pfstat_func(void);

// ---------------------------------------------------------------- fault handlers
int dvpp_comm_register_icm(void);
void dvpp_comm_unregister_icm(void);

// ---------------------------------------------------------------- engine reports
int dvpp_performance_init(void);
void dvpp_performance_deinit(void);

// ---------------------------------------------------------------- DDR vote
void load_ddr_adjust_freq_func(void);
void unload_ddr_adjust_freq_func(void);

// ---------------------------------------------------------------- device-management commands
void dms_dvpp_init(void);
void dms_dvpp_exit(void);

// ---------------------------------------------------------------- safety faults
int dvpp_register_safetyfault_mgr(void);
void dvpp_unregister_safetyfault_mgr(void);

// ---------------------------------------------------------------- profiling
int dvpp_comm_profiling_init(void);
void dvpp_comm_profiling_exit(void);

// ---------------------------------------------------------------- device information
void dvpp_comm_set_fastboot_mode(u32 mode);
// From the description's "vpc-in-zqvcore" (absent: 0).
void dvpp_comm_set_vpc_in_zqvcore(u32 on);
int device_info_set_dev_num(u32 num);
u32 device_info_get_dev_num(void);
struct dvpp_subsys_info *device_subsys_info_get_by_type(struct dvpp_device_info *info, u32 type);
int device_module_num_check(const struct dvpp_subsys_info *table);
int device_module_info_init(struct dvpp_module_info *entry);
struct dvpp_module_info *device_get_vpu_subctl(struct dvpp_device_info *info, u32 chip_id, u32 subsys_id);
struct dvpp_module_info *device_get_vpu_sche(struct dvpp_device_info *info, u32 chip_id, u32 subsys_id,
                                             u32 scheduler_id);
struct dvpp_module_info *device_get_vpc(struct dvpp_device_info *info, u32 chip_id, u32 subsys_id,
                                        u32 idx_in_subsys, u32 type);

struct platform_device;
struct device;
struct device_node;
// Device-tree copy of the record: the whole parse, its release.
int dts_probe(struct platform_device *pdev);
void sys_dts_remove(void);
struct dvpp_device_info *dts_get_device_info(void);
// ACPI copy: one device per probe, its release.
int acpi_probe(struct platform_device *pdev);
void acpi_remove(void);
struct dvpp_device_info *acpi_get_device_info(void);

// ---------------------------------------------------------------- media SMMU
int smmu_init(struct dvpp_module_info *entry, struct platform_device *pdev, u32 index, struct device_node *node);
int smmu_init_acpi(struct dvpp_module_info *entry, struct device *dev, u32 index);
void set_smmu_num(u32 num);
void smmu_exit(void);
void smmu_shutdown(void);
// Device-tree parse pieces.
int dts_module_parse(struct platform_device *pdev, u32 chip_id, u32 subsys_id, struct device_node *node);
int dts_reg_parse(struct device_node *node, struct dvpp_module_info *entry, u32 count);
u64 *dts_get_stars_addr(u32 chip_id, u32 kind);
u64 get_hwirq(u32 irq);
void dts_device_info_release(void);

// ---------------------------------------------------------------- CPU masks
int dts_irq_cpumask_bind(u32 type);
int dvpp_parse_dts_cpu_mask(unsigned long *bitmap, const char *hint, const char *engine, const char *prop,
                            u32 offset);
int dvpp_parse_dts_cpu_index(u32 *out, const char *hint, const char *engine, const char *prop);
int dvpp_set_vdec_thread_cpu_mask(struct dvpp_device_info *info, u32 dev);
int dvpp_set_venc_thread_cpu_mask(struct dvpp_device_info *info, u32 dev);
int dvpp_set_vpc_thread_cpu_mask(struct dvpp_device_info *info, u32 dev);
int dvpp_set_vdec_timer_cpu_mask(struct dvpp_device_info *info);
int dvpp_set_venc_timer_cpu_mask(struct dvpp_device_info *info);
int dvpp_set_vpc_timer_cpu_mask(struct dvpp_device_info *info);
int smmu_hal_init(struct dvpp_module_info *entry);
void smmu_dev_exit(u32 index);
int smmu_bind_dvpp(struct dvpp_smmu_bind_info *info, u32 dev_id, struct dvpp_kiova *kiova);

// ---------------------------------------------------------------- user-memory check
int dvpp_check_svm_mem_by_type(u64 address, u64 size, u32 kind);
