#!/usr/bin/python3
"""Checks the safety blocks' records field by field.

Usage: kaspind_safety_blocks_check.py BLOB CHIP_TYPE IRQS KIND:GLOBAL:ID:CHIP:NODE_ID...
BLOB holds, per block in the order given, the node record (128 bytes) and
its three sensor records (120 each); then, when IRQS is 1, the nine block
interrupt descriptors (72 each) and their hardware records (interrupt and
error, 640 each, per descriptor). Pointer fields must be non-zero (the
caller checks where they point); every byte not named must be zero.
Prints "ok" or one line per mismatch.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kaspind_safety_check as base  # noqa: E402

NODE, SENSOR, HW, DESC = 128, 120, 640, 72
KINDS = {0: (163, "DISP"), 1: (166, "SMMU"), 2: (165, "SCHE"), 3: (164, "AA")}
SENSORS = [(192, 0), (195, 1), (198, 4)]

AA = [0x8, 0xc, 0x450, 0x454, 0x458, 0x45c, 0x460, 0x464, 0x468, 0x46c, 0x470]
SMMU = [0x8e00, 0xe10, 0x2100, 0x2104, 0x2108, 0x210c, 0x2110, 0x2114, 0x212c, 0x2124, 0x2128, 0x2130, 0xea0]
SCHE = [0x8, 0xc, 0x18, 0x7f8, 0x7fc, 0x800, 0x804, 0x808, 0x80c, 0x814, 0x818, 0x82c]
DISP = [0xa8, 0xac, 0xbc, 0x80, 0x84, 0x820, 0x824, 0x828, 0x82c, 0x834, 0x838, 0x884, 0x888, 0x860, 0x864,
        0x868, 0x86c, 0x874, 0x878, 0x894, 0x898, 0xa4, 0x40, 0x44, 0x48, 0x4c]
AA_R = ((0x45c, 0x454, 0x450), (0x45c, 0x454, 0x464))
SMMU_R = ((0x2100, 0x2100, 0x2104), (0x2100, 0x2100, 0x2110))
DISP_R = ((0x820, 0x82c, 0x824), (0x820, 0x82c, 0x834))
SCHE_R = ((0x800, 0x80c, 0x804), (0x800, 0x80c, 0x814))
# name, flag, base, (code, mask) of both records, registers, write, dump count, init set
IRQS = [
    ("int_cpu_safety_aa_dvpp0", 1, 0xa0340000, ((3, 0x3000), (19, 0x4fff)), AA_R, (0x46c, 0xffff8000), len(AA), 0),
    ("int_cpu_safety_smmu_dvpp0", 0, 0xc8000000, ((0, 0x800000), (16, 0x17c0000)), SMMU_R, (0x2124, 0xfe03ffff),
     len(SMMU), 1),
    ("int_cpu_safety_disp_dvpp0", 0, 0xc8060000, ((1, 0x20700020), (17, 0)), DISP_R, (0x884, 0xdf8fffdf), len(DISP), 0),
    ("int_cpu_safety_sche0_dvpp0", 0, 0xc8050000, ((2, 0x800), (18, 0x400)), SCHE_R, (0x7fc, 0xfffff3ff), len(SCHE), 0),
    ("int_cpu_safety_sche1_dvpp0", 0, 0xc8850000, ((6, 0x800), (22, 0x400)), SCHE_R, (0x7fc, 0xfffff3ff), len(SCHE), 0),
    ("int_cpu_safety_aa_dvpp1", 1, 0xa0350000, ((3, 0x1000), (19, 0x4bff)), AA_R, (0x46c, 0xffffa400), len(AA), 0),
    ("int_cpu_safety_smmu_dvpp1", 0, 0xca000000, ((0, 0x800000), (16, 0x1540000)), SMMU_R, (0x2124, 0xfe2bffff),
     len(SMMU), 1),
    ("int_cpu_safety_disp_dvpp1", 0, 0xca060000, ((1, 0x20700020), (17, 0)), DISP_R, (0x884, 0xdf8fffdf), len(DISP), 0),
    ("int_cpu_safety_sche_dvpp1", 0, 0xca050000, ((2, 0x800), (18, 0x400)), SCHE_R, (0x7fc, 0xfffff3ff), len(SCHE), 0),
]


def main():
    blob = open(sys.argv[1], "rb").read()
    chip_type, irqs = int(sys.argv[2]), int(sys.argv[3])
    blocks = [tuple(int(x, 0) for x in a.split(":")) for a in sys.argv[4:]]
    want = len(blocks) * (NODE + 3 * SENSOR) + (len(IRQS) * (DESC + 2 * HW) if irqs else 0)
    if len(blob) != want:
        print(f"blob size {len(blob)} != {want}")
        return
    off = 0
    for kind, g, i, chip, nid in blocks:
        ntype, word = KINDS[kind]
        base.check(f"node{nid}", blob[off:off + NODE],
                   [(16, "I", ntype), (20, "I", nid), (28, "16s", f"DVPP-{g}-{word}-{i}".encode()), (48, "Q", 1),
                    (56, "I", 1), (60, "I", chip), (72, "I", i)], pointers=(64, 120))
        off += NODE
        m1 = 0xffbf if chip_type == 4 and kind in (0, 1) else 0xffff
        m2 = [0xffbe if kind == 2 else 0xffbf, 0x7fff, 0xffff]
        for slot, (stype, suffix) in enumerate(SENSORS):
            base.check(f"sensor{nid}.{slot}", blob[off:off + SENSOR],
                       [(0, "B", stype), (1, "20s", f"DVPP{g}-{word}{i}-Soc{suffix}".encode()), (22, "H", 111),
                        (24, "I", 0), (28, "I", 0), (72, "I", 1), (80, "I", 0), (84, "I", 1),
                        (96, "Q", nid << 16 | stype), (104, "I", m1), (108, "I", m2[slot])], pointers=(88,))
            off += SENSOR
    if irqs:
        for n, (name, flag, phys, codes, regs, write, ndump, init) in enumerate(IRQS):
            fields = [(0, "I", 0), (4, "I", flag), (32, "I", 2)]
            base.check(f"desc{n}", blob[off:off + DESC], fields if init else fields + [(40, "Q", 0)],
                       pointers=(8, 24, 64) + ((40,) if init else ()))
            off += DESC
        for n, (name, flag, phys, codes, regs, write, ndump, init) in enumerate(IRQS):
            for which in range(2):
                code, mask = codes[which]
                fields = [(0, "I", 9 if n < 5 else 10), (4, "I", 0), (8, "I", code), (16, "Q", phys),
                          (24, "Q", 0x10000), (32, "Q", 0), (40, "I", ndump), (80, "B", 1), (84, "I", write[0]),
                          (88, "I", write[1])]
                for p, r in enumerate(regs[which]):
                    fields += [(56 + 8 * p, "I", r), (60 + 8 * p, "I", mask)]
                base.check(f"hw{n}.{which}", blob[off:off + HW], fields, pointers=(48,))
                off += HW
    print("\n".join(base.errors) if base.errors else "ok")


main()
