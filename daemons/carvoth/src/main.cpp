// carvoth: starts and supervises the device's application group through
// the group owner and watches the free memory of the OS-managed NUMA nodes.
#include "carvoth.h"
#include "carvoth_log.h"
#include "program_clock.h"

#include <trelmo/trelmo.h>

int main()
{
    Felkirn::InstallProgramClock();
    CARVOTH_INFO("start entry...");
    Felkirn::Carvoth launcher;
    if (launcher.Init() != 0) {
        launcher.Exit();
        DlogFlush();
        return 1;
    }
    launcher.Run();
    launcher.Exit();
    CARVOTH_RUN_INFO("carvoth exit.");
    DlogFlush();
    TrelmoCfgFinishServer();
    return 0;
}
