#!/usr/bin/python3
"""Scaler coefficient sets of the system module.

Writes scale_coef_tables.h: every polyphase set (17 phases, 8, 6 or 4 taps,
each phase summing to 512), with its slot offset in the coefficient buffer
and its packing. Sets are smooth low-pass kernels of the strength their name
gives (7_00 the sharpest, 0_10 the smoothest); a few rows are fixed values
the hardware tuning chose and are kept exactly.

    gen_scale_coef.py > scale_coef_tables.h       # regenerate the header
    gen_scale_coef.py --pack HEADER OUT.bin        # pack the header's sets
                                                   # into a 0x7B00-byte image
The packing reads the tables back from the header text, so it checks the
module's packing against an independent one.
"""
import math
import re
import struct
import sys

PHASES = 17
BUF_SIZE = 0x7B00

HOR_LUMA = [(0, "hor_luma_coef0_10_a01", 0x3800), (1, "hor_luma_coef0_50_a05", 0x3700),
            (2, "hor_luma_coef1_00_a10", 0x3600), (3, "hor_luma_coef1_50_a15", 0x3400),
            (4, "hor_luma_coef2_00_a15", 0x3300), (5, "hor_luma_coef2_50_a20", 0x3200),
            (6, "hor_luma_coef3_00", 0x2E00), (7, "hor_luma_coef3_375", 0x2D00),
            (8, "hor_luma_coef3_75", 0x2C00), (9, "hor_luma_coef4_00", 0x2B00),
            (11, "hor_luma_coef4_50", 0x2A00), (12, "hor_luma_coef5_00", 0x2900),
            (13, "hor_luma_coef5_25", 0x2800), (14, "hor_luma_coef5_50", 0x2700),
            (15, "hor_luma_coef5_75", 0x2600), (16, "hor_luma_coef6_00", 0x2500),
            (17, "hor_luma_coef6_75", 0x2200), (18, "hor_luma_coef7_00", 0x2100)]
VER_LUMA = [(0, "ver_luma_coef0_10_a01", 0x6500), (1, "ver_luma_coef0_50_a05", 0x6400),
            (2, "ver_luma_coef1_00_a10", 0x6300), (3, "ver_luma_coef1_50_a15", 0x6200),
            (4, "ver_luma_coef2_00_a15", 0x6100), (5, "ver_luma_coef2_50_a20", 0x6000),
            (6, "ver_luma_coef3_00", 0x5C00), (7, "ver_luma_coef3_375", 0x5B00),
            (8, "ver_luma_coef3_75_a15", 0x5A00), (9, "ver_luma_coef4_00", 0x5800),
            (11, "ver_luma_coef4_50", 0x5700), (12, "ver_luma_coef5_00", 0x5600),
            (13, "ver_luma_coef5_25", 0x5500), (14, "ver_luma_coef5_50", 0x5400),
            (15, "ver_luma_coef5_75", 0x5300), (16, "ver_luma_coef6_00", 0x5200),
            (17, "ver_luma_coef6_75", 0x4F00), (18, "ver_luma_coef7_00", 0x4E00)]
CHROMA_LEVELS = [(0, "0_10_a01"), (3, "0_50_a05"), (4, "1_00_a10"), (5, "1_50_a15"), (6, "1_50"),
                 (7, "3_00"), (8, "3_75"), (9, "4_00"), (11, "4_50"), (12, "5_00"), (13, "5_25"),
                 (14, "5_50"), (15, "5_75"), (16, "6_00"), (17, "6_75"), (18, "7_00")]
HOR_CHROMA_OFF = [0x4D00, 0x4C00, 0x4B00, 0x4A00, 0x4900, 0x4600, 0x4400, 0x4300, 0x4200, 0x4100,
                  0x4000, 0x3F00, 0x3E00, 0x3D00, 0x3A00, 0x3900]
VER_CHROMA_OFF = [0x7A00, 0x7900, 0x7800, 0x7700, 0x7600, 0x7300, 0x7100, 0x7000, 0x6F00, 0x6E00,
                  0x6D00, 0x6C00, 0x6B00, 0x6A00, 0x6700, 0x6600]
