// The video encoder core model over arbitrary register writes: the core
// window (image address, windows, ids, mask, clear, start, bus-idle), the
// subsystem controller's clock and reset words and the scheduler's
// isolation word, with reads between them, in a memory of its own. A start
// ends with status bits or is refused; nothing crashes or hangs.
#include <vector>

#include <hw/vedu_core.h>

#include "engine_fuzz.h"

namespace {

using enginefuzz::env;
using enginefuzz::kMemLen;
using enginefuzz::word;

// A body for images tagged 1 at 0x200: reads 64 bytes at image word 0x900
// and writes them at 0x9C8, both as the image says.
bool claims(void *, const uint8_t *image) { return image[0x200] == 1; }
uint32_t run(void *, hw_vedu_task *t)
{
    uint8_t buf[64];
    if (hw_vedu_read(t, hw_vedu_reg(t, 0x900), buf, sizeof(buf)))
        return 0;
    if (hw_vedu_write(t, hw_vedu_reg(t, 0x9C8), buf, sizeof(buf)))
        return 0;
    hw_vedu_ctus(t, hw_vedu_reg(t, 0x204) & 0xFF);
    return HW_VEDU_ST_EOP | (hw_vedu_reg(t, 0x208) & HW_VEDU_ST_BUF_FULL);
}

struct Rig {
    hw_vedu *v;
    hw_media_subctrl *sc;
    hw_regbank *sche;
    Rig()
    {
        hw_engine_core_desc cd[2] = {{1, 0, 0}, {2, 0, 0}};
        v = hw_vedu_create("vedu_fuzz", 0x7F000000ULL, 2, 0, cd, env(), 0);
        sc = hw_media_subctrl_create("vedu_fuzz_sc", 0x7E000000ULL, 0);
        sche = hw_regbank_create("vedu_fuzz_sche", 0x7E800000ULL, 0x1000);
        hw_vedu_wire(v, 0, sc, 1, sche, 3);
        for (unsigned i = 0; i < 2; i++) {
            hw_engine_set_dma(hw_vedu_engine(v), i, enginefuzz::core_dma, nullptr, 0);
            hw_engine_set_in_place(hw_vedu_engine(v), i, enginefuzz::mem_open, enginefuzz::mem_close, nullptr);
        }
        hw_vedu_add_body(v, {nullptr, claims, run});
    }
    hw_regbank *bank() { return hw_engine_bank(hw_vedu_engine(v)); }
};

const uint32_t kCoreRegs[] = {HW_VEDU_INT_MASK, HW_VEDU_INT_CLR,     HW_VEDU_START,       HW_VEDU_BUS_IDLE_REQ,
                              HW_VEDU_MODE,     HW_VEDU_IMAGE_LO,    HW_VEDU_IMAGE_HI,    HW_VEDU_SMMU_RD_ID,
                              HW_VEDU_SMMU_WR_ID, HW_VEDU_WIN_RD,    HW_VEDU_WIN_RD + 4,  HW_VEDU_WIN_RD + 8,
                              HW_VEDU_WIN_WR,   HW_VEDU_WIN_WR + 4,  HW_VEDU_WIN_WR + 8,  HW_VEDU_RAW};
const uint32_t kScRegs[] = {HW_VEDU_SC_CLK_EN, HW_VEDU_SC_CLK_DIS, HW_VEDU_SC_RST_REQ, HW_VEDU_SC_RST_REL,
                            HW_VEDU_SC_CLK_ST, HW_VEDU_SC_RST_ST};

// A frame stalls while its core's clock is off: the clock goes on before
// the wait.
void wait_idle(Rig &rig)
{
    hw_engine_model *m = hw_vedu_engine(rig.v);
    hw_regbank_access_write(rig.sc->bank, HW_VEDU_SC_CLK_EN, 1U << 1, 4);
    (void)hw_regbank_access_read(rig.sc->bank, HW_VEDU_SC_CLK_ST, 4);
    for (unsigned i = 0; i < 2; i++)
        enginefuzz::wait_idle(m, i, std::chrono::seconds(5));  // a frame that never ends traps
    hw_engine_settle(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Rig rig;
    if (size < 8)
        return 0;
    // An image of the input's first bytes, repeated.
    for (size_t i = 0; i < HW_VEDU_IMAGE_BYTES; i++)
        enginefuzz::mem()[i] = data[i % size];
    const uint8_t *p = data, *end = data + size;
    while (end - p >= 6) {
        uint8_t sel = *p++;
        uint8_t pick = *p++;
        uint32_t v = word(p, end);
        unsigned core = sel & 1;
        switch ((sel >> 1) % 4) {
        case 0: {
            uint32_t off = kCoreRegs[pick % 16];
            // Frames start only once the model is idle, so that one input
            // never leaves a frame behind.
            if (off == HW_VEDU_START)
                wait_idle(rig);
            hw_regbank_access_write(rig.bank(), core * HW_VEDU_STRIDE + off, v, 4);
            break;
        }
        case 1:
            hw_regbank_access_write(rig.sc->bank, kScRegs[pick % 6], v, 4);
            break;
        case 2:
            hw_regbank_access_write(rig.sche, (pick & 1) ? HW_VEDU_SCHE_ISO(3) : HW_VEDU_SCHE_ST(3), v, 4);
            break;
        default:
            (void)hw_regbank_access_read(rig.bank(), core * HW_VEDU_STRIDE + kCoreRegs[pick % 16], 4);
            (void)hw_regbank_access_read(rig.sc->bank, kScRegs[pick % 6], 4);
            (void)hw_regbank_access_read(rig.sche, HW_VEDU_SCHE_ST(3), 4);
            break;
        }
    }
    wait_idle(rig);
    return 0;
}
