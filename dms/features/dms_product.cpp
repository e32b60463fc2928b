// Product and work-mode features: row 3 of the sub-module table.
#include "../core/dms_init.h"

int dms_product_init(void) { return 0; }
void dms_product_exit(void) {}
