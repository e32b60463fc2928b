#!/usr/bin/python3
"""Reference of the picture processor core's arithmetic (hw/vpc_core.h).

Usage: vpc_ref.py JOB.json

The job gives the core's registers before the start ("regs": {offset: value}
in hex strings), the memory the core may read ("mem": [{"addr", "file"}]),
how the task starts ("start": "frame", "qfbc" for the compressed read
start, or "list"), and the ranges to write
back ("out": [{"addr", "len", "file"}]). Output ranges start as the memory
holds them (a paste keeps what lies around it). With "hist" set the three
histogram tables (768 words, histogram offsets 0x000.. upward) are written
to that file. The exit status is 0, or 3 with the error bits on stdout when
the core would end the task in error.
"""
import json
import sys

import numpy as np

PIPE, HIST, PYR, CVDR, CMDL, TOP = 0x5000, 0x7000, 0x9000, 0x10000, 0x12000, 0x13000
BIL0, BIL1 = 0x0000, 0x1000
RD0, RD1 = CVDR + 0xA30, CVDR + 0xA50
TOP_CTRL, OUT_HI, IN_HI = TOP + 0x004, TOP + 0x070, TOP + 0x074
INT_MASK, INT_STATUS, INT_CLR, ERR_STATUS, ERR_CLR = TOP + 0x12C, TOP + 0x130, TOP + 0x134, TOP + 0x144, TOP + 0x148
ERR_READ, ERR_WRITE, ERR_ODD, ERR_FRAME, ERR_LIST, ERR_LIST_OFF, ERR_FETCH = (
    1 << 9, 1 << 8, 1 << 10, 1 << 16, 1 << 17, 1 << 18, 1 << 1)
PAD = 0xFF1FFFFD
STRIDE = 0x14000


class Fault(Exception):
    def __init__(self, bits):
        super().__init__(bits)
        self.bits = bits


def wr_port(p):
    return CVDR + 0x30 + 16 * p


class Core:
    def __init__(self, regs, mem):
        self.r = regs
        self.mem = mem  # list of [addr, bytearray]
        self.hist = None

    def reg(self, off):
        return self.r.get(off, 0)

    def _find(self, addr, n):
        for base, b in self.mem:
            if base <= addr and addr + n <= base + len(b):
                return b, addr - base
        return None, 0

    def read(self, addr, n, bit=ERR_READ):
        b, o = self._find(addr, n)
        if b is None:
            raise Fault(bit)
        return bytes(b[o:o + n])

    def write(self, addr, data):
        b, o = self._find(addr, len(data))
        if b is None:
            raise Fault(ERR_WRITE)
        b[o:o + len(data)] = data

    def addr(self, word_off, hi_off):
        return ((self.reg(hi_off) & ~3) << 32) | (self.reg(word_off) << 2)

    @staticmethod
    def stride(word):
        return ((word & 0x3FF) + 1) * 16

    def area(self, a, stride, nbytes, lines):
        return np.frombuffer(b"".join(self.read(a + y * stride, nbytes) for y in range(lines)),
                             np.uint8).reshape(lines, nbytes)


def sel(swap, k):
    return (swap >> (2 * k)) & 3 if swap & 0x100 else k


