#pragma once
// Start-up shared by the libFuzzer programs that drive kernel modules through
// the layer.
#include <cstdlib>
#include <thread>

#include <sim/kernel.h>

// Runs `load` once, from LLVMFuzzerInitialize; a program whose set-up fails
// aborts, as a target that reaches nothing must not pass. `unload` runs at
// exit, before the leak check, on a thread of its own: the exiting thread's
// thread-local lock records are gone by the time exit handlers run.
inline void sim_fuzz_start(bool (*load)(), void (*unload)() = sim_reset)
{
    static void (*s_unload)();
    s_unload = unload;
    if (!load())
        abort();
    atexit([] { std::thread(s_unload).join(); });
}
