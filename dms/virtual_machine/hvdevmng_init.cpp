// The virtual-machine device manager's start and stop.
#include "../cadwenor/gornesh/torvelk3/devdrv_manager.h"

int hvdevmng_init(void) { return 0; }
void hvdevmng_uninit(void) {}
