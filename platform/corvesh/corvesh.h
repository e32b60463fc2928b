#pragma once
// Run-environment queries of the calling task.
#include <linux/types.h>

#define DBL_RUN_ENV_PHY 0xAAA
#define DBL_RUN_ENV_NORMAL_DOCKER 0xBBB
#define DBL_RUN_ENV_ADMIN_DOCKER 0xCCC
#define DBL_RUN_ENV_VM 0xDDD

u32 dbl_get_deployment_mode(void);
u32 dbl_get_run_env(void);
bool dbl_current_is_admin(void);
bool run_in_normal_docker(void);
bool run_in_docker(void);
bool run_in_virtual_mach(void);
u32 dbl_get_rc_ep_mode(void);
int dbl_set_rc_ep_mode(u32 mode);
