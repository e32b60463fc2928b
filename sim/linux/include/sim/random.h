#pragma once
// Test side of the layer's "/dev/random" (registered at every sim_reset):
// how its reads answer.
enum sim_random_mode {
    SIM_RANDOM_FAST,        // every read fills what it asks for
    SIM_RANDOM_SLOW,        // each read sleeps `arg` ms and gives at most 8 bytes
    SIM_RANDOM_EAGAIN,      // the next `arg` reads answer -EAGAIN, then fast
    SIM_RANDOM_RESTARTSYS,  // the next `arg` reads answer -ERESTARTSYS, then fast
    SIM_RANDOM_EMPTY,       // the next `arg` reads give 0 bytes, then fast
};
void sim_random_set_mode(enum sim_random_mode mode, unsigned arg);
// Reads made of the device since the last reset, failed ones included.
unsigned sim_random_reads(void);