HOR_CHROMA = [(lv, "hor_chroma_coef" + s, o) for (lv, s), o in zip(CHROMA_LEVELS, HOR_CHROMA_OFF)]
VER_CHROMA = [(lv, "ver_chroma_coef" + s, o) for (lv, s), o in zip(CHROMA_LEVELS, VER_CHROMA_OFF)]
SPECIAL6 = [("coefficient6_6_m_a25_deflicker", 0xE00), ("coefficient6_cubic_deflicker", 0xF00),
            ("coefficient6_5_m_a25_deflicker", 0x1000), ("coefficient6_4_m_a20_deflicker", 0x1100),
            ("coefficient6_3_m_a15_deflicker", 0x1200), ("coefficient6_2_m_a05_deflicker", 0x1300),
            ("coefficient4_lv_t1", 0x1400), ("coefficient6_1_5_m_a05", 0x1500),
            ("coefficient6_4_m_a20_dis", 0x2000)]
SPECIAL4 = [("coefficient4_5_m_a15_deflicker", 0x1600), ("coefficient4_cubic_deflicker", 0x1700),
            ("coefficient4_4_m_a15_deflicker", 0x1800), ("coefficient4_2_m_a05_deflicker", 0x1900),
            ("coefficient4_1_5_m_a05", 0x1A00)]
SPECIAL8 = [("coefficient8_cubic_t1", 0x200), ("coefficient8_cubic_t2", 0x300), ("coefficient8_cubic_t3", 0x400),
            ("coefficient8_lanczos2_8tap_dis", 0x1F00)]

# Rows fixed by tuning: (set, phase) -> taps.
FIXED_ROWS = {
    ("hor_luma_coef7_00", 0): [4, -22, 40, 468, 40, -22, 4, 0],
    ("hor_luma_coef7_00", 15): [0, 14, -68, 327, 293, -68, 14, 0],
    ("hor_chroma_coef7_00", 0): [103, 335, 103, -29],
    ("ver_luma_coef7_00", 0): [-34, 78, 415, 78, -34, 9],
}
# Whole sets fixed by tuning: the 8-tap average.
FIXED_SETS = {
    "hor_luma_coef0_10_a01": [[64] * 8 for _ in range(PHASES)],
}


def sinc(x):
    return 1.0 if abs(x) < 1e-12 else math.sin(math.pi * x) / (math.pi * x)


def cubic(x, a):
    x = abs(x)
    if x < 1:
        return (a + 2) * x ** 3 - (a + 3) * x ** 2 + 1
    if x < 2:
        return a * x ** 3 - 5 * a * x ** 2 + 8 * a * x - 4 * a
    return 0.0


def strength(name):
    """The scale strength a name gives: coef3_375 -> 3.375, m 1_5 -> 1.5."""
    m = re.search(r"coef(\d+)_(\d+)", name)
    if m:
        return float(m.group(1) + "." + m.group(2))
    m = re.search(r"coefficient\d_(\d+)(?:_(\d))?_m", name)
    if m:
        return float(m.group(1) + ("." + m.group(2) if m.group(2) else ""))
    return 7.0


def kernel(name, taps):
    """The real-valued kernel h(x) of a set, x in input pixels."""
    half = taps / 2.0
    # Interpolating kernels are stretched slightly (a mild low-pass), so no
    # phase is the identity a 10-bit tap cannot hold.
    if "cubic" in name:
        a = {"t1": -0.5, "t2": -0.75, "t3": -1.0}.get(name[-2:], -0.5)
        return lambda x: cubic(0.9 * x, a)
    if "lanczos2" in name:
        return lambda x: sinc(0.9 * x) * sinc(0.45 * x) if abs(0.9 * x) < 2 else 0.0
    if "lv_t1" in name:
        return lambda x: max(0.0, 1.0 - abs(x) / 1.5)
    # The sharpest set keeps a little smoothing: a 10-bit tap field holds
    # at most 511, so no phase may be the identity.
    fc = min(1.0, max(strength(name) / 7.0, 0.02)) * 0.9
    if "deflicker" in name:
        fc *= 0.85
    return lambda x: fc * sinc(fc * x) * sinc(x / half) if abs(x) < half else 0.0


