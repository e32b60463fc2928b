// The broker's stack for programs without the test framework (fuzz
// targets, benchmarks): the media stack with the media common module over
// a one-chip description, the event scheduler, the SVM attribute service,
// the device manager and virtual-device manager stand-ins, the broker and
// the engines module that plays the other engines taking VF shares; and a
// user process with device-shared pages to act as.
#ifndef MEDIA_GALVREN_TESTS_PNGD_STACK_H
#define MEDIA_GALVREN_TESTS_PNGD_STACK_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <hw/media_desc.h>

#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/acpi.h>
#include <linux/module.h>

#include "mtest_sysdeps.h"
#include "svmattr.h"
#include "tenmire.h"
#include "ulvaris.h"

namespace pngdstack {

template <typename T>
T *sym(const char *name)
{
    return (T *)__symbol_get(name);
}

struct Stack {
    hw_media_desc *desc = nullptr;
    struct task_struct *task = nullptr;
    uint8_t *user = nullptr;  // `user_len` bytes of the process, device-shared
    size_t user_len = 0;
};

// Loads everything after a reset, in the time mode given; false with a
// line on stderr.
inline bool load(Stack *s, size_t user_len, bool real_time, const char *pngd_params = "")
{
    sim_reset();
    if (real_time)
        sim_time_set_mode(SIM_TIME_REAL);
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, hw_chip_info_word(0x0A51, 1));
    sim_set_online_cpus(8);
    acpi_disabled = 1;
    for (const char *m : {"svmattr", "cadwenor", "vdevmgr", "mtest_sysdeps", "dfm", "dfm_hwirq", "quintrel", "dulvarn",
                          "hobrane", "norvick", "tenmire", "ulvaris"})
        if (sim_module_load(m) != 0) {
            fprintf(stderr, "load %s failed\n", m);
            return false;
        }
    sym<decltype(mtest_devinfo_set)>("mtest_devinfo_set")(0, 4, 0, 1, 4, 0xF0);
    auto table_of = sym<void *(u32)>("cmpi_get_module_func_by_id");
    auto set_num = (int (*)(u32))((void **)table_of(QM_ID_SYS))[SYS_SET_DEVICE_NUM];
    if (!set_num || set_num(1) != 0) {
        fprintf(stderr, "device number not set\n");
        return false;
    }
    s->desc = new hw_media_desc;
    hw_media_desc &d = *s->desc;
    d.iommu();
    d.media(1);
    d.chip(0);
    d.subsys(0, 0);
    d.subctl(0, 0);
    d.sche(0, 0, 0);
    d.smmu(0, 0, 0, 0x10);
    if (sim_of_load_string(d.text().c_str()) != 0)
        return false;
    for (const char *m : {"kaspind", "zelbrin", "marlusk"})
        if (sim_module_load(m) != 0) {
            fprintf(stderr, "load %s failed\n", m);
            return false;
        }
    if (sim_module_load("galvren", pngd_params) != 0) {
        fprintf(stderr, "load galvren failed\n");
        return false;
    }
    sim_task_desc td;
    td.comm = "pngd_user";
    s->task = sim_task_create(td);
    if (!s->task)
        return false;
    sim_set_current(s->task);
    s->user_len = user_len;
    s->user = (uint8_t *)aligned_alloc(4096, user_len);
    memset(s->user, 0, user_len);
    sim_user_map(s->user, user_len);
    auto add = sym<decltype(svmattr_add_region)>("svmattr_add_region");
    if (add((u32)s->task->tgid, (u64)(uintptr_t)s->user, user_len, 1) != 0)
        return false;
    return true;
}

}  // namespace pngdstack

#endif
