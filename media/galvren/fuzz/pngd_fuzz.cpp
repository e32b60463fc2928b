// Fuzzes the broker: arbitrary command numbers with arbitrary records
// through "/dev/pngd" (32- and 64-bit gates) on files that create, send,
// get and destroy, with addresses inside the process's device-shared pages
// or anywhere, and arbitrary VF resource records set up and taken down
// through the media common module's compute sharing. Every answer must be
// 0, -512, an ioctl copy error or one of the broker's own codes; the stack
// stays sound for the next input (every channel is destroyed at its end).
//
// Input: records of 16 bytes: op, then fifteen argument bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The standard headers come before the kernel layer's, whose macros they
// cannot be read with.
#include <hw/media_desc.h>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include "pngd_stack.h"

#include <linux/errno.h>
#include <linux/fs.h>

#include "galvren.h"
#include "vdevmgr.h"

void vfe_register(u32 mask);

namespace {

pngdstack::Stack g_stack;
constexpr int kFiles = 3;
struct file *g_files[kFiles];
constexpr size_t kUser = 8 * 4096;

bool load()
{
    if (!pngdstack::load(&g_stack, kUser, false))
        return false;
    if (sim_module_load("kaspind_vf_engines_tmod") != 0)
        return false;
    pngdstack::sym<decltype(vfe_register)>("vfe_register")((1u << 3) | (1u << 4) | (1u << 5));
    sim_set_current(g_stack.task);
    for (struct file *&f : g_files) {
        int err = 0;
        f = sim_open("/dev/pngd", O_RDWR, &err);
        if (!f) {
            fprintf(stderr, "no /dev/pngd: %d\n", err);
            return false;
        }
    }
    return true;
}

void unload()
{
    sim_set_current(g_stack.task);
    for (struct file *f : g_files)
        if (f)
            sim_close(f);
    sim_reset();
    delete g_stack.desc;
}

bool known(long r)
{
    if (r == 0 || r == -512 || r == -EFAULT || r == -ENOMEM || r == -EINVAL || r == -ENOTTY)
        return true;
    return ((u32)r & 0xFFFF0000u) == 0xA0400000u;
}

// Reads a[0] to a[8].
u64 addr_of(const uint8_t *a)
{
    // Inside the shared pages (or just past them) when the input says so.
    if (a[0] & 1)
        return (u64)(uintptr_t)(g_stack.user + 4096 + (size_t)(a[1] % 200) * 160);
    u64 v;
    memcpy(&v, a + 1, 8);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static auto send_rec = pngdstack::sym<decltype(vdevmgr_send_record)>("vdevmgr_send_record");
    for (size_t at = 0; at + 16 <= size && at < 16 * 32; at += 16) {
        const uint8_t *a = data + at;
        struct file *f = g_files[a[1] % kFiles];
        switch (a[0] % 4) {
        case 0:
        case 1: {
            // A command: the real one of its number or one of the input's
            // direction and size; the record's words from the input.
            unsigned nr = a[2] % 7, dir = a[3] % 4, len = (unsigned)(a[4] | (a[5] & 1) << 8);
            static const unsigned real[] = {PNGD_IOC_CREATE_CHN, PNGD_IOC_DESTROY_CHN, PNGD_IOC_SEND_STREAM,
                                            PNGD_IOC_GET_IMAGE, PNGD_IOC_SET_TANDRA};
            unsigned cmd = (a[3] & 16) == 0 && nr < 5 ? real[nr] : _IOC(dir, a[5] & 2 ? 'd' : a[5], nr, len);
            uint8_t *rec = g_stack.user;
            memset(rec, 0, 4096);
            for (size_t i = 0; i < 128; i++)
                rec[i] = a[6 + i % 10] ^ (uint8_t)(i * 29);
            s32 ms = (s32)(int8_t)a[7] % 3;  // -2, -1 refused or a plain wait never blocks: 0 or ms below
            if (ms == -1)
                ms = 0;
            if (nr == 0) {
                u32 chn = a[6] % 140;  // within the device and past it
                memcpy(rec + 4, &chn, 4);
            } else if (nr == 2) {
                memcpy(rec, &ms, 4);
                u64 s = addr_of(a + 6), p = addr_of(a + 7);
                u32 l = (u32)(a[8] | a[9] << 8);
                memcpy(rec + 16, &s, 8);
                memcpy(rec + 24, &l, 4);
                memcpy(rec + 48, &p, 8);
                memcpy(rec + 56, &l, 4);
            } else if (nr == 3) {
                memcpy(rec, &ms, 4);
                u64 p = addr_of(a + 6), s = addr_of(a + 7);
                memcpy(rec + 8, &p, 8);
                memcpy(rec + 16, &s, 8);
            }
            sim_set_current(g_stack.task);
            long r = a[0] % 4 == 1 && f->f_op->compat_ioctl ? f->f_op->compat_ioctl(f, cmd, (unsigned long)rec)
                                                            : sim_ioctl(f, cmd, (unsigned long)rec);
            if (!known(r))
                abort();
            break;
        }
        case 2: {
            // A VF resource record set up and taken down again.
            struct eskarn_instance rec = {};
            u32 w[8];
            for (int i = 0; i < 8; i++)
                w[i] = (u32)a[2 + i] % (i < 2 ? 4u : 16u);
            rec.type = 4;
            rec.dev_id = w[0];
            rec.vfid = w[1];
            rec.core_num = w[2];
            rec.total_core_num = w[3];
            rec.dtype = w[4];
            for (int e = 0; e < 3; e++)
                rec.engine_cores[e * 2 % ESKARN_ENGINES] = w[5 + e];
            rec.aicpu_bitmap = 3;
            struct eskarn_instance copy = rec;
            if (send_rec(4, VDEVMGR_INSTANCE_INIT, &rec, sizeof(rec)) == 0)
                (void)send_rec(4, VDEVMGR_INSTANCE_UNINIT, &copy, sizeof(copy));
            break;
        }
        default: {
            std::string s;
            if (sim_read_file("/proc/umap/pngd", &s) != 0)
                abort();
            break;
        }
        }
    }
    // Nothing outlives the input.
    sim_set_current(g_stack.task);
    for (struct file *f : g_files)
        (void)sim_ioctl(f, PNGD_IOC_DESTROY_CHN, 0);
    return 0;
}
