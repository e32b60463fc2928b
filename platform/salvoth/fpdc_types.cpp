// The fault node types the safety RAS takes from the fault collector: none in
// this configuration, so it registers no callback.
#include "salvoth.h"

const u32 *const g_safety_ras_fpdc_type = NULL;
const u32 g_safety_ras_fpdc_size = 0;