def scale(p, ow, oh, nearest):
    h, w = p.shape
    if nearest:
        ys = (np.arange(oh, dtype=np.int64) * h) // oh
        xs = (np.arange(ow, dtype=np.int64) * w) // ow
        return p[ys][:, xs]

    def coef(n, i, o):
        x = np.arange(n, dtype=np.int64)
        num = (2 * x + 1) * i - o
        f = np.where(num <= 0, 0, (num * 2048) // (2 * o))
        a, wt = f >> 11, f & 2047
        edge = a >= i - 1
        a = np.where(edge, i - 1, a)
        wt = np.where(edge, 0, wt)
        return a, np.minimum(a + 1, i - 1), wt

    xa, xb, xw = coef(ow, w, ow)
    ya, yb, yw = coef(oh, h, oh)
    q = p.astype(np.int64)
    rows = q[:, xa] * (2048 - xw) + q[:, xb] * xw
    v = (rows[ya] * (2048 - yw)[:, None] + rows[yb] * yw[:, None] + (1 << 21)) >> 22
    return np.clip(v, 0, 255).astype(np.uint8)


def border_index(i, n, mode):
    if 0 <= i < n:
        return i
    if mode == 0:
        return -1
    if n == 1:
        return 0
    while True:
        if mode == 1:
            return 0 if i < 0 else n - 1
        if mode == 2:
            i = -i if i < 0 else 2 * (n - 1) - i
        else:
            i = -i - 1 if i < 0 else 2 * n - 1 - i
        if 0 <= i < n:
            return i


def pad(p, t, b, l, r, mode, value):
    h, w = p.shape
    ys = [border_index(y - t, h, mode) for y in range(h + t + b)]
    xs = [border_index(x - l, w, mode) for x in range(w + l + r)]
    out = np.full((h + t + b, w + l + r), value, np.uint8)
    yi = np.array([y for y in ys], np.int64)
    xi = np.array([x for x in xs], np.int64)
    ok = (yi >= 0)[:, None] & (xi >= 0)[None, :]
    src = p[np.clip(yi, 0, h - 1)][:, np.clip(xi, 0, w - 1)]
    out[ok] = src[ok]
    return out


def upsample(p, sx, sy, w, h):
    ys = np.minimum(np.arange(h) // sy, p.shape[0] - 1)
    xs = np.minimum(np.arange(w) // sx, p.shape[1] - 1)
    return p[ys][:, xs]


def own_sampling(c, code, out_code, conv, positions):
    """Whether 4:2:0 chroma is scaled at its own sampling (hw/vpc_core.h)."""
    if code != 0 or out_code != 4 or conv or any(v & 1 for v in positions):
        return False
    f = [c.reg(PIPE + off) & 0x03FF03FF for off in (0x78, 0x7C, 0x80)]
    return f == [0, 256, 0] and c.reg(PIPE + 0x29C) & 3 == 3


def csc_block(c, off):
    vals = []
    for k in range(12):
        v = (c.reg(off + 8 * k) | (c.reg(off + 8 * k + 4) << 32)) & 0xFFFFFFFFFF
        if v & 0x8000000000:
            v -= 1 << 40
        vals.append(v)
    return vals


def convert(P, m):
    x = [P[k].astype(np.int64) for k in range(3)]
    out = []
    for k in range(3):
        acc = m[3 * k] * x[0] + m[3 * k + 1] * x[1] + m[3 * k + 2] * x[2] + m[9 + k]
        out.append(np.clip((acc + (1 << 23)) >> 24, 0, 255).astype(np.uint8))
    P[0], P[1], P[2] = out


SAMPLING = {0: (2, 2), 1: (2, 1), 3: (2, 1), 9: (1, 2)}
BPP = [1, 1, 1, 2, 3, 3, 4, 1, 1, 1]
WFMT = [13, 13, 14, 14, 4, 4, 4]


def qfbc_addr(c, k):
    lo = TOP + (0x0C + 4 * k if k < 2 else 0x10 + 4 * k)
    return ((c.reg(IN_HI) & ~3) << 32) | ((c.reg(TOP + 0xC0 + 4 * k) & 3) << 32) | c.reg(lo)


def qfbc_tile(c, comp, h, slot):
    """The bytes of one compressed tile (64 x 8 luma, 64 x 4 chroma)."""
    n = (512, 256)[comp]
    kind = h >> 28
    if kind == 1 and not h & 0x0FFFFFFF:
        return np.frombuffer(c.read(slot, n), np.uint8)
    if kind == 2 and not h & (0x0FFFFF00, 0x0FFF0000)[comp]:
        if comp == 0:
            return np.full(n, h & 0xFF, np.uint8)
        return np.tile(np.array([h & 0xFF, (h >> 8) & 0xFF], np.uint8), n // 2)
    if kind == 3 and not h & 0x0FFFFC00 and 1 <= (h & 0x3FF) <= n // 2:
        pairs = np.frombuffer(c.read(slot, 2 * (h & 0x3FF)), np.uint8).reshape(-1, 2)
        out = np.repeat(pairs[:, 1], pairs[:, 0].astype(int) + 1)
        if len(out) == n:
            return out
    raise Fault(ERR_FETCH)


def qfbc_component(c, comp, w, h):
    tx, ty = (w + 63) // 64, (h + 7) // 8
    g01, g23 = c.reg(TOP + 0x14), c.reg(TOP + 0x20)
    hs = g01 & 0xFFFF if comp == 0 else g01 >> 16
    ds = g23 & 0xFFFF if comp == 0 else g23 >> 16
    if hs < 4 * tx or ds % 64 or ds < 64 * tx:
        raise Fault(ERR_FETCH)
    rows = (8, 4)[comp]
    pic = np.zeros((ty * rows, tx * 64), np.uint8)
    head, data = qfbc_addr(c, comp), qfbc_addr(c, 2 + comp)
    for y in range(ty):
        heads = np.frombuffer(c.read(head + y * hs, 4 * tx), '<u4')
        for x in range(tx):
            t = qfbc_tile(c, comp, int(heads[x]), data + y * rows * ds + x * (512, 256)[comp])
            pic[y * rows:(y + 1) * rows, x * 64:(x + 1) * 64] = t.reshape(rows, 64)
    if comp == 0:
        return pic[:h, :w].copy()
    return pic[:(h + 1) // 2, :2 * ((w + 1) // 2)].copy()


def frame(c, qfbc=False):
    ctrl = c.reg(TOP_CTRL)
    code = ctrl & 0xF
    path1 = bool(ctrl & (1 << 16))
    if (path1 or not c.reg(TOP + 8) & 1 or code != 0) if qfbc else not path1:
        raise Fault(ERR_FRAME)
    if code == 7 or code > 9:
        raise Fault(ERR_FRAME)
    in_swap = c.reg(PIPE)
    mode = (in_swap >> 9) & 7
    pyramid = ((in_swap >> 12) & 0xF) == 3
    out_code = (in_swap >> 20) & 0xF if pyramid else (in_swap >> 16) & 0xF
    if not pyramid and (out_code == 3 or out_code > 6):
        raise Fault(ERR_FRAME)
    fw = 2 * ((c.reg(RD0 + 4) & 0xFFFF) + 1)
    fh = (c.reg(RD0 + 8) & 0xFFFF) + 1
    S = c.stride(c.reg(RD0 + 0x10))
    if qfbc:
        size = c.reg(TOP + 0x24)
        fw, fh = (size & 0xFFFF) + 1, (size >> 16) + 1
        S = fw
    if fw > 8192 or fh > 8192:
        raise Fault(ERR_FRAME)
    sx, sy = SAMPLING.get(code, (1, 1))
    has_alpha = code == 6
    lb = fw * BPP[code]
    if lb > S:
        raise Fault(ERR_FRAME)
    buf = qfbc_component(c, 0, fw, fh) if qfbc else c.area(c.addr(RD0 + 0xC, IN_HI), S, lb, fh)
    pixels = fw * fh
    swap = in_swap & 0x1FF
    P = [None] * 4
    if code in (0, 1, 2, 8, 9):
        P[0] = buf.copy()
    elif code == 3:
        q = buf.reshape(fh, fw // 2, 4)
        n = [q[:, :, sel(swap, k)] for k in range(4)]
        P[0] = np.empty((fh, fw), np.uint8)
        P[0][:, 0::2], P[0][:, 1::2] = n[1], n[3]
        P[1], P[2] = n[2].copy(), n[0].copy()
    else:
        nc = BPP[code]
        q = buf.reshape(fh, fw, nc)
        if any(sel(swap, k) >= nc for k in range(nc)):
            raise Fault(ERR_FRAME)
        n = [q[:, :, sel(swap, k)] for k in range(nc)]
        P[0], P[1], P[2] = n[2].copy(), n[1].copy(), n[0].copy()
        if has_alpha:
            P[3] = n[3].copy()
    if code in (0, 1, 2, 9):
        S1 = c.stride(c.reg(RD1 + 0x10))
        cw, ch = (fw + sx - 1) // sx, (fh + sy - 1) // sy
        if qfbc:
            q = qfbc_component(c, 1, fw, fh).reshape(ch, cw, 2)
        else:
            if 2 * cw > S1:
                raise Fault(ERR_FRAME)
            q = c.area(c.addr(RD1 + 0xC, IN_HI), S1, 2 * cw, ch).reshape(ch, cw, 2)
        s0, s1 = sel(swap, 0), sel(swap, 1)
        if s0 > 1 or s1 > 1:
            raise Fault(ERR_FRAME)
        P[2], P[1] = q[:, :, s0].copy(), q[:, :, s1].copy()
    luma_only = code == 8
    cx, cy = c.reg(PIPE + 0x28), c.reg(PIPE + 0x2C)
    x0, x1, y0, y1 = (cx >> 16) & 0x1FFF, cx & 0x1FFF, (cy >> 16) & 0x1FFF, cy & 0x1FFF
    if mode == 4:
        x0, x1 = 2 * x0, 2 * x1 + 1
    if x1 < x0 or y1 < y0 or x1 >= fw or y1 >= fh:
        raise Fault(ERR_FRAME)
    cw, chh = x1 - x0 + 1, y1 - y0 + 1
    up = c.reg(PIPE + 4) & 1
    sub = not luma_only and (sx > 1 or sy > 1)
    if sub and not up and ((sx > 1 and (x0 | cw) & 1) or (sy > 1 and (y0 | chh) & 1)):
        raise Fault(ERR_ODD)
    P[0] = P[0][y0:y0 + chh, x0:x0 + cw]
    if not luma_only:
        if sub:
            a, b = x0 // sx, y0 // sy
            w = min((cw + sx - 1) // sx, P[1].shape[1] - a)
            h = min((chh + sy - 1) // sy, P[1].shape[0] - b)
            P[1], P[2] = P[1][b:b + h, a:a + w], P[2][b:b + h, a:a + w]
        else:
            for k in range(1, 4 if has_alpha else 3):
                P[k] = P[k][y0:y0 + chh, x0:x0 + cw]
    if pyramid:
        return pixels + frame_pyramid(c, P[0])
    hl = c.reg(PIPE + 0xC)
    comps = 1 if luma_only else 3
    if hl & 3 == 1:
        for k, off in enumerate((0x600, 0x500, 0x400)[:comps]):
            lut = np.array([(c.reg(PIPE + off + 4 * (i // 4)) >> (8 * (i % 4))) & 0xFF for i in range(256)], np.uint8)
            P[k] = lut[P[k]]
    if (hl >> 2) & 3 == 1:
        hist = np.zeros(768, np.uint32)
        for k, off in enumerate((0x800, 0x400, 0x000)):
            if k < comps:
                bins = np.minimum(np.bincount(P[k].ravel(), minlength=256), 0xFFFFFF)
                hist[off // 4:off // 4 + 256] = bins
        c.hist = hist
        return pixels
    if luma_only:
        P[1] = np.full((chh, cw), 128, np.uint8)
        P[2] = P[1].copy()
        sx = sy = 1
        sub = False
    rgb_in = code in (5, 6, 7)
    yuv_out = out_code in (0, 4, 5, 6)
    conv_in = ((code <= 4 or code == 9) and mode in (1, 2)) or (rgb_in and mode in (0, 4, 5))
    conv_out = (out_code in (1, 2) and mode in (0, 4)) or (yuv_out and mode in (1, 2))
    pm, tb, lr = c.reg(PIPE + 0xC0), c.reg(PIPE + 0xC4), c.reg(PIPE + 0xC8)
    pt, pb, pl, pr = tb & 0x1FFF, (tb >> 16) & 0x1FFF, lr & 0x1FFF, (lr >> 16) & 0x1FFF
    if sub and up and not own_sampling(c, code, out_code, conv_in or conv_out, (x0, y0, cw, chh, pt, pb, pl, pr)):
        P[1], P[2] = upsample(P[1], sx, sy, cw, chh), upsample(P[2], sx, sy, cw, chh)
        sub = False
    csx, csy = (sx, sy) if sub else (1, 1)
    if conv_in:
        if sub:
            raise Fault(ERR_FRAME)
        convert(P, csc_block(c, PIPE + 0x110))
    w, h = cw, chh
    c0, c1 = c.reg(BIL0 + 0x100), c.reg(BIL1 + 0x100)
    nplanes = 4 if has_alpha else 3
    if not c0 & 1:
        iw, ih = c.reg(BIL0) & 0xFFFF, c.reg(BIL0 + 4) & 0xFFFF
        mw, mh = c.reg(BIL0 + 8) & 0xFFFF, c.reg(BIL0 + 0xC) & 0xFFFF
        jw, jh = c.reg(BIL1) & 0xFFFF, c.reg(BIL1 + 4) & 0xFFFF
        ow, oh = c.reg(BIL1 + 8) & 0xFFFF, c.reg(BIL1 + 0xC) & 0xFFFF
        if (iw, ih) != (w, h) or (jw, jh) != (mw, mh) or 0 in (mw, mh, ow, oh) or max(ow, oh, mw, mh) > 8192:
            raise Fault(ERR_FRAME)
        for tw, th, nearest in ((mw, mh, (c0 >> 2) & 3 == 1), (ow, oh, (c1 >> 2) & 3 == 1)):
            if (tw, th) == (w, h):
                continue
            for k in range(nplanes):
                ss = k in (1, 2)
                P[k] = scale(P[k], (tw + csx - 1) // csx if ss else tw, (th + csy - 1) // csy if ss else th, nearest)
            w, h = tw, th
    if conv_out:
        if sub:
            raise Fault(ERR_FRAME)
        convert(P, csc_block(c, PIPE + 0x180))
    if out_code == 2:
        a = c.reg(PIPE + 0x100)
        if a & 2:
            P[3] = np.full((h, w), (a >> 16) & 0xFF, np.uint8)
        elif not has_alpha:
            P[3] = np.full((h, w), 0xFF, np.uint8)
        nplanes = 4
    if pt or pb or pl or pr:
        md = pm & 7
        if md > 2:
            raise Fault(ERR_FRAME)
        bm = 0 if md == 0 else 1 if md == 1 else (3 if (pm >> 3) & 3 == 1 else 2)
        val = c.reg(PIPE + 0xCC)
        for k in range(nplanes):
            dx, dy = (csx, csy) if k in (1, 2) else (1, 1)
            P[k] = pad(P[k], pt // dy, pb // dy, pl // dx, pr // dx, bm, (val >> (8 * k)) & 0xFF)
        w, h = w + pl + pr, h + pt + pb
    ox = 2 if out_code in (4, 5) else 1
    oy = 2 if out_code == 4 else 1
    if (ox == 2 and w & 1) or (oy == 2 and h & 1):
        raise Fault(ERR_ODD)
    if out_code in (4, 5):
        for k in (1, 2):
            if not sub:
                f = [c.reg(PIPE + 0x78), c.reg(PIPE + 0x7C), c.reg(PIPE + 0x80)]
                taps = []
                for v in f:
                    taps += [v & 0x3FF, (v >> 16) & 0x3FF]
                s = P[k].astype(np.int64)
                sw = s.shape[1]
                acc = np.zeros((s.shape[0], sw // 2), np.int64)
                base = 2 * np.arange(sw // 2)
                for i, t in enumerate(taps):
                    acc += t * s[:, np.clip(base + i - 2, 0, sw - 1)]
                d = np.minimum(255, (acc + 128) >> 8)
                if oy == 2:
                    if c.reg(PIPE + 0x29C) & 3 == 3:
                        d = (d[0:d.shape[0] // 2 * 2:2] + d[1:d.shape[0] // 2 * 2:2] + 1) >> 1
                    else:
                        d = d[0:d.shape[0] // 2 * 2:2]
                P[k] = d.astype(np.uint8)
            else:
                s = P[k]
                if csx == 1 and ox == 2:
                    s = s[:, ::2]
                elif csx == 2 and ox == 1:
                    s = upsample(s, 2, 1, w, s.shape[0])
                if csy == 1 and oy == 2:
                    s = s[::2]
                elif csy == 2 and oy == 1:
                    s = upsample(s, 1, 2, s.shape[1], h)
                if s.shape[1] < w // ox or s.shape[0] < h // oy:
                    raise Fault(ERR_ODD)
                P[k] = s[:h // oy, :w // ox]
    elif sub:
        P[1], P[2] = upsample(P[1], csx, csy, w, h), upsample(P[2], csx, csy, w, h)
    wp0 = wr_port(0)
    if c.reg(wp0) & 0xF != WFMT[out_code]:
        raise Fault(ERR_FRAME)
    D = c.stride(c.reg(wp0 + 8))
    oswap = c.reg(PIPE + 0x18) & 0x1FF
    ob = 3 if out_code in (0, 1) else 4 if out_code == 2 else 1
    if w * ob > D:
        raise Fault(ERR_FRAME)
    if ob == 1:
        out = P[0]
    else:
        native = [P[2], P[1], P[0], P[3] if ob == 4 else None]
        if any(sel(oswap, k) >= ob for k in range(ob)):
            raise Fault(ERR_FRAME)
        out = np.stack([native[sel(oswap, k)] for k in range(ob)], axis=-1).reshape(h, w * ob)
    a = c.addr(wp0 + 4, OUT_HI)
    for y in range(h):
        c.write(a + y * D, out[y].tobytes())
    pixels += w * h
    if out_code in (4, 5):
        wp1 = wr_port(1)
        D1 = c.stride(c.reg(wp1 + 8))
        native = [P[2], P[1]]
        if sel(oswap, 0) > 1 or sel(oswap, 1) > 1:
            raise Fault(ERR_FRAME)
        q = np.stack([native[sel(oswap, k)] for k in range(2)], axis=-1)
        q = q.reshape(q.shape[0], -1)
        a = c.addr(wp1 + 4, OUT_HI)
        for y in range(q.shape[0]):
            c.write(a + y * D1, q[y].tobytes())
    return pixels


def frame_pyramid(c, y):
    ctl = c.reg(PYR)
    layers = ((ctl >> 8) & 0xF) + 1
    if layers < 2 or layers > 5:
        raise Fault(ERR_FRAME)
    k = np.zeros((5, 5), np.int64)
    for row in range(5):
        wd, b5 = c.reg(PYR + 0x20 + 8 * row), c.reg(PYR + 0x24 + 8 * row)
        for i in range(4):
            k[row, i] = (wd >> (8 * i)) & 0xFF
        k[row, 4] = b5 & 0xFF
    dv = c.reg(PYR + 0x50) & 0xFFFF
    div = dv if dv else 65536
    bw, bv = c.reg(PYR + 0x54), c.reg(PYR + 0x58)
    hmode, vmode = (bw >> 8) & 3, bw & 3
    hval, vval = (bv >> 8) & 0xFF, bv & 0xFF
    cur = y.astype(np.int64)
    pixels = 0
    for j in range(1, layers):
        h, w = cur.shape
        dh, dw = (h + 1) // 2, (w + 1) // 2
        acc = np.zeros((dh, dw), np.int64)
        for dy in range(-2, 3):
            ys = [border_index(2 * oy + dy, h, vmode) for oy in range(dh)]
            for dx in range(-2, 3):
                xs = [border_index(2 * ox + dx, w, hmode) for ox in range(dw)]
                yi, xi = np.array(ys), np.array(xs)
                v = cur[np.clip(yi, 0, h - 1)][:, np.clip(xi, 0, w - 1)]
                v = np.where((xi < 0)[None, :], hval, v)
                v = np.where((yi < 0)[:, None], vval, v)
                acc += k[dy + 2, dx + 2] * v
        d = np.minimum(255, (acc + div // 2) // div).astype(np.uint8)
        wp = wr_port(3 * j + 2)
        D = c.stride(c.reg(wp + 8))
        if dw > D:
            raise Fault(ERR_FRAME)
        a = c.addr(wp + 4, OUT_HI)
        for row in range(dh):
            c.write(a + row * D, d[row].tobytes())
        pixels += dw * dh
        cur = d.astype(np.int64)
    return pixels


def two_plane(code):
    return code in (0, 1, 2, 9)


def run_list(c):
    addr = c.reg(CMDL + 0x98) << 2
    nbytes = ((c.reg(CMDL + 0x90) & 0xFFFFF) + 1) * 8
    frames = 0
    for node in range(4097):
        if node == 4096 or nbytes > (1 << 20):
            raise Fault(ERR_LIST)
        w = np.frombuffer(c.read(addr, nbytes, ERR_FETCH), '<u4')
        linked = False
        i = 0
        while i < len(w):
            h = int(w[i])
            i += 1
            if h == PAD:
                continue
            n, off = (h >> 24) + 1, h & 0xFFFFFF
            if off % 4 or i + n > len(w):
                raise Fault(ERR_LIST)
            if off + 4 * n > STRIDE:
                raise Fault(ERR_LIST_OFF)
            for k in range(n):
                o, v = off + 4 * k, int(w[i])
                i += 1
                if o == INT_CLR:
                    c.r[INT_STATUS] = c.reg(INT_STATUS) & ~v
                elif o == ERR_CLR:
                    c.r[ERR_STATUS] = c.reg(ERR_STATUS) & ~v
                elif o == TOP:
                    if v & 1:
                        frame(c, True)
                        frames += 1
                else:
                    c.r[o] = v
                if o == CMDL + 0xD0:
                    linked = True
                start = RD1 + 0xC if two_plane(c.reg(TOP_CTRL) & 0xF) else RD0 + 0xC
                if o == start:
                    frame(c)
                    frames += 1
        if not linked:
            return frames
        addr = c.reg(CMDL + 0xD0) << 2
        nbytes = ((c.reg(CMDL + 0xC8) & 0xFFFFF) + 1) * 8
        c.r[CMDL + 0xD0] = 0


def main():
    job = json.load(open(sys.argv[1]))
    regs = {int(k, 16): v for k, v in job["regs"].items()}
    mem = [[m["addr"], bytearray(open(m["file"], "rb").read())] for m in job["mem"]]
    c = Core(regs, mem)
    try:
        if job.get("start") == "list":
            run_list(c)
        else:
            frame(c, job.get("start") == "qfbc")
    except Fault as f:
        print(f.bits)
        sys.exit(3)
    for o in job.get("out", []):
        with open(o["file"], "wb") as f:
            f.write(c.read(o["addr"], o["len"]))
    if job.get("hist") and c.hist is not None:
        with open(job["hist"], "wb") as f:
            f.write(c.hist.astype('<u4').tobytes())


if __name__ == "__main__":
    main()
