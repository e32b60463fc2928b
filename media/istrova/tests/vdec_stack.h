// The decoder's stack for programs without the test framework (fuzz
// targets, benchmarks): the media stack with the media common module over
// a one-chip description and the media SMMU, the channel scheduler, the
// event scheduler, the firmware model reading through that SMMU, the
// picture processor (the hardware module over two cores of the core
// model, and the channel layer) and the decoder, and a user process to
// act as.
#ifndef MEDIA_ISTROVA_TESTS_VDEC_STACK_H
#define MEDIA_ISTROVA_TESTS_VDEC_STACK_H

// The test support's engine environment (with the standard library it
// pulls in) comes before the kernel layer's headers and their macros.
#include "engine_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

#include <hw/media_desc.h>
#include <hw/vpc_core.h>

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

// The media SMMU the stack's engines and firmware reach memory through.
inline mediatest::SmmuPort *iommu_port()
{
    static mediatest::SmmuPort port{"/iommu"};
    return &port;
}

// The picture processor's core model of the last load, destroyed by the
// next one once its modules are gone.
inline hw_vpc *&vpc_model()
{
    static hw_vpc *v;
    return v;
}

// Two picture-processor cores in subsystem 0 of device 0, wired to its
// sub-controller and scheduler, their DMA and their accesses in place
// through the media SMMU.
inline bool place_vpc(hw_media_desc &d, hw_media_subctrl *sc, uint64_t sche)
{
    constexpr unsigned kCores = 2, kIrq = 700;
    constexpr uint64_t kPhys = 0x7E000000ULL;
    hw_engine_core_desc cd[kCores];
    for (unsigned i = 0; i < kCores; i++)
        cd[i] = {kIrq + 2 * i, kIrq + 2 * i + 1, 0};
    hw_vpc *v = hw_vpc_create("vpc0", kPhys, kCores, 0, cd, mediatest::engine_env());
    if (!v)
        return false;
    vpc_model() = v;
    for (unsigned i = 0; i < kCores; i++) {
        hw_media_desc::core_ids ids;
        ids.smmuflag = 0;
        ids.idx_in_subsys = i;
        ids.idx_in_sche = i;
        ids.scheduler = 0;
        ids.irq = cd[i].irq;
        d.core_at(hw_media_desc::VPC, 0, 0, ids, kPhys + (uint64_t)i * HW_VPC_STRIDE, HW_VPC_STRIDE);
        d.err_node(false, 0, 0, i, cd[i].err_irq);
        hw_vpc_wire(v, i, sc, i, hw_regbank_find(sche, 1), i);
        hw_engine_set_dma(hw_vpc_engine(v), i, mediatest::smmu_dma, iommu_port(), 0x10);
        mediatest::bind_smmu_in_place(hw_vpc_engine(v), i, iommu_port());
    }
    return true;
}

// Loads everything after a reset; the description (whose register banks
// live as long as the modules) goes to *desc, to be deleted after the next
// reset. `media_props` go into the media node ("vpc-in-zqvcore = <1>" for
// raw pictures). The user process, or null with a line on stderr.
inline struct task_struct *load(hw_media_desc **desc, const char *comm, bool keep_units = true,
                                const std::vector<std::string> &media_props = {})
{
    sim_reset();
    if (vpc_model()) {
        hw_vpc_destroy(vpc_model());
        vpc_model() = nullptr;
    }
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
    hw_media_subctrl *sc = d.subctl(0, 0);
    uint64_t sche = d.sche(0, 0, 0);
    d.smmu(0, 0, 0, 0x10);
    if (!place_vpc(d, sc, sche)) {
        fprintf(stderr, "no picture processor model\n");
        return nullptr;
    }
    if (sim_of_load_string(d.text().c_str()) != 0)
        return nullptr;
    for (const char *m : {"kaspind", "zelbrin", "quorlin", "marlusk", "vpc", "tarnwyn", "istrova"})
        if (sim_module_load(m) != 0) {
            fprintf(stderr, "load %s failed\n", m);
            return nullptr;
        }
    sym<decltype(tarnwyn_set_dma)>("tarnwyn_set_dma")(mediatest::smmu_dma, iommu_port());
    sym<decltype(tarnwyn_set_in_place)>("tarnwyn_set_in_place")(mediatest::smmu_open, mediatest::smmu_close,
                                                                iommu_port());
    sym<decltype(tarnwyn_keep_units)>("tarnwyn_keep_units")(keep_units);
    sim_task_desc td;
    td.comm = comm;
    return sim_task_create(td);
}

}  // namespace vdecstack

#endif
