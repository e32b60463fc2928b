// Fuzzes the decoder's device gate and its stream callbacks: arbitrary
// command numbers with arbitrary records through "/dev/vdec" (32- and
// 64-bit gates) on a file that owns a started channel, and arbitrary
// stream-read records handed to the read and release callbacks with any
// channel index. Every answer must be 0, -1, -512, an ioctl copy error or
// one of the decoder's own codes; the stack stays sound for the next input.
//
// Input: records of 16 bytes: op, then fifteen argument bytes.
// The stack first: the standard library its test support pulls in comes
// before the kernel layer's macros.
#include "vdec_stack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <hw/media_desc.h>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/acpi.h>
#include <linux/fs.h>
#include <linux/module.h>

#include "istrova.h"
#include "mtest_sysdeps.h"
#include "tarnwyn.h"
#include "tenmire.h"
#include "ulvaris.h"

namespace {

struct task_struct *g_task;
hw_media_desc *g_desc;
struct file *g_file;
uint8_t *g_user;  // four pages of the process's memory
constexpr size_t kUser = 4 * 4096;

long ioctl(unsigned cmd, const void *rec, size_t len, bool compat)
{
    sim_set_current(g_task);
    memset(g_user, 0, 4096);
    memcpy(g_user, rec, len < 4096 ? len : 4096);
    unsigned long arg = (unsigned long)g_user;
    return compat ? g_file->f_op->compat_ioctl(g_file, cmd, arg) : sim_ioctl(g_file, cmd, arg);
}

vdec_chn_attr attr()
{
    vdec_chn_attr a{};
    a.type = PT_H264;
    a.stream_input_mode = 1;
    a.pic_width = 128;
    a.pic_height = 128;
    a.stream_buf_size = 12288;
    a.ref_frame_num = 2;
    a.temporal_mvp_enable = 1;
    a.tmv_buf_size = 4096;
    return a;
}

// The file's channel 0, created and started (again when an input
// destroyed or stopped it).
bool ensure_channel()
{
    vdec_create_rec r{};
    r.chn = 0;
    r.attr = attr();
    long c = ioctl(VDEC_IOC_CREATE_CHN, &r, sizeof(r), false);
    if (c != 0 && c != (long)(s32)VDEC_ERR_EXIST)
        return false;
    sim_set_current(g_task);
    sim_ioctl(g_file, VDEC_IOC_START_CHN, 0);
    return true;
}

bool load()
{
    g_task = vdecstack::load(&g_desc, "vdec_fuzz");
    if (!g_task)
        return false;
    sim_set_current(g_task);
    g_user = (uint8_t *)aligned_alloc(4096, kUser);
    memset(g_user, 0x5A, kUser);
    sim_user_map(g_user, kUser);
    int err = 0;
    g_file = sim_open("/dev/vdec", O_RDWR, &err);
    if (!g_file || !ensure_channel()) {
        fprintf(stderr, "no channel on /dev/vdec: %d\n", err);
        return false;
    }
    return true;
}

void unload()
{
    if (g_file) {
        sim_set_current(g_task);
        sim_close(g_file);
    }
    sim_reset();
    delete g_desc;
    g_desc = nullptr;
}

bool known(long r)
{
    if (r == 0 || r == -1 || r == -512 || r == -EFAULT || r == -ENOMEM || r == -EINVAL)
        return true;
    u32 c = (u32)r;
    return (c & 0xFFFF0000u) == 0xA0050000u || (c & 0xFFFF0000u) == 0xA0070000u;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ensure_channel())
        abort();
    auto rd = vdecstack::sym<decltype(vdec_read_stream)>("vdec_read_stream");
    auto rl = vdecstack::sym<decltype(vdec_release_stream)>("vdec_release_stream");
    for (size_t at = 0; at + 16 <= size && at < 16 * 24; at += 16) {
        const uint8_t *a = data + at;
        switch (a[0] % 4) {
        case 0:
        case 1: {
            // A command: number, direction and size from the input, the
            // record's words from the rest (addresses kept inside the
            // process's pages or not, as the input says).
            unsigned nr = a[1] % 24, dir = a[2] % 4, len = (unsigned)(a[3] | (a[4] & 1) << 8);
            unsigned cmd = _IOC(dir, a[5] & 1 ? 'D' : a[5], nr, len);
            uint8_t rec[512];
            for (size_t i = 0; i < sizeof(rec); i++)
                rec[i] = a[6 + i % 10] ^ (uint8_t)(i * 29);
            if (a[2] & 8) {
                u64 p = (u64)(uintptr_t)(g_user + 4096 + (a[6] % 8) * 512);
                memcpy(rec + 40, &p, 8);  // a send's stream address
                memcpy(rec + 8, &p, 8);   // a get-image destination
            }
            if (nr == 5) {
                // Sends never block: the callbacks below may take what the
                // firmware would have read.
                s32 ms;
                memcpy(&ms, rec, 4);
                ms = ms < 0 ? 0 : ms % 50;
                memcpy(rec, &ms, 4);
            }
            if (nr == 0 || nr == 1)
                cmd = a[2] & 32 ? cmd : (nr == 0 ? VDEC_IOC_CREATE_CHN : VDEC_IOC_DESTROY_CHN);
            long r = ioctl(cmd, rec, len, a[0] % 4 == 1);
            if (!known(r))
                abort();
            break;
        }
        default: {
            // The firmware's callbacks with a record of the input's bytes.
            uint8_t rec[VDEC_STREAM_READ_LEN];
            for (size_t i = 0; i < sizeof(rec); i++)
                rec[i] = a[3 + i % 13] ^ (uint8_t)(i * 31);
            s32 idx = (s32)(int8_t)a[1] * 4;
            if (a[2] & 1)
                idx = 0;
            long r = a[0] % 4 == 2 ? rd(idx, rec) : rl(idx, rec);
            if (!known(r))
                abort();
            break;
        }
        }
    }
    __symbol_put("vdec_read_stream");
    __symbol_put("vdec_release_stream");
    return 0;
}
