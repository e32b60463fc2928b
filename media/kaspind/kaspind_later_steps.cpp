// Set-up and tear-down of the services whose code has not landed yet: VF
// compute sharing and profiling. Each succeeds and does nothing; each is
// replaced when the code of its service lands.
#include "kaspind_internal.h"

int dvpp_comm_profiling_init(void) { return 0; }
void dvpp_comm_profiling_exit(void) {}
