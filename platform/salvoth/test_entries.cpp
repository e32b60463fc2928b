// The module as tests and fuzz programs load it (salvoth_entries): the
// memory-failure entry, the multi-bit record entry and the DDR address
// translation exported, so a test
// reaches them without the remote processor or a board listing fault node
// types, and the two DDR node types taken from the fault collector, so the
// record intake runs.
#include <linux/export.h>

#include "salvoth.h"

static const u32 g_test_fpdc_types[] = {111, 112};
const u32 *const g_safety_ras_fpdc_type = g_test_fpdc_types;
const u32 g_safety_ras_fpdc_size = ARRAY_SIZE(g_test_fpdc_types);

EXPORT_SYMBOL(memory_failure_handle);
EXPORT_SYMBOL(memory_multi_ecc_record);
EXPORT_SYMBOL(memory_ddr_translate);
