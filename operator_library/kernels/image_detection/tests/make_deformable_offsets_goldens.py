#!/usr/bin/python3
"""Writes deformable_offsets_goldens.txt: DeformableOffsets cases with the y
that a numpy float16 transcription of the kernel's sampling gives, every
half operation rounded to half in the kernel's order, and the status (2 when
a sample or a write falls outside; the cells written before it stay).

Run: /usr/bin/python3 make_deformable_offsets_goldens.py > deformable_offsets_goldens.txt

Format, one case per block:
  case <name> <offsets code> <format> <status>
  xdims <4> / strides <2> / pads <4> / ksize <2> / dilations <4> / groups <1> / ydims <4>
  x / offsets / y: element bit patterns (y after the run; unreached cells hold 7)
"""
import math

import numpy as np

H16, F32 = np.float16, np.float32
UNREACHED = 7.0


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def run(x, offsets, strides, pads, ksize, dilations, fmt, dg, ydims, otype):
    pads = [min(p, 1) for p in pads]
    if fmt == "NCHW":
        n_, ch, h, w = x.shape
        dh, dw = dilations[2], dilations[3]
    else:
        n_, h, w, ch = x.shape
        dh, dw = dilations[1], dilations[2]
    kx, ky = ksize
    sh, sw = strides
    ny, cy_, hy, wy = ydims
    y = np.full(ny * cy_ * hy * wy, UNREACHED, dtype=H16)
    xf = x.reshape(-1)
    of = offsets.reshape(-1)
    ksdy = (ky - 1) * (dh + 1) + 1
    ksdx = (kx - 1) * (dw + 1) + 1
    halfy = tdiv((ky - 1) * (dh + 1), 2)
    halfx = tdiv((kx - 1) * (dw + 1), 2)
    kyp = tdiv(h + pads[0] + pads[1] - ksdy, sh) + 1
    kxp = tdiv(w + pads[2] + pads[3] - ksdx, sw) + 1
    plane = h * w
    points = kx * ky
    total = of.size
    block = 3 * points * plane
    cpg = tdiv(ch, dg)

    def xat(n, c, r, col):
        pos = (r * w + col) * ch + c if fmt == "NHWC" else c * h * w + r * w + col
        return xf[n * ch * h * w + pos]

    for n in range(ny):
        for g in range(dg):
            base = n * offsets.shape[1] * plane + g * block
            if base < 0 or base >= total:
                return 2, y
            for c in range(cpg):
                cg = g * cpg + c
                for iy in range(kyp):
                    for ix in range(kxp):
                        cy = iy * sh + halfy - pads[0]
                        cx = ix * sw + halfx - pads[2]
                        for i in range(ky):
                            for j in range(kx):
                                r = (i * kx + j) * plane + cy * w + cx
                                v = []
                                for k in range(3):
                                    rel = r + k * points * plane
                                    if rel < 0 or base + rel >= total:
                                        return 2, y
                                    v.append(F32(of[base + rel]))
                                hh = F32(F32(cy) + v[1])
                                ww = F32(F32(cx) + v[0])
                                if not (hh > -1 and hh < h and ww > -1 and ww < w):
                                    return 2, y
                                hl, wl = math.floor(hh), math.floor(ww)
                                lh, lw = F32(hh - F32(hl)), F32(ww - F32(wl))
                                z = H16(0)
                                tl = xat(n, cg, hl, wl) if hl >= 0 and wl >= 0 else z
                                tr = xat(n, cg, hl, wl + 1) if hl >= 0 and wl + 1 <= w - 1 else z
                                bl = xat(n, cg, hl + 1, wl) if hl + 1 <= h - 1 and wl >= 0 else z
                                br = xat(n, cg, hl + 1, wl + 1) if hl + 1 <= h - 1 and wl + 1 <= w - 1 else z
                                one = F32(1)
                                w1 = H16(F32(one - lh) * F32(one - lw))
                                w2 = H16(F32(one - lh) * lw)
                                w3 = H16(lh * F32(one - lw))
                                w4 = H16(lh * lw)
                                s = H16(H16(H16(H16(w1 * tl) + H16(w2 * tr)) + H16(w3 * bl)) + H16(w4 * br))
                                row = cy * ky + i
                                col = cx * kx + j
                                pos = n * cy_ * hy * wy + cg * hy * wy + row * wy + col
                                if row < 0 or row >= hy or col < 0 or col >= wy or cg >= cy_ or pos >= y.size:
                                    return 2, y
                                y[pos] = H16(F32(s) * v[2])
    return 0, y


