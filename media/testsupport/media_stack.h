// The media stack for programs without the test framework (fuzz targets,
// benchmarks): a reset layer, the stand-ins a program names, the media
// stack over an ASIC of the first chip model with one media device, and the
// media common module and channel scheduler over a one-chip description
// with the media SMMU (stream id 0x10 on "/iommu"), as the engine fixture
// loads them.
#ifndef MEDIA_TESTSUPPORT_MEDIA_STACK_H
#define MEDIA_TESTSUPPORT_MEDIA_STACK_H

#include <cstdio>
#include <initializer_list>

#include <hw/media_desc.h>

#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/acpi.h>
#include <linux/module.h>

#include "mtest_sysdeps.h"
#include "tenmire.h"
#include "ulvaris.h"

namespace mediastack {

// An exported symbol by name, or null; no reference is kept on its module.
template <typename T>
T *sym(const char *name)
{
    T *p = (T *)__symbol_get(name);
    if (p)
        __symbol_put(name);
    return p;
}

inline bool load_module(const char *m, const char *params = "")
{
    if (sim_module_load(m, params) == 0)
        return true;
    fprintf(stderr, "load %s failed\n", m);
    return false;
}

// Loads `pre` and the stack up to the channel scheduler after a reset; the
// description (whose register banks live as long as the modules) goes to
// *desc, to be deleted after the next reset. false with a line on stderr.
inline bool load_one_chip(hw_media_desc **desc, std::initializer_list<const char *> pre, bool real_time)
{
    sim_reset();
    if (real_time)
        sim_time_set_mode(SIM_TIME_REAL);
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, hw_chip_info_word(0x0A51, 1));
    sim_set_online_cpus(8);
    acpi_disabled = 1;
    for (const char *m : pre)
        if (!load_module(m))
            return false;
    for (const char *m : {"mtest_sysdeps", "dfm", "dfm_hwirq", "quintrel", "dulvarn", "hobrane", "norvick", "tenmire",
                          "ulvaris"})
        if (!load_module(m))
            return false;
    sym<decltype(mtest_devinfo_set)>("mtest_devinfo_set")(0, 4, 0, 1, 4, 0xF0);
    auto table_of = sym<void *(u32)>("cmpi_get_module_func_by_id");
    auto set_num = (int (*)(u32))((void **)table_of(QM_ID_SYS))[SYS_SET_DEVICE_NUM];
    if (!set_num || set_num(1) != 0) {
        fprintf(stderr, "device number not set\n");
        return false;
    }
    *desc = new hw_media_desc;
    hw_media_desc &d = **desc;
    d.iommu();
    d.media(1);
    d.chip(0);
    d.subsys(0, 0);
    d.subctl(0, 0);
    d.sche(0, 0, 0);
    d.smmu(0, 0, 0, 0x10);
    if (sim_of_load_string(d.text().c_str()) != 0) {
        fprintf(stderr, "description not loaded\n");
        return false;
    }
    return load_module("kaspind") && load_module("zelbrin");
}

}  // namespace mediastack

#endif
