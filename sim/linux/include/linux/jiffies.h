#pragma once
#include <linux/types.h>

#define HZ 250
#define TICK_NSEC (1000000000L / HZ)
// The tick count at boot: 32-bit wrap-around shows five minutes later.
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
// The tick count of the layer's clock, read from the clock itself at every
// use (so it is never behind it): `jiffies` is a value, not a variable.
unsigned long __sim_jiffies(void);
#define jiffies (__sim_jiffies())
#define jiffies_64 jiffies
u64 get_jiffies_64(void);
unsigned long msecs_to_jiffies(unsigned int m);
unsigned long usecs_to_jiffies(unsigned int u);
unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
