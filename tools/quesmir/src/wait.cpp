// The tool's waits (5 s between progress polls, 1 s between poll passes, 10 s
// after a device asked to be left alone) all go through here; the length of
// one "second" is a build setting so that tests can run the real sequences
// quickly. So is the limit of one wait for an upgrade, in those seconds: a
// device that stays "upgrading" for ever must not hold the tool for ever.
#include "quesmir.h"

#include <errno.h>
#include <time.h>

#ifndef QUESMIR_WAIT_UNIT_US
#define QUESMIR_WAIT_UNIT_US 1000000ULL
#endif
#ifndef QUESMIR_UPGRADE_LIMIT_S
#define QUESMIR_UPGRADE_LIMIT_S 3600U
#endif

unsigned QuesmirUpgradeLimit(void) { return QUESMIR_UPGRADE_LIMIT_S; }

unsigned long long QuesmirClockUs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000ULL + (unsigned long long)ts.tv_nsec / 1000ULL;
}

bool QuesmirWaitExpired(unsigned long long startUs)
{
    return QuesmirClockUs() - startUs >= (unsigned long long)QuesmirUpgradeLimit() * (QUESMIR_WAIT_UNIT_US);
}

void QuesmirWait(unsigned seconds)
{
    unsigned long long us = (unsigned long long)seconds * (QUESMIR_WAIT_UNIT_US);
    struct timespec ts;
    ts.tv_sec = (time_t)(us / 1000000ULL);
    ts.tv_nsec = (long)((us % 1000000ULL) * 1000ULL);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
