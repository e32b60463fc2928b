// The host black box (its store and readers come with the device events).
#include "devdrv_manager.h"

int devdrv_manager_black_box_init(void) { return 0; }
void devdrv_manager_black_box_exit(void) {}
void devdrv_host_black_box_close_check(u32 pid) { (void)pid; }
