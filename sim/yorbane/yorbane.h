#pragma once
// Unified device ids: a physical device id passes as it stands; a virtual
// or unified id stands for a physical device and a sub device, which a
// test lists in the stand-in's table.
#include <linux/types.h>

struct uda_mia_dev_para {
    u32 phy_devid;
    u32 sub_devid;
};

#define YORBANE_MAX_ENTRIES 64U

// True for a physical device id: one not listed in the table of unified ids.
bool uda_is_phy_dev(u32 udevid);
// 0 and the physical device behind a listed id; -EINVAL for a null output,
// -ENODEV for an id not listed, or an injected error.
int uda_udevid_to_mia_devid(u32 udevid, struct uda_mia_dev_para *para);

// Test control (exports reached by name).
// Lists udevid as standing for (phy_devid, sub_devid); -ENOSPC when full.
int yorbane_test_add(u32 udevid, u32 phy_devid, u32 sub_devid);
void yorbane_test_clear(void);
// The next `count` conversions fail with err.
void yorbane_test_fail(int err, int count);
