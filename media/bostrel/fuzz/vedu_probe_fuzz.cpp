// Fuzzes the encoder cores' probe and registration records over any media
// device information: any core count (also beyond the table), any device
// and position of each core, any chip type and platform. The address table
// keeps at most three cores per device and two devices at d × 3 + i, the
// scheduler nodes stay inside their three places, and nothing is written
// outside either table.
//
// Input: byte 0 chip type, byte 1 platform, byte 2 the listed core count,
// then per core 4 bytes: device, subsystem, index in subsystem, enable.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vedu_probe.h"
#include "vedu_register.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    static dvpp_subsys_info info;
    memset(&info, 0, sizeof(info));
    u32 chip = data[0] % 8, fpga = data[1] & 1;
    info.module_num = data[2];  // may exceed the table's 64 entries
    const uint8_t *p = data + 3;
    size_t left = size - 3;
    for (u32 n = 0; n < DVPP_MODULE_MAX && left >= 4; n++, p += 4, left -= 4) {
        dvpp_module_info &m = info.module_info[n];
        m.chip_id = p[0] % 4;
        m.subsys_id = p[1];
        m.idx_in_subsys = p[2] % 4;
        m.need_enable = p[3] & 1;
        m.irq = 600 + n;
        m.reg_base[0] = 0x10000 * (n + 1);
        m.idx_in_sche = n % 8;
    }
    // Guards on both sides of the table show a write outside it.
    struct {
        vedu_core_addr before;
        vedu_core_addr table[VEDU_MAX_CORES];
        vedu_core_addr after;
    } t;
    memset(&t, 0xA5, sizeof(t));
    vedu_probe_env env = {nullptr, nullptr};
    u32 kept = vedu_probe_addr(&env, &info, t.table);
    vedu_core_addr guard;
    memset(&guard, 0xA5, sizeof(guard));
    if (kept > VEDU_MAX_CORES || memcmp(&t.before, &guard, sizeof(guard)) || memcmp(&t.after, &guard, sizeof(guard)))
        abort();
    for (u32 g = 0; g < VEDU_MAX_CORES; g++)
        if (t.table[g].enc_base && t.table[g].enc_base % 0x10000)
            abort();
    vedu_info_elem list[VEDU_MAX_CORES];
    u32 n = vedu_get_info(chip, fpga, t.table, list, VEDU_MAX_CORES);
    if (n > VEDU_MAX_CORES)
        abort();
    for (u32 d = 0; d < 3; d++) {
        chnl_vpu_node nodes[VEDU_NODES_PER_DEV];
        chnl_vpu_info hdr;
        chnl_vpu_ops ops = {};
        u32 filled = vedu_fill_device(d, kept / (d + 1), t.table, list, &ops, nodes, &hdr);
        if (filled > VEDU_NODES_PER_DEV || hdr.vpu_num != filled || hdr.nodes != nodes)
            abort();
        for (const chnl_vpu_node &x : nodes)
            if (x.name[sizeof(x.name) - 1] != '\0' || (x.sw && x.vpu_id / VEDU_NODES_PER_DEV != d))
                abort();
    }
    return 0;
}
