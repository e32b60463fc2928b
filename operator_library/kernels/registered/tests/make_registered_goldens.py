#!/usr/bin/python3
"""Writes registered_goldens.txt: expectations for the registered kernels
from numpy (meshgrid, unique) and from Python transcriptions of the two
generators (MINSTD for DropOutGenMask, MT19937 raw words from numpy's
RandomState for Dropout2D/Dropout3D) at fixed clock readings.

Run with /usr/bin/python3 from this directory; the output is committed."""
import math
import struct

import numpy as np

OUT = "registered_goldens.txt"

# data-type code -> numpy dtype
DTYPES = {0: np.float32, 1: np.float16, 2: np.int8, 3: np.int32, 4: np.uint8, 6: np.int16,
          7: np.uint16, 8: np.uint32, 9: np.int64, 10: np.uint64, 11: np.float64, 12: np.bool_}


def hexof(a):
    return np.ascontiguousarray(a).tobytes().hex() or "-"


def f32bits(v):
    return "%08x" % struct.unpack("<I", struct.pack("<f", v))[0]


def random_values(rng, code, n):
    dt = DTYPES[code]
    if code in (0, 11):
        return rng.uniform(-4, 4, n).astype(dt)
    if code == 1:
        return rng.uniform(-4, 4, n).astype(np.float16)
    if code == 12:
        return rng.integers(0, 2, n).astype(np.bool_)
    info = np.iinfo(dt)
    lo, hi = int(info.min) // 2, int(info.max) // 2
    return np.array([int(rng.integers(lo, hi, dtype=np.int64)) if hi < 2**62 else
                     int(rng.integers(lo // 4, hi // 4, dtype=np.int64)) for _ in range(n)], dtype=dt)


# ---------------------------------------------------------------- MINSTD

def minstd_mask(seconds, count, p):
    s = seconds % 2147483647
    if s == 0:
        s = 1

    def draw():
        nonlocal s
        s = (16807 * s) % 2147483647
        return s

    out = bytearray()
    pd = float(np.float32(p))
    for _ in range(count // 8):
        byte = 0
        for j in range(8):
            a = draw() - 1
            b = draw() - 1
            # one rounding of the exact b * 2147483646 + a, as the fused
            # multiply-add forms it
            u = float(b * 2147483646 + a) / 4611686009837453312.0
            if u >= 1.0:
                u = math.nextafter(1.0, 0.0)
            if pd > u:
                byte |= 0x80 >> j
        out.append(byte)
    return out.hex() or "-"


def genmask_lines():
    cases = [
        (1700000000, 9, [2, 8], 0.5),
        (1700000000, 3, [12], 0.3),     # one byte, four elements without a bit
        (1700000000, 3, [7], 0.9),      # nothing written
        (1700000000, 9, [40], 1.0),     # every bit
        (1700000000, 9, [40], 0.0),     # no bit
        (1700000000, 9, [3, 5, 8], 0.25),
        (2147483647 * 3, 9, [64], 0.6),  # a second that reduces to 0 seeds 1
        (123456789, 3, [16, 2], 0.75),
    ]
    lines = []
    for seconds, code, values, p in cases:
        count = int(np.prod(values))
        lines.append("genmask %d %d %s %s %s" % (seconds, code, ",".join(map(str, values)), f32bits(p),
                                                 minstd_mask(seconds, count, p)))
    return lines


# ---------------------------------------------------------------- MT19937

def canonical53(rs):
    x1, x2 = (int(v) for v in rs.randint(0, 2**32, size=2, dtype=np.uint32))
    u = float(x1 + x2 * 2**32) / 2.0**64
    return math.nextafter(1.0, 0.0) if u >= 1.0 else u


def saturate(q, dt):
    info = np.iinfo(dt)
    if q >= np.float32(info.max):
        return int(info.max)
    if q <= np.float32(info.min):
        return int(info.min)
    return int(q)


def scale(x, code, q):
    if code == 0:
        return np.float32(x) / q
    if code == 11:
        return np.float64(x) / np.float64(q)
    if code == 1:
        return np.float16(np.float32(x) / np.float32(np.float16(q)))
    if code == 12:
        return bool(x)
    return saturate(np.float32(x) / q, DTYPES[code])


def dropout(nanos, code, dims, keep_prob, x):
    p = np.float32(1) - np.float32(keep_prob)
    q = np.float32(1) - p
    cn = dims[0] * dims[1]
    cs = int(np.prod(dims[2:]))
    out = np.zeros(x.shape, dtype=x.dtype)
    mask = np.zeros(x.size, dtype=np.uint8)
    flat = x.reshape(-1)
    of = out.reshape(-1)
    if p == 0:
        return x.copy(), np.ones(x.size, dtype=np.uint8)
    if p == 1:
        return out, mask
    rs = np.random.RandomState(nanos & 0xFFFFFFFF)
    for k in range(cn):
        if canonical53(rs) < float(p):
            continue
        for e in range(k * cs, (k + 1) * cs):
            of[e] = scale(flat[e], code, q)
            mask[e] = 1
    return out, mask


def dropout_lines(rng):
    lines = []
    nanos = 1734200000123456789  # only the low 32 bits seed the engine
    for rank, dims in ((4, [2, 3, 2, 2]), (5, [2, 2, 1, 2, 2])):
        for code in DTYPES:
            for keep in (0.6, 1.0, 0.0):
                x = random_values(rng, code, int(np.prod(dims))).reshape(dims)
                out, mask = dropout(nanos, code, dims, keep, x)
                lines.append("dropout %d %d %d %s %s %s %s %s" % (
                    rank, nanos, code, ",".join(map(str, dims)), f32bits(keep), hexof(x), hexof(out), hexof(mask)))
    # Quotients beyond the element type saturate.
    for code, values in ((4, [250, 3]), (2, [-100, 100]), (6, [30000, -30000])):
        x = np.array(values, dtype=DTYPES[code]).reshape(1, 1, 1, 2)
        seed = first_kept_seed(0.5)
        out, mask = dropout(seed, code, [1, 1, 1, 2], 0.5, x)
        lines.append("dropout 4 %d %d 1,1,1,2 %s %s %s %s" % (seed, code, f32bits(0.5), hexof(x), hexof(out),
                                                            hexof(mask)))
    return lines


def first_kept_seed(keep):
    """A clock reading whose first draw keeps a single channel."""
    p = float(np.float32(1) - np.float32(keep))
    for seed in range(1, 100000):
        if canonical53(np.random.RandomState(seed)) >= p:
            return seed
    raise RuntimeError("no seed")


# ---------------------------------------------------------------- unique, meshgrid

def unique_lines(rng):
    lines = []
    cases = [(3, -1, [5, 3, 5, 7, 3]), (9, 99, [4, 4, 4, 4]), (3, 0, [1, 2, 3, 4]), (9, 7, [7]),
             (3, 5, list(rng.integers(0, 6, 40))), (9, -9, list(rng.integers(-2**40, 2**40, 30)) * 2)]
    for code, pad, x in cases:
        x = np.array(x, dtype=DTYPES[code])
        uniq, first, inverse = np.unique(x, return_index=True, return_inverse=True)
        order = np.argsort(first)
        rank = np.empty(len(order), dtype=np.int64)
        rank[order] = np.arange(len(order))
        y = np.full(len(x), pad, dtype=x.dtype)
        y[:len(uniq)] = uniq[order]
        idx = rank[inverse].astype(x.dtype)
        lines.append("unique %d %d %s %s %s" % (code, pad, ",".join(map(str, x)), ",".join(map(str, y)),
                                                ",".join(map(str, idx))))
    return lines


def meshgrid_lines(rng):
    lines = []
    shapes = ([2, 3, 4], [3, 2], [5], [2, 0, 3])
    for code in DTYPES:
        for lengths in shapes:
            for indexing in ("xy", "ij", "XY", ""):
                xs = [random_values(rng, code, n) for n in lengths]
                np_indexing = "xy" if indexing == "xy" else "ij"
                outs = np.meshgrid(*xs, indexing=np_indexing)
                lines.append("meshgrid %d %s %s %s %s" % (
                    code, indexing or "-empty-", ",".join(map(str, lengths)), ";".join(hexof(x) for x in xs),
                    ";".join(hexof(o) for o in outs)))
    return lines


def main():
    rng = np.random.default_rng(20261215)
    lines = genmask_lines() + dropout_lines(rng) + unique_lines(rng) + meshgrid_lines(rng)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
