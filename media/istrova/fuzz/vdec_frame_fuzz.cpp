// Fuzzes what the firmware hands the decoder about pictures: events of any
// type with any argument bytes, frame requests (availability, the request
// record with any size, bit depth and reference count), releases and
// reference marks at any address, and image records of any content fetched
// at event 5, beside get image and the inner-image release of a raw-picture
// channel. The firmware model keeps its units, so only the input drives
// the callbacks. Every answer must be one the callbacks document; after
// each input the channel is reset and must hold no frame any more.
//
// Input: records of 32 bytes: op, then thirty-one argument bytes.
// The stack first: the standard library its test support pulls in comes
// before the kernel layer's macros.
#include "vdec_stack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <hw/media_desc.h>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <linux/fs.h>

#include "istrova.h"
#include "tarnwyn.h"
#include "vdec_fuzz_channel.h"

namespace {

using namespace vdecfuzz;

int (*g_drain)(s32);
std::vector<u64> g_lent;  // picture addresses lent since the last reset

bool load()
{
    g_task = vdecstack::load(&g_desc, "vdec_frame_fuzz", true, {"vpc-in-zqvcore = <1>"});
    if (!g_task)
        return false;
    auto table_of = vdecstack::sym<void *(u32)>("cmpi_get_module_func_by_id");
    void **t = table_of ? (void **)table_of(QM_ID_VDEC) : nullptr;
    g_drain = t ? (int (*)(s32))t[VDEC_SLOT_SUBMIT_ERROR_OUT_BUFFER] : nullptr;
    if (!g_drain) {
        fprintf(stderr, "no error-out slot in the decoder's table\n");
        return false;
    }
    return open_device();
}

void unload()
{
    close_device();
    g_lent.clear();
}

// A picture address: one lent before (with a small offset) or any.
u64 addr_of(const uint8_t *a)
{
    if ((a[0] & 3) != 0 && !g_lent.empty())
        return g_lent[a[1] % g_lent.size()] + ((a[0] & 4) ? a[2] : 0);
    u64 v = 0;
    memcpy(&v, a + 1, 6);
    return v;
}

// A picture size: mostly one of a few (so that requests after the pools
// were made fit them and get lent), sometimes any, sometimes an edge.
void size_of(const uint8_t *a, u32 *w, u32 *h)
{
    static const u32 common[][2] = {{320, 240}, {176, 144}, {640, 480}, {64, 64}};
    static const u32 edges[] = {0, 1, 4096, 4097, 100001, 0xFFFFFFFFu};
    switch (a[0] % 8) {
    case 0:
        *w = edges[a[1] % 6];
        *h = edges[a[2] % 6];
        break;
    case 1:
        *w = 16 + ((u32)a[1] | (u32)a[2] << 8) % 1009;
        *h = 16 + ((u32)a[3] | (u32)a[4] << 8) % 1009;
        break;
    default:
        *w = common[a[1] % 4][0];
        *h = common[a[1] % 4][1];
        break;
    }
}

void fill(uint8_t *dst, size_t n, const uint8_t *a, size_t alen, uint8_t salt)
{
    for (size_t i = 0; i < n; i++)
        dst[i] = a[i % alen] ^ (uint8_t)(i * salt);
}

// Stop and reset: every frame comes back.
void reset_channel()
{
    sim_set_current(g_task);
    sim_ioctl(g_file, VDEC_IOC_STOP_CHN, 0);
    check(sim_ioctl(g_file, VDEC_IOC_RESET_CHN, 0));
    g_lent.clear();
    u32 st[18] = {};
    if (ioctl(VDEC_IOC_GET_CHN_STATE, st, sizeof(st)) == 0) {
        memcpy(st, g_user, sizeof(st));
        if (st[3] != 0) {
            fprintf(stderr, "%u frames still in use after the reset\n", st[3]);
            abort();
        }
    }
    sim_ioctl(g_file, VDEC_IOC_START_CHN, 0);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

// Get image without waiting into the process's buffers: its answer.
long get_image()
{
    vdec_get_image_rec g{};
    g.milli_sec = 0;
    g.pic_info_addr = (u64)(uintptr_t)(g_user + 4096);
    g.frame_info_addr = (u64)(uintptr_t)(g_user + 4096 + 352);
    g.ext_info_addr = (u64)(uintptr_t)(g_user + 4096 + 392);
    return ioctl(VDEC_IOC_GET_IMAGE, &g, sizeof(g));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ensure_channel())
        abort();
    // The pools for 320x240 with 4 references (a request records the size,
    // a get image makes them), so that the input's requests of that size
    // get lent whatever came before.
    struct vfmw_frame_req req0;
    memset(&req0, 0, sizeof(req0));
    req0.ref_num = 4;
    int r0 = ((vfmw_alloc_frame_fn)g_fi.alloc_frame)(g_fw, &req0, 320, 240, 8);
    check(r0);
    if (r0 == 0)
        g_lent.push_back(req0.pic_addr);
    check(get_image());
    for (size_t at = 0; at + 32 <= size && at < 32 * 32; at += 32) {
        const uint8_t *a = data + at;
        switch (a[0] % 8) {
        case 0: {
            // An event of any type with any argument bytes; an error out
            // buffer's record pointer always names a record (the firmware
            // hands one), of the input's bytes.
            s32 type = (s32)(a[1] | (a[2] & 1) << 8);
            if (a[2] & 2)
                type = (s32)u32of(a + 3);
            u32 len = a[7] % 72;
            uint8_t arg[72];
            fill(arg, sizeof(arg), a + 8, 24, 37);
            struct vdec_out_buf ob;
            fill((uint8_t *)&ob, sizeof(ob), a + 8, 24, 53);
            if (len >= sizeof(u64)) {
                u64 p = (a[3] & 1) ? 0 : (u64)(uintptr_t)&ob;
                memcpy(arg, &p, 8);
            }
            check(g_raise(g_fw, type, (a[4] & 1) ? nullptr : arg, len));
            break;
        }
        case 1: {
            // A frame request: availability, then the request record.
            check(((vfmw_is_frame_available_fn)g_fi.is_frame_available)(g_fw));
            struct vfmw_frame_req req;
            fill((uint8_t *)&req, sizeof(req), a + 12, 20, 41);
            static const u32 refs[] = {4, 2, 16, 0};
            req.ref_num = (a[1] & 0x80) ? u32of(a + 8) : (a[1] & 0x40) ? a[1] % 20u : refs[a[1] % 4];
            static const u32 depths[] = {8, 8, 10, 12, 0, 9, 8, 8};
            u32 w, h;
            size_of(a + 2, &w, &h);
            int r = ((vfmw_alloc_frame_fn)g_fi.alloc_frame)(g_fw, &req, w, h, depths[a[7] % 8]);
            check(r);
            if (r == 0)
                g_lent.push_back(req.pic_addr);
            break;
        }
        case 2:
            check(((vfmw_release_frame_fn)g_fi.release_frame)(g_fw, addr_of(a + 1)));
            break;
        case 3:
            check(((vfmw_set_ref_fn)g_fi.set_ref)(g_fw, addr_of(a + 1), (a[8] & 1) ? a[9] & 1 : u32of(a + 9)));
            break;
        case 4: {
            // An image record of any content, its luma address mostly that
            // of a lent picture, fetched at event 5.
            struct vfmw_image img;
            fill((uint8_t *)&img, sizeof(img), a + 9, 23, 29);
            img.luma_addr = addr_of(a + 1);
            if (a[8] & 1)
                img.chroma_addr = img.luma_addr + (u64)a[9] * 4096;
            if (g_queue(g_fw, &img) == 0)
                check(g_raise(g_fw, 5, nullptr, 0));
            break;
        }
        case 5: {
            // Get image without waiting into the process's buffers, and the
            // inner-image release of what it got.
            long r = get_image();
            check(r);
            if (r == 0 && (a[1] & 1)) {
                uint8_t rec[352];
                memcpy(rec, g_user + 4096, sizeof(rec));
                check(ioctl(VDEC_IOC_RELEASE_INNER_IMAGE, rec, sizeof(rec)));
            }
            break;
        }
        case 6:
            check(g_drain((s32)(a[1] & 1 ? 0 : (int8_t)a[2])));
            break;
        default:
            if (a[1] % 4 == 0)
                reset_channel();
            break;
        }
    }
    reset_channel();
    return 0;
}
