#!/usr/bin/python3
"""Model of the user-memory check: the SVM, share-pool and device-memory
tests with every window as a Python integer.

Input: a line "world R_LO R_LEN K1_LO K1_LEN K2_LO K2_LEN" (the readable user
range and the process's kind-1 and kind-2 SVM regions), then one line per
case "chip check svm_bound known compat dev addr size" (numbers; chip -1
when the chip type cannot be read). Output: 0 or -1 per case.
"""
import sys

M64 = (1 << 64) - 1
ROWS = {0: (1, 1, 1), 1: (0, 1, 1), 2: (0, 0, 1), 3: (0, 0, 1), 4: (1, 0, 0), 5: (1, 0, 1), 6: (0, 0, 1)}
NO_DECISION = -3


def inside(a, lo, ln):
    return lo <= a and a + 1 <= lo + ln


def svm_by_type(known, region, addr, size):
    def one(a):
        if not known:
            return NO_DECISION
        return 0 if inside(a, *region) else -14
    r = one(addr)
    if r == 0:
        r = one((addr + size - 1) & M64)
    return r


def check(world, chip, check_type, svm_bound, known, compat, dev, addr, size):
    r_lo, r_len, k1, k2 = world
    if check_type:
        dm, sp, svm = check_type & 1, (check_type >> 1) & 1, (check_type >> 2) & 1
    elif chip in ROWS:
        svm, sp, dm = ROWS[chip]
    else:
        return -1
    if addr == 0 or size == 0:
        return -1
    if svm:
        if chip < 0:
            return -1
        if svm_bound:
            r1 = svm_by_type(known, k1, addr, size)
            if (check_type & 8) or chip in (4, 5):
                r2 = svm_by_type(known, k2, addr, size)
                if NO_DECISION not in (r1, r2):
                    return 0 if 0 in (r1, r2) else -1
            elif r1 != NO_DECISION:
                return 0 if r1 == 0 else -1
    last = (addr + size - 1) & M64
    if sp:
        as_size = 0xFFFFF000 if compat else 1 << 47
        start = (as_size - (1 << 44)) & M64
        lo = (start + dev * (1 << 34)) & M64
        hi = (start + (dev + 1) * (1 << 34) - 1) & M64
        if not (lo <= addr <= hi and lo <= last <= hi):
            return -1
    if dm:
        task_size = 0xFFFFF000 if compat else 1 << 47
        if addr + size > task_size or not (inside(addr, r_lo, r_len) and inside(last, r_lo, r_len)):
            return -1
    return 0


def main():
    lines = sys.stdin.read().split("\n")
    w = [int(x, 0) for x in lines[0].split()[1:]]
    world = (w[0], w[1], (w[2], w[3]), (w[4], w[5]))
    for line in lines[1:]:
        if not line.strip():
            continue
        f = [int(x, 0) for x in line.split()]
        print(check(world, *f))


main()
