// The clock of the program's memory check: the system's monotonic clock in
// the deliverable, a clock the process tests drive in carvoth_testclock.
#ifndef CARVOTH_PROGRAM_CLOCK_H
#define CARVOTH_PROGRAM_CLOCK_H

namespace Felkirn {
void InstallProgramClock();
} // namespace Felkirn

#endif
