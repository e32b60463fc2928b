// The daemon's fixed delays. HALVRIN_DELAY_DIVISOR (1 in the deliverable)
// shortens every one of them in the test build of the program.
#include "halvrin.h"

#ifndef HALVRIN_DELAY_DIVISOR
#define HALVRIN_DELAY_DIVISOR 1
#endif

namespace {
constexpr unsigned Scaled(unsigned ms)
{
    return ms / HALVRIN_DELAY_DIVISOR > 0 ? ms / HALVRIN_DELAY_DIVISOR : 1;
}
} // namespace

const HalvrinDelays &Delays()
{
    static const HalvrinDelays delays{Scaled(1000),  Scaled(100),     Scaled(100),    90,
                                      Scaled(10000), Scaled(60000), Scaled(3600000), Scaled(100),
                                      Scaled(600),   Scaled(500),   Scaled(1000),    Scaled(500),
                                      Scaled(1000)};
    return delays;
}
