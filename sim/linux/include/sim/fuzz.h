#pragma once
// Start-up shared by the libFuzzer programs that drive kernel modules through
// the layer.
#include <cstdlib>
#include <thread>

#include <sim/kernel.h>

// The newest lines of the captured log a fuzz program keeps: enough for a
// harness that looks at what one input printed, bounded over millions.
constexpr size_t kSimFuzzLogLines = 16384;

// Runs `load` once, from LLVMFuzzerInitialize; a program whose set-up fails
// aborts, as a target that reaches nothing must not pass. The captured log
// keeps only its newest kSimFuzzLogLines lines from here on. `unload` runs at
// exit, before the leak check, on a thread of its own: the exiting thread's
// thread-local lock records are gone by the time exit handlers run.
inline void sim_fuzz_start(bool (*load)(), void (*unload)() = sim_reset)
{
    static void (*s_unload)();
    s_unload = unload;
    sim_printk_keep(kSimFuzzLogLines);
    if (!load())
        abort();
    atexit([] { std::thread(s_unload).join(); });
}
