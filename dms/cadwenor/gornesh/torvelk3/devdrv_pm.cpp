// Power-management registrations of outside modules.
#include "devdrv_manager.h"

void devdrv_manager_pm_list_free(void) {}
