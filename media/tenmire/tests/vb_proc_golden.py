#!/usr/bin/python3
"""The expected text of the buffer-pool proc listing, built with %-formatting
from the state the test reads on stdin:

  conf <supplement config> <cached size> <total blocks>
  pool <zone name or -> <id> <base> <is_comm> <owner> <blk_size> <blk_cnt> <free> <min_free>
  blk <index> <23 counts>
"""
import sys

UIDS = ["VI", "VO", "VGS", "VENC", "VDEC", "H265E", "H264E", "JPEGE", "H264D", "JPEGD", "VPSS", "DIS",
        "USER", "PCIV", "AI", "AENC", "RC", "VFMW", "GDC", "AVS", "RECT", "MATCH", "MCF"]


def heading(title):
    return title + "-" * (91 - len(title)) + "\n"


def main():
    out = ["\n[VB] Version: [QmDVPP]\n\n", heading("-----VB PUB CONFIG"), "MaxPoolCnt\n", "%10d\n" % 4096,
           heading("-----VB SUPPLEMENT ATTR"), "%8s%8s%8s\n" % ("Config", "Size", "VbCnt")]
    pools = []
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        if w[0] == "conf":
            out.append("%8d%8d" % (int(w[1]), int(w[2])))
            out.append("%8d\n" % int(w[3]))
            out.append(heading("-----COMMON POOL CONFIG"))
            out.append("PoolId" + "".join("%10u" % i for i in range(16)))
            out.append("\nSize  " + "".join("%10u" % 0 for _ in range(16)))
            out.append("\nCount " + "".join("%10u" % 0 for _ in range(16)))
            out.append("\n\n")
        elif w[0] == "pool":
            pools.append({"head": w[1:], "blks": []})
        elif w[0] == "blk":
            pools[-1]["blks"].append([int(x) for x in w[1:]])
    for p in pools:
        name, pid, base, comm, owner, size, cnt, free, minfree = p["head"]
        name = "" if name == "-" else name
        out.append("\n-----%s%s\n" % (name, "-" * 80))
        out.append("%-8s%-20s%-8s%-7s%-10s%-8s%-8s%-8s\n" %
                   ("PoolId", "PhysAddr", "IsComm", "Owner", "BlkSz", "BlkCnt", "Free", "MinFree"))
        out.append("%-8u0x%-18x%-8d%-7d%-10u%-8d%-8u%-8u\n" %
                   (int(pid), int(base), int(comm), int(owner), int(size), int(cnt), int(free), int(minfree)))
        if int(free) == int(cnt):
            continue
        out.append("BLK   " + "".join("%6s" % u for u in UIDS) + "\n")
        sums = [0] * 23
        for b in p["blks"]:
            out.append("%-6u" % b[0] + "".join("%-6u" % c for c in b[1:]) + "\n")
            for i, c in enumerate(b[1:]):
                sums[i] += 1 if c else 0
        out.append("Sum   " + "".join("%-6u" % s for s in sums) + "\n")
    sys.stdout.write("".join(out))


main()
