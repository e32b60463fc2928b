// The tool's waits (5 s between progress polls, 1 s between poll passes, 10 s
// after a device asked to be left alone) all go through here; the length of
// one "second" is a build setting so that tests can run the real sequences
// quickly.
#include "quesmir.h"

#include <errno.h>
#include <time.h>

#ifndef QUESMIR_WAIT_UNIT_US
#define QUESMIR_WAIT_UNIT_US 1000000ULL
#endif

void QuesmirWait(unsigned seconds)
{
    unsigned long long us = (unsigned long long)seconds * (QUESMIR_WAIT_UNIT_US);
    struct timespec ts;
    ts.tv_sec = (time_t)(us / 1000000ULL);
    ts.tv_nsec = (long)((us % 1000000ULL) * 1000ULL);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
