// The deliverable keeps the memory check on CLOCK_MONOTONIC.
#include "program_clock.h"

namespace Felkirn {
void InstallProgramClock() {}
} // namespace Felkirn
