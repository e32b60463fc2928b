// The decoder's stack for programs without the test framework (fuzz
// targets, benchmarks): the media stack with the media common module over
// a one-chip description and the media SMMU, the channel scheduler, the
// event scheduler, the firmware model reading through that SMMU, the VPC
// stand-in and the decoder, and a user process to act as.
#ifndef MEDIA_ISTROVA_TESTS_VDEC_STACK_H
#define MEDIA_ISTROVA_TESTS_VDEC_STACK_H

#include <cstdio>
#include <string>
#include <vector>

#include <hw/media_desc.h>

#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/acpi.h>
#include <linux/module.h>

#include "mtest_sysdeps.h"
#include "tarnwyn.h"
#include "tenmire.h"
#include "ulvaris.h"

namespace vdecstack {

template <typename T>
T *sym(const char *name)
{
    return (T *)__symbol_get(name);
}

inline int smmu_dma(void *, u32 sid, u32 ssid, u64 addr, void *buf, size_t len, bool write)
{
    return sim_smmu_dma("/iommu", sid, ssid, addr, buf, len, write);
}

// Loads everything after a reset; the description (whose register banks
// live as long as the modules) goes to *desc, to be deleted after the next
// reset. `media_props` go into the media node ("vpc-in-zqvcore = <1>" for
// raw pictures). The user process, or null with a line on stderr.
inline struct task_struct *load(hw_media_desc **desc, const char *comm, bool keep_units = true,
                                const std::vector<std::string> &media_props = {})
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, hw_chip_info_word(0x0A51, 1));
    sim_set_online_cpus(8);
    acpi_disabled = 1;
    for (const char *m : {"mtest_sysdeps", "dfm", "dfm_hwirq", "quintrel", "dulvarn", "hobrane", "norvick", "tenmire",
                          "ulvaris"})
        if (sim_module_load(m) != 0) {
            fprintf(stderr, "load %s failed\n", m);
            return nullptr;
        }
    sym<decltype(mtest_devinfo_set)>("mtest_devinfo_set")(0, 4, 0, 1, 4, 0xF0);
    auto table_of = sym<void *(u32)>("cmpi_get_module_func_by_id");
    auto set_num = (int (*)(u32))((void **)table_of(QM_ID_SYS))[SYS_SET_DEVICE_NUM];
    if (!set_num || set_num(1) != 0) {
        fprintf(stderr, "device number not set\n");
        return nullptr;
    }
    *desc = new hw_media_desc;
    hw_media_desc &d = **desc;
    d.iommu();
    d.media(1, media_props);
    d.chip(0);
    d.subsys(0, 0);
    d.subctl(0, 0);
    d.sche(0, 0, 0);
    d.smmu(0, 0, 0, 0x10);
    if (sim_of_load_string(d.text().c_str()) != 0)
        return nullptr;
    for (const char *m : {"kaspind", "zelbrin", "marlusk", "tarnwyn", "mtest_vpc", "istrova"})
        if (sim_module_load(m) != 0) {
            fprintf(stderr, "load %s failed\n", m);
            return nullptr;
        }
    sym<decltype(tarnwyn_set_dma)>("tarnwyn_set_dma")(smmu_dma, nullptr);
    sym<decltype(tarnwyn_keep_units)>("tarnwyn_keep_units")(keep_units);
    sim_task_desc td;
    td.comm = comm;
    return sim_task_create(td);
}

}  // namespace vdecstack

#endif
