// Fuzzes the decoder's VF and diagnostics entries: arbitrary VF records of
// calc type 4 (set-up, take-down, change) sent through the virtual-device
// manager stand-in and the media common module as the host does, stamps of
// fetched pictures on any channel index, profiling requests, and
// black-box dumps into buffers of any size with any used length. A dump
// must never write past its buffer nor move the used length beyond it.
//
// Input: records of 16 bytes: op, then fifteen argument bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <hw/media_desc.h>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include "media_stack.h"

#include "kaspind_prof.h"
#include "vdec_dfx.h"
#include "vdevmgr.h"

void vfe_register(u32 mask);

namespace {

using mediastack::sym;

hw_media_desc *g_desc;

bool load()
{
    if (!mediastack::load_one_chip(&g_desc, {"svmattr", "cadwenor", "vdevmgr"}, false) ||
        !mediastack::load_module("marlusk") || !mediastack::load_module("tarnwyn") ||
        !mediastack::load_module("kaspind_vf_engines_tmod") ||
        !mediastack::load_module("istrova"))
        return false;
    sym<decltype(vfe_register)>("vfe_register")((1u << 2) | (1u << 3) | (1u << 5));
    return true;
}

void unload()
{
    sim_reset();
    delete g_desc;
    g_desc = nullptr;
}

u32 word(const uint8_t *a, int i)
{
    u32 v;
    memcpy(&v, a + i, 4);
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
    static auto send_rec = sym<decltype(vdevmgr_send_record)>("vdevmgr_send_record");
    static auto update = sym<decltype(vdevmgr_update_vf)>("vdevmgr_update_vf");
    static auto stamps = sym<decltype(vdec_performance_dfx_process)>("vdec_performance_dfx_process");
    static auto vprof = sym<decltype(vdec_get_profiling_data)>("vdec_get_profiling_data");
    static auto jprof = sym<decltype(jpegd_get_profiling_data)>("jpegd_get_profiling_data");
    static auto dump = sym<decltype(vdec_bbox_dump_dfx)>("vdec_bbox_dump_dfx");
    static std::unique_ptr<dvpp_vdec_profiling> vp(new dvpp_vdec_profiling);
    static std::unique_ptr<dvpp_jpegd_profiling> jp(new dvpp_jpegd_profiling);
    std::vector<struct eskarn_instance> set_up;
    for (size_t at = 0; at + 16 <= size && at < 16 * 32; at += 16) {
        const uint8_t *a = data + at;
        switch (a[0] % 5) {
        case 0: {
            // A VF record: device and VF small most of the time.
            struct eskarn_instance rec = {};
            rec.type = a[1] & 1 ? 4 : a[1];
            rec.dev_id = a[2] & 0x80 ? a[2] : a[2] % 3;
            rec.vfid = a[3] & 0x80 ? a[3] : a[3] % 10;
            rec.core_num = a[4] % 10;
            rec.total_core_num = a[5] % 10;
            rec.dtype = a[6];
            rec.engine_cores[ESKARN_ENGINE_JPEGD] = a[7] & 0x80 ? word(a, 8) : a[7] % 4;
            rec.engine_cores[ESKARN_ENGINE_VDEC] = a[12] & 0x80 ? word(a, 8) : a[12] % 16;
            rec.aicpu_bitmap = a[13];
            struct eskarn_instance copy = rec;
            if (send_rec(4, VDEVMGR_INSTANCE_INIT, &rec, sizeof(rec)) == 0)
                set_up.push_back(copy);
            break;
        }
        case 1:
            if (!set_up.empty()) {
                struct eskarn_instance rec = set_up.back();
                set_up.pop_back();
                (void)send_rec(4, VDEVMGR_INSTANCE_UNINIT, &rec, sizeof(rec));
            }
            (void)update(4, a[1] % 3, a[2] % 10, word(a, 3), word(a, 7));
            break;
        case 2: {
            // Stamps of a fetched picture, any order, on any index.
            u8 rec[VDEC_OUT_REC_LEN] = {};
            for (int k = 0; k < 13; k++) {
                u64 v = (u64)a[1 + k] << (a[14] % 40);
                memcpy(rec + 136 + 8 * k, &v, 8);
            }
            stamps(rec, (s32)(a[15] | (a[1] & 1) << 8) - (a[2] & 1 ? 0 : 3));
            break;
        }
        case 3:
            (void)vprof(vp.get());
            (void)jprof(jp.get());
            break;
        case 4: {
            // A dump into a buffer of any size, with guard bytes after it.
            u32 len = (u32)(a[1] | (a[2] & 0x3F) << 8);
            std::vector<char> buf(len + 64, '\x5A');
            u32 used = a[3] & 1 ? 0 : (u32)(a[4] | a[5] << 8) % (len + 8);
            u32 before = used;
            int r = dump(buf.data(), len, &used);
            if (used > len && used != before)
                abort();
            for (u32 k = len; k < len + 64; k++)
                if (buf[k] != '\x5A')
                    abort();
            if (r != 0 && r != -1)
                abort();
            break;
        }
        }
    }
    while (!set_up.empty()) {
        struct eskarn_instance rec = set_up.back();
        set_up.pop_back();
        (void)send_rec(4, VDEVMGR_INSTANCE_UNINIT, &rec, sizeof(rec));
    }
    return 0;
}
