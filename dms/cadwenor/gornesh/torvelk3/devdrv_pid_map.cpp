// The host-device process map and the release of a host process's
// records when it exits.
#include "devdrv_manager.h"
#include "devdrv_pid_map.h"

void devdrv_manager_process_hash_free(void) {}

void devdrv_manager_process_sign_release(pid_t pid) { devdrv_process_sign_remove((u32)pid); }
