// Fuzzes the command-list build of the hardware module (export slot 10,
// also the kernel symbol vpc_drv_config_cmdlist): arbitrary records, any
// count and any slice size. The module is loaded where the picture
// processor belongs to the other processor complex, so it touches no
// hardware; the build itself needs none.
//
// Input: the count (two bytes, 0 to 300), the slice size (two bytes, in
// units of 16 bytes), then the records' bytes (repeated to fill `count`
// records, zero when there are none). Every build either succeeds with a
// list inside the slice or is refused with 0xA0078006; nothing is written
// outside the slice.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/acpi.h>
#include <linux/module.h>

#include "quorlin.h"
#include "quorlin_fuzz_stack.h"

namespace {

decltype(&vpc_drv_config_cmdlist) g_build;

bool load()
{
    if (!quorlin_fuzz_load_stack())
        return false;
    g_build = quorlin_fuzz_sym<decltype(g_build)>("vpc_drv_config_cmdlist");
    return g_build != nullptr;
}

constexpr size_t kGuard = 256;
constexpr uint8_t kFill = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    u32 count = (u32)(data[0] | data[1] << 8) % 301;
    u32 slice = (u32)(data[2] | data[3] << 8) * 16;
    data += 4;
    size -= 4;
    std::vector<vpu_config> cfgs(count ? count : 1);
    uint8_t *raw = reinterpret_cast<uint8_t *>(cfgs.data());
    size_t bytes = cfgs.size() * sizeof(vpu_config);
    for (size_t i = 0; size && i < bytes; i++)
        raw[i] = data[i % size];
    // The slice at a 128-byte boundary with guard bytes on both sides.
    std::vector<uint8_t> mem(slice + 2 * kGuard + 128, kFill);
    uint8_t *base = reinterpret_cast<uint8_t *>(((uintptr_t)mem.data() + kGuard + 127) & ~(uintptr_t)127);
    vpc_cmdbuf_ctx ctx{};
    ctx.vbase = (u64)(uintptr_t)base;
    ctx.dbase = 0x40000000ULL;
    ctx.size = slice;
    vpc_cmdlist_job job;
    memset(&job, 0x3C, sizeof(job));
    u32 r = g_build(count ? cfgs.data() : nullptr, count, &ctx, &job);
    for (uint8_t *p = mem.data(); p < base; p++)
        if (*p != kFill)
            abort();
    for (uint8_t *p = base + slice; p < mem.data() + mem.size(); p++)
        if (*p != kFill)
            abort();
    if (r != 0) {
        if (r != VPC_ERR_NODE)
            abort();
        return 0;
    }
    // A built list starts inside the slice and its first node ends there.
    if (count == 0 || job.list_addr < ctx.dbase || job.list_addr + job.list_size > ctx.dbase + slice ||
        job.list_size == 0 || job.list_size % 128 != 0)
        abort();
    return 0;
}
