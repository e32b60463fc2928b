// The picture processor model over arbitrary input: registers of a frame
// (then its start, plain or compressed read) or the words of a command
// list (then the fetch), in a memory of its own. Every task ends with
// status bits; nothing crashes.
#include <algorithm>
#include <cstring>

#include <hw/dma.h>
#include <hw/vpc_core.h>

#include "engine_fuzz.h"

namespace {

using enginefuzz::env;
using enginefuzz::kMem;
using enginefuzz::kMemLen;
using enginefuzz::word;

struct Rig {
    hw_vpc *v;
    hw_regbank *bank;
    hw_dma_port *port;
    Rig()
    {
        hw_engine_core_desc cd = {1, 2, 0};
        v = hw_vpc_create("vpc_fuzz", 0x7F000000ULL, 1, 0, &cd, env());
        bank = hw_engine_bank(hw_vpc_engine(v));
        port = hw_dma_port_create("vpc_fuzz");
        hw_dma_port_bind(port, enginefuzz::port_dma, nullptr);
        hw_engine_set_dma_port(hw_vpc_engine(v), 0, port);
        hw_engine_set_in_place(hw_vpc_engine(v), 0, enginefuzz::mem_open, enginefuzz::mem_close, nullptr);
    }
    void wr(uint32_t off, uint32_t val) { hw_regbank_access_write(bank, off, val, 4); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Rig rig;
    if (size < 2)
        return 0;
    hw_vpc_reset(rig.v, 0);
    hw_engine_model *m = hw_vpc_engine(rig.v);
    uint32_t before = hw_engine_get_state(m, 0).completions;
    const uint8_t *p = data + 1, *end = data + size;
    bool list = data[0] & 1;
    if (list) {
        // The list's words at the start of the memory, then the fetch.
        size_t n = std::min<size_t>((size_t)(end - p), kMemLen);
        memcpy(enginefuzz::mem().data(), p, n);
        rig.wr(HW_VPC_CL_FETCH + 8, (uint32_t)((n + 7) / 8 - 1));
        rig.wr(HW_VPC_CL_FETCH + 0x10, (uint32_t)(kMem >> 2));
    } else {
        // (offset, value) pairs; the start words and the scalers' sizes are
        // kept to the memory and to small pictures.
        while (end - p >= 6) {
            uint32_t off = (uint32_t)(p[0] | p[1] << 8) * 4 % HW_VPC_STRIDE;
            p += 2;
            uint32_t v = word(p, end);
            if (off == HW_VPC_RD_START0 || off == HW_VPC_RD_START1 || off == HW_VPC_CL_FETCH + 0x10 ||
                off == HW_VPC_TOP_START)
                continue;
            if (off < 0x2000 && (off & 0xFFF) <= 0xC)
                v &= 0x1FF;
            rig.wr(off, v);
        }
        rig.wr(HW_VPC_TOP_IN_HI, 0);
        rig.wr(HW_VPC_TOP_OUT_HI, 0);
        if (data[0] & 2) {
            // The compressed read of a semi-planar picture: its four areas
            // inside the memory (whose bytes earlier list inputs left),
            // then its start.
            rig.wr(HW_VPC_TOP_CTRL, hw_engine_get_reg(m, 0, HW_VPC_TOP_CTRL) & ~0x1000FU);
            rig.wr(HW_VPC_TOP_QFBC, 1);
            for (unsigned k = 0; k < 4; k++) {
                uint32_t a = hw_engine_get_reg(m, 0, HW_VPC_TOP_QFBC_ADDR(k));
                rig.wr(HW_VPC_TOP_QFBC_ADDR(k), (uint32_t)kMem + a % (uint32_t)kMemLen);
                rig.wr(HW_VPC_TOP_QFBC_HI(k), 0);
            }
            rig.wr(HW_VPC_TOP_START, 1);
        } else {
            uint32_t code = hw_engine_get_reg(m, 0, HW_VPC_TOP_CTRL) & 0xF;
            bool two = code == 0 || code == 1 || code == 2 || code == 9;
            rig.wr(two ? HW_VPC_RD_START1 : HW_VPC_RD_START0, (uint32_t)(kMem >> 2));
        }
    }
    enginefuzz::wait_idle(m, 0, std::chrono::seconds(20));  // a task that never ends traps
    hw_engine_settle(m);
    (void)before;
    return 0;
}
