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
            for keep in (0.6,):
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
    cases = []
    for code in DTYPES:
        for lengths in ([2, 3, 4], [3, 2], [5]):
            for indexing in ("xy", "ij"):
                cases.append((code, lengths, indexing))
    # Only exactly "xy" is the Cartesian order; an empty length empties all.
    for code in (0, 3):
        for lengths in ([2, 3, 4], [3, 2], [2, 0, 3]):
            for indexing in ("XY", ""):
                cases.append((code, lengths, indexing))
    for code, lengths, indexing in cases:
        xs = [random_values(rng, code, n) for n in lengths]
        np_indexing = "xy" if indexing == "xy" else "ij"
        outs = np.meshgrid(*xs, indexing=np_indexing)
        lines.append("meshgrid %d %s %s %s %s" % (
            code, indexing or "-empty-", ",".join(map(str, lengths)), ";".join(hexof(x) for x in xs),
            ";".join(hexof(o) for o in outs)))
    return lines


# ---------------------------------------------------------------- edit distance

def levenshtein(s, t):
    prev = list(range(len(t) + 1))
    for i, a in enumerate(s, 1):
        cur = [i]
        for j, b in enumerate(t, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (0 if a == b else 1)))
        prev = cur
    return prev[-1]


def sparse_of(seqs, batch):
    """Index rows (batch coordinates, position) and values of the sequences
    in row-major order of the batch positions."""
    ix, vals = [], []
    for flat, seq in enumerate(seqs):
        key = list(np.unravel_index(flat, batch))
        for pos, v in enumerate(seq):
            ix.append(key + [pos])
            vals.append(v)
    return ix, vals


def edit_distance_lines(rng):
    lines = []
    for batch in ([4], [3, 2], [2, 2, 2]):
        n = int(np.prod(batch))
        for normalize in (0, 1):
            hyp = [list(rng.integers(0, 4, rng.integers(0, 6))) for _ in range(n)]
            truth = [list(rng.integers(0, 4, rng.integers(0, 6))) for _ in range(n)]
            hyp[0] = []
            truth[0] = []      # a position on neither side stays 0
            truth[1] = []      # hypothesis only
            hyp[-1] = []       # truth only
            if n > 2:
                hyp[2] = list(truth[2])   # equal sequences
            out = []
            for h, t in zip(hyp, truth):
                if not h and not t:
                    out.append(np.float32(0))
                elif not t:
                    out.append(np.float32(np.inf) if normalize else np.float32(len(h)))
                elif not h:
                    out.append(np.float32(1) if normalize else np.float32(len(t)))
                else:
                    d = np.float32(levenshtein(t, h))
                    out.append(d / np.float32(len(t)) if normalize else d)
            hix, hvals = sparse_of(hyp, batch)
            tix, tvals = sparse_of(truth, batch)
            r = len(batch) + 1

            def enc(ix):
                return ";".join(",".join(str(int(c)) for c in row) for row in ix)

            lines.append("edit %d %s %s %s %s %s %s" % (
                normalize, ",".join(map(str, batch)), enc(hix), ",".join(str(int(v)) for v in hvals), enc(tix),
                ",".join(str(int(v)) for v in tvals), hexof(np.array(out, dtype=np.float32))))
            assert r == len(hix[0]) if hix else True
    return lines


# ---------------------------------------------------------------- embedding cache

def ints(a):
    return ",".join(str(int(v)) for v in a) or "-"


def pad_and_shift_lines(rng):
    lines = []
    cases = [(3, [7, 8, 9, 10], [0, 2, 5, 8], 1), (9, [7, 8, 9, 10], [0, 2, 5, 8], 0),
             (3, [1, 2, 3], [0, 3], 0), (9, list(rng.integers(-50, 50, 12)), [0, 4, 4, 10, 21], 3)]
    for code, x, cum, seg in cases:
        x = np.array(x, dtype=DTYPES[code])
        out = np.full(cum[-1], -1, dtype=x.dtype)
        valid = cum[seg + 1] - cum[seg]
        for i in range(valid):
            out[cum[seg] + i] = x[i]
        lines.append("pad %d %s %s %d %s" % (code, ints(x), ints(cum), seg, ints(out)))
    return lines


