// Set-up and tear-down of the services whose code has not landed yet: the
// black box, VF compute sharing, JPEG sub-controller power, statistics
// hooks, fault handlers, engine reports, the DDR vote, device-management
// commands, safety faults and profiling. Each succeeds and does nothing;
// each is replaced when the code of its service lands.
#include "kaspind_internal.h"

int dvpp_black_box_init(void) { return 0; }
void dvpp_black_box_deinit(void) {}

void load_vmng_func(void) {}
void unload_vmng_func(void) {}
int dvpp_calc_dev_id_to_pf_vf_id(u32 dev_id, u32 vf_id, u32 *pf_id_out, u32 *vf_id_out)
{
    (void)vf_id;
    if (!pf_id_out || !vf_id_out)
        return -1;
    *pf_id_out = dev_id;
    *vf_id_out = 0;
    return 0;
}

int jpegd_subctrl_init_clk_spinlock(void) { return 0; }
int jpege_subctrl_init_clk_spinlock(void) { return 0; }
void jpegd_subctrl_destory_clk_spinlock(void) {}
void jpege_subctrl_destory_clk_spinlock(void) {}
int jpeg_subsys_init(void) { return 0; }
void jpeg_subsys_exit(void) {}
int jpege_hal_subctrl_power_up(struct dvpp_module_info *entry, u32 index)
{
    (void)index;
    return entry ? 0 : -1;
}
int jpege_hal_subctrl_power_down(struct dvpp_module_info *entry, u32 index)
{
    (void)index;
    return entry ? 0 : -1;
}
int jpegd_hal_subctrl_power_up(u32 index)
{
    (void)index;
    return 0;
}
int jpegd_hal_subctrl_power_down(u32 index)
{
    (void)index;
    return 0;
}

int load_dvpp_pfstat_func(void) { return 0; }
void unload_dvpp_pfstat_func(void) {}

int dvpp_comm_register_icm(void) { return 0; }
void dvpp_comm_unregister_icm(void) {}

int dvpp_performance_init(void) { return 0; }
void dvpp_performance_deinit(void) {}

void load_ddr_adjust_freq_func(void) {}
void unload_ddr_adjust_freq_func(void) {}

void dms_dvpp_init(void) {}
void dms_dvpp_exit(void) {}

int dvpp_register_safetyfault_mgr(void) { return 0; }
void dvpp_unregister_safetyfault_mgr(void) {}

int dvpp_comm_profiling_init(void) { return 0; }
void dvpp_comm_profiling_exit(void) {}
