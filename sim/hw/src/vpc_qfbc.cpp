// The picture processor's compressed read: the tiles of a picture decoded
// from their headers and slots, and the writer tests use to make such
// pictures (rules in <hw/vpc_core.h>).
#include "vpc_task.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace vpc_model;

namespace {

// ---------------------------------------------------------------- compressed read
constexpr int kTileW = 64, kTileRows[2] = {8, 4}, kTileBytes[2] = {512, 256};
// The top four bits of a tile's header. Zero is none of these, so a zeroed header does not decode.
constexpr uint32_t kKindRaw = 1, kKindUniform = 2, kKindRuns = 3;

// `k` is 0 or 1 for a component's headers, 2 or 3 for its data. The high word takes its low two
// bits from the entry's own register and the rest from the shared one: 5 shared and 2 own give (5
// & ~3) | 2 = 6.
uint64_t qfbc_addr(const regs &r, unsigned k)
{
    return ((uint64_t)(r(HW_VPC_TOP_IN_HI) & ~3U) << 32) | ((uint64_t)(r(HW_VPC_TOP_QFBC_HI(k)) & 3) << 32) |
           r(HW_VPC_TOP_QFBC_ADDR(k));
}

// Decodes one tile's bytes from its header and slot; false when the tile
// does not decode (c.err says whether a read faulted).
bool decode_tile(task_ctx &c, unsigned comp, uint32_t h, uint64_t slot, uint8_t *tile)
{
    const int n = kTileBytes[comp];
    uint32_t kind = h >> 28;
    if (kind == kKindRaw) {
        // Spare header bits must be zero in every kind; a set one fails the tile before its slot
        // is read.
        if (h & 0x0FFFFFFF)
            return false;
        return c.rd(slot, tile, (size_t)n);
    }
    // The value sits in the header itself, so the slot is never read. Chroma alternates two bytes,
    // low one first: 0x20007F80 fills the tile with 80 7F 80 7F.
    if (kind == kKindUniform) {
        if (h & (comp == 0 ? 0x0FFFFF00U : 0x0FFF0000U))
            return false;
        for (int i = 0; i < n; i++)
            tile[i] = comp == 0 ? (uint8_t)h : (uint8_t)(h >> (8 * (i & 1)));
        return true;
    }
    if (kind == kKindRuns) {
        uint32_t pairs = h & 0x3FF;
        // Bounding the pairs at n / 2 keeps the read within the tile's slot and within `run`: at
        // most 256 pairs, 512 bytes, for luma.
        if ((h & 0x0FFFFC00U) || pairs == 0 || pairs > (uint32_t)n / 2)
            return false;
        uint8_t run[512];
        if (!c.rd(slot, run, 2 * pairs))
            return false;
        int at = 0;
        for (uint32_t i = 0; i < pairs; i++) {
            // Lengths are stored less one, so a byte covers 1 to 256. The check must precede the
            // memset, which would otherwise write past the tile.
            int len = run[2 * i] + 1;
            if (at + len > n)
                return false;
            memset(tile + at, run[2 * i + 1], (size_t)len);
            at += len;
        }
        // Runs that stop short fail too, since the rest of `tile` would still hold old bytes.
        return at == n;
    }
    return false;
}

}  // namespace

namespace vpc_model {

// Returns 0 or an error code. `out` is packed, each line exactly `bytes` long, and may be partly
// written on failure. `w` must not exceed 8192, which `heads` is sized for.
uint32_t qfbc_component(task_ctx &c, unsigned comp, int w, int h, uint8_t *out)
{
    const regs &r = c.r;
    int tx = (w + kTileW - 1) / kTileW, ty = (h + 7) / 8;
    uint32_t geo01 = r(HW_VPC_TOP_QFBC_GEO01), geo23 = r(HW_VPC_TOP_QFBC_GEO23);
    uint32_t hs = comp == 0 ? geo01 & 0xFFFF : geo01 >> 16, ds = comp == 0 ? geo23 & 0xFFFF : geo23 >> 16;
    // Each tile row needs four header bytes and 64 data bytes per tile across: a width of 1920
    // gives 30 tiles, so strides of at least 120 and 1920.
    if (hs < 4U * (uint32_t)tx || ds % kTileW || ds < (uint32_t)(kTileW * tx))
        return HW_VPC_ERR_FETCH;
    const int rows = kTileRows[comp];
    const int bytes = comp == 0 ? w : 2 * ((w + 1) / 2), lines = comp == 0 ? h : (h + 1) / 2;
    uint64_t head = qfbc_addr(r, comp), data = qfbc_addr(r, 2 + comp);
    uint32_t heads[(8192 + kTileW - 1) / kTileW];  // a frame is at most 8192 wide
    uint8_t tile[512];
    for (int y = 0; y < ty; y++) {
        if (!c.rd(head + (uint64_t)y * hs, heads, 4 * (size_t)tx))
            return c.err;
        for (int x = 0; x < tx; x++) {
            // Slots have a fixed size whatever the tile's kind, so the position alone gives the
            // address.
            uint64_t slot = data + (uint64_t)y * rows * ds + (uint64_t)x * kTileBytes[comp];
            // A faulted read reports its own error; a malformed tile leaves c.err clear and
            // becomes a fetch error.
            if (!decode_tile(c, comp, heads[x], slot, tile))
                return c.err ? c.err : HW_VPC_ERR_FETCH;
            for (int k = 0; k < rows; k++) {
                int line = y * rows + k, x0 = x * kTileW;
                if (line >= lines || x0 >= bytes)
                    continue;
                int n = std::min(kTileW, bytes - x0);
                memcpy(out + (size_t)line * bytes + x0, tile + k * kTileW, (size_t)n);
            }
        }
    }
    return 0;
}

}  // namespace vpc_model

