// The host-device process map and the process signs.
#include "devdrv_manager.h"

void devdrv_manager_process_hash_free(void) {}
void devdrv_manager_process_sign_release(pid_t pid) { (void)pid; }
