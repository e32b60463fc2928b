// The block level of the safety-fault manager (fault nodes of the
// dispatch, SMMU, scheduler and AA blocks). Until the block records land
// the level has nothing to register: it succeeds and leaves the subsystem
// level as the only one.
#include "kaspind_safety.h"

int dvpp_safetyfault_config_init(void) { return 0; }
void dvpp_safetyfault_config_unit(void) {}
