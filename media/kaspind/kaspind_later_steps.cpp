// Set-up and tear-down of the services whose code has not landed yet: VF
// compute sharing and profiling. Each succeeds and does nothing; each is
// replaced when the code of its service lands.
#include "kaspind_internal.h"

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
