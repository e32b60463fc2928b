// The basic-information feature unit, started by the module entry itself.
#include "../core/dms_init.h"

int init_module_DMS_MODULE_BASIC_INFO(void) { return 0; }
int exit_module_DMS_MODULE_BASIC_INFO(void) { return 0; }
