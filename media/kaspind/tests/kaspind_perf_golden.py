#!/usr/bin/python3
"""Expected engine report text appended to the system module's /proc file.

Arguments: chip_type dev_num limited0 .. limited4 noops_mask
  limitedE   the limited core count engine E reports (0: nothing printed)
  noops_mask bit E set: engine E registered no performance operations
The engines' answers follow the formulas of the test's callbacks:
  status byte k of E = E * 10 + k + 1
  usage rate of (E, dev, vf) = E * 100 + dev * 10 + vf
  single-core ratio of (E, dev, core) = 50 + E * 7 + dev * 3 + core
  VF of (E, dev, core) = (core + dev + E) % 3
"""
import sys

JPEGD, JPEGE, VPC, VDEC, VENC = range(5)
NAMES = ["Jpegd", "Jpege", "Vpc", "Vdec", "Venc"]


def i32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def main():
    chip, dev_num = int(sys.argv[1]), int(sys.argv[2])
    limited = [int(a) for a in sys.argv[3:8]]
    noops = int(sys.argv[8])
    has_ops = [not (noops >> e) & 1 for e in range(5)]

    def rate(e, dev, vf):
        if e == VENC and chip == 4:
            return 0xFFFFFFFF
        if e in (JPEGD, JPEGE) and chip not in (0, 4, 5):
            return 0
        return e * 100 + dev * 10 + vf if has_ops[e] else 0

    out = []
    out.append("\n-----Device %d, Dvpp Status ------------------------------------\n" % 0)
    out.append("%10s%10s%10s%10s\n" % ("Mod", "Status_0", "Status_1", "Status_2"))
    for e in (VDEC, VPC, VENC):
        if limited[e]:
            out.append("%10s%10d%10d%10d\n" % (NAMES[e], e * 10 + 1, e * 10 + 2, e * 10 + 3))
    supported = chip in (0, 4, 5, 6)
    for dev in range(dev_num):
        for vf in range(9 if supported else 1):
            out.append("\n-----Device %u, VF %u Dvpp Utilization Ratio-------------\n" % (dev, vf))
            order = [VDEC, VPC, VENC, JPEGD, JPEGE] if vf == 0 else [VDEC, VENC, JPEGD, JPEGE, VPC]
            for e in order:
                if e in (JPEGD, JPEGE) and not supported:
                    continue
                if limited[e] == 0:
                    continue
                u = rate(e, dev, vf)
                out.append("Average %s Core Ratio%10d\n" % (NAMES[e], i32(u)))
                shared = (e == VPC and 4 <= chip <= 6) or (e in (JPEGD, JPEGE) and chip in (4, 5))
                for core in range(limited[e] // dev_num if dev_num else 0):
                    owner = (core + dev + e) % 3 if has_ops[e] else 0
                    if owner != vf:
                        continue
                    r = u if shared else (50 + e * 7 + dev * 3 + core if has_ops[e] else 0)
                    out.append("%sCore %3d%10d\n" % (NAMES[e], core, i32(r)))
    sys.stdout.write("".join(out))


main()