hw_vpc_qfbc_picture hw_vpc_qfbc_write(const uint8_t *y, size_t y_stride, const uint8_t *uv, size_t uv_stride,
                                      uint32_t width, uint32_t height)
{
    hw_vpc_qfbc_picture q;
    q.width = width;
    q.height = height;
    uint32_t tx = (width + kTileW - 1) / kTileW, ty = (height + 7) / 8;
    for (unsigned comp = 0; comp < 2; comp++) {
        const uint8_t *src = comp == 0 ? y : uv;
        size_t stride = comp == 0 ? y_stride : uv_stride;
        uint32_t bytes = comp == 0 ? width : 2 * ((width + 1) / 2), lines = comp == 0 ? height : (height + 1) / 2;
        const int rows = kTileRows[comp], n = kTileBytes[comp];
        // Up to 64 tiles across share a 256-byte stride; beyond that it is rounded up to 16, so 65
        // tiles take 272.
        q.head_stride[comp] = tx <= 64 ? 256 : (4 * tx + 15) / 16 * 16;
        q.data_stride[comp] = tx * kTileW;
        q.head[comp].assign((size_t)q.head_stride[comp] * ty, 0);
        q.data[comp].assign((size_t)q.data_stride[comp] * rows * ty, 0);
        for (uint32_t ry = 0; ry < ty; ry++)
            for (uint32_t rx = 0; rx < tx; rx++) {
                // The tile's bytes, edge tiles repeating the last column and row.
                uint8_t tile[512];
                for (int k = 0; k < rows; k++) {
                    uint32_t line = std::min(ry * rows + k, lines - 1);
                    for (int i = 0; i < kTileW; i++) {
                        uint32_t x = rx * kTileW + i;
                        // Chroma repeats the last pair, not the last byte, to keep the two
                        // interleaved values in order.
                        if (x >= bytes)
                            x = comp == 0 ? bytes - 1 : bytes - 2 + (i & 1);
                        tile[k * kTileW + i] = src[line * stride + x];
                    }
                }
                std::vector<uint8_t> runs;
                for (int i = 0; i < n;) {
                    int len = 1;
                    while (i + len < n && len < 256 && tile[i + len] == tile[i])
                        len++;
                    runs.push_back((uint8_t)(len - 1));
                    runs.push_back(tile[i]);
                    i += len;
                }
                bool uniform = true;
                // Chroma compares each byte with the one of its own parity, luma with the first.
                // Luma's tile[1] is checked separately because the loop starts at 2.
                for (int i = 2; i < n && uniform; i++)
                    uniform = tile[i] == tile[i & 1 && comp == 1 ? 1 : 0];
                if (comp == 0 && tile[1] != tile[0])
                    uniform = false;
                uint32_t h;
                uint8_t *slot = &q.data[comp][(size_t)ry * rows * q.data_stride[comp] + (size_t)rx * n];
                if (uniform) {
                    // Tried before runs because a constant chroma pair of differing bytes makes
                    // only runs of one, twice the tile's size. The slot stays zero.
                    h = kKindUniform << 28 | tile[0] | (comp == 1 ? (uint32_t)tile[1] << 8 : 0);
                } else if (runs.size() < (size_t)n) {
                    h = kKindRuns << 28 | (uint32_t)(runs.size() / 2);
                    memcpy(slot, runs.data(), runs.size());
                } else {
                    h = kKindRaw << 28;
                    memcpy(slot, tile, (size_t)n);
                }
                memcpy(&q.head[comp][(size_t)ry * q.head_stride[comp] + 4 * rx], &h, 4);
            }
    }
    return q;
}
