// Device events: the adaptation table handed to the framework.
#include "../../core/dms_init.h"

int dms_event_adapt_init(void) { return 0; }
void dms_event_adapt_exit(void) {}
