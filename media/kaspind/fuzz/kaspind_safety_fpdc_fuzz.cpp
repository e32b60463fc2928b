// Fuzzes the collector road: records of any node type and chip id with a
// fault section of any length and content, handed to the notifier of node
// type 104 (chip type 2, where the manager subscribes to the collector).
//
// Input: node type byte (XOR 104), chip id byte, section length byte
// (times 2), then the section (zero-padded to its length; bytes 9, 10 and
// 28 are XORed with 14, 7 and 144 so that short inputs reach the blocks).
// The section is allocated at exactly its length, so a read past it is an
// AddressSanitizer finding. A record the check refuses logs its refusal and
// adds no event.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sim/fuzz.h>

#include "kaspind_safety_fuzz.h"

int kfpdc_test_deliver(u32 node_type, void *record);

namespace ksf = kaspind_safety_fuzz;

namespace {
bool load() { return ksf::load(2); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, ksf::unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    static auto *deliver = SYM(kfpdc_test_deliver);
    static auto *added = SYM(dfm_test_call_count);
    u32 len = (u32)data[2] * 2;
    std::vector<u8> storage(len ? len : 1, 0);
    memcpy(storage.data(), data + 3, size - 3 < len ? size - 3 : len);
    const u8 bias[][2] = {{9, 14}, {10, 7}, {28, 144}};
    for (const auto &b : bias)
        if (b[0] < len)
            storage[b[0]] ^= b[1];
    u8 *sec = storage.data();
    struct dvpp_fpdc_record rec = {};
    rec.node_type = data[0] ^ DVPP_SUBSYS_NODE_TYPE;
    rec.chip_id = data[1];
    rec.section = sec;
    rec.section_len = len;
    bool refused = rec.node_type != DVPP_SUBSYS_NODE_TYPE || len < DVPP_SAFETY_SECTION_LEN;
    if (!refused) {
        u32 bytes;
        memcpy(&bytes, sec + QLOM_REG_ARRAY_SIZE, 4);
        refused = bytes > DVPP_SAFETY_SECTION_BYTES || sec[QLOM_DEV_OR_CORE_ID] > 1;
    }
    int before = added(DFM_CALL_ADD_EVENT);
    sim_printk_clear();
    if (deliver(DVPP_SUBSYS_NODE_TYPE, &rec) != 0)
        abort();
    if (sim_printk_contains("check fault notify data failed.") != refused)
        abort();
    if (refused && added(DFM_CALL_ADD_EVENT) != before)
        abort();
    return 0;
}