def bits(a):
    """Element bit patterns (uint16 for half, uint32 for float) as integers."""
    a = np.ascontiguousarray(a).reshape(-1)
    return " ".join(str(int(v)) for v in a.view(np.uint16 if a.dtype == H16 else np.uint32))


def case(name, rng, otype=0, fmt="NCHW", n=1, ch=2, h=2, w=3, strides=(1, 1), pads=(1, 1, 1, 1), ksize=(3, 3),
         dil=(0, 0), dg=1, ydims=None, spread=0.9, tweak=None):
    dilations = [1, 1, dil[0], dil[1]] if fmt == "NCHW" else [1, dil[0], dil[1], 1]
    xdims = (n, ch, h, w) if fmt == "NCHW" else (n, h, w, ch)
    x = rng.uniform(-2, 2, size=xdims).astype(H16)
    kx, ky = ksize
    offsets = np.empty((n, dg * kx * ky * 3, h, w))
    for g in range(dg):
        b = g * 3 * kx * ky
        offsets[:, b:b + 2 * kx * ky] = rng.uniform(-spread, spread, size=(n, 2 * kx * ky, h, w))
        offsets[:, b + 2 * kx * ky:b + 3 * kx * ky] = rng.uniform(0, 1.5, size=(n, kx * ky, h, w))
    offsets = offsets.astype(H16 if otype == 1 else F32)
    if tweak:
        tweak(offsets)
    if ydims is None:
        ydims = (n, ch, h * ky, w * kx)
    status, y = run(x, offsets, list(strides), list(pads), list(ksize), dilations, fmt, dg, ydims, otype)
    print(f"case {name} {otype} {fmt} {status}")
    print("xdims " + " ".join(map(str, xdims)))
    print("strides " + " ".join(map(str, strides)))
    print("pads " + " ".join(map(str, pads)))
    print("ksize " + " ".join(map(str, ksize)))
    print("dilations " + " ".join(map(str, dilations)))
    print(f"groups {dg}")
    print("ydims " + " ".join(map(str, ydims)))
    print("x " + bits(x))
    print("offsets " + bits(offsets))
    print("y " + bits(y))


def main():
    rng = np.random.default_rng(102)
    for otype in (0, 1):
        for fmt in ("NCHW", "NHWC"):
            case(f"plain_{otype}_{fmt}", rng, otype, fmt)
            case(f"groups_{otype}_{fmt}", rng, otype, fmt, ch=6, dg=2)
            case(f"dilation_{otype}_{fmt}", rng, otype, fmt, h=4, w=4, dil=(1, 1))
            case(f"stride_{otype}_{fmt}", rng, otype, fmt, h=5, w=6, strides=(2, 2), ydims=(1, 2, 15, 18))
        case(f"ksize_3x5_{otype}", rng, otype, ksize=(3, 5), h=5, w=4)
        case(f"batch_{otype}", rng, otype, n=2)
    case("pads_clamped", rng, pads=(2, 2, 3, 3))
    case("pads_negative", rng, pads=(0, -1, 0, 0), h=4, w=4)
    case("ny_below_n", rng, n=2, ydims=(1, 2, 6, 9))
    case("ny_above_n", rng, n=1, ydims=(2, 2, 6, 9))
    case("sample_at_minus_one", rng, tweak=lambda o: o.__setitem__((0, 13, 1, 1), -2.0))
    case("sample_at_h", rng, spread=0.2, tweak=lambda o: o.__setitem__((0, 13, 1, 1), 1.0))
    case("sample_half_outside", rng, h=2, w=2, tweak=lambda o: o.__setitem__((0, 9, 0, 0), -0.5))
    case("ksize_1x1_pads", rng, ksize=(1, 1))
    case("stride_rows_beyond_hy", rng, h=5, w=6, strides=(2, 2), ydims=(1, 2, 9, 18))
    case("channels_beyond_cy", rng, ch=2, ydims=(1, 1, 6, 9))


if __name__ == "__main__":
    main()
