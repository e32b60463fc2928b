#pragma once
// A test module playing the VPC channel module (id 7) and the VPC hardware
// module (id 63) for the decoder until those modules exist: module 7's
// slots 0 (create a post-processing channel for a decoder channel) and 2
// (destroy it) record their calls and keep the set of live channels.
#include <linux/types.h>

// The calls so far, "create:<chn>:<mode>:<dev>" and "destroy:<chn>" words
// separated by blanks, and a clear.
const char *mtest_vpc_log(void);
void mtest_vpc_log_clear(void);
// Channels created and not destroyed.
int mtest_vpc_live(void);
// Slots 6 and 7 keep each live channel's colour-conversion record (set,
// get), every set logged as "csc:<chn>:<mode>".
// The next `count` calls of slot `slot` (0, 2, 6 or 7) answer `err`.
void mtest_vpc_fail(int slot, int err, int count);
// Unregisters module 7 (and 63 with `both`): a decoder then finds them
// missing.
void mtest_vpc_unregister(bool both);

extern int g_is_depend_vpc;
