// The power-failure status and the limited core number, as the media
// common module's engine reports read them.
#include "kaspind_perf.h"
#include "quorlin_internal.h"

static void vpc_status_cb(u8 *status) { vpc_hal_get_status(status); }
static u32 vpc_limited_cb(void) { return g_vpc_limited_num; }

void vpc_register_reports(void)
{
    dvpp_comm_regist_get_status_func(DVPP_ENGINE_VPC, vpc_status_cb);
    dvpp_comm_regist_get_limited_core_num_func(DVPP_ENGINE_VPC, vpc_limited_cb);
}

void vpc_unregister_reports(void)
{
    dvpp_comm_unregist_get_status_func(DVPP_ENGINE_VPC);
    dvpp_comm_unregist_get_limited_core_num_func(DVPP_ENGINE_VPC);
}
