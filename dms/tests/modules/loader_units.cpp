// Feature units for the loader's tests, built into a second build of the
// host device manager: three stage-5 units (the third fails when the
// parameter says so), one of stage 3, a GPL-only one and one named for
// stage 10. Each call is logged so a test sees the order.
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/printk.h>

#include "dms_feature.h"

static int fail_third;
module_param(fail_third, int, 0);
MODULE_PARM_DESC(fail_third, "result of the third stage-5 unit's start (0: success)");

#define LOADER_UNIT(name, result)                                     \
    static int name##_init(void)                                      \
    {                                                                 \
        printk(KERN_INFO "loader unit: " #name "_init\n");            \
        return (result);                                              \
    }                                                                 \
    static void name##_uninit(void) { printk(KERN_INFO "loader unit: " #name "_uninit\n"); }

LOADER_UNIT(unit_a, 0)
LOADER_UNIT(unit_b, 0)
LOADER_UNIT(unit_c, fail_third)
LOADER_UNIT(early, 0)
LOADER_UNIT(ten, 0)
LOADER_UNIT(gpl, 0)

// Exported in an order other than the names' to show the table's order.
DMS_FEATURE_LOADER_STAGE(5, unit_c_init, unit_c_uninit);
DMS_FEATURE_LOADER_STAGE(5, unit_a_init, unit_a_uninit);
DMS_FEATURE_LOADER_STAGE(3, early_init, early_uninit);
DMS_FEATURE_LOADER_STAGE(5, unit_b_init, unit_b_uninit);
DMS_FEATURE_LOADER_STAGE(10, ten_init, ten_uninit);

int FEATURE_LOADER_STAGE_5_init_gpl_init(void);
int FEATURE_LOADER_STAGE_5_init_gpl_init(void) { return gpl_init(); }
EXPORT_SYMBOL_GPL(FEATURE_LOADER_STAGE_5_init_gpl_init);
void FEATURE_LOADER_STAGE_5_uninit_gpl_uninit(void);
void FEATURE_LOADER_STAGE_5_uninit_gpl_uninit(void) { gpl_uninit(); }
EXPORT_SYMBOL_GPL(FEATURE_LOADER_STAGE_5_uninit_gpl_uninit);
