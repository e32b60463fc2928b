// Fuzzes the "venc" device's dispatch: any command word (type, number,
// size, direction) with any record, through a process's open of the device,
// also while the layer is stopped. Every answer is 0, an errno or one of
// the layer's own codes; nothing crashes.
//
// Input: records of 8 bytes: the command word, a flag byte (bit 0 closes
// and opens the system device, so the layer stops and starts again), then
// three record bytes repeated over the process's buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <hw/chipregs.h>
#include <hw/media_desc.h>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <linux/acpi.h>
#include <linux/module.h>

#include "mtest_sysdeps.h"
#include "tenmire.h"
#include "ulvaris.h"

namespace {

struct task_struct *g_task;
struct file *g_venc;
uint8_t *g_buf;
constexpr size_t kBuf = 8192;

// A load step that failed, with the kernel log, on stderr.
bool fail(const char *what)
{
    fprintf(stderr, "venc fuzz: %s\n", what);
    for (const sim_log_line &l : sim_printk_lines())
        fprintf(stderr, "  %s\n", l.text.c_str());
    return false;
}

bool load()
{
    sim_reset();
    sim_set_online_cpus(8);
    acpi_disabled = 1;  // the description is a device tree
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
    for (const char *m : {"mtest_sysdeps", "dfm", "dfm_hwirq", "quintrel", "dulvarn", "hobrane", "norvick",
                          "tenmire", "ulvaris"})
        if (sim_module_load(m) != 0)
            return fail(m);
    auto devinfo = (decltype(&mtest_devinfo_set))__symbol_get("mtest_devinfo_set");
    if (!devinfo)
        return fail("mtest_devinfo_set");
    devinfo(0, 4, 0, 1, 4, 0xF0);
    __symbol_put("mtest_devinfo_set");
    auto table_of = (void *(*)(u32))__symbol_get("cmpi_get_module_func_by_id");
    void **sys = table_of ? (void **)table_of(QM_ID_SYS) : nullptr;
    if (table_of)
        __symbol_put("cmpi_get_module_func_by_id");
    if (!sys || !sys[SYS_SET_DEVICE_NUM] || ((int (*)(u32))sys[SYS_SET_DEVICE_NUM])(1) != 0)
        return fail("device number");
    static hw_media_desc *desc = nullptr;
    delete desc;
    desc = new hw_media_desc();
    desc->iommu();
    desc->media(1, {});
    desc->chip(0);
    desc->subsys(0, 0);
    desc->subctl(0, 0);
    desc->sche(0, 0, 0);
    desc->smmu(0, 0, 0, 0x10);
    if (sim_of_load_string(desc->text().c_str()) != 0)
        return fail("description");
    for (const char *m : {"kaspind", "zelbrin", "pessarn", "jelmark"})
        if (sim_module_load(m) != 0)
            return fail(m);
    sim_task_desc d;
    d.comm = "venc_fuzz";
    g_task = sim_task_create(d);
    sim_set_current(g_task);
    g_buf = (uint8_t *)aligned_alloc(4096, kBuf);
    sim_user_map(g_buf, kBuf);
    int err = 0;
    g_venc = sim_open("/dev/venc", O_RDWR, &err);
    return g_venc != nullptr || fail("open");
}

void unload()
{
    sim_set_current(g_task);
    if (g_venc)
        sim_close(g_venc);
    g_venc = nullptr;
    sim_user_unmap(g_buf);
    free(g_buf);
    g_buf = nullptr;
    sim_set_current(nullptr);
    sim_task_destroy(g_task);
    g_task = nullptr;
    sim_reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sim_set_current(g_task);
    for (size_t at = 0; at + 8 <= size && at < 8 * 64; at += 8) {
        const uint8_t *a = data + at;
        u32 cmd;
        memcpy(&cmd, a, 4);
        // Mostly the layer's own type character, so the table is reached.
        if (a[4] & 2)
            cmd = (cmd & ~0xFF00u) | 0x4500u;
        for (size_t i = 0; i < kBuf; i++)
            g_buf[i] = a[5 + i % 3];
        if (a[4] & 1) {
            int err = 0;
            struct file *s = sim_open("/dev/sys", O_RDWR, &err);
            if (s)
                sim_close(s);
        }
        long r = sim_ioctl(g_venc, cmd, (unsigned long)g_buf);
        // The layer's codes are module 8's (0xA008xxxx as a 32-bit value).
        bool own = ((u32)r & 0xFFFF0000u) == 0xA0080000u;
        if (r != 0 && !(r < 0 && r >= -4095) && !own)
            abort();
    }
    return 0;
}
