// Plays the module frame around the black box: the export lock exists
// while this module is loaded, and the test runs the black box's set-up and
// teardown through the two exports below.
#include <linux/module.h>

#include "kaspind_bbox.h"
#include "kaspind_services.h"

osal_mutex_t g_dvpp_comm_export_func_mutex;

int kaspind_bbox_tmod_init(void) { return dvpp_black_box_init(); }
EXPORT_SYMBOL(kaspind_bbox_tmod_init);
void kaspind_bbox_tmod_deinit(void) { dvpp_black_box_deinit(); }
EXPORT_SYMBOL(kaspind_bbox_tmod_deinit);

static int __init kaspind_bbox_tmod_load(void) { return osal_mutex_init(&g_dvpp_comm_export_func_mutex); }
static void __exit kaspind_bbox_tmod_unload(void) { osal_mutex_destroy(&g_dvpp_comm_export_func_mutex); }
module_init(kaspind_bbox_tmod_load);
module_exit(kaspind_bbox_tmod_unload);
MODULE_LICENSE("GPL");