def sub_and_filter_lines(rng):
    lines = []
    cases = [(3, [3, 10, 12, 7, 15], 5, 10), (9, [1, 2, 3], 0, 0), (3, [-5, -3, 0, 2], 4, -6),
             (9, list(rng.integers(-20, 40, 30)), 10, 5), (3, [2**31 - 1, -2**31, 5], 2**31 - 1, -10)]
    for code, x, m, offset in cases:
        dt = DTYPES[code]
        x = np.array(x, dtype=dt)
        values, positions = [], []
        for i, v in enumerate(x):
            t = (int(v) - offset)
            # the subtraction wraps in the element type
            t = int(np.array([t & (2**(8 * x.itemsize) - 1)], dtype=np.uint64).astype(dt)[0]) if x.itemsize == 8 \
                else int(np.array([t & 0xFFFFFFFF], dtype=np.uint32).view(np.int32)[0])
            if 0 <= t < m:
                values.append(t)
                positions.append(i)
        lines.append("subfilter %d %s %d %d %s %s" % (code, ints(x), m, offset, ints(values), ints(positions)))
    return lines


def swap_table_lines(rng):
    lines = []
    cases = [(3, 4, 2, [2, -1, 0]), (9, 6, 3, [1, 1, 4, -7, 5]), (3, 3, 1, [0]), (9, 5, 4, [4, 0, 4, 4])]
    for code, rows, cols, idx in cases:
        table = rng.uniform(-9, 9, (rows, cols)).astype(np.float32)
        new = rng.uniform(-9, 9, (len(idx), cols)).astype(np.float32)
        before = table.copy()
        out = np.zeros((len(idx), cols), dtype=np.float32)
        for i, j in enumerate(idx):     # entries in order: duplicates are sequential
            if j >= 0:
                out[i] = table[j]
                table[j] = new[i]
        lines.append("swaptable %d %d %d %s %s %s %s %s" % (code, rows, cols, hexof(before), ints(idx), hexof(new),
                                                          hexof(out), hexof(table)))
    return lines


def update_cache_lines(rng):
    lines = []
    cases = [(3, 4, 2, [1, -1, 5, 2], 4), (9, 5, 3, [0, 3, 3, 1, 2**40], 2**40), (3, 6, 1, [5, 5, 5], 6),
             (9, 3, 2, [2, 0, 1], 2)]
    for code, rows, cols, idx, limit in cases:
        table = rng.uniform(-9, 9, (rows, cols)).astype(np.float32)
        upd = rng.uniform(-9, 9, (len(idx), cols)).astype(np.float32)
        before = table.copy()
        for i, j in enumerate(idx):     # later entries win
            if 0 <= j < limit:
                table[j] = upd[i]
        lines.append("update %d %d %d %s %s %d %s %s" % (code, rows, cols, hexof(before), ints(idx), limit, hexof(upd),
                                                       hexof(table)))
    return lines


def home_row(k, n):
    x = float(k) * 0.6180339
    f = x - math.floor(x)
    return min(int(f * float(n)), n - 1)


