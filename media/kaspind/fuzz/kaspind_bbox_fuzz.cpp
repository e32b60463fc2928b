// Fuzzes the media black box: engine reports and the service's dump
// requests with arbitrary exception ids, core ids and tags, over an area
// that ends exactly at the last block, with engine dumps that fill their
// bound to the last byte.
//
// Input: records of 6 bytes: an op byte (even: report, odd: dump request),
// an id selector (below 37: that id of the table, 37..39: the raw u32
// that follows the record, else a table id with engine bits changed), a
// core byte, a tag byte, two bytes of raw id (used with the selector).
// A dump of an id outside the table must be refused with its line and no
// completion; every completion carries the request's id and tag.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>
#include <hw/regbank.h>

#include <linux/module.h>

#include "kaspind_fuzz.h"
#include "dulvarn.h"
#include "kaspind_bbox.h"
#include "ulvaris.h"

int kaspind_bbox_tmod_init(void);
void kaspind_bbox_tmod_deinit(void);

namespace {

constexpr u64 kAreaPhys = 0x7A000000ull;
constexpr u32 kAreaLen = 512 + 5 * 10240;
const u32 kIds[DVPP_BBOX_EXCEPTION_NUM] = {
    0xA6141003, 0xA2141004, 0xA6141001, 0xA6141002, 0xA6141005, 0xA2141006, 0xA6142003, 0xA6142001,
    0xA2142004, 0xA6142002, 0xA2142006, 0xA6143003, 0xA6143004, 0xA6143001, 0xA6143002, 0xA6143005,
    0xA2143006, 0xA6144003, 0xA6144001, 0xA2144004, 0xA6144002, 0xA2144006, 0xA6145003, 0xA6145002,
    0xA2145004, 0xA6145001, 0xA6145005, 0xA2145006, 0xA2145000, 0x96145003, 0x92145004, 0x96144003,
    0x96142003, 0x92142004, 0x96143003, 0x96141003, 0x92141004,
};

void fill(char *area, u32 size, u32 *used, u32)
{
    if (*used < size) {
        memset(area + *used, 'x', size - *used);
        *used = size;
    }
}
void fill_full(char *area, u32 size, u32 *used) { fill(area, size, used, 0); }

decltype(&dvpp_report_black_box) g_report;
decltype(&dulvarn_test_request_dump) g_request;
decltype(&dulvarn_test_last_completion) g_completion;

bool load()
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
    for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris", "kaspind_bbox_tmod"})
        if (sim_module_load(m) != 0)
            return false;
    if (!hw_regbank_create("dvpp_bbox", kAreaPhys, kAreaLen))
        return false;
    SYM(dulvarn_test_set_area)(kAreaPhys, kAreaLen);
    if (SYM(kaspind_bbox_tmod_init)() != 0)
        return false;
    for (u32 e = 0; e < DVPP_ENGINE_MAX; e++) {
        SYM(dvpp_comm_register_bbox)(e, fill, fill_full, fill);
        SYM(dvpp_comm_register_dfx)(e, fill_full);
    }
    g_report = SYM(dvpp_report_black_box);
    g_request = SYM(dulvarn_test_request_dump);
    g_completion = SYM(dulvarn_test_last_completion);
    return g_report && g_request && g_completion;
}

// The black box goes before the modules, with its pending nodes.
void unload()
{
    SYM(kaspind_bbox_tmod_deinit)();
    sim_reset();
}

bool in_table(u32 id)
{
    for (u32 k : kIds)
        if (k == id)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t at = 0; at + 6 <= size; at += 6) {
        const uint8_t *r = data + at;
        u32 id;
        if (r[1] < DVPP_BBOX_EXCEPTION_NUM) {
            id = kIds[r[1]];
        } else if (r[1] < 40) {
            id = 0xA0000000u | (u32)r[4] << 8 | r[5] | (u32)r[3] << 16;
        } else {
            id = (kIds[r[1] % DVPP_BBOX_EXCEPTION_NUM] & ~0x7000u) | (u32)(r[4] & 7) << 12;
        }
        if ((r[0] & 1) == 0) {
            g_report(id, r[2]);
            continue;
        }
        sim_printk_clear();
        if (g_request(BBOX_DVPP, id, r[3], r[2]) != 0)
            abort();
        u8 done[BBOX_COMPLETION_SIZE];
        bool completed = g_completion(done) == 0;
        if (!in_table(id)) {
            if (completed || !sim_printk_contains("invalid block id:37"))
                abort();
            continue;
        }
        u32 got;
        memcpy(&got, done + 4, 4);
        if (!completed || got != id || done[9] != r[3])
            abort();
    }
    return 0;
}
