#pragma once
// A test module standing in for the outside services the system module
// reaches by name through the driver abstraction: the security module's
// partial-good core map (`sec_read_pg_info`) and the device manager's
// device information (`devdrv_get_devinfo`). Load it before the driver
// abstraction so that its load-time bindings find them.
#include <linux/types.h>

// The answer of sec_read_pg_info: its result and the map it writes.
void mtest_pg_set(int ret, u64 core_map);
// Calls so far and the request word of the last one.
u32 mtest_pg_calls(void);
u64 mtest_pg_last_request(void);

// The fields of device `dev`'s information record (offsets 92, 96, 104,
// 108, 124), or a failure result for it.
void mtest_devinfo_set(u32 dev, u32 ctrl_cpus, u32 alt_bitmap, u32 ts_cpus, u32 ai_cpus, u32 ai_bitmap);
void mtest_devinfo_fail(u32 dev, int ret);
