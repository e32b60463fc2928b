#pragma once
#include <linux/types.h>

// In virtual time a sleep moves the model's clock forward by itself (and
// fires what falls due); in real time it sleeps.
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void ssleep(unsigned int seconds);
void usleep_range(unsigned long min, unsigned long max);
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
