// The dump parsers' entries on arbitrary data: the first byte picks the
// exception area, the application processor's area, the snapshot, chip
// diagnostics or the kernel log; the rest is laid into a buffer of the size
// that entry accepts (the magics set on request, so the walks are reached).
#include "bbox_fuzz_store.h"
#include "bbox_parse.h"

#include <vector>

namespace {

void Lay(std::vector<uint8_t> &buf, size_t at, const uint8_t *data, size_t size)
{
    if (at >= buf.size()) {
        return;
    }
    size_t n = size < buf.size() - at ? size : buf.size() - at;
    memcpy(buf.data() + at, data, n);
}

void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const char *dir = bboxfuzz::FreshDump();
    uint8_t sel = data[0];
    data++;
    size--;
    bool magic = (sel & 0x10) != 0;
    std::vector<uint8_t> buf;
    switch (sel % 5) {
    case 0:
        // Exception area: the header, then the input again from 4096 on.
        buf.assign(size > 0x1828 ? size : 0x1828, 0);
        Lay(buf, 0, data, size);
        if (magic) {
            Put32(buf, 0, kBboxRdrMagic);
            if (size > 0x100) {
                Lay(buf, 4096, data + 0x100, size - 0x100);
            }
        }
        BboxParseRdrArea(buf.data(), static_cast<uint32_t>(buf.size()), dir);
        break;
    case 1:
        buf.assign(size > kBboxApMinLen ? size : kBboxApMinLen, 0);
        Lay(buf, 0, data, size);
        if (magic) {
            Put32(buf, 0, kBboxApMagic);
            Put32(buf, 0x14, kBboxApEndMagic);
            buf[8] &= 3;
        }
        BboxApAreaParse(buf.data(), static_cast<uint32_t>(buf.size()), dir);
        break;
    case 2:
        buf.assign(kBboxSnapshotLen, 0);
        Lay(buf, 0, data, size);
        Lay(buf, 0x70C00, data, size);
        if (magic) {
            Put32(buf, 0, 0xEAEA2020);
            Put32(buf, 0x70C00, 0x48445253);
        }
        BboxParseSnapshot(buf.data(), static_cast<uint32_t>(buf.size()), dir);
        break;
    case 3:
        buf.assign(data, data + size);
        if (magic && size >= 4) {
            Put32(buf, 0, 0x63686970);
        }
        BboxParseChipDfx(buf.empty() ? data : buf.data(), static_cast<uint32_t>(buf.size()), dir);
        break;
    default:
        // Kernel log: the management block from the input's start, the log
        // area from the rest.
        buf.assign(kBboxKlogArea + (size > 0x70 ? size - 0x70 : 1), 0);
        Lay(buf, 0x1000, data, size < 0x70 ? size : 0x70);
        if (size > 0x70) {
            Lay(buf, kBboxKlogArea, data + 0x70, size - 0x70);
        }
        if (magic) {
            Put64(buf, (sel & 0x20) != 0 ? 0x1020 : 0x1060, kBboxKlogMagic);
        }
        BboxParseKernelLog(buf.data(), static_cast<uint32_t>(buf.size()), dir);
        break;
    }
    return 0;
}
