/*
 * Lays out generic error data entries byte by byte, so a test can hand the collector exactly the
 * input it wants, malformed values included. The section functions start from a zeroed buffer of
 * the section's size and fill in chosen fields, mostly through cper_put, which fixes the byte
 * order whatever the host's is. cper_entry then puts a head in front of a finished section.
 * Nothing is validated and no state is shared, so callers may also resize or overwrite a section
 * before wrapping it.
 */
#include "cper_builder.h"

#include <algorithm>

namespace {
struct guid_def {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};
// Indexed directly by cper_kind, so the order must follow the enum; a kind added in one place
// needs its row here at the same position.
const guid_def kGuids[] = {
    {0xa5bc1114, 0x6f64, 0x4ede, {0xb8, 0x63, 0x3e, 0x83, 0xed, 0x7c, 0x83, 0xb1}},
    {0x45534ea6, 0xce23, 0x4115, {0x85, 0x35, 0xe0, 0x7a, 0xb3, 0xae, 0xf9, 0x1d}},
    {0xe19e3d16, 0xbc11, 0x11e4, {0x9c, 0xaa, 0xc2, 0x05, 0x1d, 0x5d, 0x46, 0xb0}},
    {0xeb4c71f8, 0xbc76, 0x4c46, {0xbd, 0x09, 0xd0, 0xd3, 0x45, 0x00, 0x5a, 0x92}},
    {0xb2889fc9, 0xe7d7, 0x4f9d, {0xa8, 0x67, 0xaf, 0x42, 0xe9, 0x8b, 0xe7, 0x72}},
    {0xc8b328a8, 0x9917, 0x4af6, {0x9a, 0x13, 0x2e, 0x08, 0xab, 0x2e, 0x75, 0x86}},
    {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}},
};
}  // namespace

// Grows the buffer when the field ends past it, so a write to a short section lengthens it. Bytes
// of v above width are dropped, and width may be at most 8, as a larger shift of a 64-bit value is
// undefined. Writing 0x0201 with width 2 stores 0x01, then 0x02.
void cper_put(std::vector<uint8_t> &s, size_t off, uint64_t v, unsigned width)
{
    if (s.size() < off + width)
        s.resize(off + width);
    for (unsigned i = 0; i < width; i++)
        s[off + i] = (uint8_t)(v >> (8 * i));
}

std::vector<uint8_t> cper_guid(cper_kind kind)
{
    const guid_def &g = kGuids[kind];
    std::vector<uint8_t> out(16);
    cper_put(out, 0, g.a, 4);
    cper_put(out, 4, g.b, 2);
    cper_put(out, 6, g.c, 2);
    for (int i = 0; i < 8; i++)
        out[8 + i] = g.d[i];
    return out;
}

std::vector<uint8_t> cper_entry(cper_kind kind, const std::vector<uint8_t> &section, uint16_t revision)
{
    // The high byte of the revision picks the head size: 0x0201 gives 2 and 64 bytes, 0x0300 gives
    // 3 and 72.
    size_t head = (revision >> 8) >= 3 ? 72 : 64;
    std::vector<uint8_t> e(head, 0);
    std::vector<uint8_t> g = cper_guid(kind);
    std::copy(g.begin(), g.end(), e.begin());
    cper_put(e, 16, 1, 4);  // severity
    cper_put(e, 20, revision, 2);
    // Counts the section without the head, so an empty section stores 0.
    cper_put(e, 24, section.size(), 4);
    e.insert(e.end(), section.begin(), section.end());
    return e;
}

std::vector<uint8_t> cper_mem(uint64_t bits, uint16_t node, uint16_t card, uint16_t module)
{
    std::vector<uint8_t> s(80, 0);
    cper_put(s, 0, bits, 8);
    cper_put(s, 32, node, 2);
    cper_put(s, 34, card, 2);
    cper_put(s, 36, module, 2);
    return s;
}

std::vector<uint8_t> cper_oem2(uint32_t bits, uint8_t socket, uint8_t module, uint8_t sub)
{
    std::vector<uint8_t> s(60, 0);
    cper_put(s, 0, bits, 4);
    s[6] = socket;
    s[8] = module;
    s[9] = sub;
    return s;
}

std::vector<uint8_t> cper_pcie_local(uint64_t bits, uint8_t socket, uint8_t sub)
{
    std::vector<uint8_t> s(152, 0);
    cper_put(s, 0, bits, 8);
    s[10] = socket;
    s[12] = sub;
    return s;
}

// dump_bytes is stored as given and does not change the size: the section stays at 176 bytes even
// when it declares 400. The registers hold 1 to 36, the last one at offset 32 + 4 * 35 = 172.
std::vector<uint8_t> cper_common(uint8_t socket, uint8_t subsys, uint8_t module, uint8_t sub, uint32_t dump_bytes)
{
    std::vector<uint8_t> s(176, 0);
    s[7] = socket;
    s[9] = subsys;
    s[10] = module;
    s[11] = sub;
    cper_put(s, 28, dump_bytes, 4);
    for (uint32_t i = 0; i < 36; i++)
        cper_put(s, 32 + 4 * i, i + 1, 4);
    return s;
}

std::vector<uint8_t> cper_arm(uint32_t bits, uint64_t mpidr, const std::vector<cper_arm_err> &errs,
                              const std::vector<uint32_t> &ctx_regs, size_t vendor, int socket)
{
    std::vector<uint8_t> s(40, 0);
    cper_put(s, 0, bits, 4);
    cper_put(s, 4, errs.size(), 2);
    cper_put(s, 6, ctx_regs.size(), 2);
    cper_put(s, 16, mpidr, 8);
    cper_put(s, 24, 0x410FD0C1, 8);
    for (const auto &e : errs) {
        size_t off = s.size();
        s.resize(off + 32, 0);
        s[off + 1] = 32;
        cper_put(s, off + 2, e.vbits, 2);
        s[off + 4] = e.type;
        cper_put(s, off + 5, e.multi, 2);
        cper_put(s, off + 8, e.info, 8);
    }
    for (uint32_t regs : ctx_regs) {
        size_t off = s.size();
        s.resize(off + 8 + regs, 0);
        cper_put(s, off + 4, regs, 4);
    }
    size_t off = s.size();
    s.resize(off + vendor, 0);
    // Byte 13 exists from 14 vendor bytes on. A negative socket leaves byte 12 at zero, which
    // marks the socket as not given.
    if (socket >= 0 && vendor >= 14) {
        s[off + 12] = 1;
        s[off + 13] = (uint8_t)socket;
    }
    // Written last because it covers everything appended above. One error, one 8-byte context and
    // 16 vendor bytes give 40 + 32 + 16 + 16 = 104.
    cper_put(s, 8, s.size(), 4);
    return s;
}
