// Test build: the memory check's clock is the decimal millisecond count in
// "/run/carvoth/clock_ms" under the file-system root (0 while it is missing
// or unreadable), so a test moves time on by rewriting the file.
#include "carvoth.h"
#include "felkirn_log.h"
#include "program_clock.h"

#include <fstream>

namespace Felkirn {
namespace {

uint64_t FileClockMs()
{
    std::ifstream in(RootPath("/run/carvoth/clock_ms"));
    uint64_t ms = 0;
    if (!(in >> ms)) {
        return 0;
    }
    return ms;
}

} // namespace

void InstallProgramClock() { SetMonotonicClock(FileClockMs); }

} // namespace Felkirn
