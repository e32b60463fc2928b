// Oscillator frequency calibration: row 4 of the sub-module table.
#include "../core/dms_init.h"

int osc_freq_init(void) { return 0; }
void osc_freq_exit(void) {}
