#pragma once
// The virtual clock stand-in: the kernel symbol and the test's setter.
#include <linux/time64.h>

void ktime_get_virtual_ts64(struct timespec64 *ts);
void mtest_vclock_set(s64 sec, long nsec);
