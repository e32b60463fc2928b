#!/usr/bin/python3
"""Buffer sizes of the picture formats, a transcription of the sizing rules.

Reads lines "format width height align bit_width mode is_3dnr" and prints
"total head_stride head_size head_y main_stride main_size main_y ext_stride
ext_y" per line, with the compression table at its defaults.
"""
import sys

M32 = 0xFFFFFFFF
W = [0] * 87
W[1] = 1
for i in range(3, 8):
    W[i] = 1600
W[8] = 1
for i in range(10, 15):
    W[i] = 2000
for g in range(12):
    W[15 + 4 * g: 19 + 4 * g] = [1, 0, 2000, 2000] if g % 2 else [1, 0, 1600, 1667]
for g in range(4):
    W[63 + 4 * g: 67 + 4 * g] = [1, 0, 1340, 1667] if g % 2 else [1, 0, 1150, 1429]
W[79:83] = [1, 0, 1050, 1050]
W[83:87] = [1, 0, 1800, 1800]


def up(x, a):
    return -(-x // a) * a


def factor(fmt, x):
    if fmt in (1, 2):
        return x * 3 // 2
    if fmt in (3, 4):
        return x * 2
    if fmt == 0:
        return x
    return x * 3


def size(fmt, width, height, align, bitw, mode, is3dnr):
    c = dict(total=0, hs=0, hsize=0, hy=0, ms=0, msize=0, my=0, es=0, ey=0)
    H = up(height, 2)
    a = 32 if align == 0 else (up(align, 32) if align <= 1024 else 1024)
    if is3dnr:
        if mode == 0:
            st = up(width, 32)
            c["ms"], c["my"] = st, H * st
            c["total"] = factor(fmt, H * st)
        elif mode == 5:
            if W[79] == 1:
                bits = width * 8000
                luma = (((H * (bits // W[81])) >> 3) + 1055) & ~31
                cc = bits // W[85]
                if fmt in (1, 2):
                    chroma = (((((height + 1) // 2) * cc) >> 3) + 1055) & ~31
                elif fmt in (3, 4):
                    chroma = (((H * cc) >> 3) + 1055) & ~31
                elif fmt == 0:
                    chroma = 0
                else:
                    chroma = (((2 * H * cc) >> 3) + 1055) & ~31
            else:
                b = 8 * width + (8 * width + 2) // 3
                luma = up((H * b) >> 3, 32)
                chroma = {1: up((height + 1) // 2 * b // 8, 32), 2: up((height + 1) // 2 * b // 8, 32),
                          3: luma, 4: luma, 0: 0}.get(fmt, up((H * b) >> 2, 32))
            c.update(my=luma, total=luma + chroma + 64, hs=32, hsize=64, hy=32)
    elif 50 <= fmt <= 54:
        idx = fmt - 50
        B = 8 + 2 * idx
        D = width * B
        if mode == 0:
            st = up((D + 7) >> 3, a)
            c.update(ms=st, total=height * st)
        elif mode == 4:
            if W[2]:
                G = (D // 3 + D + 8335) >> 7
            elif W[1] == 1:
                G = (D * 1000 // W[3 + idx] + 8335) >> 7
            else:
                G = (D + 8335) >> 7
            st = up(((G + 1) & ~1) * 16, a)
            c.update(ms=st, total=height * st)
        elif mode == 5:
            A = width * height * B
            if W[8] == 1:
                c["total"] = up(A * 1000 // (W[10 + idx] * 8), a)
            else:
                c["total"] = up((A + (A + 2) // 3) >> 3, a)
    else:
        bits = 10 if bitw else 8
        if mode == 0:
            st = up((bits * width + 7) >> 3, a)
            c.update(ms=st, my=H * st, msize=factor(fmt, H * st), total=factor(fmt, H * st))
        else:
            hs = 16 if width <= 4096 else (32 if width <= 8192 else 64)
            hy = hs * H
            hsize = a * ((a - 1 + factor(fmt, hy)) // a)
            c.update(hs=hs, hy=hy, hsize=hsize)
            if bits == 8:
                st = up(width, a)
                c.update(ms=st, my=H * st, msize=factor(fmt, H * st), total=factor(fmt, H * st) + hsize)
            else:
                v = ((width % 256) * 10 + 7) >> 3
                st = up((width // 256) * 256 + min(v, 256), a)
                es = up(width // 256 * 64, a) if v <= 256 else up((width + 3) // 4, a)
                c.update(ms=st, es=es, my=H * st, ey=H * es, msize=factor(fmt, H * st),
                         total=factor(fmt, H * st) + factor(fmt, H * es) + hsize)
    return [c[k] & M32 for k in ("total", "hs", "hsize", "hy", "ms", "msize", "my", "es", "ey")]


for line in sys.stdin:
    if line.strip():
        vals = size(*[int(v) for v in line.split()])
        sys.stdout.write(" ".join(str(v) for v in vals) + "\n")