def phase_row(h, taps, phase, active):
    """One phase: taps summing to 512 (the rounding residual on the largest)."""
    c = taps // 2 - 1
    lo = (taps - active) // 2
    w = [0.0] * taps
    for k in range(lo, lo + active):
        w[k] = h(k - c - phase / 32.0)
    s = sum(w)
    row = [int(round(v * 512.0 / s)) for v in w]
    big = max(range(taps), key=lambda k: row[k])
    row[big] += 512 - sum(row)
    return row


def make_set(name, taps):
    if name in FIXED_SETS:
        return FIXED_SETS[name]
    active = 4 if "lv_t1" in name else taps
    h = kernel(name, taps)
    rows = []
    for p in range(PHASES):
        row = FIXED_ROWS.get((name, p)) or phase_row(h, taps, p, active)
        assert sum(row) == 512 and len(row) == taps, (name, p)
        assert all(-512 <= v <= 511 for v in row), (name, p, row)
        rows.append(row)
    return rows


def all_sets():
    """(name, taps, offset, pack taps) in packing order."""
    out = []
    seen = set()

    def add(name, taps, off, pack):
        if (name, off) not in seen:
            seen.add((name, off))
            out.append((name, taps, off, pack))

    for _, n, o in HOR_LUMA:
        add(n, 8, o, 8)
    for _, n, o in HOR_CHROMA:
        add(n, 4, o, 4)
    for _, n, o in VER_LUMA:
        add(n, 6, o, 6)
    for n, o in SPECIAL6:
        add(n, 6, o, 6)
    for _, n, o in VER_CHROMA:
        add(n, 4, o, 4)
    for n, o in SPECIAL4:
        add(n, 4, o, 4)
    for n, o in SPECIAL8:
        add(n, 8, o, 8)
    return out


def emit():
    w = sys.stdout.write
    w("// Generated by gen_scale_coef.py; do not edit.\n")
    w("// Scaler coefficient sets: 17 phases each, every phase summing to 512.\n")
    w("#pragma once\n\n")
    sets = all_sets()
    for name, taps, _, _ in sets:
        w("static const s16 %s[17][%d] = {\n" % (name, taps))
        for row in make_set(name, taps):
            w("    {" + ", ".join(str(v) for v in row) + "},\n")
        w("};\n")
    w("\nstruct sys_coef_set {\n    const char *name;\n    u32 offset;\n    u32 taps;\n    const s16 *coef;\n};\n")
    w("static const struct sys_coef_set g_sys_coef_sets[] = {\n")
    for name, taps, off, _ in sets:
        w("    {\"%s\", 0x%X, %d, &%s[0][0]},\n" % (name, off, taps, name))
    w("};\n")


def parse_header(path):
    text = open(path).read()
    tables = {}
    for m in re.finditer(r"static const s16 (\w+)\[17\]\[(\d)\] = \{(.*?)\};", text, re.S):
        rows = [[int(v) for v in r.split(",")] for r in re.findall(r"\{([^{}]*)\}", m.group(3))]
        tables[m.group(1)] = rows
    sets = [(n, int(o, 16), int(t)) for n, o, t in
            re.findall(r"\{\"(\w+)\", 0x([0-9A-F]+), (\d), &", text)]
    return tables, sets


def pack(header, out):
    # Plain Python on purpose: the test that runs this has only the
    # interpreter, not numpy. A negative coefficient keeps its low 10 bits.
    tables, sets = parse_header(header)
    buf = [0] * (BUF_SIZE // 4)
    for name, off, taps in sets:
        flat = []
        for row in tables[name]:
            v = [(c & 0x3FF) if c < 0 else c for c in row]
            if taps == 8:
                words = [v[0] | v[1] << 10 | v[2] << 20, v[3] | v[4] << 10 | v[5] << 20, v[6] | v[7] << 10]
            elif taps == 6:
                words = [v[0] | v[1] << 16, v[2] | v[3] << 16, v[4] | v[5] << 16]
            else:
                words = [v[0] | v[1] << 16, v[2] | v[3] << 16]
            flat.extend(w & 0xFFFFFFFF for w in words)
        buf[off // 4: off // 4 + len(flat)] = flat
    with open(out, "wb") as f:
        f.write(struct.pack("<%dI" % len(buf), *buf))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--pack":
        pack(sys.argv[2], sys.argv[3])
    else:
        emit()
