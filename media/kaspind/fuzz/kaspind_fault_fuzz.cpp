// Fuzzes the inter-core receive of the media fault handlers: arbitrary
// 32-byte packets on the receive channel of either device of a chip of
// type 5, with handlers of all three fault sources registered.
//
// Input: a device byte (bit 0), then the packet (zero-padded to 32 bytes).
// A packet of source 12 to 14 reaches that source's handler once with the
// device and the payload words; any other source reaches none and answers 0.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/module.h>

#include "kaspind_fuzz.h"
#include "kaspind_fault.h"
#include "ulvaris.h"

int kaspind_fault_tmod_register(void);
void kaspind_fault_tmod_unregister(void);
int kfi_send(u32 dev, u32 chan, const void *packet);

namespace {

struct Seen {
    int calls;
    u32 src, dev, ext;
    u64 word;
} g_seen;

u32 handle12(u32 dev, u64 word, u32 ext) { g_seen = {g_seen.calls + 1, 12, dev, ext, word}; return 12; }
u32 handle13(u32 dev, u64 word, u32 ext) { g_seen = {g_seen.calls + 1, 13, dev, ext, word}; return 13; }
u32 handle14(u32 dev, u64 word, u32 ext) { g_seen = {g_seen.calls + 1, 14, dev, ext, word}; return 14; }

decltype(&kfi_send) g_send;

bool load()
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, 0);
    hw_chipregs_set_alt_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_C, 0));  // chip type 5
    for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris", "kaspind_fault_icm"})
        if (sim_module_load(m) != 0)
            return false;
    if (sim_module_load("kaspind_fault_tmod", "dev_num=2") != 0)
        return false;
    if (SYM(kaspind_fault_tmod_register)() != 0)
        return false;
    auto *reg = SYM(dvpp_comm_register_fault_handle);
    reg(DVPP_FAULT_SRC_VPC, handle12);
    reg(DVPP_FAULT_SRC_JPEGE, handle13);
    reg(DVPP_FAULT_SRC_JPEGD, handle14);
    g_send = SYM(kfi_send);
    return g_send != nullptr;
}

// The receive and the handler locks go before the modules.
void unload()
{
    SYM(kaspind_fault_tmod_unregister)();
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
    if (size < 1)
        return 0;
    u8 packet[DVPP_ICM_PACKET_SIZE] = {};
    memcpy(packet, data + 1, size - 1 < sizeof(packet) ? size - 1 : sizeof(packet));
    u32 dev = data[0] & 1;
    u16 src;
    u64 word;
    u32 ext;
    memcpy(&src, packet + DVPP_ICM_PAYLOAD_OFFSET + 4, 2);
    memcpy(&word, packet + DVPP_ICM_PAYLOAD_OFFSET, 8);
    memcpy(&ext, packet + DVPP_ICM_PAYLOAD_OFFSET + 8, 4);
    g_seen = {};
    int r = g_send(dev, DVPP_ICM_CHAN_CHIP56, packet);
    if (src >= 12 && src <= 14) {
        if (r != src || g_seen.calls != 1 || g_seen.src != src || g_seen.dev != dev || g_seen.word != word ||
            g_seen.ext != ext)
            abort();
    } else if (r != 0 || g_seen.calls != 0) {
        abort();
    }
    return 0;
}
