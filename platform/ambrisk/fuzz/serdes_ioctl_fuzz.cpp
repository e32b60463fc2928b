// Fuzzes the SerDes diagnostics ioctl: the command word, the 64-byte
// request (lengths kept or taken from the input) and the command input all
// come from the input; buffers are mapped at their declared lengths, so any
// copy past them is a fault. Lanes answer at once so scans stay short.
//
// Input: u32 command, then the 64-byte request, then up to 80 bytes of
// command input. Bit 0 of the command's byte 3 set keeps the command 0 (the
// eye scan), so the deep paths are reached by construction.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <hw/serdes.h>
#include <hw/sysctrl.h>
#include <sim/kernel.h>

#include "ambrisk.h"

namespace {

hw_serdes *g_serdes;
struct file *g_file;

bool load()
{
    sim_reset();
    hw_regbank *sys = hw_sysctrl_create(0);
    hw_sysctrl_set_boot_cfg(sys, 0);
    g_serdes = hw_serdes_create(1);
    if (!g_serdes)
        return false;
    for (unsigned m = 9; m < 14; m++)
        for (unsigned l = 0; l < HW_SERDES_LANES; l++)
            hw_serdes_set_delay(g_serdes, 0, m, l, 0);
    if (sim_module_load("ambrisk") != 0)
        return false;
    int err = 0;
    g_file = sim_open("/dev/serdes_dfx_dev", O_RDWR, &err);
    return g_file != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!load())
        abort();
    atexit([] {
        std::thread([] {
            sim_close(g_file);
            sim_module_unload("ambrisk");
            hw_serdes_destroy(g_serdes);
            sim_reset();
        }).join();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 + sizeof(serdes_ioctl_req))
        return 0;
    uint32_t cmd;
    memcpy(&cmd, data, 4);
    if (data[3] & 1)
        cmd = 0;
    serdes_ioctl_req req;
    memcpy(&req, data + 4, sizeof(req));
    size_t in_len = size - 4 - sizeof(req);
    std::vector<uint8_t> in(data + 4 + sizeof(req), data + size);
    if (in.empty())
        in.push_back(0);
    // The declared input length may be anything; the buffer behind it is
    // what the input carried.
    if (req.reserved[0] & 1)
        req.inBuffLen = (uint32_t)in_len;
    std::vector<uint8_t> out(req.outBuffLen <= 2048 ? req.outBuffLen : 2048);
    if (out.empty())
        out.push_back(0);
    req.inBuff = (uint64_t)(uintptr_t)in.data();
    req.outBuff = (uint64_t)(uintptr_t)out.data();
    sim_user_map(&req, sizeof(req));
    sim_user_map(in.data(), in.size());
    sim_user_map(out.data(), out.size());
    sim_ioctl(g_file, cmd, (unsigned long)&req);
    sim_user_unmap_all();
    static unsigned n;
    if (++n % 256 == 0)
        sim_printk_clear();
    return 0;
}
