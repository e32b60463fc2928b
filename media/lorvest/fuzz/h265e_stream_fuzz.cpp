// Fuzzes the stream-pack fetch and release over rings whose position words
// and contents are anything (memory the core writes too) and slice
// registers that are anything: every call answers a code, a pack it hands
// out lies inside the ring's data area, and nothing reads or writes outside
// it (the data area is allocated to its exact size).
//
// Input: bytes 0-1 the ring length (in 64-byte units), 2-17 the four
// position words, 18 the software records due, 19 flags (bit 0 merged
// packs, bits 1-2 the tile count), 20-155 slice registers (16 lengths, 16
// infos, the channel word, a spare), then the data area's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "h265e_stream.h"

int qm_chk_log_level(int, int) { return 0; }
int printk(const char *, ...) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 156)
        return 0;
    u32 units = (u32)(data[0] | data[1] << 8) % 128 + 1;
    u32 len = units * 64;
    size_t area = 4096 + 2 * (size_t)len;
    u8 *mem = (u8 *)malloc(area);
    size_t body = size - 156 < area ? size - 156 : area;
    memset(mem, 0, area);
    memcpy(mem, data + 156, body);
    static valg_crcl_buf ring;
    memset(&ring, 0, sizeof ring);
    ring.buf_len = len;
    ring.reserve = 64;
    ring.data_phys = 0x80000000ULL;
    ring.data_virt = mem;
    h265e_ring_bind(&ring);
    memcpy(&ring.rd_head, data + 2, 4);
    memcpy(&ring.rd_tail, data + 6, 4);
    memcpy(&ring.wr_tail, data + 10, 4);
    memcpy(&ring.wr_head, data + 14, 4);
    u32 regs[0x3900 / 4] = {};
    for (u32 i = 0; i < 32; i++)
        memcpy(&regs[(0x3850 + 4 * i) / 4], data + 20 + 4 * i, 4);
    memcpy(&regs[0x554 / 4], data + 148, 4);
    static h265e_header_cache cache;
    memset(&cache, 0x5A, sizeof cache.data);
    cache.vps_len = 27, cache.sps_len = 60, cache.pps_len = 11;
    cache.marker_sei_len = cache.mastering_sei_len = 0, cache.recovery_sei_len = data[152] & 31;
    h265e_stream_ctx c;
    memset(&c, 0, sizeof c);
    c.chn_id = 5;
    for (int i = 0; i < 3; i++)
        c.ring[i] = &ring;
    c.stream_buf_num = 1;
    c.tile_num = ((data[19] >> 1) & 3) % 3 + 1;
    c.soft_cnt[0] = c.soft_cnt[1] = c.soft_cnt[2] = data[18] & 7;
    c.one_stream_buf = data[19] & 1;
    c.max_stream_cnt = 200;
    c.width = 176, c.height = 144;
    c.cache = &cache;
    c.regs = regs;
    c.reg_words = sizeof regs / 4;
    h265e_stream_pack packs[8];
    u32 got = 0;
    for (u32 n = 0; n < 8; n++) {
        h265e_stream_pack p;
        u64 src;
        u32 extra = n & 1;
        u32 rc = h265e_stream_get(&c, &p, &extra, &src);
        if (rc != 0) {
            if (rc == 0xA00D8011u)
                continue;  // filled, but the ring did not fit together afterwards
            break;
        }
        // A pack lies inside the data area.
        uintptr_t a = (uintptr_t)p.addr, lo = (uintptr_t)mem;
        if (a < lo || a + p.len > lo + area || p.pack_offset > p.len)
            abort();
        volatile u8 sink = 0;
        for (u32 i = p.pack_offset; i < p.len; i++)
            sink = sink ^ mem[a - lo + i];
        packs[got++] = p;
    }
    for (u32 i = 0; i < got; i++)
        h265e_stream_put(&c, &packs[i]);
    h265e_stream_pack e;
    u64 src;
    h265e_stream_set_err_pack(&c, &e, &src);
    h265e_stream_buf_stat(&c);
    free(mem);
    return 0;
}
