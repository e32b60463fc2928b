// Fuzzes the block safety-interrupt handler (chip type 3) with arbitrary
// fault status lists: any chip id, any number of entries, each with any emu
// id, report code, register offset and value, and a base that is one of
// the blocks' (mapped or not) or foreign.
//
// Input: the chip id byte, then 16 bytes per entry (at most 8): u32 emu id,
// u32 report code, u8 base choice (below 9 a block, else foreign), u8 bit 0
// mapped base, u16 register offset, u32 value. The handler answers 0 or
// -EINVAL; a refused list names its refusal and adds no event, and the
// handler never hands the framework an event list.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sim/fuzz.h>

#include "kaspind_safety_fuzz.h"

namespace ksf = kaspind_safety_fuzz;

namespace {

struct Entry {
    u32 emu_id, pad0, report_code, pad1;
    u64 phys_base, reg_base;
    u32 reg_offset, reg_value;
};
static_assert(sizeof(Entry) == 40, "status entry");
struct Fault {
    u32 chip_id, entry_num;
    Entry *entries;
};

const char *const kRefusals[] = {
    "not found bit_id in safety_cfg.", "dvpp_get_idx_in_subsys failed", "subsys fill register array failed",
    "should be less then",
};

bool load() { return ksf::load(3); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, ksf::unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static auto *handler = SYM(dvpp_submodule_safety_irq_handler);
    static auto *added = SYM(dfm_test_call_count);
    size_t n = (size - 1) / 16;
    if (n > 8)
        n = 8;
    Entry entries[8] = {};
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = data + 1 + 16 * i;
        Entry &e = entries[i];
        memcpy(&e.emu_id, p, 4);
        memcpy(&e.report_code, p + 4, 4);
        u8 sel = p[8];
        e.phys_base = sel < ksf::kBlockNum ? ksf::kBlocks[sel].phys : (u64)sel << 24;
        e.reg_base = sel < ksf::kBlockNum && (p[9] & 1) ? (u64)(uintptr_t)ksf::g_maps[sel] : 0;
        u16 reg;
        memcpy(&reg, p + 10, 2);
        e.reg_offset = reg;
        memcpy(&e.reg_value, p + 12, 4);
    }
    Fault fault = {data[0], (u32)n, entries};
    u32 count = 5;
    void *list = &count;
    int before = added(DFM_CALL_ADD_EVENT);
    sim_printk_clear();
    int r = handler(&fault, &count, &list);
    if (count != 0 || list != nullptr)
        abort();
    if (r == -EINVAL) {
        bool named = false;
        for (const char *line : kRefusals)
            named = named || sim_printk_contains(line);
        if (!named || added(DFM_CALL_ADD_EVENT) != before)
            abort();
    } else if (r != 0) {
        abort();
    }
    return 0;
}
