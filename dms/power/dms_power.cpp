// Hot reset and power: row 2 of the sub-module table and the hot-reset
// task's stop.
#include "../core/dms_init.h"

int dms_power_init(void) { return 0; }
void dms_power_exit(void) {}
void dms_hotreset_task_exit(void) {}
