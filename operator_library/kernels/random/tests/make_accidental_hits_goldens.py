#!/usr/bin/python3
"""Writes accidental_hits_goldens.txt: accidental hits between true classes
and sampled candidates, found with numpy (every position of an id among the
candidates by comparison, the last one kept), and the hit weight -FLT_MAX in
each weight type as numpy rounds it.

Lines:
  weight <type code> <hex bits of -FLT_MAX in that type>
  case <name> <id type code> <batch_size> <num_true> <num_sampled>
  x <batch_size * num_true ids, row-major>
  c <num_sampled ids>
  hits <n> then n pairs: <row> <position>
Run once; the output is committed.
"""
import os
import warnings

import numpy as np


def hits(x, c):
    out = []
    for i in range(x.shape[0]):
        for j in range(x.shape[1]):
            where = np.flatnonzero(c == x[i, j])
            if where.size:
                out.append((i, int(where[-1])))
    return out


def main():
    rng = np.random.default_rng(20261215)
    cases = []

    def add(name, dtype, x, c):
        x = np.asarray(x, dtype=dtype)
        c = np.asarray(c, dtype=dtype)
        cases.append((name, dtype, x, c))

    add("int32_small_range", np.int32, rng.integers(0, 10, (4, 3)), rng.integers(0, 10, 8))
    add("int64_negative_ids", np.int64, rng.integers(-5, 5, (5, 2)), rng.integers(-5, 5, 6))
    add("int32_wide", np.int32, rng.integers(0, 40, (16, 4)), rng.integers(0, 40, 32))
    add("int64_wide", np.int64, rng.integers(-30, 30, (9, 7)), rng.integers(-30, 30, 25))
    # Ids that agree in their low 32 bits are still different ids.
    big = [7, (1 << 32) + 7, -(1 << 40) + 3, 3, (1 << 62), -1]
    add("int64_high_bits", np.int64, [[7, (1 << 32) + 7], [3, -(1 << 40) + 3], [-1, (1 << 62)]],
        [big[1], big[3], big[4], big[1]])
    i32 = np.iinfo(np.int32)
    add("int32_extremes", np.int32, [[i32.min, i32.max, 0], [-1, i32.max, i32.min]],
        [i32.max, 5, i32.min, -1, i32.max])
    add("no_hits", np.int64, rng.integers(0, 10, (3, 2)), rng.integers(10, 20, 4))
    add("single_candidate", np.int32, rng.integers(0, 3, (6, 2)), [1])

    lines = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # -FLT_MAX overflows float16 on purpose
        w = -np.finfo(np.float32).max
        lines.append("weight 1 %04x" % int(np.float16(w).view(np.uint16)))
        lines.append("weight 0 %08x" % int(np.float32(w).view(np.uint32)))
        lines.append("weight 11 %016x" % int(np.float64(np.float32(w)).view(np.uint64)))
    for name, dtype, x, c in cases:
        code = 3 if dtype == np.int32 else 9
        lines.append("case %s %d %d %d %d" % (name, code, x.shape[0], x.shape[1], c.size))
        lines.append("x " + " ".join(str(int(v)) for v in x.ravel()))
        lines.append("c " + " ".join(str(int(v)) for v in c))
        h = hits(x, c)
        lines.append("hits %d" % len(h) + "".join(" %d %d" % p for p in h))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "accidental_hits_goldens.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
