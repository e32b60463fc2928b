// The stack the hardware module's libFuzzer targets drive: the media base
// modules, a description where the picture processor belongs to the other
// processor complex (so the module touches no hardware), then the media
// common module, the channel scheduler and the module itself.
#ifndef MEDIA_QUORLIN_FUZZ_QUORLIN_FUZZ_STACK_H
#define MEDIA_QUORLIN_FUZZ_QUORLIN_FUZZ_STACK_H

#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/acpi.h>
#include <linux/module.h>

// A fresh kernel with the stack loaded as chip type 0: false when a step fails.
inline bool quorlin_fuzz_load_stack()
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, hw_chip_info_word(0x0A51, 1));
    for (const char *m : {"mtest_sysdeps", "quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris"})
        if (sim_module_load(m) != 0)
            return false;
    acpi_disabled = 1;
    if (sim_of_load_string("/dvpp\n    compatible = \"qmdvpp,qlom-dvpp\"\n    chip-num = <1>\n"
                           "    vpc-in-zqvcore = <1>\n") != 0)
        return false;
    for (const char *m : {"kaspind", "zelbrin", "quorlin"})
        if (sim_module_load(m) != 0)
            return false;
    return true;
}

// The exported function `name`, or null.
template <typename F> F quorlin_fuzz_sym(const char *name)
{
    F f = reinterpret_cast<F>(__symbol_get(name));
    if (f)
        __symbol_put(name);
    return f;
}

#endif