class HashMap:
    """The cache hash map: rows [key, cache index, step, probe length]."""

    def __init__(self, n):
        self.n = n
        self.rows = [[0, 0, 0, 0] for _ in range(n)]

    def check(self):
        seen = set()
        for r, (k, _, _, p) in enumerate(self.rows):
            if p == 0:
                continue
            assert k not in seen, "duplicate key"
            seen.add(k)
            h = home_row(k, self.n)
            assert p == 1 + (r - h) % self.n, "probe length"
            for q in range(p):
                assert self.rows[(h + q) % self.n][3] != 0, "gap"

    def search(self, keys, step, limit, oor):
        out0, out1, out2 = [], [], []
        for i, k in enumerate(keys):
            if k >= limit:
                out0.append(oor); out1.append(-1); out2.append(-1)
                continue
            r = home_row(k, self.n)
            hit = False
            for _ in range(self.n):
                if self.rows[r][3] == 0:
                    break
                if self.rows[r][0] == k:
                    hit = True
                    break
                r = (r + 1) % self.n
            if hit:
                out0.append(self.rows[r][1]); self.rows[r][2] = step; out1.append(-1); out2.append(-1)
            else:
                out0.append(-1); out1.append(i); out2.append(k)
        return out0, out1, out2

    def insert_plain(self, k, cache_index, step):
        r, p = home_row(k, self.n), 1
        while self.rows[r][3] != 0:
            r, p = (r + 1) % self.n, p + 1
        self.rows[r] = [k, cache_index, step, p]

    def swap(self, keys, step):
        out0, out1 = [], []
        n = self.n
        for k in keys:
            if k < 0:
                out0.append(-1); out1.append(-1)
                continue
            r, p = home_row(k, n), 1
            while self.rows[r][3] != 0:
                r, p = (r + 1) % n, p + 1
            v = (r + 1) % n
            while not (self.rows[v][3] != 0 and self.rows[v][2] < step - 1):
                v = (v + 1) % n
                assert v != r, "no victim"
            self.rows[r][2] = step; self.rows[r][3] = p; self.rows[r][0] = k
            out0.append(self.rows[v][1]); out1.append(self.rows[v][0])
            self.rows[r][1] = self.rows[v][1]
            self.rows[v][3] = 0
            hole, d, j = v, 1, (v + 1) % n
            while self.rows[j][3] != 0:
                if self.rows[j][3] <= d:
                    d += 1
                else:
                    self.rows[hole] = list(self.rows[j])
                    self.rows[hole][3] = self.rows[j][3] - d
                    self.rows[j][3] = 0
                    hole, d = j, 1
                j = (j + 1) % n
        return out0, out1

    def hex(self, dt):
        return hexof(np.array(self.rows, dtype=dt))


def hashmap_lines(rng):
    lines = []
    for seq, (code, n, filled, batch) in enumerate(((9, 64, 40, 8), (3, 40, 24, 6), (9, 17, 10, 4))):
        dt = DTYPES[code]
        m = HashMap(n)
        universe = list(rng.permutation(300)[:filled])
        for c, k in enumerate(universe):
            m.insert_plain(int(k), c, 0)
        m.check()
        lines.append("hmseq %d %d %d %s" % (seq, code, n, m.hex(dt)))
        for step in range(2, 16):
            keys = [int(k) for k in rng.integers(0, 320, batch)]
            keys = list(dict.fromkeys(keys))   # a batch's misses are distinct keys
            limit, oor = 300, 7777
            o0, o1, o2 = m.search(keys, step, limit, oor)
            m.check()
            lines.append("hmsearch %d %d %d %d %s %s %s %s" % (seq, step, limit, oor, ints(keys), ints(o0), ints(o1),
                                                               ints(o2)))
            s0, s1 = m.swap(o2, step)
            m.check()
            lines.append("hmswap %d %d %s %s %s" % (seq, step, ints(o2), ints(s0), ints(s1)))
        lines.append("hmfinal %d %s" % (seq, m.hex(dt)))
    return lines


def main():
    rng = np.random.default_rng(20261215)
    lines = (genmask_lines() + dropout_lines(rng) + unique_lines(rng) + meshgrid_lines(rng) +
             edit_distance_lines(rng) + pad_and_shift_lines(rng) + sub_and_filter_lines(rng) +
             swap_table_lines(rng) + update_cache_lines(rng) + hashmap_lines(rng))
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
